// PCI configuration access through I/O ports 0xCF8/0xCFC.
#pragma once

#include "uefi/Base.h"

// Address layout: bus in bits 27:20, device 19:15, function 14:12, register 11:0.
#define PCI_CF8_LIB_ADDRESS(Bus, Device, Function, Register) \
  ((((UINTN)(Bus)&0xFF) << 20) | (((UINTN)(Device)&0x1F) << 15) | (((UINTN)(Function)&0x07) << 12) | \
   ((UINTN)(Register)&0xFFF))

#define PCI_CONFIGURATION_ADDRESS_PORT 0xCF8
#define PCI_CONFIGURATION_DATA_PORT 0xCFC

UINT32 PciCf8Read32(UINTN Address);
UINT32 PciCf8Write32(UINTN Address, UINT32 Value);
