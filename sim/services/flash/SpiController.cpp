/*
 * Simulates an SPI flash controller on top of a FlashPart, reached through configuration space, a
 * register block and a flash window ending at 4 GiB. Construction latches the region layout from
 * the flash descriptor, and Attach uses the result to map the window, along with the registers.
 * Register writes are stored byte by byte; one that leaves a go bit set runs the whole cycle
 * before it returns. Callers then find the outcome in the status and data registers, while the
 * cycle logs record what ran.
 */
#include "sim/services/flash/SpiController.h"

#include <algorithm>
#include <cstring>

#include "sim/services/flash/FlashDescriptor.h"

namespace sim {

using namespace spi;

namespace {
// Needs a block size that is a power of two. With 4 KiB, a sizing write of 0xFFFFFFFF is stored as
// 0xFFFFF000, which tells the caller the size.
constexpr uint32_t kBarSizeMask = ~(kRegisterBlockSize - 1);
constexpr uint16_t kIntelVendor = 0x8086;
constexpr uint16_t kSpiDeviceId = 0xA0A4;
constexpr uint16_t kLpcDeviceId = 0xA082;
constexpr uint64_t kMaxMappedBios = 16u << 20;
}  // namespace

SpiController::SpiController(const SpiControllerConfig& config, FlashPart& part)
    : PciFunction(kIntelVendor, kSpiDeviceId), config_(config), part_(part) {
  // Stored directly in the configuration bytes, so the reset values are present even when a hidden
  // controller drops every ConfigWrite.
  std::memcpy(&space_[kBar0Offset], &config_.bar0, 4);
  space_[kBiosControlOffset] = config_.top_swap ? kBiosControlTopSwap : 0;
  cap_[0] = cap_[1] = config_.capability_reset;
  Latch();
}

// The host takes ownership of the functions it is given, so it gets a small forwarder instead of
// the controller itself. The forwarder, like the bus mappings, refers to this object, which must
// outlive both host and bus use.
void SpiController::Attach(Bus& bus, PciHost& pci) {
  struct Forward final : PciFunction {
    explicit Forward(SpiController& c) : PciFunction(0, 0), c(c) {}
    uint32_t ConfigRead(uint16_t o, uint8_t w) override { return c.ConfigRead(o, w); }
    void ConfigWrite(uint16_t o, uint8_t w, uint32_t v) override { c.ConfigWrite(o, w, v); }
    SpiController& c;
  };
  pci.Add({0, kSpiDevice, kSpiFunction}, std::make_unique<Forward>(*this));
  // An LPC function added earlier is reused; otherwise one is created, so the top swap bit below
  // has a place to go.
  PciFunction* lpc = pci.Find({0, kSpiDevice, kLpcFunction});
  if (lpc == nullptr) lpc = &pci.Add({0, kSpiDevice, kLpcFunction}, std::make_unique<PciFunction>(kIntelVendor, kLpcDeviceId));
  if (config_.top_swap) lpc->Bytes()[kBiosControlOffset] |= kBiosControlTopSwap;
  const uint32_t bar = config_.bar0 & kBarMask;
  if (bar != 0 && !config_.hidden) bus.MapMmio(bar, kRegisterBlockSize, this);
  if (map_base_ != 0) bus.MapMmio(map_base_, (1ull << 32) - map_base_, &window_);
}

bool SpiController::DescriptorValid() const {
  return DescriptorDword(descriptor::kSignatureOffset) == descriptor::kSignature;
}

uint32_t SpiController::DescriptorDword(uint32_t offset) const {
  const auto& c = part_.Contents();
  // Dwords outside the part read as all ones, as erased flash would. The 64-bit sum keeps an
  // offset near the 32-bit limit from wrapping past the check.
  if ((uint64_t)offset + 4 > c.size()) return 0xFFFFFFFF;
  uint32_t v;
  std::memcpy(&v, &c[offset], 4);
  return v;
}

void SpiController::Latch() {
  const bool valid = DescriptorValid();
  const uint32_t map0 = DescriptorDword(0x14);
  // Bits 16 to 23 hold the region table's address in 16-byte units: 0x00040003 gives 0x40, so
  // region 1 is read from 0x44.
  const uint32_t region_base = ((map0 >> 16) & 0xFF) << 4;
  for (uint32_t n = 0; n < 16; ++n) regions_[n] = valid ? DescriptorDword(region_base + 4 * n) : kRegionNotInUse;
  // Applied after the descriptor so that overrides win; indexes of 16 and above are ignored.
  for (auto [index, value] : config_.region_overrides)
    if (index < 16) regions_[index] = value;

  // A region word holds its base in bits 0 to 14 and its inclusive limit in bits 16 to 30, both in
  // 4 KiB units. 0x0FFF0500 means 0x500000 to 0xFFFFFF. A limit below the base marks the region as
  // unusable.
  const uint32_t bios = regions_[config_.bios_region_alternate ? 6 : 1];
  if (valid && bios != kRegionNotInUse && ((bios >> 16) & 0x7FFF) >= (bios & 0x7FFF)) {
    bios_base_ = (bios & 0x7FFF) << 12;
    bios_limit_ = ((bios >> 16) & 0x7FFF) << 12 | 0xFFF;
  } else {
    // Without a usable BIOS region the whole part is treated as BIOS.
    bios_base_ = 0;
    bios_limit_ = part_.Size() - 1;
  }
  // The window is as large as the region, up to 16 MiB, and ends at 4 GiB: 0x500000 to 0xFFFFFF is
  // 0xB00000 bytes, so map_base_ is 0xFF500000.
  const uint64_t mapped = std::min<uint64_t>(kMaxMappedBios, (uint64_t)bios_limit_ - bios_base_ + 1);
  map_base_ = (1ull << 32) - mapped;
}

uint64_t SpiController::BiosWindow::MmioRead(uint64_t offset, uint8_t width) {
  const uint64_t mapped = (1ull << 32) - c_.map_base_;
  // Lines up the region's last byte with the last byte below 4 GiB. With a limit of 0x1FFFFFF and
  // 16 MiB mapped, the window starts at flash address 0x1000000, so only the top of a larger
  // region is visible.
  const uint64_t linear0 = (uint64_t)c_.bios_limit_ + 1 - mapped;
  uint64_t v = 0;
  const auto& contents = c_.part_.Contents();
  for (uint8_t i = 0; i < width; ++i) {
    const uint64_t a = linear0 + offset + i;
    v |= (uint64_t)(a < contents.size() ? contents[a] : 0xFF) << (8 * i);
  }
  return v;
}

// ---- Configuration space ----------------------------------------------------------

uint32_t SpiController::ConfigRead(uint16_t offset, uint8_t width) {
  if (config_.hidden) return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  return PciFunction::ConfigRead(offset, width);
}

void SpiController::ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) {
  if (config_.hidden) return;
  if (offset == kBar0Offset && width == 4) value &= kBarSizeMask;  // 4 KiB memory BAR
  PciFunction::ConfigWrite(offset, width, value);
}

