/*
 * Looks up configuration tables by GUID, arms protocol notifications and reads variables of
 * unknown size. The helpers work through the gST, gBS and gRT globals, which must be set before a
 * call; the table lookup alone accepts a null gST. Failure comes back as a status or a null event.
 */
#include "support/UefiLib.h"

#include "support/Globals.h"
#include "support/MemoryLib.h"

EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID* TableGuid, VOID** Table) {
  *Table = nullptr;
  if (gST == nullptr || gST->ConfigurationTable == nullptr) return EFI_NOT_FOUND;
  for (UINTN Index = 0; Index < gST->NumberOfTableEntries; ++Index) {
    if (CompareGuid(TableGuid, &gST->ConfigurationTable[Index].VendorGuid)) {
      *Table = gST->ConfigurationTable[Index].VendorTable;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       VOID** Registration) {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EVT_NOTIFY_SIGNAL, NotifyTpl, NotifyFunction, NotifyContext, &Event))) {
    return nullptr;
  }
  if (EFI_ERROR(gBS->RegisterProtocolNotify(ProtocolGuid, Event, Registration))) {
    gBS->CloseEvent(Event);
    return nullptr;
  }
  gBS->SignalEvent(Event);
  return Event;
}

EFI_STATUS GetVariable2(const CHAR16* Name, const EFI_GUID* Guid, VOID** Value, UINTN* Size) {
  *Value = nullptr;
  UINTN DataSize = 0;
  if (Size != nullptr) *Size = 0;

  // Size 0 with no buffer makes an existing variable answer EFI_BUFFER_TOO_SMALL and leave its
  // byte count in DataSize.
  EFI_STATUS Status = gRT->GetVariable(Name, Guid, nullptr, &DataSize, nullptr);
  if (Status != EFI_BUFFER_TOO_SMALL) {
    // A zero-length variable cannot exist; anything else is the lookup's own failure.
    return EFI_ERROR(Status) ? Status : EFI_NOT_FOUND;
  }

  VOID* Buffer = AllocatePool(DataSize);
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;

  UINTN ReadSize = DataSize;
  // A variable that grew since the first call fails here with EFI_BUFFER_TOO_SMALL, which is
  // returned after the buffer is freed.
  Status = gRT->GetVariable(Name, Guid, nullptr, &ReadSize, Buffer);
  if (EFI_ERROR(Status)) {
    FreePool(Buffer);
    return Status;
  }
  *Value = Buffer;
  if (Size != nullptr) *Size = ReadSize;
  return EFI_SUCCESS;
}
