// Builds a HOB list as the pre-DXE phase would hand it over: a PHIT handoff HOB first,
// then the HOBs in the order they were added, then the end-of-list HOB. Every HOB the
// builder formats is padded to a multiple of 8 bytes. AddRaw() appends bytes exactly as
// given (a HOB whose length field is 0, a truncated HOB, ...) so tests can check that
// HOB walkers survive malformed lists.
//
// Publish() copies the list into arena memory (boot-services data) and, unless told
// otherwise, installs it as configuration table gEfiHobListGuid. A platform that is
// never given a HOB list simply has no such table.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/Hob.h"

namespace sim {

class Platform;

#define EFI_HOB_HANDOFF_TABLE_VERSION 0x0009
#define BOOT_WITH_FULL_CONFIGURATION 0x00

class HobBuilder {
 public:
  HobBuilder() = default;

  HobBuilder& SetBootMode(EFI_BOOT_MODE mode);
  // Data larger than a HOB can hold throws std::length_error.
  HobBuilder& AddGuidHob(const EFI_GUID& name, const void* data, size_t size);
  HobBuilder& AddFv(EFI_PHYSICAL_ADDRESS base, UINT64 length);
  HobBuilder& AddFv2(EFI_PHYSICAL_ADDRESS base, UINT64 length, const EFI_GUID& fv_name, const EFI_GUID& file_name);
  HobBuilder& AddFv3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authentication_status, bool extracted,
                     const EFI_GUID& fv_name, const EFI_GUID& file_name);
  HobBuilder& AddResource(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes,
                          EFI_PHYSICAL_ADDRESS start, UINT64 length, const EFI_GUID& owner = {});
  HobBuilder& AddMemoryAllocation(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type,
                                  const EFI_GUID& name = {});
  HobBuilder& AddCpu(UINT8 memory_bits, UINT8 io_bits);
  HobBuilder& AddRaw(const void* bytes, size_t size);
  // A bare generic header with the given type and length field, followed by `pad`
  // zero bytes.
  HobBuilder& AddRawHeader(UINT16 type, UINT16 length, size_t pad = 0);

  // The finished list as it would sit at `address`: PHIT, the HOBs, the end HOB.
  // `memory_bottom`/`memory_top` fill the PHIT memory fields.
  std::vector<uint8_t> Build(uint64_t address, uint64_t memory_bottom, uint64_t memory_top) const;
  size_t Size() const;
  // Zero bytes Publish() leaves after the end HOB.
  static constexpr size_t kTrailingZeros = 0x10000;

  // The HOBs of a list already published (every HOB after its PHIT, up to the end HOB or
  // a HOB shorter than its header) with the PHIT's boot mode, to extend and publish again.
  // Headers are copied out, so HOBs left unaligned by an odd raw length are read safely.
  static HobBuilder FromList(const void* list);

  // Copies the list into the platform's arena; installs gEfiHobListGuid when `install`.
  // Returns the list's address, or nullptr when the arena has no room.
  void* Publish(Platform& platform, bool install = true) const;

 private:
  HobBuilder& Append(const void* bytes, size_t size, bool pad);

  EFI_BOOT_MODE boot_mode_ = BOOT_WITH_FULL_CONFIGURATION;
  std::vector<uint8_t> body_;
};

}  // namespace sim
