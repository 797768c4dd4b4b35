// Driver-wide service-table pointers. Each deliverable links its own copy of the support
// layer, so every image has its own set; all are NULL at load.
#pragma once

#include "uefi/DxeServices.h"
#include "uefi/SystemTable.h"

extern EFI_SYSTEM_TABLE* gST;
extern EFI_BOOT_SERVICES* gBS;
extern EFI_RUNTIME_SERVICES* gRT;
// Set by a driver-specific start-up step in the deliverables that use DXE services.
extern EFI_DXE_SERVICES* gDS;
