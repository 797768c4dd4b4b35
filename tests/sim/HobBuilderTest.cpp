/*
 * Builds HOB lists, the hand-off blocks of the UEFI Platform Initialization specification, with
 * sim::HobBuilder and reads the raw bytes back. A list starts with the PHIT, goes on with the HOBs
 * in the order of the Add calls and closes with a bare end header; a reader steps from one HOB to
 * the next by HobLength. The fixture tests install the list and look it up among the configuration
 * tables, while the layout and raw tests inspect the vector that Build returns. Typed HOBs come
 * out padded to 8 bytes, raw ones byte for byte.
 */
#include <cstring>
#include <stdexcept>
#include <vector>

#include "tests/sim/TestSupport.h"

namespace simtest {
namespace {

using HobBuilderTest = PlatformTest;

const EFI_HOB_GENERIC_HEADER* Hdr(const uint8_t* p) { return reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(p); }

TEST_F(HobBuilderTest, PublishedListIsWellFormedAndInstalled) {
  const uint32_t d1 = 0xAABBCCDD;
  const uint8_t d2[5] = {1, 2, 3, 4, 5};
  sim::HobBuilder hb;
  hb.SetBootMode(0x11).AddGuidHob(kGuidA, &d1, sizeof d1).AddResource(EFI_RESOURCE_SYSTEM_MEMORY, 7, 0x100000, 0x1000)
      .AddGuidHob(kGuidA, d2, sizeof d2);
  void* list = p.InstallHobList(hb);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(p.Tables().Find(gEfiHobListGuid), list);
  EXPECT_TRUE(p.Memory().InArena(list, hb.Size()));

  const auto* base = static_cast<const uint8_t*>(list);
  auto* phit = reinterpret_cast<const EFI_HOB_HANDOFF_INFO_TABLE*>(base);
  EXPECT_EQ(phit->Header.HobType, EFI_HOB_TYPE_HANDOFF);
  EXPECT_EQ(phit->Header.HobLength, sizeof(EFI_HOB_HANDOFF_INFO_TABLE));
  EXPECT_EQ(phit->Version, static_cast<UINT32>(EFI_HOB_HANDOFF_TABLE_VERSION));
  EXPECT_EQ(phit->BootMode, 0x11u);

  std::vector<UINT16> types;
  std::vector<const uint8_t*> guid_hobs;
  const uint8_t* at = base;
  // The bound of 16 ends the walk if the end HOB is missing, so a broken list fails the checks
  // below instead of running on through memory.
  for (int guard = 0; Hdr(at)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST && guard < 16; ++guard) {
    // A HobLength of zero would keep the walk on the same HOB, and one below 8 would land it
    // inside a header, so the test gives up here.
    ASSERT_GE(Hdr(at)->HobLength, sizeof(EFI_HOB_GENERIC_HEADER));
    EXPECT_EQ(Hdr(at)->HobLength % 8, 0u);
    types.push_back(Hdr(at)->HobType);
    if (Hdr(at)->HobType == EFI_HOB_TYPE_GUID_EXTENSION) guid_hobs.push_back(at);
    at += Hdr(at)->HobLength;
  }
  // The walk stops on the end HOB without stepping over it, so EfiEndOfHobList has to hold the
  // address of that header, not the address behind it.
  EXPECT_EQ(phit->EfiEndOfHobList, reinterpret_cast<uintptr_t>(at));
  EXPECT_EQ(types, (std::vector<UINT16>{EFI_HOB_TYPE_HANDOFF, EFI_HOB_TYPE_GUID_EXTENSION,
                                        EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_HOB_TYPE_GUID_EXTENSION}));
  ASSERT_EQ(guid_hobs.size(), 2u);
  EXPECT_EQ(std::memcmp(GET_GUID_HOB_DATA(guid_hobs[0]), &d1, sizeof d1), 0);
  EXPECT_EQ(std::memcmp(GET_GUID_HOB_DATA(guid_hobs[1]), d2, sizeof d2), 0);
  // A GUID HOB has 24 bytes before its data (8 header, 16 GUID). 24 + 5 = 29 is rounded up to 32,
  // so a reader sees 32 - 24 = 8 data bytes and can't tell that 5 were given.
  EXPECT_EQ(GET_GUID_HOB_DATA_SIZE(guid_hobs[1]), 8u);  // padded to 8 bytes
  EXPECT_TRUE(reinterpret_cast<const EFI_HOB_GUID_TYPE*>(guid_hobs[1])->Name == kGuidA);
}

TEST_F(HobBuilderTest, ARepublishedListKeepsItsHobsAndBootMode) {
  const uint8_t odd[9] = {0x03, 0x00, 0x09, 0x00, 0, 0, 0, 0, 0xAA};  // leaves the rest unaligned
  const uint32_t data = 0x11223344;
  sim::HobBuilder first;
  first.SetBootMode(0x20).AddRaw(odd, sizeof odd).AddGuidHob(kGuidA, &data, sizeof data);
  ASSERT_NE(p.InstallHobList(first), nullptr);

  // The second builder starts from the installed bytes, so the boot mode and both earlier HOBs
  // have to survive a parse and a rebuild before the CPU HOB goes behind them.
  sim::HobBuilder again = sim::HobBuilder::FromList(p.Tables().Find(gEfiHobListGuid));
  again.AddCpu(39, 16);
  void* list = p.InstallHobList(again);
  ASSERT_NE(list, nullptr);
  const auto* base = static_cast<const uint8_t*>(list);
  EFI_HOB_HANDOFF_INFO_TABLE phit;
  std::memcpy(&phit, base, sizeof phit);
  EXPECT_EQ(phit.BootMode, 0x20u);
  // PHIT, the odd HOB byte for byte, the GUID HOB, the CPU HOB, the end HOB.
  const uint8_t* at = base + sizeof phit;
  EXPECT_EQ(std::memcmp(at, odd, sizeof odd), 0);
  at += sizeof odd;
  std::vector<UINT16> types;
  for (int guard = 0; guard < 8; ++guard) {
    // Behind the 9-byte HOB the headers no longer start on a multiple of 8, so they are copied out
    // rather than read in place through Hdr.
    EFI_HOB_GENERIC_HEADER h;
    std::memcpy(&h, at, sizeof h);
    types.push_back(h.HobType);
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) break;
    ASSERT_GE(h.HobLength, sizeof h);
    at += h.HobLength;
  }
  // The walk began behind the odd HOB and records a type before it tests for the end, so the end
  // HOB is in this list while the PHIT and the odd HOB are not.
  EXPECT_EQ(types, (std::vector<UINT16>{EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_CPU, EFI_HOB_TYPE_END_OF_HOB_LIST}));
}

// One builder call and the HOB it should yield. `length` is the whole HobLength with header and
// padding; `add` is a plain function pointer, so the lambdas given for it can't capture.
struct LayoutCase {
  const char* name;
  void (*add)(sim::HobBuilder&);
  UINT16 type;
  UINT16 length;
};

class HobLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(HobLayoutTest, EachBuilderCallAppendsOneHobOfItsType) {
  sim::HobBuilder hb;
  GetParam().add(hb);
  std::vector<uint8_t> bytes = hb.Build(0x1000, 0, 0x100000);
  const uint8_t* h = bytes.data() + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  EXPECT_EQ(Hdr(h)->HobType, GetParam().type);
  EXPECT_EQ(Hdr(h)->HobLength, GetParam().length);
  EXPECT_EQ(Hdr(h + Hdr(h)->HobLength)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
  // The last 8 bytes are the end HOB, a generic header with no body. For "Cpu" the size is the
  // PHIT + 16 + 8.
  EXPECT_EQ(bytes.size(), sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + GetParam().length + 8);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HobLayoutTest,
    ::testing::Values(
        LayoutCase{"Fv", [](sim::HobBuilder& b) { b.AddFv(0xFF000000, 0x10000); }, EFI_HOB_TYPE_FV, 24},
        LayoutCase{"Fv2", [](sim::HobBuilder& b) { b.AddFv2(0xFF000000, 0x10000, kGuidA, kGuidB); },
                   EFI_HOB_TYPE_FV2, 56},
        LayoutCase{"Fv3", [](sim::HobBuilder& b) { b.AddFv3(0xFF000000, 0x10000, 2, true, kGuidA, kGuidB); },
                   EFI_HOB_TYPE_FV3, 64},
        LayoutCase{"Resource",
                   [](sim::HobBuilder& b) { b.AddResource(EFI_RESOURCE_MEMORY_MAPPED_IO, 1, 0xC0000000, 1 << 28); },
                   EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, 48},
        LayoutCase{"MemoryAllocation",
                   [](sim::HobBuilder& b) { b.AddMemoryAllocation(0x800000, 0x1000, EfiACPIMemoryNVS); },
                   EFI_HOB_TYPE_MEMORY_ALLOCATION, 48},
        LayoutCase{"Cpu", [](sim::HobBuilder& b) { b.AddCpu(39, 16); }, EFI_HOB_TYPE_CPU, 16},
        LayoutCase{"EmptyGuid", [](sim::HobBuilder& b) { b.AddGuidHob(kGuidC, nullptr, 0); },
                   EFI_HOB_TYPE_GUID_EXTENSION, 24}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HobBuilderRawTest, MalformedHobsAreKeptVerbatim) {
  sim::HobBuilder hb;
  // The header claims a length of 0 although 16 body bytes follow it. A reader can't step over
  // such a HOB by HobLength, so the checks below use the known offset 8 + 16.
  hb.AddRawHeader(EFI_HOB_TYPE_GUID_EXTENSION, 0, 16);
  const uint8_t odd[3] = {0xDE, 0xAD, 0x00};
  hb.AddRaw(odd, sizeof odd);
  std::vector<uint8_t> bytes = hb.Build(0, 0, 0);
  const uint8_t* h = bytes.data() + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  EXPECT_EQ(Hdr(h)->HobType, EFI_HOB_TYPE_GUID_EXTENSION);
  EXPECT_EQ(Hdr(h)->HobLength, 0u);
  EXPECT_EQ(std::memcmp(h + 8 + 16, odd, sizeof odd), 0);
  // The 3 raw bytes count as 3: the end HOB follows them directly, without padding.
  EXPECT_EQ(bytes.size(), sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + 8 + 16 + 3 + 8);
}

TEST(HobBuilderRawTest, OversizedGuidHobIsRefused) {
  sim::HobBuilder hb;
  std::vector<uint8_t> big(0x10000);
  EXPECT_THROW(hb.AddGuidHob(kGuidA, big.data(), big.size()), std::length_error);
  // HobLength is 16 bits wide and a multiple of 8 here, so 0xFFF8 is the largest total; less the
  // 24 bytes of header and GUID, that is the longest data accepted.
  EXPECT_NO_THROW(hb.AddGuidHob(kGuidA, big.data(), 0xFFF8 - 24));
}

}  // namespace
}  // namespace simtest
