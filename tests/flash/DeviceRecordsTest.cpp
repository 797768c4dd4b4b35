// The directly driven record: erase with 64 KiB and unit cycles, the fallback after a
// failed 64 KiB erase, skipped erased blocks, erase units other than 4 KiB, program
// units, refused cycles whose read-back fails, unprotect, erase-size list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/HwAccess.h"
#include "tests/flash/FlashRig.h"

namespace flashtest {
namespace {

using Cycle = std::pair<uint8_t, uint32_t>;  // type, linear address

constexpr uint32_t kCapWith64K = 0x20002005;  // Erase 0x20, 4 KiB, 64 KiB erase supported
constexpr uint32_t kCapNo64K = 0x00002005;

RigOptions WinbondBoard(uint32_t capability = kCapWith64K) {
  RigOptions o;
  o.part = Part(0xEF, 0x40, 0x18);
  o.descriptor = StandardDescriptor(16 * MiB, {{0x001840EF, capability}});
  return o;
}

std::vector<Cycle> EraseCycles(const FlashRig& rig) {
  std::vector<Cycle> out;
  for (const auto& c : rig.spi->HwCycles())
    if (c.type == hw::kCycleErase4K || c.type == hw::kCycleErase64K) out.push_back({c.type, c.address});
  return out;
}

bool Erased(const sim::FlashPart& part, uint32_t first, uint32_t count) {
  return std::all_of(part.Contents().begin() + first, part.Contents().begin() + first + count,
                     [](uint8_t b) { return b == 0xFF; });
}

std::vector<Cycle> Cycles(uint8_t type, uint32_t first, uint32_t count, uint32_t step) {
  std::vector<Cycle> out;
  for (uint32_t i = 0; i < count; ++i) out.push_back({type, first + i * step});
  return out;
}

struct EraseCase {
  const char* name;
  uint32_t capability;
  UINTN address;  // memory-mapped
  UINT32 length;
  std::vector<Cycle> cycles;
};
void PrintTo(const EraseCase& c, std::ostream* os) { *os << c.name; }
class EraseCycles64K : public ::testing::TestWithParam<EraseCase> {};

TEST_P(EraseCycles64K, UsesLargeCyclesWhereAlignedAndSupported) {
  const EraseCase& c = GetParam();
  FlashRig rig(WinbondBoard(c.capability));
  ASSERT_EQ(rig.Start(), EFI_SUCCESS);
  const uint32_t linear = (uint32_t)(c.address - 0xFF000000);
  FillPattern(*rig.part, linear - 0x1000, c.length + 0x2000);
  rig.spi->ClearCycles();
  EXPECT_EQ(State().SpiFlashDevice.Erase(c.address, c.length, TRUE), EFI_SUCCESS);
  EXPECT_EQ(EraseCycles(rig), c.cycles);
  EXPECT_TRUE(Erased(*rig.part, linear, c.length));
  EXPECT_FALSE(Erased(*rig.part, linear - 0x1000, 0x1000)) << "erased before the range";
  EXPECT_FALSE(Erased(*rig.part, linear + c.length, 0x1000)) << "erased after the range";
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, EraseCycles64K,
    ::testing::Values(
        EraseCase{"Aligned128K", kCapWith64K, 0xFFA00000, 0x20000, Cycles(4, 0xA00000, 2, 0x10000)},
        EraseCase{"FourKiBPastAlignment", kCapWith64K, 0xFFA01000, 0x1F000, [] {
                    auto v = Cycles(3, 0xA01000, 15, 0x1000);
                    v.push_back({4, 0xA10000});
                    return v;
                  }()},
        EraseCase{"LessThan64KLeft", kCapWith64K, 0xFFA00000, 0xF000, Cycles(3, 0xA00000, 15, 0x1000)},
        EraseCase{"No64KSupport", kCapNo64K, 0xFFA00000, 0x20000, Cycles(3, 0xA00000, 32, 0x1000)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Erase, FailedLargeEraseIsRedoneInUnitsAndTurnsLargeCyclesOff) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  FillPattern(*rig.part, 0xA00000, 0x20000);
  rig.spi->fault = [](uint8_t type, uint32_t) {
    return type == hw::kCycleErase64K ? sim::CycleOutcome{hw::kHwStatusCycleError, 0} : sim::CycleOutcome{};
  };
  rig.spi->ClearCycles();
  EXPECT_EQ(State().SpiFlashDevice.Erase(0xFFA00000, 0x10000, TRUE), EFI_SUCCESS);
  auto expected = Cycles(4, 0xA00000, 3, 0);
  auto units = Cycles(3, 0xA00000, 16, 0x1000);
  expected.insert(expected.end(), units.begin(), units.end());
  EXPECT_EQ(EraseCycles(rig), expected);
  EXPECT_FALSE(State().Allow64KErase);
  EXPECT_TRUE(Erased(*rig.part, 0xA00000, 0x10000));

  rig.spi->fault = nullptr;
  rig.spi->ClearCycles();
  EXPECT_EQ(State().SpiFlashDevice.Erase(0xFFA10000, 0x10000, TRUE), EFI_SUCCESS);
  EXPECT_EQ(EraseCycles(rig), Cycles(3, 0xA10000, 16, 0x1000));
}

TEST(Erase, BlockThatNeverErasesIsADeviceErrorAndEarlierBlocksStayErased) {
  FlashRig rig(WinbondBoard(kCapNo64K));
  rig.Start();
  FillPattern(*rig.part, 0xA00000, 0x3000);
  rig.part->refuse = [](char op, uint32_t address) { return op == 'E' && address == 0xA01000; };
  rig.spi->ClearCycles();
  EXPECT_EQ(State().SpiFlashDevice.Erase(0xFFA00000, 0x3000, TRUE), EFI_DEVICE_ERROR);
  EXPECT_EQ(EraseCycles(rig), (std::vector<Cycle>{{3, 0xA00000}, {3, 0xA01000}, {3, 0xA01000}, {3, 0xA01000}}));
  EXPECT_TRUE(Erased(*rig.part, 0xA00000, 0x1000));
  EXPECT_FALSE(Erased(*rig.part, 0xA02000, 0x1000));
}

TEST(Erase, ErasedBlocksSendNoCycleAndNoDelay) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  rig.spi->ClearCycles();
  rig.bus.ClearLog();
  EXPECT_EQ(State().SpiFlashDevice.Erase(0xFFA00000, 0x12000, TRUE), EFI_SUCCESS);
  EXPECT_TRUE(EraseCycles(rig).empty());
  for (const sim::BusAccess& a : rig.bus.Log()) EXPECT_NE(a.address, 0x1808u) << "a delay was taken";
}

TEST(Erase, RefusedEraseWithFailingReadBackIsNotReportedDone) {
  RigOptions o = WinbondBoard(kCapNo64K);
  o.controller.top_swap = true;  // compares go through the controller
  FlashRig rig(o);
  rig.Start();
  FillPattern(*rig.part, 0xA00000, 0x1000);
  // The data buffer last held erased bytes; then every cycle on the block fails.
  uint8_t scratch[64];
  UINT32 remaining = 64;
  ASSERT_EQ(ReadFlashChunk(0xB00000, scratch, &remaining, FALSE), 64u);
  rig.spi->fault = [](uint8_t type, uint32_t address) {
    const bool hit = (type == hw::kCycleRead || type == hw::kCycleErase4K) && (address & ~0xFFFu) == 0xA00000;
    return hit ? sim::CycleOutcome{hw::kHwStatusCycleError, 0} : sim::CycleOutcome{};
  };
  EXPECT_EQ(State().SpiFlashDevice.Erase(0xA00000, 0x1000, FALSE), EFI_DEVICE_ERROR);
  EXPECT_FALSE(Erased(*rig.part, 0xA00000, 0x1000));
}

// A status read whose cycle fails says nothing about the part: the wait after an erase
// goes on polling instead of taking the stale buffer byte for the status. Otherwise the
// part is still busy when the next erase starts, its reads give 0xFF, and a block that
// was never erased is reported done.
TEST(Erase, FailedStatusReadIsNotTakenForAnIdlePart) {
  RigOptions o = WinbondBoard(kCapNo64K);
  o.part.busy_status_reads = 3;
  o.controller.top_swap = true;  // compares go through the controller
  FlashRig rig(o);
  rig.Start();
  // Even bytes: a stale one in the buffer has the write-in-progress bit clear.
  std::fill_n(rig.part->Contents().begin() + 0xA00000, 0x2000, 0x22);
  uint32_t failing_status_reads = 1;
  rig.spi->fault = [&](uint8_t type, uint32_t) {
    if (type == hw::kCycleReadStatus && failing_status_reads != 0) {
      --failing_status_reads;
      return sim::CycleOutcome{hw::kHwStatusCycleError, 0};
    }
    return sim::CycleOutcome{};
  };
  ASSERT_EQ(State().SpiFlashDevice.Erase(0xA00000, 0x1000, FALSE), EFI_SUCCESS);
  EXPECT_FALSE(rig.part->Busy());
  EXPECT_EQ(State().SpiFlashDevice.Erase(0xA01000, 0x1000, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(Erased(*rig.part, 0xA00000, 0x2000));
}

// A part busy for longer than the busy wait's limit: an attempt whose wait gave up has
// failed, and a part not yet seen idle is waited for before its reads are believed (a
// busy part reads as 0xFF, which looks erased). An erase is never reported done with a
// block not erased.
struct BusyCase {
  const char* name;
  uint32_t busy_status_reads;
  EFI_STATUS first, second;  // erase of two blocks, then of the next block
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }
class PartBusyPastTheWait : public ::testing::TestWithParam<BusyCase> {};

TEST_P(PartBusyPastTheWait, IsAFailedAttemptNotAnErasedBlock) {
  RigOptions o = WinbondBoard(kCapNo64K);
  o.part.busy_status_reads = GetParam().busy_status_reads;
  o.controller.top_swap = true;  // compares go through the controller
  FlashRig rig(o);
  rig.bus.SetRecording(false);
  rig.Start();
  FillPattern(*rig.part, 0xA00000, 0x3000);
  const EFI_STATUS first = State().SpiFlashDevice.Erase(0xA00000, 0x2000, FALSE);
  EXPECT_EQ(first, GetParam().first);
  if (first == EFI_SUCCESS) EXPECT_TRUE(Erased(*rig.part, 0xA00000, 0x2000));
  const EFI_STATUS second = State().SpiFlashDevice.Erase(0xA02000, 0x1000, FALSE);
  EXPECT_EQ(second, GetParam().second);
  if (second == EFI_SUCCESS) EXPECT_TRUE(Erased(*rig.part, 0xA02000, 0x1000));
}

INSTANTIATE_TEST_SUITE_P(
    Parts, PartBusyPastTheWait,
    ::testing::Values(BusyCase{"IdleByTheNextAttempt", 100'000, EFI_SUCCESS, EFI_SUCCESS},
                      BusyCase{"BusyThroughEveryAttempt", 10'000'000, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR}),
    [](const auto& info) { return std::string(info.param.name); });

// Status reads the controller never completes: the busy wait ends at the first one, so
// each erase attempt costs one status cycle, not one per allowed read.
TEST(Erase, BusyWaitEndsAtTheFirstFailedStatusRead) {
  FlashRig rig(WinbondBoard(kCapNo64K));
  rig.bus.SetRecording(false);
  rig.Start();
  FillPattern(*rig.part, 0xA00000, 0x1000);
  rig.spi->fault = [](uint8_t type, uint32_t) {
    return type == hw::kCycleReadStatus ? sim::CycleOutcome{0, 100} : sim::CycleOutcome{};
  };
  rig.spi->ClearCycles();
  EXPECT_EQ(State().SpiFlashDevice.Erase(0xFFA00000, 0x1000, TRUE), EFI_DEVICE_ERROR);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleReadStatus).size(), 3u);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleErase4K).size(), 3u);
}

// A controller that never ends any cycle: erase and program fail after their attempts,
// each wait bounded in time, instead of polling for ever.
TEST(StuckController, EraseAndProgramFailInBoundedTime) {
  FlashRig rig(WinbondBoard(kCapNo64K));
  rig.bus.SetRecording(false);
  rig.bus.SetPauseNs(100'000);  // fewer polls for the same time
  rig.Start();
  FillPattern(*rig.part, 0xA00000, 0x1000);
  rig.spi->fault = [](uint8_t, uint32_t) { return sim::CycleOutcome{0, 0xFFFFFFFF}; };
  const uint64_t start_ns = rig.clock.NowNs();
  EXPECT_EQ(State().SpiFlashDevice.Erase(0xFFA00000, 0x1000, TRUE), EFI_DEVICE_ERROR);
  std::vector<uint8_t> data(16, 0x42);
  UINT32 remaining = 16;
  EXPECT_FALSE(State().SpiFlashDevice.Program(0xFFA01000, data.data(), &remaining, TRUE));
  EXPECT_EQ(remaining, 16u);
  EXPECT_LT(rig.clock.NowNs() - start_ns, 30'000'000'000u);
}

// A BIOS region larger than the 16 MiB window below 4 GiB: its lower part has memory-
// mapped addresses under 0xFF000000, where the chipset shows no flash (reads give all
// ones). Checks there go through the controller, so an erase is not taken as done, nor a
// program as failed, from what those addresses read.
class BiosRegionBeyondTheWindow : public ::testing::TestWithParam<bool> {};  // memory-mapped address

TEST_P(BiosRegionBeyondTheWindow, ChecksReadTheFlashItself) {
  RigOptions o;
  o.part = Part(0xEF, 0x40, 0x19, 32 * MiB);
  o.descriptor = StandardDescriptor(32 * MiB, {{0x001940EF, kCapNo64K}}, {6});
  o.descriptor->regions = {{0, 0, 0xFFF}, {1, 0x1000, 0x1FFFFFF}};
  FlashRig rig(o);
  ASSERT_EQ(rig.Start(), EFI_SUCCESS);
  const bool mapped = GetParam();
  const UINTN address = mapped ? 0xFE100000 : 0x100000;  // linear 0x100000
  UINT32 linear = 0;
  ASSERT_EQ(TranslateAddress(0xFE100000, &linear), EFI_SUCCESS);
  ASSERT_EQ(linear, 0x100000u);
  FillPattern(*rig.part, 0x100000, 0x1000);
  EXPECT_EQ(State().SpiFlashDevice.Erase(address, 0x1000, mapped), EFI_SUCCESS);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleErase4K).size(), 1u);
  EXPECT_TRUE(Erased(*rig.part, 0x100000, 0x1000));
  std::vector<uint8_t> data(64, 0x42);
  UINT32 remaining = 64;
  EXPECT_TRUE(State().SpiFlashDevice.Program(address, data.data(), &remaining, mapped));
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleWrite).size(), 1u);
  // The top 16 MiB are in the window and are still read from it.
  rig.spi->ClearCycles();
  EXPECT_TRUE(CompareFlash(0xFFF00000, nullptr, 0x1000, TRUE, TRUE));
  EXPECT_TRUE(rig.CyclesOfType(hw::kCycleRead).empty());
}

