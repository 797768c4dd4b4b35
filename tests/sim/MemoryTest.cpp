/*
 * Tests the simulator's memory services through the boot service calls an image would make, and
 * checks the outcome against the bookkeeping behind p.Memory(). Pool blocks and pages come from
 * one arena below 4 GiB, and each pool block is charged to an owner image. Which image that is
 * follows from the current ImageScope or, inside a notification, from the image that created the
 * event. A failure plan makes chosen allocations fail, so tests create their handles before they
 * set one. The page and map tests use addresses relative to the arena base.
 */
#include <cctype>
#include <cstring>
#include <vector>

#include "tests/sim/TestSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// Defined only when the compiler has __has_feature and reports AddressSanitizer. The two
// conditions are nested because a preprocessor without __has_feature can't parse the inner one.
#define SIM_TEST_ASAN 1
#endif
#endif

namespace simtest {
namespace {

using MemoryTest = PlatformTest;

uint64_t Addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }

TEST_F(MemoryTest, PoolBlocksAreAlignedWritableArenaMemoryBelow4G) {
  // Size 0 must also succeed and return an address inside the arena. 1, 7 and 13 are not multiples
  // of 8, so they show that alignment doesn't depend on the size.
  for (UINTN size : {UINTN{0}, UINTN{1}, UINTN{7}, UINTN{13}, UINTN{4096}, UINTN{70000}, UINTN{300000}}) {
    SCOPED_TRACE(size);
    VOID* b = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, size, &b), EFI_SUCCESS);
    EXPECT_EQ(Addr(b) % 8, 0u);
    EXPECT_LT(Addr(b) + size, 1ULL << 32);
    EXPECT_TRUE(p.Memory().InArena(b, size ? size : 1));
    std::memset(b, 0xA5, size);
    EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  }
}

// The blocks stay allocated through the loop, because a freed block could be handed out again and
// would make the overlap check meaningless.
TEST_F(MemoryTest, PoolBlocksDoNotOverlapAndKeepTheirType) {
  struct Req {
    EFI_MEMORY_TYPE type;
    UINTN size;
  };
  const Req reqs[] = {{EfiBootServicesData, 24},     {EfiRuntimeServicesData, 24}, {EfiBootServicesData, 100},
                      {EfiACPIMemoryNVS, 4096},      {EfiBootServicesData, 8},     {EfiReservedMemoryType, 3}};
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const Req& r : reqs) {
    VOID* b = nullptr;
    ASSERT_EQ(bs->AllocatePool(r.type, r.size, &b), EFI_SUCCESS);
    auto info = p.Memory().FindPoolBlock(b);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->type, static_cast<UINT32>(r.type));
    // The bookkeeping keeps the size that was asked for: the 3-byte request reports 3, not a
    // rounded size.
    EXPECT_EQ(info->size, r.size);
    // Ranges are half open, so a block may start exactly where another one ends.
    for (auto [s, e] : ranges) EXPECT_TRUE(Addr(b) + r.size <= s || Addr(b) >= e);
    ranges.push_back({Addr(b), Addr(b) + r.size});
  }
}

struct PoolTypeCase {
  UINT32 type;
  EFI_STATUS expected;
};

// MemoryTest already brings in ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class PoolTypeTest : public MemoryTest, public ::testing::WithParamInterface<PoolTypeCase> {};

// Enum-typed arguments carry any 32-bit value on the wire (OEM and OS memory types,
// bad input): pass such values the way a caller built without enum checks would.
SIM_ENUM_ARGS EFI_STATUS RawAllocatePool(EFI_BOOT_SERVICES* bs, UINT32 type, UINTN size, VOID** b) {
  // The bytes are copied because casting a number outside the range of an enum can be undefined
  // behaviour in C++. The copy reads sizeof t bytes from a UINT32, so the enum has to be 4 bytes
  // wide.
  EFI_MEMORY_TYPE t;
  std::memcpy(&t, &type, sizeof t);
  return bs->AllocatePool(t, size, b);
}
SIM_ENUM_ARGS EFI_STATUS RawAllocatePages(EFI_BOOT_SERVICES* bs, UINT32 how, UINT32 type, UINTN pages,
                                          EFI_PHYSICAL_ADDRESS* a) {
  EFI_ALLOCATE_TYPE h;
  EFI_MEMORY_TYPE t;
  std::memcpy(&h, &how, sizeof h);
  std::memcpy(&t, &type, sizeof t);
  return bs->AllocatePages(h, t, pages, a);
}

