/*
 * Checks the DXE services that manage the memory and I/O space maps: adding, allocating, freeing
 * and removing ranges, and changing attributes and capabilities. SetUp adds one memory-mapped I/O
 * window, and the memory tests work within it or just past its edges. Map reads the whole map back
 * and checks that its descriptors cover the address space without gaps, so each use of it or of
 * WindowPieces repeats that check. Neighbouring ranges with equal properties must merge again,
 * which is why the tests count pieces.
 */
#include <vector>

#include "tests/sim/TestSupport.h"

namespace simtest {
namespace {

// The window covers 0xC0000000 up to but not including 0xD0000000; tests use the latter as the
// first address outside it.
constexpr uint64_t kWindow = 0xC0000000;
constexpr uint64_t kWindowSize = 0x10000000;
constexpr uint64_t kCaps = EFI_MEMORY_UC | EFI_MEMORY_RUNTIME;

class GcdTest : public PlatformTest {
 protected:
  EFI_DXE_SERVICES* ds = p.DxeServices();
  // Filled by SetUp with a real handle, since an allocation without an owner image is refused.
  EFI_HANDLE owner = nullptr;
  int owner_iface = 0;

  void SetUp() override {
    ASSERT_EQ(bs->InstallProtocolInterface(&owner, &kGuidA, EFI_NATIVE_INTERFACE, &owner_iface), EFI_SUCCESS);
    ASSERT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kWindow, kWindowSize, kCaps), EFI_SUCCESS);
  }

  // Descriptors through GetMemorySpaceMap, checked for full, gap-free coverage.
  std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> Map() {
    UINTN n = 0;
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR* m = nullptr;
    EXPECT_EQ(ds->GetMemorySpaceMap(&n, &m), EFI_SUCCESS);
    // Copies the descriptors out first, because the caller owns the returned buffer and gives it
    // back to the pool on the next line.
    std::vector<EFI_GCD_MEMORY_SPACE_DESCRIPTOR> v(m, m + n);
    bs->FreePool(m);
    // Each descriptor must start where the one before it ended; starting from 0 also catches a gap
    // at the bottom.
    uint64_t next = 0;
    for (const auto& d : v) {
      EXPECT_EQ(d.BaseAddress, next);
      next = d.BaseAddress + d.Length;
    }
    // The memory space is 36 bits wide, so the last descriptor has to end at 2^36.
    EXPECT_EQ(next, 1ULL << 36);
    return v;
  }
  size_t WindowPieces() {
    // Counts by base address, so a descriptor that starts below the window but reaches into it
    // would not be counted.
    size_t n = 0;
    for (const auto& d : Map())
      if (d.BaseAddress >= kWindow && d.BaseAddress < kWindow + kWindowSize) ++n;
    return n;
  }
  EFI_GCD_MEMORY_SPACE_DESCRIPTOR At(uint64_t a) {
    EFI_GCD_MEMORY_SPACE_DESCRIPTOR d{};
    EXPECT_EQ(ds->GetMemorySpaceDescriptor(a, &d), EFI_SUCCESS);
    return d;
  }
};

TEST_F(GcdTest, ArenaIsSystemMemoryWithWriteBack) {
  auto d = At(p.Memory().ArenaBase());
  EXPECT_EQ(d.GcdMemoryType, EfiGcdMemoryTypeSystemMemory);
  EXPECT_EQ(d.BaseAddress, p.Memory().ArenaBase());
  EXPECT_EQ(d.Length, p.Memory().ArenaSize());
  EXPECT_EQ(d.Attributes, EFI_MEMORY_WB);
}

