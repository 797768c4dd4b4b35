// Code built like driver code (no exceptions), called by the tests.
#pragma once

#include "uefi/SystemTable.h"

extern "C" {
// Calls ResetSystem(EfiResetWarm, EFI_DEVICE_ERROR, "bad\0" + 2 bytes); sets *after
// if ResetSystem ever returns.
EFI_STATUS DriverCallsReset(EFI_SYSTEM_TABLE* st, int* after);
// Creates a TPL_CALLBACK event whose notification calls ResetSystem(EfiResetCold) and
// signals it; sets *after if SignalEvent returns.
EFI_STATUS DriverResetsInNotification(EFI_SYSTEM_TABLE* st, int* after);
}
