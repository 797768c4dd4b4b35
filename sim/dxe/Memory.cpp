/*
 * Hands out pages and pool from one mapping below 4 GiB and reports it as a UEFI memory map. Two
 * address-keyed maps, of free and of used page ranges, together cover the arena; AllocPagesRaw
 * moves ranges from the first to the second, ReleasePagesRaw moves them back, and both bump the
 * map key. Pool sits on top: PoolAlloc cuts blocks out of page chunks, and FreePool returns a
 * chunk's pages once its last block is gone. Drivers come in through static entries that look up
 * the current Platform, and their allocation requests pass the failure plan before reaching the
 * allocators.
 */
#include "sim/dxe/Memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "sim/dxe/Platform.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif
#if defined(SIM_ASAN)
#include <sanitizer/asan_interface.h>
#define SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define SIM_POISON(p, n) ((void)(p), (void)(n))
#define SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace sim {

namespace {

constexpr uint64_t kPage = EFI_PAGE_SIZE;
constexpr uint64_t kPoolChunkPages = 16;
constexpr uint64_t kPoolGap = 8;  // poisoned bytes after every pool block
constexpr uint64_t k4G = 1ULL << 32;

void* Ptr(uint64_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }

// Maps `bytes` of anonymous memory entirely below 4 GiB.
uint64_t MapBelow4G(uint64_t bytes) {
  // MAP_32BIT asks Linux for a low address but can fail when that region is crowded, so the result
  // is checked and a scan in 64 MiB steps from 256 MiB follows. Returns 0 when nothing fits.
  const int prot = PROT_READ | PROT_WRITE;
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void* p = mmap(nullptr, bytes, prot, flags | MAP_32BIT, -1, 0);
  if (p != MAP_FAILED) {
    auto a = reinterpret_cast<uintptr_t>(p);
    if (a + bytes <= k4G) return a;
    munmap(p, bytes);
  }
  // Hinted mappings, low to high, refusing to replace anything that is there.
  for (uint64_t hint = 0x10000000; hint + bytes <= k4G; hint += 0x04000000) {
    p = mmap(Ptr(hint), bytes, prot, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == MAP_FAILED) continue;
    auto a = reinterpret_cast<uintptr_t>(p);
    if (a == hint && a + bytes <= k4G) return a;
    munmap(p, bytes);  // a kernel without MAP_FIXED_NOREPLACE took it as a hint
  }
  return 0;
}

bool IsRuntimeType(UINT32 t) { return t == EfiRuntimeServicesCode || t == EfiRuntimeServicesData; }

}  // namespace

// Values from EfiMaxMemoryType up to 0x6FFFFFFF are undefined and refused; 0x70000000 and above is
// the range UEFI leaves to OEMs and OS loaders. Conventional, persistent and unaccepted memory
// describe memory that nobody has allocated, so they cannot be requested.
bool IsAllocatableMemoryType(UINT32 t) {
  if (t >= EfiMaxMemoryType && t < 0x70000000U) return false;
  return t != EfiConventionalMemory && t != EfiPersistentMemory && t != EfiUnacceptedMemoryType;
}

MemoryServices::MemoryServices(Platform& platform, uint64_t arena_bytes) : platform_(platform) {
  // Rounds up to whole pages with a floor of 64: 300,000 bytes become 74 pages (303,104 bytes),
  // while 1 byte becomes 64 pages.
  size_ = std::max<uint64_t>((arena_bytes + kPage - 1) & ~(kPage - 1), 64 * kPage);
  if (size_ >= k4G) throw std::invalid_argument("arena must be smaller than 4 GiB");
  base_ = MapBelow4G(size_);
  if (base_ == 0) throw std::runtime_error("cannot map the firmware arena below 4 GiB");
  free_pages_[base_] = size_ / kPage;
  // The arena starts fully poisoned; the allocators open just the bytes they hand out.
  SIM_POISON(Ptr(base_), size_);
}

MemoryServices::~MemoryServices() {
  // Poison marks belong to addresses, not to the mapping, so they must be cleared first; otherwise
  // whatever is mapped here next would trigger false reports.
  SIM_UNPOISON(Ptr(base_), size_);
  munmap(Ptr(base_), size_);
}

bool MemoryServices::InArena(const void* p, size_t n) const {
  auto a = reinterpret_cast<uintptr_t>(p);
  // Compares by subtraction so that a huge n cannot wrap a + n. The n <= size_ test has to come
  // before size_ - n is formed.
  return a >= base_ && n <= size_ && a - base_ <= size_ - n;
}

