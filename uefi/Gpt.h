// Disk partitioning (UEFI 2.10): the legacy MBR and the GUID partition table.
#pragma once

#include "uefi/Base.h"

#pragma pack(push, 1)

// ---- Legacy master boot record -----------------------------------------------------

#define MBR_SIGNATURE 0xAA55U
// Compared with OSIndicator; a protective MBR uses this type to cover the disk so that MBR-only
// tools see the space as taken.
#define PMBR_GPT_PARTITION 0xEEU
#define EFI_PARTITION 0xEFU

struct MBR_PARTITION_RECORD {
  UINT8 BootIndicator;
  UINT8 StartHead;
  UINT8 StartSector;
  UINT8 StartTrack;
  UINT8 OSIndicator;
  UINT8 EndHead;
  UINT8 EndSector;
  UINT8 EndTrack;
  // Little-endian block number held as bytes, so it must be assembled before arithmetic: 00 08 00
  // 00 is block 2048.
  UINT8 StartingLBA[4];
  UINT8 SizeInLBA[4];
};
static_assert(sizeof(MBR_PARTITION_RECORD) == 16);

struct MASTER_BOOT_RECORD {
  UINT8 BootStrapCode[440];
  UINT8 UniqueMbrSignature[4];
  UINT8 Unknown[2];
  MBR_PARTITION_RECORD Partition[4];
  UINT16 Signature;
};
static_assert(EFI_OFFSET_OF(MASTER_BOOT_RECORD, Partition) == 446);
static_assert(sizeof(MASTER_BOOT_RECORD) == 512);

// ---- GUID partition table ----------------------------------------------------------

#define PRIMARY_PART_HEADER_LBA 1
// Stored little-endian, so the low byte 0x45 ('E') comes first on disk.
#define EFI_PTAB_HEADER_ID 0x5452415020494645ULL  // "EFI PART"

// Packing keeps this at 92 bytes; natural 8-byte alignment would round it up to 96 and break a
// size or CRC taken from sizeof.
struct EFI_PARTITION_TABLE_HEADER {
  EFI_TABLE_HEADER Header;
  EFI_LBA MyLBA;
  EFI_LBA AlternateLBA;
  EFI_LBA FirstUsableLBA;
  EFI_LBA LastUsableLBA;
  EFI_GUID DiskGUID;
  EFI_LBA PartitionEntryLBA;
  UINT32 NumberOfPartitionEntries;
  // Stride of the entry array. Step by this value, not by sizeof(EFI_PARTITION_ENTRY), because a
  // disk may use larger entries.
  UINT32 SizeOfPartitionEntry;
  // Covers NumberOfPartitionEntries * SizeOfPartitionEntry bytes, for example 128 * 128 = 16384,
  // so changing an entry means updating this first and the header's own CRC after it.
  UINT32 PartitionEntryArrayCRC32;
};
static_assert(EFI_OFFSET_OF(EFI_PARTITION_TABLE_HEADER, DiskGUID) == 56);
static_assert(EFI_OFFSET_OF(EFI_PARTITION_TABLE_HEADER, PartitionEntryLBA) == 72);
static_assert(sizeof(EFI_PARTITION_TABLE_HEADER) == 92);

struct EFI_PARTITION_ENTRY {
  EFI_GUID PartitionTypeGUID;
  EFI_GUID UniquePartitionGUID;
  EFI_LBA StartingLBA;
  // Inclusive: a partition from 2048 to 4095 holds 4095 - 2048 + 1 = 2048 blocks.
  EFI_LBA EndingLBA;
  UINT64 Attributes;
  CHAR16 PartitionName[36];
};
static_assert(EFI_OFFSET_OF(EFI_PARTITION_ENTRY, PartitionName) == 56);
static_assert(sizeof(EFI_PARTITION_ENTRY) == 128);

#pragma pack(pop)

#define EFI_PARTITION_ATTRIBUTE_REQUIRED 0x0000000000000001ULL
#define EFI_PARTITION_ATTRIBUTE_NO_BLOCK_IO 0x0000000000000002ULL
#define EFI_PARTITION_ATTRIBUTE_LEGACY_BIOS_BOOTABLE 0x0000000000000004ULL

inline constexpr EFI_GUID gEfiPartTypeSystemPartGuid = {0xC12A7328, 0xF81F, 0x11D2, {0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}};
inline constexpr EFI_GUID gEfiPartTypeLegacyMbrGuid = {0x024DEE41, 0x33E7, 0x11D3, {0x9D, 0x69, 0x00, 0x08, 0xC7, 0x81, 0xF3, 0x9F}};