INSTANTIATE_TEST_SUITE_P(Addresses, BiosRegionBeyondTheWindow, ::testing::Bool());

struct RejectCase {
  const char* name;
  UINTN address;
  UINT32 length;
  BOOLEAN mapped;
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }
class EraseRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(EraseRejects, InvalidParameterAndNothingErased) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  rig.spi->ClearCycles();
  EXPECT_EQ(State().SpiFlashDevice.Erase(GetParam().address, GetParam().length, GetParam().mapped), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(EraseCycles(rig).empty());
}

INSTANTIATE_TEST_SUITE_P(Arguments, EraseRejects,
                         ::testing::Values(RejectCase{"LengthNotABlockMultiple", 0x900000, 100, FALSE},
                                           RejectCase{"StartNotAligned", 0x900800, 0x1000, FALSE},
                                           RejectCase{"BelowTheFlash", 0xFEFFF000, 0x1000, TRUE},
                                           RejectCase{"RunsPastTheFlash", 0xFFFFF000, 0x2000, TRUE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Erase, LengthZeroIsDoneWithoutCycles) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  rig.spi->ClearCycles();
  EXPECT_EQ(State().SpiFlashDevice.Erase(0x900000, 0, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(rig.spi->HwCycles().empty());
}

// Parts whose erase unit is not 4 KiB: the unit bounds every cycle and the start.
struct UnitCase {
  const char* name;
  uint8_t manufacturer, type, capacity;
  uint32_t part_size, d8_size;
  uint32_t address, length;
  EFI_STATUS status;
  std::vector<Cycle> cycles;
};
void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }
class EraseUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(EraseUnits, NeverErasesOutsideTheRange) {
  const UnitCase& c = GetParam();
  RigOptions o;
  o.part = Part(c.manufacturer, c.type, c.capacity, c.part_size);
  o.part.erase_sizes[0xD8] = c.d8_size;
  FlashRig rig(o);
  ASSERT_EQ(rig.Start(), EFI_SUCCESS);
  const uint32_t first = c.address >= 0x40000 ? c.address - 0x40000 : 0;
  FillPattern(*rig.part, first, c.address + 0x80000 - first);
  std::vector<uint8_t> before = rig.part->Contents();
  rig.spi->ClearCycles();
  EXPECT_EQ(State().SpiFlashDevice.Erase(c.address, c.length, FALSE), c.status);
  EXPECT_EQ(EraseCycles(rig), c.cycles);
  for (uint32_t a = first; a < c.address + 0x80000; ++a) {
    const bool inside = c.status == EFI_SUCCESS && a >= c.address && a < c.address + c.length;
    ASSERT_EQ(rig.part->Contents()[a], inside ? 0xFF : before[a]) << std::hex << "at 0x" << a;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Parts, EraseUnits,
    ::testing::Values(
        // STM 25PE: 256-byte pages erased with 0xDB through the unit cycle.
        UnitCase{"Page256", 0x20, 0x80, 0x14, 1 * MiB, 64 * KiB, 0x40100, 0x200, EFI_SUCCESS,
                 Cycles(3, 0x40100, 2, 0x100)},
        UnitCase{"Page256Unaligned", 0x20, 0x80, 0x14, 1 * MiB, 64 * KiB, 0x40180, 0x100, EFI_INVALID_PARAMETER, {}},
        // Spansion 25FL(P): 64 KiB sectors only.
        UnitCase{"Sector64K", 0x01, 0x20, 0x17, 8 * MiB, 64 * KiB, 0x50000, 0x20000, EFI_SUCCESS,
                 Cycles(4, 0x50000, 2, 0x10000)},
        UnitCase{"Sector64KUnaligned", 0x01, 0x20, 0x17, 8 * MiB, 64 * KiB, 0x51000, 0x10000, EFI_INVALID_PARAMETER,
                 {}},
        UnitCase{"Sector64KShortLength", 0x01, 0x20, 0x17, 8 * MiB, 64 * KiB, 0x50000, 0x1000, EFI_INVALID_PARAMETER,
                 {}},
        // Cypress 25FS-S: 256 KiB sectors with the part's own Erase opcode, no 64 KiB cycle.
        UnitCase{"Sector256K", 0x01, 0x02, 0x20, 64 * MiB, 256 * KiB, 0x80000, 0x40000, EFI_SUCCESS,
                 Cycles(3, 0x80000, 1, 0)},
        UnitCase{"Sector256KUnaligned", 0x01, 0x02, 0x20, 64 * MiB, 256 * KiB, 0x90000, 0x40000,
                 EFI_INVALID_PARAMETER, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProgramCase {
  const char* name;
  uint8_t manufacturer, type;
  UINTN address;  // linear
  UINT32 remaining;
  uint32_t written;
};
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }
class ProgramUnit : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ProgramUnit, WritesOneUnitAndCountsItDown) {
  const ProgramCase& c = GetParam();
  RigOptions o;
  o.part = Part(c.manufacturer, c.type, 0x18);
  FlashRig rig(o);
  rig.Start();
  std::vector<uint8_t> data(c.remaining);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)(i + 1);
  rig.spi->ClearCycles();
  UINT32 remaining = c.remaining;
  EXPECT_TRUE(State().SpiFlashDevice.Program(c.address, data.data(), &remaining, FALSE));
  EXPECT_EQ(remaining, c.remaining - c.written);
  const auto writes = rig.CyclesOfType(hw::kCycleWrite);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, c.address);
  EXPECT_EQ(writes[0].bytes, c.written);
  EXPECT_EQ(std::memcmp(&rig.part->Contents()[c.address], data.data(), c.written), 0);
  EXPECT_EQ(rig.part->Contents()[c.address + c.written], 0xFF);
}

INSTANTIATE_TEST_SUITE_P(Units, ProgramUnit,
                         ::testing::Values(ProgramCase{"ToThePageEnd", 0xEF, 0x40, 0x9001F0, 100, 16},
                                           ProgramCase{"OddAddress", 0xEF, 0x40, 0x9001F1, 100, 1},
                                           ProgramCase{"SixtyFourAtMost", 0xEF, 0x40, 0x900200, 100, 64},
                                           ProgramCase{"FewerThan64Left", 0xEF, 0x40, 0x900200, 10, 10},
                                           ProgramCase{"ByteGranularity", 0x8C, 0x20, 0x900200, 100, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Program, AllErasedDataAndNothingLeftSendNoCycle) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  rig.spi->ClearCycles();
  std::vector<uint8_t> ff(64, 0xFF);
  UINT32 remaining = 64;
  EXPECT_TRUE(State().SpiFlashDevice.Program(0x900000, ff.data(), &remaining, FALSE));
  EXPECT_EQ(remaining, 0u);
  remaining = 0;
  EXPECT_TRUE(State().SpiFlashDevice.Program(0x900000, ff.data(), &remaining, FALSE));
  EXPECT_EQ(remaining, 0u);
  EXPECT_TRUE(rig.spi->HwCycles().empty());
}

// An address that does not translate is refused whatever the data, erased data too.
class ProgramUntranslatable : public ::testing::TestWithParam<uint8_t> {};  // data byte

TEST_P(ProgramUntranslatable, IsRefusedAndNothingCountedDown) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  rig.spi->ClearCycles();
  std::vector<uint8_t> data(64, GetParam());
  UINT32 remaining = 64;
  EXPECT_FALSE(State().SpiFlashDevice.Program(0xFEFFF000, data.data(), &remaining, TRUE));
  EXPECT_EQ(remaining, 64u);
  EXPECT_TRUE(rig.CyclesOfType(hw::kCycleWrite).empty());
}

INSTANTIATE_TEST_SUITE_P(Data, ProgramUntranslatable, ::testing::Values(0xFF, 0x42));

TEST(Program, RefusedProgramWithFailingReadBackIsNotReportedDone) {
  RigOptions o = WinbondBoard();
  o.controller.top_swap = true;
  FlashRig rig(o);
  rig.Start();
  rig.spi->fault = [](uint8_t type, uint32_t address) {
    const bool hit = (type == hw::kCycleRead || type == hw::kCycleWrite) && (address & ~0xFFFu) == 0xA00000;
    return hit ? sim::CycleOutcome{hw::kHwStatusAccessError, 0} : sim::CycleOutcome{};
  };
  std::vector<uint8_t> data(32, 0x42);
  UINT32 remaining = 32;
  EXPECT_FALSE(State().SpiFlashDevice.Program(0xA00000, data.data(), &remaining, FALSE));
  EXPECT_EQ(remaining, 32u);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleWrite).size(), 3u);
  EXPECT_TRUE(Erased(*rig.part, 0xA00000, 32));
}

