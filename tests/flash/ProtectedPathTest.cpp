// The protected update path: selection by the feature MSRs, the range HOB, the SMM
// service with and without its table, failing requests, and the fall-back record.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/dxe/HobBuilder.h"
#include "tests/flash/FlashRig.h"

namespace flashtest {
namespace {

// A 16 MiB part of the 0x40EF row. The descriptor's component entry 0x001840EF repeats the same
// three bytes, capacity highest, so the two values have to be changed together.
RigOptions WinbondBoard() {
  RigOptions o;
  o.part = Part(0xEF, 0x40, 0x18);
  o.descriptor = StandardDescriptor(16 * MiB, {{0x001840EF, 0x20002005}});
  return o;
}

// The environments build on each other: nothing installed, installed without the table, a table
// without the service, and a working service. The enum sits in a struct so that the names read as
// Smm::NoTable.
struct Smm {
  enum Kind { NoBase2, NoTable, NoService, Service };
};

// A rig with the protection feature and the chosen SMM environment.
class ProtectedRig {
 public:
  // Sets up the MSRs and the SMM environment but leaves Start to the test, so that a test can
  // still install HOBs or change the service before the record is selected.
  explicit ProtectedRig(Smm::Kind kind, RigOptions options = WinbondBoard(), bool feature = true)
      : rig(options) {
    sim::SetProtectionFeatureMsrs(rig.bus, feature, feature);
    // Created for every kind, even when it isn't connected. The tests without a service can then
    // check that no request reached it.
    service = std::make_unique<sim::ProtectedFlashService>(*rig.part);
    if (kind != Smm::NoBase2) {
      // The first argument is null unless the kind is Service; the second says whether the table
      // is there. NoService therefore gives a table that has no service behind it.
      smm = std::make_unique<sim::SmmEnvironment>(kind == Smm::Service ? service.get() : nullptr, kind != Smm::NoTable);
      smm->Install(*rig.platform);
    }
  }
  // Members are destroyed in reverse order: the environment goes before the service it points to,
  // and the service before the rig that owns its part. Keep this order.
  FlashRig rig;
  std::unique_ptr<sim::ProtectedFlashService> service;
  std::unique_ptr<sim::SmmEnvironment> smm;
};

struct FeatureCase {
  // Bit 35 of MSR 0xCE and bit 1 of MSR 0x110.
  bool ce35, m110;
  bool selected;
};
void PrintTo(const FeatureCase& c, std::ostream* os) { *os << "0xCE.35=" << c.ce35 << " 0x110.1=" << c.m110; }
class ProtectionFeature : public ::testing::TestWithParam<FeatureCase> {};

// Identification runs whatever the bits say, so the SPI record has its part name in all four
// cases. The bits only decide whether the protected record is placed in front of it.
TEST_P(ProtectionFeature, NeedsBothMsrBits) {
  FlashRig rig(WinbondBoard());
  // Written before the feature bits are added, so that bit 35 has to be picked out of a register
  // in which bit 19 is also set.
  rig.bus.SetMsr(0xCE, 0x00000000'00080000ull);  // other bits are kept
  sim::SetProtectionFeatureMsrs(rig.bus, GetParam().ce35, GetParam().m110);
  rig.Start();
  EXPECT_EQ(State().SelectedFlashDevice, GetParam().selected ? &State().ProtectedFlashDevice : &State().SpiFlashDevice);
  // The underlying pointer is filled only when the protected record is selected, so code that uses
  // it must expect null.
  EXPECT_EQ(State().UnderlyingFlashDevice, GetParam().selected ? &State().SpiFlashDevice : nullptr);
  EXPECT_STREQ(State().SpiFlashDevice.PartName, "Winbond 25X/Q Series");
}

// All four combinations of the two bits; one alone must not select the protected path.
INSTANTIATE_TEST_SUITE_P(Msrs, ProtectionFeature,
                         ::testing::Values(FeatureCase{false, false, false}, FeatureCase{true, false, false},
                                           FeatureCase{false, true, false}, FeatureCase{true, true, true}));

class WithoutService : public ::testing::TestWithParam<Smm::Kind> {};

// Whatever piece of the SMM side is absent, the protected record passes the call on with address
// and flag unchanged. Translating the address first while still passing TRUE would have it
// translated twice.
TEST_P(WithoutService, EraseIsDoneByTheUnderlyingRecordWithTheCallersAddressKind) {
  ProtectedRig p(GetParam());
  ASSERT_EQ(p.rig.Start(), EFI_SUCCESS);
  ASSERT_EQ(State().SelectedFlashDevice, &State().ProtectedFlashDevice);
  FillPattern(*p.rig.part, 0xA00000, 0x2000);
  // Drops the cycles of the start-up so that the counts below belong to the erase calls alone.
  p.rig.spi->ClearCycles();
  // TRUE marks a memory-mapped address. The 16 MiB part ends at 4 GiB, so its first byte is at
  // 0xFF000000 and 0xFFA00000 is flash offset 0xA00000.
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0xFFA00000, 0x1000, TRUE), EFI_SUCCESS);
  ASSERT_EQ(p.rig.CyclesOfType(hw::kCycleErase4K).size(), 1u);
  EXPECT_EQ(p.rig.CyclesOfType(hw::kCycleErase4K)[0].address, 0xA00000u);
  // FALSE marks an offset into the flash, which has to arrive in the cycle unchanged.
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0xA01000, 0x1000, FALSE), EFI_SUCCESS);
  EXPECT_EQ(p.rig.CyclesOfType(hw::kCycleErase4K).back().address, 0xA01000u);
  EXPECT_TRUE(p.service->Requests().empty());
  // This call is passed on as well: it returns false but opens the session in State(). With the
  // service present it is the other way round, as BlockAndDeviceWritesDoNothing shows.
  EXPECT_FALSE(State().ProtectedFlashDevice.BeginDeviceWrite());
  EXPECT_TRUE(State().DeviceWriteSession);
}

