// SerialFlashDriver's internal interface: the command set and part record, the flash
// device record with its two instances, the SPI engine primitives and the controller
// set-up. Every translation unit of the driver (and the host tests that link the
// driver's _host library) sees the driver's state through this header.
#pragma once

#include "chipset/SpiController.h"
#include "support/Register.h"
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

extern ACTIVE_PART_INFO ActivePartInfo;
// Zero-filled; holds the matched row's name, always terminated.
inline constexpr UINTN kPartNameBufferSize = 40;
extern CHAR8 PartNameBuffer[kPartNameBufferSize];

// ---- Flash device record ---------------------------------------------------------


extern FlashDeviceRecord SpiFlashDevice;
extern FlashDeviceRecord ProtectedFlashDevice;
extern FlashDeviceRecord* SelectedFlashDevice;
extern FlashDeviceRecord* UnderlyingFlashDevice;

// Identifier signature shared by the part-table identifiers and the protected one.
typedef BOOLEAN (*FLASH_IDENTIFIER)(UINTN FlashMapBase, FlashDeviceRecord** Slot);

// ---- Part identification ---------------------------------------------------------

EFI_STATUS IdentifyFlashPart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
BOOLEAN IdentifyEsmtSst25VfPart(UINTN FlashMapBase, FlashDeviceRecord** Slot);
BOOLEAN IdentifyGeneralSpiPart(UINTN FlashMapBase, FlashDeviceRecord** Slot);
BOOLEAN IdentifyAtmelAdestoPart(UINTN FlashMapBase, FlashDeviceRecord** Slot);
BOOLEAN IdentifySst25LfPart(UINTN FlashMapBase, FlashDeviceRecord** Slot);
// Identifiers 2 to 5 of the chain, in their order.
extern const FLASH_IDENTIFIER kPartIdentifiers[4];

// ---- SPI engine -----------------------------------------------------------------

extern UINTN SpiBar;
extern UINTN FlashMapBase;
extern UINTN BiosRegionBase;
extern UINTN BiosRegionLimit;
extern UINTN FlashLimit;
extern BOOLEAN VirtualMode;

// The SPI controller's register block at SpiBar, as an I/O object for the register
// classes of chipset/SpiController.h. With no register block (SpiBar 0: controller
// hidden or not decoded) reads give 0 and writes are dropped, so nothing is sent to an
// address no controller decodes.
struct SpiBlockIo {
  template <typename T>
  T Read(UINT32 Offset) const {
    return SpiBar != 0 ? reg::MmioIo{SpiBar}.Read<T>(Offset) : (T)0;
  }
  template <typename T>
  VOID Write(UINT32 Offset, T Value) const {
    if (SpiBar != 0) reg::MmioIo{SpiBar}.Write<T>(Offset, Value);
  }
};
inline constexpr SpiBlockIo SpiRegisters{};

// TRUE when the descriptor observability registers show the descriptor signature.
BOOLEAN DescriptorSignatureValid();

// Reads BAR0 into SpiBar. FALSE (and SpiBar 0) when the controller is hidden (BAR0 reads
// all ones) or has no register block (BAR0 is 0): there is then no flash work to do.
BOOLEAN RefreshSpiBar();
VOID WaitForCycle(BOOLEAN Hardware, BOOLEAN Software);
// WaitForCycle that also tells whether the hardware cycle completed without an error.
BOOLEAN WaitForHardwareCycleDone();
UINT32 ReadJedecId();
UINT8 ReadStatusRegister(UINT32 LinearAddress);
// ReadStatusRegister that also tells whether the cycle completed without an error; after
// FALSE the byte is whatever the data buffer held before, not the status.
BOOLEAN TryReadStatusRegister(UINT32 LinearAddress, UINT8* Value);
VOID WaitWhileBusy();
EFI_STATUS GetFlashRegion(INT32 Index, UINTN* Base, UINTN* Limit);
EFI_STATUS ReadDescriptorBytes(UINT32 Offset, UINT32 Length, UINT8* Buffer);
EFI_STATUS TranslateAddress(UINTN Address, UINT32* Linear);
UINTN EFIAPI ReadFlashChunk(UINTN Address, UINT8* Buffer, UINT32* Remaining, BOOLEAN MemoryMapped);
BOOLEAN CompareFlash(UINTN Address, const UINT8* Expected, UINT32 Length, BOOLEAN UseController,
                     BOOLEAN MemoryMapped);
VOID FlushMappedRange(UINTN MemoryAddress, UINTN Length);
// Memory address at which a linear address of the BIOS region is seen.
UINTN MappedAddressOfLinear(UINT32 Linear);
BOOLEAN LinearInBiosRegion(UINT32 Linear);

// ---- Controller set-up ------------------------------------------------------------

VOID ConfigureControllerForPart(const SpiCommandSet* CommandSet);
VOID ClearBlockProtection(UINT32 LinearAddress);
EFI_STATUS CapabilitiesFromDescriptor();
VOID CapabilitiesFromPart(const SpiCommandSet* CommandSet);
VOID GlobalUnlock();
VOID FlashSizeFromDescriptor();

// ---- Device records and the protected path ---------------------------------------

extern BOOLEAN Allow64KErase;
extern BOOLEAN DeviceWriteSession;
extern UINT32 EraseSizeList[2];
extern UINT8 ProtectedRangeCount;
extern PROTECTED_RANGE* ProtectedRanges;
extern EFI_SMM_BASE2_PROTOCOL* SmmBase2;
extern EFI_SMM_SYSTEM_TABLE2* Smst;
extern PROTECTED_FLASH_SERVICE_PROTOCOL* ProtectedService;

EFI_STATUS PrepareProtectedPath(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
BOOLEAN IdentifyProtectedFlash(UINTN FlashMapBase, FlashDeviceRecord** Slot);
BOOLEAN GetProtectedService();
BOOLEAN ProtectionFeatureEnabled();

// ---- Board hook ------------------------------------------------------------------

EFI_STATUS SerialFlashEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID EFIAPI OnPciEnumerationComplete(EFI_EVENT Event, VOID* Context);
VOID ProgramCardReader(UINTN Bus, UINTN Device, UINTN Function);
