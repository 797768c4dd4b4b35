// The entry frame: order of the support steps, the driver's own steps and the module
// entry; start-up failures ignored; clean-up only after a failed module entry; the
// revision gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/EntryFrame.h"
#include "support/Globals.h"
#include "support/HobLib.h"

namespace {

// Drives ProcessDriverEntry with stub steps, an entry and a clean-up that append their names to
// one shared trace. The stubs take no test context, so the statuses they return and the trace they
// fill are globals that must be set before each call. The tests then compare the whole trace,
// which checks order, omissions and repeats at once.
std::vector<std::string> gTrace;
EFI_STATUS gStepStatus[2];
EFI_STATUS gEntryStatus;

// Records a different name when the globals do not match St, so a wrong order fails the trace
// comparison.
EFI_STATUS StepA(EFI_HANDLE, EFI_SYSTEM_TABLE* St) {
  // The support steps have already kept the service tables.
  gTrace.push_back(gST == St && gBS == St->BootServices && gRT == St->RuntimeServices ? "A" : "A-before-tables");
  return gStepStatus[0];
}
EFI_STATUS StepB(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  gTrace.push_back("B");
  return gStepStatus[1];
}
EFI_STATUS Entry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  gTrace.push_back("entry");
  return gEntryStatus;
}
VOID Cleanup(EFI_HANDLE, EFI_SYSTEM_TABLE*) { gTrace.push_back("cleanup"); }

constexpr STARTUP_STEP kSteps[] = {StepA, StepB};

struct FrameCase {
  const char* name;
  bool has_cleanup;
  EFI_STATUS step_a, step_b, entry;
  std::vector<std::string> trace;
};

class EntryFrameOrder : public ::testing::TestWithParam<FrameCase> {
 protected:
  // The service table globals outlive a test. Without the reset, pointers kept by an earlier case
  // could make a later one pass, or break the null checks of the gate test.
  void SetUp() override {
    gTrace.clear();
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
    st_.Hdr.Revision = EFI_2_00_SYSTEM_TABLE_REVISION;
    st_.BootServices = &bs_;
    st_.RuntimeServices = &rt_;
  }
  EFI_BOOT_SERVICES bs_{};
  EFI_RUNTIME_SERVICES rt_{};
  EFI_SYSTEM_TABLE st_{};
};

TEST_P(EntryFrameOrder, RunsStepsThenEntryAndCleansUpOnlyOnFailure) {
  const FrameCase& c = GetParam();
  gStepStatus[0] = c.step_a;
  gStepStatus[1] = c.step_b;
  gEntryStatus = c.entry;
  // A required revision of 0 lets the table through, and the 2 is the length of kSteps, which must
  // change with it.
  const DRIVER_ENTRY_FRAME frame = {0, kSteps, 2, Entry, c.has_cleanup ? Cleanup : nullptr};
  // The result is the entry's status alone: with EFI_NOT_FOUND from step A and success from the
  // entry, the frame returns EFI_SUCCESS.
  EXPECT_EQ(ProcessDriverEntry(&frame, reinterpret_cast<EFI_HANDLE>(0x1000), &st_), c.entry);
  EXPECT_EQ(gTrace, c.trace);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EntryFrameOrder,
    ::testing::Values(
        FrameCase{"AllSucceed", true, EFI_SUCCESS, EFI_SUCCESS, EFI_SUCCESS, {"A", "B", "entry"}},
        FrameCase{"FailingStepsDoNotStopTheEntry", true, EFI_NOT_FOUND, EFI_OUT_OF_RESOURCES, EFI_SUCCESS,
                  {"A", "B", "entry"}},
        FrameCase{"FailedEntryRunsCleanup", true, EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES,
                  {"A", "B", "entry", "cleanup"}},
        FrameCase{"FailedEntryWithoutCleanup", false, EFI_SUCCESS, EFI_SUCCESS, EFI_DEVICE_ERROR,
                  {"A", "B", "entry"}},
        // A warning is not a failure.
        FrameCase{"WarningIsNotFailure", true, EFI_SUCCESS, EFI_SUCCESS, EFI_WARN_DELETE_FAILURE,
                  {"A", "B", "entry"}}),
    [](const auto& info) { return std::string(info.param.name); });

struct GateCase {
  UINT32 revision;
  bool runs;
};

// Uses the fixture for its tables only. No parameter exists in a TEST_F, so GetParam must not be
// called here.
TEST_F(EntryFrameOrder, RevisionGateRefusesOldFirmwareBeforeAnythingRuns) {
  // The major version is in the upper 16 bits. 0x0001FFFF is the largest value below the 2.00
  // minimum and 0x00020000 equals it, so the pair pins an inclusive limit.
  const GateCase cases[] = {{0x00010010, false}, {EFI_1_10_SYSTEM_TABLE_REVISION, false}, {0x0001FFFF, false},
                            {0x00020000, true},  {0x0002001E, true}};
  for (const GateCase& c : cases) {
    SCOPED_TRACE(c.revision);
    // Called by hand because the framework runs it once per test, not once per loop pass.
    SetUp();
    gStepStatus[0] = gStepStatus[1] = gEntryStatus = EFI_SUCCESS;
    st_.Hdr.Revision = c.revision;
    const DRIVER_ENTRY_FRAME frame = {EFI_2_00_SYSTEM_TABLE_REVISION, kSteps, 2, Entry, Cleanup};
    EFI_STATUS status = ProcessDriverEntry(&frame, nullptr, &st_);
    if (c.runs) {
      EXPECT_EQ(status, EFI_SUCCESS);
      EXPECT_EQ(gTrace, (std::vector<std::string>{"A", "B", "entry"}));
      EXPECT_EQ(gST, &st_);
    } else {
      EXPECT_EQ(status, EFI_INCOMPATIBLE_VERSION);
      EXPECT_TRUE(gTrace.empty());
      // Null globals show that the gate comes before the support steps too, not just before the
      // driver's own.
      EXPECT_EQ(gST, nullptr);
      EXPECT_EQ(gBS, nullptr);
      EXPECT_EQ(gRT, nullptr);
    }
  }
}

}  // namespace
