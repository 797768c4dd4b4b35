// The platform feature record service: publishes a 13-byte PLATFORM_FEATURE_RECORD as
// the interface of gPlatformFeatureRecordProtocolGuid, at start or later. Publishing
// again reinstalls the protocol with the new record (registered notifications run).
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "sim/dxe/Platform.h"
#include "uefi/Platform/PlatformFeatureRecord.h"

namespace sim {

class PlatformFeatureRecordService {
 public:
  explicit PlatformFeatureRecordService(Platform& platform) : platform_(platform) {}
  ~PlatformFeatureRecordService();
  PlatformFeatureRecordService(const PlatformFeatureRecordService&) = delete;
  PlatformFeatureRecordService& operator=(const PlatformFeatureRecordService&) = delete;

  // Installs (first call) or reinstalls the protocol with `record`.
  EFI_STATUS Publish(const std::array<uint8_t, PLATFORM_FEATURE_RECORD_SIZE>& record);
  // A record whose byte 7 (FeatureFlags) is `flags`, the other bytes zero.
  EFI_STATUS PublishFlags(uint8_t flags);
  EFI_STATUS Uninstall();

  bool Installed() const { return handle_ != nullptr; }
  EFI_HANDLE Handle() const { return handle_; }
  const PLATFORM_FEATURE_RECORD* Current() const { return current_; }

 private:
  Platform& platform_;
  std::deque<PLATFORM_FEATURE_RECORD> records_;  // every record handed out stays valid
  PLATFORM_FEATURE_RECORD* current_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
