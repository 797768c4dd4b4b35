// ReadyToBoot event creation.
#pragma once

#include "uefi/SystemTable.h"

// Creates an EVT_NOTIFY_SIGNAL event at NotifyTpl in the ReadyToBoot event group
// (gEfiEventReadyToBootGuid). EFI_UNSUPPORTED on firmware below UEFI 2.0, which has no
// CreateEventEx.
EFI_STATUS EfiCreateEventReadyToBootEx(EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction, VOID* NotifyContext,
                                       EFI_EVENT* ReadyToBootEvent);