INSTANTIATE_TEST_SUITE_P(Smm, WithoutService, ::testing::Values(Smm::NoBase2, Smm::NoTable, Smm::NoService));

// A length of 0x2000 makes two requests of 0x1000 each, at 0xA00000 and 0xA01000, and each is
// executed before the next is counted as done. The service takes flash offsets, so the mapped
// address is translated first.
TEST(ProtectedService, EraseSendsOneRequestPerBlockAndExecutesEach) {
  ProtectedRig p(Smm::Service);
  p.rig.Start();
  // Fills one block more than is erased, so that an erase running too far is noticed.
  FillPattern(*p.rig.part, 0xA00000, 0x3000);
  p.rig.spi->ClearCycles();
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0xFFA00000, 0x2000, TRUE), EFI_SUCCESS);
  ASSERT_EQ(p.service->Requests().size(), 2u);
  EXPECT_EQ(p.service->Requests()[0].kind, 'E');
  EXPECT_EQ(p.service->Requests()[0].address, 0xA00000u);
  EXPECT_EQ(p.service->Requests()[1].address, 0xA01000u);
  EXPECT_EQ(p.service->ExecuteCalls(), 2u);
  // The service changes the part itself, so the driver must not send any erase cycle of its own.
  EXPECT_TRUE(p.rig.spi->HwCycles().empty());
  EXPECT_EQ(p.rig.part->Contents()[0xA01FFF], 0xFF);
  // First byte after the erased range. The check relies on the pattern not being 0xFF at this
  // offset.
  EXPECT_NE(p.rig.part->Contents()[0xA02000], 0xFF);
}

struct RetryCase {
  // How many execute calls in a row fail before the service works again.
  uint32_t failures;
  EFI_STATUS status;
  // Counts the first attempt and the retry, since a retry sends the whole request again.
  size_t requests;
  bool erased;
};
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.failures << " failures"; }
class ServiceRetry : public ::testing::TestWithParam<RetryCase> {};

