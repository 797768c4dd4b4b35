// The SPI engine on the controller model: exact read cycles, regions, descriptor reads,
// address translation, failed cycles, the compare primitive and a hidden controller.
#include <gtest/gtest.h>

#include <cstring>

#include "support/HwAccess.h"
#include "tests/flash/FlashRig.h"

namespace flashtest {
namespace {

// The default part with a descriptor, which puts the BIOS region at 0x800000 to 0xFFFFFF. Tests
// for a flash without a descriptor use RigOptions{} directly.
RigOptions DescriptorBoard() {
  RigOptions o;
  o.descriptor = StandardDescriptor(16 * MiB);
  return o;
}

// A chunk ends at the next 256-byte boundary, after 64 bytes or at the end of the request,
// whichever comes first. From 0x1F0 that gives 16 bytes up to 0x200, then 64 up to 0x240, then the
// last 20.
TEST(SpiRead, SplitsAt256ByteBoundariesAndAt64Bytes) {
  FlashRig rig(DescriptorBoard());
  FillPattern(*rig.part, 0x1F0, 100);
  uint8_t buffer[100] = {};
  UINT32 remaining = 100;
  std::vector<UINTN> chunks;
  while (remaining != 0) {
    // One call makes at most one cycle and lowers remaining by what it read, so address and buffer
    // both advance by 100 - remaining.
    UINTN n = ReadFlashChunk(0x1F0 + (100 - remaining), buffer + (100 - remaining), &remaining, FALSE);
    // Errors come back in the same integer as the byte count. Stopping here also prevents an
    // endless loop, since a failed read leaves remaining unchanged.
    ASSERT_FALSE(EFI_ERROR(n));
    chunks.push_back(n);
  }
  EXPECT_EQ(chunks, (std::vector<UINTN>{16, 64, 20}));
  const auto reads = rig.CyclesOfType(hw::kCycleRead);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].address, 0x1F0u);
  // The upper byte is the length minus one: 0x0F for 16 bytes, 0x3F for 64 and 0x13 for 20. The
  // lower byte is the same in all three reads.
  EXPECT_EQ(reads[0].control, 0x0F01);
  EXPECT_EQ(reads[1].address, 0x200u);
  EXPECT_EQ(reads[1].control, 0x3F01);
  EXPECT_EQ(reads[2].address, 0x240u);
  EXPECT_EQ(reads[2].control, 0x1301);
  EXPECT_EQ(std::memcmp(buffer, &rig.part->Contents()[0x1F0], 100), 0);
}

// Zero bytes is a valid request: the result is 0 and not an error, and no cycle may start, as a
// length field of length minus one can't express it.
TEST(SpiRead, RemainingZeroSendsNoCycle) {
  FlashRig rig(DescriptorBoard());
  uint8_t b[4];
  UINT32 remaining = 0;
  EXPECT_EQ(ReadFlashChunk(0x100, b, &remaining, FALSE), 0u);
  EXPECT_TRUE(rig.spi->HwCycles().empty());
}

// A read cycle that ends with an error, or never completes, must not hand out the data
// buffer (it still holds whatever was copied in before).
struct FailedCycle {
  const char* name;
  sim::CycleOutcome outcome;
};
void PrintTo(const FailedCycle& c, std::ostream* os) { *os << c.name; }
class SpiReadFailure : public ::testing::TestWithParam<FailedCycle> {};

