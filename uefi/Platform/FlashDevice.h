// FlashDeviceRecord: a flash device as the serial flash driver offers it, operations in
// slot order followed by the part's data. Addresses are memory-mapped addresses when
// MemoryMapped is TRUE, flash linear addresses otherwise; Remaining counts down as
// bytes are done.
#pragma once

#include "uefi/SystemTable.h"

// Returns the bytes read, or an error EFI_STATUS.
typedef UINTN(EFIAPI* FLASH_DEVICE_READ)(UINTN Address, UINT8* Buffer, UINT32* Remaining, BOOLEAN MemoryMapped);
typedef BOOLEAN(EFIAPI* FLASH_DEVICE_ERASE_BLOCK)(UINTN Address);
typedef EFI_STATUS(EFIAPI* FLASH_DEVICE_ERASE)(UINTN Address, UINT32 Length, BOOLEAN MemoryMapped);
typedef BOOLEAN(EFIAPI* FLASH_DEVICE_PROGRAM)(UINTN Address, UINT8* Data, UINT32* Remaining, BOOLEAN MemoryMapped);
typedef VOID(EFIAPI* FLASH_DEVICE_BEGIN_BLOCK_WRITE)(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped);
typedef VOID(EFIAPI* FLASH_DEVICE_END_BLOCK_WRITE)(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped);
typedef BOOLEAN(EFIAPI* FLASH_DEVICE_BEGIN_DEVICE_WRITE)(VOID);
typedef VOID(EFIAPI* FLASH_DEVICE_END_DEVICE_WRITE)(VOID);
typedef BOOLEAN(EFIAPI* FLASH_DEVICE_GET_ERASE_BLOCK_SIZES)(UINT32** List, UINT32* Count);
typedef EFI_STATUS(EFIAPI* FLASH_DEVICE_VIRTUAL_FIXUP)(EFI_RUNTIME_SERVICES* Rt);

struct FlashDeviceRecord {
  FLASH_DEVICE_READ Read;
  FLASH_DEVICE_ERASE_BLOCK EraseBlock;
  FLASH_DEVICE_ERASE Erase;
  FLASH_DEVICE_PROGRAM Program;
  FLASH_DEVICE_BEGIN_BLOCK_WRITE BeginBlockWrite;
  FLASH_DEVICE_END_BLOCK_WRITE EndBlockWrite;
  FLASH_DEVICE_BEGIN_DEVICE_WRITE BeginDeviceWrite;
  FLASH_DEVICE_END_DEVICE_WRITE EndDeviceWrite;
  FLASH_DEVICE_GET_ERASE_BLOCK_SIZES GetEraseBlockSizes;
  FLASH_DEVICE_VIRTUAL_FIXUP VirtualFixup;
  UINT32 ProgramGranularity;  // bytes per program unit
  UINT32 EraseBlockSize;      // bytes per erase block
  const CHAR8* PartName;
};
static_assert(EFI_OFFSET_OF(FlashDeviceRecord, VirtualFixup) == 72);
static_assert(EFI_OFFSET_OF(FlashDeviceRecord, ProgramGranularity) == 80);
static_assert(EFI_OFFSET_OF(FlashDeviceRecord, PartName) == 88);
static_assert(sizeof(FlashDeviceRecord) == 96);

typedef FlashDeviceRecord FLASH_DEVICE_RECORD;
