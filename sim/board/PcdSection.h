// One entry of the board file's "pcds" list, defined in the platform's PCD database.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sim {

class PcdService;

// {"token", "type": bool|uint8|uint16|uint32|uint64|ptr, "value", "guid" (token space,
// optional)}; throws BoardError naming the path.
void DefinePcdFromBoard(PcdService& pcds, const nlohmann::json& entry, const std::string& path);

}  // namespace sim
