// The part table as data, and the lookup that turns an identifier into the command set,
// size and name of its row.
#include "flash/PartTable.h"

// ---- Command-set templates --------------------------------------------------------
//                                      Program     Read        Erase       Erase64K    ReadStatus  ReadId      WriteStatus StatusEnable WriteEnable  Gran  EraseBlock
static constexpr SpiCommandSet kTemplateAtmelAdesto = {{0x02, 3}, {0x3B, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0}, {0x01, 1}, {0x39, 0}, {0x06, 0}, 256, 4096};
// Granularity 1 makes single-byte programming the starting point for this family. The 25L B row
// clears the StatusEnable opcode, and larger SST 25VF parts raise the granularity to 256.
static constexpr SpiCommandSet kTemplateEsmtSst25Vf = {{0x02, 3}, {0x3B, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 2}, {0x01, 1}, {0x50, 0}, {0x06, 1}, 1, 4096};
// The 65536 erase block does not reach a matched part, because the family's default of 4096
// replaces it. Rows that need 64 KiB blocks state that size themselves.
static constexpr SpiCommandSet kTemplateGeneral = {{0x02, 3}, {0x3B, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x9F, 0}, {0x01, 1}, {0x00, 0}, {0x06, 0}, 256, 65536};
// The only template that identifies with 0x90 and reads with 0x03, so its entries cannot be
// swapped with another family's.
static constexpr SpiCommandSet kTemplateSst25Lf = {{0x02, 3}, {0x03, 2}, {0x20, 3}, {0xD8, 3}, {0x05, 0}, {0x90, 2}, {0x01, 1}, {0x50, 1}, {0x06, 0}, 1, 4096};

// ---- Capacity decoding tables (any code not listed: 16 MiB) -------------------------
static constexpr CAPACITY_CODE kCapacityDecodeA[] = {
    {0x10, 64 * KiB}, {0x11, 128 * KiB}, {0x12, 256 * KiB}, {0x13, 512 * KiB}, {0x14, 1 * MiB},
    {0x15, 2 * MiB},  {0x16, 4 * MiB},   {0x36, 4 * MiB},   {0x17, 8 * MiB},   {0x37, 8 * MiB},
    {0x19, 32 * MiB}, {0x39, 32 * MiB},  {0x1A, 64 * MiB},  {0x20, 64 * MiB},  {0x1B, 128 * MiB},
    {0x21, 128 * MiB},
};
// The same code can mean another size than in table A: 0x14 is 2 MiB here but 1 MiB there. The
// row's size rule, not the code alone, therefore decides the capacity.
static constexpr CAPACITY_CODE kCapacityDecodeB[] = {
    {0x12, 512 * KiB}, {0x13, 1 * MiB}, {0x14, 2 * MiB}, {0x15, 4 * MiB},
    {0x46, 4 * MiB},   {0x16, 8 * MiB}, {0x20, 64 * MiB},
};
// The codes do not rise with size, so each must be listed. For the SST 25VF row 0x4A gives 4 MiB
// and keeps granularity 1, while 0x4B gives 8 MiB and reaches the row's 256-byte case.
static constexpr CAPACITY_CODE kCapacityDecodeC[] = {
    {0x01, 2 * MiB}, {0x41, 2 * MiB}, {0x02, 4 * MiB},   {0x4A, 4 * MiB},
    {0x43, 8 * MiB}, {0x4B, 8 * MiB}, {0x8C, 256 * KiB}, {0x8D, 512 * KiB}, {0x8E, 1 * MiB},
};
static constexpr CAPACITY_CODE kCapacityIntel25F[] = {
    {0x11, 2 * MiB}, {0x15, 2 * MiB}, {0x12, 4 * MiB}, {0x16, 4 * MiB}, {0x13, 8 * MiB}, {0x17, 8 * MiB},
};

// Taking the array by reference keeps its length in the type, so the tables need no end marker and
// a new entry is picked up without changing a count.
template <UINTN N>
static UINT32 LookUpCapacity(const CAPACITY_CODE (&Table)[N], UINT8 Code) {
  for (const CAPACITY_CODE& Entry : Table)
    if (Entry.Code == Code) return Entry.Size;
  // An unlisted code is not reported as an error. Code 0x18 with table A relies on this: it is
  // absent there and comes out as 16 MiB.
  return kDefaultFlashSize;
}

