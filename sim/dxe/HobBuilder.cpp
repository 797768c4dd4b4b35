/*
 * Assembles a hand-off block (HOB) list in memory. The Add methods append finished HOBs to body_
 * in call order and return the builder for chaining; Build then wraps the body between a hand-off
 * HOB and an end HOB. Publish allocates pages, builds the list for their address and can register
 * it as a configuration table. FromList goes the other way and turns an existing list back into a
 * builder that can be extended and published again.
 */
#include "sim/dxe/HobBuilder.h"

#include <cstring>
#include <stdexcept>

#include "sim/dxe/Platform.h"

namespace sim {

namespace {

template <typename T>
T Header(UINT16 type) {
  // HobLength counts sizeof(T) alone, not bytes that Append pads on. T therefore needs a size that
  // is a multiple of 8, or a walk would step into the padding.
  T h{};
  h.Header.HobType = type;
  h.Header.HobLength = static_cast<UINT16>(sizeof(T));
  return h;
}

}  // namespace

HobBuilder& HobBuilder::Append(const void* bytes, size_t size, bool pad) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  // The bytes must not point into body_ itself, since a vector cannot insert a range of its own
  // elements.
  body_.insert(body_.end(), p, p + size);
  // Pads the HOB itself, not the list: after an odd-length raw HOB the next HOB follows
  // directly (unaligned), with no zero gap a walk would stop at.
  if (pad) body_.insert(body_.end(), (8 - size % 8) % 8, 0);
  return *this;
}

HobBuilder& HobBuilder::SetBootMode(EFI_BOOT_MODE mode) {
  boot_mode_ = mode;
  return *this;
}

HobBuilder& HobBuilder::AddGuidHob(const EFI_GUID& name, const void* data, size_t size) {
  // Rounds up to a multiple of 8 and counts the padding in the HOB length: 5 data bytes give 24 +
  // 5 = 29, rounded to 32, so a reader sees 8 data bytes, the last three zero.
  const size_t total = (sizeof(EFI_HOB_GUID_TYPE) + size + 7) & ~size_t{7};
  // 0xFFF8 is the largest multiple of 8 that a 16-bit length can hold.
  if (total > 0xFFF8) throw std::length_error("GUID HOB data too large for a 16-bit HOB length");
  EFI_HOB_GUID_TYPE h{};
  h.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  h.Header.HobLength = static_cast<UINT16>(total);
  h.Name = name;
  std::vector<uint8_t> hob(total, 0);
  std::memcpy(hob.data(), &h, sizeof h);
  // With a size of 0 the data pointer may be null, which memcpy does not allow.
  if (size) std::memcpy(hob.data() + sizeof h, data, size);
  return Append(hob.data(), hob.size(), false);
}

HobBuilder& HobBuilder::AddFv(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  auto h = Header<EFI_HOB_FIRMWARE_VOLUME>(EFI_HOB_TYPE_FV);
  h.BaseAddress = base;
  h.Length = length;
  return Append(&h, sizeof h, true);
}

HobBuilder& HobBuilder::AddFv2(EFI_PHYSICAL_ADDRESS base, UINT64 length, const EFI_GUID& fv_name,
                               const EFI_GUID& file_name) {
  auto h = Header<EFI_HOB_FIRMWARE_VOLUME2>(EFI_HOB_TYPE_FV2);
  h.BaseAddress = base;
  h.Length = length;
  h.FvName = fv_name;
  h.FileName = file_name;
  return Append(&h, sizeof h, true);
}

HobBuilder& HobBuilder::AddFv3(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT32 authentication_status,
                               bool extracted, const EFI_GUID& fv_name, const EFI_GUID& file_name) {
  auto h = Header<EFI_HOB_FIRMWARE_VOLUME3>(EFI_HOB_TYPE_FV3);
  h.BaseAddress = base;
  h.Length = length;
  h.AuthenticationStatus = authentication_status;
  h.ExtractedFv = extracted ? TRUE : FALSE;
  h.FvName = fv_name;
  h.FileName = file_name;
  return Append(&h, sizeof h, true);
}

HobBuilder& HobBuilder::AddResource(EFI_RESOURCE_TYPE type, EFI_RESOURCE_ATTRIBUTE_TYPE attributes,
                                    EFI_PHYSICAL_ADDRESS start, UINT64 length, const EFI_GUID& owner) {
  auto h = Header<EFI_HOB_RESOURCE_DESCRIPTOR>(EFI_HOB_TYPE_RESOURCE_DESCRIPTOR);
  h.Owner = owner;
  h.ResourceType = type;
  h.ResourceAttribute = attributes;
  h.PhysicalStart = start;
  h.ResourceLength = length;
  return Append(&h, sizeof h, true);
}

HobBuilder& HobBuilder::AddMemoryAllocation(EFI_PHYSICAL_ADDRESS base, UINT64 length, EFI_MEMORY_TYPE type,
                                            const EFI_GUID& name) {
  auto h = Header<EFI_HOB_MEMORY_ALLOCATION>(EFI_HOB_TYPE_MEMORY_ALLOCATION);
  h.AllocDescriptor.Name = name;
  h.AllocDescriptor.MemoryBaseAddress = base;
  h.AllocDescriptor.MemoryLength = length;
  h.AllocDescriptor.MemoryType = type;
  return Append(&h, sizeof h, true);
}

