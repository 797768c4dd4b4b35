// EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL (PI 1.8, volume 3): block-level
// access to the storage of a firmware volume. The older name and GUID denote the same
// protocol.
#pragma once

#include "uefi/FirmwareVolume.h"

inline constexpr EFI_GUID gEfiFirmwareVolumeBlock2ProtocolGuid = {0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}};
inline constexpr EFI_GUID gEfiFirmwareVolumeBlockProtocolGuid = {0x8F644FA9, 0xE850, 0x4DB1, {0x9C, 0xE2, 0x0B, 0x44, 0x69, 0x8E, 0x8D, 0xA4}};

// Ends the variable argument list of EraseBlocks.
#define EFI_LBA_LIST_TERMINATOR 0xFFFFFFFFFFFFFFFFULL

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
typedef EFI_STATUS(EFIAPI* EFI_FVB_SET_ATTRIBUTES)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                   EFI_FVB_ATTRIBUTES_2* Attributes);
// Address of the volume's first byte (its EFI_FIRMWARE_VOLUME_HEADER) when memory-mapped.
typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_PHYSICAL_ADDRESS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                         EFI_PHYSICAL_ADDRESS* Address);
typedef EFI_STATUS(EFIAPI* EFI_FVB_GET_BLOCK_SIZE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba,
                                                   UINTN* BlockSize, UINTN* NumberOfBlocks);
typedef EFI_STATUS(EFIAPI* EFI_FVB_READ)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                         UINTN* NumBytes, UINT8* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FVB_WRITE)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, EFI_LBA Lba, UINTN Offset,
                                          UINTN* NumBytes, UINT8* Buffer);
// Pairs of (EFI_LBA StartingLba, UINTN NumberOfLba), closed by EFI_LBA_LIST_TERMINATOR.
typedef EFI_STATUS(EFIAPI* EFI_FVB_ERASE_BLOCKS)(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This, ...);

struct EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL {
  EFI_FVB_GET_ATTRIBUTES GetAttributes;
  EFI_FVB_SET_ATTRIBUTES SetAttributes;
  EFI_FVB_GET_PHYSICAL_ADDRESS GetPhysicalAddress;
  EFI_FVB_GET_BLOCK_SIZE GetBlockSize;
  EFI_FVB_READ Read;
  EFI_FVB_WRITE Write;
  EFI_FVB_ERASE_BLOCKS EraseBlocks;
  // Handle of the volume this one was extracted from, or NULL.
  EFI_HANDLE ParentHandle;
};
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, GetPhysicalAddress) == 16);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL) == 64);

typedef EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL EFI_FIRMWARE_VOLUME_BLOCK_PROTOCOL;
