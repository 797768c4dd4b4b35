/*
 * Tracks who owns which memory addresses and I/O ports, and with what properties, in two sorted
 * entry lists reached through the DXE services table. A table call lands in a Ds function, which
 * forwards to the current platform's GcdServices. Methods that change a map check the whole range
 * first, then Carve it so that entry edges meet the range's edges, write the covered entries and
 * Merge. Because the checks come before the first split, a refused call leaves the map as it was.
 * A non-null image handle is what marks an entry as allocated.
 */
#include "sim/dxe/Gcd.h"

#include <algorithm>
#include <optional>

#include "sim/dxe/Platform.h"

namespace sim {

namespace {

constexpr uint64_t kIoLimit = 0x10000;

bool Aligned(uint64_t v) { return (v & EFI_PAGE_MASK) == 0; }

// Compares every field except base and length. A field added to Entry must be compared here too,
// or Merge would join entries that differ in it and lose one of the values.
bool SameOwnerAndKind(const GcdServices::Entry& a, const GcdServices::Entry& b) {
  return a.type == b.type && a.capabilities == b.capabilities && a.attributes == b.attributes &&
         a.image == b.image && a.device == b.device;
}

}  // namespace

// ---- The map -------------------------------------------------------------------------

bool GcdServices::Map::InRange(uint64_t base, uint64_t length) const {
  // Subtracts instead of adding so that a huge base cannot wrap round. With a limit of 0x10000,
  // base 0xFFFF and length 2 compare 0xFFFF <= 0xFFFE and fail. Once this holds, callers can
  // compute base + length freely.
  return length <= limit && base <= limit - length;
}

// Finds the first entry that starts above the address and steps back one. The step cannot
// underflow because the first entry starts at 0. An address at or beyond the limit yields the last
// entry, so callers check the range first.
size_t GcdServices::Map::IndexOf(uint64_t address) const {
  auto it = std::upper_bound(entries.begin(), entries.end(), address,
                             [](uint64_t a, const Entry& e) { return a < e.base; });
  return static_cast<size_t>(std::distance(entries.begin(), it)) - 1;
}

// Changes nothing if an entry already starts at the address. Splitting [0, 0x10000) at 0x4000
// leaves [0, 0x4000) and inserts [0x4000, 0x10000) behind it with the same properties and owners.
size_t GcdServices::Map::Split(uint64_t address) {
  // The end of the map has no entry of its own; the entry count stands in for it, so Carve gets a
  // usable past-the-end index.
  if (address >= limit) return entries.size();
  size_t i = IndexOf(address);
  Entry& e = entries[i];
  if (e.base == address) return i;
  Entry tail = e;
  tail.base = address;
  tail.length = e.base + e.length - address;
  // Shorten the front part before the insert, which may reallocate the vector and leave e
  // dangling.
  e.length = address - e.base;
  entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
  return i + 1;
}

// The lower edge is split first: the second split can only insert behind it, so first stays valid.
// The indices hold until the next Split or Merge.
std::pair<size_t, size_t> GcdServices::Map::Carve(uint64_t base, uint64_t length) {
  size_t first = Split(base);
  size_t last = Split(base + length);
  return {first, last};
}

// Adding up lengths is enough because entries are sorted and leave no gaps. Adjacent allocations
// with the same properties and owners are joined as well, so the map does not remember where one
// ended and the next began.
void GcdServices::Map::Merge() {
  std::vector<Entry> out;
  for (const auto& e : entries) {
    if (!out.empty() && SameOwnerAndKind(out.back(), e))
      out.back().length += e.length;
    else
      out.push_back(e);
  }
  entries = std::move(out);
}

// The range may cross several entries, since free space of one type can differ in capabilities or
// attributes. Ownership is tested besides the type because an allocated entry keeps its type.
bool GcdServices::Map::AllFreeOfType(uint64_t base, uint64_t length, UINT32 type) const {
  if (!InRange(base, length) || length == 0) return false;
  for (size_t i = IndexOf(base); i < entries.size() && entries[i].base < base + length; ++i)
    if (entries[i].type != type || entries[i].image != nullptr) return false;
  return true;
}

// Each map begins as one unowned, non-existent entry over the whole space, which gives IndexOf its
// entry at 0. The width is held to 32 to 52 bits, so asking for 20 gives a 4 GiB map.
GcdServices::GcdServices(Platform& platform, unsigned memory_address_bits) : platform_(platform) {
  unsigned bits = std::clamp(memory_address_bits, 32u, 52u);
  memory_.limit = 1ULL << bits;
  memory_.entries.push_back({0, memory_.limit, EfiGcdMemoryTypeNonExistent, 0, 0, nullptr, nullptr});
  io_.limit = kIoLimit;
  io_.entries.push_back({0, kIoLimit, EfiGcdIoTypeNonExistent, 0, 0, nullptr, nullptr});
}

// ---- Memory space --------------------------------------------------------------------

EFI_STATUS GcdServices::AddMemorySpace(UINT32 type, EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  if (type == EfiGcdMemoryTypeNonExistent || type >= EfiGcdMemoryTypeMaximum || length == 0)
    return EFI_INVALID_PARAMETER;
  if (!memory_.InRange(base, length)) return EFI_UNSUPPORTED;
  if (!memory_.AllFreeOfType(base, length, EfiGcdMemoryTypeNonExistent)) return EFI_ACCESS_DENIED;
  auto [first, last] = memory_.Carve(base, length);
  for (size_t i = first; i < last; ++i) {
    memory_.entries[i].type = type;
    memory_.entries[i].capabilities = capabilities;
    // New space starts with no attributes, whatever its capabilities; SetMemorySpaceAttributes
    // turns them on afterwards.
    memory_.entries[i].attributes = 0;
  }
  memory_.Merge();
  return EFI_SUCCESS;
}

// Finds a free range of the wanted type, records its owners and returns its start in *base. On
// input *base is the exact address or the highest usable one, depending on alloc_type; the
// any-address searches ignore its value but still need the pointer. On failure it is left alone.
EFI_STATUS GcdServices::Allocate(Map& map, UINT32 alloc_type, UINT32 type, UINTN alignment, UINT64 length,
                                 EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device) {
  // A null image would leave the entries looking free. Alignment is a power-of-two exponent (12
  // means 0x1000), and shifting a 64-bit value by 64 or more is undefined.
  if (base == nullptr || image == nullptr || length == 0 || alloc_type >= EfiGcdMaxAllocateType ||
      alignment >= 64)
    return EFI_INVALID_PARAMETER;
  const uint64_t align = 1ULL << alignment;
  const uint64_t mask = align - 1;
  std::optional<uint64_t> found;
  if (alloc_type == EfiGcdAllocateAddress) {
    if ((*base & mask) != 0) return EFI_NOT_FOUND;
    if (!map.InRange(*base, length)) return EFI_NOT_FOUND;
    if (map.AllFreeOfType(*base, length, type)) found = *base;
  } else {
    // The max-address searches take *base as an inclusive bound, so 0xFFFFFFFF gives an end limit
    // of 0x100000000. Larger values are capped at the map limit, which also keeps the + 1 from
    // wrapping.
    const bool max_address =
        alloc_type == EfiGcdAllocateMaxAddressSearchBottomUp || alloc_type == EfiGcdAllocateMaxAddressSearchTopDown;
    const bool top_down =
        alloc_type == EfiGcdAllocateAnySearchTopDown || alloc_type == EfiGcdAllocateMaxAddressSearchTopDown;
    // One past the highest byte the allocation may use.
    const uint64_t end_limit = max_address ? (*base >= map.limit - 1 ? map.limit : *base + 1) : map.limit;
    if (length > end_limit) return EFI_NOT_FOUND;
    if (top_down) {
      // Goes from the highest entry down with one candidate each. That suffices: if space below
      // the entry blocks the candidate, any lower start that still ends in this entry would cover
      // the same space.
      for (size_t i = map.entries.size(); i-- > 0 && !found;) {
        const Entry& e = map.entries[i];
        if (e.type != type || e.image != nullptr || e.base >= end_limit) continue;
        uint64_t end = std::min(e.base + e.length, end_limit);
        if (end < length) continue;
        // Rounds the start down, so the range may stop short of end. For end 0x10000, length
        // 0x1800 and alignment 12, 0xE800 becomes 0xE000 and the range stops at 0xF800.
        uint64_t candidate = (end - length) & ~mask;
        // Walk down inside this entry (and the free run below it) until a fit.
        if (candidate + length <= end_limit && map.AllFreeOfType(candidate, length, type)) found = candidate;
      }
    } else {
      for (size_t i = 0; i < map.entries.size() && !found; ++i) {
        const Entry& e = map.entries[i];
        if (e.type != type || e.image != nullptr) continue;
        // Rounds the entry's start up: 0x1800 with mask 0xFFF becomes 0x2000. The result may lie
        // past this entry, and the range may run into the following ones; AllFreeOfType decides
        // whether that space is usable.
        uint64_t candidate = (e.base + mask) & ~mask;
        if (candidate < e.base) continue;  // wrapped
        // Entries ascend, so later candidates are no lower; once one does not fit below the limit,
        // none will.
        if (candidate > end_limit || end_limit - candidate < length) break;
        if (map.AllFreeOfType(candidate, length, type)) found = candidate;
      }
    }
  }
  if (!found) return EFI_NOT_FOUND;
  auto [first, last] = map.Carve(*found, length);
  for (size_t i = first; i < last; ++i) {
    map.entries[i].image = image;
    map.entries[i].device = device;
  }
  map.Merge();
  *base = *found;
  return EFI_SUCCESS;
}

// Every byte of the range must be allocated, but it need not match an earlier allocation: part of
// one, or several neighbours with different owners, can be freed in one call.
EFI_STATUS GcdServices::Free(Map& map, uint64_t base, uint64_t length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!map.InRange(base, length)) return EFI_UNSUPPORTED;
  for (size_t i = map.IndexOf(base); i < map.entries.size() && map.entries[i].base < base + length; ++i)
    if (map.entries[i].image == nullptr) return EFI_NOT_FOUND;
  auto [first, last] = map.Carve(base, length);
  for (size_t i = first; i < last; ++i) {
    map.entries[i].image = nullptr;
    map.entries[i].device = nullptr;
  }
  map.Merge();
  return EFI_SUCCESS;
}