// ---- Register block --------------------------------------------------------------

uint32_t SpiController::ObservedDescriptorWord() const {
  if (!DescriptorValid()) return 0xFFFFFFFF;
  // Control 0x2004 selects section 2, index 1: the second dword of the region table. The value
  // comes from the part's present contents, so it can differ from regions_, which was latched and
  // may carry overrides.
  const uint32_t section = (observe_control_ >> 12) & 7;
  const uint32_t index = (observe_control_ >> 2) & 0x3FF;
  const uint32_t map0 = DescriptorDword(0x14), map1 = DescriptorDword(0x18);
  uint32_t base;
  switch (section) {
    case 0: base = descriptor::kSignatureOffset; break;
    case 1: base = (map0 & 0xFF) << 4; break;
    case 2: base = ((map0 >> 16) & 0xFF) << 4; break;
    case 3: base = (map1 & 0xFF) << 4; break;
    default: return 0;
  }
  return DescriptorDword(base + 4 * index);
}

uint32_t SpiController::ReadDword(uint32_t offset) {
  switch (offset) {
    case kBiosRegionSelect: {
      const uint32_t bios = regions_[1];
      return (bios & 0x7FFF) | (((bios >> 16) & 0x7FFF) << 16) |
             (config_.bios_region_alternate ? kBiosRegionSelectAlternate : 0);
    }
    case kHwSeqStatus: {
      uint32_t status = hw_status_;
      // Each read uses up one pending count. With a count of 2, two reads show the in-progress
      // bit; the second clears the stored bit, so the third no longer shows it.
      if (in_progress_reads_ != 0) {
        status |= kHwStatusInProgress;
        if (--in_progress_reads_ == 0) hw_status_ &= ~kHwStatusInProgress;
      }
      if (config_.status_writes_disabled) status |= kHwStatusWritesDisabled;
      // Control shares the dword with status and occupies its upper half.
      return status | ((uint32_t)hw_control_ << 16);
    }
    case kFlashAddress: return address_;
    case kSwSeqStatus: return sw_status_ | ((uint32_t)sw_control_ << 8);
    case kPrefixOpcodes:
    case kOpcodeMenu:
    case kOpcodeMenu + 4: {
      uint32_t v;
      std::memcpy(&v, &opcodes_[offset - kPrefixOpcodes], 4);
      return v;
    }
    case kDescriptorObserveControl: return observe_control_;
    case kDescriptorObserveData: return ObservedDescriptorWord();
    case kCapabilityLower: return cap_[0];
    case kCapabilityUpper: return cap_[1];
    case kParameterTableIndex: return probe_index_;
    case kParameterTableData: {
      if (!config_.parameter_table_probe || part_.Config().sfdp.empty()) return 0xFFFFFFFF;
      uint8_t b[4];
      // The mask aligns the index to a dword within 4 KiB: 0x1237 reads from 0x234.
      part_.ReadSfdpSpace(probe_index_ & 0xFFC, b, 4);
      uint32_t v;
      std::memcpy(&v, b, 4);
      return v;
    }
    default: break;
  }
  if (offset >= kDataBuffer && offset < kDataBuffer + kDataBufferSize) {
    uint32_t v;
    std::memcpy(&v, &data_[offset - kDataBuffer], 4);
    return v;
  }
  for (uint32_t n = 0; n < kFlashRegionCount; ++n)
    if (offset == FlashRegionRegister(n)) return regions_[n];
  return 0;
}