TEST_F(GcdTest, AttributeChangesSplitAndMergeDescriptors) {
  EXPECT_EQ(WindowPieces(), 1u);
  ASSERT_EQ(ds->SetMemorySpaceAttributes(kWindow + 0x1000, 0x2000, EFI_MEMORY_UC), EFI_SUCCESS);
  // The change in the middle leaves three ranges: the first 0x1000 bytes, the changed 0x2000 bytes
  // and the rest.
  EXPECT_EQ(WindowPieces(), 3u);
  // The last byte of the changed range, so an end that is off by one would return the wrong
  // descriptor.
  auto mid = At(kWindow + 0x2FFF);
  EXPECT_EQ(mid.BaseAddress, kWindow + 0x1000);
  EXPECT_EQ(mid.Length, 0x2000u);
  EXPECT_EQ(mid.Attributes, EFI_MEMORY_UC);
  EXPECT_EQ(mid.Capabilities, kCaps);
  // One call spans all three pieces and makes their attributes equal, so they must become one
  // descriptor.
  ASSERT_EQ(ds->SetMemorySpaceAttributes(kWindow, kWindowSize, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EXPECT_EQ(WindowPieces(), 1u);
  ASSERT_EQ(ds->SetMemorySpaceAttributes(kWindow + 0x5000, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  // Restores what the neighbours have, so the split made by the line before has to disappear.
  ASSERT_EQ(ds->SetMemorySpaceAttributes(kWindow + 0x5000, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME), EFI_SUCCESS);
  EXPECT_EQ(WindowPieces(), 1u);
}

struct AttrCase {
  const char* name;
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
  EFI_STATUS expected;
};

class SetAttributesTest : public GcdTest, public ::testing::WithParamInterface<AttrCase> {};

TEST_P(SetAttributesTest, RefusesAttributesTheRangeCannotHave) {
  // Taken before the call, so that a refused change can be shown to have left nothing behind.
  const auto before = Map();
  EXPECT_EQ(ds->SetMemorySpaceAttributes(GetParam().base, GetParam().length, GetParam().attributes),
            GetParam().expected);
  // A range that is only partly valid, such as the one that spills past the window, must not be
  // changed in its valid part.
  if (GetParam().expected != EFI_SUCCESS) {
    const auto after = Map();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].Attributes, before[i].Attributes);
  }
}

// SpillsIntoNonExistent starts on the window's last 0x1000 bytes and runs as far again past its
// end. BeyondTheAddressSpace does the same at 2^36, and is refused even with no attributes
// requested.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetAttributesTest,
    ::testing::Values(AttrCase{"WithinCapabilities", kWindow, 0x1000, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, EFI_SUCCESS},
                      AttrCase{"NotCapable", kWindow, 0x1000, EFI_MEMORY_WB, EFI_UNSUPPORTED},
                      AttrCase{"SpillsIntoNonExistent", kWindow + kWindowSize - 0x1000, 0x2000, EFI_MEMORY_UC,
                               EFI_UNSUPPORTED},
                      AttrCase{"ZeroLength", kWindow, 0, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
                      AttrCase{"UnalignedBase", kWindow + 1, 0x1000, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
                      AttrCase{"UnalignedLength", kWindow, 0x1001, EFI_MEMORY_UC, EFI_INVALID_PARAMETER},
                      AttrCase{"BeyondTheAddressSpace", (1ULL << 36) - 0x1000, 0x2000, 0, EFI_UNSUPPORTED}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GcdTest, CapabilitiesMustKeepTheAttributesInUse) {
  ASSERT_EQ(ds->SetMemorySpaceAttributes(kWindow, 0x1000, EFI_MEMORY_UC), EFI_SUCCESS);
  // Only the first 0x1000 bytes use EFI_MEMORY_UC, but that is enough to refuse dropping it for
  // the whole range.
  EXPECT_EQ(ds->SetMemorySpaceCapabilities(kWindow, 0x2000, EFI_MEMORY_RUNTIME), EFI_UNSUPPORTED);
  EXPECT_EQ(ds->SetMemorySpaceCapabilities(kWindow, 0x2000, EFI_MEMORY_UC | EFI_MEMORY_WC), EFI_SUCCESS);
  EXPECT_EQ(At(kWindow + 0x1000).Capabilities, EFI_MEMORY_UC | EFI_MEMORY_WC);
  // The first byte after the changed range must keep the old capabilities.
  EXPECT_EQ(At(kWindow + 0x2000).Capabilities, kCaps);
}

TEST_F(GcdTest, AddAllocateFreeRemoveFollowOwnership) {
  // Overlaps the window added by SetUp, and space that already exists cannot be added again.
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeMemoryMappedIo, kWindow + 0x1000, 0x1000, 0), EFI_ACCESS_DENIED);
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeNonExistent, 0xD0000000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeReserved, 0xD0000000, 0, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(ds->AddMemorySpace(EfiGcdMemoryTypeReserved, 1ULL << 36, 0x1000, 0), EFI_UNSUPPORTED);

  EFI_PHYSICAL_ADDRESS a = 0;
  // The alignment is given as a power of two, so 16 means 64 KiB. The window's base already meets
  // it, so the bottom-up search returns the base itself.
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 16, 0x3000, &a,
                                    owner, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(a, kWindow);
  EFI_PHYSICAL_ADDRESS top = 0;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAnySearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 12, 0x1000, &top,
                                    owner, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(top, kWindow + kWindowSize - 0x1000);
  EFI_PHYSICAL_ADDRESS exact = kWindow + 0x2000;  // inside the first allocation
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &exact, owner,
                                    nullptr),
            EFI_NOT_FOUND);
  exact = kWindow + 0x10000;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAddress, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &exact, owner,
                                    nullptr),
            EFI_SUCCESS);
  // On input this is the highest address the range may reach, on output its base. 0x1000 bytes
  // ending at offset 0x8FFF start at 0x8000.
  EFI_PHYSICAL_ADDRESS capped = kWindow + 0x8FFF;
  ASSERT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateMaxAddressSearchTopDown, EfiGcdMemoryTypeMemoryMappedIo, 12,
                                    0x1000, &capped, owner, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(capped, kWindow + 0x8000);
  EXPECT_EQ(ds->AllocateMemorySpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdMemoryTypeMemoryMappedIo, 0, 0x1000, &a,
                                    nullptr, nullptr),
            EFI_INVALID_PARAMETER);  // no owner image
  EXPECT_EQ(At(kWindow).ImageHandle, owner);

  // Parts of the window are still allocated, so it cannot be removed as a whole.
  EXPECT_EQ(ds->RemoveMemorySpace(kWindow, kWindowSize), EFI_ACCESS_DENIED);
  EXPECT_EQ(ds->FreeMemorySpace(kWindow + 0x4000, 0x1000), EFI_NOT_FOUND);  // never allocated
  // Each range is freed with the length it was allocated with; the first took 0x3000 bytes, the
  // others 0x1000.
  for (EFI_PHYSICAL_ADDRESS b : {kWindow, top, exact, capped})
    ASSERT_EQ(ds->FreeMemorySpace(b, b == kWindow ? 0x3000 : 0x1000), EFI_SUCCESS);
  // With the owners gone the pieces are alike again and merge into the original window.
  EXPECT_EQ(WindowPieces(), 1u);
  EXPECT_EQ(ds->RemoveMemorySpace(kWindow, kWindowSize), EFI_SUCCESS);
  EXPECT_EQ(At(kWindow).GcdMemoryType, EfiGcdMemoryTypeNonExistent);
  EXPECT_EQ(ds->RemoveMemorySpace(kWindow, 0x1000), EFI_NOT_FOUND);
}

