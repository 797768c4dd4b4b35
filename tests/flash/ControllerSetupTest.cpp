// Controller set-up after identification: capability values from the descriptor or from
// the command set and SFDP, the global unlock, block-protection clearing, flash size.
#include <gtest/gtest.h>

#include <cstring>

#include "support/HwAccess.h"
#include "tests/flash/FlashRig.h"

namespace flashtest {
namespace {

using sim::FlashPart;

// Table ids hold the manufacturer in the low byte, then type, then capacity, so 0xEF, 0x40, 0x18
// is looked up as 0x001840EF. The first entry differs only in its capacity byte and carries
// another value, so a match on part of the id would show up as 0x11111111. The part does answer
// SFDP here, which makes the absence of SFDP cycles prove that the table entry was enough.
TEST(CapabilitiesFromDescriptor, TableEntryForThePartLandsInBothRegistersWithoutSfdp) {
  RigOptions o;
  o.part = Part(0xEF, 0x40, 0x18);
  o.part.sfdp = FlashPart::StandardSfdp(16 * MiB, true);
  o.descriptor = StandardDescriptor(16 * MiB, {{0x001740EF, 0x11111111}, {0x001840EF, 0x20002005}});
  FlashRig rig(o);
  rig.Start();
  EXPECT_EQ(rig.spi->CapabilityWritten(0), 0x20002005u);
  EXPECT_EQ(rig.spi->CapabilityWritten(1), 0x20002005u);
  EXPECT_TRUE(rig.CyclesOfType(hw::kCycleReadSfdp).empty());
}

TEST(CapabilitiesFromDescriptor, EntryInASecondPieceOfTheTableIsFound) {
  std::vector<sim::CapabilityEntry> caps;
  // Nine filler entries of 8 bytes each take bytes 0-71, which pushes the matching entry past the
  // first 64-byte piece. Their ids differ from the part's, so a search that stops after one piece
  // finds nothing.
  for (uint32_t i = 0; i < 9; ++i) caps.push_back({0x00AA0000 + i, i});
  caps.push_back({0x001840EF, 0x0000D803});  // entry 9: bytes 72-79, in the second 64-byte piece
  RigOptions o;
  o.descriptor = StandardDescriptor(16 * MiB, caps);
  FlashRig rig(o);
  rig.Start();
  EXPECT_EQ(rig.spi->CapabilityWritten(0), 0x0000D803u);
}

TEST(CapabilitiesFromDescriptor, UpperMapAllOnesWritesNoCapabilityRegister) {
  RigOptions o;
  o.part.sfdp = FlashPart::StandardSfdp(16 * MiB, true);
  o.descriptor = StandardDescriptor(16 * MiB);
  // Set after StandardDescriptor has filled the structure, so it replaces the map built there.
  // With no usable table the set-up must leave both registers alone. It must not fall back to SFDP
  // either, although this part would answer.
  o.descriptor->upper_map = 0xFFFFFFFF;
  FlashRig rig(o);
  rig.Start();
  EXPECT_FALSE(rig.spi->CapabilityWritten(0).has_value());
  EXPECT_FALSE(rig.spi->CapabilityWritten(1).has_value());
  EXPECT_TRUE(rig.CyclesOfType(hw::kCycleReadSfdp).empty());
}

// The SFDP route: V from the command set, manufacturer bits when SFDP is valid.
struct SfdpCase {
  const char* name;
  uint8_t manufacturer, type, capacity;
  // Each value other than None and Valid changes one thing in an otherwise standard SFDP answer.
  // NotQuad goes into building the image; the others patch bytes or shift the answer.
  enum Sfdp { None, Valid, ValidLeadingByte, NotQuad, BadMajor, BadHeaderMajor, PointerTooFar, TwoLeadingBytes } sfdp;
  uint32_t expected;
  // Four cycles when the signature is found at byte 0 or 1, even if the contents are then
  // rejected; one when it is not and only the probe runs.
  size_t sfdp_cycles;
};
// GoogleTest finds this overload through the type's namespace and uses it to show the case in
// failure messages instead of a raw byte dump.
void PrintTo(const SfdpCase& c, std::ostream* os) { *os << c.name; }
class CapabilitiesFromPartTest : public ::testing::TestWithParam<SfdpCase> {};

TEST_P(CapabilitiesFromPartTest, BuildsTheValue) {
  const SfdpCase& c = GetParam();
  RigOptions o;
  o.part = Part(c.manufacturer, c.type, c.capacity);
  std::vector<uint8_t> sfdp = FlashPart::StandardSfdp(16 * MiB, c.sfdp != SfdpCase::NotQuad);
  switch (c.sfdp) {
    case SfdpCase::None: sfdp.clear(); break;
    case SfdpCase::ValidLeadingByte: o.part.sfdp_leading_bytes = 1; break;
    case SfdpCase::TwoLeadingBytes: o.part.sfdp_leading_bytes = 2; break;
    // Byte 5 is the major revision in the SFDP header, which comes right after the signature and
    // the minor revision.
    case SfdpCase::BadMajor: sfdp[5] = 2; break;
    // Byte 10 is the major revision in the first parameter header, which starts at byte 8.
    case SfdpCase::BadHeaderMajor: sfdp[10] = 0; break;
    // 0xF4 is 244, so the 16 bytes wanted there would end at 260, four past the limit.
    case SfdpCase::PointerTooFar: sfdp[12] = 0xF4; break;  // P + 16 > 256
    default: break;
  }
  // Assigned only after the switch, so the byte patches made on the local copy reach the part. The
  // leading-byte count is a separate field and is not overwritten here.
  o.part.sfdp = sfdp;
  FlashRig rig(o);
  rig.Start();
  EXPECT_EQ(rig.spi->CapabilityWritten(0), c.expected);
  EXPECT_EQ(rig.spi->CapabilityWritten(1), c.expected);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleReadSfdp).size(), c.sfdp_cycles);
  for (const auto& cycle : rig.CyclesOfType(hw::kCycleReadSfdp)) EXPECT_EQ(cycle.control, 0x3F0B);
}

