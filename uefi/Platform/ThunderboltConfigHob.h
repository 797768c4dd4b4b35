// Data of the gThunderboltConfigHobGuid HOB: the discrete Thunderbolt controllers and
// the PCI Express root ports behind which they sit. Offsets are relative to the HOB
// data, the bytes after the 24-byte GUID HOB header.
#pragma once

#include "uefi/Guids.h"

#define TBT_CONTROLLER_COUNT 2

// RootPortKind.
#define TBT_ROOT_PORT_PCH 1
#define TBT_ROOT_PORT_CPU 2

struct TBT_CONTROLLER_CONFIG {
  UINT8 Enabled;         // 1 = enabled
  UINT8 RootPortKind;    // TBT_ROOT_PORT_PCH or TBT_ROOT_PORT_CPU
  UINT8 RootPortNumber;  // 1-based
  UINT8 Reserved[29];
};
static_assert(sizeof(TBT_CONTROLLER_CONFIG) == 32);

struct TBT_CONFIG_HOB_DATA {
  UINT8 Reserved[8];
  TBT_CONTROLLER_CONFIG Controller[TBT_CONTROLLER_COUNT];
};
static_assert(EFI_OFFSET_OF(TBT_CONFIG_HOB_DATA, Controller) == 8);
static_assert(sizeof(TBT_CONFIG_HOB_DATA) == 72);
