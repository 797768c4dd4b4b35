// The global coherency domain: the memory-space and I/O-space maps of the DXE
// services. Each map covers its whole address space with descriptors that are split
// where an operation starts or ends inside one and merged again with equal neighbours
// (same type, capabilities, attributes and owners) after every change.
//
// The arena is added at start as system memory (cacheable capabilities plus
// EFI_MEMORY_RUNTIME and the protection bits, attributes WB).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "uefi/DxeServices.h"

namespace sim {

class Platform;

class GcdServices {
 public:
  struct Entry {
    uint64_t base;
    uint64_t length;
    UINT32 type;
    uint64_t capabilities;
    uint64_t attributes;
    EFI_HANDLE image;
    EFI_HANDLE device;
  };

  // Capabilities the arena is added with.
  static constexpr uint64_t kArenaCapabilities = EFI_MEMORY_UC | EFI_MEMORY_WC | EFI_MEMORY_WT | EFI_MEMORY_WB |
                                                 EFI_MEMORY_WP | EFI_MEMORY_RP | EFI_MEMORY_XP | EFI_MEMORY_RO |
                                                 EFI_MEMORY_RUNTIME;

  GcdServices(Platform& platform, unsigned memory_address_bits);

  EFI_STATUS AddMemorySpace(UINT32 type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
  EFI_STATUS AllocateMemorySpace(UINT32 alloc_type, UINT32 type, UINTN alignment, UINT64 length,
                                 EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* desc) const;
  EFI_STATUS SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes);
  EFI_STATUS SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities);
  EFI_STATUS GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map);

  EFI_STATUS AddIoSpace(UINT32 type, EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS AllocateIoSpace(UINT32 alloc_type, UINT32 type, UINTN alignment, UINT64 length,
                             EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  EFI_STATUS GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR* desc) const;
  EFI_STATUS GetIoSpaceMap(UINTN* count, EFI_GCD_IO_SPACE_DESCRIPTOR** map);

  const std::vector<Entry>& MemoryMap() const { return memory_.entries; }
  const std::vector<Entry>& IoMap() const { return io_.entries; }

  static void FillTable(EFI_DXE_SERVICES& ds);

 private:
  struct Map {
    uint64_t limit;  // one past the highest address
    std::vector<Entry> entries;
    bool InRange(uint64_t base, uint64_t length) const;
    size_t Split(uint64_t address);  // index of the entry starting at address
    void Merge();
    // Indices [first, last) covering [base, base + length), after splitting.
    std::pair<size_t, size_t> Carve(uint64_t base, uint64_t length);
    size_t IndexOf(uint64_t address) const;
    bool AllFreeOfType(uint64_t base, uint64_t length, UINT32 type) const;
  };

  EFI_STATUS Allocate(Map& map, UINT32 alloc_type, UINT32 type, UINTN alignment, UINT64 length,
                      EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device);
  EFI_STATUS Free(Map& map, uint64_t base, uint64_t length);

  Platform& platform_;
  Map memory_;
  Map io_;
};

}  // namespace sim