EFI_STATUS GcdServices::AllocateMemorySpace(UINT32 alloc_type, UINT32 type, UINTN alignment, UINT64 length,
                                            EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device) {
  if (type >= EfiGcdMemoryTypeMaximum) return EFI_INVALID_PARAMETER;
  return Allocate(memory_, alloc_type, type, alignment, length, base, image, device);
}

EFI_STATUS GcdServices::FreeMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  return Free(memory_, base, length);
}

EFI_STATUS GcdServices::RemoveMemorySpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!memory_.InRange(base, length)) return EFI_UNSUPPORTED;
  for (size_t i = memory_.IndexOf(base); i < memory_.entries.size() && memory_.entries[i].base < base + length; ++i) {
    if (memory_.entries[i].type == EfiGcdMemoryTypeNonExistent) return EFI_NOT_FOUND;
    if (memory_.entries[i].image != nullptr) return EFI_ACCESS_DENIED;
  }
  auto [first, last] = memory_.Carve(base, length);
  // Capabilities and attributes are reset too, so that the entries equal untouched space and Merge
  // can join them with it.
  for (size_t i = first; i < last; ++i)
    memory_.entries[i] = {memory_.entries[i].base, memory_.entries[i].length, EfiGcdMemoryTypeNonExistent, 0, 0,
                          nullptr, nullptr};
  memory_.Merge();
  return EFI_SUCCESS;
}

