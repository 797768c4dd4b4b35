// The PM timer and the POST port models at their ports.
#include <gtest/gtest.h>

#include "sim/hw/Bus.h"
#include "sim/hw/PmTimer.h"
#include "sim/hw/PostPort.h"

namespace {

TEST(PmTimerModel, CountsAt3579545HzAndWrapsAt24Bits) {
  sim::VirtualClock clock;
  sim::Bus bus{clock};
  sim::PmTimer timer{clock};
  timer.Attach(bus);
  clock.AdvanceNs(1'000'000'000);
  EXPECT_EQ(bus.IoRead(0x1808, 4), 3579545u) << "one second";
  timer.SetOffset(0xFFFFFF);
  // 3579545 + (2^24 - 1) wraps to one less than the count itself.
  EXPECT_EQ(bus.IoRead(0x1808, 4), 3579544u) << "wrapped at 2^24";
  timer.SetOffset(0x800000);
  // 0x800000 + 0x369E99 stays below 2^24, so nothing wraps here.
  EXPECT_EQ(bus.IoRead(0x1808, 4), 0xB69E99u) << "bit 23 counts";
}

TEST(PostPortModel, KeepsEveryCodeWrittenToPort0x80) {
  sim::VirtualClock clock;
  sim::Bus bus{clock};
  sim::PostPort post;
  post.Attach(bus);
  bus.IoWrite(0x80, 1, 0x12);
  bus.IoWrite(0x80, 2, 0x3456);
  // A two-byte write is kept as one code, and a one-byte read then returns its low byte.
  EXPECT_EQ(post.Codes(), (std::vector<uint32_t>{0x12, 0x3456}));
  EXPECT_EQ(bus.IoRead(0x80, 1), 0x56u);
  post.Reset();
  EXPECT_TRUE(post.Codes().empty());
}

}  // namespace
