// Configuration-table lookup, protocol notification and variable reading.
#pragma once

#include "uefi/SystemTable.h"

// EFI_SUCCESS with the table, or EFI_NOT_FOUND with *Table set to NULL.
EFI_STATUS EfiGetSystemConfigurationTable(const EFI_GUID* TableGuid, VOID** Table);

// Creates an EVT_NOTIFY_SIGNAL event at NotifyTpl, registers it for installations of
// ProtocolGuid and signals it once right away, so the function also sees interfaces
// installed before the call.
EFI_EVENT EfiCreateProtocolNotifyEvent(const EFI_GUID* ProtocolGuid, EFI_TPL NotifyTpl,
                                       EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       VOID** Registration);

// Reads a variable into a pool buffer of exactly its size; the caller frees it. On any
// failure *Value is NULL (and *Size 0).
EFI_STATUS GetVariable2(const CHAR16* Name, const EFI_GUID* Guid, VOID** Value, UINTN* Size);
