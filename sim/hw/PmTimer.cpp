#include "sim/hw/PmTimer.h"

namespace sim {

void PmTimer::ScriptStepping(uint32_t start, uint32_t step) {
  stepping_ = true;
  next_unwrapped_ = start;
  step_ = step;
  values_.clear();
}

uint32_t PmTimer::IoRead(uint16_t port, uint8_t width) {
  ++reads_;
  uint32_t value;
  if (stepping_) {
    last_unwrapped_ = next_unwrapped_;
    value = (uint32_t)(next_unwrapped_ & 0xFFFFFF);
    next_unwrapped_ += step_;
  } else if (!values_.empty()) {
    value = values_.front() & 0xFFFFFF;
    values_.pop_front();
  } else {
    unsigned __int128 ticks = (unsigned __int128)clock_.NowNs() * kFrequencyHz / 1000000000u;
    value = (uint32_t)((uint64_t)ticks + offset_) & 0xFFFFFF;
  }
  // Only the port's first byte lane is modelled; a narrower read sees the low bytes.
  return port == kPort ? value : value >> (8 * (port - kPort));
}

}  // namespace sim
