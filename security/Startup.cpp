// Start-up, module entry and clean-up of ImageSecurityDriver. The security work is not
// built yet: the steps return success and the clean-up has nothing to release.
#include "uefi/SystemTable.h"

EFI_STATUS SecurityStartupSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) { return EFI_SUCCESS; }

EFI_STATUS SecurityDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) { return EFI_SUCCESS; }

VOID SecurityStartupCleanup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {}
