// EFI_PXE_BASE_CODE_PROTOCOL (UEFI 2.10). Only its installation is
// watched here: it appears once the network UNDI driver has started, so its members
// are not declared.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiPxeBaseCodeProtocolGuid = {0x03C4E603, 0xAC28, 0x11D3, {0x9A, 0x2D, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct EFI_PXE_BASE_CODE_PROTOCOL;
