// The Vellmoor load option: finding the application in the firmware volumes, creating
// the one-shot system-preparation option that starts it, and deleting that option again
// (at ReadyToBoot, or before a launch creates a fresh one).
#include "lib/BaseStringLib.h"
#include "lib/BootManagerLib.h"
#include "lib/DevicePathLib.h"
#include "setupboot/VellmoorBoot.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"

namespace {

// The MEDIA_PIWG_FW_FILE_DP node naming the application file.
constexpr MEDIA_FW_VOL_FILEPATH_DEVICE_PATH kApplicationNode = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, {sizeof(MEDIA_FW_VOL_FILEPATH_DEVICE_PATH), 0}}, gVellmoorAppFileGuid};

// TRUE when the volume holds the application file with a PE32 section.
bool VolumeHoldsApplication(EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv) {
  VOID* Section = nullptr;
  UINTN SectionSize = 0;
  UINT32 AuthenticationStatus = 0;
  EFI_STATUS Status = Fv->ReadSection(Fv, &gVellmoorAppFileGuid, EFI_SECTION_PE32, 0, &Section, &SectionSize,
                                      &AuthenticationStatus);
  if (EFI_ERROR(Status)) return false;
  FreePool(Section);
  return true;
}

// TRUE when SysPrepOrder lists no more options than the Count that were read. Options
// missing or malformed have left the order by then; what is still listed beyond Count
// could not be read (no pool for it, a device error).
bool AllListedOptionsRead(UINTN Count) {
  UINTN OrderSize = 0;
  EFI_STATUS Status = gRT->GetVariable(EFI_SYS_PREP_ORDER_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &OrderSize,
                                       nullptr);
  if (Status == EFI_NOT_FOUND) return true;
  if (Status != EFI_BUFFER_TOO_SMALL) return false;
  return OrderSize / sizeof(UINT16) <= Count;
}

}  // namespace

EFI_STATUS VellmoorFindApplication(EFI_DEVICE_PATH_PROTOCOL** FilePath) {
  *FilePath = nullptr;
  UINTN HandleCount = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &HandleCount,
                                        &Handles))) {
    return EFI_NOT_FOUND;
  }
  PoolBuffer HandleList(Handles);

  EFI_HANDLE Volume = nullptr;
  for (UINTN Index = 0; Index < HandleCount; ++Index) {
    EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[Index], &gEfiFirmwareVolume2ProtocolGuid, (VOID**)&Fv)) ||
        Fv == nullptr) {
      return EFI_NOT_FOUND;
    }
    if (VolumeHoldsApplication(Fv)) {
      Volume = Handles[Index];
      break;
    }
  }
  if (Volume == nullptr) return EFI_NOT_FOUND;

  EFI_DEVICE_PATH_PROTOCOL* VolumePath = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Volume, &gEfiDevicePathProtocolGuid, (VOID**)&VolumePath))) {
    VolumePath = nullptr;
  }
  // A volume path that does not parse cannot be extended into a path to the file.
  if (VolumePath != nullptr && GetDevicePathSize(VolumePath) == 0) return EFI_NOT_FOUND;
  *FilePath = AppendDevicePathNode(VolumePath, &kApplicationNode.Header);
  return *FilePath != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}

EFI_STATUS VellmoorCreateLoadOption(UINT32 Enable) {
  if (Enable == 0) return EFI_NOT_FOUND;

  EFI_DEVICE_PATH_PROTOCOL* FilePath = nullptr;
  EFI_STATUS Status = VellmoorFindApplication(&FilePath);
  if (EFI_ERROR(Status)) return Status;
  PoolBuffer PathHolder(FilePath);

  EFI_BOOT_MANAGER_LOAD_OPTION Option;
  Status = EfiBootManagerInitializeLoadOption(&Option, LoadOptionNumberUnassigned, LoadOptionTypeSysPrep,
                                              kVellmoorOptionAttributes, kVellmoorDescription, FilePath, nullptr, 0);
  if (EFI_ERROR(Status)) return Status;
  Status = EfiBootManagerAddLoadOptionVariable(&Option, 0);
  EfiBootManagerFreeLoadOption(&Option);
  return Status;
}

EFI_STATUS VellmoorDeleteFirstLoadOption(BOOLEAN* Found) {
  *Found = FALSE;
  const UINTN Length = StrLen(kVellmoorDescription);
  UINTN Count = 0;
  EFI_BOOT_MANAGER_LOAD_OPTION* Options = EfiBootManagerGetLoadOptions(&Count, LoadOptionTypeSysPrep);
  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (StrnCmp(Options[Index].Description, kVellmoorDescription, Length) == 0) {
      *Found = TRUE;
      Status = EfiBootManagerDeleteLoadOptionVariable(Options[Index].OptionNumber, LoadOptionTypeSysPrep);
      break;
    }
  }
  if (Options != nullptr) EfiBootManagerFreeLoadOptions(Options, Count);
  if (!*Found && !AllListedOptionsRead(Count)) {
    // A listed option that could not be read may be the one looked for: the search
    // failed, it did not find nothing.
    *Found = TRUE;
    Status = EFI_OUT_OF_RESOURCES;
  }
  return Status;
}

EFI_STATUS VellmoorDeleteLoadOption() {
  BOOLEAN Found;
  return VellmoorDeleteFirstLoadOption(&Found);
}

VOID EFIAPI VellmoorOptionReadyToBoot(EFI_EVENT Event, VOID* Context) {
  (VOID) VellmoorDeleteLoadOption();
  gBS->CloseEvent(Event);
}
