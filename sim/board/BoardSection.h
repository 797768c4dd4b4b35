// How a platform area (flash, security, setup boot, ...) plugs into a boot run: it owns
// one top-level section of the board file, sets up its models before the images start,
// runs the scripted actions it knows, and adds its object to the report.
//
// Every section is listed once, in sim/board/Sections.cpp.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

class Scenario;

// A board file problem, with the JSON path of the offending value ("/flash/jedec").
class BoardError : public std::runtime_error {
 public:
  BoardError(std::string path, const std::string& message)
      : std::runtime_error(path + ": " + message), path_(std::move(path)) {}
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

class BoardSection {
 public:
  virtual ~BoardSection() = default;

  // The top-level board key this section owns, e.g. "flash".
  virtual std::string Key() const = 0;

  // Reads the section (nullptr when the board has none: use the defaults; the built-in
  // default board passes its own section). Throws BoardError for a bad value or an
  // unknown key, naming the path.
  virtual void Configure(Scenario& scenario, const nlohmann::json* section) {}

  // Installs models and protocols once every section is configured, before the
  // first image starts.
  virtual void BeforeImages(Scenario& scenario) {}

  // Runs a scripted action whose "do" names one of this section's actions; returns
  // false when the action is not one of its own. Writes what happened into result
  // (copied to the report); throws BoardError for a malformed action.
  virtual bool RunAction(Scenario& scenario, const nlohmann::json& action, nlohmann::json& result) {
    return false;
  }
  // The action names RunAction accepts (for the board-file check and the docs).
  virtual std::vector<std::string> Actions() const { return {}; }

  // Script entries the built-in default board runs for this area (an array), so that
  // `dxesim boot` without a board shows the area's work.
  virtual nlohmann::json DefaultScript() const { return nlohmann::json::array(); }

  // After the last platform event: adds this section's object to the JSON report
  // (report[Key()] by convention) and a few lines to the readable report.
  virtual void Report(Scenario& scenario, nlohmann::json& report) {}
  virtual void ReportText(Scenario& scenario, const nlohmann::json& report, std::ostream& out) {}
};

}  // namespace sim
