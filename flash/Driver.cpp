// SerialFlashDriver: entry wiring. Start-up prepares the protected update path, then
// identifies the flash part; the module entry arms the PCI-enumeration-complete hook.
#include "flash/SerialFlash.h"
#include "support/EntryFrame.h"

static constexpr STARTUP_STEP kStartupSteps[] = {PrepareProtectedPath, IdentifyFlashPart};

static constexpr DRIVER_ENTRY_FRAME kSerialFlashFrame = {
    0, kStartupSteps, sizeof(kStartupSteps) / sizeof(kStartupSteps[0]), SerialFlashEntry, nullptr};

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return ProcessDriverEntry(&kSerialFlashFrame, ImageHandle, SystemTable);
}
