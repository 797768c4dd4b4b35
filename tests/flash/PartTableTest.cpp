// Identification against the part table: every identifier of every row, the
// size-dependent rows, the capacity decoding and the controller set-up decision.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/HwAccess.h"
#include "tests/flash/FlashRig.h"

namespace flashtest {
namespace {

// One expectation per row: the two identifier members go into the simulated part, and the other
// members are compared with State() after the start-up. For 0x40EF the manufacturer byte is 0xEF
// and the memory type is 0x40.
struct Expected {
  uint16_t id;       // bits 15:0: memory type << 8 | manufacturer
  uint8_t capacity;  // capacity code sent as the third byte
  const char* name;
  // In bytes. It doesn't follow from the capacity code alone: code 0x16 means 4 MiB in the 0x218C
  // row but 8 MiB in the 0x0201 row.
  uint32_t size;
  // Checked in two places, the device record and the copied command set, which have to agree.
  uint32_t granularity;
  uint32_t erase_block;
  uint8_t erase_opcode;
  // Where the erase block is itself 64 KiB, as in the 0x2001 row, this equals erase_opcode (0xD8
  // for both).
  uint8_t erase64k_opcode;
  // True also means that the start-up sends exactly one software-sequenced cycle; false means it
  // sends none.
  bool global_unlock;
  bool controller_setup;
};

// GoogleTest finds this overload through the namespace of the argument and uses it in failure
// messages. The capacity is printed too because identifiers repeat (0x40EF has five rows), and the
// cast to int stops the uint8_t from being streamed as a character.
void PrintTo(const Expected& e, std::ostream* os) { *os << std::hex << "0x" << e.id << "/0x" << (int)e.capacity; }

// General command-set rows: CapacityDecodeA (0x17 -> 8 MiB), granularity 256, 4 KiB, Erase 0x20.
#define GENERAL(id, name) {id, 0x17, name, 8 * MiB, 256, 4096, 0x20, 0xD8, false, true}
// Sends capacity 0x17 in every row, the code that GENERAL rows decode as 8 MiB. The sizes passed
// in differ from that, for example 512 KiB for 0x441F, so a size wrongly derived from the code
// makes the test fail.
#define ATMEL(id, name, size, e64) {id, 0x17, name, size, 256, 4096, 0x20, e64, false, true}

// A new entry becomes a test by itself through ValuesIn below. Identifiers appear more than once
// where the capacity code changes the result: 0x25BF with 0x41 gives 2 MiB and granularity 1, with
// 0x4B 8 MiB and granularity 256. In the Winbond rows 0x17 is 23 and 2^23 bytes are 8 MiB, and
// 0x10 gives 2^16 bytes or 64 KiB; codes 0x39, 0x21 and 0x42 don't fit that power of two and so
// have rows of their own.
const Expected kRows[] = {
    // IdentifyEsmtSst25VfPart
    {0x208C, 0x17, "ESMT 25L T Series", 8 * MiB, 1, 4096, 0x20, 0xD8, false, true},
    {0x218C, 0x16, "ESMT 25L B Series", 4 * MiB, 1, 4096, 0x20, 0xD8, false, true},
    {0x25BF, 0x41, "SST 25VF Series", 2 * MiB, 1, 4096, 0x20, 0xD8, false, true},
    {0x25BF, 0x4B, "SST 25VF Series", 8 * MiB, 256, 4096, 0x20, 0xD8, false, true},
    {0x25BF, 0x8D, "SST 25VF Series", 512 * KiB, 1, 4096, 0x20, 0xD8, false, true},
    // IdentifyGeneralSpiPart
    {0x0201, 0x20, "Cypress 25FS-S Series", 64 * MiB, 256, 256 * KiB, 0xD8, 0xFF, false, true},
    {0x0201, 0x18, "Spansion 25FL Series", 16 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    {0x0201, 0x16, "Spansion 25FL Series", 8 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    {0x2001, 0x17, "Spansion 25FL(P) Series", 8 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    {0x201C, 0x15, "EON 25P Series", 2 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    {0x2020, 0x18, "STM/Micron/Numonyx 25P Series", 16 * MiB, 256, 256 * KiB, 0xD8, 0xD8, false, true},
    {0x2020, 0x17, "STM/Micron/Numonyx 25P Series", 8 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    GENERAL(0x20C2, "MXIC 25L/U Series"), GENERAL(0x24C2, "MXIC 25L/U Series"),
    GENERAL(0x25C2, "MXIC 25L/U Series"), GENERAL(0x5EC2, "MXIC 25L/U Series"),
    {0x26BF, 0x43, "SST 26VF Series", 8 * MiB, 256, 4096, 0x20, 0xD8, true, true},
    {0x26BF, 0x01, "SST 26VF Series", 2 * MiB, 256, 4096, 0x20, 0xD8, true, true},
    GENERAL(0x28A1, "Fudan FM25W Series"), GENERAL(0x28C2, "MXIC 25R Series"),
    GENERAL(0x301C, "EON 25F/Q/S/QH Series"), GENERAL(0x311C, "EON 25F/Q/S/QH Series"),
    GENERAL(0x381C, "EON 25F/Q/S/QH Series"), GENERAL(0x701C, "EON 25F/Q/S/QH Series"),
    GENERAL(0x3037, "AMIC 25L/LQ Series"), GENERAL(0x4037, "AMIC 25L/LQ Series"),
    GENERAL(0x30EF, "Winbond 25X/Q Series"), GENERAL(0x40EF, "Winbond 25X/Q Series"),
    GENERAL(0x50EF, "Winbond 25X/Q Series"), GENERAL(0x60EF, "Winbond 25X/Q Series"),
    GENERAL(0x70EF, "Winbond 25X/Q Series"), GENERAL(0x71EF, "Winbond 25X/Q Series"),
    GENERAL(0x80EF, "Winbond 25X/Q Series"),
    {0x40EF, 0x39, "Winbond 25X/Q Series", 32 * MiB, 256, 4096, 0x20, 0xD8, false, true},
    {0x40EF, 0x10, "Winbond 25X/Q Series", 64 * KiB, 256, 4096, 0x20, 0xD8, false, true},
    {0x40EF, 0x21, "Winbond 25X/Q Series", 128 * MiB, 256, 4096, 0x20, 0xD8, false, true},
    {0x40EF, 0x42, "Winbond 25X/Q Series", 16 * MiB, 256, 4096, 0x20, 0xD8, false, true},
    GENERAL(0x32F8, "FIDELIX 25Q Series"),
    {0x377F, 0x46, "AMIC 25L Series", 4 * MiB, 256, 4096, 0x20, 0xD8, false, true},
    GENERAL(0x3820, "XMC 25QU Series"), GENERAL(0x4120, "XMC 25QU Series"), GENERAL(0x5020, "XMC 25QU Series"),
    GENERAL(0x4001, "Spansion 25FL(K) Series"), GENERAL(0x400B, "XTX 25F Series"),
    GENERAL(0x4020, "XMC 25QH Series"), GENERAL(0x6020, "XMC 25QH Series"),
    GENERAL(0x408C, "ESMT 25L QA/PA Series"), GENERAL(0x418C, "ESMT 25L QA/PA Series"),
    GENERAL(0x40A1, "Fudan FM25Q Series"), GENERAL(0x40C8, "GigaDevice 25Q Series"),
    GENERAL(0x60C8, "GigaDevice 25Q Series"), GENERAL(0x4320, "XMC 25RH Series"),
    GENERAL(0x43F8, "FIDELIX 25M Series"), GENERAL(0x4420, "XMC 25RU Series"),
    GENERAL(0x47C8, "GigaDevice 25B Series"), GENERAL(0x6001, "Spansion 25FL(L) Series"),
    GENERAL(0x609D, "ISSI 25LP Series"), GENERAL(0x67C8, "GigaDevice 25LB Series"),
    GENERAL(0x7020, "STM/Micron/Numonyx 25PF/PX Series"), GENERAL(0x7120, "STM/Micron/Numonyx 25PF/PX Series"),
    GENERAL(0x709D, "ISSI 25WP Series"), GENERAL(0x75C2, "MXIC 77L Series"),
    {0x8020, 0x14, "STM/Numonyx 25PE Series", 1 * MiB, 256, 256, 0xDB, 0xD8, false, true},
    {0x8989, 0x11, "Intel/Numonyx 25F160/320", 2 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    {0x8989, 0x16, "Intel/Numonyx 25F160/320", 4 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    {0x8989, 0x13, "Intel/Numonyx 25F160/320", 8 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    {0x8989, 0x14, "Intel/Numonyx 25F160/320", 16 * MiB, 256, 64 * KiB, 0xD8, 0xD8, false, true},
    {0x9D7F, 0x13, "PMC 25LV/LQ Series", 1 * MiB, 256, 4096, 0xD7, 0xD8, false, true},
    GENERAL(0xBA20, "Micron/Numonyx 25Q Series"), GENERAL(0xBB20, "Micron/Numonyx 25Q Series"),
    // IdentifyAtmelAdestoPart: fixed sizes, capacity code ignored
    ATMEL(0x321F, "ADESTO AT25SF641", 8 * MiB, 0xD8), ATMEL(0x421F, "ADESTO AT25SL128A", 16 * MiB, 0xD8),
    ATMEL(0x431F, "ADESTO AT25SL641", 8 * MiB, 0xD8), ATMEL(0x441F, "ATMEL 26DF041/25DF041", 512 * KiB, 0xFF),
    ATMEL(0x451F, "ATMEL 26DF081/25DF081", 1 * MiB, 0xD8), ATMEL(0x461F, "ATMEL 26DF161/25DQ161", 2 * MiB, 0xD8),
    ATMEL(0x861F, "ATMEL 26DF161/25DQ161", 2 * MiB, 0xD8), ATMEL(0x471F, "ATMEL 26DF321/25DF321", 4 * MiB, 0xD8),
    ATMEL(0x481F, "ATMEL 26DF641/25DF641", 8 * MiB, 0xD8),
    // IdentifySst25LfPart: no controller set-up
    {0x44BF, 0x17, "SST 25LF040", 512 * KiB, 1, 4096, 0x20, 0xD8, false, false},
    {0x80BF, 0x80, "SST 25LF080", 1 * MiB, 1, 4096, 0x20, 0xD8, false, false},
};

// Holds no rig, because the part must be in the options before the rig is built, and the part
// comes from the test parameter.
class PartTableTest : public ::testing::TestWithParam<Expected> {};

// Starts a fresh rig with the row's part, then checks what the identification stored in State()
// and what it sent to the controller. The selected record and its name are asserted first, since
// the later comparisons mean nothing without a match.
TEST_P(PartTableTest, IdentifierSelectsItsRow) {
  const Expected& e = GetParam();
  RigOptions o;
  // The low byte of the identifier comes first: 0x40EF with capacity 0x17 becomes Part(0xEF, 0x40,
  // 0x17).
  o.part = Part((uint8_t)(e.id & 0xFF), (uint8_t)(e.id >> 8), e.capacity);
  FlashRig rig(o);
  ASSERT_EQ(rig.Start(), EFI_SUCCESS);

  // With no feature MSRs set, the plain SPI record is the one selected. When no row matches, the
  // pointer is null instead.
  ASSERT_EQ(State().SelectedFlashDevice, &State().SpiFlashDevice);
  ASSERT_NE(State().SpiFlashDevice.PartName, nullptr);
  EXPECT_STREQ(State().SpiFlashDevice.PartName, e.name);
  EXPECT_EQ(State().ActivePartInfo.FlashSize, e.size);
  // The capacity byte sits above the 16-bit identifier, so 0x40EF with 0x17 is stored as 0x1740EF.
  EXPECT_EQ(State().ActivePartInfo.JedecId, (uint32_t)e.id | ((uint32_t)e.capacity << 16));
  EXPECT_EQ(State().SpiFlashDevice.ProgramGranularity, e.granularity);
  EXPECT_EQ(State().SpiFlashDevice.EraseBlockSize, e.erase_block);
  // The command set keeps its own copy of both numbers. Changing only the device record or only
  // the template of a part shows up here or in the two checks above.
  EXPECT_EQ((uint32_t)State().ActivePartInfo.CommandSet.ProgramGranularity, e.granularity);
  EXPECT_EQ((uint32_t)State().ActivePartInfo.CommandSet.EraseBlockSize, e.erase_block);
  EXPECT_EQ(State().ActivePartInfo.CommandSet.Erase.Opcode, e.erase_opcode);
  EXPECT_EQ(State().ActivePartInfo.CommandSet.Erase64K.Opcode, e.erase64k_opcode);
  EXPECT_EQ(State().ActivePartInfo.GlobalUnlock != 0, e.global_unlock);
  // The set-up always ends by writing the capability registers (no descriptor here).
  EXPECT_EQ(rig.spi->CapabilityWritten(0).has_value(), e.controller_setup);
  // Both registers follow the same rule: the two SST 25LF rows must leave them unwritten, and
  // every other row must write them.
  EXPECT_EQ(rig.spi->CapabilityWritten(1).has_value(), e.controller_setup);
  // The global unlock is the only step of this start-up that may use a software-sequenced cycle,
  // so even one extra cycle fails the row.
  EXPECT_EQ(rig.spi->SwCycles().size(), e.global_unlock ? 1u : 0u);
}

// No name generator is given, so tests are numbered by position and a row inserted in the middle
// shifts the numbers after it. The PrintTo text is what identifies a failing row.
INSTANTIATE_TEST_SUITE_P(EveryRow, PartTableTest, ::testing::ValuesIn(kRows));

// Pairs an identifier with the complete command set expected after the row's changes to its
// template. Expected above checks only a few members of that set.
struct TemplateCase {
  uint16_t id;
  // Compared as raw bytes, so the initialiser has to give each member in declaration order. The
  // last two numbers repeat the granularity and erase block of the same identifier in kRows, such
  // as 1 and 4096 for 0x208C.
  SpiCommandSet expected;
};
// The identifier alone is enough here, as each one occurs once in kTemplates.
void PrintTo(const TemplateCase& e, std::ostream* os) { *os << std::hex << "0x" << e.id; }

// Whole command sets: each template with its row particulars.
const TemplateCase kTemplates[] = {
    {0x321F, {{0x02, 3}, {0x3B, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0}, {0x01, 1}, {0x00, 0}, {0x06, 0}, 256, 4096}},
    {0x451F, {{0x02, 3}, {0x3B, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0}, {0x01, 1}, {0x39, 0}, {0x06, 0}, 256, 4096}},
    {0x208C, {{0x02, 3}, {0x3B, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 2}, {0x01, 1}, {0x50, 0}, {0x06, 1}, 1, 4096}},
    {0x218C, {{0x02, 3}, {0x3B, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 2}, {0x01, 1}, {0x00, 0}, {0x06, 1}, 1, 4096}},
    {0x40EF, {{0x02, 3}, {0x3B, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0}, {0x01, 1}, {0x00, 0}, {0x06, 0}, 256, 4096}},
    {0x80BF, {{0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x90, 2}, {0x01, 1}, {0x50, 1}, {0x06, 0}, 1, 4096}},
};

class CommandSetTest : public ::testing::TestWithParam<TemplateCase> {};

// Rows that share a template differ in single entries: 0x208C and 0x218C agree except for the
// opcode of the eighth pair, 0x50 against 0x00. A change made to a shared template rather than to
// the copy would reach the wrong parts.
TEST_P(CommandSetTest, CopiesTheAdjustedTemplate) {
  RigOptions o;
  // Every case sends capacity 0x17, even where kRows uses another code, because this test doesn't
  // look at the size.
  o.part = Part((uint8_t)(GetParam().id & 0xFF), (uint8_t)(GetParam().id >> 8), 0x17);
  FlashRig rig(o);
  rig.Start();
  // memcmp stops at no particular member and reports none. To find the entry that differs, compare
  // the two sets member by member in a debugger.
  EXPECT_EQ(std::memcmp(&State().ActivePartInfo.CommandSet, &GetParam().expected, sizeof(SpiCommandSet)), 0);
}

INSTANTIATE_TEST_SUITE_P(Templates, CommandSetTest, ::testing::ValuesIn(kTemplates));

// No match is an ordinary result and not a start-up failure: Start still succeeds, and the
// controller set-up is left out.
TEST(PartIdentification, UnknownOrAbsentPartLeavesEverythingAsAtLoad) {
  // The first triple has manufacturer 0xC8, which has rows in the table, but memory type 0x18,
  // which has none for it. The manufacturer byte alone must therefore not select a row. The other
  // two are what a bus without an answering part may deliver.
  for (auto bytes : {std::array<uint8_t, 3>{0xC8, 0x18, 0x17}, {0x00, 0x00, 0x00}, {0xFF, 0xFF, 0xFF}}) {
    RigOptions o;
    o.part = Part(bytes[0], bytes[1], bytes[2]);
    FlashRig rig(o);
    EXPECT_EQ(rig.Start(), EFI_SUCCESS);
    EXPECT_EQ(State().SelectedFlashDevice, nullptr);
    // The size is 16 MiB although no part was found, so a nonzero FlashSize is no sign of a match.
    // SelectedFlashDevice is.
    EXPECT_EQ(State().ActivePartInfo.FlashSize, 16 * MiB);
    EXPECT_EQ(State().ActivePartInfo.JedecId, 0u);
    EXPECT_EQ(State().SpiFlashDevice.PartName, nullptr);
    EXPECT_FALSE(rig.spi->CapabilityWritten(0).has_value());
  }
}

// A JEDEC read whose cycle fails leaves the data buffer as it was (here: the bytes of a
// part of the table); no part answered, so no row may match.
struct FailedJedecCase {
  const char* name;
  // The status bits with which the model ends the faulted cycle come first.
  sim::CycleOutcome outcome;
};
void PrintTo(const FailedJedecCase& c, std::ostream* os) { *os << c.name; }
class FailedJedecRead : public ::testing::TestWithParam<FailedJedecCase> {};

TEST_P(FailedJedecRead, MatchesNoRow) {
  RigOptions o;
  o.part = Part(0xC8, 0x18, 0x17);  // no row, should the read go through
  FlashRig rig(o);
  // Loads the bytes of identifier 0x40EF with capacity 0x18, which would match a Winbond row. If
  // the start-up decoded the buffer without looking at the cycle status, it would select that part
  // and the checks below would fail. The write has to come after the rig exists and before Start.
  for (uint32_t i = 0; i < 3; ++i) MmioWrite8(hw::kDefaultSpiBar + hw::kDataBuffer + i, "\xEF\x40\x18"[i]);
  const sim::CycleOutcome outcome = GetParam().outcome;
  // Only the JEDEC read gets the chosen ending; every other cycle type gets the default outcome.
  rig.spi->fault = [outcome](uint8_t type, uint32_t) {
    return type == hw::kCycleReadJedecId ? outcome : sim::CycleOutcome{};
  };
  EXPECT_EQ(rig.Start(), EFI_SUCCESS);
  EXPECT_EQ(State().SelectedFlashDevice, nullptr);
  EXPECT_EQ(State().ActivePartInfo.JedecId, 0u);
  EXPECT_EQ(State().SpiFlashDevice.PartName, nullptr);
  EXPECT_FALSE(rig.spi->CapabilityWritten(0).has_value());
  // Nothing may be written to the status register of a part that was never identified.
  EXPECT_TRUE(rig.part->StatusWrites().empty());
}

// Covers an error together with the done bit, an error bit without it, and neither. The name
// member becomes the test name, so it must be unique and consist of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Endings, FailedJedecRead,
    ::testing::Values(FailedJedecCase{"CycleError", {hw::kHwStatusDone | hw::kHwStatusCycleError, 0}},
                      FailedJedecCase{"AccessError", {hw::kHwStatusAccessError, 0}},
                      FailedJedecCase{"NeverDone", {0, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// Guards the buffer size: 33 characters need 34 bytes. A longer name added to the table needs this
// test moved to it and perhaps a larger buffer.
TEST(PartIdentification, LongestNameIsTerminatedInTheBuffer) {
  RigOptions o;
  o.part = Part(0x20, 0x71, 0x17);
  FlashRig rig(o);
  rig.Start();
  ASSERT_EQ(std::string(State().PartNameBuffer), "STM/Micron/Numonyx 25PF/PX Series");
  // Ties the index used in the next check to the length of the literal, so a renamed part can't
  // leave that check looking at the wrong byte.
  EXPECT_EQ(std::strlen("STM/Micron/Numonyx 25PF/PX Series"), 33u);
  EXPECT_EQ(State().PartNameBuffer[33], '\0');
}

// One read answers for every family: an SST 25LF part, found by the last identifier,
// and a part no row knows both cost one JEDEC read.
class IdentifierRead : public ::testing::TestWithParam<bool> {};  // a known part

// The identifiers of all families have to share one result. If each family sent its own read, the
// SST 25LF part, which is tried last, and the unknown part would show more than one cycle.
TEST_P(IdentifierRead, HappensOncePerIdentification) {
  RigOptions o;
  // True picks the SST 25LF080 row, false the triple that matches no row.
  o.part = GetParam() ? Part(0xBF, 0x80, 0x80) : Part(0xC8, 0x18, 0x17);
  FlashRig rig(o);
  rig.Start();
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleReadJedecId).size(), 1u);
  EXPECT_EQ(State().SelectedFlashDevice != nullptr, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Parts, IdentifierRead, ::testing::Bool());

// Selecting the protected record still needs the SPI record to be identified underneath, and that
// must not lead to a second JEDEC read.
TEST(PartIdentification, ProtectedPathFindsTheUnderlyingPartWithOneRead) {
  RigOptions o;
  o.part = Part(0xBF, 0x80, 0x80);
  FlashRig rig(o);
  // Has to be set before Start, which is where the record is selected.
  sim::SetProtectionFeatureMsrs(rig.bus, true, true);
  rig.Start();
  EXPECT_EQ(State().SelectedFlashDevice, &State().ProtectedFlashDevice);
  EXPECT_EQ(State().UnderlyingFlashDevice, &State().SpiFlashDevice);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleReadJedecId).size(), 1u);
}

// A controller that never reports the identifier cycle done: the wait gives up after a
// few milliseconds on the PM timer (the controller still shows the cycle running), once,
// and the start-up goes on without a part.
TEST(PartIdentification, StuckControllerCostsOneShortWait) {
  FlashRig rig(RigOptions{});
  // The wait polls for milliseconds of simulated time, and this test doesn't use the bus log, so
  // the accesses aren't recorded.
  rig.bus.SetRecording(false);
  // No done or error bit is reported, and the large second value keeps the cycle running past the
  // end of the wait.
  rig.spi->fault = [](uint8_t type, uint32_t) {
    return type == hw::kCycleReadJedecId ? sim::CycleOutcome{0, 1'000'000} : sim::CycleOutcome{};
  };
  // Simulated time, so the bounds below don't depend on the speed of the machine running the test.
  const uint64_t start_ns = rig.clock.NowNs();
  EXPECT_EQ(rig.Start(), EFI_SUCCESS);
  const uint64_t spent_ns = rig.clock.NowNs() - start_ns;
  // At least 1 ms shows that the code really waited; at most 10 ms shows that it gave up and
  // didn't wait again.
  EXPECT_GE(spent_ns, 1'000'000u);
  EXPECT_LE(spent_ns, 10'000'000u);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleReadJedecId).size(), 1u);
  // The bit is still set when Start has returned, so the wait ended by its own limit and not
  // because the cycle finished.
  EXPECT_NE(MmioRead8(hw::kDefaultSpiBar + 0x04) & 0x20, 0) << "the wait ran until the cycle ended";
  EXPECT_EQ(State().SelectedFlashDevice, nullptr);
}

}  // namespace
}  // namespace flashtest
