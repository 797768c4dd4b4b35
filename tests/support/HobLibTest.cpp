// HOB list lookups on a list the platform built from its HOB builder, including lists
// a broken pre-DXE phase could hand over.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/dxe/Platform.h"
#include "support/EntryFrame.h"
#include "support/HobLib.h"

namespace {

constexpr EFI_GUID kBoardGuid = {0x1B2C3D4E, 0x5F60, 0x4718, {0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0x01}};
constexpr EFI_GUID kOtherGuid = {0x1B2C3D4E, 0x5F60, 0x4718, {0x89, 0x9A, 0xAB, 0xBC, 0xCD, 0xDE, 0xEF, 0x02}};

class HobLibTest : public ::testing::Test {
 protected:
  // Publishes the list and runs the support start-up steps as an image entry would.
  void Start(const sim::HobBuilder* hobs) {
    if (hobs) platform_.InstallHobList(*hobs);
    SupportKeepServiceTables(nullptr, platform_.SystemTable());
    SupportFindHobList(nullptr, platform_.SystemTable());
  }
  static UINT32 DataWord(const VOID* hob) { return *static_cast<const UINT32*>(GET_GUID_HOB_DATA(hob)); }
  sim::Platform platform_;
};

TEST_F(HobLibTest, FirstAndNextFindEachHobWithTheGuidInOrder) {
  const UINT32 one = 1, two = 2, other = 9;
  sim::HobBuilder hobs;
  hobs.AddCpu(36, 16).AddGuidHob(kOtherGuid, &other, 4).AddGuidHob(kBoardGuid, &one, 4).AddFv(0xFF000000, 0x10000)
      .AddGuidHob(kBoardGuid, &two, 4);
  Start(&hobs);
  ASSERT_NE(GetHobList(), nullptr);
  VOID* first = GetFirstGuidHob(&kBoardGuid);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(DataWord(first), 1u);
  // The search from a found HOB includes that HOB: callers step past it themselves.
  EXPECT_EQ(GetNextGuidHob(&kBoardGuid, first), first);
  VOID* second = GetNextGuidHob(&kBoardGuid, GetNextHobAfter(first));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(DataWord(second), 2u);
  EXPECT_EQ(GetNextGuidHob(&kBoardGuid, GetNextHobAfter(second)), nullptr);
  EXPECT_NE(GetFirstHob(EFI_HOB_TYPE_FV), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_FV3), nullptr);
}

TEST_F(HobLibTest, WithoutAHobListEveryLookupFindsNothing) {
  Start(nullptr);
  EXPECT_EQ(GetHobList(), nullptr);
  EXPECT_EQ(GetFirstGuidHob(&kBoardGuid), nullptr);
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_HANDOFF), nullptr);
}

// A HOB whose length is shorter than its header would stall the walk (length 0) or move
// it backwards; the walk ends there as if the list ended.
TEST_F(HobLibTest, AHobShorterThanItsHeaderEndsTheWalk) {
  for (UINT16 length : {0, 1, 4, 7}) {
    SCOPED_TRACE(length);
    const UINT32 value = 7;
    sim::HobBuilder hobs;
    hobs.AddRawHeader(EFI_HOB_TYPE_GUID_EXTENSION, length, 24).AddGuidHob(kBoardGuid, &value, 4);
    Start(&hobs);
    EXPECT_EQ(GetFirstGuidHob(&kBoardGuid), nullptr);
    EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_END_OF_HOB_LIST), nullptr);
  }
}

// A length that reaches past the end HOB sends the walk beyond the list; the platform's
// zeros after the list end it there instead of in unrelated memory (which the sanitizer
// would report). The last length lands inside the end HOB's own bytes.
TEST_F(HobLibTest, AHobLengthReachingPastTheEndStopsInsideTheListPages) {
  for (UINT16 length : {UINT16(0xFFFF), UINT16(0xFFF8), UINT16(0x1001), UINT16(8 + 8 + 32 + 1)}) {
    SCOPED_TRACE(length);
    const UINT32 value = 7;
    sim::HobBuilder hobs;
    hobs.AddRawHeader(EFI_HOB_TYPE_CPU, length, 8).AddGuidHob(kBoardGuid, &value, 4);
    Start(&hobs);
    EXPECT_EQ(GetFirstGuidHob(&kBoardGuid), nullptr);
    EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_END_OF_HOB_LIST), nullptr);
  }
}

