// Controller set-up after identification: component capability registers from the
// descriptor's table or from the command set and SFDP, the global block-protection
// unlock through the opcode menu, block-protection clearing, flash size from the
// descriptor's component section.
#include "flash/PartTable.h"
#include "support/ByteView.h"
#include "support/TimerLib.h"

using namespace spi;

static VOID WriteCapabilityRegisters(UINT32 Value) {
  ComponentCapability::Lower().FromValue(Value).WriteTo(SpiRegisters);
  ComponentCapability::Upper().FromValue(Value).WriteTo(SpiRegisters);
}

static VOID SelectDescriptorWord(flashdesc::ObservedWord Word) {
  DescriptorObserveControl::Get().FromValue(DescriptorObserveControl::Select(Word)).WriteTo(SpiRegisters);
}

static UINT32 ObservedDescriptorData() { return DescriptorObserveData::Get().ReadFrom(SpiRegisters).reg_value(); }

VOID ConfigureControllerForPart(const SpiCommandSet* CommandSet) {
  if (CommandSet == nullptr || !RefreshSpiBar()) return;
  if (EFI_ERROR(CapabilitiesFromDescriptor())) CapabilitiesFromPart(CommandSet);
  if (gFlash.ActivePartInfo.GlobalUnlock) GlobalUnlock();
  ClearBlockProtection(0);
  FlashSizeFromDescriptor();
}

EFI_STATUS CapabilitiesFromDescriptor() {
  UINT8 Word[4] = {};
  EFI_STATUS Status = ReadDescriptorBytes(flashdesc::kUpperMapOffset, sizeof(Word), Word);
  if (EFI_ERROR(Status)) return Status;
  const UINT32 M = ByteView(Word, sizeof(Word)).U32(0);
  if (M == 0 || M == 0xFFFFFFFF) return EFI_SUCCESS;

  const flashdesc::UpperMap Map = flashdesc::UpperMap().set_reg_value(M);
  const UINT32 TableBase = Map.table_base_bytes();
  const UINT32 TableLength = Map.table_length_bytes();
  if (TableLength == 0) return EFI_NOT_FOUND;

  UINT8 Piece[DataBuffer::kSize];
  for (UINT32 Offset = 0; Offset < TableLength; Offset += DataBuffer::kSize) {
    UINT32 Length = TableLength - Offset;
    if (Length > DataBuffer::kSize) Length = DataBuffer::kSize;
    for (UINT8& Byte : Piece) Byte = 0;
    Status = ReadDescriptorBytes(TableBase + Offset, Length, Piece);
    if (EFI_ERROR(Status)) return Status;
    // Entries are 8 bytes from the table base; a piece holds whole entries except the
    // last one of a table whose length is not a multiple of 8 (the rest of that entry
    // is the piece's zero fill, so its value reads 0).
    const ByteView Entries(Piece, sizeof(Piece));
    for (UINT32 Entry = 0; Entry < Length; Entry += flashdesc::kCapabilityEntrySize) {
      if (Entries.U32(Entry + flashdesc::kCapabilityEntryJedecId) == gFlash.ActivePartInfo.JedecId) {
        WriteCapabilityRegisters(Entries.U32(Entry + flashdesc::kCapabilityEntryValue));
        return EFI_SUCCESS;
      }
    }
  }
  return EFI_NOT_FOUND;
}

// The SFDP space read in four hardware cycles, and where its signature sits: at byte 0,
// or at byte 1 when the controller returned one leading byte.
struct SFDP_READ {
  UINT8 Bytes[sfdp::kReadSize];
  UINT32 Shift;
  BOOLEAN SignatureFound;
};

static BOOLEAN SfdpSignatureAt(ByteView Bytes, UINT32 Offset) {
  UINT32 Signature = 0;
  return Bytes.Read32(Offset + sfdp::kSignatureOffset, &Signature) && Signature == sfdp::kSignature;
}

// Reads the SFDP space 64 bytes at a time; after the first cycle it stops when the
// signature is at neither place.
static VOID ReadSfdpSpace(SFDP_READ* Read) {
  const ByteView Bytes(Read->Bytes, sizeof(Read->Bytes));
  for (UINT32 Offset = 0; Offset < sizeof(Read->Bytes); Offset += DataBuffer::kSize) {
    FlashAddress::Get().FromValue(Offset).WriteTo(SpiRegisters);
    HwSeqControl::Get().FromValue(HwSeqControl::Cycle(CycleType::ReadSfdp, DataBuffer::kSize)).WriteTo(SpiRegisters);
    WaitForCycle(TRUE, FALSE);
    MicroSecondDelay(10);
    for (UINT32 Index = 0; Index < DataBuffer::kSize; ++Index) {
      Read->Bytes[Offset + Index] = DataByte::Get(Index).ReadFrom(SpiRegisters).reg_value();
    }
    if (Offset == 0) {
      if (SfdpSignatureAt(Bytes, 0)) {
        Read->Shift = 0;
      } else if (SfdpSignatureAt(Bytes, 1)) {
        Read->Shift = 1;
      } else {
        return;
      }
      Read->SignatureFound = TRUE;
    }
  }
}

