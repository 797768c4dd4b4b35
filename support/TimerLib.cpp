#include "support/TimerLib.h"

#include "support/HwAccess.h"

// Spins until a timer read is at least Ticks + 1 ticks past the start. Only the low 24
// bits of the difference matter, so a wrap of the counter during the wait is harmless.
static VOID WaitPmTimerTicks(UINT32 Ticks) {
  UINT32 Target = (IoRead32(ACPI_PM_TIMER_PORT) & 0xFFFFFF) + Ticks;
  while (((Target - IoRead32(ACPI_PM_TIMER_PORT)) & (1u << 23)) == 0) {
    CpuPause();
  }
}

UINTN MicroSecondDelay(UINTN MicroSeconds) {
  UINT32 Ticks = (UINT32)(((UINT64)MicroSeconds * ACPI_PM_TIMER_FREQUENCY) / 1000000ULL);
  UINT32 Times = Ticks >> 22;
  UINT32 Chunk = Ticks & 0x3FFFFF;
  do {
    WaitPmTimerTicks(Chunk);
    Chunk = 0x400000;
  } while (Times-- != 0);
  return MicroSeconds;
}
