// Cache flush by line when the processor supports it, whole cache otherwise.
#include <gtest/gtest.h>

#include "sim/hw/Bus.h"
#include "support/CpuLib.h"

namespace {

// Runs the cache flush and interrupt helpers against a simulated bus that records their effects.
// The flush tests set CPUID leaf 1 first, since it decides the path taken. Members are declared in
// dependency order: clock, bus, attachment.
class CacheFlushTest : public ::testing::Test {
 protected:
  sim::VirtualClock clock_;
  sim::Bus bus_{clock_};
  sim::ScopedBusAttach attach_{&bus_};
  // EBX bits 8 to 15 hold the line size in 8-byte units, and EDX bit 19 announces CLFLUSH.
  void WithClflush(uint32_t line_units) { bus_.SetCpuid(1, 0, 0, line_units << 8, 0, 1u << 19); }
};

TEST_F(CacheFlushTest, FlushesEveryLineTouchingTheRange) {
  WithClflush(8);  // 64-byte lines
  EXPECT_EQ(WriteBackInvalidateDataCacheRange(reinterpret_cast<VOID*>(0x1030), 0x60),
            reinterpret_cast<VOID*>(0x1030));
  EXPECT_EQ(bus_.FlushedLines(), (std::vector<uint64_t>{0x1000, 0x1040, 0x1080}));
  EXPECT_EQ(bus_.FullCacheFlushes(), 0u);
}

TEST_F(CacheFlushTest, RangeAtTheTopOfTheAddressSpaceEnds) {
  WithClflush(8);
  // Start plus length wraps to 0 here, so a loop comparing addresses with that end would go wrong.
  WriteBackInvalidateDataCacheRange(reinterpret_cast<VOID*>(~0ull - 0x7F), 0x80);
  EXPECT_EQ(bus_.FlushedLines(), (std::vector<uint64_t>{~0ull - 0x7F, ~0ull - 0x3F}));
}

TEST_F(CacheFlushTest, WithoutLineFlushTheWholeCacheIsFlushed) {
  bus_.SetCpuid(1, 0, 0, 8u << 8, 0, 0);
  WriteBackInvalidateDataCacheRange(reinterpret_cast<VOID*>(0x1000), 0x1000);
  EXPECT_TRUE(bus_.FlushedLines().empty());
  EXPECT_EQ(bus_.FullCacheFlushes(), 1u);
}

TEST(InterruptState, SaveAndRestore) {
  sim::VirtualClock clock;
  sim::Bus bus{clock};
  sim::ScopedBusAttach attach{&bus};
  for (bool initially : {true, false}) {
    bus.SetInterruptsEnabled(initially ? TRUE : FALSE);
    BOOLEAN saved = SaveAndDisableInterrupts();
    EXPECT_EQ(saved != 0, initially);
    EXPECT_FALSE(bus.InterruptsEnabledFlag());
    SetInterruptState(saved);
    EXPECT_EQ(bus.InterruptsEnabledFlag(), initially);
  }
}

}  // namespace
