// The Vellmoor control protocol: Launch replaces the Vellmoor load option, arranges the
// ReadyToBoot clean-up, installs the console protocol and, for a locked launch, closes
// the ways around the boot path.
#include "setupboot/VellmoorBoot.h"
#include "support/Globals.h"
#include "support/ReadyToBootLib.h"

namespace {

constexpr UINT8 kLaunchEnabled = VELLMOOR_FLAG_ENABLE;
constexpr UINT8 kLaunchLocked = VELLMOOR_FLAG_LOCK;
constexpr UINTN kLaunchStallMicroseconds = 100000;

// Located at the first locked launch that finds it, then kept.
constinit PCD_PROTOCOL* mPcd = nullptr;

BOOLEAN EFIAPI IsEnabled(UINT8 Flags) { return (Flags & kLaunchEnabled) ? TRUE : FALSE; }

VOID EFIAPI GetCapabilities(UINT32* Capabilities) {
  // The bits are ORed in, so the caller has to initialise the value first; bits it already holds
  // survive.
  if (Capabilities != nullptr) *Capabilities |= VELLMOOR_CAPABILITIES;
}

// Clears EFI_OS_INDICATIONS_BOOT_TO_FW_UI in OsIndicationsSupported when it is set.
VOID ClearBootToFirmwareUi() {
  UINT64 Supported = 0;
  UINTN Size = sizeof(Supported);
  // A failed read counts as nothing set, so the variable is then left unwritten.
  if (EFI_ERROR(gRT->GetVariable(EFI_OS_INDICATIONS_SUPPORT_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, &Supported))) {
    Supported = 0;
  }
  if ((Supported & EFI_OS_INDICATIONS_BOOT_TO_FW_UI) == 0) return;
  // Only this bit goes: a value of 0x5 is written back as 0x4.
  Supported &= ~(UINT64)EFI_OS_INDICATIONS_BOOT_TO_FW_UI;
  (VOID) gRT->SetVariable(EFI_OS_INDICATIONS_SUPPORT_VARIABLE_NAME, &gEfiGlobalVariableGuid,
                          EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, sizeof(Supported),
                          &Supported);
}

VOID SetLockPcd() {
  // A failed lookup leaves mPcd null, so the next locked launch searches again; Launch is not
  // told.
  if (mPcd == nullptr) {
    PCD_PROTOCOL* Pcd = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gPcdProtocolGuid, nullptr, (VOID**)&Pcd)) || Pcd == nullptr) return;
    mPcd = Pcd;
  }
  (VOID) mPcd->SetBool(PCD_TOKEN_VELLMOOR_LOCK, TRUE);
}

EFI_STATUS EFIAPI Launch(UINT32 Enable, UINT64 Reserved, UINT8 Flags, UINT8 Value) {
  // Stored ahead of the enable check, so even a refused launch changes what the console protocol's
  // GetLaunchFlag returns.
  gVellmoorLaunchValue = Value;
  if ((Flags & kLaunchEnabled) == 0) return EFI_UNSUPPORTED;

  EFI_STATUS OptionStatus = EFI_UNSUPPORTED;
  if (gST->Hdr.Revision >= EFI_2_00_SYSTEM_TABLE_REVISION) {
    EFI_EVENT ConsoleEvent = nullptr;
    EFI_EVENT OptionEvent = nullptr;
    (VOID) EfiCreateEventReadyToBootEx(TPL_NOTIFY, VellmoorConsoleReadyToBoot, nullptr, &ConsoleEvent);
    // Only this event's status is kept, because without the ReadyToBoot deletion no option may be
    // created. At the lower TPL it is notified after the console mode has been restored.
    OptionStatus = EfiCreateEventReadyToBootEx(TPL_CALLBACK, VellmoorOptionReadyToBoot, nullptr, &OptionEvent);
  }

  gBS->Stall(kLaunchStallMicroseconds);

  EFI_STATUS ProtocolStatus = EFI_UNSUPPORTED;
  if (!EFI_ERROR(OptionStatus)) {
    BOOLEAN Found = FALSE;
    EFI_STATUS DeleteStatus = VellmoorDeleteFirstLoadOption(&Found);
    // An old option that could not be deleted blocks the new one, which would otherwise be added
    // beside it. Finding none is no error.
    if (Found && EFI_ERROR(DeleteStatus)) {
      OptionStatus = EFI_ABORTED;
    } else {
      OptionStatus = VellmoorCreateLoadOption(Enable);
    }
    // The null handle makes the install create a new one, whether or not the option was created.
    EFI_HANDLE ConsoleHandle = nullptr;
    ProtocolStatus = gBS->InstallMultipleProtocolInterfaces(&ConsoleHandle, &gVellmoorConsoleProtocolGuid,
                                                            &gVellmoorConsole, nullptr);
  }

  // An unlocked launch ends here with this status, whatever the steps above returned.
  if ((Flags & kLaunchLocked) == 0) return EFI_ALREADY_STARTED;

  ClearBootToFirmwareUi();
  EFI_STATUS InputStatus = DisableConsoleInput();
  SetLockPcd();

  // Every lock step has run by now, even after an earlier failure.
  if (EFI_ERROR(InputStatus) || EFI_ERROR(OptionStatus) || EFI_ERROR(ProtocolStatus)) return EFI_ABORTED;
  return EFI_SUCCESS;
}

}  // namespace

constinit VELLMOOR_CONTROL_PROTOCOL gVellmoorControl = {VELLMOOR_CONTROL_PROTOCOL_REVISION, IsEnabled, Launch,
                                                        GetCapabilities};
