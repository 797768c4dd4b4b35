/*
 * Layers scripted misbehaviour over ordinary PCI configuration storage. Writes reach the storage
 * unchanged; only the values returned by reads are altered, and the log keeps what the driver saw.
 */
#include "sim/hw/CardReader.h"

#include <algorithm>
#include <cstring>

namespace sim {

using namespace cardreader;

CardReader::CardReader(Behaviour behaviour) : PciFunction(kVendorId, kDeviceId), behaviour_(behaviour) {}

void CardReader::Reset() {
  space_.fill(0);
  std::memcpy(&space_[0], &kVendorId, 2);
  std::memcpy(&space_[2], &kDeviceId, 2);
  // Clears the written flag, so a silent NoResponse device answers again until the next vendor
  // register write.
  state_ = State{};
}

static bool VendorRegister(uint16_t offset) { return offset >= kVendorRegisters || offset == kCommand; }

uint32_t CardReader::ConfigRead(uint16_t offset, uint8_t width) {
  uint32_t v = PciFunction::ConfigRead(offset, width);
  if (behaviour_ == Behaviour::NoResponse && state_.written) {
    // Width 4 is separate because shifting by 32 is undefined; width 2 gives 0xFFFF.
    v = width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
  } else if (offset == kCommand && width == 4) {
    if (behaviour_ != Behaviour::NeverReady) v = kCommandDone;  // the written command is done
  } else if (offset == kLinkControl && width == 4 && behaviour_ == Behaviour::Mismatch) {
    // A stored 0x5F reads back as 0x50.
    v &= ~kMismatchClearedBits;
  }
  if (VendorRegister(offset)) accesses_.push_back({false, offset, v});
  return v;
}

void CardReader::ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) {
  // Offsets match exactly, so a byte access at 0xE9 is not logged.
  if (VendorRegister(offset)) {
    accesses_.push_back({true, offset, value});
    state_.written = true;
  }
  PciFunction::ConfigWrite(offset, width, value);
}

uint32_t CardReader::Writes() const {
  return (uint32_t)std::count_if(accesses_.begin(), accesses_.end(), [](const Access& a) { return a.write; });
}

}  // namespace sim