// With one failure the second request succeeds and the first error is not seen by the caller. With
// two failures the loop ends after the second request, the caller gets EFI_ACCESS_DENIED and the
// block keeps its contents.
TEST_P(ServiceRetry, RetriesOnceAndReturnsTheSecondStatus) {
  ProtectedRig p(Smm::Service);
  p.rig.Start();
  FillPattern(*p.rig.part, 0xA00000, 0x1000);
  p.service->FailExecutes(GetParam().failures, EFI_ACCESS_DENIED);
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0xA00000, 0x1000, FALSE), GetParam().status);
  EXPECT_EQ(p.service->Requests().size(), GetParam().requests);
  EXPECT_EQ(p.rig.part->Contents()[0xA00000] == 0xFF, GetParam().erased);
}

INSTANTIATE_TEST_SUITE_P(Failures, ServiceRetry,
                         ::testing::Values(RetryCase{0, EFI_SUCCESS, 1, true}, RetryCase{1, EFI_SUCCESS, 2, true},
                                           RetryCase{2, EFI_ACCESS_DENIED, 2, false}));

// The service erases whole 4 KiB blocks, so the range is checked before anything is sent. A
// refused range must not be partly erased.
TEST(ProtectedService, EraseRangeItCannotCoverIsRefused) {
  ProtectedRig p(Smm::Service);
  p.rig.Start();
  // Shorter than one block; the next call has a full length but starts in the middle of a block.
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0xA00000, 0x800, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0xA00800, 0x1000, FALSE), EFI_INVALID_PARAMETER);
  // The last block below 0xFF000000, where the mapping of the 16 MiB part begins, so it has no
  // flash offset.
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0xFEFFF000, 0x1000, TRUE), EFI_INVALID_PARAMETER);
  // Nothing to erase counts as success and sends no request.
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0xA00000, 0, FALSE), EFI_SUCCESS);
  EXPECT_TRUE(p.service->Requests().empty());
  // Has no flag argument and is given a mapped address. It makes one request and returns a
  // boolean, not a status.
  EXPECT_TRUE(State().ProtectedFlashDevice.EraseBlock(0xFFA00000));
  EXPECT_EQ(p.service->Requests().size(), 1u);
}

// The 300 bytes run from offset 0xF0 to 0x21B and so cross the 256-byte boundaries at 0x100 and
// 0x200. The service still gets them as one request; splitting is left to it.
TEST(ProtectedService, ProgramSendsTheWholeBufferInOneRequest) {
  ProtectedRig p(Smm::Service);
  p.rig.Start();
  std::vector<uint8_t> data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)i;
  UINT32 remaining = 300;
  // The count is passed by pointer and reaches 0 only when everything was written.
  EXPECT_TRUE(State().ProtectedFlashDevice.Program(0xFFA000F0, data.data(), &remaining, TRUE));
  EXPECT_EQ(remaining, 0u);
  ASSERT_EQ(p.service->Requests().size(), 1u);
  EXPECT_EQ(p.service->Requests()[0].kind, 'W');
  EXPECT_EQ(p.service->Requests()[0].address, 0xA000F0u);
  EXPECT_EQ(p.service->Requests()[0].data, data);
  EXPECT_EQ(std::memcmp(&p.rig.part->Contents()[0xA000F0], data.data(), 300), 0);
}

// After the retry has failed too, the count still holds 8, which tells the caller that none of its
// bytes were taken as written.
TEST(ProtectedService, ProgramFailingTwiceIsFalseWithRemainingKept) {
  ProtectedRig p(Smm::Service);
  p.rig.Start();
  p.service->FailExecutes(2);
  uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  UINT32 remaining = 8;
  EXPECT_FALSE(State().ProtectedFlashDevice.Program(0xA00000, data, &remaining, FALSE));
  EXPECT_EQ(remaining, 8u);
  EXPECT_EQ(p.service->Requests().size(), 2u);
}

