/*
 * Keeps UEFI variables in memory in an ordered list and serves the get, set, enumerate and query
 * calls from it. Each variable counts against one of three spaces (volatile, non-volatile,
 * hardware error), chosen by its attributes and bounded by configured limits. Once at_runtime_ is
 * set, variables without runtime access are hidden from the services. Scenario code can place
 * variables directly with Preload, past the checks of SetVariable. Save and Load move the
 * non-volatile variables through a checksummed byte image, which is fully checked before the list
 * is changed.
 */
#include "sim/dxe/VariableStore.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "sim/dxe/Crc32.h"

namespace sim {

namespace {

constexpr UINT32 kKnownAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD |
                                    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS | EFI_VARIABLE_APPEND_WRITE |
                                    EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
// SetVariable refuses to write with any of these bits; a variable that already carries one, say
// from Preload, cannot be changed or deleted through it.
constexpr UINT32 kAuthAttributes = EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS |
                                   EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS |
                                   EFI_VARIABLE_ENHANCED_AUTHENTICATED_ACCESS;
constexpr UINT32 kAccess = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
// A hardware error record must carry all four bits, not just the record bit.
constexpr UINT32 kHwErrAttributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                    EFI_VARIABLE_RUNTIME_ACCESS | EFI_VARIABLE_HARDWARE_ERROR_RECORD;
constexpr char kMagic[8] = {'D', 'X', 'E', 'S', 'I', 'M', 'V', 'S'};
constexpr UINT32 kFormatVersion = 1;
constexpr size_t kMaxNameChars = 0x10000;


// Raw bytes with an explicit length, so zero bytes inside the GUID do not cut the key short.
std::string GuidKey(const EFI_GUID& g) { return std::string(reinterpret_cast<const char*>(&g), sizeof g); }

// Name up to its NUL, or nullopt when there is none within the limit.
std::optional<std::u16string> ReadName(const CHAR16* name, size_t max_chars = kMaxNameChars) {
  std::u16string s;
  // Reads at most max_chars units, the NUL included, so a limit of 0 touches no memory and gives
  // nullopt.
  for (size_t i = 0; i < max_chars; ++i) {
    if (name[i] == 0) return s;
    s.push_back(name[i]);
  }
  return std::nullopt;
}

bool IsHex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F') || (c >= u'a' && c <= u'f'); }

// Accepts the prefix followed by exactly four hex digits in either case, such as HwErrRec00A1.
bool IsHwErrRecName(const std::u16string& n) {
  static const std::u16string kPrefix = u"HwErrRec";
  if (n.size() != kPrefix.size() + 4 || n.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  for (size_t i = kPrefix.size(); i < n.size(); ++i)
    if (!IsHex(n[i])) return false;
  return true;
}

// Size with the terminating NUL: a name of four characters takes 10 bytes.
uint64_t NameBytes(const std::u16string& n) { return (n.size() + 1) * sizeof(CHAR16); }

void Put32(std::vector<uint8_t>& out, UINT32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

VariableStore::Space VariableStore::SpaceOf(UINT32 a) {
  // The record bit is tested first, because such variables are non-volatile too and would
  // otherwise land in the general space.
  if (a & EFI_VARIABLE_HARDWARE_ERROR_RECORD) return Space::kHwErr;
  return (a & EFI_VARIABLE_NON_VOLATILE) ? Space::kNonVolatile : Space::kVolatile;
}

// A name of four characters with 3 data bytes costs the overhead plus 13.
uint64_t VariableStore::Footprint(const Variable& v) const {
  return limits_.per_variable_overhead + NameBytes(v.name) + v.data.size();
}

uint64_t VariableStore::Used(Space s) const {
  uint64_t n = 0;
  for (const auto& v : vars_)
    if (SpaceOf(v.attributes) == s) n += Footprint(v);
  return n;
}

uint64_t VariableStore::Capacity(Space s) const {
  switch (s) {
    case Space::kVolatile:
      return limits_.volatile_store_size;
    case Space::kHwErr:
      return limits_.hwerr_store_size;
    case Space::kNonVolatile:
      // The hardware error space is carved out of the non-volatile store: 65536 with 4096 reserved
      // leaves 61440. A reserve larger than the store gives 0 instead of wrapping.
      return limits_.nv_store_size > limits_.hwerr_store_size ? limits_.nv_store_size - limits_.hwerr_store_size : 0;
  }
  return 0;
}

// Ignores visibility, so callers that serve firmware must test Visible as well. The pointer leads
// into vars_ and does not survive an insertion or erasure there.
const VariableStore::Variable* VariableStore::Find(const std::u16string& name, const EFI_GUID& guid) const {
  for (const auto& v : vars_)
    if (v.name == name && v.guid == guid) return &v;
  return nullptr;
}

VariableStore::Variable* VariableStore::FindMutable(const std::u16string& name, const EFI_GUID& guid) {
  return const_cast<Variable*>(Find(name, guid));
}

bool VariableStore::Visible(const Variable& v) const {
  return !at_runtime_ || (v.attributes & EFI_VARIABLE_RUNTIME_ACCESS);
}

// ---- Services ------------------------------------------------------------------------

EFI_STATUS VariableStore::GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes,
                                      UINTN* data_size, VOID* data) const {
  if (name == nullptr || guid == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  auto n = ReadName(name);
  if (!n) return EFI_INVALID_PARAMETER;
  if (n->empty()) return EFI_NOT_FOUND;
  const Variable* v = Find(*n, *guid);
  if (v == nullptr || !Visible(*v)) return EFI_NOT_FOUND;
  const UINTN size = v->data.size();
  // Tested before the data pointer, so a caller can ask for the size with a null buffer and size
  // 0: for 10 stored bytes it gets 10, the attributes and EFI_BUFFER_TOO_SMALL. A null buffer with
  // a sufficient size is an error.
  if (*data_size < size) {
    *data_size = size;
    if (attributes) *attributes = v->attributes;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (data == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(data, v->data.data(), size);
  *data_size = size;
  if (attributes) *attributes = v->attributes;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::GetNextVariableName(UINTN* name_size, CHAR16* name, EFI_GUID* guid) const {
  if (name_size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // The input name must be terminated within the buffer the caller describes.
  const size_t max_chars = *name_size / sizeof(CHAR16);
  auto current = ReadName(name, max_chars);
  if (!current) return EFI_INVALID_PARAMETER;
  // An empty name starts the walk at the first variable.
  size_t next = 0;
  if (!current->empty()) {
    size_t i = 0;
    // The previous name is the only cursor, so it must still exist and be visible. Deleting a
    // variable during the walk and passing its name again gives EFI_INVALID_PARAMETER.
    for (; i < vars_.size(); ++i)
      if (vars_[i].name == *current && vars_[i].guid == *guid && Visible(vars_[i])) break;
    if (i == vars_.size()) return EFI_INVALID_PARAMETER;
    next = i + 1;
  }
  while (next < vars_.size() && !Visible(vars_[next])) ++next;
  if (next == vars_.size()) return EFI_NOT_FOUND;
  const Variable& v = vars_[next];
  const UINTN needed = NameBytes(v.name);
  // name and guid stay untouched here, so the caller can repeat the call with a larger buffer and
  // continue from the same place.
  if (*name_size < needed) {
    *name_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  // The size counts the NUL, which c_str() provides.
  std::memcpy(name, v.name.c_str(), needed);
  *guid = v.guid;
  *name_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes,
                                      UINTN data_size, const VOID* data) {
  if (name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  auto n = ReadName(name);
  if (!n || n->empty()) return EFI_INVALID_PARAMETER;
  if (attributes & ~kKnownAttributes) return EFI_INVALID_PARAMETER;
  if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  if (attributes & kAuthAttributes) return EFI_UNSUPPORTED;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  // Append describes this write, not the variable, so the bit is removed before attributes are
  // stored or compared.
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  const UINT32 stored_attributes = attributes & ~EFI_VARIABLE_APPEND_WRITE;
  // No data without append deletes, and so does a call with neither access bit, even when it
  // brings data. An append of zero bytes is not a deletion.
  const bool deleting = (data_size == 0 && !append) || (attributes & kAccess) == 0;
  // A deletion skips these rules, so a record can be removed without repeating its full
  // attributes.
  if (!deleting && (attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD)) {
    if ((stored_attributes & kHwErrAttributes) != kHwErrAttributes || *guid != gEfiHardwareErrorVariableGuid ||
        !IsHwErrRecName(*n))
      return EFI_INVALID_PARAMETER;
  }
  if (at_runtime_ && !deleting && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  // Covers deletion too, as it comes before the delete branch.
  if (read_only_.count({*n, GuidKey(*guid)})) return EFI_WRITE_PROTECTED;

  Variable* existing = FindMutable(*n, *guid);
  if (existing && !Visible(*existing)) existing = nullptr;  // a boot-services variable at runtime
  if (existing && (existing->attributes & kAuthAttributes)) return EFI_SECURITY_VIOLATION;

  if (deleting) {
    if (existing == nullptr) return EFI_NOT_FOUND;
    // The distance from data() turns the pointer into the index that erase needs.
    vars_.erase(vars_.begin() + (existing - vars_.data()));
    return EFI_SUCCESS;
  }
  // Attributes of an existing variable cannot be changed by a write; it has to be deleted and
  // created again.
  if (existing && existing->attributes != stored_attributes) return EFI_INVALID_PARAMETER;
  // Succeeds for an absent variable as well, without creating it.
  if (append && data_size == 0) return EFI_SUCCESS;  // nothing to append

  const auto* bytes = static_cast<const uint8_t*>(data);
  // The new value is built aside, so a failed limit check below leaves the stored variable as it
  // was.
  Variable updated{*n, *guid, stored_attributes, {}};
  if (existing && append) updated.data = existing->data;
  updated.data.insert(updated.data.end(), bytes, bytes + data_size);

  const Space space = SpaceOf(stored_attributes);
  const uint64_t max_size =
      space == Space::kHwErr ? limits_.max_hwerr_variable_size : limits_.max_variable_size;
  // This limit counts the name with its NUL and the data, but not the per-variable overhead, which
  // matters for the space check below.
  if (NameBytes(updated.name) + updated.data.size() > max_size) return EFI_INVALID_PARAMETER;
  // The old copy is about to be replaced, so its cost is taken off first. With capacity 100, 90
  // used and 40 of that in the old copy, a new footprint of 45 gives 50 + 45 = 95 and fits.
  const uint64_t used = Used(space) - (existing ? Footprint(*existing) : 0);
  if (used + Footprint(updated) > Capacity(space)) return EFI_OUT_OF_RESOURCES;

  // Replacing the data in place keeps the variable's position in the enumeration; a new one goes
  // to the end.
  if (existing)
    existing->data = std::move(updated.data);
  else
    vars_.push_back(std::move(updated));
  return EFI_SUCCESS;
}

EFI_STATUS VariableStore::QueryVariableInfo(UINT32 attributes, UINT64* max_storage, UINT64* remaining_storage,
                                            UINT64* max_variable_size) const {
  if (max_storage == nullptr || remaining_storage == nullptr || max_variable_size == nullptr)
    return EFI_INVALID_PARAMETER;
  if (attributes == 0 || (attributes & ~kKnownAttributes)) return EFI_INVALID_PARAMETER;
  if (attributes & EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS) return EFI_UNSUPPORTED;
  if ((attributes & kAccess) == 0) return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_RUNTIME_ACCESS) && !(attributes & EFI_VARIABLE_BOOTSERVICE_ACCESS))
    return EFI_INVALID_PARAMETER;
  if ((attributes & EFI_VARIABLE_HARDWARE_ERROR_RECORD) &&
      (attributes & kHwErrAttributes) != kHwErrAttributes)
    return EFI_INVALID_PARAMETER;
  // At runtime a query must name runtime access, the same demand SetVariable makes of writes.
  if (at_runtime_ && !(attributes & EFI_VARIABLE_RUNTIME_ACCESS)) return EFI_INVALID_PARAMETER;
  const Space space = SpaceOf(attributes);
  const uint64_t cap = Capacity(space);
  // Preload checks no limits, so usage can exceed the capacity; the remaining size is then
  // reported as 0 instead of wrapping.
  const uint64_t used = Used(space);
  *max_storage = cap;
  *remaining_storage = used < cap ? cap - used : 0;
  *max_variable_size = space == Space::kHwErr ? limits_.max_hwerr_variable_size : limits_.max_variable_size;
  return EFI_SUCCESS;
}

// ---- Scenario side -------------------------------------------------------------------

void VariableStore::Preload(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes,
                            std::vector<uint8_t> data) {
  // Overwrites attributes and data without checking limits, attribute rules or the read-only
  // marks.
  if (Variable* v = FindMutable(name, guid)) {
    v->attributes = attributes;
    v->data = std::move(data);
    return;
  }
  vars_.push_back({name, guid, attributes, std::move(data)});
}

// The variable need not exist yet. The mark stops SetVariable from creating, changing or deleting
// it, while Preload and Deserialize do not look at it.
void VariableStore::MarkReadOnly(const std::u16string& name, const EFI_GUID& guid) {
  read_only_.insert({name, GuidKey(guid)});
}

// ---- Persistence ---------------------------------------------------------------------

std::vector<uint8_t> VariableStore::Serialize() const {
  // Layout: magic, version, count, the records, then a CRC. Each record holds the GUID,
  // attributes, name size, data size, name and data; a two-character name with 3 data bytes takes
  // 16 + 12 + 6 + 3 = 37 bytes.
  std::vector<uint8_t> out(kMagic, kMagic + 8);
  Put32(out, kFormatVersion);
  UINT32 count = 0;
  // The count precedes the records, so it is taken in a separate pass. Both loops must use the
  // same filter, or Deserialize will reject the image.
  for (const auto& v : vars_)
    if (v.attributes & EFI_VARIABLE_NON_VOLATILE) ++count;
  Put32(out, count);
  for (const auto& v : vars_) {
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE)) continue;
    const auto* g = reinterpret_cast<const uint8_t*>(&v.guid);
    out.insert(out.end(), g, g + sizeof v.guid);
    Put32(out, v.attributes);
    Put32(out, static_cast<UINT32>(NameBytes(v.name)));
    Put32(out, static_cast<UINT32>(v.data.size()));
    // Written low byte first by hand, so the image does not depend on the host's byte order.
    for (char16_t c : v.name) {
      out.push_back(static_cast<uint8_t>(c));
      out.push_back(static_cast<uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
    out.insert(out.end(), v.data.begin(), v.data.end());
  }
  // Covers all bytes before it, magic included, so it has to be appended last.
  Put32(out, Crc32(out.data(), out.size()));
  return out;
}

VariableStore::IoResult VariableStore::Deserialize(const std::vector<uint8_t>& in) {
  size_t pos = 0;
  // Comparing with in.size() - n, after checking that n fits, avoids an overflow in pos + n.
  auto need = [&](size_t n) { return n <= in.size() && pos <= in.size() - n; };
  auto get32 = [&]() {
    UINT32 v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<UINT32>(in[pos + i]) << (8 * i);
    pos += 4;
    return v;
  };
  // The smallest image is 20 bytes: magic, version, count and CRC. This also makes the size() - 4
  // below valid.
  if (in.size() < 8 + 4 + 4 + 4 || std::memcmp(in.data(), kMagic, 8) != 0)
    return {false, "not a variable store file (bad magic or too short)"};
  UINT32 stored_crc = 0;
  for (int i = 0; i < 4; ++i) stored_crc |= static_cast<UINT32>(in[in.size() - 4 + i]) << (8 * i);
  if (Crc32(in.data(), in.size() - 4) != stored_crc) return {false, "variable store file CRC mismatch"};
  const size_t body_end = in.size() - 4;
  pos = 8;
  const UINT32 version = get32();
  if (version != kFormatVersion) return {false, "unsupported variable store version " + std::to_string(version)};
  const UINT32 count = get32();
  std::vector<Variable> loaded;
  for (UINT32 i = 0; i < count; ++i) {
    const std::string where = "variable " + std::to_string(i) + ": ";
    // The second test keeps the 28-byte header from running into the trailing CRC, which need()
    // alone would count as available.
    if (!need(16 + 12) || pos + 28 > body_end) return {false, where + "truncated header"};
    Variable v;
    std::memcpy(&v.guid, in.data() + pos, 16);
    pos += 16;
    v.attributes = get32();
    const UINT32 name_bytes = get32();
    const UINT32 data_bytes = get32();
    // A volatile variable or an append bit cannot come from a stored value, so either one rejects
    // the image.
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE) || (v.attributes & ~kKnownAttributes) ||
        (v.attributes & EFI_VARIABLE_APPEND_WRITE))
      return {false, where + "bad attributes"};
    // Four bytes is the shortest name: one character and its NUL.
    if (name_bytes < 4 || name_bytes % 2 != 0) return {false, where + "bad name size"};
    if (data_bytes == 0) return {false, where + "empty data"};
    // Added in 64 bits because the sizes come from the file: 0xFFFFFFFE + 4 would wrap to 2 in 32
    // bits and pass.
    if (static_cast<uint64_t>(name_bytes) + data_bytes > body_end - pos) return {false, where + "truncated"};
    // Stops before the last unit, which is checked as the terminator afterwards: with 6 name
    // bytes, offsets 0 and 2 are characters and 4 is the NUL.
    for (UINT32 k = 0; k + 2 < name_bytes; k += 2) {
      char16_t c = static_cast<char16_t>(in[pos + k] | (in[pos + k + 1] << 8));
      if (c == 0) return {false, where + "NUL inside the name"};
      v.name.push_back(c);
    }
    if (in[pos + name_bytes - 2] != 0 || in[pos + name_bytes - 1] != 0) return {false, where + "name not terminated"};
    pos += name_bytes;
    v.data.assign(in.begin() + pos, in.begin() + pos + data_bytes);
    pos += data_bytes;
    for (const auto& other : loaded)
      if (other.name == v.name && other.guid == v.guid) return {false, where + "duplicate variable"};
    loaded.push_back(std::move(v));
  }
  if (pos != body_end) return {false, "trailing bytes after the last variable"};
  // Keep the volatile variables of this boot; replace the non-volatile ones.
  std::vector<Variable> merged;
  // Reached after every check has passed, so a rejected image leaves vars_ unchanged. Volatile
  // variables come first in the new order, followed by the loaded ones in file order.
  for (auto& v : vars_)
    if (!(v.attributes & EFI_VARIABLE_NON_VOLATILE)) merged.push_back(std::move(v));
  for (auto& v : loaded) merged.push_back(std::move(v));
  vars_ = std::move(merged);
  return {true, {}};
}

VariableStore::IoResult VariableStore::Save(const std::string& path) const {
  std::vector<uint8_t> bytes = Serialize();
  // Written beside the file and renamed over it: an interrupted save leaves the previous
  // store whole instead of a truncated one.
  const std::string temporary = path + ".partial";
  {
    std::ofstream f(temporary, std::ios::binary | std::ios::trunc);
    if (!f) return {false, "cannot open " + temporary + " for writing"};
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so write errors that appear this late are still caught by the
    // test below.
    f.close();
    if (!f) {
      std::remove(temporary.c_str());
      return {false, "cannot write " + temporary};
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return {false, "cannot replace " + path};
  }
  return {true, {}};
}

VariableStore::IoResult VariableStore::Load(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {false, "cannot open " + path};
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  IoResult r = Deserialize(bytes);
  // Adds the path to the parser's message, which does not know which file it came from.
  if (!r.ok) r.error = path + ": " + r.error;
  return r;
}

}  // namespace sim
