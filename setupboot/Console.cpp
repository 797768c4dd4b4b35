// The Vellmoor console protocol: console input switched off and put back through the
// ConIn variable, the keyboard toggle state handed on in VlmToggleState, and the
// console mode switched to the setup mode and restored at ReadyToBoot.
#include "setupboot/VellmoorBoot.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"

namespace {

constexpr UINT32 kConInAttributes = EFI_VARIABLE_NV_BS_RT;
// An empty ConIn: the end-of-entire-path node alone.
constexpr EFI_DEVICE_PATH_PROTOCOL kEmptyConsoleInput = {
    END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, {END_DEVICE_PATH_LENGTH, 0}};

constexpr UINT32 kSetupHorizontalResolution = 800;
constexpr UINT32 kSetupVerticalResolution = 600;
constexpr UINTN kSetupColumns = 80;
constexpr UINTN kSetupRows = 25;

// The user's ConIn, held from DisableConsoleInput until RestoreConsoleInput.
constinit VOID* mSavedConIn = nullptr;
constinit UINTN mSavedConInSize = 0;
// ConIn was last written by this driver with the empty value and not put back since.
constinit BOOLEAN mConInEmptied = FALSE;

struct SAVED_CONSOLE_MODE {
  INT32 TextMode;
  INT32 Attribute;
  UINT32 GraphicsMode;
  BOOLEAN Saved;  // never cleared once set
  BOOLEAN Held;   // taken and not yet restored: a later save keeps it
};
constinit SAVED_CONSOLE_MODE mSavedMode = {};

BOOLEAN EFIAPI IsAvailable() { return TRUE; }
BOOLEAN EFIAPI GetLaunchFlag() { return (gVellmoorLaunchValue & 0x01) ? TRUE : FALSE; }

VOID ReleaseSavedConIn() {
  FreePool(mSavedConIn);
  mSavedConIn = nullptr;
  mSavedConInSize = 0;
}

// The graphics output on the first handle that has one.
EFI_GRAPHICS_OUTPUT_PROTOCOL* FirstGraphicsOutput() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  PoolBuffer HandleList(Handles);
  if (Count == 0) return nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handles[0], &gEfiGraphicsOutputProtocolGuid, (VOID**)&Gop))) return nullptr;
  return (Gop != nullptr && Gop->Mode != nullptr) ? Gop : nullptr;
}

// Text mode 80 x 25 on Text: the current one, or the first listed (set).
EFI_STATUS SelectSetupTextMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Text) {
  UINTN Columns = 0;
  UINTN Rows = 0;
  if (!EFI_ERROR(Text->QueryMode(Text, (UINTN)Text->Mode->Mode, &Columns, &Rows)) && Columns == kSetupColumns &&
      Rows == kSetupRows) {
    return EFI_SUCCESS;
  }
  for (INT32 Mode = 0; Mode < Text->Mode->MaxMode; ++Mode) {
    if (!EFI_ERROR(Text->QueryMode(Text, (UINTN)Mode, &Columns, &Rows)) && Columns == kSetupColumns &&
        Rows == kSetupRows) {
      (VOID) Text->SetMode(Text, (UINTN)Mode);
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

// Every text output is taken off its controller before any is connected again, so the
// consoles come back up in the new graphics mode.
EFI_STATUS ReconnectTextOutputs() {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextOutProtocolGuid, nullptr, &Count, &Handles))) {
    return EFI_NOT_FOUND;
  }
  for (UINTN Index = 0; Index < Count; ++Index) gBS->DisconnectController(Handles[Index], nullptr, nullptr);
  for (UINTN Index = 0; Index < Count; ++Index) gBS->ConnectController(Handles[Index], nullptr, nullptr, TRUE);
  FreePool(Handles);
  return EFI_SUCCESS;
}

