// Consoles ready: the platform installs this protocol when the consoles can be used.
// Only its installation matters; the interface is not used.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gConsoleReadyProtocolGuid = {0xDBC9FD21, 0xFAD8, 0x45B0, {0x9E, 0x78, 0x27, 0x15, 0x88, 0x67, 0xCC, 0x93}};
