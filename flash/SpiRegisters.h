// The chipset SPI controller's registers as the virtual platform's controller model
// (sim/services/flash/SpiController) still reads them. The driver no longer uses this
// header: its register maps are in chipset/. It goes once the model has its own map.
#pragma once

#include "uefi/Base.h"

namespace spi {

// ---- PCI configuration (memory-mapped window at 0xC0000000) ---------------------
inline constexpr UINT64 kPciWindowBase = 0xC0000000;
constexpr UINT64 PciWindowAddress(UINT64 Bus, UINT64 Device, UINT64 Function, UINT64 Offset) {
  return kPciWindowBase + (Bus << 20) + (Device << 15) + (Function << 12) + Offset;
}
inline constexpr UINT8 kSpiDevice = 31;
inline constexpr UINT8 kSpiFunction = 5;
inline constexpr UINT8 kLpcFunction = 0;
inline constexpr UINT16 kBar0Offset = 0x10;
inline constexpr UINT16 kBiosControlOffset = 0xDC;
inline constexpr UINT8 kBiosControlTopSwap = 1u << 4;
inline constexpr UINT64 kSpiBar0Address = PciWindowAddress(0, kSpiDevice, kSpiFunction, kBar0Offset);  // 0xC00FD010
inline constexpr UINT64 kLpcBiosControlAddress = PciWindowAddress(0, kSpiDevice, kLpcFunction, kBiosControlOffset);
inline constexpr UINT64 kSpiBiosControlAddress = PciWindowAddress(0, kSpiDevice, kSpiFunction, kBiosControlOffset);
inline constexpr UINT32 kBarMask = 0xFFFFF000;
inline constexpr UINT32 kDefaultSpiBar = 0xFE010000;
inline constexpr UINT32 kRegisterBlockSize = 0x1000;

// ---- Register offsets from BAR0 --------------------------------------------------
inline constexpr UINT32 kBiosRegionSelect = 0x00;  // bit 31: the BIOS region is described at 0x6C
inline constexpr UINT32 kBiosRegionSelectAlternate = 1u << 31;
inline constexpr UINT32 kHwSeqStatus = 0x04;   // 8 / 16 bits
inline constexpr UINT32 kHwSeqControl = 0x06;  // 16 bits
inline constexpr UINT32 kFlashAddress = 0x08;  // 32 bits
inline constexpr UINT32 kDataBuffer = 0x10;    // 64 bytes
inline constexpr UINT32 kDataBufferSize = 64;
inline constexpr UINT32 kFlashRegion0 = 0x54;          // regions 0..11: 0x54 + 4n
inline constexpr UINT32 kFlashRegion12 = 0xE0;         // regions 12..15: 0xE0 + 4(n - 12)
inline constexpr UINT32 kBiosRegionAlternate = 0x6C;  // region 1 when bit 31 of 0x00 is set
inline constexpr UINT32 kSwSeqStatus = 0xA0;           // 8 bits
inline constexpr UINT32 kSwSeqControl = 0xA1;          // 16 bits
inline constexpr UINT32 kPrefixOpcodes = 0xA4;         // 2 bytes
inline constexpr UINT32 kOpcodeType = 0xA6;            // 16 bits, 2 bits per menu entry
inline constexpr UINT32 kOpcodeTypeHigh = 0xA7;        // entries 4..7
inline constexpr UINT32 kOpcodeMenu = 0xA8;            // 8 entries
inline constexpr UINT32 kOpcodeMenuEntry7 = 0xAF;
inline constexpr UINT32 kDescriptorObserveControl = 0xB4;
inline constexpr UINT32 kDescriptorObserveData = 0xB8;
inline constexpr UINT32 kCapabilityLower = 0xC4;
inline constexpr UINT32 kCapabilityUpper = 0xC8;
inline constexpr UINT32 kParameterTableIndex = 0xCC;
inline constexpr UINT32 kParameterTableData = 0xD4;

constexpr UINT32 FlashRegionRegister(UINT32 Index) {
  return Index < 12 ? kFlashRegion0 + 4 * Index : kFlashRegion12 + 4 * (Index - 12);
}
inline constexpr UINT32 kFlashRegionCount = 16;
inline constexpr UINT32 kRegionNotInUse = 0x00007FFF;

// ---- Hardware sequencer status (0x04) ---------------------------------------------
inline constexpr UINT8 kHwStatusDone = 1u << 0;
inline constexpr UINT8 kHwStatusCycleError = 1u << 1;
inline constexpr UINT8 kHwStatusAccessError = 1u << 2;
inline constexpr UINT8 kHwStatusInProgress = 1u << 5;
inline constexpr UINT8 kHwStatusClear = 0x07;             // write-1-to-clear bits 0-2
inline constexpr UINT16 kHwStatusWritesDisabled = 1u << 11;  // status-register writes disabled

// ---- Hardware sequencer control (0x06) --------------------------------------------
inline constexpr UINT16 kHwControlGo = 1u << 0;
constexpr UINT16 HwCycle(UINT8 Type, UINT32 ByteCount) {
  return (UINT16)((((ByteCount - 1) & 0x3F) << 8) | ((Type & 0xF) << 1) | kHwControlGo);
}
constexpr UINT8 HwCycleType(UINT16 Control) { return (Control >> 1) & 0xF; }
constexpr UINT32 HwCycleBytes(UINT16 Control) { return ((Control >> 8) & 0x3F) + 1; }

enum HwCycleKind : UINT8 {
  kCycleRead = 0,
  kCycleWrite = 2,
  kCycleErase4K = 3,
  kCycleErase64K = 4,
  kCycleReadSfdp = 5,
  kCycleReadJedecId = 6,
  kCycleWriteStatus = 7,
  kCycleReadStatus = 8,
};
inline constexpr UINT16 kControlErase4K = HwCycle(kCycleErase4K, 1);         // 0x0007
inline constexpr UINT16 kControlErase64K = HwCycle(kCycleErase64K, 1);       // 0x0009
inline constexpr UINT16 kControlReadSfdp64 = HwCycle(kCycleReadSfdp, 64);    // 0x3F0B
inline constexpr UINT16 kControlReadJedecId = HwCycle(kCycleReadJedecId, 3);  // 0x020D
inline constexpr UINT16 kControlWriteStatus = HwCycle(kCycleWriteStatus, 1);  // 0x000F
inline constexpr UINT16 kControlReadStatus = HwCycle(kCycleReadStatus, 1);    // 0x0011
static_assert(kControlErase4K == 0x0007 && kControlErase64K == 0x0009 && kControlReadSfdp64 == 0x3F0B &&
              kControlReadJedecId == 0x020D && kControlWriteStatus == 0x000F && kControlReadStatus == 0x0011);

// ---- Software sequencer (0xA0, 0xA1) -----------------------------------------------
inline constexpr UINT8 kSwStatusInProgress = 1u << 0;
inline constexpr UINT8 kSwStatusDone = 1u << 2;
inline constexpr UINT8 kSwStatusError = 1u << 3;
inline constexpr UINT8 kSwStatusAccessError = 1u << 4;
inline constexpr UINT8 kSwStatusClear = 0x1C;  // write-1-to-clear bits 2-4
inline constexpr UINT16 kSwControlGo = 1u << 1;
constexpr UINT16 SwCycle(UINT8 MenuEntry) { return (UINT16)(((MenuEntry & 7) << 4) | kSwControlGo); }
constexpr UINT8 SwCycleMenuEntry(UINT16 Control) { return (Control >> 4) & 7; }
inline constexpr UINT16 kSwControlDataCycle = 1u << 14;
enum OpcodeTypeKind : UINT8 {
  kOpReadNoAddress = 0,
  kOpWriteNoAddress = 1,
  kOpReadWithAddress = 2,
  kOpWriteWithAddress = 3
};
inline constexpr UINT8 kOpcodeGlobalUnlock = 0x98;

// ---- Flash descriptor --------------------------------------------------------------
inline constexpr UINT32 kDescriptorSignature = 0x0FF0A55A;
inline constexpr UINT32 kDescriptorSignatureOffset = 0x10;  // in region 0
inline constexpr UINT32 kDescriptorUpperMapOffset = 0xEFC;
// Observability control values: section in bits 14:12, dword index in bits 11:2.
inline constexpr UINT32 kObserveSignature = 0x0000;
inline constexpr UINT32 kObserveMap0 = 0x0004;
inline constexpr UINT32 kObserveComponent = 0x1000;

// ---- Component capability value (0xC4, 0xC8) ---------------------------------------
inline constexpr UINT32 kCapEraseOpcodeShift = 8;
inline constexpr UINT32 kCap64KEraseSupported = 1u << 29;

// ---- SFDP ------------------------------------------------------------------------
inline constexpr UINT32 kSfdpSignature = 0x50444653;  // "SFDP"

}  // namespace spi