// The service does its own preparation, so the begin and end calls mustn't touch the controller or
// open a session.
TEST(ProtectedService, BlockAndDeviceWritesDoNothing) {
  ProtectedRig p(Smm::Service);
  p.rig.Start();
  // A nonzero status gives an unlock something to change; if the record tried one, cycles would
  // show up below. The loop lets the part finish this write first.
  p.rig.part->WriteStatus(0x1C);
  while (p.rig.part->Busy()) p.rig.part->ReadStatus();
  p.rig.spi->ClearCycles();
  State().ProtectedFlashDevice.BeginBlockWrite(0xFFA00000, 0, TRUE);
  State().ProtectedFlashDevice.EndBlockWrite(0xFFA00000, 0, TRUE);
  EXPECT_TRUE(State().ProtectedFlashDevice.BeginDeviceWrite());
  // The second call must give the same answer as the first, as no session state is kept on this
  // path.
  EXPECT_TRUE(State().ProtectedFlashDevice.BeginDeviceWrite());
  EXPECT_TRUE(p.rig.spi->HwCycles().empty());
  EXPECT_FALSE(State().DeviceWriteSession);
}

TEST(ProtectedPath, ReadAndEraseSizesComeFromTheUnderlyingRecord) {
  ProtectedRig p(Smm::Service);
  p.rig.Start();
  FillPattern(*p.rig.part, 0x900000, 16);
  uint8_t buffer[16];
  UINT32 remaining = 16;
  // The result is the number of bytes read, or an error status in the same integer, so callers
  // have to test it before using it as a length.
  EXPECT_EQ(State().ProtectedFlashDevice.Read(0x900000, buffer, &remaining, FALSE), 16u);
  EXPECT_EQ(std::memcmp(buffer, &p.rig.part->Contents()[0x900000], 16), 0);
  UINT32* list;
  UINT32 count;
  ASSERT_TRUE(State().ProtectedFlashDevice.GetEraseBlockSizes(&list, &count));
  EXPECT_EQ(count, 2u);
}

// The MSRs select the protected record even when no part was found. With neither the service nor
// an underlying record to turn to, each entry has to check the pointer and report failure in its
// own return type.
TEST(ProtectedPath, WithoutAnUnderlyingPartNothingUsesTheMissingRecord) {
  RigOptions o;
  o.part = Part(0xC8, 0x18, 0x17);  // no row
  ProtectedRig p(Smm::NoTable, o);
  p.rig.Start();
  ASSERT_EQ(State().SelectedFlashDevice, &State().ProtectedFlashDevice);
  ASSERT_EQ(State().UnderlyingFlashDevice, nullptr);
  uint8_t buffer[16];
  UINT32 remaining = 16;
  EXPECT_EQ(State().ProtectedFlashDevice.Read(0x900000, buffer, &remaining, FALSE), EFI_NOT_READY);
  UINT32* list;
  UINT32 count;
  EXPECT_FALSE(State().ProtectedFlashDevice.GetEraseBlockSizes(&list, &count));
  EXPECT_EQ(State().ProtectedFlashDevice.Erase(0x900000, 0x1000, FALSE), EFI_NOT_READY);
  EXPECT_FALSE(State().ProtectedFlashDevice.Program(0x900000, buffer, &remaining, FALSE));
  EXPECT_FALSE(State().ProtectedFlashDevice.BeginDeviceWrite());
  // These two return nothing; the test is that they come back without going through the null
  // pointer.
  State().ProtectedFlashDevice.BeginBlockWrite(0x900000, 0, FALSE);
  State().ProtectedFlashDevice.EndDeviceWrite();
}

// The range HOB: a table only from a HOB whose data holds all N + 1 pairs.
struct HobCase {
  const char* name;
  // The pairs start at byte 0xA8 and take 8 bytes each, so 0xA8 + 16 holds both and 0xA8 + 8 only
  // the first.
  size_t data_size;  // bytes of HOB data given (the rest of a two-pair HOB is cut off)
  bool fail_allocation;
  bool table;
  // Defaults to false so that the other cases can leave it out.
  bool odd_hob_first = false;
};
void PrintTo(const HobCase& c, std::ostream* os) { *os << c.name; }
class RangeHob : public ::testing::TestWithParam<HobCase> {};