// TRUE when the SFDP data has revision 1 headers and a basic parameter table inside the
// bytes read that announces a quad fast read.
static BOOLEAN SfdpDataValid(const SFDP_READ& Read) {
  const ByteView Bytes(Read.Bytes, sizeof(Read.Bytes));
  const ByteView Header = Bytes.From(Read.Shift);
  UINT8 Major = 0, HeaderMajor = 0;
  if (!Header.Read8(sfdp::kMajorRevisionOffset, &Major) ||
      !Header.Read8(sfdp::kFirstHeaderMajorRevisionOffset, &HeaderMajor)) {
    return FALSE;
  }
  if (Major != sfdp::kMajorRevision || HeaderMajor != sfdp::kMajorRevision) return FALSE;
  const UINT32 P = Header.U32(sfdp::kFirstTablePointerOffset) & 0x00FFFFFF;
  if (P + sfdp::kBasicTableMinimum > sizeof(Read.Bytes)) return FALSE;
  UINT32 Dword1 = 0;
  if (!Header.Read32(P, &Dword1)) return FALSE;
  const sfdp::BasicTableDword1 Table = sfdp::BasicTableDword1().set_reg_value(Dword1);
  return Table.fast_read_quad_output() || Table.fast_read_quad_io();
}

VOID CapabilitiesFromPart(const SpiCommandSet* CommandSet) {
  ComponentCapability V = ComponentCapability::Lower().FromValue(0);
  V.set_erase_opcode(CommandSet->Erase.Opcode);
  switch (CommandSet->EraseBlockSize) {
    case 4 * KiB: V.set_erase_block(ComponentCapability::kErase4K); break;
    case 8 * KiB: V.set_erase_block(ComponentCapability::kErase8K); break;
    case 64 * KiB: V.set_erase_block(ComponentCapability::kErase64K); break;
    default: break;
  }
  if (CommandSet->ProgramGranularity != 1) V.set_program_multi_byte(1);
  if (CommandSet->StatusEnable.Opcode == 0x50) V.set_status_enable_50(1);
  if (CommandSet->StatusEnable.Opcode == 0x39) V.set_status_enable_39(1);

  SFDP_READ Read = {};
  ReadSfdpSpace(&Read);
  BOOLEAN SfdpFound = FALSE;
  if (Read.SignatureFound) {
    SfdpFound = SfdpDataValid(Read);
  } else {
    ParameterTableIndex::Get().FromValue(0).WriteTo(SpiRegisters);
    MicroSecondDelay(1);
    SfdpFound = ParameterTableData::Get().ReadFrom(SpiRegisters).reg_value() == sfdp::kSignature;
  }
  if (SfdpFound) V.set_reg_value(V.reg_value() | MakerCapabilityBits(gFlash.ActivePartInfo.JedecId));
  WriteCapabilityRegisters(V.reg_value());
}

VOID GlobalUnlock() {
  const auto Entry7 = OpcodeMenu::Get(kLastMenuEntry);
  const UINT8 SavedEntry7 = Entry7.ReadFrom(SpiRegisters).reg_value();
  const OpcodeTypeHigh SavedTypes = OpcodeTypeHigh::Get().ReadFrom(SpiRegisters);
  Entry7.FromValue(kOpcodeGlobalBlockUnlock).WriteTo(SpiRegisters);
  if (Entry7.ReadFrom(SpiRegisters).reg_value() != kOpcodeGlobalBlockUnlock) return;  // opcode menu locked
  OpcodeTypeHigh Types = SavedTypes;
  Types.set_entry7((UINT8)OpcodeKind::WriteNoAddress).WriteTo(SpiRegisters);
  SwSeqControl::Get().FromValue(0).set_opcode_pointer(kLastMenuEntry).set_go(1).WriteTo(SpiRegisters);
  WaitForCycle(FALSE, TRUE);
  Entry7.FromValue(SavedEntry7).WriteTo(SpiRegisters);
  OpcodeTypeHigh(SavedTypes).WriteTo(SpiRegisters);
}

VOID ClearBlockProtection(UINT32 LinearAddress) {
  if (gFlash.SpiBar == 0) return;
  // A status read that failed gives no status: writing back what the buffer held would
  // set bits the part never had.
  UINT8 S = 0;
  if (!TryReadStatusRegister(LinearAddress, &S)) return;
  const UINT8 P = BlockProtectMask();
  if ((S & P) == 0) return;
  if (!TryReadStatusRegister(LinearAddress, &S)) return;
  const UINT8 N = (UINT8)(S & ~P);
  WaitForCycle(TRUE, TRUE);
  DataByte::Get(0).FromValue(N).WriteTo(SpiRegisters);
  FlashAddress::Get().FromValue(LinearAddress).WriteTo(SpiRegisters);
  if (HwSeqStatusWord::Get().ReadFrom(SpiRegisters).status_writes_disabled()) return;
  (VOID) RunHardwareCycle(CycleType::WriteStatus, 1);
  // A part still busy afterwards is waited for again before its data is read.
  (VOID) WaitWhileBusy();
}

VOID FlashSizeFromDescriptor() {
  if (!DescriptorSignatureValid()) return;
  SelectDescriptorWord(flashdesc::kMap0Word);
  const UINT32 Components = flashdesc::Map0().set_reg_value(ObservedDescriptorData()).component_count_minus_one();
  SelectDescriptorWord(flashdesc::kComponentWord);
  const flashdesc::ComponentDensities D = flashdesc::ComponentDensities().set_reg_value(ObservedDescriptorData());
  UINT32 Size = 0;
  for (UINT32 K = 0; K <= Components; ++K) Size += flashdesc::DensityBytes(D.density(K));
  gFlash.ActivePartInfo.FlashSize = Size;
}
