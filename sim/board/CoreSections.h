// The board file's core sections, which every boot has: variables, HOBs, configuration
// tables, PCDs, platform protocols and the device model settings.
#pragma once

#include <string>
#include <vector>

namespace sim {

class Scenario;

// The top-level board keys every boot knows (the areas' sections add their own).
std::vector<std::string> CoreBoardKeys();

// Reads the core sections of scenario.board() into the scenario's platform and device
// models, in the order variables, HOBs, configuration tables, PCDs, protocols, devices.
// Throws BoardError naming the path of a bad value.
void ConfigureCoreSections(Scenario& scenario);

}  // namespace sim
