// Firmware back end of the hardware access layer: the instructions themselves.
#include "support/HwAccess.h"

UINT8 IoRead8(UINTN Port) {
  UINT8 Value;
  // The "Nd" constraint lets a constant port below 256 be encoded in the instruction and puts
  // other ports in DX. The cast keeps the low 16 bits, the width of the port space.
  __asm__ __volatile__("inb %w1, %b0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}
UINT16 IoRead16(UINTN Port) {
  UINT16 Value;
  __asm__ __volatile__("inw %w1, %w0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}
UINT32 IoRead32(UINTN Port) {
  UINT32 Value;
  __asm__ __volatile__("inl %w1, %0" : "=a"(Value) : "Nd"((UINT16)Port));
  return Value;
}
UINT8 IoWrite8(UINTN Port, UINT8 Value) {
  __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}
UINT16 IoWrite16(UINTN Port, UINT16 Value) {
  __asm__ __volatile__("outw %w0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}
UINT32 IoWrite32(UINTN Port, UINT32 Value) {
  __asm__ __volatile__("outl %0, %w1" : : "a"(Value), "Nd"((UINT16)Port));
  return Value;
}

// Volatile keeps the compiler from merging, dropping or caching these accesses, since a device
// register can change or react on each one.
UINT8 MmioRead8(UINTN Address) { return *(volatile UINT8*)Address; }
UINT16 MmioRead16(UINTN Address) { return *(volatile UINT16*)Address; }
UINT32 MmioRead32(UINTN Address) { return *(volatile UINT32*)Address; }
UINT64 MmioRead64(UINTN Address) { return *(volatile UINT64*)Address; }
UINT8 MmioWrite8(UINTN Address, UINT8 Value) {
  *(volatile UINT8*)Address = Value;
  return Value;
}
UINT16 MmioWrite16(UINTN Address, UINT16 Value) {
  *(volatile UINT16*)Address = Value;
  return Value;
}
UINT32 MmioWrite32(UINTN Address, UINT32 Value) {
  *(volatile UINT32*)Address = Value;
  return Value;
}
UINT64 MmioWrite64(UINTN Address, UINT64 Value) {
  *(volatile UINT64*)Address = Value;
  return Value;
}

UINT64 AsmReadMsr64(UINT32 Index) {
  UINT32 Low, High;
  __asm__ __volatile__("rdmsr" : "=a"(Low), "=d"(High) : "c"(Index));
  // RDMSR returns the value split over EDX:EAX. High is widened first, because shifting a 32-bit
  // value by 32 is undefined.
  return ((UINT64)High << 32) | Low;
}
UINT64 AsmWriteMsr64(UINT32 Index, UINT64 Value) {
  __asm__ __volatile__("wrmsr" : : "c"(Index), "a"((UINT32)Value), "d"((UINT32)(Value >> 32)));
  return Value;
}

UINT32 AsmCpuidEx(UINT32 Index, UINT32 SubIndex, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  UINT32 A, B, C, D;
  // CPUID overwrites all four registers, so each is an output even when the caller passes NULL for
  // it.
  __asm__ __volatile__("cpuid" : "=a"(A), "=b"(B), "=c"(C), "=d"(D) : "a"(Index), "c"(SubIndex));
  if (Eax) *Eax = A;
  if (Ebx) *Ebx = B;
  if (Ecx) *Ecx = C;
  if (Edx) *Edx = D;
  return Index;
}
UINT32 AsmCpuid(UINT32 Index, UINT32* Eax, UINT32* Ebx, UINT32* Ecx, UINT32* Edx) {
  return AsmCpuidEx(Index, 0, Eax, Ebx, Ecx, Edx);
}

VOID CpuPause() { __asm__ __volatile__("pause"); }
// The memory clobber stops the compiler from moving memory accesses across the switch, so a
// critical section keeps its accesses inside.
VOID EnableInterrupts() { __asm__ __volatile__("sti" ::: "memory"); }
VOID DisableInterrupts() { __asm__ __volatile__("cli" ::: "memory"); }
BOOLEAN GetInterruptState() {
  UINT64 Flags;
  __asm__ __volatile__("pushfq; popq %0" : "=r"(Flags));
  // Bit 9 of RFLAGS is the interrupt flag: 0x246 gives TRUE, 0x046 gives FALSE.
  return (Flags & (1u << 9)) ? TRUE : FALSE;
}

VOID AsmWbinvd() { __asm__ __volatile__("wbinvd" ::: "memory"); }
VOID AsmFlushCacheLine(UINTN LinearAddress) {
  // Flushes the one cache line holding the address; a range needs a call for each line.
  __asm__ __volatile__("clflush (%0)" : : "r"(LinearAddress) : "memory");
}

[[noreturn]] VOID CpuDeadLoop() {
  // Leaves the interrupt flag alone, so handlers still run if interrupts were enabled.
  for (;;) __asm__ __volatile__("pause");
}