// Both values are address widths in bits, not sizes in bytes.
HobBuilder& HobBuilder::AddCpu(UINT8 memory_bits, UINT8 io_bits) {
  auto h = Header<EFI_HOB_CPU>(EFI_HOB_TYPE_CPU);
  h.SizeOfMemorySpace = memory_bits;
  h.SizeOfIoSpace = io_bits;
  return Append(&h, sizeof h, true);
}

HobBuilder& HobBuilder::AddRaw(const void* bytes, size_t size) { return Append(bytes, size, false); }

// The length is stored as given and not checked against the bytes added, which are the header plus
// pad zeros. Length 24 with pad 16 agrees; length 0 makes a walk such as FromList stop here.
HobBuilder& HobBuilder::AddRawHeader(UINT16 type, UINT16 length, size_t pad) {
  EFI_HOB_GENERIC_HEADER h{type, length, 0};
  Append(&h, sizeof h, false);
  body_.insert(body_.end(), pad, 0);
  return *this;
}

size_t HobBuilder::Size() const {
  return sizeof(EFI_HOB_HANDOFF_INFO_TABLE) + body_.size() + sizeof(EFI_HOB_GENERIC_HEADER);
}

// The hand-off HOB holds absolute addresses derived from address, so the result is valid only when
// copied to that place.
std::vector<uint8_t> HobBuilder::Build(uint64_t address, uint64_t memory_bottom, uint64_t memory_top) const {
  std::vector<uint8_t> out(Size(), 0);
  auto phit = Header<EFI_HOB_HANDOFF_INFO_TABLE>(EFI_HOB_TYPE_HANDOFF);
  phit.Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  phit.BootMode = boot_mode_;
  phit.EfiMemoryTop = memory_top;
  phit.EfiMemoryBottom = memory_bottom;
  phit.EfiFreeMemoryTop = memory_top;
  phit.EfiFreeMemoryBottom = address + out.size();
  // With a 56-byte hand-off HOB and 32 bytes of body, the end HOB sits at offset 88 and the list
  // is 96 bytes long.
  const size_t end_offset = sizeof phit + body_.size();
  phit.EfiEndOfHobList = address + end_offset;
  std::memcpy(out.data(), &phit, sizeof phit);
  if (!body_.empty()) std::memcpy(out.data() + sizeof phit, body_.data(), body_.size());
  EFI_HOB_GENERIC_HEADER end{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  std::memcpy(out.data() + end_offset, &end, sizeof end);
  return out;
}

// Keeps only the boot mode of the hand-off HOB, because Build writes a new one for the new
// address. Other HOBs are copied byte for byte. A null list gives an empty builder.
HobBuilder HobBuilder::FromList(const void* list) {
  HobBuilder hobs;
  if (list == nullptr) return hobs;
  const auto* p = static_cast<const uint8_t*>(list);
  // A published list ends at its end HOB or, for a malformed length, in the zeros behind
  // it; the guard bounds a list that came from elsewhere.
  for (size_t guard = 0; guard < 100000; ++guard) {
    EFI_HOB_GENERIC_HEADER h;
    // Copied out rather than read in place, as a HOB behind an odd-length one is unaligned.
    std::memcpy(&h, p, sizeof h);
    if (h.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) break;
    if (h.HobType == EFI_HOB_TYPE_HANDOFF && h.HobLength >= sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) {
      EFI_HOB_HANDOFF_INFO_TABLE phit;
      std::memcpy(&phit, p, sizeof phit);
      hobs.SetBootMode(phit.BootMode);
    } else if (h.HobType != EFI_HOB_TYPE_HANDOFF) {
      hobs.AddRaw(p, h.HobLength);
    }
    p += h.HobLength;
  }
  return hobs;
}

void* HobBuilder::Publish(Platform& platform, bool install) const {
  // Zeros follow the list for the longest step a 16-bit HOB length can make: a walk that
  // a malformed length (a raw HOB of the board) sends past the end HOB lands on a
  // zero-length header and stops there, inside the list's own pages.
  const size_t pages = (Size() + kTrailingZeros + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
  // The pages come before Build because the list contains its own address.
  void* mem = platform.Memory().AllocateInternalPages(EfiBootServicesData, pages);
  if (mem == nullptr) return nullptr;
  const uint64_t a = reinterpret_cast<uintptr_t>(mem);
  MemoryServices& m = platform.Memory();
  std::vector<uint8_t> bytes = Build(a, m.ArenaBase(), m.ArenaBase() + m.ArenaSize());
  std::memcpy(mem, bytes.data(), bytes.size());
  if (install && platform.Tables().InstallConfigurationTable(&gEfiHobListGuid, mem) != EFI_SUCCESS) return nullptr;
  return mem;
}

}  // namespace sim
