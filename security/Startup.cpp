// Start-up, module entry and clean-up of ImageSecurityDriver. The start-up builds the
// trusted-volume tracking and the handler table; the module entry installs the
// protocols and arms the EndOfDxe and SMM-ready-to-lock handlers. No step can fail the
// driver: a missing table, protocol or allocation only skips what depends on it.
#include "security/SecurityDriver.h"
#include "support/Globals.h"
#include "support/UefiLib.h"

namespace {

// Kept only so that a failed entry can close it; nothing else uses the event.
constinit EFI_EVENT mVerificationReadyEvent = nullptr;

}  // namespace

EFI_STATUS SecurityStartupSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  VOID* Dxe = nullptr;
  if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiDxeServicesTableGuid, &Dxe))) {
    gDS = static_cast<EFI_DXE_SERVICES*>(Dxe);
  }

  LoadFvDescriptorTable();
  StartTrustedVolumeTracking();
  (VOID) RegisterSecurityHandler(DevicePathPolicyHandler, AUTH_OP_VERIFY_IMAGE | AUTH_OP_CONNECT_POLICY);

  // The verification handler joins the table each time the protocol is installed. A
  // protocol installed before this driver started raises no notification: the event is
  // then signalled once now, so that verification is switched on for it as well.
  EFI_EVENT Event = nullptr;
  if (!EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnVerificationReady, nullptr, &Event))) {
    VOID* Registration = nullptr;
    if (EFI_ERROR(gBS->RegisterProtocolNotify(&gVerificationReadyProtocolGuid, Event, &Registration))) {
      gBS->CloseEvent(Event);
      Event = nullptr;
    }
  }
  mVerificationReadyEvent = Event;
  VOID* Ready = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&gVerificationReadyProtocolGuid, nullptr, &Ready))) {
    if (Event != nullptr) {
      (VOID) gBS->SignalEvent(Event);
    } else {
      OnVerificationReady(nullptr, nullptr);
    }
  }

  (VOID) RegisterSecurityHandler(MeasureImage, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_MEASURE_IMAGE);
  return EFI_SUCCESS;
}

EFI_STATUS SecurityDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  EFI_HANDLE SecurityHandle = nullptr;
  (VOID) gBS->InstallMultipleProtocolInterfaces(&SecurityHandle, &gEfiSecurity2ArchProtocolGuid, &mSecurity2,
                                                &gEfiSecurityArchProtocolGuid, &mSecurity, nullptr);
  EFI_HANDLE DeferredHandle = nullptr;
  (VOID) gBS->InstallMultipleProtocolInterfaces(&DeferredHandle, &gEfiDeferredImageLoadProtocolGuid,
                                                &mDeferredImageLoad, nullptr);

  EFI_EVENT EndOfDxe = nullptr;
  (VOID) gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnEndOfDxe, nullptr, &gEfiEndOfDxeEventGroupGuid,
                            &EndOfDxe);
  VOID* Registration = nullptr;
  (VOID) EfiCreateProtocolNotifyEvent(&gEfiDxeSmmReadyToLockProtocolGuid, TPL_CALLBACK, OnSmmReadyToLock, nullptr,
                                      &Registration);
  return EFI_SUCCESS;
}

VOID SecurityStartupCleanup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (mVerificationReadyEvent != nullptr) gBS->CloseEvent(mVerificationReadyEvent);
  mVerificationReadyEvent = nullptr;
  ReleaseTrustedVolumeTracking();
  ReleaseSecurityHandlers();
  ReleaseDeferredImages();
}
