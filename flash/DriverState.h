// SerialFlashDriver's state and the types it is made of: the command set and part
// record, the two kinds of flash address, and the one structure that holds everything
// the driver keeps between calls (gFlash, see flash/SerialFlash.h).
#pragma once

#include "uefi/Platform/SerialFlashProtocols.h"

// ---- Command set and identified part ---------------------------------------------

#pragma pack(push, 1)
struct SPI_OPCODE_ENTRY {
  UINT8 Opcode;
  UINT8 Type;
};

struct SpiCommandSet {
  SPI_OPCODE_ENTRY Program;
  SPI_OPCODE_ENTRY Read;
  SPI_OPCODE_ENTRY Erase;
  SPI_OPCODE_ENTRY Erase64K;  // opcode 0xFF: none
  SPI_OPCODE_ENTRY ReadStatus;
  SPI_OPCODE_ENTRY ReadId;
  SPI_OPCODE_ENTRY WriteStatus;
  SPI_OPCODE_ENTRY StatusEnable;  // opcode 0x00: none
  SPI_OPCODE_ENTRY WriteEnable;
  UINT32 ProgramGranularity;
  UINT32 EraseBlockSize;
};
#pragma pack(pop)
static_assert(sizeof(SpiCommandSet) == 26);

// The part's status register: bit 0 is set while a write or erase is in progress.
inline constexpr UINT8 kStatusWriteInProgress = 0x01;
// Global block-protection unlock, sent to SST 26VF parts through the opcode menu.
inline constexpr UINT8 kOpcodeGlobalBlockUnlock = 0x98;

struct ACTIVE_PART_INFO {
  SpiCommandSet CommandSet;
  UINT32 FlashSize;
  UINT32 JedecId;
  BOOLEAN GlobalUnlock;
};

// Zero-filled; holds the matched row's name, always terminated.
inline constexpr UINTN kPartNameBufferSize = 40;

// ---- Addresses -------------------------------------------------------------------

// A flash linear address: a byte offset into the flash part, as the controller's address
// register takes it.
struct FlashLinear {
  UINT32 Value;
};
// A memory-mapped address: where the processor sees a byte of the BIOS region, whose
// last byte is at 0xFFFFFFFF.
struct MappedAddress {
  UINTN Value;
};

// The memory-map base that callers' addresses refer to at load (the bottom of the 16 MiB
// below 4 GiB through which the processor sees the flash).
inline constexpr UINTN kFlashMapBaseAtLoad = 0xFF000000;
// A JEDEC identifier is the first three bytes of the read-identification response.
inline constexpr UINT32 kJedecIdMask = 0x00FFFFFF;

// ---- Driver state ----------------------------------------------------------------

// Everything the driver keeps between calls, with its value at image load.
struct FLASH_DRIVER_STATE {
  // SPI engine.
  UINTN SpiBar;           // controller register base, refreshed from BAR0
  UINTN FlashMapBase;     // memory-map base that callers' addresses refer to
  UINTN BiosRegionBase;   // linear bounds of the BIOS region; limit 0: not yet computed
  UINTN BiosRegionLimit;
  UINTN FlashLimit;       // highest limit of any used region
  BOOLEAN VirtualMode;    // set by the virtual-address fix-up
  BOOLEAN PartMayBeBusy;  // the last busy wait did not see the part's write phase end
  // The identified part and the device records.
  ACTIVE_PART_INFO ActivePartInfo;
  CHAR8 PartNameBuffer[kPartNameBufferSize];
  FlashDeviceRecord SpiFlashDevice;
  FlashDeviceRecord ProtectedFlashDevice;
  FlashDeviceRecord* SelectedFlashDevice;
  FlashDeviceRecord* UnderlyingFlashDevice;
  BOOLEAN Allow64KErase;
  BOOLEAN DeviceWriteSession;
  UINT32 EraseSizeList[2];
  // The protected update path.
  UINT8 ProtectedRangeCount;
  PROTECTED_RANGE* ProtectedRanges;
  EFI_SMM_BASE2_PROTOCOL* SmmBase2;
  EFI_SMM_SYSTEM_TABLE2* Smst;
  PROTECTED_FLASH_SERVICE_PROTOCOL* ProtectedService;
};
