// PCI configuration access through I/O ports 0xCF8/0xCFC.
#pragma once

#include "chipset/PciWindow.h"
#include "uefi/Base.h"

// Address layout: bus in bits 27:20, device 19:15, function 14:12, register 11:0.
#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((UINTN)pci::Location((UINT32)(Bus), (UINT32)(Device), (UINT32)(Function), (UINT32)(Register)))

#define PCI_CONFIGURATION_ADDRESS_PORT (pci::kConfigAddressPort)
#define PCI_CONFIGURATION_DATA_PORT (pci::kConfigDataPort)

UINT32 PciCf8Read32(UINTN Address);
UINT32 PciCf8Write32(UINTN Address, UINT32 Value);
