// The virtual platform's clock. Nothing on the virtual platform sleeps: time moves only
// when a model or a service advances it (Stall, a pause in a busy-wait, a scripted step).
#pragma once

#include <cstdint>

namespace sim {

class VirtualClock {
 public:
  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }
  void AdvanceUs(uint64_t us) { now_ns_ += us * 1000; }

 private:
  uint64_t now_ns_ = 0;
};

}  // namespace sim