// The expected values build on 0x2005. Quad adds 0x40 for Macronix (0x2045), and the manufacturer
// bits add 0x20 for Winbond (0x2025), 0x80 for SST (0x2085), and 0x10 or 0x70 for Atmel (0x2015,
// 0x2075). Macronix parts with a rejected SFDP table stay at plain 0x2005. The names become
// test-name suffixes, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, CapabilitiesFromPartTest,
    ::testing::Values(
        // Macronix: Erase 0x20, 4 KiB, granularity 256, quad SFDP: bit 6.
        SfdpCase{"MacronixQuad", 0xC2, 0x20, 0x18, SfdpCase::Valid, 0x00002045, 4},
        SfdpCase{"MacronixLeadingByte", 0xC2, 0x20, 0x18, SfdpCase::ValidLeadingByte, 0x00002045, 4},
        // ESMT 25L T (ESMT and SST 25VF command set): status-enable 0x50, granularity 1; no SFDP, probe fails.
        SfdpCase{"EsmtNoSfdp", 0x8C, 0x20, 0x17, SfdpCase::None, 0x00002009, 1},
        SfdpCase{"NotQuadCapable", 0xC2, 0x20, 0x18, SfdpCase::NotQuad, 0x00002005, 4},
        SfdpCase{"WrongMajorRevision", 0xC2, 0x20, 0x18, SfdpCase::BadMajor, 0x00002005, 4},
        SfdpCase{"WrongHeaderRevision", 0xC2, 0x20, 0x18, SfdpCase::BadHeaderMajor, 0x00002005, 4},
        SfdpCase{"TablePointerOutside", 0xC2, 0x20, 0x18, SfdpCase::PointerTooFar, 0x00002005, 4},
        // Neither byte 0 nor byte 1 starts "SFDP": the parameter-table probe finds it.
        SfdpCase{"ProbeFindsSfdp", 0xC2, 0x20, 0x18, SfdpCase::TwoLeadingBytes, 0x00002045, 1},
        // Manufacturer bits: Winbond (other) bit 5, SST bit 7, Atmel 0x1F bit 4 (+5, 6 for 0x8xxx).
        SfdpCase{"WinbondBit5", 0xEF, 0x40, 0x18, SfdpCase::Valid, 0x00002025, 4},
        SfdpCase{"Sst26Bit7", 0xBF, 0x26, 0x43, SfdpCase::Valid, 0x00002085, 4},
        SfdpCase{"AtmelStatusEnable39", 0x1F, 0x45, 0x00, SfdpCase::Valid, 0x00002015, 4},
        SfdpCase{"Atmel8xxx", 0x1F, 0x86, 0x00, SfdpCase::Valid, 0x00002075, 4},
        SfdpCase{"AmicType40Bit5", 0x37, 0x40, 0x17, SfdpCase::Valid, 0x00002025, 4},
        SfdpCase{"AmicType30None", 0x37, 0x30, 0x17, SfdpCase::Valid, 0x00002005, 4},
        SfdpCase{"Eon64KErase", 0x1C, 0x20, 0x17, SfdpCase::Valid, 0x0000D807, 4},
        SfdpCase{"Stm256ByteErase", 0x20, 0x80, 0x14, SfdpCase::Valid, 0x0000DB04, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GlobalUnlock, Sst26SendsTheUnlockThroughMenuEntry7AndRestoresTheMenu) {
  RigOptions o;
  o.part = Part(0xBF, 0x26, 0x43, 8 * MiB);
  o.part.global_lock = true;
  FlashRig rig(o);
  // Nonzero values that differ from the unlock opcode let the final checks tell a restored menu
  // from one that was cleared or left changed. They have to be in the registers before Start,
  // because the unlock happens inside it.
  const uint8_t before_entry = 0x03, before_types = 0x9B;
  MmioWrite8(hw::kDefaultSpiBar + hw::kOpcodeMenuEntry7, before_entry);
  MmioWrite8(hw::kDefaultSpiBar + hw::kOpcodeTypeHigh, before_types);
  rig.Start();
  ASSERT_EQ(rig.spi->SwCycles().size(), 1u);
  EXPECT_EQ(rig.spi->SwCycles()[0].opcode, 0x98);
  EXPECT_EQ(rig.spi->SwCycles()[0].opcode_type, hw::kOpWriteNoAddress);
  EXPECT_EQ(rig.spi->SwCycles()[0].control, 0x0072);
  // The controller's cycle log shows only what was sent; these two checks show that the part
  // accepted it.
  EXPECT_TRUE(rig.part->GlobalUnlockReceived());
  EXPECT_FALSE(rig.part->GloballyLocked());
  EXPECT_EQ(MmioRead8(hw::kDefaultSpiBar + hw::kOpcodeMenuEntry7), before_entry);
  EXPECT_EQ(MmioRead8(hw::kDefaultSpiBar + hw::kOpcodeTypeHigh), before_types);
}

// With the menu locked the unlock opcode cannot be installed. Set-up still returns success and the
// part simply stays locked, so callers get no error from this condition.
TEST(GlobalUnlock, LockedMenuSkipsItSilently) {
  RigOptions o;
  o.part = Part(0xBF, 0x26, 0x43, 8 * MiB);
  o.part.global_lock = true;
  o.controller.opcode_menu_locked = true;
  FlashRig rig(o);
  EXPECT_EQ(rig.Start(), EFI_SUCCESS);
  EXPECT_TRUE(rig.spi->SwCycles().empty());
  EXPECT_TRUE(rig.part->GloballyLocked());
}

TEST(GlobalUnlock, OtherPartsSendNone) {
  FlashRig rig(RigOptions{});
  rig.Start();
  EXPECT_TRUE(rig.spi->SwCycles().empty());
}

// Block-protect mask by identifier and size; the written status keeps the other bits.
struct MaskCase {
  uint8_t manufacturer, type, capacity;
  uint8_t status;
  // Equals status with the mask bits cleared, or nullopt when no masked bit was set and no write
  // may happen at all.
  std::optional<uint8_t> written;
};
// The casts to int make the bytes print as numbers instead of characters. Type comes before
// manufacturer, so 0xEF, 0x40 reads as 40ef, the order used in the comments on the cases.
void PrintTo(const MaskCase& c, std::ostream* os) {
  *os << std::hex << "id " << (int)c.type << (int)c.manufacturer << " cap " << (int)c.capacity << " status "
      << (int)c.status;
}
class ClearBlockProtectionTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(ClearBlockProtectionTest, ClearsTheMaskedBits) {
  const MaskCase& c = GetParam();
  RigOptions o;
  o.part = Part(c.manufacturer, c.type, c.capacity);
  o.part.status = c.status;
  FlashRig rig(o);
  rig.Start();
  if (c.written) {
    // The count is asserted before element 0 is read, so a missing write ends the test instead of
    // indexing an empty vector. It also rules out a second, redundant write.
    ASSERT_EQ(rig.part->StatusWrites().size(), 1u);
    EXPECT_EQ(rig.part->StatusWrites()[0], *c.written);
    ASSERT_EQ(rig.CyclesOfType(hw::kCycleWriteStatus).size(), 1u);
    EXPECT_EQ(rig.CyclesOfType(hw::kCycleWriteStatus)[0].control, 0x000F);
  } else {
    EXPECT_TRUE(rig.part->StatusWrites().empty());
  }
}

// For a size-dependent mask the capacity byte is a power of two: 0x16 is 4 MiB, 0x17 is 8 MiB.
// Pairs on either side of a limit pin it down. Status 0xA0 shares 0x20 with mask 0x3C, so 0x80 is
// written, but shares nothing with 0x1C, so nothing is written.
INSTANTIATE_TEST_SUITE_P(
    Masks, ClearBlockProtectionTest,
    ::testing::Values(MaskCase{0xEF, 0x40, 0x18, 0x9C, 0x80},          // 16 MiB: 0x1C
                      MaskCase{0xEF, 0x40, 0x19, 0x9C, 0x80},          // 32 MiB: 0x3C
                      MaskCase{0xEF, 0x40, 0x19, 0xA0, 0x80},          // bit 5 is in 0x3C
                      MaskCase{0xEF, 0x40, 0x18, 0xA0, std::nullopt},  // but not in 0x1C
                      MaskCase{0x1F, 0x45, 0x00, 0x3C, 0x30},          // Atmel: 0x0C
                      MaskCase{0xC8, 0x40, 0x17, 0x7C, 0x00},          // GigaDevice: 0x7C
                      MaskCase{0x20, 0x50, 0x17, 0x20, 0x00},          // XMC 0x5020 at 8 MiB: 0x3C
                      MaskCase{0x20, 0x50, 0x16, 0x20, std::nullopt},  // below 8 MiB: 0x1C
                      MaskCase{0xC2, 0x20, 0x16, 0x3C, 0x00},          // MXIC 0x20C2 at 4 MiB: 0x3C
                      MaskCase{0xC2, 0x20, 0x15, 0x3C, 0x20},          // below: 0x1C
                      MaskCase{0x9D, 0x60, 0x17, 0x3C, 0x00},          // ISSI: 0x3C
                      MaskCase{0xEF, 0x40, 0x18, 0x00, std::nullopt}));

// Bits 0x1C would normally be cleared for this part, so only the controller setting can explain
// the missing cycle.
TEST(ClearBlockProtection, StatusWritesDisabledSkipsTheWriteCycle) {
  RigOptions o;
  o.part.status = 0x1C;
  o.controller.status_writes_disabled = true;
  FlashRig rig(o);
  rig.Start();
  EXPECT_TRUE(rig.CyclesOfType(hw::kCycleWriteStatus).empty());
  EXPECT_EQ(rig.part->Status(), 0x1C);
}

// A status read whose cycle fails leaves the data buffer as it was: the byte there is
// not the status and must not be written back to the part.
TEST(ClearBlockProtection, FailedStatusReadWritesNoStatus) {
  RigOptions o;
  o.descriptor = StandardDescriptor(16 * MiB, {{0x001840EF, 0x20002005}});
  FlashRig rig(o);
  ASSERT_EQ(rig.Start(), EFI_SUCCESS);
  // Written straight to the part after Start, which has already done its own clearing, so
  // protection is back in place for the direct call below.
  rig.part->WriteStatus(0x1C);
  while (rig.part->Busy()) rig.part->ReadStatus();
  // Taken after the direct status write, so the later comparison counts only writes made by
  // ClearBlockProtection.
  const size_t writes_before = rig.part->StatusWrites().size();
  ASSERT_TRUE(RefreshSpiBar());
  // The stale byte has the masked bits set (0xDC & ~0x1C = 0xC0). Without them no write would
  // follow and the test would pass for the wrong reason.
  MmioWrite8(hw::kDefaultSpiBar + hw::kDataBuffer, 0xDC);  // stale: would be written back as 0xC0
  rig.spi->fault = [](uint8_t type, uint32_t) {
    return type == hw::kCycleReadStatus ? sim::CycleOutcome{hw::kHwStatusCycleError, 0} : sim::CycleOutcome{};
  };
  // Drops the cycles logged by Start, so the check below sees only those of the direct call.
  rig.spi->ClearCycles();
  ClearBlockProtection(0);
  EXPECT_TRUE(rig.CyclesOfType(hw::kCycleWriteStatus).empty());
  EXPECT_EQ(rig.part->StatusWrites().size(), writes_before);
  EXPECT_EQ(rig.part->Status(), 0x1C);
}

TEST(ClearBlockProtection, UnprotectsSoThePartCanBeWritten) {
  RigOptions o;
  o.part.status = 0x1C;
  o.descriptor = StandardDescriptor(16 * MiB, {{0x001840EF, 0x20002005}});
  FlashRig rig(o);
  rig.Start();
  EXPECT_EQ(rig.part->Status(), 0x00);
  // Puts a programmed byte into the block, since a block already reading 0xFF would look erased
  // whether or not the erase worked.
  rig.part->Contents()[0x900000] = 0x00;
  EXPECT_EQ(State().SpiFlashDevice.Erase(0x900000, 4096, FALSE), EFI_SUCCESS);
  EXPECT_EQ(rig.part->Contents()[0x900000], 0xFF);
}

struct SizeCase {
  // Each density code d stands for 512 KiB shifted left by d: 0 is 512 KiB, 4 is 8 MiB, 5 is 16
  // MiB, so {5, 4} adds up to 24 MiB.
  std::vector<uint32_t> densities;
  uint32_t size;
};
void PrintTo(const SizeCase& c, std::ostream* os) { for (uint32_t d : c.densities) *os << d << ' '; }
class FlashSizeFromDescriptorTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FlashSizeFromDescriptorTest, SumsTheComponentDensities) {
  RigOptions o;
  // No case expects 8 MiB, so a size left over from the table cannot pass.
  o.part = Part(0xEF, 0x40, 0x17, 16 * MiB);  // the table says 8 MiB
  o.descriptor = StandardDescriptor(16 * MiB, {}, GetParam().densities);
  FlashRig rig(o);
  rig.Start();
  EXPECT_EQ(State().ActivePartInfo.FlashSize, GetParam().size);
}