// Describes the whole entry around base, not the part from base on: in an entry [0x1000, 0x5000),
// asking for 0x3000 reports base 0x1000 and length 0x4000.
EFI_STATUS GcdServices::GetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS base,
                                                 EFI_GCD_MEMORY_SPACE_DESCRIPTOR* desc) const {
  if (desc == nullptr) return EFI_INVALID_PARAMETER;
  if (base >= memory_.limit) return EFI_NOT_FOUND;
  const Entry& e = memory_.entries[memory_.IndexOf(base)];
  desc->BaseAddress = e.base;
  desc->Length = e.length;
  desc->Capabilities = e.capabilities;
  desc->Attributes = e.attributes;
  desc->GcdMemoryType = static_cast<EFI_GCD_MEMORY_TYPE>(e.type);
  desc->ImageHandle = e.image;
  desc->DeviceHandle = e.device;
  return EFI_SUCCESS;
}

// Replaces the attributes, so bits left out are cleared. Every entry touched must have all
// requested bits among its capabilities.
EFI_STATUS GcdServices::SetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 attributes) {
  if (length == 0 || !Aligned(base) || !Aligned(length)) return EFI_INVALID_PARAMETER;
  if (!memory_.InRange(base, length)) return EFI_UNSUPPORTED;
  for (size_t i = memory_.IndexOf(base); i < memory_.entries.size() && memory_.entries[i].base < base + length; ++i)
    if ((memory_.entries[i].capabilities & attributes) != attributes) return EFI_UNSUPPORTED;
  auto [first, last] = memory_.Carve(base, length);
  for (size_t i = first; i < last; ++i) memory_.entries[i].attributes = attributes;
  memory_.Merge();
  return EFI_SUCCESS;
}

