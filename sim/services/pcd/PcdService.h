// The platform's PCD database: PCD_PROTOCOL and the PI EFI_PCD_PROTOCOL over one token
// table. The board file seeds it (sim/board/PcdSection.cpp); drivers read and set
// dynamic tokens through the protocols and every set is recorded for the report.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/dxe/Platform.h"
#include "uefi/Protocol/Pcd.h"
#include "uefi/Protocol/PiPcd.h"

namespace sim {

class PcdService {
 public:
  enum class Type { Bool, Uint8, Uint16, Uint32, Uint64, Ptr };
  struct SetRecord {
    EFI_GUID space;
    UINTN token;
    std::vector<uint8_t> value;
  };

  // Installs both protocols. One service per platform; its EFIAPI entries find it as
  // the current service.
  explicit PcdService(Platform& platform);
  ~PcdService();
  PcdService(const PcdService&) = delete;
  PcdService& operator=(const PcdService&) = delete;

  static PcdService* Current();

  // Tokens outside a token space (the non-Ex calls) live in the zero GUID space.
  void Define(UINTN token, Type type, uint64_t value, const EFI_GUID& space = {});
  void DefinePtr(UINTN token, std::vector<uint8_t> bytes, size_t max_size, const EFI_GUID& space = {});
  std::optional<uint64_t> Value(UINTN token, const EFI_GUID& space = {}) const;
  const std::vector<SetRecord>& Sets() const { return sets_; }

  nlohmann::json ReportJson() const;

  // Protocol semantics (the EFIAPI entries call these).
  uint64_t Get(const EFI_GUID* space, UINTN token, unsigned width);
  VOID* GetPtr(const EFI_GUID* space, UINTN token);
  UINTN GetSize(const EFI_GUID* space, UINTN token);
  EFI_STATUS Set(const EFI_GUID* space, UINTN token, unsigned width, uint64_t value);
  EFI_STATUS SetPtr(const EFI_GUID* space, UINTN token, UINTN* size, const VOID* buffer);
  EFI_STATUS GetNextToken(const EFI_GUID* space, UINTN* token);

 private:
  struct Entry {
    Type type;
    std::vector<uint8_t> bytes;  // current value (little-endian for integers)
    size_t max_size;
    void* arena = nullptr;       // where GetPtr hands out the value
  };
  using Key = std::pair<std::vector<uint8_t>, UINTN>;
  static Key MakeKey(const EFI_GUID* space, UINTN token);
  Entry* Find(const EFI_GUID* space, UINTN token);
  const Entry* Find(const EFI_GUID* space, UINTN token) const;

  Platform& platform_;
  std::map<Key, Entry> entries_;
  std::vector<SetRecord> sets_;
  PCD_PROTOCOL* pcd_ = nullptr;
  EFI_PCD_PROTOCOL* pi_pcd_ = nullptr;
};

}  // namespace sim