TEST(Program, ProtectedPartFailsUntilTheBlockWriteUnprotectsIt) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  rig.part->WriteStatus(0x1C);  // protected again after the start-up
  while (rig.part->Busy()) rig.part->ReadStatus();
  std::vector<uint8_t> data(16, 0x42);
  UINT32 remaining = 16;
  EXPECT_FALSE(State().SpiFlashDevice.Program(0xFFA00000, data.data(), &remaining, TRUE));
  State().SpiFlashDevice.BeginBlockWrite(0xFFA00000, 0, TRUE);
  EXPECT_EQ(rig.part->Status(), 0x00);
  EXPECT_EQ(rig.CyclesOfType(hw::kCycleWriteStatus).back().address, 0xA00000u);
  EXPECT_TRUE(State().SpiFlashDevice.Program(0xFFA00000, data.data(), &remaining, TRUE));
  EXPECT_EQ(rig.part->Contents()[0xA00000], 0x42);
}

struct SizesCase {
  const char* name;
  RigOptions options;
  std::vector<UINT32> sizes;
};
void PrintTo(const SizesCase& c, std::ostream* os) { *os << c.name; }
class EraseBlockSizes : public ::testing::TestWithParam<SizesCase> {};

TEST_P(EraseBlockSizes, ListsTheUnitAnd64KWhenSupported) {
  FlashRig rig(GetParam().options);
  rig.Start();
  UINT32* list = nullptr;
  UINT32 count = 0;
  ASSERT_TRUE(State().SpiFlashDevice.GetEraseBlockSizes(&list, &count));
  EXPECT_EQ(std::vector<UINT32>(list, list + count), GetParam().sizes);
  // Every size listed is one that Erase takes.
  const std::vector<UINT32> sizes(list, list + count);
  for (UINT32 size : sizes) EXPECT_EQ(State().SpiFlashDevice.Erase(0x800000, size, FALSE), EFI_SUCCESS) << size;
  EXPECT_FALSE(State().SpiFlashDevice.GetEraseBlockSizes(nullptr, &count));
  EXPECT_FALSE(State().SpiFlashDevice.GetEraseBlockSizes(&list, nullptr));
}

