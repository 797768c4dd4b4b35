// A halt thrown through an image's (ms_abi) frame into host code that has clean-up work
// on the unwinding path. This file is built optimised and without sanitizers in every
// build (see CMakeLists.txt), the way the release build lays out such a caller: called
// directly, the caller would keep its values in RSI/RDI across the call, which the
// unwinder does not restore; through sim::CallImage it keeps nothing there.
#include <gtest/gtest.h>

#include "sim/hw/Bus.h"
#include "sim/loader/ImageCall.h"
#include "uefi/Base.h"

namespace {

typedef VOID(EFIAPI* IMAGE_NOTIFY)(VOID* Context);

// The platform's side: the halt (as Bus::DeadLoop), a System V function that is free to
// use RSI and RDI before it throws.
[[gnu::noinline]] void Halt(volatile int* scratch) {
  for (int i = 0; i < 4; ++i) scratch[i] = i;
  throw sim::PlatformHalted();
}

// The image's side.
[[gnu::noinline]] VOID EFIAPI HaltingNotification(VOID* Context) { Halt(static_cast<volatile int*>(Context)); }

// A dispatcher like the platform's event dispatch: a scope guard puts state back when the
// notification ends, also when it ends by a halt.
struct PutBack {
  int* target;
  int value;
  ~PutBack() { *target = value; }
};

[[gnu::noinline]] void Dispatch(IMAGE_NOTIFY notify, int* target, int value, VOID* context) {
  for (int i = 0; i < 2; ++i) {
    PutBack guard{target, value + i};
    sim::CallImage(notify, context);
  }
}

TEST(ImageCall, AHaltUnwindsThroughTheCallersCleanUp) {
  volatile int scratch[4] = {};
  int state = 0;
  EXPECT_THROW(Dispatch(HaltingNotification, &state, 5, const_cast<int*>(scratch)), sim::PlatformHalted);
  EXPECT_EQ(state, 5);
}

}  // namespace
