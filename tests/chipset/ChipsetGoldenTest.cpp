// Every register of chipset/ against the literal values of the hardware's register
// tables: offset (or address, port, MSR index), width, and the high and low bit of each
// field, plus the values composed from fields that the drivers write. A wrong offset or
// bit in a chipset/ header fails here even where the device model happens to agree.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "chipset/CardReader.h"
#include "chipset/FlashDescriptor.h"
#include "chipset/PciWindow.h"
#include "chipset/ProtectionMsrs.h"
#include "chipset/SpiController.h"

namespace {

// Compares what the chipset headers define with literal numbers, one generated test per number.
// Each list function evaluates the header's side through the macros, which widen it to 64 bits so
// that offsets, widths, bit positions and enum values fit one case type. The instantiations at the
// end feed every list to the single ChipsetGolden test, and CaseName turns the text of a case into
// its test name. Register contents come from set_reg_value on local objects, so the lists need no
// platform or device model.
struct GoldenCase {
  std::string name;
  uint64_t actual;
  uint64_t expected;
};

// Found by googletest through the namespace of GoldenCase, so it must stay next to the type. It
// prints the text and the expected value where the default would dump raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) { *os << c.name << " = 0x" << std::hex << c.expected; }

// A register: where it is and how wide.
#define REGISTER(Type, Addr, Offset, Width)                                 \
  GoldenCase{#Type " " #Addr " offset", (uint64_t)(Addr).addr(), Offset},   \
      GoldenCase { #Type " " #Addr " width", (uint64_t)Type::kWidthBits, Width }
// A field of a register: its high and low bit.
#define FIELD(Type, Name, High, Low)                                                  \
  GoldenCase{#Type " " #Name " high", (uint64_t)Type::Name##_field::kHigh, High},    \
      GoldenCase { #Type " " #Name " low", (uint64_t)Type::Name##_field::kLow, Low }
// A value the drivers derive from the definitions.
#define VALUE(Expression, Expected) \
  GoldenCase { #Expression, (uint64_t)(Expression), Expected }

using namespace spi;

// A REGISTER line adds two cases (offset and width), a FIELD line two (high and low bit) and a
// VALUE line one. A one-bit field is written with the same number twice, as in FIELD(HwSeqStatus,
// cycle_done, 0, 0). Expected numbers must stay literals: one computed from the header's own
// constants would change together with them and prove nothing.
std::vector<GoldenCase> SpiControllerCases() {
  // The composed values can be rebuilt from the field rows. Cycle(Write, 16) is go (1), type 2 in
  // bits 4 to 1 (4) and 16 - 1 in bits 13 to 8 (0x0F00), so 0x0F05. The clear masks are the done
  // and error bits together: bits 0 to 2 make 0x07, bits 2 to 4 make 0x1C. Region value 0x0FFF0800
  // has base 0x0800 and limit 0x0FFF in 4 KB units; the limit is inclusive, so the last byte is
  // 0x00FFFFFF. Some registers overlap on purpose: OpcodeTypeHigh at 0xA7 is the upper byte of
  // OpcodeType at 0xA6.
  std::vector<GoldenCase> c = {
      VALUE(kPciBus, 0),
      VALUE(kPciDevice, 31),
      VALUE(kPciFunction, 5),
      VALUE(kLpcPciFunction, 0),
      REGISTER(Bar0, Bar0::Get(), 0x10, 32),
      FIELD(Bar0, base, 31, 12),
      REGISTER(BiosControl, BiosControl::Get(), 0xDC, 8),
      FIELD(BiosControl, top_swap, 4, 4),
      VALUE(ConfigIo().Base + Bar0::Get().addr(), 0xC00FD010),
      VALUE(ConfigIo().Base + BiosControl::Get().addr(), 0xC00FD0DC),
      VALUE(LpcConfigIo().Base + BiosControl::Get().addr(), 0xC00F80DC),
      VALUE(kBar0AtLoad, 0xFE010000),

      REGISTER(BiosRegionSelect, BiosRegionSelect::Get(), 0x00, 32),
      FIELD(BiosRegionSelect, use_alternate, 31, 31),

      REGISTER(HwSeqStatus, HwSeqStatus::Get(), 0x04, 8),
      FIELD(HwSeqStatus, cycle_done, 0, 0),
      FIELD(HwSeqStatus, cycle_error, 1, 1),
      FIELD(HwSeqStatus, access_error, 2, 2),
      FIELD(HwSeqStatus, cycle_in_progress, 5, 5),
      VALUE(HwSeqStatus::kClearDoneAndErrors, 0x07),
      REGISTER(HwSeqStatusWord, HwSeqStatusWord::Get(), 0x04, 16),
      FIELD(HwSeqStatusWord, status_writes_disabled, 11, 11),

      REGISTER(HwSeqControl, HwSeqControl::Get(), 0x06, 16),
      FIELD(HwSeqControl, go, 0, 0),
      FIELD(HwSeqControl, cycle_type, 4, 1),
      FIELD(HwSeqControl, byte_count_minus_one, 13, 8),
      VALUE(CycleType::Read, 0),
      VALUE(CycleType::Write, 2),
      VALUE(CycleType::Erase4K, 3),
      VALUE(CycleType::Erase64K, 4),
      VALUE(CycleType::ReadSfdp, 5),
      VALUE(CycleType::ReadJedecId, 6),
      VALUE(CycleType::WriteStatus, 7),
      VALUE(CycleType::ReadStatus, 8),
      VALUE(HwSeqControl::Cycle(CycleType::Read, 1), 0x0001),
      VALUE(HwSeqControl::Cycle(CycleType::Read, 64), 0x3F01),
      VALUE(HwSeqControl::Cycle(CycleType::Write, 16), 0x0F05),
      VALUE(HwSeqControl::Cycle(CycleType::Erase4K, 1), 0x0007),
      VALUE(HwSeqControl::Cycle(CycleType::Erase64K, 1), 0x0009),
      VALUE(HwSeqControl::Cycle(CycleType::ReadSfdp, 64), 0x3F0B),
      VALUE(HwSeqControl::Cycle(CycleType::ReadJedecId, 3), 0x020D),
      VALUE(HwSeqControl::Cycle(CycleType::WriteStatus, 1), 0x000F),
      VALUE(HwSeqControl::Cycle(CycleType::ReadStatus, 1), 0x0011),

      REGISTER(FlashAddress, FlashAddress::Get(), 0x08, 32),
      VALUE(DataBuffer::kOffset, 0x10),
      VALUE(DataBuffer::kSize, 64),
      REGISTER(DataByte, DataByte::Get(0), 0x10, 8),
      REGISTER(DataByte, DataByte::Get(63), 0x4F, 8),
      REGISTER(DataDword, DataDword::Get(), 0x10, 32),

      FIELD(FlashRegion, base, 15, 0),
      FIELD(FlashRegion, limit, 31, 16),
      VALUE(FlashRegion::kCount, 16),
      VALUE(FlashRegion::kNotInUse, 0x00007FFF),
      REGISTER(FlashRegion, FlashRegion::BiosRegionAlternate(), 0x6C, 32),
      VALUE(FlashRegion().set_reg_value(0x0FFF0800).first_byte(), 0x00800000),
      VALUE(FlashRegion().set_reg_value(0x0FFF0800).last_byte(), 0x00FFFFFF),
      VALUE(kDescriptorRegionIndex, 0),
      VALUE(kBiosRegionIndex, 1),

      REGISTER(SwSeqStatus, SwSeqStatus::Get(), 0xA0, 8),
      FIELD(SwSeqStatus, cycle_in_progress, 0, 0),
      FIELD(SwSeqStatus, cycle_done, 2, 2),
      FIELD(SwSeqStatus, cycle_error, 3, 3),
      FIELD(SwSeqStatus, access_error, 4, 4),
      VALUE(SwSeqStatus::kClearDoneAndErrors, 0x1C),
      REGISTER(SwSeqControl, SwSeqControl::Get(), 0xA1, 16),
      FIELD(SwSeqControl, go, 1, 1),
      FIELD(SwSeqControl, opcode_pointer, 6, 4),
      VALUE(SwSeqControl().set_opcode_pointer(7).set_go(1).reg_value(), 0x0072),
      REGISTER(PrefixOpcodes, PrefixOpcodes::Get(), 0xA4, 16),
      FIELD(PrefixOpcodes, prefix0, 7, 0),
      FIELD(PrefixOpcodes, prefix1, 15, 8),
      REGISTER(OpcodeType, OpcodeType::Get(), 0xA6, 16),
      REGISTER(OpcodeTypeHigh, OpcodeTypeHigh::Get(), 0xA7, 8),
      FIELD(OpcodeTypeHigh, entry4, 1, 0),
      FIELD(OpcodeTypeHigh, entry5, 3, 2),
      FIELD(OpcodeTypeHigh, entry6, 5, 4),
      FIELD(OpcodeTypeHigh, entry7, 7, 6),
      VALUE(OpcodeKind::ReadNoAddress, 0),
      VALUE(OpcodeKind::WriteNoAddress, 1),
      VALUE(OpcodeKind::ReadWithAddress, 2),
      VALUE(OpcodeKind::WriteWithAddress, 3),
      REGISTER(OpcodeMenu, OpcodeMenu::Get(0), 0xA8, 8),
      REGISTER(OpcodeMenu, OpcodeMenu::Get(kLastMenuEntry), 0xAF, 8),
      VALUE(OpcodeMenu::kEntries, 8),

      REGISTER(DescriptorObserveControl, DescriptorObserveControl::Get(), 0xB4, 32),
      FIELD(DescriptorObserveControl, section, 14, 12),
      FIELD(DescriptorObserveControl, dword_index, 11, 2),
      VALUE(DescriptorObserveControl::Select(flashdesc::kSignatureWord), 0x0000),
      VALUE(DescriptorObserveControl::Select(flashdesc::kMap0Word), 0x0004),
      VALUE(DescriptorObserveControl::Select(flashdesc::kComponentWord), 0x1000),
      REGISTER(DescriptorObserveData, DescriptorObserveData::Get(), 0xB8, 32),

      REGISTER(ComponentCapability, ComponentCapability::Lower(), 0xC4, 32),
      REGISTER(ComponentCapability, ComponentCapability::Upper(), 0xC8, 32),
      FIELD(ComponentCapability, erase_block, 1, 0),
      FIELD(ComponentCapability, program_multi_byte, 2, 2),
      FIELD(ComponentCapability, status_enable_50, 3, 3),
      FIELD(ComponentCapability, status_enable_39, 4, 4),
      FIELD(ComponentCapability, maker_bits, 7, 5),
      FIELD(ComponentCapability, erase_opcode, 15, 8),
      FIELD(ComponentCapability, erase_64k_supported, 29, 29),
      VALUE(ComponentCapability::kEraseOther, 0),
      VALUE(ComponentCapability::kErase4K, 1),
      VALUE(ComponentCapability::kErase8K, 2),
      VALUE(ComponentCapability::kErase64K, 3),
      REGISTER(ParameterTableIndex, ParameterTableIndex::Get(), 0xCC, 32),
      REGISTER(ParameterTableData, ParameterTableData::Get(), 0xD4, 32),
  };
  // Flash regions 0 to 11 at 0x54 + 4n, 12 to 15 at 0xE0 + 4(n - 12).
  static constexpr uint32_t kRegionOffsets[16] = {0x54, 0x58, 0x5C, 0x60, 0x64, 0x68, 0x6C, 0x70,
                                                  0x74, 0x78, 0x7C, 0x80, 0xE0, 0xE4, 0xE8, 0xEC};
  // The registers are not one even run: region 11 is at 0x80, and a plain 4-byte step would put
  // region 12 at 0x84 instead of 0xE0. Checking all sixteen covers both sides of that jump, and
  // the offsets are spelled out so that a mistake in the formula cannot repeat itself in the
  // expected values.
  for (uint32_t n = 0; n < 16; ++n) {
    c.push_back({"FlashRegion " + std::to_string(n) + " offset", FlashRegion::Get(n).addr(), kRegionOffsets[n]});
  }
  c.push_back({"FlashRegion width", FlashRegion::kWidthBits, 32});
  return c;
}

// Several fields here count in units, so the byte values are checked as well as the bits. Upper
// map 0x0000020F has base 0x0F in units of 16, which is 0xF0, and length 2 in units of 4, which is
// 8 bytes: room for exactly one capability entry, with its identifier at 0 and its value at 4.
std::vector<GoldenCase> FlashDescriptorCases() {
  using namespace flashdesc;
  // The density fields are 3 bits wide but start 4 bits apart, so 0x7654 gives components 0 to 3
  // the codes 4, 5, 6 and 7; four different codes make a swapped index visible. A code is a power
  // of two above 512 KB: code 5 is 512 KB * 32 = 16 MB. In the SFDP rows the first parameter
  // header starts at byte 8, which puts its major revision at 10 and its table pointer at 12.
  return {
      VALUE(kSignature, 0x0FF0A55A),
      VALUE(kUpperMapOffset, 0xEFC),
      FIELD(UpperMap, table_base, 7, 0),
      FIELD(UpperMap, table_length, 15, 8),
      VALUE(UpperMap::kBaseUnit, 16),
      VALUE(UpperMap::kLengthUnit, 4),
      VALUE(UpperMap().set_reg_value(0x0000020F).table_base_bytes(), 0xF0),
      VALUE(UpperMap().set_reg_value(0x0000020F).table_length_bytes(), 8),
      VALUE(kCapabilityEntrySize, 8),
      VALUE(kCapabilityEntryJedecId, 0),
      VALUE(kCapabilityEntryValue, 4),
      VALUE(kSignatureWord.Section, 0),
      VALUE(kSignatureWord.DwordIndex, 0),
      VALUE(kMap0Word.Section, 0),
      VALUE(kMap0Word.DwordIndex, 1),
      VALUE(kComponentWord.Section, 1),
      VALUE(kComponentWord.DwordIndex, 0),
      FIELD(Map0, component_count_minus_one, 9, 8),
      FIELD(ComponentDensities, component0, 2, 0),
      FIELD(ComponentDensities, component1, 6, 4),
      FIELD(ComponentDensities, component2, 10, 8),
      FIELD(ComponentDensities, component3, 14, 12),
      VALUE(ComponentDensities().set_reg_value(0x7654).density(0), 4),
      VALUE(ComponentDensities().set_reg_value(0x7654).density(1), 5),
      VALUE(ComponentDensities().set_reg_value(0x7654).density(2), 6),
      VALUE(ComponentDensities().set_reg_value(0x7654).density(3), 7),
      VALUE(DensityBytes(0), 512 * 1024),
      VALUE(DensityBytes(5), 16 * 1024 * 1024),
      VALUE(DensityBytes(7), 64 * 1024 * 1024),

      VALUE(sfdp::kSignature, 0x50444653),
      VALUE(sfdp::kSignatureOffset, 0),
      VALUE(sfdp::kMajorRevisionOffset, 5),
      VALUE(sfdp::kFirstHeaderMajorRevisionOffset, 10),
      VALUE(sfdp::kFirstTablePointerOffset, 12),
      VALUE(sfdp::kMajorRevision, 1),
      VALUE(sfdp::kReadSize, 256),
      VALUE(sfdp::kBasicTableMinimum, 16),
      FIELD(sfdp::BasicTableDword1, fast_read_quad_output, 21, 21),
      FIELD(sfdp::BasicTableDword1, fast_read_quad_io, 22, 22),
  };
}

// Two address forms for the same registers. In the window form the fields are simply added up: bus
// 0x12 is 0x01200000, device 0x1C is 0xE0000, function 5 is 0x5000, and offset 0x4E makes
// 0x012E504E. Cf8Selector moves the same fields to the port layout and sets the enable bit, which
// gives 0x8012E54C.
std::vector<GoldenCase> PciWindowCases() {
  using namespace pci;
  // The selector keeps only whole dwords, so offset 0x4E becomes 0x4C and the caller must pick the
  // remaining two bytes at the data port. Its dword field ends at bit 7, while the window's offset
  // field has 12 bits; the 0x814 row checks an offset that only the window can express. The row
  // with every field at its maximum ends at 0xCFFFFFFF, which makes the window 256 MB long.
  return {
      VALUE(kWindowBase, 0xC0000000),
      FIELD(ConfigLocation, bus, 27, 20),
      FIELD(ConfigLocation, device, 19, 15),
      FIELD(ConfigLocation, function, 14, 12),
      FIELD(ConfigLocation, offset, 11, 0),
      VALUE(WindowAddress(0, 31, 5, 0x10), 0xC00FD010),
      VALUE(WindowAddress(0, 31, 0, 0xDC), 0xC00F80DC),
      VALUE(WindowAddress(2, 0, 0, 0x814), 0xC0200814),
      VALUE(WindowAddress(0xFF, 0x1F, 7, 0xFFF), 0xCFFFFFFF),
      VALUE(Location(0x12, 0x1C, 0x5, 0x4E), 0x012E504E),
      VALUE(kConfigAddressPort, 0xCF8),
      VALUE(kConfigDataPort, 0xCFC),
      REGISTER(ConfigAddress, ConfigAddress::Get(), 0xCF8, 32),
      FIELD(ConfigAddress, enable, 31, 31),
      FIELD(ConfigAddress, bus, 23, 16),
      FIELD(ConfigAddress, device, 15, 11),
      FIELD(ConfigAddress, function, 10, 8),
      FIELD(ConfigAddress, dword, 7, 2),
      VALUE(Cf8Selector(Location(0x12, 0x1C, 0x5, 0x4E)), 0x8012E54C),
      VALUE(Cf8Selector(Location(2, 0, 0, 0xE8)), 0x800200E8),
  };
}

// For these types addr() is the MSR index, not a memory offset. The available flag is bit 35, in
// the upper half of the 64-bit value, so code that cuts the value to 32 bits would lose it.
std::vector<GoldenCase> ProtectionMsrCases() {
  using namespace msr;
  return {
      REGISTER(ProtectionCapability, ProtectionCapability::Get(), 0xCE, 64),
      FIELD(ProtectionCapability, protection_available, 35, 35),
      REGISTER(ProtectionControl, ProtectionControl::Get(), 0x110, 64),
      FIELD(ProtectionControl, protection_enabled, 1, 1),
  };
}

// Offsets 0x814 and 0x724 lie beyond 0xFC, the last dword that ConfigAddress can select, while
// 0xE8 is within its reach. kNoDevice is the all-ones value that a configuration read gives when
// no function answers, so it has to be ruled out before the value is taken as data.
std::vector<GoldenCase> CardReaderCases() {
  using namespace cardreader;
  return {
      VALUE(kVendorId, 0x10EC),
      VALUE(kDeviceId, 0x5261),
      VALUE(kIdentifierOffset, 0x00),
      REGISTER(VendorControl814, VendorControl814::Get(), 0x814, 32),
      REGISTER(VendorControl724, VendorControl724::Get(), 0x724, 32),
      REGISTER(VendorCommandE8, VendorCommandE8::Get(), 0xE8, 32),
      VALUE(VendorCommandE8::kReady, 0x80000000),
      VALUE(kNoDevice, 0xFFFFFFFF),
  };
}

// Carries no state of its own; the whole input of a test is its GoldenCase.
class ChipsetGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(ChipsetGolden, MatchesTheRegisterTable) {
  // Both numbers are repeated in hex because googletest prints integers in decimal, which is hard
  // to match against a register table.
  EXPECT_EQ(GetParam().actual, GetParam().expected) << std::hex << "0x" << GetParam().actual << " vs 0x"
                                                    << GetParam().expected;
}

// Test names may hold only letters, digits and underscores and must be unique within a suite.
// "HwSeqControl::Cycle(CycleType::Read, 1)" becomes HwSeqControl_Cycle_CycleType_Read_1, followed
// by an underscore and the case index.
std::string CaseName(const ::testing::TestParamInfo<GoldenCase>& info) {
  // The case text as an identifier: runs of other characters become one underscore.
  std::string out;
  for (char ch : info.param.name) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold.
    if (std::isalnum((unsigned char)ch)) out += ch;
    else if (!out.empty() && out.back() != '_') out += '_';
  }
  // Text that ends in a bracket leaves an underscore behind; without this step the name would have
  // two in a row before the index.
  if (!out.empty() && out.back() == '_') out.pop_back();
  // The index keeps names apart when two texts differ only in punctuation. It also means that a
  // case inserted into a list renames the ones after it, which matters to a saved test filter.
  return out + "_" + std::to_string(info.index);
}

INSTANTIATE_TEST_SUITE_P(SpiController, ChipsetGolden, ::testing::ValuesIn(SpiControllerCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(FlashDescriptor, ChipsetGolden, ::testing::ValuesIn(FlashDescriptorCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(PciWindow, ChipsetGolden, ::testing::ValuesIn(PciWindowCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(ProtectionMsrs, ChipsetGolden, ::testing::ValuesIn(ProtectionMsrCases()), CaseName);
INSTANTIATE_TEST_SUITE_P(CardReader, ChipsetGolden, ::testing::ValuesIn(CardReaderCases()), CaseName);

}  // namespace
