// Device paths as text, in the UEFI text representation. The result is a pool string
// the caller frees; NULL for a NULL path or when memory runs out.
//
// DisplayOnly TRUE gives the shorter display forms (HD(1,GPT,<guid>), CDROM(0)) where
// the text form defines one; AllowShortcuts TRUE uses the shortcut node names
// (PciRoot(0x0) instead of Acpi(PNP0A03,0x0)). Node kinds without a name of their own
// print in the generic form Path(type,subtype,hexdata). The walk is bounded: a node
// shorter than its 4-byte header, or running past the longest accepted path, ends the
// text.
#pragma once

#include "uefi/DevicePath.h"

CHAR16* ConvertDevicePathToText(const EFI_DEVICE_PATH_PROTOCOL* DevicePath, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
CHAR16* ConvertDeviceNodeToText(const EFI_DEVICE_PATH_PROTOCOL* DeviceNode, BOOLEAN DisplayOnly,
                                BOOLEAN AllowShortcuts);
