// The board data protocol: an interface whose first member points at the board data
// buffer, in which the flash driver's board hook stores the platform byte.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/Platform/BoardData.h"

namespace sim {

class Platform;

class BoardData {
 public:
  BoardData();
  void Install(Platform& platform);
  BOARD_DATA_PROTOCOL* Protocol() { return &protocol_; }
  uint8_t PlatformByte() const { return buffer_[BOARD_DATA_PLATFORM_CONFIG_OFFSET]; }
  bool Written() const { return buffer_[BOARD_DATA_PLATFORM_CONFIG_OFFSET] != kUnwritten; }
  static constexpr uint8_t kUnwritten = 0xA5;

 private:
  std::vector<uint8_t> buffer_;
  BOARD_DATA_PROTOCOL protocol_{};
};

}  // namespace sim
