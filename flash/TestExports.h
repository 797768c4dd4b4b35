// The host build's test-only export: the driver's state and the internal operations that
// no external interface reaches, for the host tests that load the driver as an image.
// Nothing of it is in the firmware image.
#pragma once

#include "flash/DriverState.h"

struct SERIAL_FLASH_TEST_EXPORTS {
  FLASH_DRIVER_STATE* State;
  BOOLEAN (*RefreshSpiBar)();
  EFI_STATUS (*GetFlashRegion)(INT32 Index, UINTN* Base, UINTN* Limit);
  EFI_STATUS (*ReadDescriptorBytes)(UINT32 Offset, UINT32 Length, UINT8* Buffer);
  EFI_STATUS (*TranslateAddress)(UINTN Address, UINT32* Linear);
  UINTN(EFIAPI* ReadFlashChunk)(UINTN Address, UINT8* Buffer, UINT32* Remaining, BOOLEAN MemoryMapped);
  BOOLEAN (*CompareFlash)(UINTN Address, const UINT8* Expected, UINT32 Length, BOOLEAN UseController,
                          BOOLEAN MemoryMapped);
  VOID (*ClearBlockProtection)(UINT32 LinearAddress);
  EFI_STATUS (*CapabilitiesFromDescriptor)();
  VOID (*GlobalUnlock)();
  VOID (*FlashSizeFromDescriptor)();
  BOOLEAN (*IdentifyEsmtSst25VfPart)(UINTN FlashMapBase, FlashDeviceRecord** Slot);
  BOOLEAN (*IdentifyGeneralSpiPart)(UINTN FlashMapBase, FlashDeviceRecord** Slot);
  BOOLEAN (*IdentifyAtmelAdestoPart)(UINTN FlashMapBase, FlashDeviceRecord** Slot);
  BOOLEAN (*IdentifySst25LfPart)(UINTN FlashMapBase, FlashDeviceRecord** Slot);
};

#define SERIAL_FLASH_TEST_EXPORTS_SYMBOL "SerialFlashTestExports"
typedef const SERIAL_FLASH_TEST_EXPORTS* (*SERIAL_FLASH_TEST_EXPORTS_FN)();
