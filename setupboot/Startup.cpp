// Start-up and module entry of VellmoorBootDriver: the DXE services table, the platform
// feature record (copied now or when its protocol arrives), the control protocol on the
// image handle and the removal of a pending BootNext on a locked platform.
#include "setupboot/VellmoorBoot.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"

namespace {

constexpr UINT8 kFeatureEnabledAndLocked = PLATFORM_FEATURE_VELLMOOR_ENABLED | PLATFORM_FEATURE_VELLMOOR_LOCKED;

// Notification for later installations of the feature record protocol; NULL when the
// record was there at start.
constinit EFI_EVENT mFeatureRecordEvent = nullptr;
constinit VOID* mFeatureRecordRegistration = nullptr;

// A pending one-time boot request is dropped while the boot path is locked.
VOID VellmoorRemoveBootNext() {
  if (gVellmoorFeatureRecord == nullptr) return;
  if ((gVellmoorFeatureRecord->FeatureFlags & kFeatureEnabledAndLocked) != kFeatureEnabledAndLocked) return;
  UINT8 BootNext[8];
  UINTN Size = sizeof(BootNext);
  if (EFI_ERROR(gRT->GetVariable(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, BootNext))) return;
  (VOID) gRT->SetVariable(EFI_BOOT_NEXT_VARIABLE_NAME, &gEfiGlobalVariableGuid,
                          EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                          0, nullptr);
}

}  // namespace

constinit PLATFORM_FEATURE_RECORD* gVellmoorFeatureRecord = nullptr;

EFI_STATUS VellmoorFindDxeServices(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Table = nullptr;
  EFI_STATUS Status = EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &Table);
  gDS = static_cast<EFI_DXE_SERVICES*>(Table);
  return Status;
}

VOID EFIAPI VellmoorCacheFeatureRecord(EFI_EVENT Event, VOID* Context) {
  VOID* Record = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&gPlatformFeatureRecordProtocolGuid, nullptr, &Record)) || Record == nullptr) {
    return;
  }
  auto* Copy = static_cast<PLATFORM_FEATURE_RECORD*>(AllocateZeroPool(sizeof(PLATFORM_FEATURE_RECORD)));
  if (Copy == nullptr) return;
  CopyMem(Copy, Record, sizeof(PLATFORM_FEATURE_RECORD));
  FreePool(gVellmoorFeatureRecord);
  gVellmoorFeatureRecord = Copy;
}

EFI_STATUS VellmoorFeatureRecordStartup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Record = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gPlatformFeatureRecordProtocolGuid, nullptr, &Record))) {
    VellmoorCacheFeatureRecord(nullptr, nullptr);
    return EFI_SUCCESS;
  }
  EFI_STATUS Status =
      gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, VellmoorCacheFeatureRecord, nullptr, &mFeatureRecordEvent);
  if (EFI_ERROR(Status)) {
    mFeatureRecordEvent = nullptr;
    return Status;
  }
  Status = gBS->RegisterProtocolNotify(&gPlatformFeatureRecordProtocolGuid, mFeatureRecordEvent,
                                       &mFeatureRecordRegistration);
  if (EFI_ERROR(Status)) {
    gBS->CloseEvent(mFeatureRecordEvent);
    mFeatureRecordEvent = nullptr;
  }
  return Status;
}

EFI_STATUS VellmoorDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_STATUS Status = gBS->InstallMultipleProtocolInterfaces(&ImageHandle, &gVellmoorControlProtocolGuid,
                                                             &gVellmoorControl, nullptr);
  VellmoorRemoveBootNext();
  return Status;
}

VOID VellmoorEntryCleanup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (mFeatureRecordEvent != nullptr) {
    gBS->CloseEvent(mFeatureRecordEvent);
    mFeatureRecordEvent = nullptr;
  }
}