// Pool and page allocation share one rule for memory types, so both calls must give the same
// status for a type.
TEST_P(PoolTypeTest, AllocatePoolAcceptsOnlyAllocatableTypes) {
  VOID* b = nullptr;
  EXPECT_EQ(RawAllocatePool(bs, GetParam().type, 16, &b), GetParam().expected);
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(RawAllocatePages(bs, AllocateAnyPages, GetParam().type, 1, &a), GetParam().expected);
}

// The numeric cases sit at the edges of the UEFI type ranges. Values from EfiMaxMemoryType to
// 0x6FFFFFFF are reserved and refused, 0x70000000 is the first OEM type and 0x80000001 lies in the
// range for OS loaders; the latter two are accepted.
INSTANTIATE_TEST_SUITE_P(
    Types, PoolTypeTest,
    ::testing::Values(PoolTypeCase{EfiBootServicesData, EFI_SUCCESS}, PoolTypeCase{EfiLoaderData, EFI_SUCCESS},
                      PoolTypeCase{EfiRuntimeServicesCode, EFI_SUCCESS},
                      PoolTypeCase{EfiConventionalMemory, EFI_INVALID_PARAMETER},
                      PoolTypeCase{EfiPersistentMemory, EFI_INVALID_PARAMETER},
                      PoolTypeCase{EfiUnacceptedMemoryType, EFI_INVALID_PARAMETER},
                      PoolTypeCase{EfiMaxMemoryType, EFI_INVALID_PARAMETER},
                      PoolTypeCase{0x6FFFFFFF, EFI_INVALID_PARAMETER}, PoolTypeCase{0x70000000, EFI_SUCCESS},
                      PoolTypeCase{0x80000001, EFI_SUCCESS}));

TEST_F(MemoryTest, FreePoolRejectsWhatItDidNotHandOut) {
  VOID* b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &b), EFI_SUCCESS);
  int local = 0;
  EXPECT_EQ(bs->FreePool(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(&local), EFI_INVALID_PARAMETER);
  // A pointer into the middle of a live block is refused too, and the refusal must leave the block
  // intact: the free with the right address still succeeds after it.
  EXPECT_EQ(bs->FreePool(static_cast<uint8_t*>(b) + 8), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePool(b), EFI_SUCCESS);
  // The second free of the same address is reported as an error; the first one removed the block
  // from the bookkeeping.
  EXPECT_EQ(bs->FreePool(b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(MemoryTest, FreedPoolAndPagesAreReused) {
  // Far more than the arena holds in total, one block at a time.
  const UINTN big = 4u << 20;
  // Each round takes 4 MiB as pool and then 4 MiB / 4 KiB = 1024 pages. If either kind of free
  // lost memory, a later round would fail, and the message carries its number.
  for (int i = 0; i < 100; ++i) {
    VOID* b = nullptr;
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, big, &b), EFI_SUCCESS) << i;
    ASSERT_EQ(bs->FreePool(b), EFI_SUCCESS);
    EFI_PHYSICAL_ADDRESS a = 0;
    ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, big / EFI_PAGE_SIZE, &a), EFI_SUCCESS) << i;
    ASSERT_EQ(bs->FreePages(a, big / EFI_PAGE_SIZE), EFI_SUCCESS);
  }
}

#if defined(SIM_TEST_ASAN)
// The 13 bytes end in the middle of an 8-byte unit, so offsets 12 and 13 check the exact end of
// the block and offset 16 the unit after it. The queries on freed memory read the sanitizer's
// shadow state and not the memory itself.
TEST_F(MemoryTest, BytesPastABlockAndFreedBlocksArePoisoned) {
  VOID* b = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 13, &b), EFI_SUCCESS);
  auto* c = static_cast<uint8_t*>(b);
  EXPECT_FALSE(__asan_address_is_poisoned(c + 12));
  EXPECT_TRUE(__asan_address_is_poisoned(c + 13));
  EXPECT_TRUE(__asan_address_is_poisoned(c + 16));
  ASSERT_EQ(bs->FreePool(b), EFI_SUCCESS);
  EXPECT_TRUE(__asan_address_is_poisoned(c));
  EFI_PHYSICAL_ADDRESS pg = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &pg), EFI_SUCCESS);
  EXPECT_FALSE(__asan_address_is_poisoned(reinterpret_cast<void*>(pg + 4095)));
  ASSERT_EQ(bs->FreePages(pg, 1), EFI_SUCCESS);
  EXPECT_TRUE(__asan_address_is_poisoned(reinterpret_cast<void*>(pg)));
}
#endif

