// The platform feature record: a 13-byte record that the platform publishes as the
// interface of gPlatformFeatureRecordProtocolGuid. Only byte 7 is interpreted here.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gPlatformFeatureRecordProtocolGuid = {0x45DE9920, 0xCD54, 0x446A, {0xA0, 0x3C, 0x22, 0xE6, 0xFB, 0xB4, 0x51, 0xE4}};

#define PLATFORM_FEATURE_RECORD_SIZE 13

// Bits of FeatureFlags.
#define PLATFORM_FEATURE_VELLMOOR_ENABLED 0x40  // the Vellmoor boot feature is on
#define PLATFORM_FEATURE_VELLMOOR_LOCKED 0x80   // the boot path is to be locked

struct PLATFORM_FEATURE_RECORD {
  UINT8 Reserved0[7];
  UINT8 FeatureFlags;
  UINT8 Reserved1[5];
};
static_assert(EFI_OFFSET_OF(PLATFORM_FEATURE_RECORD, FeatureFlags) == 7);
static_assert(sizeof(PLATFORM_FEATURE_RECORD) == PLATFORM_FEATURE_RECORD_SIZE);
