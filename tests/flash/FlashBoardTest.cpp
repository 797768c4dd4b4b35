// The board file's "flash" section and the report's "flash" object, through whole boots
// of the virtual platform with the four driver images.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/boot/Scenario.h"

namespace {

using nlohmann::json;


// Wraps the section in a minimal board and runs a whole boot, returning the report. The scenario
// gets the address of the local board, which stays alive until Run has returned.
json Boot(const json& flash) {
  json board = {{"name", "flash-test"}, {"flash", flash}};
  sim::Scenario scenario(&board);
  return scenario.Run();
}

// One board section with the values its report must show. The expected values are json, so that
// nullptr can stand for a field the report leaves null.
struct BoardCase {
  const char* name;
  json section;
  json part_name;
  json flash_size;
  json granularity;
  json erase_block;
  json selected;
  // False expects a null at 0xC4, which means no capability value was written during the boot.
  bool capabilities_written;
};
// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const BoardCase& c, std::ostream* os) { *os << c.name; }

class FlashReport : public ::testing::TestWithParam<BoardCase> {};

TEST_P(FlashReport, ShowsThePartAndTheSetUp) {
  const BoardCase& c = GetParam();
  const json report = Boot(c.section);
  ASSERT_TRUE(report.contains("flash")) << report.dump();
  const json& f = report["flash"];
  EXPECT_EQ(f["part_name"], c.part_name);
  EXPECT_EQ(f["flash_size"], c.flash_size);
  EXPECT_EQ(f["program_granularity"], c.granularity);
  EXPECT_EQ(f["erase_block_size"], c.erase_block);
  EXPECT_EQ(f["selected_record"], c.selected);
  // Two nulls also compare equal in the next check, so the boards without a capability write pass
  // it too.
  EXPECT_EQ(!f["capability_registers"]["0xC4"].is_null(), c.capabilities_written);
  EXPECT_EQ(f["capability_registers"]["0xC4"], f["capability_registers"]["0xC8"]);
}

// The third identifier byte is not always a power of two. For Winbond 0x17 gives 1 << 23, which is
// 8 MiB, while the Cypress 0x20 goes with 64 MiB, and the unknown part is expected at 16 MiB in
// spite of its 0x17.
INSTANTIATE_TEST_SUITE_P(
    Boards, FlashReport,
    ::testing::Values(
        BoardCase{"Winbond", {{"jedec", "EF 40 17"}}, "Winbond 25X/Q Series", 8 << 20, 256, 4096, "direct", true},
        BoardCase{"Cypress", {{"jedec", "01 02 20"}}, "Cypress 25FS-S Series", 64 << 20, 256, 256 << 10, "direct", true},
        BoardCase{"Atmel", {{"jedec", "1F 45 01"}}, "ATMEL 26DF081/25DF081", 1 << 20, 256, 4096, "direct", true},
        BoardCase{"Esmt", {{"jedec", "8C 20 16"}}, "ESMT 25L T Series", 4 << 20, 1, 4096, "direct", true},
        BoardCase{"Sst25LfWithoutSetUp", {{"jedec", "BF 80 80"}}, "SST 25LF080", 1 << 20, 1, 4096, "direct", false},
        BoardCase{"Unknown", {{"jedec", "C8 18 17"}}, nullptr, 16 << 20, 1, 4096, nullptr, false},
        BoardCase{"Protected",
                  {{"jedec", "EF 40 18"}, {"protection", {{"msr_ce_bit35", true}, {"msr_110_bit1", true}}}},
                  "Winbond 25X/Q Series", 16 << 20, 256, 4096, "protected", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FlashBoard, BoardWithoutASectionGetsTheRealisticDefault) {
  json board = {{"name", "no-flash-section"}};
  sim::Scenario scenario(&board);
  const json report = scenario.Run();
  const json& f = report["flash"];
  EXPECT_EQ(f["part_name"], "Winbond 25X/Q Series");
  // The first identifier byte sits lowest, so EF 40 18 reads as 0x1840EF.
  EXPECT_EQ(f["jedec_id"], 0x1840EF);
  EXPECT_EQ(f["flash_size"], 16 << 20);
  EXPECT_EQ(f["descriptor_valid"], true);
  // SFDP route: Erase 0x20, 4 KiB, granularity 256, Winbond bit 5.
  EXPECT_EQ(f["capability_registers"]["0xC4"], 0x2025);
  EXPECT_EQ(f["status_register_writes"], json::array({0}));
  EXPECT_EQ(f["global_unlock_sent"], false);
  EXPECT_EQ(f["card_reader"]["writes"].size(), 11u);
  EXPECT_EQ(f["board_data_byte"], 3);
}

TEST(FlashBoard, SectionSettingsReachTheModels) {
  // Numbers may be given as hex strings, since JSON has no hex literals. The capability entry is
  // matched by identifier, and BF 26 43 becomes 0x4326BF in the same byte order as the report.
  const json report = Boot({{"jedec", "BF 26 43"},
                            {"descriptor",
                             {{"regions", json::array({{{"index", 0}, {"base", 0}, {"limit", "0xFFF"}},
                                                       {{"index", 1}, {"base", "0x400000"}, {"limit", "0xFFFFFF"}}})},
                              {"densities", json::array({4, 4})},
                              {"capabilities", json::array({{{"jedec_id", "0x4326BF"}, {"value", "0x20002085"}}})}}},
                            {"status", "0x3C"},
                            {"card_reader", false}});
  const json& f = report["flash"];
  EXPECT_EQ(f["part_name"], "SST 26VF Series");
  EXPECT_EQ(f["flash_size"], 16 << 20);  // two 8 MiB components
  EXPECT_EQ(f["capability_registers"]["0xC4"], 0x20002085);
  // The value came from the descriptor's table, so no SFDP read was needed.
  EXPECT_EQ(f["sfdp_reads"], 0);
  EXPECT_EQ(f["global_unlock_sent"], true);
  // The start-up unprotect clears bits 4 to 2 and keeps the others: 0x3C becomes 0x20.
  EXPECT_EQ(f["status_register_writes"], json::array({0x20}));
  EXPECT_TRUE(f["card_reader"].is_null());
}

// Uses the same part as the test above, where both the unlock and the status write take place, so
// that their absence here can be put down to the settings.
TEST(FlashBoard, LockedMenuAndDisabledStatusWritesSkipTheirSteps) {
  const json report = Boot({{"jedec", "BF 26 43"},
                            {"opcode_menu_locked", true},
                            {"status_writes_disabled", true},
                            {"status", "0x1C"},
                            {"descriptor", false}});
  const json& f = report["flash"];
  EXPECT_EQ(f["part_name"], "SST 26VF Series");
  EXPECT_EQ(f["global_unlock_sent"], false);
  EXPECT_EQ(f["status_register_writes"], json::array());
  EXPECT_EQ(f["status_register"], 0x1C);
  EXPECT_EQ(f["descriptor_valid"], false);
}

// A section the board reader must reject, with the path it must report.
struct BadCase {
  const char* name;
  json section;
  // Slash-separated keys from the board's root; an array element is named by its index, as in
  // densities/0.
  std::string path;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }
// A part that stays busy past the driver's busy-wait limit can be described: the
// unprotect at start-up still writes the status and the boot goes on.
TEST(FlashBoard, PartBusyPastTheBusyWaitLimitBoots) {
  // 100000 is within the range the board file accepts; 10000001 is refused below.
  const json report = Boot({{"status", "0x1C"}, {"busy_status_reads", 100000}, {"card_reader", false}});
  const json& f = report["flash"];
  EXPECT_EQ(f["part_name"], "Winbond 25X/Q Series");
  EXPECT_EQ(f["status_register_writes"], json::array({0x00}));
}

class FlashBoardErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(FlashBoardErrors, NamesTheOffendingValue) {
  json board = {{"name", "bad"}, {"flash", GetParam().section}};
  try {
    // The error must come from the constructor, before anything boots, so Run is never called
    // here.
    sim::Scenario scenario(&board);
    FAIL() << "accepted";
  } catch (const sim::BoardError& e) {
    EXPECT_EQ(e.Path(), GetParam().path) << e.what();
  }
}

// Several rows sit just past a limit: 256 no longer fits the status byte, and 3000000 lies between
// 1 << 21 and 1 << 22. The misspelled key is reported under its own name.
INSTANTIATE_TEST_SUITE_P(
    Values, FlashBoardErrors,
    ::testing::Values(BadCase{"TwoJedecBytes", {{"jedec", "EF 40"}}, "/flash/jedec"},
                      BadCase{"NotHex", {{"jedec", "EF 4G 18"}}, "/flash/jedec"},
                      BadCase{"UnknownKey", {{"jdec", "EF 40 18"}}, "/flash/jdec"},
                      BadCase{"SizeNotPowerOfTwo", {{"size", 3000000}}, "/flash/size"},
                      BadCase{"DensityTooLarge", {{"descriptor", {{"densities", json::array({8})}}}},
                       "/flash/descriptor/densities/0"},
                      BadCase{"Behaviour", {{"card_reader", {{"behaviour", "sleepy"}}}}, "/flash/card_reader/behaviour"},
                      BadCase{"StatusTooLarge", {{"status", 256}}, "/flash/status"},
                      BadCase{"BusyTooLong", {{"busy_status_reads", 10000001}}, "/flash/busy_status_reads"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