// The hand-off HOB's EfiEndOfHobList bounds the walk. The list here is a PHIT, a CPU HOB
// whose length jumps over the end HOB, and the end HOB; behind the list lie bytes that
// look like a GUID HOB of the GUID looked for.
class HandoffBound : public HobLibTest {
 protected:
  static constexpr size_t kListSize = sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 16 + sizeof(EFI_HOB_GENERIC_HEADER);
  void SetUp() override {
    sim::HobBuilder hobs;
    hobs.AddRawHeader(EFI_HOB_TYPE_CPU, 16, 8);
    ASSERT_EQ(hobs.Size(), kListSize);
    VOID* mem = nullptr;
    ASSERT_EQ(platform_.BootServices()->AllocatePool(EfiBootServicesData, kListSize + 32, &mem), EFI_SUCCESS);
    list_ = static_cast<UINT8*>(mem);
    const std::vector<uint8_t> bytes = hobs.Build(reinterpret_cast<uintptr_t>(list_), 0, 0);
    std::memcpy(list_, bytes.data(), bytes.size());
    const UINT16 jump = 16 + sizeof(EFI_HOB_GENERIC_HEADER);
    std::memcpy(list_ + sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 2, &jump, 2);
    const UINT8 behind[32] = {0x04, 0x00, 32, 0x00};
    std::memcpy(list_ + kListSize, behind, sizeof behind);
    std::memcpy(list_ + kListSize + 8, &kBoardGuid, sizeof kBoardGuid);
    ASSERT_EQ(platform_.Tables().InstallConfigurationTable(&gEfiHobListGuid, list_), EFI_SUCCESS);
  }
  void SetEnd(UINT64 end) {
    std::memcpy(list_ + EFI_OFFSET_OF(EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList), &end, sizeof end);
    Start(nullptr);
  }
  UINT64 At(size_t offset) const { return reinterpret_cast<uintptr_t>(list_) + offset; }
  UINT8* list_ = nullptr;
};

TEST_F(HandoffBound, AHobReachingPastTheEndHobEndsTheWalk) {
  SetEnd(At(kListSize - sizeof(EFI_HOB_GENERIC_HEADER)));
  EXPECT_EQ(GetFirstGuidHob(&kBoardGuid), nullptr);
  // The CPU HOB itself still lies inside the list's bytes (it covers the end HOB).
  EXPECT_NE(GetFirstHob(EFI_HOB_TYPE_CPU), nullptr);
}

// An end that the PHIT cannot vouch for (before the PHIT's own end, or none) leaves the
// walk to the lengths it reads, which here lead behind the list.
TEST_F(HandoffBound, AnImplausibleEndLeavesTheWalkUnbounded) {
  for (UINT64 end : {UINT64(0), At(8), At(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) - 1), ~UINT64(0)}) {
    SCOPED_TRACE(end);
    SetEnd(end);
    EXPECT_EQ(GetFirstGuidHob(&kBoardGuid), list_ + kListSize);
  }
}

// An end set before a HOB hides that HOB and everything after it.
TEST_F(HandoffBound, HobsPastTheEndAreNotFound) {
  SetEnd(At(sizeof(EFI_HOB_HANDOFF_INFO_TABLE)));
  EXPECT_EQ(GetFirstHob(EFI_HOB_TYPE_CPU), nullptr);
  EXPECT_NE(GetFirstHob(EFI_HOB_TYPE_HANDOFF), nullptr);
}

// A GUID HOB too short to hold its GUID is stepped over without reading past its end.
TEST_F(HobLibTest, AGuidHobTooShortForItsGuidIsSkipped) {
  const UINT32 value = 5;
  sim::HobBuilder hobs;
  hobs.AddRawHeader(EFI_HOB_TYPE_GUID_EXTENSION, 16, 8).AddGuidHob(kBoardGuid, &value, 4);
  Start(&hobs);
  VOID* hob = GetFirstGuidHob(&kBoardGuid);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(DataWord(hob), 5u);
}

// The bytes after a GUID HOB too short for its GUID belong to the next HOB; they must not
// be taken for the short HOB's GUID. Here they would spell the GUID looked for.
TEST_F(HobLibTest, AGuidHobTooShortForItsGuidIsNotMatchedOnTheBytesAfterIt) {
  constexpr EFI_GUID kLookalike = {0x0018FFFE, 0x0000, 0x0000, {1, 2, 3, 4, 5, 6, 7, 8}};
  const UINT8 unused_hob[24] = {0xFE, 0xFF, 24, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  const UINT32 value = 6;
  sim::HobBuilder hobs;
  hobs.AddRawHeader(EFI_HOB_TYPE_GUID_EXTENSION, 8).AddRaw(unused_hob, sizeof unused_hob)
      .AddGuidHob(kLookalike, &value, 4);
  Start(&hobs);
  VOID* hob = GetFirstGuidHob(&kLookalike);
  ASSERT_NE(hob, nullptr);
  EXPECT_EQ(DataWord(hob), 6u);
}

}  // namespace

namespace {

// A HOB whose length is not a multiple of 8 leaves the following HOBs unaligned; the
// walk still reads them (copying headers out), as firmware on x86 would.
TEST_F(HobLibTest, AnOddLengthHobLeavesTheRestReadable) {
  const UINT32 value = 3;
  sim::HobBuilder hobs;
  const UINT8 odd[13] = {0x06, 0x00, 13, 0x00};  // a CPU HOB with a 13-byte length
  hobs.AddRaw(odd, sizeof odd).AddGuidHob(kBoardGuid, &value, 4);
  Start(&hobs);
  VOID* hob = GetFirstGuidHob(&kBoardGuid);
  ASSERT_NE(hob, nullptr);
  UINT32 data;
  memcpy(&data, GET_GUID_HOB_DATA(hob), 4);
  EXPECT_EQ(data, 3u);
}

}  // namespace