// Turns a capacity code into bytes by the row's rule. FixedSize matters only for the Fixed rule,
// and the code only for the others.
UINT32 DecodeCapacity(SizeRule Rule, UINT8 CapacityCode, UINT32 FixedSize) {
  switch (Rule) {
    case SizeRule::Fixed: return FixedSize;
    case SizeRule::CapacityDecodeA: return LookUpCapacity(kCapacityDecodeA, CapacityCode);
    case SizeRule::CapacityDecodeB: return LookUpCapacity(kCapacityDecodeB, CapacityCode);
    case SizeRule::CapacityDecodeC: return LookUpCapacity(kCapacityDecodeC, CapacityCode);
    case SizeRule::Intel25F: return LookUpCapacity(kCapacityIntel25F, CapacityCode);
  }
  // Reached only for a rule value that is none of the enumerators, since each case above returns.
  return kDefaultFlashSize;
}

using enum SizeRule;

// ---- IdentifyEsmtSst25VfPart (ESMT and SST 25VF command set) ----------------------
static constexpr FLASH_PART_ROW kEsmtSst25VfRows[] = {
    {.Ids = {0x208C}, .Name = "ESMT 25L T Series", .Size = CapacityDecodeA, .ProgramGranularity = 1},
    {.Ids = {0x218C}, .Name = "ESMT 25L B Series", .Size = CapacityDecodeA, .StatusEnableOpcode = 0x00,
     .ProgramGranularity = 1},
    {.Ids = {0x25BF}, .Name = "SST 25VF Series", .Size = CapacityDecodeC, .ProgramGranularity = 1,
     .When = SizeCase::SizeAtLeast, .WhenSize = 8 * MiB, .WhenProgramGranularity = 256},
};

