// The "setupboot" board section, its script actions and its report object in a whole
// boot of the virtual platform.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "sim/boot/Scenario.h"

namespace {

using nlohmann::json;

// A board with a locked feature record (flags 0xC0), another tool's option in slot 0 and a pending
// BootNext. The script's four actions come back in the report in the same order, so the test below
// addresses them by index.
json LockedBoard() {
  // The stored option SysPrep0000 reads as attributes 1 (01 00 00 00), path list length 4 (04 00),
  // the description "A" with its terminator (41 00 00 00) and a lone end node (7F FF 04 00).
  return json::parse(R"({
    "name": "vellmoor-locked",
    "variables": [
      {"name": "OsIndicationsSupported", "attributes": "0x06", "u64": 1},
      {"name": "ConIn", "hex": "02 01 0C 00 D0 41 03 0A 00 00 00 00 7F FF 04 00"},
      {"name": "SysPrepOrder", "hex": "00 00"},
      {"name": "SysPrep0000", "hex": "01 00 00 00 04 00 41 00 00 00 7F FF 04 00"},
      {"name": "BootNext", "u16": 3}
    ],
    "setupboot": {
      "feature_record": {"flags": "0xC0"},
      "volumes": [{"name": "8C8CE578-8A3D-4F1C-9935-896185C32DD3"}],
      "graphics": {"modes": [[1024, 768], [800, 600]], "current": 0},
      "text": {"modes": [[80, 25], [128, 40]], "current": 1},
      "text_outputs": 1,
      "keyboards": [{"usb": true, "toggle_state": "0x82"}]
    },
    "script": [
      {"after": "images_started", "do": "vellmoor_launch", "enable": 1, "flags": "0xC0", "value": 1},
      {"after": "images_started", "do": "vellmoor_console", "member": "SetSetupConsoleMode"},
      {"after": "images_started", "do": "vellmoor_console", "member": "GetLaunchFlag"},
      {"after": "images_started", "do": "vellmoor_capabilities", "word": 1}
    ]
  })");
}

TEST(SetupBootBoard, LockedLaunchIsReportedAndUndoneAtReadyToBoot) {
  json board = LockedBoard();
  sim::Scenario scenario(&board);
  json report = scenario.Run();
  ASSERT_EQ(report["images"][3]["entry_status"], "EFI_SUCCESS");
  const json& actions = report["actions"];
  // Stops here on a mismatch: indexing a const json array past its end is undefined.
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0]["status"], "EFI_SUCCESS");
  // A snapshot taken right after the launch, unlike report["setupboot"] below, which holds the
  // state at the end of the boot.
  const json& after_launch = actions[0]["state"];
  // The new option (number 1: 0 was taken) at the front, ahead of the other tool's.
  EXPECT_EQ(after_launch["SysPrepOrder"], json::array({1, 0}));
  // The expectations inside the loop run just for a matching name; without this flag a missing
  // option would pass unnoticed.
  bool found = false;
  for (const auto& o : after_launch["options"]) {
    if (o["name"] != "SysPrep0001") continue;
    found = true;
    EXPECT_EQ(o["attributes"], 0x0B);
    EXPECT_EQ(o["description"], "VellmoorBoot");
    EXPECT_EQ(o["file_path"],
              "Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)/FvFile(658D56F0-4364-4721-B70E-732DDC8A2771)");
  }
  EXPECT_TRUE(found);
  // A lone end node: the launch replaced the user's keyboard path with an empty one instead of
  // deleting the variable.
  EXPECT_EQ(after_launch["ConIn"], "7fff0400");
  EXPECT_EQ(after_launch["OsIndicationsSupported"], 0);
  EXPECT_EQ(after_launch["pcd_555"], true);
  EXPECT_EQ(actions[1]["status"], "EFI_SUCCESS");
  EXPECT_EQ(actions[2]["returned"], true);
  EXPECT_EQ(actions[3]["capabilities"], 0x1C1);

  const json& r = report["setupboot"];
  EXPECT_EQ(r["BootNext"], nullptr);  // removed at start: record bits 6 and 7
  // Option 1 was first in the order after the launch and is gone again, leaving the other tool's
  // option 0.
  EXPECT_EQ(r["SysPrepOrder"], json::array({0}));
  EXPECT_EQ(r["options"].size(), 1u);
  // Graphics mode 0 and text mode 1 are the board's starting modes, so the switch made by
  // SetSetupConsoleMode has been undone.
  EXPECT_EQ(r["console"]["resolution"], "1024x768");
  EXPECT_EQ(r["console"]["text_mode"], 1);
  ASSERT_EQ(r["controller_calls"].size(), 4u);
  EXPECT_EQ(r["controller_calls"][0]["call"], "DisconnectController");
  EXPECT_EQ(r["controller_calls"][1]["call"], "DisconnectController");
  EXPECT_EQ(r["controller_calls"][2]["call"], "ConnectController");

  // The text report shows the option the launch created, though ready-to-boot removed it.
  std::ostringstream text;
  scenario.WriteText(report, text);
  const std::string t = text.str();
  const size_t launch = t.find("after launch (flags 0xC0) -> EFI_SUCCESS:");
  ASSERT_NE(launch, std::string::npos) << t;
  const size_t end = t.find("at the end:", launch);
  ASSERT_NE(end, std::string::npos) << t;
  // Searches just the text between the two headings, so an option printed elsewhere can't satisfy
  // it. The check after it starts at the second heading for the same reason.
  EXPECT_NE(t.substr(launch, end - launch).find("SysPrep0001: \"VellmoorBoot\" Fv("), std::string::npos) << t;
  EXPECT_NE(t.find("SysPrepOrder: [0]", end), std::string::npos) << t;
}

TEST(SetupBootBoard, DefaultSectionGivesTheFeatureTheApplicationAndAConsole) {
  sim::Scenario scenario;
  json report = scenario.Run();
  const json& r = report["setupboot"];
  // Must hold before the lookups below, since a missing key on a const json object is undefined
  // behaviour.
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["control_protocol_installed"], true);
  EXPECT_EQ(r["feature_record"], "00000000000000400000000000");
  EXPECT_EQ(r["console"]["resolution"], "1024x768");
  EXPECT_EQ(r["keyboards"].size(), 2u);
}

// Each case pairs a board with the JSON pointer its error must name.
TEST(SetupBootBoard, BadValuesAreRefusedWithTheirPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"setupboot": {"colour": 1}})", "/setupboot"},
      {R"({"setupboot": {"graphics": {"modes": [[800]], "current": 0}, "text": {"modes": [[80, 25]]}}})",
       "/setupboot/graphics/modes/0"},
      {R"({"setupboot": {"feature_record": {"hex": "00 01"}}})", "/setupboot/feature_record/hex"},
      {R"({"setupboot": {"keyboards": [{"usb": true, "key": "ab"}]}})", "/setupboot/keyboards/0/key"},
  };
  for (auto [text, place] : cases) {
    json board = json::parse(text);
    try {
      // Construction and Run share the try block, so a board may be refused at either step.
      sim::Scenario scenario(&board);
      scenario.Run();
      // Not fatal, so the remaining cases still run. An exception of another type leaves the loop
      // and fails the test.
      ADD_FAILURE() << "accepted: " << text;
    } catch (const sim::BoardError& e) {
      // rfind with position 0 is a prefix test: a path that goes deeper than the expected place,
      // such as one below /setupboot/graphics/modes/0, is accepted too.
      EXPECT_EQ(e.Path().rfind(place, 0), 0u) << e.what();
    }
  }
}

}  // namespace
