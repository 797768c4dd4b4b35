// The directly driven flash device record: read, erase and program through the SPI
// controller's hardware sequencer, block unprotect, erase-size list, virtual fix-up.
#include "flash/PartTable.h"
#include "support/TimerLib.h"

using namespace spi;

static constexpr UINT32 kLargeBlock = 64 * KiB;
static constexpr UINT32 kEraseAttempts = 3;
static constexpr UINT32 kProgramAttempts = 3;
static constexpr UINT32 kBufferWritesPerByte = 300;

BOOLEAN EFIAPI SpiEraseBlock(UINTN Address) { return !EFI_ERROR(SpiErase(Address, 4096, TRUE)); }

// Erases [Address, Address + Length). The part's erase unit (what its Erase opcode
// removes) bounds every cycle: the start must be aligned to it and the length a multiple
// of it, so no cycle reaches outside the range. 64 KiB cycles are used where the
// controller supports them, the linear address is 64 KiB aligned and 64 KiB remain;
// a 64 KiB block that does not verify is redone in units and turns 64 KiB cycles off.
EFI_STATUS EFIAPI SpiErase(UINTN Address, UINT32 Length, BOOLEAN MemoryMapped) {
  if (!RefreshSpiBar()) return EFI_NOT_READY;
  const FlashDeviceRecord* Selected = gFlash.SelectedFlashDevice != nullptr ? gFlash.SelectedFlashDevice : &gFlash.SpiFlashDevice;
  const UINT32 Unit = gFlash.SpiFlashDevice.EraseBlockSize;
  if (Selected->EraseBlockSize == 0 || Length % Selected->EraseBlockSize != 0) return EFI_INVALID_PARAMETER;
  if (Unit == 0 || Length % Unit != 0) return EFI_INVALID_PARAMETER;

  if (gFlash.Allow64KErase) gFlash.Allow64KErase = ComponentCapability::Lower().ReadFrom(SpiRegisters).erase_64k_supported();
  if (Length == 0) return EFI_SUCCESS;

  FlashLinear First = {0}, Last = {0};
  if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &First)) ||
      EFI_ERROR(LinearAddressOf(Address + Length - 1, MemoryMapped, &Last)) || Last.Value < First.Value ||
      Last.Value - First.Value != Length - 1 || First.Value % Unit != 0) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT32 Start = First.Value;

  // Units up to 4 KiB and 64 KiB units may be combined into 64 KiB cycles; a larger
  // unit is only ever erased whole, with the part's own Erase opcode.
  const BOOLEAN LargeCyclesFit = Unit <= 4 * KiB || Unit == kLargeBlock;
  UINT32 Done = 0;
  while (Done < Length) {
    const UINTN BlockAddress = Address + Done;
    const FlashLinear Linear = {Start + Done};
    const BOOLEAN Large =
        gFlash.Allow64KErase && LargeCyclesFit && (Linear.Value & 0xFFFF) == 0 && Length - Done >= kLargeBlock;
    const UINT32 Block = Large ? kLargeBlock : Unit;
    const CycleType Cycle = (Large || Unit == kLargeBlock) ? CycleType::Erase64K : CycleType::Erase4K;

    if (!CompareFlash(BlockAddress, nullptr, Block, TRUE, MemoryMapped)) {
      BOOLEAN Erased = FALSE;
      for (UINT32 Attempt = 0; Attempt < kEraseAttempts && !Erased; ++Attempt) {
        WaitForCycle(TRUE, TRUE);
        FlashAddress::Get().FromValue(Linear.Value).WriteTo(SpiRegisters);
        (VOID) RunHardwareCycle(Cycle, 1);
        // A part still busy when the wait gives up reads as erased whatever it holds:
        // the attempt has failed.
        const BOOLEAN Idle = WaitWhileBusy();
        if (LinearInBiosRegion(Linear)) FlushMappedRange(MappedAddressOfLinear(Linear), Block);
        Erased = Idle && CompareFlash(BlockAddress, nullptr, Block, TRUE, MemoryMapped);
      }
      if (!Erased) {
        if (!Large) return EFI_DEVICE_ERROR;
        gFlash.Allow64KErase = FALSE;  // redo this address in units
        continue;
      }
      MicroSecondDelay(10);
    }
    Done += Block;
  }
  return EFI_SUCCESS;
}

