// EFI_SECURITY_ARCH_PROTOCOL (PI 1.8, volume 2): the DXE core asks it
// whether a file with a given authentication status may be used.
#pragma once

#include "uefi/DevicePath.h"

inline constexpr EFI_GUID gEfiSecurityArchProtocolGuid = {0xA46423E3, 0x4617, 0x49F1, {0xB9, 0xFF, 0xD1, 0xBF, 0xA9, 0x11, 0x58, 0x39}};

struct EFI_SECURITY_ARCH_PROTOCOL;

// EFI_SUCCESS: the file may be used; EFI_ACCESS_DENIED or EFI_SECURITY_VIOLATION: not
// (now); EFI_INVALID_PARAMETER: File is NULL.
typedef EFI_STATUS(EFIAPI* EFI_SECURITY_FILE_AUTHENTICATION_STATE)(const EFI_SECURITY_ARCH_PROTOCOL* This,
                                                                   UINT32 AuthenticationStatus,
                                                                   const EFI_DEVICE_PATH_PROTOCOL* File);

struct EFI_SECURITY_ARCH_PROTOCOL {
  EFI_SECURITY_FILE_AUTHENTICATION_STATE FileAuthenticationState;
};
static_assert(sizeof(EFI_SECURITY_ARCH_PROTOCOL) == 8);
