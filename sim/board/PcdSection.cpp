/*
 * Turns one JSON entry into a PCD definition: token, optional GUID and type are read first, then
 * the type decides how the value is checked and whether Define or DefinePtr stores it, so an entry
 * that fails a check throws before it is defined.
 */
#include "sim/board/PcdSection.h"

#include "sim/board/BoardJson.h"
#include "sim/services/pcd/PcdService.h"

namespace sim {

void DefinePcdFromBoard(PcdService& pcds, const nlohmann::json& p, const std::string& at) {
  using namespace sim::board;
  using Type = PcdService::Type;
  UINTN token = GetUint(p, at, "token", 0xFFFFFFFF);
  EFI_GUID space{};
  if (board::Find(p, "guid")) space = GetGuid(p, at, "guid");
  const std::string type = GetString(p, at, "type");
  const nlohmann::json* value = board::Find(p, "value");
  if (value == nullptr) throw BoardError(at + "/value", "missing");
  if (type == "bool") {
    if (!value->is_boolean()) throw BoardError(at + "/value", "expected true or false");
    pcds.Define(token, Type::Bool, value->get<bool>() ? 1 : 0, space);
  } else if (type == "uint8" || type == "uint16" || type == "uint32" || type == "uint64") {
    const Type t = type == "uint8" ? Type::Uint8 : type == "uint16" ? Type::Uint16 : type == "uint32" ? Type::Uint32 : Type::Uint64;
    const size_t w = type == "uint8" ? 1 : type == "uint16" ? 2 : type == "uint32" ? 4 : 8;
    // The upper limit follows from the width: uint16 gives (1 << 16) - 1 = 65535. Eight bytes need
    // their own case, because shifting a 64-bit value by 64 is undefined.
    pcds.Define(token, t, ToUint(*value, at + "/value", w == 8 ? ~0ull : (1ull << (8 * w)) - 1), space);
  } else if (type == "ptr") {
    if (!value->is_object()) throw BoardError(at + "/value", "expected a data object (hex, utf16, ...)");
    pcds.DefinePtr(token, GetData(*value, at + "/value"), 0, space);
  } else {
    throw BoardError(at + "/type", "unknown PCD type \"" + type + "\" (bool, uint8, uint16, uint32, uint64, ptr)");
  }
}

}  // namespace sim
