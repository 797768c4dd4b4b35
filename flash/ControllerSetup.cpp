// Controller set-up after identification: component capability registers from the
// descriptor's table or from the command set and SFDP, the global block-protection
// unlock through the opcode menu, block-protection clearing, flash size from the
// descriptor's component section.
#include "flash/PartTable.h"
#include "flash/SpiRegisterAccess.h"
#include "support/TimerLib.h"

using namespace spi;

static VOID WriteCapabilityRegisters(UINT32 Value) {
  SpiWrite32(kCapabilityLower, Value);
  SpiWrite32(kCapabilityUpper, Value);
}

static UINT32 ReadLe32(const UINT8* Bytes) {
  return (UINT32)Bytes[0] | ((UINT32)Bytes[1] << 8) | ((UINT32)Bytes[2] << 16) | ((UINT32)Bytes[3] << 24);
}

VOID ConfigureControllerForPart(const SpiCommandSet* CommandSet) {
  if (CommandSet == nullptr || !RefreshSpiBar()) return;
  if (EFI_ERROR(CapabilitiesFromDescriptor())) CapabilitiesFromPart(CommandSet);
  if (ActivePartInfo.GlobalUnlock) GlobalUnlock();
  ClearBlockProtection(0);
  FlashSizeFromDescriptor();
}

