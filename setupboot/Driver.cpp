// VellmoorBootDriver: entry wiring. Refuses firmware older than UEFI 2.0 before anything
// runs; on a failed module entry closes the feature-record notification event.
#include "support/EntryFrame.h"

EFI_STATUS VellmoorFindDxeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS VellmoorFeatureRecordStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS VellmoorDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID VellmoorEntryCleanup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

static constexpr STARTUP_STEP kStartupSteps[] = {VellmoorFindDxeServices, VellmoorFeatureRecordStartup};

static constexpr DRIVER_ENTRY_FRAME kVellmoorFrame = {
    EFI_2_00_SYSTEM_TABLE_REVISION, kStartupSteps, sizeof(kStartupSteps) / sizeof(kStartupSteps[0]),
    VellmoorDriverEntry, VellmoorEntryCleanup};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return ProcessDriverEntry(&kVellmoorFrame, ImageHandle, SystemTable);
}