// ---- Failure injection ---------------------------------------------------------------

void MemoryServices::FailNextAllocations(uint64_t n, unsigned sites) { plan_ = {0, n, sites, nullptr}; }

void MemoryServices::FailAllocationsAfter(uint64_t successes, uint64_t failures, unsigned sites) {
  plan_ = {successes, failures, sites, nullptr};
}

// Requests from other sites or other images leave the plan untouched. A matching request first
// uses up skip, then count: skip 2 and count 1 lets two pass, fails the third and lets later ones
// through. A count of UINT64_MAX is not decremented, so it fails matching requests until the plan
// is replaced or cleared.
bool MemoryServices::ShouldFail(unsigned site) {
  if (plan_.count == 0 || (plan_.sites & site) == 0) return false;
  if (plan_.image != nullptr && plan_.image != platform_.CurrentImage()) return false;
  if (plan_.skip > 0) {
    --plan_.skip;
    return false;
  }
  if (plan_.count != UINT64_MAX) --plan_.count;
  ++injected_;
  return true;
}

// ---- Pages ---------------------------------------------------------------------------

std::optional<uint64_t> MemoryServices::AllocPagesRaw(UINT32 how, uint64_t arg, uint64_t pages, UINT32 type,
                                                      EFI_HANDLE owner, bool pool) {
  // Bounding pages by the arena size also keeps pages * kPage from overflowing.
  if (pages == 0 || pages > size_ / kPage) return std::nullopt;
  const uint64_t bytes = pages * kPage;
  std::optional<uint64_t> found;
  if (how == AllocateAddress) {
    // upper_bound gives the first range starting after arg, so the one before it is the sole
    // candidate that can contain arg.
    auto it = free_pages_.upper_bound(arg);
    if (it != free_pages_.begin()) {
      --it;
      uint64_t end = it->first + it->second * kPage;
      if (arg >= it->first && arg <= end && end - arg >= bytes) found = arg;
    }
  } else {
    // Top-down: the highest free range that fits below the limit.
    uint64_t limit = how == AllocateMaxAddress ? arg : UINT64_MAX;  // highest usable byte
    for (auto it = free_pages_.rbegin(); it != free_pages_.rend(); ++it) {
      uint64_t start = it->first;
      uint64_t end = start + it->second * kPage;  // exclusive
      if (limit != UINT64_MAX) {
        // A range starting above the limit cannot help, but lower ones still can, so the scan goes
        // on downwards.
        if (start > limit) continue;
        // The limit is the last usable byte, so one is added before rounding down: 0x12345678
        // gives an exclusive end of 0x12345000. If that lands at or below start, the end > start
        // test below rejects the range before the subtraction can wrap.
        uint64_t cap = ((limit + 1) & ~(kPage - 1));  // exclusive, page aligned
        end = std::min(end, cap);
      }
      if (end > start && end - start >= bytes) {
        found = end - bytes;
        break;
      }
    }
  }
  if (!found) return std::nullopt;
  uint64_t a = *found;
  // Carve [a, a + bytes) out of its free range.
  auto it = std::prev(free_pages_.upper_bound(a));
  uint64_t fstart = it->first, fend = it->first + it->second * kPage;
  free_pages_.erase(it);
  // Whatever is left on either side goes back as its own free range. Taking 4 pages from 16 free
  // ones at 0x10000 gives a = 0x1C000, leaving 12 pages at 0x10000 and nothing above.
  if (fstart < a) free_pages_[fstart] = (a - fstart) / kPage;
  if (a + bytes < fend) free_pages_[a + bytes] = (fend - a - bytes) / kPage;
  used_pages_[a] = {pages, type, owner, pool};
  ++map_key_;
  // Pool pages stay poisoned here; PoolAlloc opens them block by block, so the gaps between blocks
  // remain guarded.
  if (!pool) SIM_UNPOISON(Ptr(a), bytes);
  return a;
}