TEST_P(SpiReadFailure, ReportsAnErrorAndKeepsRemaining) {
  FlashRig rig(DescriptorBoard());
  // Covers the 64 bytes that one read can return, so any copy out of the buffer after a failed
  // cycle would be visible as 0x5A.
  for (uint32_t i = 0; i < 64; ++i) MmioWrite8(hw::kDefaultSpiBar + hw::kDataBuffer + i, 0x5A);  // stale bytes
  rig.spi->fault = [&](uint8_t type, uint32_t) {
    return type == hw::kCycleRead ? GetParam().outcome : sim::CycleOutcome{};
  };
  uint8_t buffer[16] = {};
  UINT32 remaining = 16;
  EXPECT_TRUE(EFI_ERROR(ReadFlashChunk(0x2000, buffer, &remaining, FALSE)));
  // An unchanged count lets the caller try again at the same place.
  EXPECT_EQ(remaining, 16u);
  EXPECT_EQ(buffer[0], 0);
  // The stale buffer holds 0x5A: a compare against it must fail, not succeed.
  std::vector<uint8_t> stale(16, 0x5A);
  // Without the status check this compare would find 16 matching bytes and report a block as
  // correctly written that was never read.
  EXPECT_FALSE(CompareFlash(0x2000, stale.data(), 16, TRUE, FALSE));
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SpiReadFailure,
    ::testing::Values(FailedCycle{"CycleError", {hw::kHwStatusDone | hw::kHwStatusCycleError, 0}},
                      FailedCycle{"AccessError", {hw::kHwStatusAccessError, 0}},
                      FailedCycle{"NeverDone", {0, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

struct RegionCase {
  uint32_t index;
  // Base in the lower half and limit in the upper half, both in 4 KiB units. 0x0FFF0800 gives base
  // 0x800 << 12 = 0x800000 and limit 0xFFF << 12 plus 0xFFF = 0xFFFFFF.
  uint32_t value;
  bool alternate;
  EFI_STATUS status;
  // The limit is the last byte of the region, not the one after it.
  UINTN base, limit;
};
void PrintTo(const RegionCase& c, std::ostream* os) { *os << "region " << c.index << std::hex << " 0x" << c.value; }
class FlashRegionTest : public ::testing::TestWithParam<RegionCase> {};

// The value is placed in the register of the given index and read back through GetFlashRegion. In
// the alternate case the value sits in region 6's register while region 1 is asked for.
TEST_P(FlashRegionTest, DecodesRegisterValue) {
  const RegionCase& c = GetParam();
  RigOptions o;
  // Region 1 gets its own value, 0x1000 to 0x1FFF, so reading the usual register in the alternate
  // case gives a base that doesn't match.
  o.controller.region_overrides = {{c.index, c.value}, {1, 0x00010001}};
  o.controller.bios_region_alternate = c.alternate;
  FlashRig rig(o);
  // These tests don't call Start, so the controller base has to be looked up first.
  ASSERT_TRUE(RefreshSpiBar());
  UINTN base = 0xAA, limit = 0xBB;
  EXPECT_EQ(GetFlashRegion((INT32)(c.alternate ? 1 : c.index), &base, &limit), c.status);
  if (c.status == EFI_SUCCESS) {
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(limit, c.limit);
  }
}

// The first case has base 0x7FFF above limit 0, which means an unused region. Index 16 is refused
// although its value is a good one, because the index itself is out of range; 13 is still
// accepted.
INSTANTIATE_TEST_SUITE_P(
    Registers, FlashRegionTest,
    ::testing::Values(RegionCase{2, 0x00007FFF, false, EFI_UNSUPPORTED, 0, 0},
                      RegionCase{2, 0x0FFF0800, false, EFI_SUCCESS, 0x00800000, 0x00FFFFFF},
                      RegionCase{13, 0x00200010, false, EFI_SUCCESS, 0x00010000, 0x00020FFF},  // 0xE4
                      RegionCase{16, 0x0FFF0800, false, EFI_UNSUPPORTED, 0, 0},
                      // Bit 31 of 0x00: region 1 is read from 0x6C (region 6's register).
                      RegionCase{6, 0x03FF0200, true, EFI_SUCCESS, 0x00200000, 0x003FFFFF}));

TEST(FlashRegion, NegativeIndexIsUnsupported) {
  FlashRig rig(DescriptorBoard());
  RefreshSpiBar();
  // Null outputs are passed on purpose: the index has to be refused before either is written.
  EXPECT_EQ(GetFlashRegion(-1, nullptr, nullptr), EFI_UNSUPPORTED);
}

// The check is on the end of the read and not only on its length. Four bytes at 0xFFC end at 0xFFF
// and fit; eight would end at 0x1003.
TEST(DescriptorRead, BoundIncludesTheOffset) {
  FlashRig rig(DescriptorBoard());  // region 0: 0x000-0xFFF
  uint8_t b[64] = {};
  EXPECT_EQ(ReadDescriptorBytes(0xFFC, 4, b), EFI_SUCCESS);
  EXPECT_EQ(ReadDescriptorBytes(0xFFC, 8, b), EFI_INVALID_PARAMETER);
  // In 32 bits 0xFFFFFFF0 + 0x20 wraps round to 0x10, which looks like it lies inside the region,
  // so the check must not rely on that sum.
  EXPECT_EQ(ReadDescriptorBytes(0xFFFFFFF0, 0x20, b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ReadDescriptorBytes(0x10, 4, b), EFI_SUCCESS);
  UINT32 signature;
  // Copied because the byte buffer need not be aligned for a 32-bit access.
  std::memcpy(&signature, b, 4);
  EXPECT_EQ(signature, 0x0FF0A55Au);
}

// Without a descriptor the request is refused before any read cycle is sent.
TEST(DescriptorRead, NeedsTheSignature) {
  FlashRig rig(RigOptions{});
  uint8_t b[4];
  EXPECT_EQ(ReadDescriptorBytes(0, 4, b), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(rig.CyclesOfType(hw::kCycleRead).empty());
}

struct TranslateCase {
  UINTN address;
  EFI_STATUS status;
  // Compared only when the status is EFI_SUCCESS.
  UINT32 linear;
};
void PrintTo(const TranslateCase& c, std::ostream* os) { *os << std::hex << "0x" << c.address; }
class TranslateTest : public ::testing::TestWithParam<TranslateCase> {};

// The end of the BIOS region, 0xFFFFFF, belongs to address 0xFFFFFFFF, so the offset here is the
// address minus 0xFF000000. 0xFF7FFFFF lies below the BIOS region but still in the flash and is
// accepted; 0xFEFFFFFF would be below offset 0.
TEST_P(TranslateTest, BiosRegionEndsAt4GiB) {
  FlashRig rig(DescriptorBoard());  // BIOS region 0x800000-0xFFFFFF of 16 MiB
  RefreshSpiBar();
  UINT32 linear = 0xDEAD;
  EXPECT_EQ(TranslateAddress(GetParam().address, &linear), GetParam().status);
  if (GetParam().status == EFI_SUCCESS) EXPECT_EQ(linear, GetParam().linear);
  // The translation fills these bounds as a side effect, even when the address it was given is
  // refused.
  EXPECT_EQ(State().BiosRegionBase, 0x800000u);
  EXPECT_EQ(State().BiosRegionLimit, 0xFFFFFFu);
  EXPECT_EQ(State().FlashLimit, 0xFFFFFFu);
}

INSTANTIATE_TEST_SUITE_P(Addresses, TranslateTest,
                         ::testing::Values(TranslateCase{0xFF800000, EFI_SUCCESS, 0x00800000},
                                           TranslateCase{0xFFFFFFFF, EFI_SUCCESS, 0x00FFFFFF},
                                           TranslateCase{0xFF7FFFFF, EFI_SUCCESS, 0x007FFFFF},
                                           TranslateCase{0xFEFFFFFF, EFI_INVALID_PARAMETER, 0}));

// With no regions to read, the whole 16 MiB count as the BIOS region: base 0, limit 0xFFFFFF, and
// the mapping starts at 0xFF000000.
TEST(Translate, WithoutDescriptorUsesTheFlashSize) {
  FlashRig rig(RigOptions{});
  RefreshSpiBar();
  UINT32 linear;
  EXPECT_EQ(TranslateAddress(0xFF000000, &linear), EFI_SUCCESS);
  EXPECT_EQ(linear, 0u);
  EXPECT_EQ(State().BiosRegionLimit, 0xFFFFFFu);
  EXPECT_EQ(State().FlashLimit, 0xFFFFFFu);
  EXPECT_EQ(State().BiosRegionBase, 0u);
}

// The first call reads the registers and keeps the bounds in State(); the second has to work
// without touching the controller. Code that changes the regions later can't expect them to be
// read again.
TEST(Translate, BoundsAreComputedOnce) {
  FlashRig rig(DescriptorBoard());
  RefreshSpiBar();
  UINT32 linear;
  TranslateAddress(0xFF800000, &linear);
  rig.bus.ClearLog();
  TranslateAddress(0xFF900000, &linear);
  EXPECT_EQ(rig.MmioAccessesIn(hw::kDefaultSpiBar, hw::kDefaultSpiBar + 0xFFF), 0u);
}

class CompareTest : public ::testing::TestWithParam<bool> {};  // top swap: controller path

// Runs the same compares with and without top swap. The answers must be equal, and only the way
// the bytes are read may differ.
TEST_P(CompareTest, ErasedBlockAndOneChangedByte) {
  RigOptions o = DescriptorBoard();
  o.controller.top_swap = GetParam();
  FlashRig rig(o);
  ASSERT_EQ(rig.Start(), EFI_SUCCESS);
  UINT32 linear;
  ASSERT_EQ(TranslateAddress(0xFFA00000, &linear), EFI_SUCCESS);  // BIOS region bounds known
  rig.spi->ClearCycles();
  // A null buffer means that the range is compared with 0xFF, that is, checked for being erased.
  // This call and the next name the same block, once by mapped address and once by flash offset.
  EXPECT_TRUE(CompareFlash(0xFFA00000, nullptr, 4096, TRUE, TRUE));
  EXPECT_TRUE(CompareFlash(0x00A00000, nullptr, 4096, TRUE, FALSE));
  // Changed directly in the part, so no cycle is added. One cleared bit inside the block has to be
  // enough to fail the compare.
  rig.part->Contents()[0xA00000 + 1234] = 0xFE;
  EXPECT_FALSE(CompareFlash(0xFFA00000, nullptr, 4096, TRUE, TRUE));
  EXPECT_FALSE(CompareFlash(0x00A00000, nullptr, 4096, TRUE, FALSE));
  // Through the controller only when top swap is indicated; from the map otherwise.
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleRead).empty(), !GetParam());
}

INSTANTIATE_TEST_SUITE_P(Sources, CompareTest, ::testing::Bool());

// The range is 64 bytes on either side of 0x800000. Only the BIOS region is in the memory map, so
// the part below it can't be read there; checking just the end of the range would miss this.
TEST(Compare, RangeOutsideTheBiosRegionGoesThroughTheController) {
  FlashRig rig(DescriptorBoard());
  rig.Start();
  UINT32 linear;
  ASSERT_EQ(TranslateAddress(0xFFA00000, &linear), EFI_SUCCESS);
  rig.spi->ClearCycles();
  FillPattern(*rig.part, 0x7FFFC0, 0x80);
  std::vector<uint8_t> expected(rig.part->Contents().begin() + 0x7FFFC0, rig.part->Contents().begin() + 0x800040);
  // Starts below the BIOS region and runs into it.
  EXPECT_TRUE(CompareFlash(0x7FFFC0, expected.data(), 0x80, TRUE, FALSE));
  EXPECT_FALSE(rig.CyclesOfType(hw::kCycleRead).empty());
}

// Here the BIOS region ends at 0x7FFFFF, halfway up the flash, and it is this end that sits at 4
// GiB. 0xFFC00000 is 0x400000 below 4 GiB and so becomes offset 0x400000; counting from the end of
// the flash would give 0xC00000.
TEST(Compare, BiosRegionBelowTheTopOfTheFlashIsReadWhereTranslationPutsIt) {
  RigOptions o;
  o.descriptor = StandardDescriptor(16 * MiB);
  o.descriptor->regions = {{0, 0, 0xFFF}, {1, 0x400000, 0x7FFFFF}, {2, 0x800000, 0xFFFFFF}};
  FlashRig rig(o);
  rig.Start();
  UINT32 linear = 0;
  ASSERT_EQ(TranslateAddress(0xFFC00000, &linear), EFI_SUCCESS);
  ASSERT_EQ(linear, 0x400000u);
  ASSERT_EQ(State().FlashLimit, 0xFFFFFFu);
  FillPattern(*rig.part, 0x400000, 64);
  std::vector<uint8_t> expected(rig.part->Contents().begin() + 0x400000, rig.part->Contents().begin() + 0x400040);
  rig.spi->ClearCycles();
  EXPECT_TRUE(CompareFlash(0xFFC00000, expected.data(), 64, TRUE, TRUE));
  EXPECT_TRUE(rig.CyclesOfType(hw::kCycleRead).empty()) << "the memory map shows the BIOS region";
  // Changes the last of the 64 bytes, so the compare has to run right to the end.
  expected[63] ^= 1;
  EXPECT_FALSE(CompareFlash(0xFFC00000, expected.data(), 64, TRUE, TRUE));
}

// With no bytes to check the answer is true even for a null buffer and before Start has run.
TEST(Compare, LengthZeroIsTrue) {
  FlashRig rig(DescriptorBoard());
  EXPECT_TRUE(CompareFlash(0x1000, nullptr, 0, TRUE, FALSE));
  EXPECT_TRUE(rig.spi->HwCycles().empty());
}

struct HiddenCase {
  const char* name;
  uint32_t bar0;
  bool hidden;
};
void PrintTo(const HiddenCase& c, std::ostream* os) { *os << c.name; }
class HiddenController : public ::testing::TestWithParam<HiddenCase> {};

// Start succeeds without a controller, leaves the base at 0, and later calls through the record
// have to fail on their own. The record's functions can be called although it isn't selected.
TEST_P(HiddenController, NoFlashWorkAndNothingAtTheTopOfTheAddressSpace) {
  RigOptions o;
  o.controller.bar0 = GetParam().bar0;
  o.controller.hidden = GetParam().hidden;
  FlashRig rig(o);
  EXPECT_EQ(rig.Start(), EFI_SUCCESS);
  EXPECT_EQ(State().SelectedFlashDevice, nullptr);
  EXPECT_EQ(State().SpiBar, 0u);
  uint8_t b[4];
  UINT32 remaining = 4;
  EXPECT_TRUE(EFI_ERROR(ReadFlashChunk(0, b, &remaining, FALSE)));
  EXPECT_TRUE(EFI_ERROR(State().SpiFlashDevice.Erase(0, 4096, FALSE)));
  EXPECT_FALSE(State().SpiFlashDevice.Program(0, b, &remaining, FALSE));
  // MMIO is allowed only from 0xC0000000 up to 0xCFFFFFFF. A base taken from all ones would give
  // accesses near the top of the address space, and a base of zero accesses near address 0; both
  // fall outside the window.
  for (const sim::BusAccess& a : rig.bus.Log()) {
    if (a.kind != sim::BusAccess::MmioRead && a.kind != sim::BusAccess::MmioWrite) continue;
    EXPECT_TRUE(a.address >= 0xC0000000 && a.address < 0xD0000000) << sim::ToString(a);
  }
}

// Two ways of having no usable base: a hidden controller, and a visible one whose base register is
// zero.
INSTANTIATE_TEST_SUITE_P(Bar0, HiddenController,
                         ::testing::Values(HiddenCase{"AllOnes", hw::kDefaultSpiBar, true},
                                           HiddenCase{"Zero", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flashtest
