// The host back end of the hardware access layer forwards every access to a HostBus
// that the virtual platform (or a test) attaches. Width is in bytes (1, 2, 4 or 8).
#pragma once

#include "uefi/Base.h"

class HostBus {
 public:
  virtual UINT32 IoRead(UINT16 Port, UINT8 Width) = 0;
  virtual VOID IoWrite(UINT16 Port, UINT8 Width, UINT32 Value) = 0;
  virtual UINT64 MmioRead(UINT64 Address, UINT8 Width) = 0;
  virtual VOID MmioWrite(UINT64 Address, UINT8 Width, UINT64 Value) = 0;
  virtual UINT64 ReadMsr(UINT32 Index) = 0;
  virtual VOID WriteMsr(UINT32 Index, UINT64 Value) = 0;
  virtual VOID Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) = 0;
  // A pause inside a busy-wait: the virtual platform lets time pass here.
  virtual VOID Pause() = 0;
  virtual BOOLEAN InterruptsEnabled() = 0;
  virtual VOID SetInterruptsEnabled(BOOLEAN Enabled) = 0;
  virtual VOID FlushCacheLine(UINT64 Address) = 0;
  virtual VOID WriteBackInvalidateCache() = 0;
  // The processor stopped for good; must not return into driver code.
  [[noreturn]] virtual VOID DeadLoop() = 0;

 protected:
  ~HostBus() = default;
};

// Attaches the bus the current image's accesses go to (NULL detaches). Exported from
// every host image so the platform can attach its bus before calling the entry point.
extern "C" __attribute__((visibility("default"))) VOID HostBusAttach(HostBus* Bus);
extern "C" HostBus* HostBusCurrent();

// Test-only view of the support layer's state inside a host image.
struct HOST_SUPPORT_STATE {
  VOID* SystemTable;
  VOID* BootServices;
  VOID* RuntimeServices;
  VOID* DxeServices;
  VOID* HobList;
};
extern "C" __attribute__((visibility("default"))) VOID HostSupportState(HOST_SUPPORT_STATE* State);
