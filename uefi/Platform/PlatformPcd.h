// The platform's PCD tokens that the drivers read or set. Tokens without a token space
// go through PCD_PROTOCOL (uefi/Protocol/Pcd.h); token space tokens through
// EFI_PCD_PROTOCOL (uefi/Protocol/PiPcd.h) with gPlatformPcdTokenSpaceGuid.
#pragma once

#include "uefi/Guids.h"

// MemoryPopulationErrorPcd (BOOLEAN, dynamic): the memory modules were found in an
// invalid arrangement.
#define PCD_TOKEN_MEMORY_POPULATION_ERROR 508
// BOOLEAN: measure the partition table of an image's disk even without a TCG protocol.
#define PCD_TOKEN_MEASURE_GPT 490
// BOOLEAN, dynamic: set by a locked Vellmoor launch.
#define PCD_TOKEN_VELLMOOR_LOCK 555
// PciExpressRegionLengthPcd (UINT32, in gPlatformPcdTokenSpaceGuid): length of the PCI
// Express configuration window.
#define PCD_TOKEN_PCI_EXPRESS_REGION_LENGTH 0x200001