TEST_P(RangeHob, CopiesPairsOnlyWhenPresent) {
  ProtectedRig p(Smm::Service);
  std::vector<uint8_t> data = sim::ProtectedRangeHobData({{0x100000, 0x200000}, {0xA00000, 0xA10000}});
  // Cuts the data but leaves the stored count as it was, so in the shortened cases the count
  // promises more pairs than the HOB holds. The length has to be checked against the count before
  // copying.
  data.resize(GetParam().data_size);
  sim::HobBuilder hobs;
  if (GetParam().odd_hob_first) {
    const UINT8 odd[13] = {0x06, 0x00, 13, 0x00};  // a CPU HOB of 13 bytes: the next HOB is unaligned
    hobs.AddRaw(odd, sizeof odd);
  }
  hobs.AddGuidHob(gProtectedRangeHobGuid, data.data(), data.size());
  p.rig.platform->InstallHobList(hobs);
  // Armed after the HOB list is installed and right before Start, so the allocation that fails is
  // one the start-up makes.
  if (GetParam().fail_allocation) p.rig.platform->Memory().FailNextAllocations(1);
  p.rig.Start();
  if (!GetParam().table) {
    // The pointer and the count are reset together; a count without a table would send later
    // lookups through null.
    EXPECT_EQ(State().ProtectedRanges, nullptr);
    EXPECT_EQ(State().ProtectedRangeCount, 0);
    return;
  }
  ASSERT_NE(State().ProtectedRanges, nullptr);
  // The count is the index of the last pair, not the number of pairs: two pairs give 1, and
  // ProtectedRanges[1] is still valid. Loops over the table must include the count itself.
  EXPECT_EQ(State().ProtectedRangeCount, 1);
  EXPECT_EQ(State().ProtectedRanges[0].Start, 0x100000u);
  EXPECT_EQ(State().ProtectedRanges[1].End, 0xA10000u);
}

INSTANTIATE_TEST_SUITE_P(Hobs, RangeHob,
                         ::testing::Values(HobCase{"Complete", 0xA8 + 16, false, true},
                                           HobCase{"SecondPairMissing", 0xA8 + 8, false, false},
                                           HobCase{"NoPairs", 0xA8, false, false},
                                           HobCase{"NoCountByte", 0xA0, false, false},
                                           HobCase{"AllocationFails", 0xA8 + 16, true, false},
                                           HobCase{"Unaligned", 0xA8 + 16, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// With a range table present, the address decides who programs: outside the ranges the underlying
// record does, inside them the service.
TEST(ProtectedPath, ProgramOutsideTheRangesAtAnFeAddressUsesTheUnderlyingRecord) {
  ProtectedRig p(Smm::Service);
  sim::HobBuilder hobs;
  auto data = sim::ProtectedRangeHobData({{0xA00000, 0xA10000}});
  hobs.AddGuidHob(gProtectedRangeHobGuid, data.data(), data.size());
  p.rig.platform->InstallHobList(hobs);
  p.rig.Start();
  // One pair gives a count of 0, the same as having no table, so only the pointer tells the two
  // apart.
  ASSERT_NE(State().ProtectedRanges, nullptr);
  uint8_t byte = 0x12;
  UINT32 remaining = 1;
  (void)State().ProtectedFlashDevice.Program(0xFE000100, &byte, &remaining, FALSE);
  EXPECT_TRUE(p.service->Requests().empty());
  EXPECT_EQ(p.rig.CyclesOfType(hw::kCycleWrite).size(), 3u);  // refused beyond the part, three attempts
  // Set again because the first call was given a pointer to it.
  remaining = 1;
  EXPECT_TRUE(State().ProtectedFlashDevice.Program(0xA00100, &byte, &remaining, FALSE));
  EXPECT_EQ(p.service->Requests().size(), 1u);
}

}  // namespace
}  // namespace flashtest
