/*
 * Creates an event signalled through the ready-to-boot event group.
 */
#include "support/ReadyToBootLib.h"

#include "support/Globals.h"

EFI_STATUS EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       EFI_EVENT* ReadyToBootEvent) {
  if (ReadyToBootEvent == nullptr) return EFI_INVALID_PARAMETER;
  *ReadyToBootEvent = nullptr;
  // CreateEventEx joined the boot services table in UEFI 2.0; on an older table the pointer would
  // be read past its end.
  if (gST == nullptr || gBS == nullptr || gST->Hdr.Revision < EFI_2_00_SYSTEM_TABLE_REVISION) return EFI_UNSUPPORTED;
  return gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &gEfiEventReadyToBootGuid,
                            ReadyToBootEvent);
}
