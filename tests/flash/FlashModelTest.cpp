// The flash part and SPI controller models on their own: what the driver tests rely on.
// Register offsets and values are the literal ones of the controller's register tables,
// so these tests check the model's map as well as its behaviour.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/hw/FlashDescriptor.h"
#include "sim/hw/FlashPart.h"
#include "sim/hw/SpiController.h"

namespace {

using sim::FlashPart;
using sim::FlashPartConfig;

// Programming ANDs the new data into the old: 0xF0 & 0x3C leaves 0x30, and 0x0F & 0xFF leaves
// 0x0F. Each operation leaves the part busy and status reads count that down, so the loops between
// the steps both wait and make the time pass.
TEST(FlashPartModel, ProgramOnlyClearsBitsAndWrapsInItsPage) {
  FlashPart part(FlashPartConfig{});
  const uint8_t first[2] = {0xF0, 0x0F};
  ASSERT_TRUE(part.Program(0x10FE, first, 2));
  while (part.Busy()) part.ReadStatus();
  const uint8_t again[2] = {0x3C, 0xFF};
  ASSERT_TRUE(part.Program(0x10FE, again, 2));
  EXPECT_EQ(part.Contents()[0x10FE], 0x30);
  EXPECT_EQ(part.Contents()[0x10FF], 0x0F);
  while (part.Busy()) part.ReadStatus();
  const uint8_t wrap[4] = {1, 2, 3, 4};
  ASSERT_TRUE(part.Program(0x10FE, wrap, 4));  // bytes 3 and 4 land at the page start
  EXPECT_EQ(part.Contents()[0x1000], 3);
  EXPECT_EQ(part.Contents()[0x1001], 4);
  // The next page stays erased, which shows that the address wrapped instead of running on.
  EXPECT_EQ(part.Contents()[0x1100], 0xFF);
}

// With a page of one byte the extra data is dropped, not wrapped. Wrapping would AND all four
// values into 0x20 and leave 0 there instead of 1.
TEST(FlashPartModel, BytePartProgramsOneByte) {
  FlashPartConfig c;
  c.page_size = 1;
  FlashPart part(c);
  const uint8_t data[4] = {1, 2, 3, 4};
  part.Program(0x20, data, 4);
  EXPECT_EQ(part.Contents()[0x20], 1);
  EXPECT_EQ(part.Contents()[0x21], 0xFF);
}

TEST(FlashPartModel, EraseAlignsDownToTheOpcodesSizeAndShowsWriteInProgress) {
  FlashPartConfig c;
  // Two status reads show write-in-progress and the third shows it clear. The erase refused in
  // between does not use up a read or restart the count.
  c.busy_status_reads = 2;
  FlashPart part(c);
  // Zeros make the erased range stand out, because erased bytes read 0xFF.
  std::memset(part.Contents().data(), 0, 0x30000);
  // Opcode 0x20 erases 4 KiB, so 0x11234 is aligned down to 0x11000 and the erase ends at 0x11FFF.
  // The checks look at the bytes on both sides of each edge.
  ASSERT_TRUE(part.Erase(0x20, 0x11234));
  EXPECT_EQ(part.Contents()[0x10FFF], 0x00);
  EXPECT_EQ(part.Contents()[0x11000], 0xFF);
  EXPECT_EQ(part.Contents()[0x11FFF], 0xFF);
  EXPECT_EQ(part.Contents()[0x12000], 0x00);
  EXPECT_EQ(part.ReadStatus() & 1, 1);
  EXPECT_FALSE(part.Erase(0xD8, 0x20000)) << "busy parts ignore commands";
  EXPECT_EQ(part.ReadStatus() & 1, 1);
  EXPECT_EQ(part.ReadStatus() & 1, 0);
  // Opcode 0xD8 erases 64 KiB: the last byte of the block, 0x2FFFF, selects 0x20000 to 0x2FFFF.
  ASSERT_TRUE(part.Erase(0xD8, 0x2FFFF));
  EXPECT_EQ(part.Contents()[0x20000], 0xFF);
  EXPECT_EQ(part.Contents()[0x1FFFF], 0x00);
  EXPECT_FALSE(part.Erase(0x42, 0)) << "unknown opcode";
}

TEST(FlashPartModel, BlockProtectionAndGlobalLockRefuseWrites) {
  FlashPartConfig c;
  // Bit 2 is a block-protect bit, and alone it is enough to refuse writes at address 0.
  c.status = 0x04;
  FlashPart part(c);
  const uint8_t b = 0;
  EXPECT_FALSE(part.Program(0, &b, 1));
  EXPECT_FALSE(part.Erase(0x20, 0));
  // The refused operations did not make the part busy, so this is accepted at once. The status
  // write itself does, hence the polling before the next program.
  ASSERT_TRUE(part.WriteStatus(0x00));
  while (part.Busy()) part.ReadStatus();
  EXPECT_TRUE(part.Program(0, &b, 1));

  // The global lock is separate from the status bits and is lifted by command 0x98. No polling
  // follows it, since the command does not leave the part busy.
  FlashPartConfig locked;
  locked.global_lock = true;
  FlashPart sst(locked);
  EXPECT_FALSE(sst.Erase(0x20, 0));
  EXPECT_TRUE(sst.Command(0x98));
  EXPECT_TRUE(sst.Erase(0x20, 0));
}

// The leading byte moves only what a read cycle returns: the signature starts at cycle offset 1,
// but at 0 in the space itself.
TEST(FlashPartModel, SfdpLeadingBytesShiftTheCycleButNotTheSpace) {
  FlashPartConfig c;
  c.sfdp = FlashPart::StandardSfdp(16 << 20, true);
  c.sfdp_leading_bytes = 1;
  FlashPart part(c);
  uint8_t cycle[8], space[8];
  part.ReadSfdp(0, cycle, 8);
  part.ReadSfdpSpace(0, space, 8);
  EXPECT_EQ(cycle[0], 0x00);
  EXPECT_EQ(std::memcmp(cycle + 1, "SFDP", 4), 0);
  EXPECT_EQ(std::memcmp(space, "SFDP", 4), 0);
  // The shift holds at later offsets too: with one leading byte, cycle offset 64 returns table
  // byte 63.
  part.ReadSfdp(64, cycle, 1);
  EXPECT_EQ(cycle[0], c.sfdp[63]);
}

// The unlock comes before the status write, because that write leaves the part busy. Reset then
// has three things to undo, the busy state, the status of 0 and the lifted lock, while the stored
// byte must survive.
TEST(FlashPartModel, ResetRestoresThePowerOnStatusAndKeepsTheContents) {
  FlashPartConfig c;
  c.status = 0x1C;
  c.global_lock = true;
  FlashPart part(c);
  part.Contents()[0x40] = 0x12;
  ASSERT_TRUE(part.Command(0x98));
  ASSERT_TRUE(part.WriteStatus(0x00));
  EXPECT_TRUE(part.Busy());
  part.Reset();
  EXPECT_FALSE(part.Busy());
  EXPECT_EQ(part.Status(), 0x1C);
  EXPECT_TRUE(part.GloballyLocked());
  EXPECT_EQ(part.Contents()[0x40], 0x12);
}

// 0x83 has bits 7, 1 and 0 set, and only bit 7 is kept. The operation log's last entry is the most
// recent accepted operation.
TEST(FlashPartModel, StatusWritesKeepBitsSevenToTwoAndOperationsRecordTheirOpcodes) {
  FlashPart part(FlashPartConfig{});
  ASSERT_TRUE(part.WriteStatus(0x83));
  EXPECT_EQ(part.Status(), 0x80) << "write-in-progress and write-enable are not writable";
  while (part.Busy()) part.ReadStatus();
  const uint8_t b = 0x00;
  ASSERT_TRUE(part.Program(0x100, &b, 1));
  EXPECT_EQ(part.Operations().back().kind, 'P');
  EXPECT_EQ(part.Operations().back().opcode, 0x02) << "page program";
}

constexpr uint64_t kBar = 0xFE010000;  // BAR0 out of reset

// A default part behind the controller, reached through the bus as a driver would reach it.
// Members are built in declaration order, so the clock must stay above the bus, and the part and
// config above the controller.
class ControllerModel : public ::testing::Test {
 protected:
  void SetUp() override {
    pci.Attach(bus);
    spi.Attach(bus, pci);
  }
  // Offsets are added to the reset value of BAR0, so these helpers reach the registers only while
  // the BAR still holds it. The width is in bytes.
  uint64_t Read(uint32_t o, uint8_t w) { return bus.MmioRead(kBar + o, w); }
  uint32_t Reg32(uint32_t o) { return (uint32_t)Read(o, 4); }
  void Write(uint32_t o, uint8_t w, uint64_t v) { bus.MmioWrite(kBar + o, w, v); }

