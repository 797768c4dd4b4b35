// Busy-wait delays on the ACPI power-management timer (24-bit, 3,579,545 Hz, port 0x1808).
#pragma once

#include "uefi/Base.h"

#define ACPI_PM_TIMER_PORT 0x1808
#define ACPI_PM_TIMER_FREQUENCY 3579545ULL

// Waits at least MicroSeconds; returns MicroSeconds.
UINTN MicroSecondDelay(UINTN MicroSeconds);
