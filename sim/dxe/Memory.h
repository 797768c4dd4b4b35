// Firmware memory of the virtual platform: one arena below 4 GiB from which pages and
// pool are handed out, so that addresses the drivers store in 32-bit fields are real
// host addresses. Physical address == host virtual address.
//
// Pages are allocated top-down like real firmware; pool blocks are carved from
// pool pages of the block's memory type, 8-byte aligned, with a poisoned gap after
// each block when AddressSanitizer is on (free memory is poisoned as well), so an
// overrun or a use after FreePool in driver code is reported where it happens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "uefi/SystemTable.h"

namespace sim {

class Platform;

class MemoryServices {
 public:
  // Where an allocation comes from, for failure injection.
  enum AllocSite : unsigned {
    kSitePool = 1,           // AllocatePool
    kSitePages = 2,          // AllocatePages
    kSiteCallerBuffers = 4,  // buffers a service allocates for its caller (LocateHandleBuffer, ...)
    kSiteInternal = 8,       // the platform's own records (events, handles, table arrays)
  };
  static constexpr unsigned kDefaultFailSites = kSitePool | kSitePages | kSiteCallerBuffers;

  // Allocations skip `skip` matching requests, then fail `count` of them. `image`
  // restricts the plan to allocations made while that image is current.
  struct FailurePlan {
    uint64_t skip = 0;
    uint64_t count = 0;
    unsigned sites = kDefaultFailSites;
    EFI_HANDLE image = nullptr;
  };

  struct PoolBlockInfo {
    size_t size;
    UINT32 type;
    EFI_HANDLE owner;
  };

  // Stride of the descriptors GetMemoryMap returns; larger than the structure, as on
  // real firmware, so callers that step by sizeof are caught.
  static constexpr UINTN kDescriptorSize = 48;

  MemoryServices(Platform& platform, uint64_t arena_bytes);
  ~MemoryServices();
  MemoryServices(const MemoryServices&) = delete;
  MemoryServices& operator=(const MemoryServices&) = delete;

  uint64_t ArenaBase() const { return base_; }
  uint64_t ArenaSize() const { return size_; }
  bool InArena(const void* p, size_t n = 1) const;

  // Boot-service semantics (the EFIAPI entries call these).
  EFI_STATUS AllocatePool(UINT32 pool_type, UINTN size, VOID** buffer, unsigned site = kSitePool);
  EFI_STATUS FreePool(VOID* buffer);
  EFI_STATUS AllocatePages(UINT32 type, UINT32 memory_type, UINTN pages, EFI_PHYSICAL_ADDRESS* memory);
  EFI_STATUS FreePages(EFI_PHYSICAL_ADDRESS memory, UINTN pages);
  EFI_STATUS GetMemoryMap(UINTN* map_size, EFI_MEMORY_DESCRIPTOR* map, UINTN* map_key, UINTN* descriptor_size,
                          UINT32* descriptor_version);
  UINTN MapKey() const { return map_key_; }

  // The platform's own memory (tables, arrays, HOB list): owned by the core image,
  // never failure-injected. Returns nullptr when the arena is full.
  void* AllocateInternal(UINT32 pool_type, size_t size);
  void* AllocateInternalPages(UINT32 memory_type, size_t pages);

  // What tests look at.
  size_t LivePoolBlocks() const { return blocks_.size(); }
  size_t LivePoolBlocks(EFI_HANDLE image) const;
  size_t LivePoolBytes(EFI_HANDLE image) const;
  size_t LivePages(EFI_HANDLE image) const;
  std::optional<PoolBlockInfo> FindPoolBlock(const void* p) const;

  // Failure injection.
  void FailNextAllocations(uint64_t n, unsigned sites = kDefaultFailSites);
  void FailAllocationsAfter(uint64_t successes, uint64_t failures = UINT64_MAX,
                            unsigned sites = kDefaultFailSites);
  void SetFailurePlan(const FailurePlan& plan) { plan_ = plan; }
  void ClearFailurePlan() { plan_ = {}; }
  uint64_t InjectedFailures() const { return injected_; }
  // True when an allocation at `site` is to fail now (consumes the plan).
  bool ShouldFail(unsigned site);

  static void FillTable(EFI_BOOT_SERVICES& bs);

 private:
  struct PageRange {
    uint64_t pages;
    UINT32 type;
    EFI_HANDLE owner;
    bool pool;  // pool pages: not freeable through FreePages
  };
  struct Chunk {
    uint64_t size;
    UINT32 type;
    std::map<uint64_t, uint64_t> free;  // address -> bytes
    size_t live = 0;
  };
  struct Block {
    size_t size;
    size_t span;  // bytes taken from the chunk (size rounded up plus the gap)
    UINT32 type;
    EFI_HANDLE owner;
    uint64_t chunk;
  };

  std::optional<uint64_t> AllocPagesRaw(UINT32 how, uint64_t limit_or_addr, uint64_t pages, UINT32 type,
                                        EFI_HANDLE owner, bool pool);
  void ReleasePagesRaw(uint64_t base, uint64_t pages);
  EFI_STATUS PoolAlloc(UINT32 type, size_t size, EFI_HANDLE owner, void** out);

  Platform& platform_;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  std::map<uint64_t, uint64_t> free_pages_;  // base -> pages
  std::map<uint64_t, PageRange> used_pages_;
  std::map<uint64_t, Chunk> chunks_;
  std::map<uint64_t, Block> blocks_;
  UINTN map_key_ = 1;
  FailurePlan plan_;
  uint64_t injected_ = 0;
};

// True for the memory types AllocatePool and AllocatePages accept.
bool IsAllocatableMemoryType(UINT32 type);

}  // namespace sim