// Expects a page-aligned range that is wholly in use, since it does no checking: FreePages
// validates beforehand, and FreePool passes a chunk exactly as it was allocated.
void MemoryServices::ReleasePagesRaw(uint64_t base, uint64_t pages) {
  const uint64_t bytes = pages * kPage;
  // Split the used ranges at base and base + bytes, then drop those inside.
  auto split = [&](uint64_t at) {
    // Cuts the used range that strictly contains `at` in two, both halves keeping type and owner.
    // Freeing 1 page at 0x2000 from 4 pages at 0x1000 splits at 0x2000 and 0x3000, so only the
    // middle entry is erased, and pages 0x1000 and 0x3000 to 0x4FFF stay allocated.
    auto it = used_pages_.upper_bound(at);
    if (it == used_pages_.begin()) return;
    --it;
    uint64_t s = it->first, e = s + it->second.pages * kPage;
    if (at > s && at < e) {
      PageRange tail = it->second;
      tail.pages = (e - at) / kPage;
      it->second.pages = (at - s) / kPage;
      used_pages_[at] = tail;
    }
  };
  split(base);
  split(base + bytes);
  for (auto it = used_pages_.lower_bound(base); it != used_pages_.end() && it->first < base + bytes;)
    it = used_pages_.erase(it);
  SIM_POISON(Ptr(base), bytes);
  // Return to the free map, merging with neighbours.
  uint64_t s = base, e = base + bytes;
  auto next = free_pages_.lower_bound(s);
  if (next != free_pages_.end() && next->first == e) {
    e += next->second * kPage;
    // erase returns the following entry, which keeps `next` valid for finding the left neighbour.
    next = free_pages_.erase(next);
  }
  if (next != free_pages_.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second * kPage == s) {
      s = prev->first;
      free_pages_.erase(prev);
    }
  }
  free_pages_[s] = (e - s) / kPage;
  ++map_key_;
}

EFI_STATUS MemoryServices::AllocatePages(UINT32 type, UINT32 memory_type, UINTN pages,
                                         EFI_PHYSICAL_ADDRESS* memory) {
  if (type >= MaxAllocateType || memory == nullptr || !IsAllocatableMemoryType(memory_type))
    return EFI_INVALID_PARAMETER;
  if (pages == 0) return EFI_INVALID_PARAMETER;
  uint64_t arg = 0;
  if (type == AllocateAddress) {
    arg = *memory;
    // A misaligned fixed address is reported as not available rather than as a bad parameter.
    if (arg & EFI_PAGE_MASK) return EFI_NOT_FOUND;
  } else if (type == AllocateMaxAddress) {
    arg = *memory;
  }
  if (pages > size_ / kPage) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  // Requests rejected above do not use up the failure plan. Past this point `*memory` is written
  // only on success.
  if (ShouldFail(kSitePages)) return EFI_OUT_OF_RESOURCES;
  auto a = AllocPagesRaw(type, arg, pages, memory_type, platform_.CurrentImage(), false);
  if (!a) return type == AllocateAddress ? EFI_NOT_FOUND : EFI_OUT_OF_RESOURCES;
  *memory = *a;
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  if (memory & EFI_PAGE_MASK) return EFI_INVALID_PARAMETER;
  if (pages == 0 || pages > size_ / kPage) return EFI_NOT_FOUND;
  const uint64_t end = memory + pages * kPage;
  if (memory < base_ || end > base_ + size_ || end < memory) return EFI_NOT_FOUND;
  // Every page of the range must belong to a page allocation (not pool pages).
  uint64_t at = memory;
  // Starts at the last used range beginning at or before `memory` and walks upwards. The range may
  // span several adjacent allocations or part of one, but a hole or a pool page anywhere in it
  // refuses the whole call before anything is released.
  auto it = used_pages_.upper_bound(at);
  if (it == used_pages_.begin()) return EFI_NOT_FOUND;
  --it;
  while (at < end) {
    if (it == used_pages_.end() || it->first > at) return EFI_NOT_FOUND;
    uint64_t e = it->first + it->second.pages * kPage;
    if (e <= at || it->second.pool) return EFI_NOT_FOUND;
    at = e;
    ++it;
  }
  ReleasePagesRaw(memory, pages);
  return EFI_SUCCESS;
}

void* MemoryServices::AllocateInternalPages(UINT32 memory_type, size_t pages) {
  auto a = AllocPagesRaw(AllocateAnyPages, 0, pages, memory_type, platform_.CoreImageHandle(), false);
  if (!a) return nullptr;
  std::memset(Ptr(*a), 0, pages * kPage);
  return Ptr(*a);
}

size_t MemoryServices::LivePages(EFI_HANDLE image) const {
  size_t n = 0;
  // Pool chunks are left out because their pages belong to the core image, whoever owns the blocks
  // inside; LivePoolBlocks and LivePoolBytes count those by owner.
  for (const auto& [a, r] : used_pages_)
    if (!r.pool && r.owner == image) n += r.pages;
  return n;
}

// ---- Pool ----------------------------------------------------------------------------

