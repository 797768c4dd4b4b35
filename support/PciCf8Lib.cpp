/*
 * Reaches PCI configuration space by writing a selector to the address port and moving the dword
 * through the data port. Both ports are shared state, so interrupts stay off for the whole
 * sequence.
 */
#include "support/PciCf8Lib.h"

#include "support/CpuLib.h"
#include "support/HwAccess.h"

// The 0xCF8 value that selects the dword holding Address's register.
static UINT32 Cf8Selector(UINTN Address) { return pci::Cf8Selector((UINT32)(Address & 0x0FFFFFFF)); }

UINT32 PciCf8Read32(UINTN Address) {
  BOOLEAN InterruptState = SaveAndDisableInterrupts();
  UINT32 SavedAddress = IoRead32(PCI_CONFIGURATION_ADDRESS_PORT);
  IoWrite32(PCI_CONFIGURATION_ADDRESS_PORT, Cf8Selector(Address));
  UINT32 Value = IoRead32(PCI_CONFIGURATION_DATA_PORT);
  // Code interrupted between its own select and data access must find its selector intact, so it
  // goes back before interrupts may return.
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
