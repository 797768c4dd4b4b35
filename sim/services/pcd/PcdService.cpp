/*
 * Keeps one map of tokens and serves it to firmware through two protocol tables and to host code
 * through Define, DefinePtr and Value. Protocol members carry no interface pointer, so the free
 * functions reach the object through gCurrent, pass a null space for calls without a GUID, and
 * forward to the member that does the work. A successful Set or SetPtr changes the entry and
 * appends the stored bytes to sets_, which ReportJson prints beside the table. The constructor has
 * to run before a protocol call arrives, and a token must be defined before a driver can set it.
 */
#include "sim/services/pcd/PcdService.h"

#include <cstring>

#include "sim/board/BoardJson.h"

namespace sim {

namespace {

PcdService* gCurrent;

// Needs a live PcdService, because the pointer is dereferenced without a check.
PcdService& Svc() { return *gCurrent; }

// PCD_PROTOCOL: tokens outside a token space.
VOID EFIAPI SetSku(UINTN) {}
UINT8 EFIAPI Get8(UINTN t) { return (UINT8)Svc().Get(nullptr, t, 1); }
UINT16 EFIAPI Get16(UINTN t) { return (UINT16)Svc().Get(nullptr, t, 2); }
UINT32 EFIAPI Get32(UINTN t) { return (UINT32)Svc().Get(nullptr, t, 4); }
UINT64 EFIAPI Get64(UINTN t) { return Svc().Get(nullptr, t, 8); }
VOID* EFIAPI GetPtr(UINTN t) { return Svc().GetPtr(nullptr, t); }
BOOLEAN EFIAPI GetBool(UINTN t) { return (BOOLEAN)Svc().Get(nullptr, t, 1); }
UINTN EFIAPI GetSize(UINTN t) { return Svc().GetSize(nullptr, t); }
UINT8 EFIAPI Get8Ex(const EFI_GUID* g, UINTN t) { return (UINT8)Svc().Get(g, t, 1); }
UINT16 EFIAPI Get16Ex(const EFI_GUID* g, UINTN t) { return (UINT16)Svc().Get(g, t, 2); }
UINT32 EFIAPI Get32Ex(const EFI_GUID* g, UINTN t) { return (UINT32)Svc().Get(g, t, 4); }
UINT64 EFIAPI Get64Ex(const EFI_GUID* g, UINTN t) { return Svc().Get(g, t, 8); }
VOID* EFIAPI GetPtrEx(const EFI_GUID* g, UINTN t) { return Svc().GetPtr(g, t); }
BOOLEAN EFIAPI GetBoolEx(const EFI_GUID* g, UINTN t) { return (BOOLEAN)Svc().Get(g, t, 1); }
UINTN EFIAPI GetSizeEx(const EFI_GUID* g, UINTN t) { return Svc().GetSize(g, t); }
EFI_STATUS EFIAPI Set8(UINTN t, UINT8 v) { return Svc().Set(nullptr, t, 1, v); }
EFI_STATUS EFIAPI Set16(UINTN t, UINT16 v) { return Svc().Set(nullptr, t, 2, v); }
EFI_STATUS EFIAPI Set32(UINTN t, UINT32 v) { return Svc().Set(nullptr, t, 4, v); }
EFI_STATUS EFIAPI Set64(UINTN t, UINT64 v) { return Svc().Set(nullptr, t, 8, v); }
EFI_STATUS EFIAPI SetPtr(UINTN t, UINTN* s, VOID* b) { return Svc().SetPtr(nullptr, t, s, b); }
// Any nonzero BOOLEAN is stored as 1, so a later GetBool returns exactly 0 or 1: a set with 0x80
// reads back as 1.
EFI_STATUS EFIAPI SetBool(UINTN t, BOOLEAN v) { return Svc().Set(nullptr, t, 1, v ? 1 : 0); }
EFI_STATUS EFIAPI Set8Ex(const EFI_GUID* g, UINTN t, UINT8 v) { return Svc().Set(g, t, 1, v); }
EFI_STATUS EFIAPI Set16Ex(const EFI_GUID* g, UINTN t, UINT16 v) { return Svc().Set(g, t, 2, v); }
EFI_STATUS EFIAPI Set32Ex(const EFI_GUID* g, UINTN t, UINT32 v) { return Svc().Set(g, t, 4, v); }
EFI_STATUS EFIAPI Set64Ex(const EFI_GUID* g, UINTN t, UINT64 v) { return Svc().Set(g, t, 8, v); }
EFI_STATUS EFIAPI SetPtrEx(const EFI_GUID* g, UINTN t, UINTN* s, VOID* b) { return Svc().SetPtr(g, t, s, b); }
EFI_STATUS EFIAPI SetBoolEx(const EFI_GUID* g, UINTN t, BOOLEAN v) { return Svc().Set(g, t, 1, v ? 1 : 0); }
// No callback is kept, so registration is refused and Set never calls back into a driver.
EFI_STATUS EFIAPI CallbackOnSet(const EFI_GUID*, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI CancelCallback(const EFI_GUID*, UINTN, PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI GetNextToken(const EFI_GUID* g, UINTN* t) { return Svc().GetNextToken(g, t); }
EFI_STATUS EFIAPI GetNextTokenSpace(const EFI_GUID** g) { return EFI_NOT_FOUND; }

// EFI_PCD_PROTOCOL: every call names its token space.
EFI_STATUS EFIAPI PiCallbackOnSet(const EFI_GUID*, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI PiCancelCallback(const EFI_GUID*, UINTN, EFI_PCD_PROTOCOL_CALLBACK) { return EFI_UNSUPPORTED; }

// Initialised by position: the order must match the members of PCD_PROTOCOL, since neighbours with
// the same signature would swap without a compile error.
const PCD_PROTOCOL kPcd = {SetSku,  Get8,    Get16,    Get32,    Get64,     GetPtr,     GetBool,    GetSize,
                           Get8Ex,  Get16Ex, Get32Ex,  Get64Ex,  GetPtrEx,  GetBoolEx,  GetSizeEx,  Set8,
                           Set16,   Set32,   Set64,    SetPtr,   SetBool,   Set8Ex,     Set16Ex,    Set32Ex,
                           Set64Ex, SetPtrEx, SetBoolEx, CallbackOnSet, CancelCallback, GetNextToken, GetNextTokenSpace};
// This table has no calls without a GUID, so its plain getters and setters are the Ex functions
// shared with kPcd.
const EFI_PCD_PROTOCOL kPiPcd = {SetSku,   Get8Ex,   Get16Ex,  Get32Ex,   Get64Ex,          GetPtrEx,
                                 GetBoolEx, GetSizeEx, Set8Ex,  Set16Ex,   Set32Ex,          Set64Ex,
                                 SetPtrEx, SetBoolEx, PiCallbackOnSet, PiCancelCallback, GetNextToken, GetNextTokenSpace};

// Byte count of an integer type. Ptr gives 0 because its size belongs to the value, not the type.
size_t Width(PcdService::Type t) {
  switch (t) {
    case PcdService::Type::Bool:
    case PcdService::Type::Uint8: return 1;
    case PcdService::Type::Uint16: return 2;
    case PcdService::Type::Uint32: return 4;
    case PcdService::Type::Uint64: return 8;
    case PcdService::Type::Ptr: return 0;
  }
  return 0;
}

}  // namespace

PcdService::PcdService(Platform& platform) : platform_(platform) {
  // Thrown before gCurrent changes. The destructor does not run for a constructor that throws, so
  // the earlier service stays current.
  if (gCurrent != nullptr) throw std::logic_error("one PCD service at a time");
  gCurrent = this;
  pcd_ = static_cast<PCD_PROTOCOL*>(platform.Memory().AllocateInternal(EfiBootServicesData, sizeof kPcd));
  pi_pcd_ = static_cast<EFI_PCD_PROTOCOL*>(platform.Memory().AllocateInternal(EfiBootServicesData, sizeof kPiPcd));
  std::memcpy(pcd_, &kPcd, sizeof kPcd);
  std::memcpy(pi_pcd_, &kPiPcd, sizeof kPiPcd);
  EFI_HANDLE handle = nullptr;
  platform.BootServices()->InstallMultipleProtocolInterfaces(&handle, &gPcdProtocolGuid, pcd_, &gEfiPcdProtocolGuid,
                                                             pi_pcd_, nullptr);
}

PcdService::~PcdService() { gCurrent = nullptr; }

PcdService* PcdService::Current() { return gCurrent; }

// A null space becomes 16 zero bytes, so Get8(5) and Get8Ex with an all-zero GUID reach the same
// entry. Keys sort by GUID bytes and then by token, an order GetNextToken relies on.
PcdService::Key PcdService::MakeKey(const EFI_GUID* space, UINTN token) {
  std::vector<uint8_t> g(16, 0);
  if (space != nullptr) std::memcpy(g.data(), space, 16);
  return {g, token};
}

PcdService::Entry* PcdService::Find(const EFI_GUID* space, UINTN token) {
  auto it = entries_.find(MakeKey(space, token));
  return it == entries_.end() ? nullptr : &it->second;
}

const PcdService::Entry* PcdService::Find(const EFI_GUID* space, UINTN token) const {
  auto it = entries_.find(MakeKey(space, token));
  return it == entries_.end() ? nullptr : &it->second;
}

// Defining a token again replaces its entry. Nothing is added to sets_, which holds only changes
// made through Set and SetPtr.
void PcdService::Define(UINTN token, Type type, uint64_t value, const EFI_GUID& space) {
  Entry e{type, std::vector<uint8_t>(Width(type)), Width(type)};
  // Copies the low bytes of the value, which assumes a little-endian host: 0x1234 defined as Uint8
  // stores 0x34.
  std::memcpy(e.bytes.data(), &value, Width(type));
  entries_[MakeKey(&space, token)] = std::move(e);
}

void PcdService::DefinePtr(UINTN token, std::vector<uint8_t> bytes, size_t max_size, const EFI_GUID& space) {
  // Read before the move below empties the vector. A max_size smaller than the initial value is
  // raised to fit: 3 bytes with max_size 2 gives a limit of 3.
  const size_t size = bytes.size();
  Entry e{Type::Ptr, std::move(bytes), std::max(max_size, size)};
  // Reserves the full limit at once, so SetPtr can grow the value in place and pointers already
  // handed out keep showing the current one. A limit of 0 still asks for one byte.
  e.arena = platform_.Memory().AllocateInternal(EfiBootServicesData, e.max_size ? e.max_size : 1);
  if (!e.bytes.empty()) std::memcpy(e.arena, e.bytes.data(), e.bytes.size());
  entries_[MakeKey(&space, token)] = std::move(e);
}

// Host-side lookup: an undefined or pointer token gives nullopt and, unlike Get, records no fault.
std::optional<uint64_t> PcdService::Value(UINTN token, const EFI_GUID& space) const {
  const Entry* e = Find(&space, token);
  if (e == nullptr || e->type == Type::Ptr) return std::nullopt;
  uint64_t v = 0;
  std::memcpy(&v, e->bytes.data(), e->bytes.size());
  return v;
}

uint64_t PcdService::Get(const EFI_GUID* space, UINTN token, unsigned width) {
  const Entry* e = Find(space, token);
  // Pointer tokens take this path too, so an integer read of one records the same fault and
  // returns 0.
  if (e == nullptr || e->type == Type::Ptr) {
    platform_.RecordFault("PCD", "read of undefined token " + std::to_string(token));
    return 0;
  }
  uint64_t v = 0;
  // Reads may differ in width from the token, and the shorter of the two wins. A Uint32 of
  // 0x12345678 read with Get8 gives 0x78, and a Uint8 read with Get32 is zero-extended.
  std::memcpy(&v, e->bytes.data(), std::min<size_t>(width, e->bytes.size()));
  return v;
}

VOID* PcdService::GetPtr(const EFI_GUID* space, UINTN token) {
  Entry* e = Find(space, token);
  if (e == nullptr || e->type != Type::Ptr) return nullptr;
  return e->arena;
}

// Gives the current size, not the limit: after SetPtr stores 3 bytes in a 16-byte token this
// returns 3. An undefined token gives 0.
UINTN PcdService::GetSize(const EFI_GUID* space, UINTN token) {
  const Entry* e = Find(space, token);
  return e == nullptr ? 0 : e->bytes.size();
}

EFI_STATUS PcdService::Set(const EFI_GUID* space, UINTN token, unsigned width, uint64_t value) {
  Entry* e = Find(space, token);
  if (e == nullptr) return EFI_NOT_FOUND;
  // Writes are stricter than reads: the width must match exactly. Bool and Uint8 are both one byte
  // wide, so Set8 is accepted on a Bool token.
  if (e->type == Type::Ptr || Width(e->type) != width) return EFI_INVALID_PARAMETER;
  std::memcpy(e->bytes.data(), &value, width);
  // Records the bytes as stored, after the write, even when the value did not change. Calls
  // without a GUID keep the zero space.
  SetRecord r{{}, token, e->bytes};
  if (space != nullptr) r.space = *space;
  sets_.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS PcdService::SetPtr(const EFI_GUID* space, UINTN token, UINTN* size, const VOID* buffer) {
  Entry* e = Find(space, token);
  if (e == nullptr) return EFI_NOT_FOUND;
  if (e->type != Type::Ptr || size == nullptr) return EFI_INVALID_PARAMETER;
  // The size is in and out: a request above the limit fails and hands the limit back to the
  // caller, with the value untouched.
  if (*size > e->max_size) {
    *size = e->max_size;
    return EFI_INVALID_PARAMETER;
  }
  if (*size != 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  // The value lives twice: bytes feeds GetSize and the report, arena is what GetPtr returns. Both
  // must change together. A size of 0 is allowed with a null buffer and empties the value.
  e->bytes.assign(static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + *size);
  if (*size) std::memcpy(e->arena, buffer, *size);
  SetRecord r{{}, token, e->bytes};
  if (space != nullptr) r.space = *space;
  sets_.push_back(std::move(r));
  return EFI_SUCCESS;
}

EFI_STATUS PcdService::GetNextToken(const EFI_GUID* space, UINTN* token) {
  if (token == nullptr) return EFI_INVALID_PARAMETER;
  const Key want = MakeKey(space, 0);
  // The map is sorted, so the first larger token in the wanted space is the next one. With tokens
  // 3 and 7 defined, passing 0 gives 3, 3 gives 7, and 7 ends with EFI_NOT_FOUND, leaving the
  // caller's token as it was.
  for (const auto& [key, entry] : entries_) {
    if (key.first == want.first && key.second > *token) {
      *token = key.second;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

nlohmann::json PcdService::ReportJson() const {
  using namespace sim::board;
  nlohmann::json tokens = nlohmann::json::array();
  for (const auto& [key, e] : entries_) {
    nlohmann::json t = {{"token", key.second}};
    EFI_GUID g;
    std::memcpy(&g, key.first.data(), 16);
    // Tokens in the zero space are listed without a guid field.
    if (!(g == EFI_GUID{})) t["guid"] = GuidText(g);
    if (e.type == Type::Ptr) {
      t["value"] = ToHex(e.bytes.data(), e.bytes.size());
    } else {
      uint64_t v = 0;
      std::memcpy(&v, e.bytes.data(), e.bytes.size());
      if (e.type == Type::Bool) t["value"] = v != 0; else t["value"] = v;
    }
    tokens.push_back(t);
  }
  nlohmann::json sets = nlohmann::json::array();
  // Sets stay in call order, and integers appear as stored bytes, low byte first: a Uint16 set to
  // 0x1234 passes 34 12 to ToHex.
  for (const auto& s : sets_) sets.push_back({{"token", s.token}, {"value", ToHex(s.value.data(), s.value.size())}});
  return {{"tokens", tokens}, {"sets", sets}};
}

}  // namespace sim