// ---- IdentifyGeneralSpiPart (general command set; granularity 256, 4 KiB blocks, Erase 0x20,
// CapacityDecodeA unless the row says otherwise) --------------------------------------
static constexpr FLASH_PART_ROW kGeneralSpiRows[] = {
    {.Ids = {0x0201}, .Name = "Spansion 25FL Series", .Size = CapacityDecodeB, .EraseOpcode = 0xD8,
     .EraseBlockSize = 64 * KiB, .When = SizeCase::SizeEquals, .WhenSize = 64 * MiB,
     .WhenName = "Cypress 25FS-S Series", .WhenEraseBlockSize = 256 * KiB, .WhenErase64KOpcode = 0xFF},
    {.Ids = {0x2001}, .Name = "Spansion 25FL(P) Series", .Size = CapacityDecodeA, .EraseOpcode = 0xD8,
     .EraseBlockSize = 64 * KiB},
    {.Ids = {0x201C}, .Name = "EON 25P Series", .Size = CapacityDecodeA, .EraseOpcode = 0xD8,
     .EraseBlockSize = 64 * KiB},
    {.Ids = {0x2020}, .Name = "STM/Micron/Numonyx 25P Series", .Size = CapacityDecodeA, .EraseOpcode = 0xD8,
     .EraseBlockSize = 64 * KiB, .When = SizeCase::SizeEquals, .WhenSize = 16 * MiB,
     .WhenEraseBlockSize = 256 * KiB},
    {.Ids = {0x20C2, 0x24C2, 0x25C2, 0x5EC2}, .Name = "MXIC 25L/U Series", .Size = CapacityDecodeA},
    {.Ids = {0x26BF}, .Name = "SST 26VF Series", .Size = CapacityDecodeC, .GlobalUnlock = TRUE},
    {.Ids = {0x28A1}, .Name = "Fudan FM25W Series", .Size = CapacityDecodeA},
    {.Ids = {0x28C2}, .Name = "MXIC 25R Series", .Size = CapacityDecodeA},
    {.Ids = {0x301C, 0x311C, 0x381C, 0x701C}, .Name = "EON 25F/Q/S/QH Series", .Size = CapacityDecodeA},
    {.Ids = {0x3037, 0x4037}, .Name = "AMIC 25L/LQ Series", .Size = CapacityDecodeA},
    {.Ids = {0x30EF, 0x40EF, 0x50EF, 0x60EF, 0x70EF, 0x71EF, 0x80EF}, .Name = "Winbond 25X/Q Series",
     .Size = CapacityDecodeA},
    {.Ids = {0x32F8}, .Name = "FIDELIX 25Q Series", .Size = CapacityDecodeA},
    {.Ids = {0x377F}, .Name = "AMIC 25L Series", .Size = CapacityDecodeB},
    {.Ids = {0x3820, 0x4120, 0x5020}, .Name = "XMC 25QU Series", .Size = CapacityDecodeA},
    {.Ids = {0x4001}, .Name = "Spansion 25FL(K) Series", .Size = CapacityDecodeA},
    {.Ids = {0x400B}, .Name = "XTX 25F Series", .Size = CapacityDecodeA},
    {.Ids = {0x4020, 0x6020}, .Name = "XMC 25QH Series", .Size = CapacityDecodeA},
    {.Ids = {0x408C, 0x418C}, .Name = "ESMT 25L QA/PA Series", .Size = CapacityDecodeA},
    {.Ids = {0x40A1}, .Name = "Fudan FM25Q Series", .Size = CapacityDecodeA},
    {.Ids = {0x40C8, 0x60C8}, .Name = "GigaDevice 25Q Series", .Size = CapacityDecodeA},
    {.Ids = {0x4320}, .Name = "XMC 25RH Series", .Size = CapacityDecodeA},
    {.Ids = {0x43F8}, .Name = "FIDELIX 25M Series", .Size = CapacityDecodeA},
    {.Ids = {0x4420}, .Name = "XMC 25RU Series", .Size = CapacityDecodeA},
    {.Ids = {0x47C8}, .Name = "GigaDevice 25B Series", .Size = CapacityDecodeA},
    {.Ids = {0x6001}, .Name = "Spansion 25FL(L) Series", .Size = CapacityDecodeA},
    {.Ids = {0x609D}, .Name = "ISSI 25LP Series", .Size = CapacityDecodeA},
    {.Ids = {0x67C8}, .Name = "GigaDevice 25LB Series", .Size = CapacityDecodeA},
    {.Ids = {0x7020, 0x7120}, .Name = "STM/Micron/Numonyx 25PF/PX Series", .Size = CapacityDecodeA},
    {.Ids = {0x709D}, .Name = "ISSI 25WP Series", .Size = CapacityDecodeA},
    {.Ids = {0x75C2}, .Name = "MXIC 77L Series", .Size = CapacityDecodeA},
    {.Ids = {0x8020}, .Name = "STM/Numonyx 25PE Series", .Size = CapacityDecodeA, .EraseOpcode = 0xDB,
     .EraseBlockSize = 256},
    {.Ids = {0x8989}, .Name = "Intel/Numonyx 25F160/320", .Size = Intel25F, .EraseOpcode = 0xD8,
     .EraseBlockSize = 64 * KiB},
    {.Ids = {0x9D7F}, .Name = "PMC 25LV/LQ Series", .Size = CapacityDecodeB, .EraseOpcode = 0xD7},
    {.Ids = {0xBA20, 0xBB20}, .Name = "Micron/Numonyx 25Q Series", .Size = CapacityDecodeA},
};

// ---- IdentifyAtmelAdestoPart (Atmel/Adesto command set; fixed sizes) ---------------
static constexpr FLASH_PART_ROW kAtmelAdestoRows[] = {
    {.Ids = {0x321F}, .Name = "ADESTO AT25SF641", .Size = Fixed, .FixedSize = 8 * MiB, .StatusEnableOpcode = 0x00},
    {.Ids = {0x421F}, .Name = "ADESTO AT25SL128A", .Size = Fixed, .FixedSize = 16 * MiB, .StatusEnableOpcode = 0x00},
    {.Ids = {0x431F}, .Name = "ADESTO AT25SL641", .Size = Fixed, .FixedSize = 8 * MiB, .StatusEnableOpcode = 0x00},
    {.Ids = {0x441F}, .Name = "ATMEL 26DF041/25DF041", .Size = Fixed, .FixedSize = 512 * KiB, .Erase64KOpcode = 0xFF},
    {.Ids = {0x451F}, .Name = "ATMEL 26DF081/25DF081", .Size = Fixed, .FixedSize = 1 * MiB},
    {.Ids = {0x461F, 0x861F}, .Name = "ATMEL 26DF161/25DQ161", .Size = Fixed, .FixedSize = 2 * MiB},
    {.Ids = {0x471F}, .Name = "ATMEL 26DF321/25DF321", .Size = Fixed, .FixedSize = 4 * MiB},
    {.Ids = {0x481F}, .Name = "ATMEL 26DF641/25DF641", .Size = Fixed, .FixedSize = 8 * MiB},
};

