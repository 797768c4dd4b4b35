/*
 * Brackets critical sections by saving and restoring the interrupt flag, and flushes address
 * ranges out of the data cache.
 */
#include "support/CpuLib.h"

#include "support/HwAccess.h"

BOOLEAN SaveAndDisableInterrupts() {
  BOOLEAN State = GetInterruptState();
  DisableInterrupts();
  return State;
}

BOOLEAN SetInterruptState(BOOLEAN InterruptState) {
  if (InterruptState) {
    EnableInterrupts();
  } else {
    DisableInterrupts();
  }
  return InterruptState;
}

VOID* WriteBackInvalidateDataCacheRange(VOID* Address, UINTN Length) {
  if (Length == 0) return Address;
  UINT32 Ebx = 0, Edx = 0;
  AsmCpuid(1, nullptr, &Ebx, nullptr, &Edx);
  // EBX bits 15:8 count 8-byte units: a field of 8 gives 64-byte lines.
  UINTN LineSize = 8 * ((Ebx >> 8) & 0xFF);
  if ((Edx & (1u << 19)) == 0 || LineSize == 0) {
    AsmWbinvd();
    return Address;
  }
  UINTN Start = (UINTN)Address & ~(LineSize - 1);
  // With 64-byte lines, 0x1038 for 0x10 bytes gives Start 0x1000 and Last 0x1047, so two lines are
  // flushed.
  UINTN Last = (UINTN)Address + (Length - 1);
  // The last line is reached without computing an end that could wrap past 2^64.
  for (UINTN Line = Start;; Line += LineSize) {
    AsmFlushCacheLine(Line);
    if (Last - Line < LineSize) break;
  }
  return Address;
}