TEST_F(GcdTest, IoSpaceFollowsTheSameRules) {
  ASSERT_EQ(ds->AddIoSpace(EfiGcdIoTypeIo, 0x1800, 0x100), EFI_SUCCESS);
  EXPECT_EQ(ds->AddIoSpace(EfiGcdIoTypeIo, 0x1880, 0x10), EFI_ACCESS_DENIED);
  // 0xFFF0 + 0x20 is 0x10010, which passes the end of the 64 KiB I/O space.
  EXPECT_EQ(ds->AddIoSpace(EfiGcdIoTypeIo, 0xFFF0, 0x20), EFI_UNSUPPORTED);
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(ds->AllocateIoSpace(EfiGcdAllocateAnySearchBottomUp, EfiGcdIoTypeIo, 4, 0x10, &a, owner, nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(a, 0x1800u);
  EFI_GCD_IO_SPACE_DESCRIPTOR d{};
  ASSERT_EQ(ds->GetIoSpaceDescriptor(0x1808, &d), EFI_SUCCESS);
  EXPECT_EQ(d.ImageHandle, owner);
  // The allocation was split off the 0x100 block, so the descriptor spans just its 0x10 ports.
  EXPECT_EQ(d.Length, 0x10u);
  EXPECT_EQ(ds->FreeIoSpace(0x1800, 0x10), EFI_SUCCESS);
  UINTN n = 0;
  EFI_GCD_IO_SPACE_DESCRIPTOR* map = nullptr;
  ASSERT_EQ(ds->GetIoSpaceMap(&n, &map), EFI_SUCCESS);
  // Freeing must have merged the block again, or there would be a fourth descriptor.
  EXPECT_EQ(n, 3u);  // below, the I/O block, above
  bs->FreePool(map);
  EXPECT_EQ(ds->Dispatch(), EFI_UNSUPPORTED);
}

}  // namespace
}  // namespace simtest
