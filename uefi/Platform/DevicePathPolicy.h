// DevicePathPolicyProtocol: a platform policy that can refuse device paths (images and
// controller connections) before anything else looks at them.
#pragma once

#include "uefi/DevicePath.h"

inline constexpr EFI_GUID gDevicePathPolicyProtocolGuid = {0x38D65EC3, 0x8F39, 0x4660, {0xB8, 0xA6, 0xF3, 0x6A, 0xA3, 0x92, 0x54, 0x75}};

// CheckDevicePath Result meaning "refuse this device path" (together with EFI_SUCCESS).
#define DEVICE_PATH_POLICY_REFUSE 1U

struct DEVICE_PATH_POLICY_PROTOCOL;

typedef EFI_STATUS(EFIAPI* DEVICE_PATH_POLICY_CHECK_DEVICE_PATH)(DEVICE_PATH_POLICY_PROTOCOL* This,
                                                                 const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                                 UINT32* Result);

// Only the second member is used; the first is taken to be a revision.
struct DEVICE_PATH_POLICY_PROTOCOL {
  UINT64 Revision;
  DEVICE_PATH_POLICY_CHECK_DEVICE_PATH CheckDevicePath;
};
static_assert(EFI_OFFSET_OF(DEVICE_PATH_POLICY_PROTOCOL, CheckDevicePath) == 8);
