// The POST code port 0x80: keeps every code written, at the width it was written; a read
// returns the last code (0xFF before any).
#pragma once

#include <vector>

#include "sim/hw/Bus.h"

namespace sim {

class PostPort final : public IoDevice {
 public:
  static constexpr uint16_t kPort = 0x80;
  void Attach(Bus& bus) { bus.MapIo(kPort, 1, this); }
  // Power-on state: no code written.
  void Reset() { state_ = State{}; }
  const std::vector<uint32_t>& Codes() const { return state_.codes; }
  uint32_t IoRead(uint16_t, uint8_t) override { return state_.codes.empty() ? 0xFF : state_.codes.back(); }
  void IoWrite(uint16_t, uint8_t, uint32_t value) override { state_.codes.push_back(value); }

 private:
  struct State {
    std::vector<uint32_t> codes;
  };
  State state_;
};

}  // namespace sim
