// The built-in SPI NOR flash part table: four command-set templates, three capacity
// decoding tables and one row per part family. A row's particulars are fields of the
// row; a size rule picks the size from the capacity code; a size-dependent case changes
// the name or the erase geometry of rows whose parts differ by size.
#pragma once

#include "flash/SerialFlash.h"

inline constexpr UINT32 KiB = 1024;
inline constexpr UINT32 MiB = 1024 * 1024;
inline constexpr UINT32 kDefaultFlashSize = 16 * MiB;

enum class SizeRule : UINT8 {
  Fixed,            // the row's FixedSize; capacity code ignored
  CapacityDecodeA,
  CapacityDecodeB,
  CapacityDecodeC,
  Intel25F,         // 0x11/0x15 -> 2 MiB, 0x12/0x16 -> 4 MiB, 0x13/0x17 -> 8 MiB, else 16 MiB
};

enum class SizeCase : UINT8 { None, SizeEquals, SizeAtLeast };

inline constexpr INT16 kKeep = -1;  // opcode fields: keep the template's value

struct FLASH_PART_ROW {
  UINT16 Ids[8];  // bits 15:0 of the identifier (memory type, manufacturer); 0 ends the list
  const CHAR8* Name;
  SizeRule Size;
  UINT32 FixedSize = 0;
  INT16 EraseOpcode = kKeep;
  INT16 Erase64KOpcode = kKeep;
  INT16 StatusEnableOpcode = kKeep;
  UINT32 ProgramGranularity = 0;  // 0: the identifier's default
  UINT32 EraseBlockSize = 0;      // 0: the identifier's default
  BOOLEAN GlobalUnlock = FALSE;
  // Applied on top when the decoded size matches the case.
  SizeCase When = SizeCase::None;
  UINT32 WhenSize = 0;
  const CHAR8* WhenName = nullptr;
  UINT32 WhenEraseBlockSize = 0;
  INT16 WhenErase64KOpcode = kKeep;
  UINT32 WhenProgramGranularity = 0;
};

struct FLASH_PART_FAMILY {
  const SpiCommandSet* Template;
  const FLASH_PART_ROW* Rows;
  UINTN RowCount;
  UINT32 DefaultProgramGranularity;  // 0: the template's
  UINT32 DefaultEraseBlockSize;      // 0: the template's
  BOOLEAN ConfigureController;
};

struct CAPACITY_CODE {
  UINT8 Code;
  UINT32 Size;
};

// What a row gives for one identifier: the adjusted template, size and name.
struct FLASH_PART_MATCH {
  SpiCommandSet CommandSet;
  UINT32 FlashSize;
  const CHAR8* Name;
  BOOLEAN GlobalUnlock;
  BOOLEAN ConfigureController;
};

extern const FLASH_PART_FAMILY kEsmtSst25VfFamily;
extern const FLASH_PART_FAMILY kGeneralSpiFamily;
extern const FLASH_PART_FAMILY kAtmelAdestoFamily;
extern const FLASH_PART_FAMILY kSst25LfFamily;

// Block-protect bits of the status register for one identifier (bits 15:0), or for every
// identifier of one manufacturer; Mask applies when the flash size is at least MinSize.
struct BLOCK_PROTECT_ROW {
  UINT16 Id;            // 0: every identifier of Manufacturer
  UINT8 Manufacturer;   // used when Id is 0
  UINT8 Mask;
  UINT32 MinSize = 0;
};
inline constexpr UINT8 kDefaultBlockProtectMask = 0x1C;

// Capability bits a manufacturer's parts add when their SFDP data is valid: Bits, or
// WhenBits when bits 15:12 of the identifier are WhenIdHighNibble or bits 15:8 are
// WhenMemoryType.
struct MAKER_CAPABILITY_ROW {
  UINT8 Manufacturer;
  UINT32 Bits;
  INT16 WhenIdHighNibble = -1;
  INT16 WhenMemoryType = -1;
  UINT32 WhenBits = 0;
};

// The block-protect mask of the identified part (ActivePartInfo).
UINT8 BlockProtectMask();
// The capability bits added for the identified part's manufacturer.
UINT32 MakerCapabilityBits(UINT32 JedecId);

UINT32 DecodeCapacity(SizeRule Rule, UINT8 CapacityCode, UINT32 FixedSize);
// Looks the identifier up in one family; FALSE when no row has its bits 15:0.
BOOLEAN MatchFlashPart(const FLASH_PART_FAMILY* Family, UINT32 JedecId, FLASH_PART_MATCH* Match);
