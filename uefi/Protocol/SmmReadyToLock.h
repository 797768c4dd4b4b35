// DXE SMM ready to lock (PI 1.8, volume 4): installed, with a NULL
// interface, right before the SMM environment is locked. Code that must act while SMM
// is still open watches for its installation.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = {0x60FF8964, 0xE906, 0x41D0, {0xAF, 0xED, 0xF2, 0x41, 0xE9, 0x74, 0xE0, 0x8E}};
