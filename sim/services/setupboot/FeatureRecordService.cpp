/*
 * Publishes feature records as a protocol interface and replaces them on the same handle. Publish
 * stores each record in records_ before handing out its address; a deque does not move elements
 * when it grows at the end, so earlier pointers stay valid.
 */
#include "sim/services/setupboot/FeatureRecordService.h"

#include <cstring>

namespace sim {

PlatformFeatureRecordService::~PlatformFeatureRecordService() {
  if (handle_ != nullptr && Platform::CurrentOrNull() == &platform_) Uninstall();
}

EFI_STATUS PlatformFeatureRecordService::Publish(const std::array<uint8_t, PLATFORM_FEATURE_RECORD_SIZE>& record) {
  PLATFORM_FEATURE_RECORD& next = records_.emplace_back();
  std::memcpy(&next, record.data(), record.size());
  EFI_STATUS status;
  if (handle_ == nullptr) {
    EFI_HANDLE handle = nullptr;
    status = platform_.Protocols().InstallProtocolInterface(&handle, &gPlatformFeatureRecordProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, &next);
    if (!EFI_ERROR(status)) handle_ = handle;
  } else {
    status = platform_.Protocols().ReinstallProtocolInterface(handle_, &gPlatformFeatureRecordProtocolGuid, current_,
                                                              &next);
  }
  // Moves on only after success, so a failed reinstall leaves current_ naming the interface the
  // next call must replace.
  if (!EFI_ERROR(status)) current_ = &next;
  return status;
}

EFI_STATUS PlatformFeatureRecordService::PublishFlags(uint8_t flags) {
  std::array<uint8_t, PLATFORM_FEATURE_RECORD_SIZE> record{};
  record[EFI_OFFSET_OF(PLATFORM_FEATURE_RECORD, FeatureFlags)] = flags;
  return Publish(record);
}

EFI_STATUS PlatformFeatureRecordService::Uninstall() {
  if (handle_ == nullptr) return EFI_NOT_STARTED;
  EFI_STATUS status =
      platform_.Protocols().UninstallProtocolInterface(handle_, &gPlatformFeatureRecordProtocolGuid, current_);
  // Cleared whatever the status, so the next Publish installs on a new handle instead of
  // reinstalling.
  handle_ = nullptr;
  current_ = nullptr;
  return status;
}

}  // namespace sim
