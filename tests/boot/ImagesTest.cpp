// The drivers' host images: each load is a fresh image with its own globals, and the
// entry frame of every deliverable runs on the platform's system table.
#include <gtest/gtest.h>

#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/loader/HostImage.h"

namespace {

// Loads driver images through HostImage and reads their globals back with SupportState, before or
// after the entry point runs. To run an entry, a test needs a Platform for the image handle and
// system table, a Bus on that platform's clock attached to the image, and RunGuarded around the
// call.
const char* const kDrivers[] = {"SerialFlashDriver", "PlatformPolicyDriver", "ImageSecurityDriver",
                                "VellmoorBootDriver"};

TEST(HostImages, EveryDeliverableExportsOnlyWhatTheLoaderNeeds) {
  for (const char* name : kDrivers) {
    SCOPED_TRACE(name);
    sim::HostImage image(sim::HostImage::PathOf(name));
    EXPECT_NE(image.Entry(), nullptr);
    HOST_SUPPORT_STATE state = image.SupportState();
    EXPECT_EQ(state.SystemTable, nullptr);  // zeroed at load
    EXPECT_EQ(state.BootServices, nullptr);
  }
}

TEST(HostImages, TwoLoadsOfOneDriverKeepSeparateGlobals) {
  sim::Platform platform;
  sim::Bus bus(platform.Clock());
  sim::HostImage first(sim::HostImage::PathOf("VellmoorBootDriver"));
  sim::HostImage second(sim::HostImage::PathOf("VellmoorBootDriver"));
  first.AttachBus(&bus);
  second.AttachBus(&bus);
  // Starts at a code other than the expected one, so an entry that never delivers a status cannot
  // pass. RunGuarded's own result only says whether the guarded call went through.
  EFI_STATUS status = EFI_NOT_STARTED;
  ASSERT_TRUE(platform.RunGuarded([&] { status = first.Entry()(platform.CoreImageHandle(), platform.SystemTable()); }));
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_EQ(first.SupportState().SystemTable, platform.SystemTable());
  EXPECT_EQ(first.SupportState().BootServices, platform.BootServices());
  EXPECT_EQ(first.SupportState().RuntimeServices, platform.RuntimeServices());
  // The second image was loaded and attached but never entered; if the two loads shared globals,
  // the first one's table pointer would show up here.
  EXPECT_EQ(second.SupportState().SystemTable, nullptr);
}

// UEFI 1.10 firmware: the gate refuses before any start-up step has kept a table.
TEST(HostImages, VellmoorRefusesAnEfi110SystemTableWithoutTouchingAGlobal) {
  sim::Platform platform;
  sim::Bus bus(platform.Clock());
  platform.SetSystemTableRevision(0x00010010);
  sim::HostImage image(sim::HostImage::PathOf("VellmoorBootDriver"));
  image.AttachBus(&bus);
  // Holds the number of live pool blocks, despite its name. An equal count after the refusal shows
  // that the entry left no allocation behind.
  const size_t protocols_before = platform.Memory().LivePoolBlocks();
  EFI_STATUS status = EFI_SUCCESS;
  ASSERT_TRUE(platform.RunGuarded([&] { status = image.Entry()(platform.CoreImageHandle(), platform.SystemTable()); }));
  EXPECT_EQ(status, EFI_INCOMPATIBLE_VERSION);
  HOST_SUPPORT_STATE state = image.SupportState();
  EXPECT_EQ(state.SystemTable, nullptr);
  EXPECT_EQ(state.BootServices, nullptr);
  EXPECT_EQ(state.RuntimeServices, nullptr);
  EXPECT_EQ(state.DxeServices, nullptr);
  EXPECT_EQ(state.HobList, nullptr);
  EXPECT_EQ(platform.Memory().LivePoolBlocks(), protocols_before);
}

TEST(HostImages, TheSupportStepsKeepTheHobList) {
  sim::Platform platform;
  sim::Bus bus(platform.Clock());
  sim::HobBuilder hobs;
  hobs.AddCpu(39, 16);
  // The list has to be installed before the entry runs. The later check compares addresses, so the
  // driver must keep this very list and not a copy.
  void* list = platform.InstallHobList(hobs);
  sim::HostImage image(sim::HostImage::PathOf("PlatformPolicyDriver"));
  image.AttachBus(&bus);
  ASSERT_TRUE(platform.RunGuarded([&] { image.Entry()(platform.CoreImageHandle(), platform.SystemTable()); }));
  EXPECT_EQ(image.SupportState().HobList, list);
}

TEST(HostImages, AMissingImageIsAClearError) {
  try {
    sim::HostImage image("/nonexistent/NoSuchDriver.so");
    FAIL() << "loaded a missing image";
  } catch (const std::runtime_error& e) {
    // The message must name the path, so that a failed load can be traced to its file.
    EXPECT_NE(std::string(e.what()).find("/nonexistent/NoSuchDriver.so"), std::string::npos);
  }
}

}  // namespace