  sim::VirtualClock clock;
  sim::Bus bus{clock};
  sim::PciHost pci;
  FlashPart part{FlashPartConfig{}};
  sim::SpiControllerConfig config;
  sim::SpiController spi{config, part};
};

TEST_F(ControllerModel, StatusBitsAreWriteOneToClear) {
  Write(0x08, 4, 0);
  // Bit 0 is go, the cycle type starts at bit 1 and the byte count less one at bit 8. 0x0011 is
  // therefore go with type 8 and a count of one.
  Write(0x06, 2, 0x0011);  // read status, 1 byte
  EXPECT_EQ(Read(0x04, 1), 0x01u) << "cycle done";
  EXPECT_EQ(Read(0x06, 2) & 0x0001, 0u) << "go clears when the cycle ends";
  Write(0x04, 1, 0x02);  // not the done bit
  EXPECT_EQ(Read(0x04, 1), 0x01u);
  // Writes ones to done and to both error bits, the way the driver side clears them together.
  Write(0x04, 1, 0x07);
  EXPECT_EQ(Read(0x04, 1), 0u);
}

TEST_F(ControllerModel, JedecCycleFillsTheBufferInSendOrder) {
  // 0x0D is go with type 6, and the 2 in the upper byte asks for three bytes. The first byte
  // received lands at the lowest buffer address, so EF ends up in the low byte of the dword.
  Write(0x06, 2, 0x020D);  // read JEDEC identifier, 3 bytes
  EXPECT_EQ(Reg32(0x10) & 0xFFFFFF, 0x1840EFu);
}

TEST_F(ControllerModel, BarSizingAndConfigurationReads) {
  // Configuration space is memory mapped: 0xC0000000 plus device 31 << 15 plus function 5 << 12
  // gives 0xC00FD000, and BAR0 is at offset 0x10.
  EXPECT_EQ(bus.MmioRead(0xC00FD010, 4), kBar);
  bus.MmioWrite(0xC00FD010, 4, 0xFFFFFFFF);
  // After all ones are written, the bits that stay zero give the size: ~0xFFFFF000 + 1 is 0x1000,
  // or 4 KiB.
  EXPECT_EQ(bus.MmioRead(0xC00FD010, 4), 0xFFFFF000u);
  EXPECT_EQ(bus.MmioRead(0xC00FD000, 2), 0x8086u);
}

// The low half of the first dword is the vendor, 0x8086, and the high half the device.
TEST_F(ControllerModel, ConfigurationSpaceIdentifiesTheControllerAndTheLpcBridge) {
  EXPECT_EQ(bus.MmioRead(0xC00FD000, 4), 0xA0A48086u) << "0:31.5";
  EXPECT_EQ(bus.MmioRead(0xC00F8000, 4), 0xA0828086u) << "0:31.0";
}

TEST_F(ControllerModel, RegisterBlockDecodesFourKiBFromBar0) {
  EXPECT_EQ(Reg32(0xFFC), 0u) << "last dword of the block: decoded, reserved";
  EXPECT_EQ(bus.MmioRead(kBar + 0x1000, 4), 0xFFFFFFFFu) << "past the block: nothing answers";
}

// 0xB4 selects a descriptor dword that is then read at 0xB8: bits 15 to 12 choose the section and
// the low bits the byte offset within it.
TEST_F(ControllerModel, ObservabilityRegistersShowDescriptorSections) {
  sim::FlashDescriptorSpec d;
  d.regions = {{0, 0, 0xFFF}, {1, 0x800000, 0xFFFFFF}};
  d.densities = {5, 4};
  sim::WriteFlashDescriptor(d, part.Contents());
  // The region registers hold latched values, so a descriptor written into the part shows there
  // only after this call.
  spi.Latch();
  Write(0xB4, 4, 0x0000);  // signature
  EXPECT_EQ(Reg32(0xB8), 0x0FF0A55Au);
  Write(0xB4, 4, 0x0004);  // map word 0
  // Bits 9 and 8 hold the number of components less one, so 1 means two.
  EXPECT_EQ((Reg32(0xB8) >> 8) & 3, 1u);
  Write(0xB4, 4, 0x1000);  // component word
  EXPECT_EQ(Reg32(0xB8) & 0xFF, 0x45u);
  // Both fields count 4 KiB units: base 0x800000 becomes 0x800 in the low half and limit 0xFFFFFF
  // becomes 0xFFF in the high half. An unused region has base 0x7FFF above limit 0.
  EXPECT_EQ(Reg32(0x58), 0x0FFF0800u) << "region 1";
  EXPECT_EQ(Reg32(0x68), 0x00007FFFu) << "region 5, not in use";
}

TEST_F(ControllerModel, LockedOpcodeMenuIgnoresWrites) {
  // The lock takes effect on the next write, with no Latch or Reset in between.
  spi.Config().opcode_menu_locked = true;
  Write(0xAF, 1, 0x98);
  EXPECT_EQ(Read(0xAF, 1), 0u);
}

TEST_F(ControllerModel, ResetReturnsTheRegistersToTheirPowerOnValues) {
  // The reset value is configurable and must come back in both capability registers, not just in
  // the one written below.
  spi.Config().capability_reset = 0x2000;
  Write(0xC4, 4, 0x12345678);
  Write(0x08, 4, 0x1000);
  Write(0xB4, 4, 0x1000);
  Write(0xAF, 1, 0x98);
  bus.MmioWrite(0xC00FD010, 4, 0xFFFFFFFF);
  Write(0x06, 2, 0x0011);
  spi.Reset();
  EXPECT_EQ(Reg32(0xC4), 0x2000u);
  EXPECT_EQ(Reg32(0xC8), 0x2000u);
  EXPECT_EQ(Reg32(0x08), 0u);
  EXPECT_EQ(Reg32(0xB4), 0u);
  EXPECT_EQ(Read(0xAF, 1), 0u);
  EXPECT_EQ(Read(0x04, 1), 0u);
  EXPECT_EQ(bus.MmioRead(0xC00FD010, 4), kBar);
  EXPECT_EQ(bus.MmioRead(0xC00FD000, 2), 0x8086u);
}

// Region registers in the order of the register table: regions 0 to 11 from 0x54,
// 12 to 15 from 0xE0.
constexpr uint32_t kRegionOffsets[16] = {0x54, 0x58, 0x5C, 0x60, 0x64, 0x68, 0x6C, 0x70,
                                         0x74, 0x78, 0x7C, 0x80, 0xE0, 0xE4, 0xE8, 0xEC};

TEST_F(ControllerModel, RegionRegistersShowEveryRegionOfTheDescriptor) {
  sim::FlashDescriptorSpec d;
  // Sixteen regions of 1 MiB fill the part. Region 3 runs from 0x300000 to 0x3FFFFF and so reads
  // 0x03FF0300.
  for (uint32_t n = 0; n < 16; ++n) d.regions.push_back({n, n * 0x100000, n * 0x100000 + 0xFFFFF});
  sim::WriteFlashDescriptor(d, part.Contents());
  spi.Latch();
  for (uint32_t n = 0; n < 16; ++n)
    EXPECT_EQ(Reg32(kRegionOffsets[n]), ((n * 0x100 + 0xFF) << 16) | (n * 0x100)) << "region " << n;
}

// The part is fully erased here, so there is no signature. The BIOS region then falls back to the
// whole 16 MiB instead of being empty.
TEST_F(ControllerModel, WithoutADescriptorEveryRegionIsNotInUse) {
  for (uint32_t n = 0; n < 16; ++n) EXPECT_EQ(Reg32(kRegionOffsets[n]), 0x00007FFFu) << "region " << n;
  EXPECT_EQ(spi.BiosRegionBase(), 0u);
  EXPECT_EQ(spi.BiosRegionLimit(), 0xFFFFFFu) << "the whole part";
}

// The register at 0x6C belongs to region 6. Bit 31 of the register at 0x00 shows which source is
// in use, and the base and limit follow it after the next Latch.
TEST_F(ControllerModel, AlternateSelectTakesTheBiosRegionFromTheRegisterAt0x6C) {
  sim::FlashDescriptorSpec d;
  d.regions = {{0, 0, 0xFFF}, {1, 0x800000, 0xFFFFFF}, {6, 0x400000, 0x7FFFFF}};
  sim::WriteFlashDescriptor(d, part.Contents());
  spi.Latch();
  EXPECT_EQ(Reg32(0x00) & 0x80000000u, 0u);
  EXPECT_EQ(spi.BiosRegionBase(), 0x800000u);
  spi.Config().bios_region_alternate = true;
  spi.Latch();
  EXPECT_EQ(Reg32(0x00) & 0x80000000u, 0x80000000u);
  EXPECT_EQ(spi.BiosRegionBase(), 0x400000u);
  EXPECT_EQ(spi.BiosRegionLimit(), 0x7FFFFFu);
}

TEST_F(ControllerModel, RegionFieldsKeepFifteenBitsOfBaseAndLimit) {
  sim::FlashDescriptorSpec d;
  d.regions = {{0, 0, 0xFFF}};
  sim::WriteFlashDescriptor(d, part.Contents());
  // Sets region 1's register directly. Base 0x4000 << 12 is 0x04000000, and limit 0x4FFF << 12
  // with the low twelve bits filled is 0x04FFFFFF; a narrower field would lose bit 14 of both.
  spi.Config().region_overrides = {{1, 0x4FFF4000}};
  spi.Latch();
  EXPECT_EQ(Reg32(0x00), 0x4FFF4000u);
  EXPECT_EQ(spi.BiosRegionBase(), 0x04000000u);
  EXPECT_EQ(spi.BiosRegionLimit(), 0x04FFFFFFu);
}

struct CycleEnding {
  const char* name;
  uint8_t status;
};
// Joins the controller fixture with a parameter, so that each ending starts from a newly built
// controller.
class HardwareCycleEnding : public ControllerModel, public ::testing::WithParamInterface<CycleEnding> {};

TEST_P(HardwareCycleEnding, ErrorBitsClearTogetherWithDone) {
  const uint8_t status = GetParam().status;
  // The hook decides how a cycle ends: the first value is the final status, the second the number
  // of status reads that still show it in progress.
  spi.fault = [status](uint8_t, uint32_t) { return sim::CycleOutcome{status, 0}; };
  Write(0x06, 2, 0x0011);
  EXPECT_EQ(Read(0x04, 1), status);
  Write(0x04, 1, 0x07);
  EXPECT_EQ(Read(0x04, 1), 0u);
}
INSTANTIATE_TEST_SUITE_P(Endings, HardwareCycleEnding,
                         ::testing::Values(CycleEnding{"Done", 0x01}, CycleEnding{"CycleError", 0x02},
                                           CycleEnding{"AccessError", 0x04}, CycleEnding{"DoneAndAccessError", 0x05}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerModel, ScriptedLongCycleShowsInProgressThenEndsWithoutDone) {
  // Two reads show in-progress (0x20) and the third shows nothing. The done bit of the outcome
  // does not appear, which gives a poller a cycle that stops without reporting success.
  spi.fault = [](uint8_t, uint32_t) { return sim::CycleOutcome{0x01, 2}; };
  Write(0x06, 2, 0x0011);
  EXPECT_EQ(Read(0x04, 1), 0x20u);
  EXPECT_EQ(Read(0x04, 1), 0x20u);
  EXPECT_EQ(Read(0x04, 1), 0x00u);
}

TEST_F(ControllerModel, SoftwareCycleSendsTheMenuEntrysOpcode) {
  Write(0xAF, 1, 0x98);  // menu entry 7
  // Each menu entry has a two-bit type, and 0xA7 holds those of entries 4 to 7. Entry 7 uses bits
  // 7 and 6, so 0x40 is type 1.
  Write(0xA7, 1, 0x40);  // entry 7: write without address
  // Bit 1 is go and bits 6 to 4 pick the menu entry: 0x72 is go with entry 7.
  Write(0xA1, 2, 0x0072);  // go, entry 7
  EXPECT_EQ(Read(0xA0, 1), 0x04u) << "cycle done";
  EXPECT_EQ(Read(0xA1, 2) & 0x0002, 0u) << "go clears when the cycle ends";
  ASSERT_EQ(spi.SwCycles().size(), 1u);
  EXPECT_EQ(spi.SwCycles()[0].opcode, 0x98);
  EXPECT_EQ(spi.SwCycles()[0].opcode_type, 1);
  EXPECT_TRUE(part.GlobalUnlockReceived());
  EXPECT_EQ(Read(0xA4, 4) & 0xFFFF0000u, 0x40000000u) << "opcode types at 0xA6";
  EXPECT_EQ(Read(0xAC, 4), 0x98000000u) << "menu entries 4 to 7";
  // Ones in bits 4 to 2 clear the software cycle's status, in the same write-one-to-clear way as
  // the hardware status.
  Write(0xA0, 1, 0x1C);
  EXPECT_EQ(Read(0xA0, 1), 0u);
}

// The cycle is still recorded, but the part must not take 0x98 as an unlock when the entry's type
// carries an address.
TEST_F(ControllerModel, SoftwareCycleWithAnAddressSendsNoCommand) {
  Write(0xA8, 1, 0x98);  // menu entry 0, type 2: read with address
  Write(0xA6, 1, 0x02);
  Write(0xA1, 2, 0x0002);
  ASSERT_EQ(spi.SwCycles().size(), 1u);
  EXPECT_EQ(spi.SwCycles()[0].opcode_type, 2);
  EXPECT_FALSE(part.GlobalUnlockReceived());
}

TEST(ControllerModelProbe, ParameterTableProbeReadsTheSfdpSpaceAtTheIndex) {
  sim::VirtualClock clock;
  sim::Bus bus{clock};
  sim::PciHost pci;
  FlashPartConfig c;
  c.sfdp = FlashPart::StandardSfdp(16 << 20, true);
  FlashPart part(c);
  sim::SpiController spi(sim::SpiControllerConfig{}, part);
  pci.Attach(bus);
  spi.Attach(bus, pci);
  bus.MmioWrite(kBar + 0xCC, 4, 0);
  EXPECT_EQ(bus.MmioRead(kBar + 0xD4, 4), 0x50444653u) << "SFDP";
  // The two low bits are ignored for the data, yet the index register reads back as written.
  bus.MmioWrite(kBar + 0xCC, 4, 0x32);  // dword aligned: bytes 0x30-0x33
  uint32_t word;
  std::memcpy(&word, &c.sfdp[0x30], 4);
  EXPECT_EQ(bus.MmioRead(kBar + 0xD4, 4), word);
  EXPECT_EQ(bus.MmioRead(kBar + 0xCC, 4), 0x32u);
  // The index is not folded back into the space, which would return the dword at 0x30 again.
  bus.MmioWrite(kBar + 0xCC, 4, 0x830);  // past the 256-byte space: erased bytes
  EXPECT_EQ(bus.MmioRead(kBar + 0xD4, 4), 0xFFFFFFFFu);
}

TEST_F(ControllerModel, FourKiBEraseUsesTheOpcodeOfTheCapabilityRegister) {
  std::memset(part.Contents().data(), 0, 0x20000);
  // The erase opcode sits in bits 15 to 8, so 0x2000 makes the type 3 cycle below send 0x20.
  Write(0xC4, 4, 0x2000);  // erase opcode 0x20
  Write(0x08, 4, 0x11000);
  Write(0x06, 2, 0x0007);
  EXPECT_EQ(Read(0x04, 1), 0x01u);
  EXPECT_EQ(part.Contents()[0x11000], 0xFF);
  EXPECT_EQ(part.Contents()[0x12000], 0x00);
  ASSERT_FALSE(part.Operations().empty());
  EXPECT_EQ(part.Operations().back().opcode, 0x20);
}

TEST(FlashDescriptorImage, WriterLaysOutSignatureMapsSectionsAndTheCapabilityTable) {
  // Filled with zeros, not 0xFF, so that the last expected word shows the writer leaves everything
  // past 4 KiB alone.
  std::vector<uint8_t> image(0x2000, 0x00);
  sim::FlashDescriptorSpec d;
  d.regions = {{0, 0, 0xFFF}, {1, 0x800000, 0xFFFFFF}};
  d.densities = {5, 4};
  d.capabilities = {{0x1840EF, 0x2000}};
  sim::WriteFlashDescriptor(d, image);
  struct Word {
    uint32_t offset, value;
  };
  // Section bases are stored in 16-byte units and most counts less one. In 0x0F040103 the bytes 03
  // and 04 give 0x30 and 0x40, while 01 and 0F mean two and sixteen.
  const Word expected[] = {
      {0x10, 0x0FF0A55A},  // signature
      {0x14, 0x0F040103},  // map 0: components at 0x30, two of them; regions at 0x40, sixteen
      {0x18, 0x00000008},  // map 1: master section at 0x80
      {0x1C, 0x00000000},  // map 2
      {0x30, 0x00000045},  // component densities 5 and 4
      {0x40, 0x00000000},  // region 0: 0-0xFFF
      {0x44, 0x0FFF0800},  // region 1: 0x800000-0xFFFFFF
      {0x48, 0x00007FFF},  // region 2 not in use
      {0x7C, 0x00007FFF},  // region 15 not in use
      {0xE00, 0x001840EF}, // capability table entry: identifier, value
      {0xE04, 0x00002000},
      {0xEFC, 0x000002E0},  // upper map: table at 0xE00, two dwords
      {0x1000, 0x00000000},  // nothing past the first 4 KiB
  };
  for (const Word& w : expected) {
    uint32_t v;
    std::memcpy(&v, &image[w.offset], 4);
    EXPECT_EQ(v, w.value) << "offset 0x" << std::hex << w.offset;
  }
}

TEST_F(ControllerModel, ObservabilityReachesTheRegionAndMasterSections) {
  sim::FlashDescriptorSpec d;
  d.regions = {{0, 0, 0xFFF}, {1, 0x800000, 0xFFFFFF}};
  sim::WriteFlashDescriptor(d, part.Contents());
  const uint32_t master = 0x12345678;
  // Patches one dword by hand so that the master section has a value that could not come from a
  // neighbouring section.
  std::memcpy(&part.Contents()[0x84], &master, 4);  // master section (0x80), dword 1
  spi.Latch();
  Write(0xB4, 4, 0x2004);  // region section, dword 1
  EXPECT_EQ(Reg32(0xB8), 0x0FFF0800u);
  Write(0xB4, 4, 0x3004);  // master section, dword 1
  EXPECT_EQ(Reg32(0xB8), master);
  Write(0xB4, 4, 0x4000);  // no section 4
  EXPECT_EQ(Reg32(0xB8), 0u);
  Write(0xB4, 4, 0x0800);  // section 0, dword 0x200: past the map words, erased
  EXPECT_EQ(Reg32(0xB8), 0xFFFFFFFFu);
}

// No Latch follows the edits, so the observability registers must read the part's current
// contents, including the section base.
TEST_F(ControllerModel, ObservabilityFollowsSectionBasesAbove0x800) {
  sim::FlashDescriptorSpec d;
  sim::WriteFlashDescriptor(d, part.Contents());
  uint32_t map0;
  std::memcpy(&map0, &part.Contents()[0x14], 4);
  // The base byte 0x81 times 16 is 0x810; the other map fields are kept.
  map0 = (map0 & ~0xFFu) | 0x81;  // component section at 0x810
  std::memcpy(&part.Contents()[0x14], &map0, 4);
  const uint32_t component = 0x00000077;
  std::memcpy(&part.Contents()[0x810], &component, 4);
  Write(0xB4, 4, 0x1000);
  EXPECT_EQ(Reg32(0xB8), component);
}

}  // namespace
