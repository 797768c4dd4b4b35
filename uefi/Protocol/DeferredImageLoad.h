// EFI_DEFERRED_IMAGE_LOAD_PROTOCOL (UEFI 2.10): lists the images whose
// loading was deferred, so that the boot manager can load them later.
#pragma once

#include "uefi/DevicePath.h"

inline constexpr EFI_GUID gEfiDeferredImageLoadProtocolGuid = {0x15853D7C, 0x3DDF, 0x43E0, {0xA1, 0xCB, 0xEB, 0xF8, 0x5B, 0x8F, 0x87, 0x2C}};

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL;

// EFI_NOT_FOUND once ImageIndex reaches the number of deferred images. The device path
// returned stays owned by the protocol.
typedef EFI_STATUS(EFIAPI* EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GET_IMAGE_INFO)(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This,
                                                                           UINTN ImageIndex,
                                                                           EFI_DEVICE_PATH_PROTOCOL** ImageDevicePath,
                                                                           VOID** Image, UINTN* ImageSize,
                                                                           BOOLEAN* BootOption);

struct EFI_DEFERRED_IMAGE_LOAD_PROTOCOL {
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL_GET_IMAGE_INFO GetImageInfo;
};
static_assert(sizeof(EFI_DEFERRED_IMAGE_LOAD_PROTOCOL) == 8);
