/*
 * Models a SPI controller as a PCI function, a memory-mapped register block and a read-only view
 * of the BIOS region below 4 GiB. Reset reads the descriptor from the flash part and latches the
 * region registers and the BIOS range, so the descriptor must be in the contents by then. Register
 * writes are stored byte by byte; a write that leaves a go bit set then runs the whole cycle
 * before it returns. Hardware cycles pass between the data buffer and the part, while software
 * cycles pass on opcodes without an address. Both kinds are logged.
 */
#include "sim/hw/SpiController.h"

#include <algorithm>
#include <cstring>

#include "sim/hw/FlashDescriptor.h"

namespace sim {

using namespace spiregs;

namespace {
// A larger BIOS region shows only its last 16 MiB in the window.
constexpr uint64_t kMaxMappedBios = 16u << 20;

// The separate case for width 4 avoids a shift by 32, which is undefined.
constexpr uint32_t AllOnes(uint8_t width) { return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
}  // namespace

SpiController::SpiController(const SpiControllerConfig& config, FlashPart& part)
    : PciFunction(kVendorId, kDeviceId), config_(config), part_(part) {
  Reset();
}

// Latch must come last because it writes into the state cleared just above it. The cycle logs and
// the record of capability writes are not part of that state and survive.
void SpiController::Reset() {
  space_.fill(0);
  std::memcpy(&space_[0], &kVendorId, 2);
  std::memcpy(&space_[2], &kDeviceId, 2);
  std::memcpy(&space_[kBar0], &config_.bar0, 4);
  space_[kBiosControl] = config_.top_swap ? kBiosControlTopSwap : 0;
  state_ = State{};
  state_.capability[0] = state_.capability[1] = config_.capability_reset;
  Latch();
}

void SpiController::Attach(Bus& bus, PciHost& pci) {
  // The host owns its functions through unique_ptr, so it gets this small forwarder and not the
  // controller itself. The controller must therefore outlive the host's use of it. The forwarder's
  // own space_ stays unused by the accessors, so Bytes() on the function found in the host does
  // not show the controller's registers.
  struct Forward final : PciFunction {
    explicit Forward(SpiController& c) : PciFunction(0, 0), c(c) {}
    uint32_t ConfigRead(uint16_t o, uint8_t w) override { return c.ConfigRead(o, w); }
    void ConfigWrite(uint16_t o, uint8_t w, uint32_t v) override { c.ConfigWrite(o, w, v); }
    SpiController& c;
  };
  pci.Add({0, kPciDevice, kPciFunction}, std::make_unique<Forward>(*this));
  // An LPC function that was added earlier is kept and only gets the top-swap bit. Adding one at
  // this address after Attach would replace it and lose the bit.
  PciFunction* lpc = pci.Find({0, kPciDevice, kLpcPciFunction});
  if (lpc == nullptr)
    lpc = &pci.Add({0, kPciDevice, kLpcPciFunction}, std::make_unique<PciFunction>(kVendorId, kLpcDeviceId));
  if (config_.top_swap) lpc->Bytes()[kBiosControl] |= kBiosControlTopSwap;
  // The register block is mapped once, at the configured BAR0. Later configuration writes to BAR0
  // change the stored value but do not move the mapping.
  const uint32_t bar = config_.bar0 & kBar0AddressMask;
  if (bar != 0 && !config_.hidden) bus.MapMmio(bar, kRegisterBlockSize, this);
  // Stays mapped for a hidden controller too, since hiding affects configuration space and the
  // register block.
  if (state_.map_base != 0) bus.MapMmio(state_.map_base, (1ull << 32) - state_.map_base, &window_);
}

bool SpiController::DescriptorValid() const {
  return DescriptorDword(descriptor::kSignatureOffset) == descriptor::kSignature;
}

uint32_t SpiController::DescriptorDword(uint32_t offset) const {
  const auto& c = part_.Contents();
  // Past the end reads like erased flash, so a part too small to hold the signature counts as
  // having no descriptor.
  if ((uint64_t)offset + 4 > c.size()) return 0xFFFFFFFF;
  uint32_t v;
  std::memcpy(&v, &c[offset], 4);
  return v;
}

// Turns the descriptor into the region registers, the BIOS range and the window base. Later
// changes to the flash contents do not alter these until the next Reset.
void SpiController::Latch() {
  using namespace descriptor;
  const bool valid = DescriptorValid();
  const uint32_t map0 = DescriptorDword(kMap0Offset);
  // The map word holds the section base in 16-byte units: 0x04 in bits 23:16 gives offset 0x40.
  const uint32_t region_base = ((map0 >> kRegionBaseShift) & kSectionBaseMask) << kSectionBaseUnitShift;
  for (uint32_t n = 0; n < kFlashRegionCount; ++n)
    state_.regions[n] = valid ? DescriptorDword(region_base + 4 * n) : kRegionNotInUse;
  // Overrides come after the descriptor values and so win over them, also when there is no valid
  // descriptor. Indexes beyond the register count are skipped.
  for (auto [index, value] : config_.region_overrides)
    if (index < kFlashRegionCount) state_.regions[index] = value;

  const uint32_t bios = state_.regions[config_.bios_region_alternate ? kBiosRegionAlternateIndex : kBiosRegionIndex];
  const uint32_t base = bios & kRegionBaseMask, limit = (bios >> kRegionLimitShift) & kRegionLimitMask;
  // A limit equal to the base is a region of one unit; a limit below it marks an unused one.
  // Without a usable BIOS region the whole part serves as the range, and overrides alone cannot
  // change that when the signature is absent.
  if (valid && bios != kRegionNotInUse && limit >= base) {
    state_.bios_base = base << kRegionUnitShift;
    // The register names the last unit of the region, so the low bits are filled with ones to
    // reach its last byte.
    state_.bios_limit = limit << kRegionUnitShift | ((1u << kRegionUnitShift) - 1);
  } else {
    state_.bios_base = 0;
    state_.bios_limit = part_.Size() - 1;
  }
  // The limit is inclusive, hence the + 1. A BIOS range of 0x500000 to 0xFFFFFF is 0xB00000 bytes
  // and gives a window base of 0xFF500000.
  const uint64_t mapped = std::min<uint64_t>(kMaxMappedBios, (uint64_t)state_.bios_limit - state_.bios_base + 1);
  state_.map_base = (1ull << 32) - mapped;
}

uint64_t SpiController::BiosWindow::MmioRead(uint64_t offset, uint8_t width) {
  const uint64_t mapped = (1ull << 32) - c_.state_.map_base;
  // The end of the BIOS range always sits just below 4 GiB. For a range of 0 to 0x1FFFFFF, 16 MiB
  // are mapped and window offset 0 reads flash address 0x1000000.
  const uint64_t linear0 = (uint64_t)c_.state_.bios_limit + 1 - mapped;
  uint64_t v = 0;
  const auto& contents = c_.part_.Contents();
  for (uint8_t i = 0; i < width; ++i) {
    // Bytes come straight from the contents, so the window keeps working while the part is busy.
    const uint64_t a = linear0 + offset + i;
    v |= (uint64_t)(a < contents.size() ? contents[a] : 0xFF) << (8 * i);
  }
  return v;
}

// ---- Configuration space ----------------------------------------------------------

uint32_t SpiController::ConfigRead(uint16_t offset, uint8_t width) {
  // A hidden controller reads like an empty slot.
  if (config_.hidden) return AllOnes(width);
  return PciFunction::ConfigRead(offset, width);
}

void SpiController::ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) {
  if (config_.hidden) return;
  // Writing all ones therefore reads back the address mask, which is how software sizes a BAR.
  if (offset == kBar0 && width == 4) value &= kBar0AddressMask;
  PciFunction::ConfigWrite(offset, width, value);
}

// ---- Register block --------------------------------------------------------------

uint32_t SpiController::ObservedDescriptorWord() const {
  using namespace descriptor;
  // Reads the live flash contents, not the values latched at Reset.
  if (!DescriptorValid()) return 0xFFFFFFFF;
  const uint32_t section = (state_.observe_control >> kObserveSectionShift) & kObserveSectionMask;
  const uint32_t index = (state_.observe_control >> kObserveIndexShift) & kObserveIndexMask;
  const uint32_t map0 = DescriptorDword(kMap0Offset), map1 = DescriptorDword(kMap1Offset);
  uint32_t base;
  switch (section) {
    // This section starts at the signature, so index 0 gives the signature and index 1 map word 0.
    case kObserveSectionMap: base = kSignatureOffset; break;
    case kObserveSectionComponent: base = (map0 & kSectionBaseMask) << kSectionBaseUnitShift; break;
    case kObserveSectionRegion:
      base = ((map0 >> kRegionBaseShift) & kSectionBaseMask) << kSectionBaseUnitShift;
      break;
    case kObserveSectionMaster: base = (map1 & kSectionBaseMask) << kSectionBaseUnitShift; break;
    default: return 0;
  }
  return DescriptorDword(base + 4 * index);
}

// Takes a dword-aligned offset, which MmioRead ensures. Offsets without a register read as 0.
uint32_t SpiController::ReadDword(uint32_t offset) {
  switch (offset) {
    case kBiosRegionSelect: {
      const uint32_t bios = state_.regions[kBiosRegionIndex];
      return (bios & kRegionBaseMask) | (((bios >> kRegionLimitShift) & kRegionLimitMask) << kRegionLimitShift) |
             (config_.bios_region_alternate ? kBiosRegionSelectAlternate : 0);
    }
    case kHwSeqStatus: {
      uint32_t status = state_.hw_status;
      // The local copy is taken before the stored bit is cleared, so the read that ends the
      // countdown still shows in-progress. With a count of 2, two reads show the bit and the third
      // does not.
      if (state_.in_progress_reads != 0) {
        status |= kHwStatusInProgress;
        if (--state_.in_progress_reads == 0) state_.hw_status &= ~kHwStatusInProgress;
      }
      if (config_.status_writes_disabled) status |= kHwStatusWritesDisabled;
      // Status and control share one dword, so a read of the control register alone also advances
      // the countdown above.
      return status | ((uint32_t)state_.hw_control << 8 * (kHwSeqControl - kHwSeqStatus));
    }
    case kFlashAddress: return state_.address;
    case kSwSeqStatus: return state_.sw_status | ((uint32_t)state_.sw_control << 8 * (kSwSeqControl - kSwSeqStatus));
    // Prefix opcodes, opcode types and the opcode menu live in one byte array indexed from the
    // prefix register.
    case kPrefixOpcodes:
    case kOpcodeMenu:
    case kOpcodeMenu + 4: {
      uint32_t v;
      std::memcpy(&v, &state_.opcodes[offset - kPrefixOpcodes], 4);
      return v;
    }
    case kDescriptorObserveControl: return state_.observe_control;
    case kDescriptorObserveData: return ObservedDescriptorWord();
    case kCapabilityLower: return state_.capability[0];
    case kCapabilityUpper: return state_.capability[1];
    case kParameterTableIndex: return state_.probe_index;
    case kParameterTableData: {
      // All ones tells the prober that there is no table to read.
      if (!config_.parameter_table_probe || part_.Config().sfdp.empty()) return 0xFFFFFFFF;
      uint8_t b[4];
      part_.ReadSfdpSpace(state_.probe_index & kParameterTableIndexMask, b, 4);
      uint32_t v;
      std::memcpy(&v, b, 4);
      return v;
    }
    default: break;
  }
  if (offset >= kDataBuffer && offset < kDataBuffer + kDataBufferSize) {
    uint32_t v;
    std::memcpy(&v, &state_.data[offset - kDataBuffer], 4);
    return v;
  }
  // The region registers are read-only: WriteByte has no branch for them, so writes are dropped.
  for (uint32_t n = 0; n < kFlashRegionCount; ++n)
    if (offset == FlashRegionOffset(n)) return state_.regions[n];
  return 0;
}

uint64_t SpiController::MmioRead(uint64_t offset, uint8_t width) {
  // Registers are read dword by dword; a narrower read takes its bytes from the dword
  // (the status read's side effect happens once per access).
  uint64_t v = 0;
  // The start value is not a multiple of 4, so it matches no aligned offset and the first byte
  // always loads its dword.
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

namespace {
// Replaces byte `byte` of a register value.
template <typename T>
T WithByte(T reg, uint32_t byte, uint8_t b) {
  // Putting 0xAB into byte 1 of 0x1234 gives 0xAB34.
  const int shift = 8 * byte;
  return (T)((reg & ~((T)0xFF << shift)) | ((T)b << shift));
}
}  // namespace

// Only stores the byte; starting a cycle is left to MmioWrite, which acts once the whole access is
// in place.
void SpiController::WriteByte(uint32_t o, uint8_t b) {
  State& s = state_;
  if (o == kHwSeqStatus) {
    // Ones written to these bits clear them, zeros leave them as they are, and other bits of the
    // byte are ignored.
    s.hw_status &= ~(b & kHwStatusWriteOneToClear);
  } else if (o == kHwSeqControl || o == kHwSeqControl + 1) {
    s.hw_control = WithByte(s.hw_control, o - kHwSeqControl, b);
  } else if (o >= kFlashAddress && o < kFlashAddress + 4) {
    s.address = WithByte(s.address, o - kFlashAddress, b);
  } else if (o >= kDataBuffer && o < kDataBuffer + kDataBufferSize) {
    s.data[o - kDataBuffer] = b;
  } else if (o == kSwSeqStatus) {
    s.sw_status &= ~(b & kSwStatusDone);
  } else if (o == kSwSeqControl || o == kSwSeqControl + 1) {
    s.sw_control = WithByte(s.sw_control, o - kSwSeqControl, b);
  } else if (o >= kPrefixOpcodes && o < kOpcodeMenu + kOpcodeMenuEntries) {
    // With the menu locked the write is dropped silently, and reads go on returning the old
    // opcodes.
    if (!config_.opcode_menu_locked) s.opcodes[o - kPrefixOpcodes] = b;
  } else if (o >= kDescriptorObserveControl && o < kDescriptorObserveControl + 4) {
    s.observe_control = WithByte(s.observe_control, o - kDescriptorObserveControl, b);
  } else if (o >= kCapabilityLower && o < kCapabilityUpper + 4) {
    const int which = o >= kCapabilityUpper;
    s.capability[which] = WithByte(s.capability[which], (o - kCapabilityLower) & 3, b);
  } else if (o >= kParameterTableIndex && o < kParameterTableIndex + 4) {
    s.probe_index = WithByte(s.probe_index, o - kParameterTableIndex, b);
  }
}

void SpiController::MmioWrite(uint64_t offset, uint8_t width, uint64_t value) {
  const uint32_t first = (uint32_t)offset, end = first + width;
  // All bytes are stored before any cycle starts, so an access covering the control register and
  // its neighbours runs with the new values.
  for (uint32_t o = first; o < end; ++o) WriteByte(o, (uint8_t)(value >> (8 * (o - first))));
  for (int which = 0; which < 2; ++which) {
    const uint32_t reg = which ? kCapabilityUpper : kCapabilityLower;
    // Records the complete register after the write, even when the access covered just part of it.
    if (first < reg + 4 && end > reg) cap_written_[which] = state_.capability[which];
  }
  // The access must include the first byte of the control register. A write to its second byte
  // alone changes the fields without starting a cycle.
  if (first <= kHwSeqControl && end > kHwSeqControl && (state_.hw_control & kHwControlGo)) RunHardwareCycle();
  if (first <= kSwSeqControl && end > kSwSeqControl && (state_.sw_control & kSwControlGo)) RunSoftwareCycle();
}

void SpiController::RunHardwareCycle() {
  State& s = state_;
  const uint8_t type = HwControlType(s.hw_control);
  const uint32_t n = HwControlBytes(s.hw_control);
  // The hook decides before the part is touched. An error status or an in-progress count from it
  // suppresses the command; otherwise the command runs and the hook's status is what gets
  // reported.
  CycleOutcome outcome = fault ? fault(type, s.address) : CycleOutcome{};
  bool refused = (outcome.status & (kHwStatusCycleError | kHwStatusAccessError)) != 0 || outcome.in_progress_reads != 0;
  uint8_t error = 0;
  if (!refused) {
    switch (type) {
      case kCycleRead:
        if ((uint64_t)s.address + n > part_.Size()) error = kHwStatusCycleError;
        else part_.Read(s.address, s.data.data(), n);
        break;
      // The part's result is not looked at: a program or erase ignored because of protection or a
      // busy phase still ends with the normal status, so software has to read back to notice.
      case kCycleWrite:
        if ((uint64_t)s.address + n > part_.Size()) error = kHwStatusCycleError;
        else part_.Program(s.address, s.data.data(), n);
        break;
      case kCycleErase4K: {
        // The opcode comes from the lower capability register, which software can rewrite. Zero is
        // a cycle error, while an opcode the part does not know is ignored without one.
        const uint8_t opcode = (s.capability[0] >> kCapabilityEraseOpcodeShift) & kCapabilityEraseOpcodeMask;
        if (opcode == 0 || s.address >= part_.Size()) error = kHwStatusCycleError;
        else part_.Erase(opcode, s.address);
        break;
      }
      case kCycleErase64K:
        if (s.address >= part_.Size()) error = kHwStatusCycleError;
        else part_.Erase(FlashPart::kOpcodeErase64K, s.address);
        break;
      case kCycleReadSfdp: part_.ReadSfdp(s.address, s.data.data(), n); break;
      case kCycleReadJedecId:
        // The identifier has three bytes; data bytes beyond them keep their earlier values.
        for (uint32_t i = 0; i < std::min<uint32_t>(n, 3); ++i) s.data[i] = part_.Config().jedec[i];
        break;
      case kCycleWriteStatus:
        if (config_.status_writes_disabled) error = kHwStatusCycleError;
        else part_.WriteStatus(s.data[0]);
        break;
      // Stores one byte whatever count was asked for, and uses up one of the part's busy reads.
      case kCycleReadStatus: s.data[0] = part_.ReadStatus(); break;
      default: error = kHwStatusCycleError; break;
    }
  }
  uint8_t status;
  // An in-progress outcome takes precedence over the rest. The switch was skipped for a refused
  // cycle, so error is then 0 and the hook's status is used.
  if (outcome.in_progress_reads != 0) {
    status = kHwStatusInProgress;  // ends later without the done bit
    s.in_progress_reads = outcome.in_progress_reads;
  } else if (error != 0) {
    status = error;
  } else {
    status = outcome.status;
  }
  // Results of the previous cycle are removed first, so old done or error bits do not mix with the
  // new ones.
  s.hw_status = (uint8_t)((s.hw_status & ~(kHwStatusDone | kHwStatusCycleError | kHwStatusAccessError)) | status);
  // Logged before the go bit is cleared, so the recorded control value still contains it.
  hw_cycles_.push_back({type, s.address, n, s.hw_control, status});
  s.hw_control &= (uint16_t)~kHwControlGo;
}

void SpiController::RunSoftwareCycle() {
  State& s = state_;
  const uint8_t entry = SwControlEntry(s.sw_control);
  // The control register selects a menu entry, and the opcode sent is whatever the menu holds
  // there at this moment.
  const uint8_t opcode = s.opcodes[kOpcodeMenu - kPrefixOpcodes + entry];
  // The type register packs one field per menu entry, the lowest bits belonging to entry 0.
  const uint16_t types = s.opcodes[kOpcodeType - kPrefixOpcodes] | (s.opcodes[kOpcodeType + 1 - kPrefixOpcodes] << 8);
  const uint8_t type = (types >> (kOpcodeTypeBits * entry)) & kOpcodeTypeMask;
  // Opcodes whose type carries an address do not reach the part. They are still logged and finish
  // with the done bit.
  if (type == kOpcodeWriteNoAddress || type == kOpcodeReadNoAddress) part_.Command(opcode);
  sw_cycles_.push_back({opcode, type, s.sw_control});
  s.sw_status |= kSwStatusDone;
  s.sw_control &= (uint16_t)~kSwControlGo;
}

}  // namespace sim
