// The device models' register maps pinned to the literal values of the hardware's
// register tables: every offset and every bit a model implements. A model's map is
// written apart from the driver's, so this is what keeps a wrong value in the model
// from agreeing with the same mistake in the driver.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/hw/CardReader.h"
#include "sim/hw/FlashDescriptor.h"
#include "sim/hw/FlashPart.h"
#include "sim/hw/Pci.h"
#include "sim/hw/PlatformConfigByte.h"
#include "sim/hw/PmTimer.h"
#include "sim/hw/PostPort.h"
#include "sim/hw/ProtectionFeatureMsrs.h"
#include "sim/hw/SpiControllerRegisters.h"

namespace {

// One row of a register map table. Both values are held as uint64_t, so 8-bit masks, 32-bit
// addresses and a bit above 32, such as 0x800000000, go through the same comparison. The
// initialisers are constants, so a negative one would not compile in these braces.
struct MapCase {
  // Becomes the last part of the test's name, so it may hold just letters, digits and underscores
  // and must not repeat within one table.
  const char* name;
  // Taken from the model's headers by symbol, so the row follows a change there and fails.
  uint64_t model;     // the model's definition
  // Written as a literal. Building it from the model's own constants would let a wrong constant
  // confirm itself.
  uint64_t expected;  // the value of the register table
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes, including the address held in the name pointer.
void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// Two tables may share a row name, as VendorId does for the SPI controller and the card reader,
// because the prefix of each instantiation keeps the full test names apart.
std::string CaseName(const ::testing::TestParamInfo<MapCase>& info) { return info.param.name; }

// Carries no state of its own. Each table below is instantiated on this one suite, so a new device
// needs a table and an instantiation but no new test body.
class ModelRegisterMap : public ::testing::TestWithParam<MapCase> {};

// Runs once for each row of each instantiated table, so one wrong constant fails one named test
// and leaves the other rows reported separately.
TEST_P(ModelRegisterMap, MatchesTheRegisterTable) {
  EXPECT_EQ(GetParam().model, GetParam().expected) << GetParam().name;
}

namespace s = sim::spiregs;
namespace d = sim::descriptor;

// Identity, location and the registers in PCI configuration space. The address mask and the block
// size have to agree: a block of 0x1000 bytes leaves the low 12 bits of the base free, which is
// the mask 0xFFFFF000, and the default base 0xFE010000 passes through that mask unchanged.
const MapCase kSpiControllerPci[] = {
    {"Device", s::kPciDevice, 31},
    {"Function", s::kPciFunction, 5},
    {"LpcFunction", s::kLpcPciFunction, 0},
    {"VendorId", s::kVendorId, 0x8086},
    {"DeviceId", s::kDeviceId, 0xA0A4},
    {"LpcDeviceId", s::kLpcDeviceId, 0xA082},
    {"Bar0Offset", s::kBar0, 0x10},
    {"Bar0AddressMask", s::kBar0AddressMask, 0xFFFFF000},
    {"RegisterBlockSize", s::kRegisterBlockSize, 0x1000},
    {"DefaultBar0", s::kDefaultBar0, 0xFE010000},
    {"BiosControlOffset", s::kBiosControl, 0xDC},
    {"BiosControlTopSwapBit4", s::kBiosControlTopSwap, 0x10},
};
// The first argument is the prefix of the test names, giving
// SpiControllerPci/ModelRegisterMap.MatchesTheRegisterTable/VendorId. It must be unique among the
// instantiations of this suite.
INSTANTIATE_TEST_SUITE_P(SpiControllerPci, ModelRegisterMap, ::testing::ValuesIn(kSpiControllerPci), CaseName);

// Offsets inside the register block. The region registers are listed one by one because they are
// not one run: regions 0 to 11 lie at 0x54 + 4 * i, so region 11 is at 0x54 + 0x2C = 0x80, while
// region 12 starts again at 0xE0 instead of 0x84. The last-byte rows check start and size
// together, for example 0x10 + 64 - 1 = 0x4F for the data buffer.
const MapCase kSpiControllerOffsets[] = {
    {"BiosRegionSelect", s::kBiosRegionSelect, 0x00},
    {"HwSeqStatus", s::kHwSeqStatus, 0x04},
    {"HwSeqControl", s::kHwSeqControl, 0x06},
    {"FlashAddress", s::kFlashAddress, 0x08},
    {"DataBuffer", s::kDataBuffer, 0x10},
    {"DataBufferSize", s::kDataBufferSize, 64},
    {"DataBufferLastByte", s::kDataBuffer + s::kDataBufferSize - 1, 0x4F},
    {"Region0", s::FlashRegionOffset(0), 0x54},
    {"Region1", s::FlashRegionOffset(1), 0x58},
    {"Region2", s::FlashRegionOffset(2), 0x5C},
    {"Region3", s::FlashRegionOffset(3), 0x60},
    {"Region4", s::FlashRegionOffset(4), 0x64},
    {"Region5", s::FlashRegionOffset(5), 0x68},
    {"Region6", s::FlashRegionOffset(6), 0x6C},
    {"Region7", s::FlashRegionOffset(7), 0x70},
    {"Region8", s::FlashRegionOffset(8), 0x74},
    {"Region9", s::FlashRegionOffset(9), 0x78},
    {"Region10", s::FlashRegionOffset(10), 0x7C},
    {"Region11", s::FlashRegionOffset(11), 0x80},
    {"Region12", s::FlashRegionOffset(12), 0xE0},
    {"Region13", s::FlashRegionOffset(13), 0xE4},
    {"Region14", s::FlashRegionOffset(14), 0xE8},
    {"Region15", s::FlashRegionOffset(15), 0xEC},
    {"RegionCount", s::kFlashRegionCount, 16},
    {"AlternateBiosRegion", s::FlashRegionOffset(s::kBiosRegionAlternateIndex), 0x6C},
    {"BiosRegion", s::FlashRegionOffset(s::kBiosRegionIndex), 0x58},
    {"SwSeqStatus", s::kSwSeqStatus, 0xA0},
    {"SwSeqControl", s::kSwSeqControl, 0xA1},
    {"PrefixOpcodes", s::kPrefixOpcodes, 0xA4},
    {"OpcodeType", s::kOpcodeType, 0xA6},
    {"OpcodeTypeHighByte", s::kOpcodeType + 1, 0xA7},
    {"OpcodeMenu", s::kOpcodeMenu, 0xA8},
    {"OpcodeMenuEntry7", s::kOpcodeMenu + s::kOpcodeMenuEntries - 1, 0xAF},
    {"DescriptorObserveControl", s::kDescriptorObserveControl, 0xB4},
    {"DescriptorObserveData", s::kDescriptorObserveData, 0xB8},
    {"CapabilityLower", s::kCapabilityLower, 0xC4},
    {"CapabilityUpper", s::kCapabilityUpper, 0xC8},
    {"ParameterTableIndex", s::kParameterTableIndex, 0xCC},
    {"ParameterTableData", s::kParameterTableData, 0xD4},
};
INSTANTIATE_TEST_SUITE_P(SpiControllerOffsets, ModelRegisterMap, ::testing::ValuesIn(kSpiControllerOffsets), CaseName);

// Bit positions, field shifts, field masks and code values. The cycle type and byte count masks
// are given for a field already shifted down to bit 0, whereas the parameter table index mask
// 0xFFC is in place and leaves out the low two bits. The clear value 0x07 is the sum of the done,
// cycle error and access error bits. A region not in use reads 0x00007FFF, which is base 0x7FFF
// with limit 0, so its base lies above its limit.
const MapCase kSpiControllerBits[] = {
    {"BiosRegionSelectBit31", s::kBiosRegionSelectAlternate, 0x80000000},
    {"RegionBaseBits", s::kRegionBaseMask, 0x7FFF},
    {"RegionLimitShift", s::kRegionLimitShift, 16},
    {"RegionLimitBits", s::kRegionLimitMask, 0x7FFF},
    {"RegionUnit4KiB", 1ull << s::kRegionUnitShift, 0x1000},
    {"RegionNotInUse", s::kRegionNotInUse, 0x00007FFF},
    {"HwStatusDoneBit0", s::kHwStatusDone, 0x01},
    {"HwStatusCycleErrorBit1", s::kHwStatusCycleError, 0x02},
    {"HwStatusAccessErrorBit2", s::kHwStatusAccessError, 0x04},
    {"HwStatusInProgressBit5", s::kHwStatusInProgress, 0x20},
    {"HwStatusClearValue", s::kHwStatusWriteOneToClear, 0x07},
    {"HwStatusWritesDisabledBit11", s::kHwStatusWritesDisabled, 0x0800},
    {"HwControlGoBit0", s::kHwControlGo, 0x0001},
    {"HwControlTypeShift", s::kHwControlTypeShift, 1},
    {"HwControlTypeBits", s::kHwControlTypeMask, 0xF},
    {"HwControlCountShift", s::kHwControlCountShift, 8},
    {"HwControlCountBits", s::kHwControlCountMask, 0x3F},
    {"CycleRead", s::kCycleRead, 0},
    {"CycleWrite", s::kCycleWrite, 2},
    {"CycleErase4K", s::kCycleErase4K, 3},
    {"CycleErase64K", s::kCycleErase64K, 4},
    {"CycleReadSfdp", s::kCycleReadSfdp, 5},
    {"CycleReadJedecId", s::kCycleReadJedecId, 6},
    {"CycleWriteStatus", s::kCycleWriteStatus, 7},
    {"CycleReadStatus", s::kCycleReadStatus, 8},
    {"SwStatusDoneBit2", s::kSwStatusDone, 0x04},
    {"SwControlGoBit1", s::kSwControlGo, 0x0002},
    {"SwControlEntryShift", s::kSwControlEntryShift, 4},
    {"SwControlEntryBits", s::kSwControlEntryMask, 7},
    {"OpcodeMenuEntries", s::kOpcodeMenuEntries, 8},
    {"OpcodeTypeBitsPerEntry", s::kOpcodeTypeBits, 2},
    {"OpcodeTypeBits", s::kOpcodeTypeMask, 3},
    {"OpcodeReadNoAddress", s::kOpcodeReadNoAddress, 0},
    {"OpcodeWriteNoAddress", s::kOpcodeWriteNoAddress, 1},
    {"ObserveSectionShift", s::kObserveSectionShift, 12},
    {"ObserveSectionBits", s::kObserveSectionMask, 7},
    {"ObserveIndexShift", s::kObserveIndexShift, 2},
    {"ObserveIndexBits", s::kObserveIndexMask, 0x3FF},
    {"ObserveSectionMap", s::kObserveSectionMap, 0},
    {"ObserveSectionComponent", s::kObserveSectionComponent, 1},
    {"ObserveSectionRegion", s::kObserveSectionRegion, 2},
    {"ObserveSectionMaster", s::kObserveSectionMaster, 3},
    {"CapabilityEraseOpcodeShift", s::kCapabilityEraseOpcodeShift, 8},
    {"CapabilityEraseOpcodeBits", s::kCapabilityEraseOpcodeMask, 0xFF},
    {"ParameterTableIndexBits", s::kParameterTableIndexMask, 0xFFC},
};
// These rows pin the constants one at a time; the next table checks that they also work together
// on whole register values.
INSTANTIATE_TEST_SUITE_P(SpiControllerBits, ModelRegisterMap, ::testing::ValuesIn(kSpiControllerBits), CaseName);

// The control values of the hardware cycle table, decoded by the model's fields.
const MapCase kHardwareCycles[] = {
    {"Read64Type", s::HwControlType(0x3F01), 0},
    {"Read64Bytes", s::HwControlBytes(0x3F01), 64},
    {"Read1Bytes", s::HwControlBytes(0x0001), 1},
    {"Write16Type", s::HwControlType(0x0F05), 2},
    {"Write16Bytes", s::HwControlBytes(0x0F05), 16},
    {"Erase4KType", s::HwControlType(0x0007), 3},
    {"Erase64KType", s::HwControlType(0x0009), 4},
    {"ReadSfdpType", s::HwControlType(0x3F0B), 5},
    {"ReadSfdpBytes", s::HwControlBytes(0x3F0B), 64},
    {"ReadJedecIdType", s::HwControlType(0x020D), 6},
    {"ReadJedecIdBytes", s::HwControlBytes(0x020D), 3},
    {"WriteStatusType", s::HwControlType(0x000F), 7},
    {"ReadStatusType", s::HwControlType(0x0011), 8},
    {"ReadStatusGo", 0x0011u & s::kHwControlGo, 1},
    {"ByteCountFieldIgnoresBits14And15", s::HwControlBytes(0xC000), 1},
    {"GlobalUnlockEntry", s::SwControlEntry(0x0072), 7},
    {"GlobalUnlockGo", 0x0072u & s::kSwControlGo, 2},
    {"Entry7TypeWriteNoAddress",
     ((0x40u << 8) >> (s::kOpcodeTypeBits * 7)) & s::kOpcodeTypeMask, s::kOpcodeWriteNoAddress},
    {"ObserveSignatureSection", (0x0000u >> s::kObserveSectionShift) & s::kObserveSectionMask, 0},
    {"ObserveMap0Index", (0x0004u >> s::kObserveIndexShift) & s::kObserveIndexMask, 1},
    {"ObserveComponentSection", (0x1000u >> s::kObserveSectionShift) & s::kObserveSectionMask, 1},
    {"ObserveComponentIndex", (0x1000u >> s::kObserveIndexShift) & s::kObserveIndexMask, 0},
};
// Traced for 0x3F0B: bits 1 to 4 give (0x3F0B >> 1) & 0xF = 5, and bits 8 to 13 hold 0x3F, which
// stands for 64 bytes because the field stores the count less one. That is why 0xC000, with an
// empty field, still gives 1. For the opcode type, 0x40 in the high byte makes 0x4000, and entry 7
// is its top two bits: 0x4000 >> 14 = 1.
INSTANTIATE_TEST_SUITE_P(HardwareCycles, ModelRegisterMap, ::testing::ValuesIn(kHardwareCycles), CaseName);

// Section bases are stored as one byte in units of 16 bytes, so the writer's bases have to be
// multiples of 16 to be expressible: 0x30 is stored as 3, 0x40 as 4 and 0x80 as 8. The unused
// region value is the same 0x00007FFF that the controller table pins, so descriptor and controller
// mark an absent region alike.
const MapCase kFlashDescriptor[] = {
    {"SignatureOffset", d::kSignatureOffset, 0x10},
    {"Signature", d::kSignature, 0x0FF0A55A},
    {"Map0Offset", d::kMap0Offset, 0x14},
    {"Map1Offset", d::kMap1Offset, 0x18},
    {"Map2Offset", d::kMap2Offset, 0x1C},
    {"SectionBaseBits", d::kSectionBaseMask, 0xFF},
    {"SectionBaseUnit16", 1ull << d::kSectionBaseUnitShift, 16},
    {"ComponentCountShift", d::kComponentCountShift, 8},
    {"RegionBaseShift", d::kRegionBaseShift, 16},
    {"RegionCountShift", d::kRegionCountShift, 24},
    {"DensityNibble", d::kDensityBits, 4},
    {"DensityBits", d::kDensityMask, 7},
    {"UpperMapOffset", d::kUpperMapOffset, 0xEFC},
    {"UpperMapLengthShift", d::kUpperMapLengthShift, 8},
    {"RegionUnused", d::kRegionUnused, 0x00007FFF},
    // Where the virtual platform's descriptor writer puts the sections.
    {"WriterComponentBase", d::kComponentBase, 0x30},
    {"WriterRegionBase", d::kRegionBase, 0x40},
    {"WriterMasterBase", d::kMasterBase, 0x80},
    {"WriterCapabilityTableBase", d::kCapabilityTableBase, 0xE00},
};
INSTANTIATE_TEST_SUITE_P(FlashDescriptor, ModelRegisterMap, ::testing::ValuesIn(kFlashDescriptor), CaseName);

// The writable mask 0xFC leaves out bits 0 and 1, so it does not overlap the write-in-progress bit
// 0x01.
const MapCase kFlashPart[] = {
    {"StatusWriteInProgressBit0", sim::FlashPart::kStatusWriteInProgress, 0x01},
    {"StatusWritable", sim::FlashPart::kStatusWritable, 0xFC},
    {"OpcodeGlobalUnlock", sim::FlashPart::kOpcodeGlobalUnlock, 0x98},
    {"OpcodeProgram", sim::FlashPart::kOpcodeProgram, 0x02},
    {"OpcodeErase64K", sim::FlashPart::kOpcodeErase64K, 0xD8},
};
INSTANTIATE_TEST_SUITE_P(FlashPart, ModelRegisterMap, ::testing::ValuesIn(kFlashPart), CaseName);

// The vendor and device ids are the pair that the PCI host test puts at bus 200. The command done
// flag is bit 31, the top bit of a 32-bit register.
const MapCase kCardReader[] = {
    {"VendorId", sim::cardreader::kVendorId, 0x10EC},
    {"DeviceId", sim::cardreader::kDeviceId, 0x5261},
    {"VendorRegisters", sim::cardreader::kVendorRegisters, 0x700},
    {"Command", sim::cardreader::kCommand, 0xE8},
    {"CommandDone", sim::cardreader::kCommandDone, 0x80000000},
    {"LinkControl", sim::cardreader::kLinkControl, 0x814},
    {"MismatchClearedBits", sim::cardreader::kMismatchClearedBits, 0xF},
};
INSTANTIATE_TEST_SUITE_P(CardReader, ModelRegisterMap, ::testing::ValuesIn(kCardReader), CaseName);

// Each protection bit is pinned as a mask and not as a bit number: 1 << 35 is 0x800000000 and 1 <<
// 1 is 0x2. The first does not fit in 32 bits.
const MapCase kProtectionMsrs[] = {
    {"MsrCe", sim::protectionmsr::kMsrCe, 0xCE},
    {"MsrCeBit35", sim::protectionmsr::kMsrCeProtectionBit, 0x800000000},
    {"Msr110", sim::protectionmsr::kMsr110, 0x110},
    {"Msr110Bit1", sim::protectionmsr::kMsr110ProtectionBit, 0x2},
};
INSTANTIATE_TEST_SUITE_P(ProtectionMsrs, ModelRegisterMap, ::testing::ValuesIn(kProtectionMsrs), CaseName);

namespace p = sim::pciregs;
// Builds a memory-mapped configuration address by adding the shifted fields to the window's base.
// Nothing is masked, so a function above 7 or an offset above 0xFFF would carry into the next
// field.
constexpr uint64_t WindowAddress(uint64_t bus, uint64_t device, uint64_t function, uint64_t offset) {
  // For 0:31.5 and offset 0x10: 0xC0000000 + 0xF8000 + 0x5000 + 0x10 = 0xC00FD010.
  return p::kWindowBase + (bus << p::kWindowBusShift) + (device << p::kWindowDeviceShift) +
         (function << p::kWindowFunctionShift) + offset;
}
// Builds the value for the address port, with the enable bit set. Offset bits above 0xFF and the
// low two bits are dropped by the register mask, so this form reaches the first 256 bytes of a
// function, in steps of four.
constexpr uint32_t AddressPortValue(uint32_t bus, uint32_t device, uint32_t function, uint32_t offset) {
  // For 1:31.7 and offset 0xE8: 0x80000000 | 0x10000 | 0xF800 | 0x700 | 0xE8 = 0x8001FFE8.
  return p::kAddressEnable | (bus << p::kAddressBusShift) | (device << p::kAddressDeviceShift) |
         (function << p::kAddressFunctionShift) | (offset & p::kAddressRegisterMask);
}

// The composed rows check several shifts in one number, so two swapped shifts cannot pass. A
// window of 0x10000000 bytes is 256 buses of 0x100000 bytes each. The extended row shows where
// offset bits 8 to 11 go in the address port: 0xF00 << 16 = 0x0F000000, which are bits 24 to 27.
const MapCase kPci[] = {
    {"WindowBase", p::kWindowBase, 0xC0000000},
    {"WindowSize", p::kWindowSize, 0x10000000},
    {"SpiBar0InTheWindow", WindowAddress(0, 31, 5, 0x10), 0xC00FD010},
    {"LpcBiosControlInTheWindow", WindowAddress(0, 31, 0, 0xDC), 0xC00F80DC},
    {"SpiBiosControlInTheWindow", WindowAddress(0, 31, 5, 0xDC), 0xC00FD0DC},
    {"WindowBus1", WindowAddress(1, 0, 0, 0), 0xC0100000},
    {"WindowOffsetBits", p::kWindowOffsetMask, 0xFFF},
    {"AddressPort", p::kAddressPort, 0xCF8},
    {"DataPort", p::kDataPort, 0xCFC},
    {"AddressEnableBit31", p::kAddressEnable, 0x80000000},
    {"AddressForm", AddressPortValue(1, 0x1F, 7, 0xE8), 0x8001FFE8},
    {"AddressRegisterBits", p::kAddressRegisterMask, 0xFC},
    {"AddressExtendedBits", p::kAddressExtendedMask << 16, 0x0F000000},
    {"DeviceBits", p::kDeviceMask, 0x1F},
    {"FunctionBits", p::kFunctionMask, 7},
};
INSTANTIATE_TEST_SUITE_P(Pci, ModelRegisterMap, ::testing::ValuesIn(kPci), CaseName);

// With a 24-bit mask at 3579545 Hz the count wraps after 16777216 ticks, about 4.69 seconds, so
// frequency and mask together set the longest interval that two plain readings can tell apart.
const MapCase kTimersAndPorts[] = {
    {"PmTimerPort", sim::PmTimer::kPort, 0x1808},
    {"PmTimerFrequency", sim::PmTimer::kFrequencyHz, 3579545},
    {"PmTimer24Bits", sim::PmTimer::kCounterMask, 0xFFFFFF},
    {"PostPort", sim::PostPort::kPort, 0x80},
    {"PlatformConfigByte", sim::PlatformConfigByte::kAddress, 0xFE41057F},
};
INSTANTIATE_TEST_SUITE_P(TimersAndPorts, ModelRegisterMap, ::testing::ValuesIn(kTimersAndPorts), CaseName);

}  // namespace
