// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL (UEFI 2.10): the firmware's conversion of device
// paths and device nodes into their text representation.
#pragma once

#include "uefi/DevicePath.h"

inline constexpr EFI_GUID gEfiDevicePathToTextProtocolGuid = {0x8B843E20, 0x8132, 0x4852, {0x90, 0xCC, 0x55, 0x1A, 0x4E, 0x4A, 0x7F, 0x1C}};

// Both return a pool string the caller frees with FreePool, or NULL when the node or
// path cannot be converted or memory runs out.
typedef CHAR16*(EFIAPI* EFI_DEVICE_PATH_TO_TEXT_NODE)(const EFI_DEVICE_PATH_PROTOCOL* DeviceNode,
                                                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);
typedef CHAR16*(EFIAPI* EFI_DEVICE_PATH_TO_TEXT_PATH)(const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                                      BOOLEAN DisplayOnly, BOOLEAN AllowShortcuts);

struct EFI_DEVICE_PATH_TO_TEXT_PROTOCOL {
  EFI_DEVICE_PATH_TO_TEXT_NODE ConvertDeviceNodeToText;
  EFI_DEVICE_PATH_TO_TEXT_PATH ConvertDevicePathToText;
};
static_assert(sizeof(EFI_DEVICE_PATH_TO_TEXT_PROTOCOL) == 16);
