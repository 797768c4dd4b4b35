// Start-up, module entry and clean-up of VellmoorBootDriver. The feature record, the
// control protocol and the BootNext step are not built yet: the steps return success.
#include "uefi/SystemTable.h"

EFI_STATUS VellmoorFeatureRecordStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return EFI_SUCCESS;
}

EFI_STATUS VellmoorDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) { return EFI_SUCCESS; }

VOID VellmoorEntryCleanup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {}
