// PlatformPolicyDriver: entry wiring. One own start-up step, then the module entry.
#include "support/EntryFrame.h"

// Wires the driver's entry point to ProcessDriverEntry through a constant frame that names the
// start-up steps and the module entry.
EFI_STATUS PlatformStartupSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS PlatformPolicyEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

static constexpr STARTUP_STEP kStartupSteps[] = {PlatformStartupSequence};

// The step count follows the array, now 1; the clean-up slot is null since PlatformStartupSequence
// creates nothing to release.
static constexpr DRIVER_ENTRY_FRAME kPlatformPolicyFrame = {
    0, kStartupSteps, sizeof(kStartupSteps) / sizeof(kStartupSteps[0]), PlatformPolicyEntry, nullptr};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return ProcessDriverEntry(&kPlatformPolicyFrame, ImageHandle, SystemTable);
}