uint64_t SpiController::MmioRead(uint64_t offset, uint8_t width) {
  // Registers are read dword by dword; a narrower read takes its bytes from the dword
  // (the status read's side effect happens once per access).
  uint64_t v = 0;
  // ~0 is not dword aligned, so the first byte always triggers a load; an aligned 8-byte read
  // loads two dwords.
  uint32_t dword_offset = ~0u, dword = 0;
  for (uint8_t i = 0; i < width; ++i) {
    const uint32_t o = (uint32_t)offset + i;
    if ((o & ~3u) != dword_offset) {
      dword_offset = o & ~3u;
      dword = ReadDword(dword_offset);
    }
    v |= (uint64_t)((dword >> (8 * (o & 3))) & 0xFF) << (8 * i);
  }
  return v;
}

// Only stores the byte; MmioWrite starts cycles once all bytes are in place. Offsets without a
// branch here are ignored.
void SpiController::WriteByte(uint32_t o, uint8_t b) {
  if (o == kHwSeqStatus) {
    hw_status_ &= ~(b & kHwStatusClear);  // write 1 to clear done and error bits
  } else if (o == kHwSeqControl || o == kHwSeqControl + 1) {
    // Replaces one byte and keeps the other: 0xAB written to the high byte of 0x1234 gives 0xAB34.
    const int shift = 8 * (o - kHwSeqControl);
    hw_control_ = (uint16_t)((hw_control_ & ~(0xFF << shift)) | (b << shift));
  } else if (o >= kFlashAddress && o < kFlashAddress + 4) {
    const int shift = 8 * (o - kFlashAddress);
    address_ = (address_ & ~(0xFFu << shift)) | ((uint32_t)b << shift);
  } else if (o >= kDataBuffer && o < kDataBuffer + kDataBufferSize) {
    data_[o - kDataBuffer] = b;
  } else if (o == kSwSeqStatus) {
    sw_status_ &= ~(b & kSwStatusClear);
  } else if (o == kSwSeqControl || o == kSwSeqControl + 1) {
    const int shift = 8 * (o - kSwSeqControl);
    sw_control_ = (uint16_t)((sw_control_ & ~(0xFF << shift)) | (b << shift));
  } else if (o >= kPrefixOpcodes && o <= kOpcodeMenuEntry7) {
    // The lock covers the prefixes, the types and the menu alike, so software then has to work
    // with the opcodes already there.
    if (!config_.opcode_menu_locked) opcodes_[o - kPrefixOpcodes] = b;
  } else if (o >= kDescriptorObserveControl && o < kDescriptorObserveControl + 4) {
    const int shift = 8 * (o - kDescriptorObserveControl);
    observe_control_ = (observe_control_ & ~(0xFFu << shift)) | ((uint32_t)b << shift);
  } else if (o >= kCapabilityLower && o < kCapabilityUpper + 4) {
    const int which = o >= kCapabilityUpper;
    const int shift = 8 * ((o - kCapabilityLower) & 3);
    cap_[which] = (cap_[which] & ~(0xFFu << shift)) | ((uint32_t)b << shift);
  } else if (o >= kParameterTableIndex && o < kParameterTableIndex + 4) {
    const int shift = 8 * (o - kParameterTableIndex);
    probe_index_ = (probe_index_ & ~(0xFFu << shift)) | ((uint32_t)b << shift);
  }
}