// The mirror of the check in SetMemorySpaceAttributes: a capability in use as an attribute cannot
// be withdrawn until that attribute is cleared. Together they keep attributes a subset of
// capabilities.
EFI_STATUS GcdServices::SetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS base, UINT64 length, UINT64 capabilities) {
  if (length == 0 || !Aligned(base) || !Aligned(length)) return EFI_INVALID_PARAMETER;
  if (!memory_.InRange(base, length)) return EFI_UNSUPPORTED;
  for (size_t i = memory_.IndexOf(base); i < memory_.entries.size() && memory_.entries[i].base < base + length; ++i)
    if ((capabilities & memory_.entries[i].attributes) != memory_.entries[i].attributes) return EFI_UNSUPPORTED;
  auto [first, last] = memory_.Carve(base, length);
  for (size_t i = first; i < last; ++i) memory_.entries[i].capabilities = capabilities;
  memory_.Merge();
  return EFI_SUCCESS;
}

EFI_STATUS GcdServices::GetMemorySpaceMap(UINTN* count, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  const size_t n = memory_.entries.size();
  void* buf = nullptr;
  if (platform_.Memory().AllocatePool(EfiBootServicesData, n * sizeof(EFI_GCD_MEMORY_SPACE_DESCRIPTOR), &buf,
                                      MemoryServices::kSiteCallerBuffers) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<EFI_GCD_MEMORY_SPACE_DESCRIPTOR*>(buf);
  for (size_t i = 0; i < n; ++i) GetMemorySpaceDescriptor(memory_.entries[i].base, &out[i]);
  *count = n;
  *map = out;
  return EFI_SUCCESS;
}

// ---- I/O space -----------------------------------------------------------------------

EFI_STATUS GcdServices::AddIoSpace(UINT32 type, EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  // I/O entries have no capabilities or attributes to set; both stay 0, so type and owners alone
  // decide what Merge joins.
  if ((type != EfiGcdIoTypeReserved && type != EfiGcdIoTypeIo) || length == 0) return EFI_INVALID_PARAMETER;
  if (!io_.InRange(base, length)) return EFI_UNSUPPORTED;
  if (!io_.AllFreeOfType(base, length, EfiGcdIoTypeNonExistent)) return EFI_ACCESS_DENIED;
  auto [first, last] = io_.Carve(base, length);
  for (size_t i = first; i < last; ++i) io_.entries[i].type = type;
  io_.Merge();
  return EFI_SUCCESS;
}

EFI_STATUS GcdServices::AllocateIoSpace(UINT32 alloc_type, UINT32 type, UINTN alignment, UINT64 length,
                                        EFI_PHYSICAL_ADDRESS* base, EFI_HANDLE image, EFI_HANDLE device) {
  if (type >= EfiGcdIoTypeMaximum) return EFI_INVALID_PARAMETER;
  return Allocate(io_, alloc_type, type, alignment, length, base, image, device);
}

EFI_STATUS GcdServices::FreeIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) { return Free(io_, base, length); }

