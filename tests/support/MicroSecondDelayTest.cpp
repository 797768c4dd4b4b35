// MicroSecondDelay against a scripted PM timer: tick arithmetic, the N + 1 rule, the
// chunking of long delays and the 24-bit wrap.
#include <gtest/gtest.h>

#include "sim/hw/Bus.h"
#include "sim/hw/PmTimer.h"
#include "support/TimerLib.h"

namespace {

class MicroSecondDelayTest : public ::testing::Test {
 protected:
  sim::VirtualClock clock_;
  sim::Bus bus_{clock_};
  sim::PmTimer timer_{clock_};
  sim::ScopedBusAttach attach_{&bus_};
  void SetUp() override { timer_.Attach(bus_); }
};

struct SteppedCase {
  const char* name;
  UINTN microseconds;
  uint32_t start;
  uint32_t step;
  // Unwrapped timer value of the read at which the delay must return.
  uint64_t returns_at;
};

class SteppedDelay : public MicroSecondDelayTest, public ::testing::WithParamInterface<SteppedCase> {};

TEST_P(SteppedDelay, ReturnsAtTheFirstReadPastTheTarget) {
  const SteppedCase& c = GetParam();
  timer_.ScriptStepping(c.start, c.step);
  EXPECT_EQ(MicroSecondDelay(c.microseconds), c.microseconds);
  EXPECT_EQ(timer_.LastSteppedValue(), c.returns_at);
  // Every read but the chunk starts is followed by a pause until the last one.
  EXPECT_GT(timer_.ReadCount(), 1u);
}

// 10 us = 35 ticks (35.8 truncated): the wait ends at the read 36 ticks past the start.
// 0 us still waits for the timer to move by one tick. 2 s = 7,159,090 ticks = a remainder
// chunk of 2,964,786 ticks then one full chunk of 0x400000: each ends one tick past its
// own target, and the timer wraps inside the first chunk (start near 2^24).
INSTANTIATE_TEST_SUITE_P(
    Cases, SteppedDelay,
    ::testing::Values(SteppedCase{"TenMicroseconds", 10, 1000, 1, 1000 + 36},
                      SteppedCase{"ZeroWaitsOneTick", 0, 5000, 1, 5001},
                      SteppedCase{"ZeroAcrossWrap", 0, 0xFFFFFF, 1, 0x1000000},
                      SteppedCase{"TenMicrosecondsAcrossWrap", 10, 0xFFFFF0, 1, 0xFFFFF0 + 36},
                      SteppedCase{"TwoSecondsInChunksAcrossWrap", 2000000, 0xFFFF00, 1,
                                  // chunk 1: start S, ends at S+2964786+1; chunk 2 starts
                                  // at the next read and ends 0x400000+1 later.
                                  0xFFFF00ull + 2964787 + 1 + 0x400001}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MicroSecondDelayTest, CoarseTimerStillWaitsTheFullTimeOnAWrap) {
  // Reads 0x10000 ticks apart: a wrap inside a chunk must not end it early.
  timer_.ScriptStepping(0xFF0000, 0x10000);
  const UINTN us = 3000000;  // 10,738,635 ticks: remainder chunk + two full chunks
  MicroSecondDelay(us);
  const uint64_t ticks = us * 3579545ull / 1000000;
  const uint64_t elapsed = timer_.LastSteppedValue() - 0xFF0000;
  EXPECT_GE(elapsed, ticks + 3);
  EXPECT_LT(elapsed, ticks + 3 + 5 * 0x10000);
}

TEST_F(MicroSecondDelayTest, FreeRunningTimerWaitsAtLeastTheRequestedVirtualTime) {
  const uint64_t before = clock_.NowNs();
  MicroSecondDelay(1500);
  EXPECT_GE(clock_.NowNs() - before, 1500u * 1000u);
  EXPECT_LT(clock_.NowNs() - before, 1500u * 1000u + 10000u);
}

TEST_F(MicroSecondDelayTest, OnlyReadsTheTimerPortAndLeavesInterruptsAlone) {
  bus_.SetRecording(true);
  timer_.ScriptStepping(0, 1);
  MicroSecondDelay(10);
  for (const sim::BusAccess& a : bus_.Log()) {
    EXPECT_EQ(a.kind, sim::BusAccess::IoRead) << sim::ToString(a);
    EXPECT_EQ(a.address, sim::PmTimer::kPort);
    EXPECT_EQ(a.width, 4);
  }
  EXPECT_EQ(bus_.Log().size(), 37u);
}

}  // namespace
