// Start-up steps and module entry of SerialFlashDriver. The flash work itself is not
// built yet: each step returns success without touching the hardware.
#include "uefi/SystemTable.h"

EFI_STATUS PrepareProtectedPath(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) { return EFI_SUCCESS; }

EFI_STATUS IdentifyFlashPart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) { return EFI_SUCCESS; }

EFI_STATUS SerialFlashEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) { return EFI_SUCCESS; }