INSTANTIATE_TEST_SUITE_P(Parts, EraseBlockSizes,
                         ::testing::Values(SizesCase{"FourKiBWith64K", WinbondBoard(kCapWith64K), {4096, 65536}},
                                           SizesCase{"FourKiBOnly", WinbondBoard(kCapNo64K), {4096}},
                                           SizesCase{"SixtyFourKiBPart", [] {
                                                       RigOptions o;
                                                       o.part = Part(0x01, 0x20, 0x17);
                                                       o.descriptor = StandardDescriptor(
                                                           16 * MiB, {{0x172001, 0x2000D807}});
                                                       return o;
                                                     }(),
                                                     {65536}},
                                           SizesCase{"TwoHundredFiftySixKiBPart", [] {
                                                       RigOptions o;
                                                       o.part = Part(0x01, 0x02, 0x20, 64 * MiB);
                                                       o.part.erase_sizes[0xD8] = 256 * KiB;
                                                       o.descriptor = StandardDescriptor(
                                                           64 * MiB, {{0x200201, 0x2000D800}}, {7});
                                                       return o;
                                                     }(),
                                                     {262144}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceWrite, SessionFlagReportsThePreviousState) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  EXPECT_FALSE(State().SpiFlashDevice.BeginDeviceWrite());
  EXPECT_TRUE(State().SpiFlashDevice.BeginDeviceWrite());
  State().SpiFlashDevice.EndDeviceWrite();
  EXPECT_FALSE(State().SpiFlashDevice.BeginDeviceWrite());
}

TEST(VirtualFixup, SetsVirtualModeAndConvertsSpiBar) {
  FlashRig rig(WinbondBoard());
  rig.Start();
  EXPECT_TRUE(EFI_ERROR(State().SpiFlashDevice.VirtualFixup(nullptr)));
  EXPECT_TRUE(State().VirtualMode);
  State().VirtualMode = FALSE;
  // Outside SetVirtualAddressMap the platform's ConvertPointer refuses; its status is
  // passed back and SpiBar is left as it was.
  EFI_RUNTIME_SERVICES* rt = rig.platform->RuntimeServices();
  VOID* probe = (VOID*)State().SpiBar;
  const EFI_STATUS direct = rt->ConvertPointer(0, &probe);
  ASSERT_TRUE(EFI_ERROR(direct));
  const UINTN bar = State().SpiBar;
  EXPECT_EQ(State().SpiFlashDevice.VirtualFixup(rt), direct);
  EXPECT_TRUE(State().VirtualMode);
  EXPECT_EQ(State().SpiBar, bar);
}

}  // namespace
}  // namespace flashtest