// Switches the console on ConsoleOutHandle to 800 x 600 with 80 x 25 text.
EFI_STATUS SwitchToSetupMode() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Text = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiGraphicsOutputProtocolGuid, (VOID**)&Gop)) ||
      EFI_ERROR(gBS->HandleProtocol(gST->ConsoleOutHandle, &gEfiSimpleTextOutProtocolGuid, (VOID**)&Text)) ||
      Gop == nullptr || Text == nullptr || Gop->Mode == nullptr || Text->Mode == nullptr) {
    return EFI_UNSUPPORTED;
  }

  for (UINT32 Mode = 0; Mode < Gop->Mode->MaxMode; ++Mode) {
    UINTN InfoSize = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Info = nullptr;
    if (EFI_ERROR(Gop->QueryMode(Gop, Mode, &InfoSize, &Info)) || Info == nullptr) continue;
    const bool IsSetupMode =
        Info->HorizontalResolution == kSetupHorizontalResolution && Info->VerticalResolution == kSetupVerticalResolution;
    FreePool(Info);
    if (!IsSetupMode) continue;

    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION* Current = Gop->Mode->Info;
    if (Current != nullptr && Current->HorizontalResolution == kSetupHorizontalResolution &&
        Current->VerticalResolution == kSetupVerticalResolution) {
      return SelectSetupTextMode(Text);
    }
    if (EFI_ERROR(Gop->SetMode(Gop, Mode))) continue;
    // Without a text output to reconnect, the next mode is tried; this one stays set.
    if (EFI_ERROR(ReconnectTextOutputs())) continue;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

}  // namespace

constinit UINT8 gVellmoorLaunchValue = 0;

constinit VELLMOOR_CONSOLE_PROTOCOL gVellmoorConsole = {
    VELLMOOR_CONSOLE_PROTOCOL_REVISION, IsAvailable, GetLaunchFlag, RestoreConsoleInput, DisableConsoleInput,
    SetSetupConsoleMode};

EFI_STATUS EFIAPI DisableConsoleInput() {
  // While a copy is held (a disable and no restore since) it is the user's console input
  // and a later disable keeps it. Without one, whatever ConIn holds now is taken, also
  // when an earlier disable found none: the platform may have written one since.
  if (mSavedConIn == nullptr) {
    VOID* Copy = nullptr;
    UINTN Size = 0;
    EFI_STATUS Status = GetVariable2(EFI_CON_IN_VARIABLE_NAME, &gEfiGlobalVariableGuid, &Copy, &Size);
    // Only an absent ConIn may be emptied without a copy: one that is there but could not
    // be read (no pool, a device error) would be lost with no way back.
    if (EFI_ERROR(Status) && Status != EFI_NOT_FOUND) return Status;
    // The empty value this driver wrote itself is not user input: nothing to put back.
    const bool OwnEmptyValue = mConInEmptied && !EFI_ERROR(Status) && Size == sizeof(kEmptyConsoleInput) &&
                               CompareMem(Copy, &kEmptyConsoleInput, sizeof(kEmptyConsoleInput)) == 0;
    if (!EFI_ERROR(Status) && !OwnEmptyValue) {
      mSavedConIn = Copy;
      mSavedConInSize = Size;
    } else {
      FreePool(Copy);
    }
  }
  EFI_STATUS Status = gRT->SetVariable(EFI_CON_IN_VARIABLE_NAME, &gEfiGlobalVariableGuid, kConInAttributes,
                                       sizeof(kEmptyConsoleInput), &kEmptyConsoleInput);
  if (!EFI_ERROR(Status)) mConInEmptied = TRUE;
  return Status;
}

EFI_STATUS EFIAPI RestoreConsoleInput() {
  if (mSavedConIn == nullptr || mSavedConInSize == 0) return EFI_NOT_FOUND;
  VellmoorRecordToggleState();
  EFI_STATUS Status = gRT->SetVariable(EFI_CON_IN_VARIABLE_NAME, &gEfiGlobalVariableGuid, kConInAttributes, mSavedConInSize,
                                       mSavedConIn);
  // When the write fails ConIn still holds the empty value: the copy is the only one
  // left of the user's console input, so it is kept for another try.
  if (EFI_ERROR(Status)) return Status;
  ReleaseSavedConIn();
  mConInEmptied = FALSE;
  return Status;
}

