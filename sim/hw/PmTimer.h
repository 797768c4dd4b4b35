// ACPI power-management timer: a 24-bit up-counter at 3,579,545 Hz read at port 0x1808.
// Free-running it follows the virtual clock; a script makes reads return fixed values
// (each read consumes one), for exact edge cases.
#pragma once

#include <cstdint>
#include <deque>

#include "sim/hw/Bus.h"

namespace sim {

class PmTimer final : public IoDevice {
 public:
  static constexpr uint16_t kPort = 0x1808;
  static constexpr uint64_t kFrequencyHz = 3579545;
  static constexpr uint32_t kCounterMask = 0xFFFFFF;  // 24 bits

  explicit PmTimer(VirtualClock& clock) : clock_(clock) {}
  void Attach(Bus& bus) { bus.MapIo(kPort, 4, this); }
  // Power-on state: free-running from the clock's zero, no script, no reads counted.
  void Reset() { state_ = State{}; }

  // Free-running value: ticks since the clock's zero plus an offset, modulo 2^24.
  void SetOffset(uint32_t ticks) { state_.offset = ticks; }
  // Reads return start, start+step, start+2*step, ... (modulo 2^24), for ever.
  void ScriptStepping(uint32_t start, uint32_t step);
  // Reads return the given values in order, then the timer runs free again.
  void ScriptValues(std::deque<uint32_t> values) {
    state_.values = std::move(values);
    state_.stepping = false;
  }

  uint64_t ReadCount() const { return state_.reads; }
  // Unwrapped value of the last read (stepping script only): start + n*step.
  uint64_t LastSteppedValue() const { return state_.last_unwrapped; }

  uint32_t IoRead(uint16_t port, uint8_t width) override;
  void IoWrite(uint16_t port, uint8_t width, uint32_t value) override {}

 private:
  struct State {
    uint32_t offset = 0;
    bool stepping = false;
    uint64_t next_unwrapped = 0;
    uint64_t last_unwrapped = 0;
    uint32_t step = 0;
    std::deque<uint32_t> values;
    uint64_t reads = 0;
  };

  VirtualClock& clock_;
  State state_;
};

}  // namespace sim
