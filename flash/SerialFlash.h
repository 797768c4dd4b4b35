// SerialFlashDriver's internal interface: the driver's state, the SPI engine
// primitives, the controller set-up, the part identifiers and the record operations.
// Every translation unit of the driver sees the driver's state through this header.
#pragma once

#include "chipset/SpiController.h"
#include "flash/DriverState.h"
#include "support/Register.h"

extern FLASH_DRIVER_STATE gFlash;

// Identifier signature shared by the part-table identifiers and the protected one.
typedef BOOLEAN (*FLASH_IDENTIFIER)(UINTN FlashMapBase, FlashDeviceRecord** Slot);

// ---- Part identification ---------------------------------------------------------

EFI_STATUS IdentifyFlashPart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
BOOLEAN IdentifyEsmtSst25VfPart(UINTN FlashMapBase, FlashDeviceRecord** Slot);
BOOLEAN IdentifyGeneralSpiPart(UINTN FlashMapBase, FlashDeviceRecord** Slot);
BOOLEAN IdentifyAtmelAdestoPart(UINTN FlashMapBase, FlashDeviceRecord** Slot);
BOOLEAN IdentifySst25LfPart(UINTN FlashMapBase, FlashDeviceRecord** Slot);
// Reads the JEDEC identifier once and looks it up in the part-table families in the
// identifiers' order: what the part-table identifiers together find.
BOOLEAN IdentifyFromPartTable(UINTN FlashMapBase, FlashDeviceRecord** Slot);

// ---- SPI engine -----------------------------------------------------------------

// The SPI controller's register block at SpiBar, as an I/O object for the register
// classes of chipset/SpiController.h. With no register block (SpiBar 0: controller
// hidden or not decoded) reads give 0 and writes are dropped, so nothing is sent to an
// address no controller decodes.
struct SpiBlockIo {
  template <typename T>
  T Read(UINT32 Offset) const {
    return gFlash.SpiBar != 0 ? reg::MmioIo{gFlash.SpiBar}.Read<T>(Offset) : (T)0;
  }
  template <typename T>
  VOID Write(UINT32 Offset, T Value) const {
    if (gFlash.SpiBar != 0) reg::MmioIo{gFlash.SpiBar}.Write<T>(Offset, Value);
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
// Starts a hardware cycle and waits for it, as long as a cycle of its type may take;
// TRUE when it completed without an error.
BOOLEAN RunHardwareCycle(spi::CycleType Type, UINT32 ByteCount);
UINT32 ReadJedecId();
UINT8 ReadStatusRegister(UINT32 LinearAddress);
// ReadStatusRegister that also tells whether the cycle completed without an error; after
// FALSE the byte is whatever the data buffer held before, not the status.
BOOLEAN TryReadStatusRegister(UINT32 LinearAddress, UINT8* Value);
// Polls the part's status until its write phase has ended: TRUE then. FALSE when a
// status read fails or the part is still busy after the last allowed read; the part is
// then taken to be busy until a later wait sees it idle.
BOOLEAN WaitWhileBusy();
EFI_STATUS GetFlashRegion(INT32 Index, UINTN* Base, UINTN* Limit);
EFI_STATUS ReadDescriptorBytes(UINT32 Offset, UINT32 Length, UINT8* Buffer);

// The translation between the two kinds of address: a memory-mapped address to the
// linear address of the same byte (rejected beyond the flash's last byte) ...
EFI_STATUS TranslateAddress(MappedAddress Address, FlashLinear* Linear);
// ... and a linear address of the BIOS region to the memory address it is seen at.
MappedAddress MappedAddressOfLinear(FlashLinear Linear);
BOOLEAN LinearInBiosRegion(FlashLinear Linear);
// The linear address that a record operation's (Address, MemoryMapped) pair names.
EFI_STATUS LinearAddressOf(UINTN Address, BOOLEAN MemoryMapped, FlashLinear* Linear);
// TranslateAddress in the plain form of the engine's interface.
inline EFI_STATUS TranslateAddress(UINTN Address, UINT32* Linear) {
  if (Linear == nullptr) return EFI_INVALID_PARAMETER;
  FlashLinear Out = {*Linear};
  const EFI_STATUS Status = TranslateAddress(MappedAddress{Address}, &Out);
  *Linear = Out.Value;
  return Status;
}

UINTN EFIAPI ReadFlashChunk(UINTN Address, UINT8* Buffer, UINT32* Remaining, BOOLEAN MemoryMapped);
BOOLEAN CompareFlash(UINTN Address, const UINT8* Expected, UINT32 Length, BOOLEAN UseController,
                     BOOLEAN MemoryMapped);
VOID FlushMappedRange(MappedAddress MemoryAddress, UINTN Length);

// ---- Controller set-up ------------------------------------------------------------

VOID ConfigureControllerForPart(const SpiCommandSet* CommandSet);
VOID ClearBlockProtection(UINT32 LinearAddress);
EFI_STATUS CapabilitiesFromDescriptor();
VOID CapabilitiesFromPart(const SpiCommandSet* CommandSet);
VOID GlobalUnlock();
VOID FlashSizeFromDescriptor();

// ---- Device records and the protected path ---------------------------------------

// The direct record's operations (slot 0 is ReadFlashChunk).
BOOLEAN EFIAPI SpiEraseBlock(UINTN Address);
EFI_STATUS EFIAPI SpiErase(UINTN Address, UINT32 Length, BOOLEAN MemoryMapped);
BOOLEAN EFIAPI SpiProgram(UINTN Address, UINT8* Data, UINT32* Remaining, BOOLEAN MemoryMapped);
VOID EFIAPI SpiBeginBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped);
VOID EFIAPI SpiEndBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped);
BOOLEAN EFIAPI SpiBeginDeviceWrite();
VOID EFIAPI SpiEndDeviceWrite();
BOOLEAN EFIAPI SpiGetEraseBlockSizes(UINT32** List, UINT32* Count);
EFI_STATUS EFIAPI SpiVirtualFixup(EFI_RUNTIME_SERVICES* Rt);

// The protected record's operations.
UINTN EFIAPI ProtectedRead(UINTN Address, UINT8* Buffer, UINT32* Remaining, BOOLEAN MemoryMapped);
BOOLEAN EFIAPI ProtectedEraseBlock(UINTN Address);
EFI_STATUS EFIAPI ProtectedErase(UINTN Address, UINT32 Length, BOOLEAN MemoryMapped);
BOOLEAN EFIAPI ProtectedProgram(UINTN Address, UINT8* Data, UINT32* Remaining, BOOLEAN MemoryMapped);
VOID EFIAPI ProtectedBeginBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped);
VOID EFIAPI ProtectedEndBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped);
BOOLEAN EFIAPI ProtectedBeginDeviceWrite();
VOID EFIAPI ProtectedEndDeviceWrite();
BOOLEAN EFIAPI ProtectedGetEraseBlockSizes(UINT32** List, UINT32* Count);
EFI_STATUS EFIAPI ProtectedVirtualFixup(EFI_RUNTIME_SERVICES* Rt);

EFI_STATUS PrepareProtectedPath(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
BOOLEAN IdentifyProtectedFlash(UINTN FlashMapBase, FlashDeviceRecord** Slot);
BOOLEAN GetProtectedService();
BOOLEAN ProtectionFeatureEnabled();

// ---- Board hook ------------------------------------------------------------------

EFI_STATUS SerialFlashEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID EFIAPI OnPciEnumerationComplete(EFI_EVENT Event, VOID* Context);
VOID ProgramCardReader(UINTN Bus, UINTN Device, UINTN Function);