// ---- Ownership per image ------------------------------------------------------------

TEST_F(MemoryTest, LivePoolBlocksAreCountedPerCurrentImage) {
  // Installing a protocol on a null handle creates the handle. ImageScope takes it as the current
  // image, so no image has to be loaded.
  EFI_HANDLE a = nullptr, b = nullptr;
  int ia = 0, ib = 0;
  ASSERT_EQ(bs->InstallProtocolInterface(&a, &kGuidA, EFI_NATIVE_INTERFACE, &ia), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&b, &kGuidA, EFI_NATIVE_INTERFACE, &ib), EFI_SUCCESS);
  // The core may own blocks already, so its count is compared with this starting value instead of
  // zero.
  const size_t core_before = p.Memory().LivePoolBlocks(p.CoreImageHandle());
  VOID *a1 = nullptr, *a2 = nullptr, *b1 = nullptr;
  {
    sim::Platform::ImageScope s(p, a);
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 10, &a1), EFI_SUCCESS);
    ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 10, &a2), EFI_SUCCESS);
    {
      sim::Platform::ImageScope inner(p, b);
      ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 10, &b1), EFI_SUCCESS);
    }
    // Leaving the inner scope brings back the image of the outer scope, not the core. Scopes
    // therefore have to end in the reverse order of their creation.
    EXPECT_EQ(p.CurrentImage(), a);
  }
  EXPECT_EQ(p.CurrentImage(), p.CoreImageHandle());
  EXPECT_EQ(p.Memory().LivePoolBlocks(a), 2u);
  EXPECT_EQ(p.Memory().LivePoolBlocks(b), 1u);
  ASSERT_EQ(bs->FreePool(a1), EFI_SUCCESS);  // freed by anyone: the block is gone
  EXPECT_EQ(p.Memory().LivePoolBlocks(a), 1u);
  // Ten bytes for the one block left: the byte count uses the requested size, like FindPoolBlock.
  EXPECT_EQ(p.Memory().LivePoolBytes(a), 10u);
  EXPECT_EQ(p.Memory().LivePoolBlocks(p.CoreImageHandle()), core_before);
}

TEST_F(MemoryTest, BuffersServicesReturnBelongToTheCallingImage) {
  EFI_HANDLE img = nullptr;
  int x = 0;
  ASSERT_EQ(bs->InstallProtocolInterface(&img, &kGuidA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  // The handle is created before the scope starts, so what is counted for `img` below comes from
  // the two service calls alone.
  sim::Platform::ImageScope s(p, img);
  UINTN n = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &n, &handles), EFI_SUCCESS);
  EFI_GUID** guids = nullptr;
  ASSERT_EQ(bs->ProtocolsPerHandle(img, &guids, &n), EFI_SUCCESS);
  // The handle array and the GUID array are a pool block each. The caller has to free both, and
  // the count returns to zero once it has.
  EXPECT_EQ(p.Memory().LivePoolBlocks(img), 2u);
  bs->FreePool(handles);
  bs->FreePool(guids);
  EXPECT_EQ(p.Memory().LivePoolBlocks(img), 0u);
}

// Leaves the address of its new block in the pointer that `ctx` points to, so the test can ask who
// owns it. A notification has no access to the fixture and reaches the services through
// Platform::Current().
VOID EFIAPI AllocatingNotify(EFI_EVENT, VOID* ctx) {
  VOID* b = nullptr;
  sim::Platform::Current().BootServices()->AllocatePool(EfiBootServicesData, 32, &b);
  *static_cast<VOID**>(ctx) = b;
}