// ---- IdentifySst25LfPart (SST 25LF command set; granularity 1, 4 KiB blocks) -------
static constexpr FLASH_PART_ROW kSst25LfRows[] = {
    {.Ids = {0x44BF}, .Name = "SST 25LF040", .Size = Fixed, .FixedSize = 512 * KiB},
    {.Ids = {0x80BF}, .Name = "SST 25LF080", .Size = Fixed, .FixedSize = 1 * MiB},
};

// Expands to two initialisers, the row pointer and the row count. The argument must be a real
// array: with a pointer the division would give a wrong count.
#define ROWS(a) a, sizeof(a) / sizeof(a[0])
// The extern declarations in the header give these constants external linkage, so Identify.cpp can
// refer to them. The two zeros keep the template's granularity of 1 and its 4096-byte erase block.
constexpr FLASH_PART_FAMILY kEsmtSst25VfFamily = {&kTemplateEsmtSst25Vf, ROWS(kEsmtSst25VfRows), 0, 0, TRUE};
// 256 and 4096 override the template before a row is applied, so a row that names no geometry ends
// up with 4 KiB erase blocks.
constexpr FLASH_PART_FAMILY kGeneralSpiFamily = {&kTemplateGeneral, ROWS(kGeneralSpiRows), 256, 4096, TRUE};
// The zeros keep the template's 256-byte granularity and 4096-byte erase block. No row of this
// family changes either.
constexpr FLASH_PART_FAMILY kAtmelAdestoFamily = {&kTemplateAtmelAdesto, ROWS(kAtmelAdestoRows), 0, 0, TRUE};
// The final FALSE is carried through the match and makes IdentifyFromFamily skip
// ConfigureControllerForPart for these parts.
constexpr FLASH_PART_FAMILY kSst25LfFamily = {&kTemplateSst25Lf, ROWS(kSst25LfRows), 1, 4096, FALSE};
#undef ROWS

// ---- Block-protect bits by identifier (any other: 0x1C) ---------------------------
static constexpr BLOCK_PROTECT_ROW kBlockProtectRows[] = {
    {.Id = 0, .Manufacturer = 0x1F, .Mask = 0x0C},
    {.Id = 0x3820, .Mask = 0x3C}, {.Id = 0x4320, .Mask = 0x3C}, {.Id = 0x6020, .Mask = 0x3C}, {.Id = 0x7020, .Mask = 0x3C},
    {.Id = 0x5020, .Mask = 0x3C, .MinSize = 8 * MiB},
    {.Id = 0x609D, .Mask = 0x3C}, {.Id = 0x709D, .Mask = 0x3C},
    {.Id = 0x24C2, .Mask = 0x3C}, {.Id = 0x25C2, .Mask = 0x3C}, {.Id = 0x28C2, .Mask = 0x3C}, {.Id = 0x75C2, .Mask = 0x3C},
    {.Id = 0x20C2, .Mask = 0x3C, .MinSize = 4 * MiB},
    {.Id = 0x40C8, .Mask = 0x7C}, {.Id = 0x60C8, .Mask = 0x7C}, {.Id = 0x67C8, .Mask = 0x7C},
    {.Id = 0x40EF, .Mask = 0x3C, .MinSize = 32 * MiB}, {.Id = 0x60EF, .Mask = 0x3C, .MinSize = 32 * MiB},
    {.Id = 0x70EF, .Mask = 0x3C, .MinSize = 32 * MiB}, {.Id = 0x80EF, .Mask = 0x3C, .MinSize = 32 * MiB},
};

