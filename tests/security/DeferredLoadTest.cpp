// Deferral of images from outside the firmware: refused and remembered before EndOfDxe,
// allowed and marked after it, listed (and compacted) by GetImageInfo, and the halt when
// one is loaded before the SMM environment is locked.
#include "sim/services/security/SecurityModels.h"
#include "tests/security/SecurityFixture.h"

namespace sectest {
namespace {

using DeferredLoadTest = SecurityDriverTest;

const std::vector<uint8_t> kPathA = PathBuilder().PciRoot().Pci(0x14, 0).Usb(1).File(u"\\a.efi").Path();
const std::vector<uint8_t> kPathB = PathBuilder().PciRoot().Pci(0x14, 0).Usb(2).File(u"\\b.efi").Path();
// A node shorter than its header: not a valid device path.
const std::vector<uint8_t> kBrokenPath = PathBuilder().PciRoot().Raw(4, 4, 2).End().Bytes();

TEST_F(DeferredLoadTest, BeforeEndOfDxeExternalImagesAreRefusedAndRememberedOnce) {
  StartDriver();
  EXPECT_EQ(Load(kPathA, &pe_, true), EFI_ACCESS_DENIED);
  std::vector<uint8_t> copy_of_a = kPathA;  // same bytes, another buffer
  EXPECT_EQ(Load(copy_of_a, &pe_, false), EFI_ACCESS_DENIED);
  EXPECT_EQ(Load(kPathB, &pe_, false), EFI_ACCESS_DENIED);
  std::vector<bool> boot_options;
  EXPECT_EQ(DeferredPaths(&boot_options), (std::vector<std::vector<uint8_t>>{kPathA, kPathB}));
  // The boot policy of the first refusal is kept.
  EXPECT_EQ(boot_options, (std::vector<bool>{true, false}));
}

TEST_F(DeferredLoadTest, AfterEndOfDxeImagesAreAllowedAndLoadedOnesDroppedOnlyAtIndexZero) {
  StartDriver();
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_ACCESS_DENIED);
  EXPECT_EQ(LoadImageFrom(kPathB), EFI_ACCESS_DENIED);
  SignalEndOfDxe();
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_SUCCESS);  // A is marked loaded

  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  VOID* img = nullptr;
  UINTN size = 0;
  BOOLEAN bo = FALSE;
  ASSERT_EQ(deferred->GetImageInfo(deferred, 1, &path, &img, &size, &bo), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(path, kPathB.data(), kPathB.size()), 0);  // index 1 compacts nothing
  EFI_DEVICE_PATH_PROTOCOL* held = path;
  ASSERT_EQ(deferred->GetImageInfo(deferred, 0, &path, &img, &size, &bo), EFI_SUCCESS);
  EXPECT_EQ(path, held);  // A dropped; B answered, the list's own copy
  EXPECT_EQ(deferred->GetImageInfo(deferred, 1, &path, &img, &size, &bo), EFI_NOT_FOUND);
  // The boot manager loads B through the path it was handed.
  EXPECT_EQ(security2->FileAuthentication(security2, held, pe_.data(), pe_.size(), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(DeferredPaths().empty());
}

TEST_F(DeferredLoadTest, PathHandedOutStaysReadableAfterCompactionDropsItsEntry) {
  StartDriver();
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_ACCESS_DENIED);
  EFI_DEVICE_PATH_PROTOCOL* held = nullptr;
  VOID* img = nullptr;
  UINTN size = 0;
  BOOLEAN bo = FALSE;
  ASSERT_EQ(deferred->GetImageInfo(deferred, 0, &held, &img, &size, &bo), EFI_SUCCESS);
  SignalEndOfDxe();
  // The boot manager loads A through the pointer it was handed; the next index-0 call drops A.
  EXPECT_EQ(security2->FileAuthentication(security2, held, pe_.data(), pe_.size(), FALSE), EFI_SUCCESS);
  EXPECT_TRUE(DeferredPaths().empty());
  // The caller may still use its pointer: the dropped copy is not freed (freed pool is
  // poisoned, so a read of it would stop the test under the address sanitizer).
  EXPECT_EQ(std::memcmp(held, kPathA.data(), kPathA.size()), 0);
}

TEST_F(DeferredLoadTest, GetImageInfoRefusesNullArgumentsAndIndexesPastTheEnd) {
  StartDriver();
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_ACCESS_DENIED);
  EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
  VOID* img = nullptr;
  UINTN size = 0;
  BOOLEAN bo = FALSE;
  EXPECT_EQ(deferred->GetImageInfo(nullptr, 0, &path, &img, &size, &bo), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, nullptr, &img, &size, &bo), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, nullptr, &size, &bo), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, &img, nullptr, &bo), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, &img, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 1, &path, &img, &size, &bo), EFI_NOT_FOUND);
  EXPECT_EQ(deferred->GetImageInfo(deferred, 0, &path, &img, &size, &bo), EFI_SUCCESS);
}

