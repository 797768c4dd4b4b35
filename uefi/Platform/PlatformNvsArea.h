// PLATFORM_NVS_AREA_PROTOCOL: locates the platform's ACPI NVS area, a packed record
// that ACPI methods read.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gPlatformNvsAreaProtocolGuid = {0xC77AE556, 0x40A3, 0x41C0, {0xAC, 0xE6, 0x71, 0x43, 0x8C, 0x60, 0xF8, 0x71}};

// 32-bit field of the NVS area that holds the address of the PMC value table.
#define PLATFORM_NVS_PMC_TABLE_ADDRESS_OFFSET 0xA3C

// Only the first member is defined here; the producer's interface may go on.
struct PLATFORM_NVS_AREA_PROTOCOL {
  VOID* Area;
};
