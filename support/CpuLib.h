// Interrupt state and cache maintenance.
#pragma once

#include "uefi/Base.h"

// Disables interrupts and returns whether they were enabled.
BOOLEAN SaveAndDisableInterrupts();
// Restores the state SaveAndDisableInterrupts returned; returns it.
BOOLEAN SetInterruptState(BOOLEAN InterruptState);

// Writes back and invalidates every cache line of the range when the processor can flush
// single lines (CPUID leaf 1 EDX bit 19), otherwise the whole cache. Returns Address.
VOID* WriteBackInvalidateDataCacheRange(VOID* Address, UINTN Length);