EFI_STATUS GcdServices::RemoveIoSpace(EFI_PHYSICAL_ADDRESS base, UINT64 length) {
  if (length == 0) return EFI_INVALID_PARAMETER;
  if (!io_.InRange(base, length)) return EFI_UNSUPPORTED;
  for (size_t i = io_.IndexOf(base); i < io_.entries.size() && io_.entries[i].base < base + length; ++i) {
    if (io_.entries[i].type == EfiGcdIoTypeNonExistent) return EFI_NOT_FOUND;
    if (io_.entries[i].image != nullptr) return EFI_ACCESS_DENIED;
  }
  auto [first, last] = io_.Carve(base, length);
  for (size_t i = first; i < last; ++i) io_.entries[i].type = EfiGcdIoTypeNonExistent;
  io_.Merge();
  return EFI_SUCCESS;
}

EFI_STATUS GcdServices::GetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS base, EFI_GCD_IO_SPACE_DESCRIPTOR* desc) const {
  if (desc == nullptr) return EFI_INVALID_PARAMETER;
  if (base >= io_.limit) return EFI_NOT_FOUND;
  const Entry& e = io_.entries[io_.IndexOf(base)];
  desc->BaseAddress = e.base;
  desc->Length = e.length;
  desc->GcdIoType = static_cast<EFI_GCD_IO_TYPE>(e.type);
  desc->ImageHandle = e.image;
  desc->DeviceHandle = e.device;
  return EFI_SUCCESS;
}