TEST_F(DeferredLoadTest, AnInvalidPathIsNeverTakenForARememberedImage) {
  StartDriver();
  EXPECT_EQ(LoadImageFrom(kBrokenPath), EFI_ACCESS_DENIED);  // refused, nothing to remember
  EXPECT_TRUE(DeferredPaths().empty());
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_ACCESS_DENIED);
  SignalEndOfDxe();
  EXPECT_EQ(LoadImageFrom(kBrokenPath), EFI_SUCCESS);
  // A was not marked by the unrelated load and survives compaction.
  EXPECT_EQ(DeferredPaths(), std::vector<std::vector<uint8_t>>{kPathA});
}

TEST_F(DeferredLoadTest, WithoutMemoryTheImageIsRefusedAndNotRemembered) {
  StartDriver();
  platform.Memory().FailNextAllocations(1);
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_ACCESS_DENIED);
  platform.Memory().ClearFailurePlan();
  EXPECT_TRUE(DeferredPaths().empty());
}

// The status code reported before the halt, with its caller.
struct StatusCodeSeen {
  EFI_STATUS_CODE_TYPE type;
  EFI_STATUS_CODE_VALUE value;
  UINT32 instance;
  EFI_GUID caller;
  bool data;
};
std::vector<StatusCodeSeen> gSeen;
EFI_STATUS EFIAPI RecordStatusCode(EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value, UINT32 Instance,
                                   const EFI_GUID* CallerId, EFI_STATUS_CODE_DATA* Data) {
  gSeen.push_back({Type, Value, Instance, CallerId ? *CallerId : EFI_GUID{}, Data != nullptr});
  return EFI_SUCCESS;
}

TEST_F(DeferredLoadTest, LoadBetweenEndOfDxeAndSmmLockHaltsAfterTheStatusCode) {
  gSeen.clear();
  status_codes_->Register(RecordStatusCode, TPL_HIGH_LEVEL);
  StartDriver();
  SignalEndOfDxe();
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_SUCCESS);
  EXPECT_THROW(sim::InstallSmmReadyToLock(platform), sim::PlatformHalted);
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].type, 0x90000002u);
  EXPECT_EQ(gSeen[0].value, 0x03050007u);
  EXPECT_EQ(gSeen[0].instance, 0u);
  EXPECT_TRUE(gSeen[0].caller == gImageSecurityDriverFileGuid);
  EXPECT_FALSE(gSeen[0].data);
  status_codes_->Unregister(RecordStatusCode);
}

TEST_F(DeferredLoadTest, NoHaltWithoutALateLoadOrAfterTheLock) {
  StartDriver();
  SignalEndOfDxe();
  sim::InstallSmmReadyToLock(platform);  // nothing loaded since EndOfDxe
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_SUCCESS);
  sim::InstallSmmReadyToLock(platform);  // the notification closed itself
  EXPECT_TRUE(status_codes_->Records().empty());
}

TEST_F(DeferredLoadTest, LateLoadWithoutSmmLockDoesNotHalt) {
  StartDriver();
  SignalEndOfDxe();
  EXPECT_EQ(LoadImageFrom(kPathA), EFI_SUCCESS);
  EXPECT_EQ(LoadImageFrom(kPathB), EFI_SUCCESS);
  SignalReadyToBoot();
  EXPECT_TRUE(status_codes_->Records().empty());
}

}  // namespace
}  // namespace sectest
