// Register map of the SPI controller model (PCI 0:31.5), written from the controller's
// register tables: where the function sits, its configuration registers, the offsets of
// the memory-mapped registers from BAR0 and every bit the model implements. The model's
// own definitions: a golden test pins each of them to the value the tables give.
#pragma once

#include <cstdint>

namespace sim::spiregs {

// ---- PCI function and configuration space ------------------------------------------
inline constexpr uint8_t kPciDevice = 31;
inline constexpr uint8_t kPciFunction = 5;
inline constexpr uint8_t kLpcPciFunction = 0;  // the LPC bridge beside it, with a BIOS control byte too
inline constexpr uint16_t kVendorId = 0x8086;
inline constexpr uint16_t kDeviceId = 0xA0A4;
inline constexpr uint16_t kLpcDeviceId = 0xA082;
inline constexpr uint16_t kBar0 = 0x10;
inline constexpr uint32_t kBar0AddressMask = 0xFFFFF000;  // a 4 KiB memory BAR
inline constexpr uint32_t kRegisterBlockSize = 0x1000;
inline constexpr uint32_t kDefaultBar0 = 0xFE010000;
inline constexpr uint16_t kBiosControl = 0xDC;          // 8 bits, in both functions
inline constexpr uint8_t kBiosControlTopSwap = 1u << 4;

// ---- Register block: offsets from BAR0 ------------------------------------------------
inline constexpr uint32_t kBiosRegionSelect = 0x00;  // 32 bits
inline constexpr uint32_t kHwSeqStatus = 0x04;       // 16 bits
inline constexpr uint32_t kHwSeqControl = 0x06;      // 16 bits
inline constexpr uint32_t kFlashAddress = 0x08;      // 32 bits
inline constexpr uint32_t kDataBuffer = 0x10;        // 64 bytes
inline constexpr uint32_t kDataBufferSize = 64;
inline constexpr uint32_t kFlashRegionLow = 0x54;   // regions 0 to 11, 4 bytes apart
inline constexpr uint32_t kFlashRegionHigh = 0xE0;  // regions 12 to 15, 4 bytes apart
inline constexpr uint32_t kFlashRegionHighFirst = 12;
inline constexpr uint32_t kFlashRegionCount = 16;
inline constexpr uint32_t kSwSeqStatus = 0xA0;    // 8 bits
inline constexpr uint32_t kSwSeqControl = 0xA1;   // 16 bits
inline constexpr uint32_t kPrefixOpcodes = 0xA4;  // 2 bytes
inline constexpr uint32_t kOpcodeType = 0xA6;     // 16 bits, 2 bits per menu entry
inline constexpr uint32_t kOpcodeMenu = 0xA8;     // 8 one-byte entries
inline constexpr uint32_t kOpcodeMenuEntries = 8;
inline constexpr uint32_t kDescriptorObserveControl = 0xB4;
inline constexpr uint32_t kDescriptorObserveData = 0xB8;
inline constexpr uint32_t kCapabilityLower = 0xC4;
inline constexpr uint32_t kCapabilityUpper = 0xC8;
inline constexpr uint32_t kParameterTableIndex = 0xCC;
inline constexpr uint32_t kParameterTableData = 0xD4;

constexpr uint32_t FlashRegionOffset(uint32_t index) {
  return index < kFlashRegionHighFirst ? kFlashRegionLow + 4 * index
                                       : kFlashRegionHigh + 4 * (index - kFlashRegionHighFirst);
}

// ---- BIOS region select (0x00) ---------------------------------------------------------
// Set: the BIOS region is the one whose register sits at 0x6C instead of region 1's.
inline constexpr uint32_t kBiosRegionSelectAlternate = 1u << 31;
inline constexpr uint32_t kBiosRegionIndex = 1;
inline constexpr uint32_t kBiosRegionAlternateIndex = 6;  // 0x54 + 4 * 6 = 0x6C

// ---- Flash region registers ------------------------------------------------------------
// Base in the low half, limit in the high half, both in 4 KiB units; the model keeps
// fifteen bits of each.
inline constexpr uint32_t kRegionBaseMask = 0x7FFF;
inline constexpr uint32_t kRegionLimitShift = 16;
inline constexpr uint32_t kRegionLimitMask = 0x7FFF;
inline constexpr uint32_t kRegionUnitShift = 12;
inline constexpr uint32_t kRegionNotInUse = 0x00007FFF;

// ---- Hardware sequencer status (0x04) and control (0x06) ------------------------------
inline constexpr uint8_t kHwStatusDone = 1u << 0;
inline constexpr uint8_t kHwStatusCycleError = 1u << 1;
inline constexpr uint8_t kHwStatusAccessError = 1u << 2;
inline constexpr uint8_t kHwStatusInProgress = 1u << 5;
inline constexpr uint8_t kHwStatusWriteOneToClear = 0x07;  // done and both error bits
inline constexpr uint16_t kHwStatusWritesDisabled = 1u << 11;

inline constexpr uint16_t kHwControlGo = 1u << 0;
inline constexpr uint32_t kHwControlTypeShift = 1;  // bits 4:1
inline constexpr uint32_t kHwControlTypeMask = 0xF;
inline constexpr uint32_t kHwControlCountShift = 8;  // bits 13:8, byte count minus 1
inline constexpr uint32_t kHwControlCountMask = 0x3F;

constexpr uint8_t HwControlType(uint16_t control) { return (control >> kHwControlTypeShift) & kHwControlTypeMask; }
constexpr uint32_t HwControlBytes(uint16_t control) {
  return ((control >> kHwControlCountShift) & kHwControlCountMask) + 1;
}

// Hardware cycle types.
inline constexpr uint8_t kCycleRead = 0;
inline constexpr uint8_t kCycleWrite = 2;
inline constexpr uint8_t kCycleErase4K = 3;
inline constexpr uint8_t kCycleErase64K = 4;
inline constexpr uint8_t kCycleReadSfdp = 5;
inline constexpr uint8_t kCycleReadJedecId = 6;
inline constexpr uint8_t kCycleWriteStatus = 7;
inline constexpr uint8_t kCycleReadStatus = 8;

// ---- Software sequencer status (0xA0) and control (0xA1) ------------------------------
// Software cycles end as soon as they start and never fail, so of the status bits only
// done shows (the in-progress and error bits stay clear); writing 1 to it clears it.
inline constexpr uint8_t kSwStatusDone = 1u << 2;
inline constexpr uint16_t kSwControlGo = 1u << 1;
inline constexpr uint32_t kSwControlEntryShift = 4;  // bits 6:4, the opcode-menu entry
inline constexpr uint32_t kSwControlEntryMask = 7;

constexpr uint8_t SwControlEntry(uint16_t control) { return (control >> kSwControlEntryShift) & kSwControlEntryMask; }

// Opcode types, two bits per menu entry in the 16-bit register at 0xA6.
inline constexpr uint32_t kOpcodeTypeBits = 2;
inline constexpr uint32_t kOpcodeTypeMask = 3;
inline constexpr uint8_t kOpcodeReadNoAddress = 0;
inline constexpr uint8_t kOpcodeWriteNoAddress = 1;

// ---- Descriptor observability control (0xB4) -------------------------------------------
// Section in bits 14:12, dword index within it in bits 11:2.
inline constexpr uint32_t kObserveSectionShift = 12;
inline constexpr uint32_t kObserveSectionMask = 7;
inline constexpr uint32_t kObserveIndexShift = 2;
inline constexpr uint32_t kObserveIndexMask = 0x3FF;
inline constexpr uint32_t kObserveSectionMap = 0;        // from the signature: signature, map words
inline constexpr uint32_t kObserveSectionComponent = 1;
inline constexpr uint32_t kObserveSectionRegion = 2;
inline constexpr uint32_t kObserveSectionMaster = 3;

// ---- Component capability value (0xC4, 0xC8) -------------------------------------------
inline constexpr uint32_t kCapabilityEraseOpcodeShift = 8;  // bits 15:8, the 4 KiB erase opcode
inline constexpr uint32_t kCapabilityEraseOpcodeMask = 0xFF;

// ---- Parameter-table probe (0xCC) ------------------------------------------------------
inline constexpr uint32_t kParameterTableIndexMask = 0xFFC;  // dword-aligned SFDP offset

}  // namespace sim::spiregs
