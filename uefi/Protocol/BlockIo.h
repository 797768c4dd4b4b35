// EFI_BLOCK_IO_PROTOCOL (UEFI 2.10): block access to a medium, and the
// media description that EFI_BLOCK_IO2_PROTOCOL shares.
#pragma once

#include "uefi/SystemTable.h"

// Defines the table through which callers read, write and flush a block device. A caller takes the
// media ID, block size and buffer alignment from Media, then passes a starting block and a byte
// count to the transfer functions. The asserts pin the layout, because separately built drivers
// and applications meet only through these offsets.
inline constexpr EFI_GUID gEfiBlockIoProtocolGuid = {0x964E5B21, 0x6459, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

#define EFI_BLOCK_IO_PROTOCOL_REVISION 0x00010000ULL
#define EFI_BLOCK_IO_PROTOCOL_REVISION2 0x00020001ULL
// Works out to 0x0002001F, which is above revision 2's 0x00020001, so a >= test on Revision keeps
// working.
#define EFI_BLOCK_IO_PROTOCOL_REVISION3 ((2ULL << 16) | 31ULL)

struct EFI_BLOCK_IO_MEDIA {
  UINT32 MediaId;
  BOOLEAN RemovableMedia;
  BOOLEAN MediaPresent;
  BOOLEAN LogicalPartition;
  BOOLEAN ReadOnly;
  BOOLEAN WriteCaching;
  UINT32 BlockSize;
  UINT32 IoAlign;
  // This is the last valid address, not a count: 2047 with 512-byte blocks means 2048 blocks, or 1
  // MiB.
  EFI_LBA LastBlock;
  // From revision 2.
  EFI_LBA LowestAlignedLba;
  UINT32 LogicalBlocksPerPhysicalBlock;
  // From revision 3.
  UINT32 OptimalTransferLengthGranularity;
};
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, RemovableMedia) == 4);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, BlockSize) == 12);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, LastBlock) == 24);
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_MEDIA, OptimalTransferLengthGranularity) == 44);
static_assert(sizeof(EFI_BLOCK_IO_MEDIA) == 48);

struct EFI_BLOCK_IO_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET)(EFI_BLOCK_IO_PROTOCOL* This, BOOLEAN ExtendedVerification);
// BufferSize is in bytes and must be a multiple of BlockSize; a stale MediaId yields
// EFI_MEDIA_CHANGED.
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                           UINTN BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE)(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                            UINTN BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH)(EFI_BLOCK_IO_PROTOCOL* This);

struct EFI_BLOCK_IO_PROTOCOL {
  UINT64 Revision;
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET Reset;
  EFI_BLOCK_READ ReadBlocks;
  EFI_BLOCK_WRITE WriteBlocks;
  EFI_BLOCK_FLUSH FlushBlocks;
};
static_assert(EFI_OFFSET_OF(EFI_BLOCK_IO_PROTOCOL, Media) == 8);
static_assert(sizeof(EFI_BLOCK_IO_PROTOCOL) == 48);