VOID VellmoorRecordToggleState() {
  EFI_KEY_TOGGLE_STATE State = EFI_TOGGLE_STATE_VALID | EFI_KEY_STATE_EXPOSED;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiSimpleTextInputExProtocolGuid, nullptr, &Count,
                                        &Handles))) {
    Count = 0;
    Handles = nullptr;
  }
  PoolBuffer HandleList(Handles);

  // The last USB keyboard in list order decides; reading its key data consumes a
  // waiting key stroke.
  for (UINTN Index = 0; Index < Count; ++Index) {
    VOID* UsbIo = nullptr;
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* Input = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiUsbIoProtocolGuid, &UsbIo)) ||
        EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimpleTextInputExProtocolGuid, (VOID**)&Input)) ||
        Input == nullptr) {
      continue;
    }
    EFI_KEY_DATA KeyData;
    ZeroMem(&KeyData, sizeof(KeyData));
    KeyData.KeyState.KeyToggleState = State;
    (VOID) Input->ReadKeyStrokeEx(Input, &KeyData);
    State = KeyData.KeyState.KeyToggleState;
  }

  (VOID) gRT->SetVariable(VLM_TOGGLE_STATE_VARIABLE_NAME, &gVlmToggleStateGuid, EFI_VARIABLE_BOOTSERVICE_ACCESS, sizeof(State),
                          &State);
  State &= (EFI_KEY_TOGGLE_STATE)~EFI_KEY_STATE_EXPOSED;

  for (UINTN Index = 0; Index < Count; ++Index) {
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* Input = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiSimpleTextInputExProtocolGuid, (VOID**)&Input)) ||
        Input == nullptr) {
      continue;
    }
    EFI_KEY_TOGGLE_STATE Copy = State;
    (VOID) Input->SetState(Input, &Copy);
  }
}

EFI_STATUS VellmoorSaveConsoleMode() {
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = FirstGraphicsOutput();
  if (Gop == nullptr || gST->ConOut == nullptr || gST->ConOut->Mode == nullptr) return EFI_UNSUPPORTED;
  // Taken once per switch-and-restore cycle: a second switch before the restore keeps
  // the mode the user had, not the setup mode the first switch set.
  if (mSavedMode.Held) return EFI_SUCCESS;
  mSavedMode.TextMode = gST->ConOut->Mode->Mode;
  mSavedMode.Attribute = gST->ConOut->Mode->Attribute;
  mSavedMode.GraphicsMode = Gop->Mode->Mode;
  mSavedMode.Saved = TRUE;
  mSavedMode.Held = TRUE;
  return EFI_SUCCESS;
}

EFI_STATUS VellmoorRestoreConsoleMode() {
  if (!mSavedMode.Saved) return EFI_SUCCESS;
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = FirstGraphicsOutput();
  if (Gop == nullptr || gST->ConOut == nullptr) return EFI_UNSUPPORTED;
  mSavedMode.Held = FALSE;
  EFI_STATUS Graphics = Gop->SetMode(Gop, mSavedMode.GraphicsMode);
  EFI_STATUS Attribute = gST->ConOut->SetAttribute(gST->ConOut, (UINTN)(UINT32)mSavedMode.Attribute);
  EFI_STATUS Text = gST->ConOut->SetMode(gST->ConOut, (UINTN)(UINT32)mSavedMode.TextMode);
  return (EFI_ERROR(Graphics) || EFI_ERROR(Attribute) || EFI_ERROR(Text)) ? EFI_UNSUPPORTED : EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetSetupConsoleMode() {
  (VOID) VellmoorSaveConsoleMode();
  return SwitchToSetupMode();
}

VOID EFIAPI VellmoorConsoleReadyToBoot(EFI_EVENT Event, VOID* Context) {
  (VOID) VellmoorRestoreConsoleMode();
  gBS->CloseEvent(Event);
}
