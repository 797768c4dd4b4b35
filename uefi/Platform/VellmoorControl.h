// VELLMOOR_CONTROL_PROTOCOL: lets platform firmware launch the Vellmoor application as
// a one-shot system-preparation load option. The members take no interface pointer.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gVellmoorControlProtocolGuid = {0x6801ACDD, 0x0EB2, 0x48F7, {0xBE, 0xD9, 0x8F, 0xAB, 0xA3, 0x06, 0x6E, 0x9D}};

#define VELLMOOR_CONTROL_PROTOCOL_REVISION 1

// Flags of IsEnabled and Launch.
#define VELLMOOR_FLAG_ENABLE 0x40  // launch at all
#define VELLMOOR_FLAG_LOCK 0x80    // also lock the boot path

// Bits that GetCapabilities reports.
#define VELLMOOR_CAPABILITIES 0x000001C0U

typedef BOOLEAN(EFIAPI* VELLMOOR_CONTROL_IS_ENABLED)(UINT8 Flags);
typedef EFI_STATUS(EFIAPI* VELLMOOR_CONTROL_LAUNCH)(UINT32 Enable, UINT64 Reserved, UINT8 Flags, UINT8 Value);
typedef VOID(EFIAPI* VELLMOOR_CONTROL_GET_CAPABILITIES)(UINT32* Capabilities);

struct VELLMOOR_CONTROL_PROTOCOL {
  UINT64 Revision;
  VELLMOOR_CONTROL_IS_ENABLED IsEnabled;
  VELLMOOR_CONTROL_LAUNCH Launch;
  VELLMOOR_CONTROL_GET_CAPABILITIES GetCapabilities;
};
static_assert(EFI_OFFSET_OF(VELLMOOR_CONTROL_PROTOCOL, IsEnabled) == 8);
static_assert(EFI_OFFSET_OF(VELLMOOR_CONTROL_PROTOCOL, GetCapabilities) == 24);
static_assert(sizeof(VELLMOOR_CONTROL_PROTOCOL) == 32);
