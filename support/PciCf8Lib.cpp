#include "support/PciCf8Lib.h"

#include "support/CpuLib.h"
#include "support/HwAccess.h"

// The 0xCF8 value that selects the dword holding Address's register.
static UINT32 Cf8Selector(UINTN Address) {
  UINT32 Bus = (UINT32)(Address >> 20) & 0xFF;
  UINT32 Device = (UINT32)(Address >> 15) & 0x1F;
  UINT32 Function = (UINT32)(Address >> 12) & 0x07;
  UINT32 Offset = (UINT32)Address & 0xFFF;
  return (Bus << 16) | (Device << 11) | (Function << 8) | (Offset & 0xFC) | 0x80000000U;
}

UINT32 PciCf8Read32(UINTN Address) {
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  UINT32 SavedAddress = IoRead32(PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, Cf8Selector(Address));
  UINT32 Value = IoRead32(PCI_CONFIGURATION_DATA_PORT);
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, SavedAddress);
  SetInterruptState(InterruptState);
  return Value;
}

UINT32 PciCf8Write32(UINTN Address, UINT32 Value) {
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  UINT32 SavedAddress = IoRead32(PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, Cf8Selector(Address));
  IoWrite32(PCI_CONFIGURATION_DATA_PORT, Value);
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, SavedAddress);
  SetInterruptState(InterruptState);
  return Value;
}