EFI_STATUS MemoryServices::PoolAlloc(UINT32 type, size_t size, EFI_HANDLE owner, void** out) {
  // Also keeps the rounding below from overflowing.
  if (size > size_) return EFI_OUT_OF_RESOURCES;
  // Spans are multiples of 8 and chunks start on a page, so blocks stay 8-byte aligned. A 13-byte
  // request takes 16 + 8 = 24 bytes, of which only 13 are unpoisoned. A zero-byte request still
  // takes 8 and so gets an address of its own.
  const uint64_t span = ((size + 7) & ~7ULL) + kPoolGap;
  // First fit among chunks of the same memory type. Types never share a chunk, because the memory
  // map reports a type per page range.
  for (auto& [cbase, c] : chunks_) {
    if (c.type != type) continue;
    for (auto fit = c.free.begin(); fit != c.free.end(); ++fit) {
      if (fit->second < span) continue;
      uint64_t a = fit->first, len = fit->second;
      c.free.erase(fit);
      if (len > span) c.free[a + span] = len - span;
      ++c.live;
      blocks_[a] = {size, span, type, owner, cbase};
      SIM_UNPOISON(Ptr(a), size);
      *out = Ptr(a);
      return EFI_SUCCESS;
    }
  }
  // A block too big for 16 pages gets a chunk sized for it: 70,000 bytes need a span of 70,008,
  // hence 18 pages, with the remaining 3,720 bytes free for later blocks. A new chunk adds pages
  // and so changes the map key, while a block from an existing chunk does not.
  uint64_t pages = std::max<uint64_t>(kPoolChunkPages, (span + kPage - 1) / kPage);
  auto cbase = AllocPagesRaw(AllocateAnyPages, 0, pages, type, platform_.CoreImageHandle(), true);
  if (!cbase) return EFI_OUT_OF_RESOURCES;
  Chunk c{pages * kPage, type, {}, 1};
  if (c.size > span) c.free[*cbase + span] = c.size - span;
  chunks_[*cbase] = std::move(c);
  blocks_[*cbase] = {size, span, type, owner, *cbase};
  SIM_UNPOISON(Ptr(*cbase), size);
  *out = Ptr(*cbase);
  return EFI_SUCCESS;
}

EFI_STATUS MemoryServices::AllocatePool(UINT32 pool_type, UINTN size, VOID** buffer, unsigned site) {
  if (buffer == nullptr || !IsAllocatableMemoryType(pool_type)) return EFI_INVALID_PARAMETER;
  if (ShouldFail(site)) return EFI_OUT_OF_RESOURCES;
  return PoolAlloc(pool_type, size, platform_.CurrentImage(), buffer);
}

void* MemoryServices::AllocateInternal(UINT32 pool_type, size_t size) {
  void* p = nullptr;
  if (PoolAlloc(pool_type, size, platform_.CoreImageHandle(), &p) != EFI_SUCCESS) return nullptr;
  std::memset(p, 0, size);
  return p;
}

EFI_STATUS MemoryServices::FreePool(VOID* buffer) {
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Only the exact start of a live block is accepted, so an interior pointer or a second free of
  // the same block returns EFI_INVALID_PARAMETER.
  auto it = blocks_.find(reinterpret_cast<uintptr_t>(buffer));
  if (it == blocks_.end()) return EFI_INVALID_PARAMETER;
  const uint64_t a = it->first;
  // Copied because the entry is erased next, while its span and chunk are still needed.
  const Block b = it->second;
  blocks_.erase(it);
  SIM_POISON(Ptr(a), b.span);
  Chunk& c = chunks_.at(b.chunk);
  // Return the span to the chunk, merging with free neighbours.
  uint64_t s = a, e = a + b.span;
  auto next = c.free.lower_bound(s);
  if (next != c.free.end() && next->first == e) {
    e += next->second;
    next = c.free.erase(next);
  }
  if (next != c.free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == s) {
      s = prev->first;
      c.free.erase(prev);
    }
  }
  c.free[s] = e - s;
  // The last block out gives the whole chunk back. Its size is read before chunks_.erase, which
  // ends the life of `c`.
  if (--c.live == 0) {
    uint64_t pages = c.size / kPage;
    uint64_t cbase = b.chunk;
    chunks_.erase(cbase);
    ReleasePagesRaw(cbase, pages);
  }
  return EFI_SUCCESS;
}

size_t MemoryServices::LivePoolBlocks(EFI_HANDLE image) const {
  size_t n = 0;
  for (const auto& [a, b] : blocks_)
    if (b.owner == image) ++n;
  return n;
}

