// The handler table, reached inside the driver: the measurement tail whatever the
// registration order, growth, eligibility by operation and buffer, warnings and errors,
// handlers registered during a dispatch, and the clean-up of a failed entry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "security/SecurityDriver.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "support/EntryFrame.h"
#include "tests/common/DevicePathBuilder.h"

// These stand outside the unnamed namespace on purpose: declared inside it, they would name
// different functions, local to this file and without a definition.
EFI_STATUS SecurityStartupSequence(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);
VOID SecurityStartupCleanup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

// Handlers are plain functions without a context argument, so they report through gTrace and take
// their result from gStatus.
std::vector<std::string> gTrace;
EFI_STATUS gStatus[8];
bool gRegisterDuringCall = false;

// Each N is a separate function that traces as "hN" and returns gStatus[N], so N must stay below
// 8, the size of that array.
template <int N>
EFI_STATUS EFIAPI Handler(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) {
  gTrace.push_back("h" + std::to_string(N));
  return gStatus[N];
}
EFI_STATUS EFIAPI Registering(UINT32, const EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, BOOLEAN) {
  gTrace.push_back("registering");
  if (gRegisterDuringCall) {
    // Cleared before registering, so that only one call adds a handler.
    gRegisterDuringCall = false;
    RegisterSecurityHandler(Handler<7>, AUTH_OP_VERIFY_IMAGE);
  }
  return EFI_SUCCESS;
}

const std::vector<uint8_t> kPath = testpath::PathBuilder().PciRoot().Pci(2, 0).Path();
uint8_t gBuffer[16];

class DispatchTest : public ::testing::Test {
 protected:
  // The globals outlive a test, so old traces and statuses are reset first. The service tables are
  // set before a test registers anything, since growing the handler table allocates pool.
  void SetUp() override {
    gTrace.clear();
    for (auto& s : gStatus) s = EFI_SUCCESS;
    image_ = platform_.Protocols().CreatePermanentHandle();
    scope_ = std::make_unique<sim::Platform::ImageScope>(platform_, image_);
    SupportKeepServiceTables(image_, platform_.SystemTable());
  }
  // Empties the handler table, which is not part of the fixture and would otherwise carry handlers
  // into the next test. It has to work when startup never ran, and also a second time after the
  // clean-up test has called it itself.
  void TearDown() override { SecurityStartupCleanup(image_, platform_.SystemTable()); }

  EFI_STATUS Dispatch(UINT32 op, bool with_buffer) {
    return ExecuteSecurityHandlers(op, 0, testpath::AsPath(kPath), with_buffer ? gBuffer : nullptr,
                                   with_buffer ? sizeof(gBuffer) : 0, FALSE);
  }

  // The order of these members matters: bus_ takes the clock of platform_, attach_ points at bus_,
  // and scope_ refers to platform_. Destruction runs in reverse, so each goes before what it uses.
  sim::Platform platform_;
  sim::Bus bus_{platform_.Clock()};
  sim::ScopedBusAttach attach_{&bus_};
  EFI_HANDLE image_ = nullptr;
  std::unique_ptr<sim::Platform::ImageScope> scope_;
};

constexpr UINT32 kMeasure = AUTH_OP_IMAGE_REQUIRED | AUTH_OP_MEASURE_IMAGE;
constexpr UINT32 kVerify = AUTH_OP_IMAGE_REQUIRED | AUTH_OP_VERIFY_IMAGE;
// Without AUTH_OP_IMAGE_REQUIRED, a handler with this mask also runs when there is no buffer.
constexpr UINT32 kPolicy = AUTH_OP_VERIFY_IMAGE | AUTH_OP_CONNECT_POLICY;
// Reaches handlers with the three masks above, but not one registered for
// AUTH_OP_AUTHENTICATION_STATE.
constexpr UINT32 kAll = 0x0F;

TEST_F(DispatchTest, MeasurementHandlersRunLastWhateverTheRegistrationOrder) {
  RegisterSecurityHandler(Handler<1>, kMeasure);
  RegisterSecurityHandler(Handler<2>, kVerify);
  RegisterSecurityHandler(Handler<3>, kMeasure);
  RegisterSecurityHandler(Handler<4>, kVerify);
  RegisterSecurityHandler(Handler<5>, kPolicy);
  EXPECT_EQ(Dispatch(kAll, true), EFI_SUCCESS);
  // Handlers 1 and 3 measure and form the tail. The others go in ahead of it, and both groups keep
  // their order of registration.
  EXPECT_EQ(gTrace, (std::vector<std::string>{"h2", "h4", "h5", "h1", "h3"}));
}

TEST_F(DispatchTest, TableGrowsAndKeepsItsOrder) {
  std::vector<std::string> expected_front, expected_tail;
  for (int i = 0; i < 40; ++i) {
    // True for 0, 3, ... 39, so 14 handlers go to the tail and 26 to the front. Mixing them makes
    // the table grow while it has entries in both parts.
    bool measure = i % 3 == 0;
    ASSERT_EQ(RegisterSecurityHandler(measure ? Handler<1> : Handler<2>, measure ? kMeasure : kVerify), EFI_SUCCESS);
    (measure ? expected_tail : expected_front).push_back(measure ? "h1" : "h2");
  }
  expected_front.insert(expected_front.end(), expected_tail.begin(), expected_tail.end());
  EXPECT_EQ(Dispatch(kAll, true), EFI_SUCCESS);
  EXPECT_EQ(gTrace, expected_front);
}

