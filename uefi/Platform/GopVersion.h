// GOP_VERSION_PROTOCOL: the graphics driver's version report.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gGopVersionProtocolGuid = {0x651B7EBD, 0xCE13, 0x41D0, {0x82, 0xE5, 0xA0, 0x63, 0xAB, 0xBE, 0x9B, 0xB6}};

struct GOP_VERSION_PROTOCOL;

// Member 0; not called by this platform's drivers.
typedef EFI_STATUS(EFIAPI* GOP_VERSION_RESERVED)(GOP_VERSION_PROTOCOL* This);
// Language is an RFC 4646 code such as "en-US". *DriverVersion receives a NUL-terminated
// text such as u"17.0.1060" that stays owned by the graphics driver.
typedef EFI_STATUS(EFIAPI* GOP_VERSION_GET_DRIVER_VERSION)(GOP_VERSION_PROTOCOL* This, const CHAR8* Language,
                                                           CHAR16** DriverVersion);

struct GOP_VERSION_PROTOCOL {
  GOP_VERSION_RESERVED Reserved;
  GOP_VERSION_GET_DRIVER_VERSION GetDriverVersion;
};
static_assert(EFI_OFFSET_OF(GOP_VERSION_PROTOCOL, GetDriverVersion) == 8);