// Reads the identifier and size from ActivePartInfo, so the answer is specific to the part only
// after identification has filled both. Example: identifier 0x1940EF decodes to 32 MiB and gets
// 0x3C, while 0x1740EF, at 8 MiB, falls below that row's MinSize and gets 0x1C.
UINT8 BlockProtectMask() {
  const UINT16 Id = (UINT16)(gFlash.ActivePartInfo.JedecId & 0xFFFF);
  for (const BLOCK_PROTECT_ROW& Row : kBlockProtectRows) {
    // A row with Id 0 stands for a whole manufacturer and compares the low byte only, so 0x451F
    // matches the 0x1F row.
    const bool Matches = Row.Id != 0 ? Row.Id == Id : Row.Manufacturer == (UINT8)(Id & 0xFF);
    if (!Matches) continue;
    // The first matching row settles the answer. A part smaller than MinSize gets the default mask
    // and later rows are not tried, so two rows for one identifier with different sizes would not
    // work.
    return gFlash.ActivePartInfo.FlashSize >= Row.MinSize ? Row.Mask : kDefaultBlockProtectMask;
  }
  return kDefaultBlockProtectMask;
}

// ---- Capability bits by manufacturer (any other: bit 5) ----------------------------
static constexpr UINT32 kCapBit4 = spi::ComponentCapability::status_enable_39_field::kMask;
// These three are single bits of one field, kept separate so that rows can combine them with OR.
static constexpr UINT32 kCapBit5 = spi::ComponentCapability::maker_bits_field::Make(0b001);
static constexpr UINT32 kCapBit6 = spi::ComponentCapability::maker_bits_field::Make(0b010);
static constexpr UINT32 kCapBit7 = spi::ComponentCapability::maker_bits_field::Make(0b100);
// At most one row per manufacturer takes effect, the first. The rows with Bits 0 are not
// redundant: without them those manufacturers would fall through to the default and gain bit 5.
static constexpr MAKER_CAPABILITY_ROW kMakerCapabilityRows[] = {
    {.Manufacturer = 0x1C, .Bits = 0},
    {.Manufacturer = 0x20, .Bits = 0},
    {.Manufacturer = 0x8C, .Bits = 0},
    {.Manufacturer = 0x1F, .Bits = kCapBit4, .WhenIdHighNibble = 0x8, .WhenBits = kCapBit4 | kCapBit5 | kCapBit6},
    {.Manufacturer = 0x37, .Bits = 0, .WhenMemoryType = 0x40, .WhenBits = kCapBit5},
    {.Manufacturer = 0xBF, .Bits = kCapBit7},
    {.Manufacturer = 0xC2, .Bits = kCapBit6},
};
static constexpr UINT32 kOtherMakerCapabilityBits = kCapBit5;

// Picks the manufacturer's row from the identifier's low byte, then chooses between its two bit
// sets. Example: 0x451F has high nibble 4 and yields bit 4 alone, while 0x861F has high nibble 8
// and yields bits 4, 5 and 6.
UINT32 MakerCapabilityBits(UINT32 JedecId) {
  const UINT8 Manufacturer = (UINT8)(JedecId & 0xFF);
  // Signed 16-bit, like the row fields it is compared with, where -1 means no condition. A value
  // from 0 to 255 cannot collide with that marker.
  const INT16 MemoryType = (INT16)((JedecId >> 8) & 0xFF);
  const INT16 IdHighNibble = (INT16)((JedecId >> 12) & 0xF);
  for (const MAKER_CAPABILITY_ROW& Row : kMakerCapabilityRows) {
    if (Row.Manufacturer != Manufacturer) continue;
    // Either condition is enough. A row that leaves both at -1 can only yield Bits.
    const bool When = (Row.WhenIdHighNibble >= 0 && Row.WhenIdHighNibble == IdHighNibble) ||
                      (Row.WhenMemoryType >= 0 && Row.WhenMemoryType == MemoryType);
    return When ? Row.WhenBits : Row.Bits;
  }
  return kOtherMakerCapabilityBits;
}

