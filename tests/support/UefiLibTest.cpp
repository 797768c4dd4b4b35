// Configuration-table lookup, protocol notification set-up and GetVariable2 on the
// virtual platform's services.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/dxe/Platform.h"
#include "support/EntryFrame.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"

namespace {

constexpr EFI_GUID kProtocolGuid = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFC}};
// Differs from kProtocolGuid only in its last byte, 0xFD against 0xFC.
constexpr EFI_GUID kVendorGuid = {0x6A1EE763, 0xD47A, 0x43B4, {0xAA, 0xBE, 0xEF, 0x1D, 0xE2, 0xAB, 0x56, 0xFD}};

class UefiLibTest : public ::testing::Test {
 protected:
  // The test bodies reach the platform through gBS and gRT, so the service tables are handed over
  // before each one. The fixture is built anew per test, so its platform is not shared between
  // tests.
  void SetUp() override { SupportKeepServiceTables(nullptr, platform_.SystemTable()); }
  sim::Platform platform_;
};

// calls counts each run of the notification, found only the runs in which the protocol could be
// located. The gap between them reveals a run made before any interface existed.
struct NotifyCount {
  int calls = 0;
  int found = 0;
};

// EFIAPI is required because the function is called through an EFI_EVENT_NOTIFY pointer, which
// uses the ms_abi convention.
VOID EFIAPI CountNotify(EFI_EVENT, VOID* Context) {
  auto* c = static_cast<NotifyCount*>(Context);
  ++c->calls;
  VOID* iface = nullptr;
  if (!EFI_ERROR(gBS->LocateProtocol(&kProtocolGuid, nullptr, &iface))) ++c->found;
}

// With an interface already present the counts go from 1 call and 1 found to 2 and 2. Without one
// they go from 1 and 0 to 2 and 1, so the run at creation happens even when there is nothing to
// find.
TEST_F(UefiLibTest, ProtocolNotifyRunsOnceAtCreationAndOnEachLaterInstall) {
  for (bool installed_before : {true, false}) {
    SCOPED_TRACE(installed_before);
    static int interface_a, interface_b;
    EFI_HANDLE h1 = nullptr, h2 = nullptr;
    if (installed_before)
      ASSERT_EQ(gBS->InstallProtocolInterface(&h1, &kProtocolGuid, EFI_NATIVE_INTERFACE, &interface_a), EFI_SUCCESS);
    NotifyCount count;
    VOID* registration = nullptr;
    EFI_EVENT event = EfiCreateProtocolNotifyEvent(&kProtocolGuid, TPL_CALLBACK, CountNotify, &count, &registration);
    ASSERT_NE(event, nullptr);
    EXPECT_NE(registration, nullptr);
    EXPECT_EQ(count.calls, 1);
    EXPECT_EQ(count.found, installed_before ? 1 : 0);
    ASSERT_EQ(gBS->InstallProtocolInterface(&h2, &kProtocolGuid, EFI_NATIVE_INTERFACE, &interface_b), EFI_SUCCESS);
    EXPECT_EQ(count.calls, 2);
    EXPECT_EQ(count.found, installed_before ? 2 : 1);
    // The event holds the address of count, which dies at the end of this pass, so it is closed
    // before then.
    gBS->CloseEvent(event);
    if (h1) gBS->UninstallProtocolInterface(h1, &kProtocolGuid, &interface_a);
    // Both interfaces must be gone before the second pass, which expects the first notification to
    // find nothing. In that pass h1 is still null and its removal is skipped.
    gBS->UninstallProtocolInterface(h2, &kProtocolGuid, &interface_b);
  }
}

// When the registration cannot be made, no event is left behind and the notification
// never runs: the caller sees NULL.
TEST_F(UefiLibTest, ProtocolNotifyWithoutRegistrationLeavesNoEvent) {
  const size_t events = platform_.Events().LiveEvents(platform_.CurrentImage());
  platform_.Memory().FailAllocationsAfter(1, 1, sim::MemoryServices::kSiteInternal);  // the event, then not the registration
  NotifyCount count;
  VOID* registration = nullptr;
  EXPECT_EQ(EfiCreateProtocolNotifyEvent(&kProtocolGuid, TPL_CALLBACK, CountNotify, &count, &registration), nullptr);
  EXPECT_EQ(count.calls, 0);
  EXPECT_EQ(platform_.Events().LiveEvents(platform_.CurrentImage()), events);
}

TEST_F(UefiLibTest, ConfigurationTableLookupFindsTheEntryOrClearsThePointer) {
  static UINT32 table = 0x5A5A;
  // A non-null start value makes the later null check prove that a failed lookup writes the
  // pointer.
  VOID* found = reinterpret_cast<VOID*>(0x1234);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kVendorGuid, &found), EFI_NOT_FOUND);
  EXPECT_EQ(found, nullptr);
  ASSERT_EQ(gBS->InstallConfigurationTable(&kVendorGuid, &table), EFI_SUCCESS);
  EXPECT_EQ(EfiGetSystemConfigurationTable(&kVendorGuid, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &table);
}

TEST_F(UefiLibTest, GetVariable2ReadsIntoAnExactlySizedPoolBuffer) {
  const UINT8 data[5] = {1, 2, 3, 4, 5};
  // Attribute 7 is non-volatile (1) plus boot service access (2) plus runtime access (4).
  ASSERT_EQ(gRT->SetVariable(u"Probe", &kVendorGuid, 7, sizeof data, data), EFI_SUCCESS);
  // Taken after SetVariable, so that storage for the variable itself does not disturb the before
  // and after comparison.
  const size_t blocks = platform_.Memory().LivePoolBlocks();
  VOID* value = nullptr;
  UINTN size = 0;
  ASSERT_EQ(GetVariable2(u"Probe", &kVendorGuid, &value, &size), EFI_SUCCESS);
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(size, sizeof data);
  EXPECT_EQ(memcmp(value, data, sizeof data), 0);
  auto block = platform_.Memory().FindPoolBlock(value);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->size, sizeof data);
  FreePool(value);
  EXPECT_EQ(platform_.Memory().LivePoolBlocks(), blocks);
}

TEST_F(UefiLibTest, GetVariable2FailuresLeaveNoBuffer) {
  const UINT8 data[3] = {9, 9, 9};
  ASSERT_EQ(gRT->SetVariable(u"Probe", &kVendorGuid, 7, sizeof data, data), EFI_SUCCESS);
  const size_t blocks = platform_.Memory().LivePoolBlocks();

  VOID* value = reinterpret_cast<VOID*>(0x1);
  UINTN size = 77;
  EXPECT_EQ(GetVariable2(u"Missing", &kVendorGuid, &value, &size), EFI_NOT_FOUND);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(size, 0u);

  value = reinterpret_cast<VOID*>(0x1);
  // Armed only once the variable exists, so the failure falls in GetVariable2 and not in storing
  // the data.
  platform_.Memory().FailNextAllocations(1);
  EXPECT_EQ(GetVariable2(u"Probe", &kVendorGuid, &value, &size), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(platform_.Memory().LivePoolBlocks(), blocks);
}

}  // namespace
