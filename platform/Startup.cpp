// Start-up sequence and module entry of PlatformPolicyDriver. The platform work is not
// built yet: both return success without touching the hardware.
#include "uefi/SystemTable.h"

EFI_STATUS PlatformStartupSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) { return EFI_SUCCESS; }

EFI_STATUS PlatformPolicyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) { return EFI_SUCCESS; }
