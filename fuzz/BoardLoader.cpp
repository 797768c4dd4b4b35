// The board loader: a board file (JSON) to a configured virtual platform, without the
// boot. Every board either configures the platform or is refused with an error (as
// `dxesim boot` refuses it, exit 2); a sanitizer report or an abort is a finding.
//
// With DXESIM_FUZZ_WHOLE_BOOT defined the same input runs the whole boot as well (the
// four driver images, the platform events, the script) and the report is written.
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/board/BoardSection.h"
#include "sim/boot/Scenario.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::json;
  json board;
  try {
    board = json::parse(data, data + size, nullptr, true, /*ignore_comments=*/true);
  } catch (const json::exception&) {
    return 0;  // not JSON: refused before the board loader
  }
  // Files a board names are looked up beside it: in a folder that does not exist.
  static const std::string kBoardDir = "/nonexistent/dxesim-fuzz-board";
  try {
    sim::Scenario scenario(&board, kBoardDir);
#if defined(DXESIM_FUZZ_WHOLE_BOOT)
    json report = scenario.Run();
    std::ostringstream text;
    scenario.WriteText(report, text);
    (void)report.dump();
#endif
  } catch (const sim::BoardError&) {
  } catch (const std::exception&) {
    // dxesim reports these as a board error too.
  }
  return 0;
}
