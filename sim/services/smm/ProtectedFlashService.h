// The protected flash update service in system management mode, as the SMM protocol
// database hands it out: Write and Erase queue requests, Execute applies them to the
// flash part's contents directly (SMM code owns the flash) and can be told to fail.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "uefi/Platform/ProtectedFlashService.h"
#include "sim/hw/FlashPart.h"

namespace sim {

class ProtectedFlashService {
 public:
  struct Request {
    char kind;  // 'W' write, 'E' erase
    uint32_t address;
    std::vector<uint8_t> data;
  };

  explicit ProtectedFlashService(FlashPart& part);
  ~ProtectedFlashService();
  PROTECTED_FLASH_SERVICE_PROTOCOL* Protocol() { return &block_.protocol; }

  // The next `count` Execute calls fail with `status` (their queued work is dropped).
  void FailExecutes(uint32_t count, EFI_STATUS status = EFI_DEVICE_ERROR) {
    fail_count_ = count;
    fail_status_ = status;
  }
  const std::vector<Request>& Requests() const { return requests_; }
  uint32_t ExecuteCalls() const { return executes_; }
  const std::vector<Request>& Applied() const { return applied_; }

 private:
  struct Block {
    PROTECTED_FLASH_SERVICE_PROTOCOL protocol;
    ProtectedFlashService* self;
  };
  static EFI_STATUS EFIAPI Write(PROTECTED_FLASH_SERVICE_PROTOCOL* This, UINT32 LinearAddress, UINT32 Size, VOID* Data);
  static EFI_STATUS EFIAPI Erase(PROTECTED_FLASH_SERVICE_PROTOCOL* This, UINT32 LinearAddress);
  static EFI_STATUS EFIAPI Execute(PROTECTED_FLASH_SERVICE_PROTOCOL* This, BOOLEAN Flag);
  static ProtectedFlashService* From(PROTECTED_FLASH_SERVICE_PROTOCOL* This);

  FlashPart& part_;
  Block block_;
  std::deque<Request> queue_;
  std::vector<Request> requests_, applied_;
  uint32_t executes_ = 0;
  uint32_t fail_count_ = 0;
  EFI_STATUS fail_status_ = EFI_DEVICE_ERROR;
};

}  // namespace sim