size_t MemoryServices::LivePoolBytes(EFI_HANDLE image) const {
  size_t n = 0;
  for (const auto& [a, b] : blocks_)
    if (b.owner == image) n += b.size;
  return n;
}

std::optional<MemoryServices::PoolBlockInfo> MemoryServices::FindPoolBlock(const void* p) const {
  auto it = blocks_.find(reinterpret_cast<uintptr_t>(p));
  if (it == blocks_.end()) return std::nullopt;
  return PoolBlockInfo{it->second.size, it->second.type, it->second.owner};
}

// ---- Memory map ----------------------------------------------------------------------

EFI_STATUS MemoryServices::GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key,
                                        UINTN* descriptor_size, UINT32* descriptor_version) {
  if (map_size == nullptr) return EFI_INVALID_PARAMETER;
  struct Range {
    uint64_t base, pages;
    UINT32 type;
  };
  std::vector<Range> ranges;
  for (const auto& [a, p] : free_pages_) ranges.push_back({a, p, EfiConventionalMemory});
  for (const auto& [a, r] : used_pages_) ranges.push_back({a, r.pages, r.type});
  // Free ranges were appended before used ones, so they need sorting by address before neighbours
  // can be merged.
  std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) { return x.base < y.base; });
  std::vector<Range> merged;
  for (const auto& r : ranges) {
    // Merging looks at type and adjacency alone; owner and the pool flag do not show in the map.
    if (!merged.empty() && merged.back().type == r.type && merged.back().base + merged.back().pages * kPage == r.base)
      merged.back().pages += r.pages;
    else
      merged.push_back(r);
  }
  const UINTN needed = merged.size() * kDescriptorSize;
  if (descriptor_size) *descriptor_size = kDescriptorSize;
  if (descriptor_version) *descriptor_version = 1;
  // The size check comes before the null checks, so the usual first call with size 0 and a null
  // map learns the size needed, and the descriptor size if it asked for it.
  if (*map_size < needed) {
    *map_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (map == nullptr || descriptor_size == nullptr || descriptor_version == nullptr || map_key == nullptr)
    return EFI_INVALID_PARAMETER;
  auto* out = reinterpret_cast<uint8_t*>(map);
  for (size_t i = 0; i < merged.size(); ++i) {
    EFI_MEMORY_DESCRIPTOR d{};
    d.Type = merged[i].type;
    d.PhysicalStart = merged[i].base;
    d.VirtualStart = 0;
    d.NumberOfPages = merged[i].pages;
    d.Attribute = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB;
    if (IsRuntimeType(d.Type)) d.Attribute |= EFI_MEMORY_RUNTIME;
    // The stride is larger than the structure, so the bytes after each descriptor are cleared
    // instead of leaking old buffer contents.
    std::memset(out + i * kDescriptorSize, 0, kDescriptorSize);
    std::memcpy(out + i * kDescriptorSize, &d, sizeof d);
  }
  *map_size = needed;
  *map_key = map_key_;
  return EFI_SUCCESS;
}

// ---- EFIAPI entries ------------------------------------------------------------------

namespace {

// Table entries are plain C functions with no object argument, so these wrappers find the live
// platform themselves. The enums are passed on as UINT32 so the range checks work on plain
// numbers.
SIM_ENUM_ARGS EFI_STATUS EFIAPI BsAllocatePages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                                EFI_PHYSICAL_ADDRESS* memory) {
  return Platform::Current().Memory().AllocatePages(static_cast<UINT32>(type), static_cast<UINT32>(memory_type),
                                                    pages, memory);
}
EFI_STATUS EFIAPI BsFreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages) {
  return Platform::Current().Memory().FreePages(memory, pages);
}
EFI_STATUS EFIAPI BsGetMemoryMap(UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize, UINT32* ver) {
  return Platform::Current().Memory().GetMemoryMap(size, map, key, dsize, ver);
}
SIM_ENUM_ARGS EFI_STATUS EFIAPI BsAllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) {
  return Platform::Current().Memory().AllocatePool(static_cast<UINT32>(type), size, buffer);
}
EFI_STATUS EFIAPI BsFreePool(VOID* buffer) { return Platform::Current().Memory().FreePool(buffer); }

}  // namespace

void MemoryServices::FillTable(EFI_BOOT_SERVICES& bs) {
  bs.AllocatePages = BsAllocatePages;
  bs.FreePages = BsFreePages;
  bs.GetMemoryMap = BsGetMemoryMap;
  bs.AllocatePool = BsAllocatePool;
  bs.FreePool = BsFreePool;
}

}  // namespace sim