BOOLEAN EFIAPI SpiProgram(UINTN Address, UINT8* Data, UINT32* Remaining, BOOLEAN MemoryMapped) {
  if (Remaining == nullptr || Data == nullptr) return FALSE;
  if (*Remaining == 0) return TRUE;
  if (!RefreshSpiBar()) return FALSE;

  UINT32 Count = 1;
  if (gFlash.SpiFlashDevice.ProgramGranularity != 1) {
    Count = *Remaining < DataBuffer::kSize ? *Remaining : DataBuffer::kSize;
    if ((Address & 1) != 0) {
      Count = 1;
    } else if (Count > 256 - (Address & 0xFF)) {
      Count = (UINT32)(256 - (Address & 0xFF));
    }
  }

  // An address that does not translate is refused whatever the data: erased data is
  // skipped only where it could have been written.
  FlashLinear Target = {0};
  if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Target))) return FALSE;
  if (CompareFlash((UINTN)Data, nullptr, Count, FALSE, FALSE)) {
    *Remaining -= Count;
    return TRUE;
  }

  for (UINT32 Attempt = 0; Attempt < kProgramAttempts; ++Attempt) {
    for (UINT32 Index = 0; Index < Count; ++Index) {
      const auto Byte = DataByte::Get(Index);
      for (UINT32 Write = 0; Write < kBufferWritesPerByte; ++Write) {
        Byte.FromValue(Data[Index]).WriteTo(SpiRegisters);
        if (Byte.ReadFrom(SpiRegisters).reg_value() == Data[Index]) break;
      }
    }
    WaitForCycle(TRUE, TRUE);
    FlashLinear Linear = {0};
    if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Linear))) return FALSE;
    FlashAddress::Get().FromValue(Linear.Value).WriteTo(SpiRegisters);
    (VOID) RunHardwareCycle(CycleType::Write, Count);
    const BOOLEAN Idle = WaitWhileBusy();
    if (LinearInBiosRegion(Linear)) FlushMappedRange(MappedAddressOfLinear(Linear), Count);
    if (Idle && CompareFlash(Address, Data, Count, TRUE, MemoryMapped)) {
      *Remaining -= Count;
      return TRUE;
    }
  }
  return FALSE;
}

VOID EFIAPI SpiBeginBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped) {
  if (!RefreshSpiBar()) return;
  FlashLinear Linear = {0};
  if (EFI_ERROR(LinearAddressOf(Address, MemoryMapped, &Linear))) return;
  ClearBlockProtection(Linear.Value);
}

VOID EFIAPI SpiEndBlockWrite(UINTN Address, UINT32 Unused, BOOLEAN MemoryMapped) { (VOID) RefreshSpiBar(); }

BOOLEAN EFIAPI SpiBeginDeviceWrite() {
  const BOOLEAN Previous = gFlash.DeviceWriteSession;
  gFlash.DeviceWriteSession = TRUE;
  return Previous;
}

VOID EFIAPI SpiEndDeviceWrite() { gFlash.DeviceWriteSession = FALSE; }

BOOLEAN EFIAPI SpiGetEraseBlockSizes(UINT32** List, UINT32* Count) {
  if (List == nullptr || Count == nullptr) return FALSE;
  *Count = 1;
  gFlash.EraseSizeList[0] = gFlash.SpiFlashDevice.EraseBlockSize;
  // 64 KiB is listed only where Erase takes it: a length of whole erase units.
  const UINT32 Unit = gFlash.SpiFlashDevice.EraseBlockSize;
  if (Unit != kLargeBlock && Unit != 0 && kLargeBlock % Unit == 0 &&
      ComponentCapability::Lower().ReadFrom(SpiRegisters).erase_64k_supported()) {
    *Count = 2;
    gFlash.EraseSizeList[1] = kLargeBlock;
  }
  *List = gFlash.EraseSizeList;
  return TRUE;
}

EFI_STATUS EFIAPI SpiVirtualFixup(EFI_RUNTIME_SERVICES* Rt) {
  gFlash.VirtualMode = TRUE;
  if (Rt == nullptr) return EFI_INVALID_PARAMETER;
  return Rt->ConvertPointer(0, (VOID**)&gFlash.SpiBar);
}
