// EFI_SECURITY2_ARCH_PROTOCOL (PI 1.8, volume 2): the DXE core asks it,
// before loading an image or connecting a controller, whether that is allowed.
#pragma once

#include "uefi/DevicePath.h"

inline constexpr EFI_GUID gEfiSecurity2ArchProtocolGuid = {0x94AB2F58, 0x1438, 0x4EF1, {0x91, 0x52, 0x18, 0x94, 0x1A, 0x3A, 0x0E, 0x68}};

struct EFI_SECURITY2_ARCH_PROTOCOL;

// FileBuffer NULL asks about the device path alone (a connect policy question);
// otherwise FileBuffer holds the FileSize bytes of the file at File. EFI_SUCCESS allows,
// EFI_ACCESS_DENIED refuses for now, EFI_SECURITY_VIOLATION refuses.
typedef EFI_STATUS(EFIAPI* EFI_SECURITY2_FILE_AUTHENTICATION)(const EFI_SECURITY2_ARCH_PROTOCOL* This,
                                                              const EFI_DEVICE_PATH_PROTOCOL* File,
                                                              VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy);

struct EFI_SECURITY2_ARCH_PROTOCOL {
  EFI_SECURITY2_FILE_AUTHENTICATION FileAuthentication;
};
static_assert(sizeof(EFI_SECURITY2_ARCH_PROTOCOL) == 8);