EFI_STATUS CapabilitiesFromDescriptor() {
  UINT8 Word[4] = {};
  EFI_STATUS Status = ReadDescriptorBytes(kDescriptorUpperMapOffset, sizeof(Word), Word);
  if (EFI_ERROR(Status)) return Status;
  const UINT32 M = ReadLe32(Word);
  if (M == 0 || M == 0xFFFFFFFF) return EFI_SUCCESS;

  const UINT32 TableBase = (M & 0xFF) * 16;
  const UINT32 TableLength = ((M >> 8) & 0xFF) * 4;
  if (TableLength == 0) return EFI_NOT_FOUND;

  UINT8 Piece[kDataBufferSize];
  for (UINT32 Offset = 0; Offset < TableLength; Offset += kDataBufferSize) {
    UINT32 Length = TableLength - Offset;
    if (Length > kDataBufferSize) Length = kDataBufferSize;
    for (UINT8& Byte : Piece) Byte = 0;
    Status = ReadDescriptorBytes(TableBase + Offset, Length, Piece);
    if (EFI_ERROR(Status)) return Status;
    // Entries are 8 bytes from the table base; a piece holds whole entries except the
    // last one of a table whose length is not a multiple of 8 (its value reads 0).
    for (UINT32 Entry = 0; Entry < Length; Entry += 8) {
      if (ReadLe32(&Piece[Entry]) == ActivePartInfo.JedecId) {
        WriteCapabilityRegisters(ReadLe32(&Piece[Entry + 4]));
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

// Manufacturer-specific capability bits, added when the part's SFDP data is valid.
static UINT32 ManufacturerCapabilityBits(UINT32 JedecId) {
  const UINT8 Manufacturer = (UINT8)(JedecId & 0xFF);
  const UINT8 MemoryType = (UINT8)((JedecId >> 8) & 0xFF);
  switch (Manufacturer) {
    case 0x1C:
    case 0x20:
    case 0x8C: return 0;
    case 0x1F: return ((JedecId >> 12) & 0xF) == 0x8 ? (1u << 4) | (1u << 5) | (1u << 6) : (1u << 4);
    case 0x37: return MemoryType == 0x40 ? (1u << 5) : 0;
    case 0xBF: return 1u << 7;
    case 0xC2: return 1u << 6;
    default: return 1u << 5;
  }
}

static BOOLEAN SfdpSignatureAt(const UINT8* Bytes) { return ReadLe32(Bytes) == kSfdpSignature; }

VOID CapabilitiesFromPart(const SpiCommandSet* CommandSet) {
  UINT32 V = (UINT32)CommandSet->Erase.Opcode << kCapEraseOpcodeShift;
  switch (CommandSet->EraseBlockSize) {
    case 4 * KiB: V |= 1; break;
    case 8 * KiB: V |= 2; break;
    case 64 * KiB: V |= 3; break;
    default: break;
  }
  if (CommandSet->ProgramGranularity != 1) V |= 1u << 2;
  if (CommandSet->StatusEnable.Opcode == 0x50) V |= 1u << 3;
  if (CommandSet->StatusEnable.Opcode == 0x39) V |= 1u << 4;

  UINT8 Sfdp[256] = {};
  BOOLEAN SfdpFound = FALSE;
  UINT32 Shift = 0;
  BOOLEAN Probe = FALSE;
  for (UINT32 Offset = 0; Offset < sizeof(Sfdp); Offset += kDataBufferSize) {
    SpiWrite32(kFlashAddress, Offset);
    SpiWrite16(kHwSeqControl, kControlReadSfdp64);
    WaitForCycle(TRUE, FALSE);
    MicroSecondDelay(10);
    for (UINT32 Index = 0; Index < kDataBufferSize; ++Index) Sfdp[Offset + Index] = SpiRead8(kDataBuffer + Index);
    if (Offset == 0) {
      if (SfdpSignatureAt(&Sfdp[0])) {
        Shift = 0;
      } else if (SfdpSignatureAt(&Sfdp[1])) {
        Shift = 1;  // the controller returned one leading byte
      } else {
        Probe = TRUE;
        break;
      }
    }
  }

  if (Probe) {
    SpiWrite32(kParameterTableIndex, 0);
    MicroSecondDelay(1);
    SfdpFound = SpiRead32(kParameterTableData) == kSfdpSignature;
  } else {
    const UINT32 P = (UINT32)Sfdp[Shift + 12] | ((UINT32)Sfdp[Shift + 13] << 8) | ((UINT32)Sfdp[Shift + 14] << 16);
    SfdpFound = Sfdp[Shift + 5] == 1 && Sfdp[Shift + 10] == 1 && P + 16 <= sizeof(Sfdp) &&
                (ReadLe32(&Sfdp[P + Shift]) & ((1u << 21) | (1u << 22))) != 0;
  }
  if (SfdpFound) V |= ManufacturerCapabilityBits(ActivePartInfo.JedecId);
  WriteCapabilityRegisters(V);
}

VOID GlobalUnlock() {
  const UINT8 SavedEntry7 = SpiRead8(kOpcodeMenuEntry7);
  const UINT8 SavedTypes = SpiRead8(kOpcodeTypeHigh);
  SpiWrite8(kOpcodeMenuEntry7, kOpcodeGlobalUnlock);
  if (SpiRead8(kOpcodeMenuEntry7) != kOpcodeGlobalUnlock) return;  // opcode menu locked
  SpiWrite8(kOpcodeTypeHigh, (UINT8)((SavedTypes & 0x3F) | (kOpWriteNoAddress << 6)));
  SpiWrite16(kSwSeqControl, SwCycle(7));
  WaitForCycle(FALSE, TRUE);
  SpiWrite8(kOpcodeMenuEntry7, SavedEntry7);
  SpiWrite8(kOpcodeTypeHigh, SavedTypes);
}

UINT8 BlockProtectMask() {
  const UINT16 Id = (UINT16)(ActivePartInfo.JedecId & 0xFFFF);
  const UINT32 Size = ActivePartInfo.FlashSize;
  if ((Id & 0xFF) == 0x1F) return 0x0C;
  switch (Id) {
    case 0x3820: case 0x4320: case 0x6020: case 0x7020: return 0x3C;
    case 0x5020: return Size >= 8 * MiB ? 0x3C : 0x1C;
    case 0x609D: case 0x709D: return 0x3C;
    case 0x24C2: case 0x25C2: case 0x28C2: case 0x75C2: return 0x3C;
    case 0x20C2: return Size >= 4 * MiB ? 0x3C : 0x1C;
    case 0x40C8: case 0x60C8: case 0x67C8: return 0x7C;
    case 0x40EF: case 0x60EF: case 0x70EF: case 0x80EF: return Size >= 32 * MiB ? 0x3C : 0x1C;
    default: return 0x1C;
  }
}

VOID ClearBlockProtection(UINT32 LinearAddress) {
  if (SpiBar == 0) return;
  // A status read that failed gives no status: writing back what the buffer held would
  // set bits the part never had.
  UINT8 S = 0;
  if (!TryReadStatusRegister(LinearAddress, &S)) return;
  const UINT8 P = BlockProtectMask();
  if ((S & P) == 0) return;
  if (!TryReadStatusRegister(LinearAddress, &S)) return;
  const UINT8 N = (UINT8)(S & ~P);
  WaitForCycle(TRUE, TRUE);
  SpiWrite8(kDataBuffer, N);
  SpiWrite32(kFlashAddress, LinearAddress);
  if ((SpiRead16(kHwSeqStatus) & kHwStatusWritesDisabled) != 0) return;
  SpiWrite16(kHwSeqControl, kControlWriteStatus);
  WaitForCycle(TRUE, FALSE);
  WaitWhileBusy();
}

VOID FlashSizeFromDescriptor() {
  if (!DescriptorSignatureValid()) return;
  SpiWrite32(kDescriptorObserveControl, kObserveMap0);
  const UINT32 Components = (SpiRead32(kDescriptorObserveData) >> 8) & 3;
  SpiWrite32(kDescriptorObserveControl, kObserveComponent);
  const UINT32 D = SpiRead32(kDescriptorObserveData);
  UINT32 Size = 0;
  for (UINT32 K = 0; K <= Components; ++K) Size += (512 * KiB) << ((D >> (4 * K)) & 7);
  ActivePartInfo.FlashSize = Size;
}