// Linear search in table order, so a duplicated identifier would resolve to the earlier row. The
// pointer returned refers to constant table data and stays valid.
static const FLASH_PART_ROW* FindRow(const FLASH_PART_FAMILY* Family, UINT16 Id) {
  for (UINTN R = 0; R < Family->RowCount; ++R) {
    const FLASH_PART_ROW& Row = Family->Rows[R];
    for (UINT16 RowId : Row.Ids) {
      // Unused slots are zero-filled, so the first zero ends the list. Testing it before the
      // comparison also means that an identifier with zero in bits 15:0 matches nothing. A row
      // using all eight slots needs no terminator, because the loop is bounded by the array.
      if (RowId == 0) break;
      if (RowId == Id) return &Row;
    }
  }
  return nullptr;
}

// Builds the part's settings in layers, each overriding the one before: template, family default,
// row, then the row's size-dependent case. Match is written only on success, so a caller trying
// several families must not read it after FALSE.
BOOLEAN MatchFlashPart(const FLASH_PART_FAMILY* Family, UINT32 JedecId, FLASH_PART_MATCH* Match) {
  // Only memory type and manufacturer take part in the lookup. The capacity byte in bits 23:16 is
  // left for the size rule, so one row covers a series of sizes.
  const FLASH_PART_ROW* Row = FindRow(Family, (UINT16)(JedecId & 0xFFFF));
  if (Row == nullptr) return FALSE;

  // A copy, because the template is shared by every row of the family and must stay unchanged.
  SpiCommandSet Set = *Family->Template;
  // Family defaults must come before the row's values, otherwise they would undo a row's own
  // geometry.
  if (Family->DefaultProgramGranularity != 0) Set.ProgramGranularity = Family->DefaultProgramGranularity;
  if (Family->DefaultEraseBlockSize != 0) Set.EraseBlockSize = Family->DefaultEraseBlockSize;
  // Opcodes use -1 for "keep" because 0x00 and 0xFF are real settings meaning "none". Only the
  // opcode is replaced; the entry's type stays the template's.
  if (Row->EraseOpcode != kKeep) Set.Erase.Opcode = (UINT8)Row->EraseOpcode;
  if (Row->Erase64KOpcode != kKeep) Set.Erase64K.Opcode = (UINT8)Row->Erase64KOpcode;
  if (Row->StatusEnableOpcode != kKeep) Set.StatusEnable.Opcode = (UINT8)Row->StatusEnableOpcode;
  // Zero is no usable granularity or block size, so here it can serve as the "keep" marker.
  if (Row->ProgramGranularity != 0) Set.ProgramGranularity = Row->ProgramGranularity;
  if (Row->EraseBlockSize != 0) Set.EraseBlockSize = Row->EraseBlockSize;

  const UINT32 Size = DecodeCapacity(Row->Size, (UINT8)((JedecId >> 16) & 0xFF), Row->FixedSize);
  const CHAR8* Name = Row->Name;
  // Compares the decoded size, so the 16 MiB fallback counts too: an SST 25VF part with an
  // unlisted code satisfies SizeAtLeast 8 MiB. With SizeCase::None both halves are false.
  const bool CaseApplies = (Row->When == SizeCase::SizeEquals && Size == Row->WhenSize) ||
                           (Row->When == SizeCase::SizeAtLeast && Size >= Row->WhenSize);
  // Applied last so that it wins over the row. Example: 0x200201 decodes through table B to 64
  // MiB, so the name becomes the Cypress one, the erase block grows from 64 KiB to 256 KiB and
  // Erase64K becomes 0xFF, while the row's erase opcode 0xD8 stays.
  if (CaseApplies) {
    if (Row->WhenName != nullptr) Name = Row->WhenName;
    if (Row->WhenEraseBlockSize != 0) Set.EraseBlockSize = Row->WhenEraseBlockSize;
    if (Row->WhenErase64KOpcode != kKeep) Set.Erase64K.Opcode = (UINT8)Row->WhenErase64KOpcode;
    if (Row->WhenProgramGranularity != 0) Set.ProgramGranularity = Row->WhenProgramGranularity;
  }

  Match->CommandSet = Set;
  Match->FlashSize = Size;
  // Points at a string literal of the table, so it needs no freeing.
  Match->Name = Name;
  Match->GlobalUnlock = Row->GlobalUnlock;
  Match->ConfigureController = Family->ConfigureController;
  return TRUE;
}