EFI_STATUS GcdServices::GetIoSpaceMap(UINTN* count, EFI_GCD_IO_SPACE_DESCRIPTOR** map) {
  if (count == nullptr || map == nullptr) return EFI_INVALID_PARAMETER;
  const size_t n = io_.entries.size();
  void* buf = nullptr;
  if (platform_.Memory().AllocatePool(EfiBootServicesData, n * sizeof(EFI_GCD_IO_SPACE_DESCRIPTOR), &buf,
                                      MemoryServices::kSiteCallerBuffers) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<EFI_GCD_IO_SPACE_DESCRIPTOR*>(buf);
  for (size_t i = 0; i < n; ++i) GetIoSpaceDescriptor(io_.entries[i].base, &out[i]);
  *count = n;
  *map = out;
  return EFI_SUCCESS;
}

// ---- EFIAPI entries ------------------------------------------------------------------

namespace {

// The table's functions take no object parameter, so the instance is looked up on each call
// instead of being stored by FillTable.
GcdServices& G() { return Platform::Current().Gcd(); }

SIM_ENUM_ARGS EFI_STATUS EFIAPI DsAddMemorySpace(EFI_GCD_MEMORY_TYPE t, EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 c) {
  return G().AddMemorySpace(static_cast<UINT32>(t), b, l, c);
}
SIM_ENUM_ARGS EFI_STATUS EFIAPI DsAllocateMemorySpace(EFI_GCD_ALLOCATE_TYPE at, EFI_GCD_MEMORY_TYPE t, UINTN a,
                                                      UINT64 l, EFI_PHYSICAL_ADDRESS* b, EFI_HANDLE i, EFI_HANDLE d) {
  return G().AllocateMemorySpace(static_cast<UINT32>(at), static_cast<UINT32>(t), a, l, b, i, d);
}
EFI_STATUS EFIAPI DsFreeMemorySpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return G().FreeMemorySpace(b, l); }
EFI_STATUS EFIAPI DsRemoveMemorySpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return G().RemoveMemorySpace(b, l); }
EFI_STATUS EFIAPI DsGetMemorySpaceDescriptor(EFI_PHYSICAL_ADDRESS b, EFI_GCD_MEMORY_SPACE_DESCRIPTOR* d) {
  return G().GetMemorySpaceDescriptor(b, d);
}
EFI_STATUS EFIAPI DsSetMemorySpaceAttributes(EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 a) {
  return G().SetMemorySpaceAttributes(b, l, a);
}
EFI_STATUS EFIAPI DsSetMemorySpaceCapabilities(EFI_PHYSICAL_ADDRESS b, UINT64 l, UINT64 c) {
  return G().SetMemorySpaceCapabilities(b, l, c);
}
EFI_STATUS EFIAPI DsGetMemorySpaceMap(UINTN* n, EFI_GCD_MEMORY_SPACE_DESCRIPTOR** m) {
  return G().GetMemorySpaceMap(n, m);
}
SIM_ENUM_ARGS EFI_STATUS EFIAPI DsAddIoSpace(EFI_GCD_IO_TYPE t, EFI_PHYSICAL_ADDRESS b, UINT64 l) {
  return G().AddIoSpace(static_cast<UINT32>(t), b, l);
}
SIM_ENUM_ARGS EFI_STATUS EFIAPI DsAllocateIoSpace(EFI_GCD_ALLOCATE_TYPE at, EFI_GCD_IO_TYPE t, UINTN a, UINT64 l,
                                                  EFI_PHYSICAL_ADDRESS* b, EFI_HANDLE i, EFI_HANDLE d) {
  return G().AllocateIoSpace(static_cast<UINT32>(at), static_cast<UINT32>(t), a, l, b, i, d);
}
EFI_STATUS EFIAPI DsFreeIoSpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return G().FreeIoSpace(b, l); }
EFI_STATUS EFIAPI DsRemoveIoSpace(EFI_PHYSICAL_ADDRESS b, UINT64 l) { return G().RemoveIoSpace(b, l); }
EFI_STATUS EFIAPI DsGetIoSpaceDescriptor(EFI_PHYSICAL_ADDRESS b, EFI_GCD_IO_SPACE_DESCRIPTOR* d) {
  return G().GetIoSpaceDescriptor(b, d);
}
EFI_STATUS EFIAPI DsGetIoSpaceMap(UINTN* n, EFI_GCD_IO_SPACE_DESCRIPTOR** m) { return G().GetIoSpaceMap(n, m); }
// This and the next three ignore their arguments and answer EFI_UNSUPPORTED, so that these table
// slots still hold callable functions.
EFI_STATUS EFIAPI DsDispatch() { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DsSchedule(EFI_HANDLE, const EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DsTrust(EFI_HANDLE, const EFI_GUID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI DsProcessFirmwareVolume(const VOID*, UINTN, EFI_HANDLE*) { return EFI_UNSUPPORTED; }

}  // namespace

void GcdServices::FillTable(EFI_DXE_SERVICES& ds) {
  ds.AddMemorySpace = DsAddMemorySpace;
  ds.AllocateMemorySpace = DsAllocateMemorySpace;
  ds.FreeMemorySpace = DsFreeMemorySpace;
  ds.RemoveMemorySpace = DsRemoveMemorySpace;
  ds.GetMemorySpaceDescriptor = DsGetMemorySpaceDescriptor;
  ds.SetMemorySpaceAttributes = DsSetMemorySpaceAttributes;
  ds.GetMemorySpaceMap = DsGetMemorySpaceMap;
  ds.AddIoSpace = DsAddIoSpace;
  ds.AllocateIoSpace = DsAllocateIoSpace;
  ds.FreeIoSpace = DsFreeIoSpace;
  ds.RemoveIoSpace = DsRemoveIoSpace;
  ds.GetIoSpaceDescriptor = DsGetIoSpaceDescriptor;
  ds.GetIoSpaceMap = DsGetIoSpaceMap;
  ds.Dispatch = DsDispatch;
  ds.Schedule = DsSchedule;
  ds.Trust = DsTrust;
  ds.ProcessFirmwareVolume = DsProcessFirmwareVolume;
  ds.SetMemorySpaceCapabilities = DsSetMemorySpaceCapabilities;
}

}  // namespace sim
