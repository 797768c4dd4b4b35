#include "sim/hw/PmTimer.h"

namespace sim {

void PmTimer::ScriptStepping(uint32_t start, uint32_t step) {
  state_.stepping = true;
  state_.next_unwrapped = start;
  state_.step = step;
  state_.values.clear();
}

uint32_t PmTimer::IoRead(uint16_t port, uint8_t width) {
  State& s = state_;
  ++s.reads;
  uint32_t value;
  if (s.stepping) {
    s.last_unwrapped = s.next_unwrapped;
    value = (uint32_t)(s.next_unwrapped & kCounterMask);
    s.next_unwrapped += s.step;
  } else if (!s.values.empty()) {
    value = s.values.front() & kCounterMask;
    s.values.pop_front();
  } else {
    unsigned __int128 ticks = (unsigned __int128)clock_.NowNs() * kFrequencyHz / 1000000000u;
    value = (uint32_t)((uint64_t)ticks + s.offset) & kCounterMask;
  }
  // Only the port's first byte lane is modelled; a narrower read sees the low bytes.
  return port == kPort ? value : value >> (8 * (port - kPort));
}

}  // namespace sim
