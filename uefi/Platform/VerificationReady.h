// Verification ready: the platform installs this protocol once the services that image
// verification relies on (the crypto service, the signature databases) are available.
// Only its installation matters; the interface is not used.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gVerificationReadyProtocolGuid = {0x3AA83745, 0x9454, 0x4F7A, {0xA7, 0xC0, 0x90, 0xDB, 0xD0, 0x2F, 0xAB, 0x8E}};
