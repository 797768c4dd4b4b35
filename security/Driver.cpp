// ImageSecurityDriver: entry wiring. The start-up sequence, the protocol installation
// as module entry, and a clean-up of what the start-up created when that fails.
#include "support/EntryFrame.h"

EFI_STATUS SecurityStartupSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
EFI_STATUS SecurityDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID SecurityStartupCleanup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

static constexpr STARTUP_STEP kStartupSteps[] = {SecurityStartupSequence};

static constexpr DRIVER_ENTRY_FRAME kImageSecurityFrame = {
    0, kStartupSteps, sizeof(kStartupSteps) / sizeof(kStartupSteps[0]), SecurityDriverEntry,
    SecurityStartupCleanup};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return ProcessDriverEntry(&kImageSecurityFrame, ImageHandle, SystemTable);
}