INSTANTIATE_TEST_SUITE_P(Components, FlashSizeFromDescriptorTest,
                         ::testing::Values(SizeCase{{5, 4}, 24 * MiB}, SizeCase{{5}, 16 * MiB},
                                           SizeCase{{0}, 512 * KiB}, SizeCase{{7, 7}, 128 * MiB},
                                           SizeCase{{4, 4, 4, 4}, 32 * MiB}));

TEST(FlashSizeFromDescriptor, NoDescriptorKeepsTheTableSize) {
  RigOptions o;
  o.part = Part(0xEF, 0x40, 0x17, 8 * MiB);
  FlashRig rig(o);
  rig.Start();
  EXPECT_EQ(State().ActivePartInfo.FlashSize, 8 * MiB);
}

// The order shows in the status left behind: 0x3C with mask 0x1C cleared leaves 0x20, while mask
// 0x3C would leave 0x00. Moving the descriptor size ahead of the clearing would therefore change
// which bits are cleared. Density 6 is 512 KiB << 6, or 32 MiB, and the last check confirms that
// this size does replace the table's in the end.
TEST(ControllerSetup, ProtectionIsClearedWithTheTableSizeBeforeTheDescriptorSize) {
  // 0x40EF: the table says 16 MiB (mask 0x1C); the descriptor says 32 MiB (mask 0x3C).
  RigOptions o;
  o.part = Part(0xEF, 0x40, 0x18, 32 * MiB);
  o.part.status = 0x3C;
  o.descriptor = StandardDescriptor(32 * MiB, {}, {6});
  FlashRig rig(o);
  rig.Start();
  ASSERT_EQ(rig.part->StatusWrites().size(), 1u);
  EXPECT_EQ(rig.part->StatusWrites()[0], 0x20);
  EXPECT_EQ(State().ActivePartInfo.FlashSize, 32 * MiB);
}

}  // namespace
}  // namespace flashtest
