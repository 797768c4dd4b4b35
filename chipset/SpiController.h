// The chipset SPI controller (PCI bus 0, device 31, function 5): its configuration
// registers and the memory-mapped register block at BAR0 that the flash driver uses,
// with their offsets, widths and bit fields. Register offsets are from the block's base
// (SpiBar); configuration offsets from the function's configuration space.
#pragma once

#include "chipset/FlashDescriptor.h"
#include "chipset/PciWindow.h"
#include "support/Register.h"

namespace spi {

// ---- PCI location and configuration registers ---------------------------------------
inline constexpr UINT32 kPciBus = 0;
inline constexpr UINT32 kPciDevice = 31;
inline constexpr UINT32 kPciFunction = 5;
// The LPC bridge, function 0 of the same device, carries the other BIOS control byte.
inline constexpr UINT32 kLpcPciFunction = 0;

// BAR0: the base of the register block.
struct Bar0 : reg::Register<Bar0, UINT32> {
  DEF_FIELD(31, 12, base);
  static constexpr auto Get() { return reg::RegisterAddr<Bar0>(0x10); }
};
// BIOS control byte (in function 5 and in function 0).
struct BiosControl : reg::Register<BiosControl, UINT8> {
  DEF_BIT(4, top_swap);
  static constexpr auto Get() { return reg::RegisterAddr<BiosControl>(0xDC); }
};

constexpr reg::MmioIo ConfigIo() { return pci::WindowIo(kPciBus, kPciDevice, kPciFunction); }
constexpr reg::MmioIo LpcConfigIo() { return pci::WindowIo(kPciBus, kPciDevice, kLpcPciFunction); }

// BAR0 as firmware finds it at load, before the driver has read it.
inline constexpr UINT32 kBar0AtLoad = 0xFE010000;

// ---- Register block at BAR0 -------------------------------------------------------------

// Which register describes the BIOS region (flash region 1).
struct BiosRegionSelect : reg::Register<BiosRegionSelect, UINT32> {
  DEF_BIT(31, use_alternate);  // set: BiosRegionAlternate, clear: FlashRegion 1
  static constexpr auto Get() { return reg::RegisterAddr<BiosRegionSelect>(0x00); }
};

// Hardware-sequencing status, the byte: done and error bits (write 1 to clear) and the
// cycle in progress.
struct HwSeqStatus : reg::Register<HwSeqStatus, UINT8> {
  DEF_BIT(5, cycle_in_progress);
  DEF_BIT(2, access_error);
  DEF_BIT(1, cycle_error);
  DEF_BIT(0, cycle_done);
  // Clears the done and both error bits.
  static constexpr UINT8 kClearDoneAndErrors = cycle_done_field::kMask | cycle_error_field::kMask |
                                               access_error_field::kMask;
  static constexpr auto Get() { return reg::RegisterAddr<HwSeqStatus>(0x04); }
};
// Hardware-sequencing status read as a 16-bit value.
struct HwSeqStatusWord : reg::Register<HwSeqStatusWord, UINT16> {
  DEF_BIT(11, status_writes_disabled);  // the chipset refuses status-register writes
  static constexpr auto Get() { return reg::RegisterAddr<HwSeqStatusWord>(0x04); }
};

// Hardware-sequenced cycle types: the controller builds the SPI command from the type.
enum class CycleType : UINT8 {
  Read = 0,
  Write = 2,
  Erase4K = 3,
  Erase64K = 4,
  ReadSfdp = 5,
  ReadJedecId = 6,
  WriteStatus = 7,
  ReadStatus = 8,
};

// Hardware-sequencing control: go, the cycle type and the data byte count minus one;
// bits 15:14 are always written 0.
struct HwSeqControl : reg::Register<HwSeqControl, UINT16> {
  DEF_RSVDZ_FIELD(15, 14);
  DEF_FIELD(13, 8, byte_count_minus_one);
  DEF_FIELD(4, 1, cycle_type);
  DEF_BIT(0, go);
  // The control value that starts a cycle of Type moving ByteCount (1 to 64) bytes.
  static constexpr UINT16 Cycle(CycleType Type, UINT32 ByteCount) {
    return HwSeqControl()
        .set_byte_count_minus_one((UINT16)(ByteCount - 1))
        .set_cycle_type((UINT16)Type)
        .set_go(1)
        .reg_value();
  }
  static constexpr auto Get() { return reg::RegisterAddr<HwSeqControl>(0x06); }
};

// Flash linear address of the next cycle.
struct FlashAddress : reg::Register<FlashAddress, UINT32> {
  static constexpr auto Get() { return reg::RegisterAddr<FlashAddress>(0x08); }
};

// The 64-byte data buffer, byte by byte and as its first dword.
struct DataBuffer {
  static constexpr UINT32 kOffset = 0x10;
  static constexpr UINT32 kSize = 64;
};
struct DataByte : reg::Register<DataByte, UINT8> {
  static constexpr auto Get(UINT32 Index) { return reg::RegisterAddr<DataByte>(DataBuffer::kOffset + Index); }
};
struct DataDword : reg::Register<DataDword, UINT32> {
  static constexpr auto Get() { return reg::RegisterAddr<DataDword>(DataBuffer::kOffset); }
};

// Flash region n: base and limit in 4 KiB units. Regions 0 to 11 at 0x54 + 4n, 12 to 15
// at 0xE0 + 4(n - 12); the BIOS region may instead be described at 0x6C.
struct FlashRegion : reg::Register<FlashRegion, UINT32> {
  DEF_FIELD(31, 16, limit);
  DEF_FIELD(15, 0, base);
  static constexpr UINT32 kCount = 16;
  static constexpr UINT32 kNotInUse = 0x00007FFF;  // the whole register value
  static constexpr UINT32 kUnitShift = 12;
  static constexpr UINT32 kFirstBank = 0x54;
  static constexpr UINT32 kFirstInSecondBank = 12;
  static constexpr UINT32 kSecondBank = 0xE0;
  static constexpr auto Get(UINT32 Index) {
    return reg::RegisterAddr<FlashRegion>(Index < kFirstInSecondBank ? kFirstBank + 4 * Index
                                                                       : kSecondBank + 4 * (Index - kFirstInSecondBank));
  }
  // The BIOS region's register when BiosRegionSelect.use_alternate is set.
  static constexpr auto BiosRegionAlternate() { return reg::RegisterAddr<FlashRegion>(0x6C); }
  // The region's first and last linear byte.
  constexpr UINT32 first_byte() const { return (UINT32)base() << kUnitShift; }
  constexpr UINT32 last_byte() const { return ((UINT32)limit() << kUnitShift) | ((1u << kUnitShift) - 1); }
};
inline constexpr UINT32 kBiosRegionIndex = 1;
inline constexpr UINT32 kDescriptorRegionIndex = 0;

// Software-sequencing status (opcode-menu cycles).
struct SwSeqStatus : reg::Register<SwSeqStatus, UINT8> {
  DEF_BIT(4, access_error);
  DEF_BIT(3, cycle_error);
  DEF_BIT(2, cycle_done);
  DEF_BIT(0, cycle_in_progress);
  // Clears the done and both error bits.
  static constexpr UINT8 kClearDoneAndErrors = cycle_done_field::kMask | cycle_error_field::kMask |
                                               access_error_field::kMask;
  static constexpr auto Get() { return reg::RegisterAddr<SwSeqStatus>(0xA0); }
};

// Software-sequencing control: go and the opcode-menu entry of the cycle; prefix opcode
// and data phase stay off.
struct SwSeqControl : reg::Register<SwSeqControl, UINT16> {
  DEF_FIELD(6, 4, opcode_pointer);
  DEF_BIT(1, go);
  static constexpr auto Get() { return reg::RegisterAddr<SwSeqControl>(0xA1); }
};

// The two prefix opcodes of the software sequencer.
struct PrefixOpcodes : reg::Register<PrefixOpcodes, UINT16> {
  DEF_FIELD(15, 8, prefix1);
  DEF_FIELD(7, 0, prefix0);
  static constexpr auto Get() { return reg::RegisterAddr<PrefixOpcodes>(0xA4); }
};

// Opcode types of the menu entries, two bits each (entries 0-3 at 0xA6, 4-7 at 0xA7).
enum class OpcodeKind : UINT8 {
  ReadNoAddress = 0,
  WriteNoAddress = 1,
  ReadWithAddress = 2,
  WriteWithAddress = 3,
};
struct OpcodeType : reg::Register<OpcodeType, UINT16> {
  static constexpr auto Get() { return reg::RegisterAddr<OpcodeType>(0xA6); }
};
struct OpcodeTypeHigh : reg::Register<OpcodeTypeHigh, UINT8> {
  DEF_FIELD(7, 6, entry7);
  DEF_FIELD(5, 4, entry6);
  DEF_FIELD(3, 2, entry5);
  DEF_FIELD(1, 0, entry4);
  static constexpr auto Get() { return reg::RegisterAddr<OpcodeTypeHigh>(0xA7); }
};

// Opcode-menu entries 0 to 7, one byte each from 0xA8.
struct OpcodeMenu : reg::Register<OpcodeMenu, UINT8> {
  static constexpr UINT32 kEntries = 8;
  static constexpr auto Get(UINT32 Entry) { return reg::RegisterAddr<OpcodeMenu>(0xA8 + Entry); }
};
inline constexpr UINT32 kLastMenuEntry = 7;

// Descriptor observability: the control selects a descriptor dword (section and index),
// the data register shows it.
struct DescriptorObserveControl : reg::Register<DescriptorObserveControl, UINT32> {
  DEF_FIELD(14, 12, section);
  DEF_FIELD(11, 2, dword_index);
  static constexpr UINT32 Select(flashdesc::ObservedWord Word) {
    return DescriptorObserveControl().set_section(Word.Section).set_dword_index(Word.DwordIndex).reg_value();
  }
  static constexpr auto Get() { return reg::RegisterAddr<DescriptorObserveControl>(0xB4); }
};
struct DescriptorObserveData : reg::Register<DescriptorObserveData, UINT32> {
  static constexpr auto Get() { return reg::RegisterAddr<DescriptorObserveData>(0xB8); }
};

// Component capability: how the hardware sequencer erases and writes the part. Both
// registers take the same value.
struct ComponentCapability : reg::Register<ComponentCapability, UINT32> {
  DEF_BIT(29, erase_64k_supported);
  DEF_FIELD(15, 8, erase_opcode);
  DEF_FIELD(7, 5, maker_bits);
  DEF_BIT(4, status_enable_39);     // status-enable opcode 0x39 (and manufacturer 0x1F)
  DEF_BIT(3, status_enable_50);     // status-enable opcode 0x50
  DEF_BIT(2, program_multi_byte);   // program granularity other than 1 byte
  DEF_FIELD(1, 0, erase_block);
  // erase_block codes.
  static constexpr UINT32 kEraseOther = 0;
  static constexpr UINT32 kErase4K = 1;
  static constexpr UINT32 kErase8K = 2;
  static constexpr UINT32 kErase64K = 3;
  static constexpr auto Lower() { return reg::RegisterAddr<ComponentCapability>(0xC4); }
  static constexpr auto Upper() { return reg::RegisterAddr<ComponentCapability>(0xC8); }
};

// The parameter-table probe: index written, data read (shows the SFDP signature when
// the controller has read the part's parameter table itself).
struct ParameterTableIndex : reg::Register<ParameterTableIndex, UINT32> {
  static constexpr auto Get() { return reg::RegisterAddr<ParameterTableIndex>(0xCC); }
};
struct ParameterTableData : reg::Register<ParameterTableData, UINT32> {
  static constexpr auto Get() { return reg::RegisterAddr<ParameterTableData>(0xD4); }
};

}  // namespace spi
