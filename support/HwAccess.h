// The hardware access layer. Driver code reaches ports, memory-mapped registers, MSRs,
// CPUID, the interrupt flag and the caches only through these calls. The firmware build
// implements them as instructions (support/efi/), the host build as calls into the
// virtual platform's bus (support/host/).
#pragma once

#include "uefi/Base.h"

UINT8 IoRead8(UINTN Port);
UINT16 IoRead16(UINTN Port);
UINT32 IoRead32(UINTN Port);
UINT8 IoWrite8(UINTN Port, UINT8 Value);
UINT16 IoWrite16(UINTN Port, UINT16 Value);
UINT32 IoWrite32(UINTN Port, UINT32 Value);

UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
UINT64 MmioRead64(UINTN Address);
UINT8 MmioWrite8(UINTN Address, UINT8 Value);
UINT16 MmioWrite16(UINTN Address, UINT16 Value);
UINT32 MmioWrite32(UINTN Address, UINT32 Value);
UINT64 MmioWrite64(UINTN Address, UINT64 Value);

UINT64 AsmReadMsr64(UINT32 Index);
UINT64 AsmWriteMsr64(UINT32 Index, UINT64 Value);

// Any of the output pointers may be NULL.
UINT32 AsmCpuid(UINT32 Index, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);
UINT32 AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx);

VOID CpuPause();
VOID EnableInterrupts();
VOID DisableInterrupts();
BOOLEAN GetInterruptState();

// Writes back and invalidates the whole data cache (WBINVD).
VOID AsmWbinvd();
// Writes back and invalidates one cache line (CLFLUSH).
VOID AsmFlushCacheLine(UINTN LinearAddress);

// Never returns: spins on the pause hint for good; used where the platform must not go on.
[[noreturn]] VOID CpuDeadLoop();
