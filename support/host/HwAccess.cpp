// Host back end of the hardware access layer: every access goes to the attached bus.
// An access with no bus attached is a platform set-up error and stops at once.
#include <stdio.h>
#include <stdlib.h>

#include "support/HwAccess.h"
#include "support/host/HostBus.h"

// Each host image links its own copy, so a bus has to be attached to each image separately. The
// pointer is borrowed: the bus must stay alive until it is detached or replaced.
static HostBus* mHostBus;

extern "C" VOID HostBusAttach(HostBus* Bus) { mHostBus = Bus; }
extern "C" HostBus* HostBusCurrent() { return mHostBus; }

// The access functions below fetch the bus here, so a missing one ends the process with a message
// instead of a virtual call through null.
static HostBus& Bus() {
  if (mHostBus == nullptr) {
    fprintf(stderr, "hardware access without a bus attached to the image\n");
    abort();
  }
  return *mHostBus;
}

// Ports are cut to 16 bits as in the firmware back end, and results to the access width: a bus
// answer of 0x1FF to a one-byte read becomes 0xFF.
UINT8 IoRead8(UINTN Port) { return (UINT8)Bus().IoRead((UINT16)Port, 1); }
UINT16 IoRead16(UINTN Port) { return (UINT16)Bus().IoRead((UINT16)Port, 2); }
UINT32 IoRead32(UINTN Port) { return Bus().IoRead((UINT16)Port, 4); }
UINT8 IoWrite8(UINTN Port, UINT8 Value) { Bus().IoWrite((UINT16)Port, 1, Value); return Value; }
UINT16 IoWrite16(UINTN Port, UINT16 Value) { Bus().IoWrite((UINT16)Port, 2, Value); return Value; }
UINT32 IoWrite32(UINTN Port, UINT32 Value) { Bus().IoWrite((UINT16)Port, 4, Value); return Value; }

UINT8 MmioRead8(UINTN Address) { return (UINT8)Bus().MmioRead(Address, 1); }
UINT16 MmioRead16(UINTN Address) { return (UINT16)Bus().MmioRead(Address, 2); }
UINT32 MmioRead32(UINTN Address) { return (UINT32)Bus().MmioRead(Address, 4); }
UINT64 MmioRead64(UINTN Address) { return Bus().MmioRead(Address, 8); }
UINT8 MmioWrite8(UINTN Address, UINT8 Value) { Bus().MmioWrite(Address, 1, Value); return Value; }
UINT16 MmioWrite16(UINTN Address, UINT16 Value) { Bus().MmioWrite(Address, 2, Value); return Value; }
UINT32 MmioWrite32(UINTN Address, UINT32 Value) { Bus().MmioWrite(Address, 4, Value); return Value; }
UINT64 MmioWrite64(UINTN Address, UINT64 Value) { Bus().MmioWrite(Address, 8, Value); return Value; }

UINT64 AsmReadMsr64(UINT32 Index) { return Bus().ReadMsr(Index); }
UINT64 AsmWriteMsr64(UINT32 Index, UINT64 Value) { Bus().WriteMsr(Index, Value); return Value; }

UINT32 AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  // Order is EAX, EBX, ECX, EDX. Zeroing first means an entry the bus leaves unset reads as 0.
  UINT32 R[4] = {0, 0, 0, 0};
  Bus().Cpuid(Index, SubIndex, R);
  if (Eax) *Eax = R[0];
  if (Ebx) *Ebx = R[1];
  if (Ecx) *Ecx = R[2];
  if (Edx) *Edx = R[3];
  return Index;
}
UINT32 AsmCpuid(UINT32 Index, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}

// Polling loops such as WaitPmTimerTicks call this between reads, so simulated time that stood
// still here could leave them spinning.
VOID CpuPause() { Bus().Pause(); }
VOID EnableInterrupts() { Bus().SetInterruptsEnabled(TRUE); }
VOID DisableInterrupts() { Bus().SetInterruptsEnabled(FALSE); }
BOOLEAN GetInterruptState() { return Bus().InterruptsEnabled(); }

VOID AsmWbinvd() { Bus().WriteBackInvalidateCache(); }
VOID AsmFlushCacheLine(UINTN LinearAddress) { Bus().FlushCacheLine(LinearAddress); }

// The bus must leave by throwing or ending the process; returning from a noreturn function is
// undefined.
[[noreturn]] VOID CpuDeadLoop() { Bus().DeadLoop(); }

#include "support/Globals.h"
#include "support/HobLib.h"

// Reports this image's own globals as they stand at the call and needs no attached bus for the
// four table pointers.
extern "C" VOID HostSupportState(HOST_SUPPORT_STATE* State) {
  State->SystemTable = gST;
  State->BootServices = gBS;
  State->RuntimeServices = gRT;
  State->DxeServices = gDS;
  State->HobList = GetHobList();
}