TEST_F(DispatchTest, HandlerThatCannotBeStoredIsRefusedAndTheTableKept) {
  // Sixteen entries fill the table, so the next registration needs a larger one, and that
  // allocation is made to fail.
  for (int i = 0; i < 16; ++i) RegisterSecurityHandler(Handler<1>, kVerify);
  platform_.Memory().FailNextAllocations(1);
  EXPECT_EQ(RegisterSecurityHandler(Handler<2>, kMeasure), EFI_OUT_OF_RESOURCES);
  platform_.Memory().ClearFailurePlan();
  EXPECT_EQ(Dispatch(kAll, true), EFI_SUCCESS);
  EXPECT_EQ(gTrace, std::vector<std::string>(16, "h1"));
  // The same registration now succeeds, so the failed growth did not leave the table stuck.
  EXPECT_EQ(RegisterSecurityHandler(Handler<2>, kMeasure), EFI_SUCCESS);
}

TEST_F(DispatchTest, WarningsGoOnAndTheFirstErrorEndsTheWalk) {
  RegisterSecurityHandler(Handler<1>, kVerify);
  RegisterSecurityHandler(Handler<2>, kVerify);
  RegisterSecurityHandler(Handler<3>, kMeasure);
  // A warning is nonzero but not an error. The walk goes on, and the caller gets EFI_SUCCESS, not
  // the warning.
  gStatus[1] = EFI_WARN_STALE_DATA;
  EXPECT_EQ(Dispatch(kAll, true), EFI_SUCCESS);
  EXPECT_EQ(gTrace, (std::vector<std::string>{"h1", "h2", "h3"}));
  gTrace.clear();
  // The measuring handler sits behind the refusal, so it does not run.
  gStatus[2] = EFI_ACCESS_DENIED;
  EXPECT_EQ(Dispatch(kAll, true), EFI_ACCESS_DENIED);
  EXPECT_EQ(gTrace, (std::vector<std::string>{"h1", "h2"}));
}

struct EligibilityCase {
  const char* name;
  UINT32 operation;
  bool buffer;
  std::vector<std::string> trace;
};

class Eligibility : public DispatchTest, public ::testing::WithParamInterface<EligibilityCase> {};

TEST_P(Eligibility, HandlersServeTheirOperationsWithOrWithoutABuffer) {
  RegisterSecurityHandler(Handler<1>, kPolicy);
  RegisterSecurityHandler(Handler<2>, kVerify);
  RegisterSecurityHandler(Handler<3>, kMeasure);
  RegisterSecurityHandler(Handler<4>, AUTH_OP_AUTHENTICATION_STATE);
  EXPECT_EQ(Dispatch(GetParam().operation, GetParam().buffer), EFI_SUCCESS);
  EXPECT_EQ(gTrace, GetParam().trace);
}

// A handler runs if it shares a bit with the operation and, where its mask has
// AUTH_OP_IMAGE_REQUIRED, a buffer is given. With the verify bit and no buffer, h2 matches but
// needs an image, so only h1 runs. If no handler is eligible, the result is still EFI_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Cases, Eligibility,
    ::testing::Values(EligibilityCase{"ImageLoad", 0x0F, true, {"h1", "h2", "h3"}},
                      EligibilityCase{"ConnectPolicy", 0x0F, false, {"h1"}},
                      EligibilityCase{"AuthenticationState", 0x10, false, {"h4"}},
                      EligibilityCase{"MeasureOnly", AUTH_OP_MEASURE_IMAGE, true, {"h3"}},
                      EligibilityCase{"VerifyBitWithoutBuffer", AUTH_OP_VERIFY_IMAGE, false, {"h1"}},
                      EligibilityCase{"MeasureBitWithoutBuffer", AUTH_OP_MEASURE_IMAGE, false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The new handler verifies, so it goes in ahead of h3 and moves it from slot 1 to slot 2. A walk
// that kept the count of two from its start would run h7 and miss h3, so the count must be read
// again after each call.
TEST_F(DispatchTest, HandlerRegisteredDuringADispatchRunsInIt) {
  RegisterSecurityHandler(Registering, kVerify);
  RegisterSecurityHandler(Handler<3>, kMeasure);
  gRegisterDuringCall = true;
  EXPECT_EQ(Dispatch(kAll, true), EFI_SUCCESS);
  EXPECT_EQ(gTrace, (std::vector<std::string>{"registering", "h7", "h3"}));
}

TEST_F(DispatchTest, NoPathAndNoBufferIsInvalidEvenWithAnEmptyTable) {
  // The arguments are checked before the table, so having no handlers does not turn this call into
  // a success.
  EXPECT_EQ(ExecuteSecurityHandlers(kAll, 0, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Dispatch(kAll, true), EFI_SUCCESS);
}

TEST_F(DispatchTest, CleanupClosesTheStartupEventsAndFreesItsPool) {
  // A baseline, so that only events the startup adds are expected to go.
  size_t events_before = platform_.Events().LiveEvents(image_);
  SecurityStartupSequence(image_, platform_.SystemTable());
  EXPECT_GT(platform_.Events().LiveEvents(image_), events_before);
  EXPECT_GT(platform_.Memory().LivePoolBlocks(image_), 0u);
  SecurityStartupCleanup(image_, platform_.SystemTable());
  EXPECT_EQ(platform_.Events().LiveEvents(image_), events_before);
  EXPECT_EQ(platform_.Memory().LivePoolBlocks(image_), 0u);
  EXPECT_EQ(Dispatch(kAll, true), EFI_SUCCESS);  // the table is empty again
  EXPECT_TRUE(gTrace.empty());
}

}  // namespace
