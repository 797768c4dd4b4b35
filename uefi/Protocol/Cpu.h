// EFI_CPU_ARCH_PROTOCOL (PI 1.8, volume 2): the boot processor's cache,
// interrupt, timer and memory-attribute services.
#pragma once

#include "uefi/SystemTable.h"

// Describes the processor services that the DXE core and drivers call through one table: cache
// flushing, interrupt control, exception handlers, timer reading and memory attributes. The
// handler type ties into registration, since the function registered for a vector is later called
// with that vector and the saved context. The asserts fix the offsets that separately built
// modules rely on.
inline constexpr EFI_GUID gEfiCpuArchProtocolGuid = {0x26BACCB1, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

typedef enum {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  EfiCpuFlushTypeInvalidate,
  // Marks the end of the valid range and is not a flush type itself.
  EfiCpuMaxFlushType
} EFI_CPU_FLUSH_TYPE;

typedef enum { EfiCpuInit, EfiCpuMaxInitType } EFI_CPU_INIT_TYPE;

typedef INTN EFI_EXCEPTION_TYPE;

// The processor context saved for an interrupt handler; its layout is architecture
// specific and not used by this platform.
struct EFI_SYSTEM_CONTEXT_X64;
union EFI_SYSTEM_CONTEXT {
  // The union holds just a pointer, so the incomplete context type is enough here; dereferencing
  // it would need the full definition.
  EFI_SYSTEM_CONTEXT_X64* SystemContextX64;
};

typedef VOID(EFIAPI* EFI_CPU_INTERRUPT_HANDLER)(EFI_EXCEPTION_TYPE InterruptType, EFI_SYSTEM_CONTEXT SystemContext);

struct EFI_CPU_ARCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_CPU_FLUSH_DATA_CACHE)(EFI_CPU_ARCH_PROTOCOL* This, EFI_PHYSICAL_ADDRESS Start,
                                                     UINT64 Length, EFI_CPU_FLUSH_TYPE FlushType);
typedef EFI_STATUS(EFIAPI* EFI_CPU_ENABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_CPU_DISABLE_INTERRUPT)(EFI_CPU_ARCH_PROTOCOL* This);
typedef EFI_STATUS(EFIAPI* EFI_CPU_GET_INTERRUPT_STATE)(EFI_CPU_ARCH_PROTOCOL* This, BOOLEAN* State);
typedef EFI_STATUS(EFIAPI* EFI_CPU_INIT)(EFI_CPU_ARCH_PROTOCOL* This, EFI_CPU_INIT_TYPE InitType);
// A NULL InterruptHandler removes the handler installed for the vector; a second handler for an
// occupied vector is refused with EFI_ALREADY_STARTED.
typedef EFI_STATUS(EFIAPI* EFI_CPU_REGISTER_INTERRUPT_HANDLER)(EFI_CPU_ARCH_PROTOCOL* This,
                                                               EFI_EXCEPTION_TYPE InterruptType,
                                                               EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
// TimerIndex must be below NumberOfTimers. TimerPeriod is in femtoseconds per tick, so a period of
// 1000000 means one tick per nanosecond.
typedef EFI_STATUS(EFIAPI* EFI_CPU_GET_TIMER_VALUE)(EFI_CPU_ARCH_PROTOCOL* This, UINT32 TimerIndex,
                                                    UINT64* TimerValue, UINT64* TimerPeriod);
// Attributes are EFI_MEMORY_UC, EFI_MEMORY_WC, ... (uefi/Base.h); on x64 the cacheability
// attributes are carried out through the MTRRs.
typedef EFI_STATUS(EFIAPI* EFI_CPU_SET_MEMORY_ATTRIBUTES)(EFI_CPU_ARCH_PROTOCOL* This,
                                                          EFI_PHYSICAL_ADDRESS BaseAddress, UINT64 Length,
                                                          UINT64 Attributes);

struct EFI_CPU_ARCH_PROTOCOL {
  EFI_CPU_FLUSH_DATA_CACHE FlushDataCache;
  EFI_CPU_ENABLE_INTERRUPT EnableInterrupt;
  EFI_CPU_DISABLE_INTERRUPT DisableInterrupt;
  EFI_CPU_GET_INTERRUPT_STATE GetInterruptState;
  EFI_CPU_INIT Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER RegisterInterruptHandler;
  EFI_CPU_GET_TIMER_VALUE GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES SetMemoryAttributes;
  UINT32 NumberOfTimers;
  // In bytes; buffers for DMA should be aligned to it so that they do not share cache lines with
  // other data.
  UINT32 DmaBufferAlignment;
};
static_assert(EFI_OFFSET_OF(EFI_CPU_ARCH_PROTOCOL, SetMemoryAttributes) == 56);
static_assert(sizeof(EFI_CPU_ARCH_PROTOCOL) == 72);