// All bytes are stored before the go bits are tested, so one dword write can clear old status bits
// and start a cycle with its complete control value. Data and address written earlier are used as
// they stand.
void SpiController::MmioWrite(uint64_t offset, uint8_t width, uint64_t value) {
  const uint32_t first = (uint32_t)offset, end = first + width;
  for (uint32_t o = first; o < end; ++o) WriteByte(o, (uint8_t)(value >> (8 * (o - first))));
  for (int which = 0; which < 2; ++which) {
    const uint32_t reg = which ? kCapabilityUpper : kCapabilityLower;
    // True when the write touches at least one byte of the register; the full resulting value is
    // recorded, not just the bytes written.
    if (first < reg + 4 && end > reg) cap_written_[which] = cap_[which];
  }
  // The write has to include the first control byte, so changing the high byte alone starts
  // nothing.
  if (first <= kHwSeqControl && end > kHwSeqControl && (hw_control_ & kHwControlGo)) RunHardwareCycle();
  if (first <= kSwSeqControl && end > kSwSeqControl && (sw_control_ & kSwControlGo)) RunSoftwareCycle();
}

void SpiController::RunHardwareCycle() {
  const uint8_t type = HwCycleType(hw_control_);
  const uint32_t n = HwCycleBytes(hw_control_);
  // The hook is asked before the part is touched. An error bit or pending reads in its answer
  // refuse the cycle and leave flash and data buffer unchanged; any other status lets the cycle
  // run and is reported if it succeeds.
  CycleOutcome outcome = fault ? fault(type, address_) : CycleOutcome{};
  bool refused = (outcome.status & (kHwStatusCycleError | kHwStatusAccessError)) != 0 || outcome.in_progress_reads != 0;
  uint8_t error = 0;
  if (!refused) {
    switch (type) {
      case kCycleRead:
        if ((uint64_t)address_ + n > part_.Size()) error = kHwStatusCycleError;
        else part_.Read(address_, data_.data(), n);
        break;
      case kCycleWrite:
        if ((uint64_t)address_ + n > part_.Size()) error = kHwStatusCycleError;
        else part_.Program(address_, data_.data(), n);
        break;
      case kCycleErase4K: {
        // The 4 KiB erase uses the opcode held in the lower capability register; 0 there means
        // none is set and the cycle fails.
        const uint8_t opcode = (cap_[0] >> kCapEraseOpcodeShift) & 0xFF;
        if (opcode == 0 || address_ >= part_.Size()) error = kHwStatusCycleError;
        else part_.Erase(opcode, address_);
        break;
      }
      case kCycleErase64K:
        if (address_ >= part_.Size()) error = kHwStatusCycleError;
        else part_.Erase(0xD8, address_);
        break;
      case kCycleReadSfdp: part_.ReadSfdp(address_, data_.data(), n); break;
      case kCycleReadJedecId:
        // The JEDEC ID has three bytes; buffer bytes beyond them keep their old contents.
        for (uint32_t i = 0; i < std::min<uint32_t>(n, 3); ++i) data_[i] = part_.Config().jedec[i];
        break;
      case kCycleWriteStatus:
        if (config_.status_writes_disabled) error = kHwStatusCycleError;
        else part_.WriteStatus(data_[0]);
        break;
      case kCycleReadStatus: data_[0] = part_.ReadStatus(); break;
      default: error = kHwStatusCycleError; break;
    }
  }
  uint8_t status;
  if (outcome.in_progress_reads != 0) {
    status = kHwStatusInProgress;  // ends later without the done bit
    in_progress_reads_ = outcome.in_progress_reads;
  } else if (error != 0) {
    status = error;
  } else {
    status = outcome.status;
  }
  // Done and error bits describe the latest cycle only, so the old ones are removed first.
  hw_status_ = (uint8_t)((hw_status_ & ~(kHwStatusDone | kHwStatusCycleError | kHwStatusAccessError)) | status);
  // Logged before the go bit is cleared, so the entry shows the control value that started the
  // cycle.
  hw_cycles_.push_back({type, address_, n, hw_control_, status});
  hw_control_ &= (uint16_t)~kHwControlGo;
}

void SpiController::RunSoftwareCycle() {
  const uint8_t entry = SwCycleMenuEntry(sw_control_);
  // opcodes_ starts at the prefix register, so the menu's position is taken relative to it.
  const uint8_t opcode = opcodes_[kOpcodeMenu - kPrefixOpcodes + entry];
  const uint16_t types = opcodes_[kOpcodeType - kPrefixOpcodes] | (opcodes_[kOpcodeTypeHigh - kPrefixOpcodes] << 8);
  // Two bits per menu entry: entry 3 uses bits 6 and 7, so types 0x0080 gives it type 2.
  const uint8_t type = (types >> (2 * entry)) & 3;
  // Only opcodes without an address are passed to the part; the other two types are just logged
  // and marked done.
  if (type == kOpWriteNoAddress || type == kOpReadNoAddress) part_.Command(opcode);
  sw_cycles_.push_back({opcode, type, sw_control_});
  sw_status_ = (uint8_t)((sw_status_ & ~kSwStatusInProgress) | kSwStatusDone);
  sw_control_ &= (uint16_t)~kSwControlGo;
}

}  // namespace sim
