// Platform components the security driver talks to, as models:
//
//   sim::DevicePathPolicy policy(platform);      // DevicePathPolicyProtocol on a new handle
//   policy.SetDefault(EFI_SUCCESS, 0);           // answer for every path ...
//   policy.SetAnswer(path_bytes, EFI_SUCCESS, 1);// ... and for one path (1: refuse)
//   policy.Calls();                              // the paths CheckDevicePath was asked about
//
//   sim::MeasurementServices ms(platform);       // MeasurementServicesProtocol
//   ms.SetMeasureGptStatus(EFI_NOT_FOUND);       // what MeasureGpt answers
//   ms.Calls();                                  // MeasurePeImage / MeasureGpt calls in order
//
//   sim::InstallTcgPresence(platform);           // an EFI_TCG_PROTOCOL interface (presence only)
//   sim::InstallSmmReadyToLock(platform);        // EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL
//
// Only one MeasurementServices may exist at a time: its members are called without an
// interface pointer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "uefi/Platform/ImageSecurityProtocols.h"
#include "sim/dxe/Platform.h"

namespace sim {

std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* path);

class DevicePathPolicy {
 public:
  explicit DevicePathPolicy(Platform& platform, bool install = true);
  ~DevicePathPolicy();
  DevicePathPolicy(const DevicePathPolicy&) = delete;
  DevicePathPolicy& operator=(const DevicePathPolicy&) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  void SetDefault(EFI_STATUS status, UINT32 result) { default_ = {status, result}; }
  void SetAnswer(const std::vector<uint8_t>& path, EFI_STATUS status, UINT32 result) { answers_[path] = {status, result}; }
  const std::vector<std::vector<uint8_t>>& Calls() const { return calls_; }

 private:
  struct Interface {
    DEVICE_PATH_POLICY_PROTOCOL protocol;
    DevicePathPolicy* self;
  };
  static EFI_STATUS EFIAPI CheckDevicePath(DEVICE_PATH_POLICY_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* Path,
                                           UINT32* Result);
  Platform& platform_;
  Interface iface_;
  EFI_HANDLE handle_ = nullptr;
  std::pair<EFI_STATUS, UINT32> default_{EFI_SUCCESS, 0};
  std::map<std::vector<uint8_t>, std::pair<EFI_STATUS, UINT32>> answers_;
  std::vector<std::vector<uint8_t>> calls_;
};

class MeasurementServices {
 public:
  struct Call {
    enum Kind { kPeImage, kGpt } kind;
    std::vector<uint8_t> path;  // FilePath or DiskDevicePath (empty for NULL)
    bool path_null = false;
    const void* image = nullptr;
    UINTN image_size = 0;
    UINT64 link_time_base = 0;
    UINT16 image_type = 0;
    UINTN reserved = 0;
    UINTN reserved2 = 0;
  };

  explicit MeasurementServices(Platform& platform, bool install = true);
  ~MeasurementServices();
  MeasurementServices(const MeasurementServices&) = delete;
  MeasurementServices& operator=(const MeasurementServices&) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  void SetMeasureGptStatus(EFI_STATUS status) { gpt_status_ = status; }
  const std::vector<Call>& Calls() const { return calls_; }
  size_t Count(Call::Kind kind) const;

 private:
  static EFI_STATUS EFIAPI MeasurePeImage(UINTN Reserved, VOID* ImageBuffer, UINTN ImageSize, UINT64 LinkTimeBase,
                                          UINT16 ImageType, UINTN Reserved2, EFI_DEVICE_PATH_PROTOCOL* FilePath);
  static EFI_STATUS EFIAPI MeasureGpt(EFI_DEVICE_PATH_PROTOCOL* DiskDevicePath);
  Platform& platform_;
  MEASUREMENT_SERVICES_PROTOCOL table_;
  EFI_HANDLE handle_ = nullptr;
  EFI_STATUS gpt_status_ = EFI_SUCCESS;
  std::vector<Call> calls_;
};

// Installs a marker interface for `guid` on a new handle; returns the handle.
EFI_HANDLE InstallTcgPresence(Platform& platform);
EFI_HANDLE InstallSmmReadyToLock(Platform& platform);

}  // namespace sim
