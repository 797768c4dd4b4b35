// The board's platform configuration byte: one read-only byte of memory at 0xFE41057F.
#pragma once

#include <cstdint>

#include "sim/hw/Bus.h"

namespace sim {

class PlatformConfigByte final : public MmioDevice {
 public:
  static constexpr uint64_t kAddress = 0xFE41057F;

  explicit PlatformConfigByte(uint8_t value) : reset_value_(value), state_{value} {}
  void Attach(Bus& bus) { bus.MapMmio(kAddress, 1, this); }
  // Power-on state: the value the board gives.
  void Reset() { state_ = State{reset_value_}; }
  void Set(uint8_t value) { state_.value = value; }

  uint64_t MmioRead(uint64_t offset, uint8_t width) override { return state_.value; }
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override {}

 private:
  struct State {
    uint8_t value;
  };
  uint8_t reset_value_;
  State state_;
};

}  // namespace sim