TEST_F(MemoryTest, NotificationsAllocateForTheImageThatCreatedTheEvent) {
  EFI_HANDLE img = nullptr;
  int x = 0;
  ASSERT_EQ(bs->InstallProtocolInterface(&img, &kGuidA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  VOID* allocated = nullptr;
  EFI_EVENT ev = nullptr;
  {
    // The scope covers just the creation of the event. The core is current again when it is
    // signalled, so an owner of `img` can only come from the event.
    sim::Platform::ImageScope s(p, img);
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, AllocatingNotify, &allocated, &ev), EFI_SUCCESS);
  }
  ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);  // signalled by the core
  ASSERT_NE(allocated, nullptr);
  EXPECT_EQ(p.Memory().FindPoolBlock(allocated)->owner, img);
  // A count of one also shows that creating the event charged no pool block to the image.
  EXPECT_EQ(p.Memory().LivePoolBlocks(img), 1u);
}

// ---- Failure injection ---------------------------------------------------------------

struct FailCase {
  const char* name;
  // In order: how many matching allocations pass first, how many then fail, which allocation sites
  // match, and the image the plan is limited to, with null for no limit.
  sim::MemoryServices::FailurePlan plan;
  // Outcome of successive calls: 'P' AllocatePool, 'G' AllocatePages, 'L' LocateHandleBuffer,
  // 'E' CreateEvent; uppercase expected to succeed, lowercase expected to fail.
  const char* calls;
};

class FailureInjectionTest : public MemoryTest, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailureInjectionTest, FailsExactlyThePlannedAllocations) {
  int x = 0;
  EFI_HANDLE h = nullptr;
  // Done before the plan is set, so that LocateHandleBuffer has a handle to find and the
  // installation can't use up a planned failure.
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  p.Memory().SetFailurePlan(GetParam().plan);
  int i = 0;
  for (const char* c = GetParam().calls; *c; ++c, ++i) {
    SCOPED_TRACE(testing::Message() << "call " << i << " '" << *c << "'");
    const bool ok = std::isupper(static_cast<unsigned char>(*c));
    EFI_STATUS s;
    // The letter picks the service and its case the expected result. What a call obtains is
    // released at once, so a failure comes from the plan and not from a full arena.
    switch (std::toupper(static_cast<unsigned char>(*c))) {
      case 'P': {
        VOID* b = nullptr;
        s = bs->AllocatePool(EfiBootServicesData, 16, &b);
        if (s == EFI_SUCCESS) bs->FreePool(b);
        break;
      }
      case 'G': {
        EFI_PHYSICAL_ADDRESS a = 0;
        s = bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a);
        if (s == EFI_SUCCESS) bs->FreePages(a, 1);
        break;
      }
      case 'L': {
        UINTN n = 0;
        EFI_HANDLE* buf = nullptr;
        s = bs->LocateHandleBuffer(ByProtocol, &kGuidA, nullptr, &n, &buf);
        if (s == EFI_SUCCESS) bs->FreePool(buf);
        else EXPECT_EQ(buf, nullptr);
        break;
      }
      // 'E' ends up here. An event of type 0 needs no notification function, so the call depends
      // on nothing but the record made for the event.
      default: {
        EFI_EVENT ev = nullptr;
        s = bs->CreateEvent(0, 0, nullptr, nullptr, &ev);
        if (s == EFI_SUCCESS) bs->CloseEvent(ev);
        break;
      }
    }
    EXPECT_EQ(s, ok ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES);
  }
}

