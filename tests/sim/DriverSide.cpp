/*
 * Resets the platform directly or from an event notification, so a caller can tell from *after
 * whether control came back.
 */
#include "tests/sim/DriverSide.h"

namespace {

// The event is created with a null context, so ResetNotify finds the table here; it must be set
// before the signal.
EFI_SYSTEM_TABLE* gSt;

VOID EFIAPI ResetNotify(EFI_EVENT, VOID*) { gSt->RuntimeServices->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr); }

}  // namespace

extern "C" EFI_STATUS DriverCallsReset(EFI_SYSTEM_TABLE* st, int* after) {
  // Five CHAR16 units, so sizeof passes 10 bytes.
  static const CHAR16 kData[] = {u'b', u'a', u'd', 0, 0x1234};
  st->RuntimeServices->ResetSystem(EfiResetWarm, EFI_DEVICE_ERROR, sizeof kData, const_cast<CHAR16*>(kData));
  *after = 1;
  return EFI_SUCCESS;
}

extern "C" EFI_STATUS DriverResetsInNotification(EFI_SYSTEM_TABLE* st, int* after) {
  gSt = st;
  EFI_EVENT ev = nullptr;
  EFI_STATUS s = st->BootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ResetNotify, nullptr, &ev);
  if (s != EFI_SUCCESS) return s;
  st->BootServices->SignalEvent(ev);
  *after = 1;
  return EFI_SUCCESS;
}
