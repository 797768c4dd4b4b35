// The POST code port 0x80: keeps every code written, at the width it was written.
#pragma once

#include <vector>

#include "sim/hw/Bus.h"

namespace sim {

class PostPort final : public IoDevice {
 public:
  static constexpr uint16_t kPort = 0x80;
  void Attach(Bus& bus) { bus.MapIo(kPort, 1, this); }
  const std::vector<uint32_t>& Codes() const { return codes_; }
  uint32_t IoRead(uint16_t, uint8_t) override { return codes_.empty() ? 0xFF : codes_.back(); }
  void IoWrite(uint16_t, uint8_t, uint32_t value) override { codes_.push_back(value); }

 private:
  std::vector<uint32_t> codes_;
};

}  // namespace sim