using MS = sim::MemoryServices;
// Only calls at a matching site use up the plan. In "AfterTwo" two pool calls pass, the third
// fails and the fourth passes again. In "PagesOnly" the two pool calls leave the failure for the
// first page call. "EventsOnlyWhenAsked" shows that the default sites leave out event records:
// both failures are still there for the two pool calls after the events. "InternalRecords" selects
// that site by name, and then the pool call passes and the event fails.
INSTANTIATE_TEST_SUITE_P(
    Plans, FailureInjectionTest,
    ::testing::Values(FailCase{"NextOne", {0, 1, MS::kDefaultFailSites, nullptr}, "pPP"},
                      FailCase{"AfterTwo", {2, 1, MS::kDefaultFailSites, nullptr}, "PPpP"},
                      FailCase{"AfterTwoForever", {2, UINT64_MAX, MS::kDefaultFailSites, nullptr}, "PGppgl"},
                      FailCase{"PagesOnly", {0, 1, MS::kSitePages, nullptr}, "PPgG"},
                      FailCase{"ServiceBuffers", {0, 1, MS::kSiteCallerBuffers, nullptr}, "PlL"},
                      FailCase{"EventsOnlyWhenAsked", {0, 2, MS::kDefaultFailSites, nullptr}, "EEppE"},
                      FailCase{"InternalRecords", {0, 1, MS::kSiteInternal, nullptr}, "PeE"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MemoryTest, FailurePlanCanBeLimitedToOneImage) {
  EFI_HANDLE a = nullptr, b = nullptr;
  int ia = 0, ib = 0;
  ASSERT_EQ(bs->InstallProtocolInterface(&a, &kGuidA, EFI_NATIVE_INTERFACE, &ia), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&b, &kGuidA, EFI_NATIVE_INTERFACE, &ib), EFI_SUCCESS);
  p.Memory().SetFailurePlan({0, 1, MS::kDefaultFailSites, a});
  VOID* buf = nullptr;
  {
    sim::Platform::ImageScope s(p, b);
    // An allocation by the other image succeeds and leaves the single planned failure in place for
    // `a`.
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buf), EFI_SUCCESS);
  }
  {
    sim::Platform::ImageScope s(p, a);
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buf), EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(bs->AllocatePool(EfiBootServicesData, 8, &buf), EFI_SUCCESS);
  }
  // Counts the failures that were really injected, so the successful calls before and after add
  // nothing.
  EXPECT_EQ(p.Memory().InjectedFailures(), 1u);
}

// ---- Pages ---------------------------------------------------------------------------

TEST_F(MemoryTest, AllocatePagesHonoursEachAllocateType) {
  EFI_PHYSICAL_ADDRESS any1 = 0, any2 = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 2, &any1), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &any2), EFI_SUCCESS);
  EXPECT_EQ(any1 % EFI_PAGE_SIZE, 0u);
  EXPECT_LT(any2, any1);  // top-down
  const uint64_t base = p.Memory().ArenaBase();

  // The limit is inclusive. Three pages below base + 0x11000 start at base + 0xE000 and end at
  // base + 0x10FFF, so the block has to touch the limit exactly.
  EFI_PHYSICAL_ADDRESS max = base + 0x10FFF;  // highest usable byte
  ASSERT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 3, &max), EFI_SUCCESS);
  EXPECT_LE(max + 3 * EFI_PAGE_SIZE - 1, base + 0x10FFF);
  EXPECT_EQ(max, base + 0x11000 - 3 * EFI_PAGE_SIZE);

  // The limit lies one byte below the arena, so no page fits under it.
  EFI_PHYSICAL_ADDRESS below = base - 1;
  EXPECT_EQ(bs->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &below), EFI_OUT_OF_RESOURCES);

  EFI_PHYSICAL_ADDRESS exact = base + 0x20000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 4, &exact), EFI_SUCCESS);
  EXPECT_EQ(exact, base + 0x20000);
  // The four pages at base + 0x20000 reach to base + 0x23FFF, so this address is the third of them
  // and already taken.
  EFI_PHYSICAL_ADDRESS again = base + 0x22000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &again), EFI_NOT_FOUND);
  EFI_PHYSICAL_ADDRESS outside = 0x1000;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &outside), EFI_NOT_FOUND);
  // An unaligned address gives EFI_NOT_FOUND here, while FreePages answers an unaligned address
  // with EFI_INVALID_PARAMETER.
  EFI_PHYSICAL_ADDRESS unaligned = base + 0x30010;
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiLoaderData, 1, &unaligned), EFI_NOT_FOUND);
  EXPECT_EQ(RawAllocatePages(bs, MaxAllocateType, EfiLoaderData, 1, &exact), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1, nullptr), EFI_INVALID_PARAMETER);
  EFI_PHYSICAL_ADDRESS huge = 0;
  // 2^40 pages are 2^52 bytes: far beyond the arena, yet the byte count still fits into 64 bits.
  EXPECT_EQ(bs->AllocatePages(AllocateAnyPages, EfiLoaderData, 1ULL << 40, &huge), EFI_OUT_OF_RESOURCES);
}

