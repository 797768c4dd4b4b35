// PCI enumeration complete (PI 1.8, volume 5): the PCI bus driver installs
// this protocol, with a NULL interface, once all PCI devices are enumerated and their
// resources assigned.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiPciEnumerationCompleteProtocolGuid = {0x30CFE3E7, 0x3DE1, 0x4586, {0xBE, 0x20, 0xDE, 0xAB, 0xA1, 0xB3, 0xB7, 0x93}};
