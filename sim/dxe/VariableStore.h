// The UEFI variable store behind GetVariable, SetVariable, GetNextVariableName and
// QueryVariableInfo.
//
// Rules enforced:
//  - RUNTIME_ACCESS requires BOOTSERVICE_ACCESS; unknown attribute bits are refused.
//  - HARDWARE_ERROR_RECORD only in gEfiHardwareErrorVariableGuid, with NV|BS|RT, for
//    names HwErrRec#### (four hex digits); those records use their own space and size
//    limit.
//  - The authenticated-write attributes (AUTHENTICATED_WRITE_ACCESS,
//    TIME_BASED_AUTHENTICATED_WRITE_ACCESS, ENHANCED_AUTHENTICATED_ACCESS) are not
//    supported for writes: EFI_UNSUPPORTED. A scenario may still preload authenticated
//    variables (db, dbx, ...) with Preload(); a write through SetVariable to such a
//    variable gives EFI_SECURITY_VIOLATION.
//  - A DataSize of 0 (without APPEND_WRITE) or attributes without any access bit
//    delete the variable, whatever attributes it has; deleting a missing variable gives
//    EFI_NOT_FOUND. Rewriting an existing variable with other attributes gives
//    EFI_INVALID_PARAMETER. APPEND_WRITE appends (and creates a missing variable).
//  - Variables marked read-only by the scenario give EFI_WRITE_PROTECTED.
//  - After ExitBootServices (SetAtRuntime) only RUNTIME_ACCESS variables are visible
//    and writes must carry RUNTIME_ACCESS.
//
// Space: a variable takes per_variable_overhead + name bytes (with the terminating
// NUL) + data bytes, counted against one of three stores: volatile, non-volatile, and
// the hardware-error-record part of the non-volatile store. name + data may not exceed
// the per-variable maximum (EFI_INVALID_PARAMETER); a store without room gives
// EFI_OUT_OF_RESOURCES.
//
// File format (Save/Load), little-endian, non-volatile variables only:
//   "DXESIMVS" (8 bytes), UINT32 version = 1, UINT32 count,
//   count x { EFI_GUID (16), UINT32 attributes, UINT32 name_bytes (with NUL),
//             UINT32 data_bytes, name (UTF-16LE), data },
//   UINT32 CRC-32 of all preceding bytes.
// Load checks every field and leaves the store unchanged on any error.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "uefi/SystemTable.h"

namespace sim {

inline constexpr EFI_GUID gEfiHardwareErrorVariableGuid = {
    0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

struct VariableLimits {
  uint64_t max_variable_size = 0x10000;        // name + data, ordinary variables
  uint64_t max_hwerr_variable_size = 0x8000;   // name + data, hardware error records
  uint64_t nv_store_size = 0x80000;            // whole non-volatile store, HwErr space included
  uint64_t hwerr_store_size = 0x10000;         // part of the non-volatile store
  uint64_t volatile_store_size = 0x40000;
  uint64_t per_variable_overhead = 0;
};

class VariableStore {
 public:
  struct Variable {
    std::u16string name;
    EFI_GUID guid;
    UINT32 attributes;
    std::vector<uint8_t> data;
  };
  struct IoResult {
    bool ok;
    std::string error;
    explicit operator bool() const { return ok; }
  };

  explicit VariableStore(const VariableLimits& limits = {}) : limits_(limits) {}

  EFI_STATUS GetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* data_size,
                         VOID* data) const;
  EFI_STATUS GetNextVariableName(UINTN* name_size, CHAR16* name, EFI_GUID* guid) const;
  EFI_STATUS SetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attributes, UINTN data_size,
                         const VOID* data);
  EFI_STATUS QueryVariableInfo(UINT32 attributes, UINT64* max_storage, UINT64* remaining_storage,
                               UINT64* max_variable_size) const;

  // Scenario side: store a variable as it is, bypassing the write rules (any
  // attributes, authenticated ones included). Replaces an existing variable.
  void Preload(const std::u16string& name, const EFI_GUID& guid, UINT32 attributes, std::vector<uint8_t> data);
  void MarkReadOnly(const std::u16string& name, const EFI_GUID& guid);
  const Variable* Find(const std::u16string& name, const EFI_GUID& guid) const;
  const std::vector<Variable>& All() const { return vars_; }
  void Clear() { vars_.clear(); }
  void SetAtRuntime(bool at_runtime) { at_runtime_ = at_runtime; }
  const VariableLimits& Limits() const { return limits_; }
  void SetLimits(const VariableLimits& limits) { limits_ = limits; }

  std::vector<uint8_t> Serialize() const;
  IoResult Deserialize(const std::vector<uint8_t>& bytes);
  IoResult Save(const std::string& path) const;
  IoResult Load(const std::string& path);

 private:
  enum class Space { kVolatile, kNonVolatile, kHwErr };
  static Space SpaceOf(UINT32 attributes);
  uint64_t Footprint(const Variable& v) const;
  uint64_t Used(Space s) const;
  uint64_t Capacity(Space s) const;
  Variable* FindMutable(const std::u16string& name, const EFI_GUID& guid);
  bool Visible(const Variable& v) const;

  VariableLimits limits_;
  std::vector<Variable> vars_;  // creation order, which GetNextVariableName follows
  std::set<std::pair<std::u16string, std::string>> read_only_;
  bool at_runtime_ = false;
};

}  // namespace sim