TEST_F(MemoryTest, FreePagesAcceptsOnlyAllocatedPageRanges) {
  const uint64_t base = p.Memory().ArenaBase();
  // A fixed address inside the arena lets the test take the same range again at the end.
  EFI_PHYSICAL_ADDRESS a = base + 0x40000;
  ASSERT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(a + 1, 1), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->FreePages(a + 3 * EFI_PAGE_SIZE, 2), EFI_NOT_FOUND);  // runs past the allocation
  EXPECT_EQ(bs->FreePages(a + EFI_PAGE_SIZE, 2), EFI_SUCCESS);         // the middle two
  // The page was freed by the call before, so it no longer belongs to an allocation, although its
  // neighbours still do.
  EXPECT_EQ(bs->FreePages(a + EFI_PAGE_SIZE, 1), EFI_NOT_FOUND);
  EXPECT_EQ(bs->FreePages(a, 1), EFI_SUCCESS);
  EXPECT_EQ(bs->FreePages(a + 3 * EFI_PAGE_SIZE, 1), EFI_SUCCESS);
  // The range is whole again and can be taken in one piece.
  EXPECT_EQ(bs->AllocatePages(AllocateAddress, EfiBootServicesData, 4, &a), EFI_SUCCESS);
  VOID* pool = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 16, &pool), EFI_SUCCESS);
  // Rounds the block's address down to its page. Pages that back the pool are not page
  // allocations, so FreePages must refuse them.
  EXPECT_EQ(bs->FreePages(reinterpret_cast<uintptr_t>(pool) & ~EFI_PAGE_MASK, 1), EFI_NOT_FOUND);
}

// ---- Memory map ----------------------------------------------------------------------

TEST_F(MemoryTest, MemoryMapCoversTheArenaWithTypedRanges) {
  EFI_PHYSICAL_ADDRESS rtpage = 0;
  // Two pages of a runtime type give the map a range whose type and attribute the loop below can
  // recognise.
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiRuntimeServicesData, 2, &rtpage), EFI_SUCCESS);
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 ver = 0;
  // With size 0 the call reports the needed size and the descriptor stride. The buffer then comes
  // from std::vector and not from AllocatePool, which could change the map between the two calls.
  ASSERT_EQ(bs->GetMemoryMap(&size, nullptr, &key, &dsize, &ver), EFI_BUFFER_TOO_SMALL);
  // The stride is larger than the struct, so a reader that steps by sizeof(EFI_MEMORY_DESCRIPTOR)
  // goes wrong at the second entry.
  EXPECT_GT(dsize, sizeof(EFI_MEMORY_DESCRIPTOR));
  std::vector<uint8_t> buf(size);
  ASSERT_EQ(bs->GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &dsize, &ver),
            EFI_SUCCESS);
  EXPECT_EQ(ver, 1u);
  uint64_t expect_next = p.Memory().ArenaBase();
  bool saw_runtime_page = false;
  for (UINTN off = 0; off < size; off += dsize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buf.data() + off, sizeof d);
    // Each range must start where the one before ended. Together with the check of the last end
    // below, this proves that the map is sorted and has neither gaps nor overlaps.
    EXPECT_EQ(d.PhysicalStart, expect_next);
    expect_next = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    // Tests whether the page lies inside the range and not whether it starts it, because a
    // descriptor may cover more than this one allocation.
    if (rtpage >= d.PhysicalStart && rtpage < expect_next) {
      EXPECT_EQ(d.Type, static_cast<UINT32>(EfiRuntimeServicesData));
      EXPECT_TRUE(d.Attribute & EFI_MEMORY_RUNTIME);
      saw_runtime_page = true;
    }
  }
  EXPECT_EQ(expect_next, p.Memory().ArenaBase() + p.Memory().ArenaSize());
  EXPECT_TRUE(saw_runtime_page);
  // Any change to the map changes the key.
  EFI_PHYSICAL_ADDRESS more = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &more), EFI_SUCCESS);
  // The new allocation may split a range and lengthen the map, so the buffer gets room for ten
  // more descriptors.
  UINTN size2 = buf.size() + 10 * dsize, key2 = 0;
  buf.resize(size2);
  ASSERT_EQ(bs->GetMemoryMap(&size2, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key2, &dsize, &ver),
            EFI_SUCCESS);
  EXPECT_NE(key2, key);
  EXPECT_EQ(bs->GetMemoryMap(nullptr, nullptr, &key, &dsize, &ver), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace simtest
