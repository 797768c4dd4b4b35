// The security protocols as the DXE core sees them: what the start-up installs, the
// parameter rules of FileAuthentication and FileAuthenticationState, and the
// device-path policy handler's reading of CheckDevicePath.
#include "sim/services/security/SecurityModels.h"
#include "tests/security/SecurityFixture.h"
#include "uefi/ImageAuthentication.h"
#include "uefi/Platform/VerificationReady.h"

namespace sectest {
namespace {

using ProtocolsTest = SecurityDriverTest;

const std::vector<uint8_t> kUsbFile = PathBuilder().PciRoot().Pci(0x14, 0).Usb(1).File(u"\\a.efi").Path();

TEST_F(ProtocolsTest, EntryInstallsSecurityProtocolsOnOneHandleAndDeferredLoadOnAnother) {
  StartDriver();
  EXPECT_EQ(entry_status, EFI_SUCCESS);
  ASSERT_NE(security2, nullptr);
  ASSERT_NE(security, nullptr);
  ASSERT_NE(deferred, nullptr);
  UINTN count = 0;
  EFI_HANDLE* handles = nullptr;
  ASSERT_EQ(platform.Protocols().LocateHandleBuffer(ByProtocol, &gEfiSecurity2ArchProtocolGuid, nullptr, &count, &handles),
            EFI_SUCCESS);
  ASSERT_EQ(count, 1u);
  EFI_HANDLE security_handle = handles[0];
  platform.Memory().FreePool(handles);
  EXPECT_EQ(platform.Protocols().InterfaceOn(security_handle, gEfiSecurityArchProtocolGuid), security);
  EXPECT_EQ(platform.Protocols().InterfaceOn(security_handle, gEfiDeferredImageLoadProtocolGuid), nullptr);
}

TEST_F(ProtocolsTest, EntrySucceedsWhenNoAllocationDoes) {
  platform.Memory().FailNextAllocations(1000);
  StartDriver();
  platform.Memory().ClearFailurePlan();
  EXPECT_EQ(entry_status, EFI_SUCCESS);
  ASSERT_NE(security2, nullptr);
  // No handler could be registered and nothing remembered: an external image is still refused.
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_ACCESS_DENIED);
}

// Records in the image execution information table (0 without a table).
UINTN ExecutionInfoRecords(sim::Platform& platform) {
  auto* table = static_cast<const UINTN*>(platform.Tables().Find(gEfiImageSecurityDatabaseGuid));
  return table != nullptr ? *table : 0;
}

void InstallVerificationReady(sim::Platform& platform) {
  static UINT8 ready = 0;
  EFI_HANDLE handle = nullptr;
  ASSERT_EQ(platform.Protocols().InstallProtocolInterface(&handle, &gVerificationReadyProtocolGuid,
                                                          EFI_NATIVE_INTERFACE, &ready),
            EFI_SUCCESS);
}

// The verification-ready protocol installed before the driver starts raises no
// notification: the driver registers the verification handler for it all the same.
// Without a crypto service every image from outside the firmware is then refused.
TEST_F(ProtocolsTest, VerificationReadyBeforeStartSwitchesVerificationOn) {
  InstallVerificationReady(platform);
  StartDriver();
  SignalEndOfDxe();
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionInfoRecords(platform), 1u);
}

// In audit mode each registered verification handler records the image and lets it
// pass, so the records count the registrations: one for the protocol that was there at
// start, one more for each later installation.
TEST_F(ProtocolsTest, VerificationReadyBeforeStartRegistersTheHandlerOnce) {
  platform.Variables().Preload(u"AuditMode", gEfiGlobalVariableGuid, 0x06, {1});
  InstallVerificationReady(platform);
  StartDriver();
  SignalEndOfDxe();
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_SUCCESS);
  EXPECT_EQ(ExecutionInfoRecords(platform), 1u);
  InstallVerificationReady(platform);
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_SUCCESS);
  EXPECT_EQ(ExecutionInfoRecords(platform), 3u);
}

// Verification switched on while the handler table cannot grow is not lost: images are
// refused until the handler can be registered, and it is registered before the next one.
TEST_F(ProtocolsTest, VerificationWithoutRoomInTheTableIsRegisteredBeforeTheNextImage) {
  platform.Memory().FailNextAllocations(1000);
  StartDriver();
  SignalEndOfDxe();
  InstallVerificationReady(platform);
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionInfoRecords(platform), 0u);
  platform.Memory().ClearFailurePlan();
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_ACCESS_DENIED);
  EXPECT_EQ(ExecutionInfoRecords(platform), 1u) << "the verification handler ran";
}

TEST_F(ProtocolsTest, VerificationStaysOffUntilTheVerificationReadyProtocolAppears) {
  StartDriver();
  SignalEndOfDxe();
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_SUCCESS);
  EXPECT_EQ(ExecutionInfoRecords(platform), 0u);
}

TEST_F(ProtocolsTest, FileAuthenticationNeedsAPathOrABuffer) {
  StartDriver();
  EXPECT_EQ(security2->FileAuthentication(security2, nullptr, nullptr, 0, FALSE), EFI_INVALID_PARAMETER);
}

TEST_F(ProtocolsTest, ConnectPolicyQueryRunsOnlyThePolicyAndNeverDefers) {
  sim::DevicePathPolicy policy(platform);
  sim::MeasurementServices measurement(platform);
  StartDriver();
  EXPECT_EQ(Load(kUsbFile, nullptr), EFI_SUCCESS);  // before EndOfDxe, from outside the firmware
  EXPECT_EQ(policy.Calls(), std::vector<std::vector<uint8_t>>{kUsbFile});
  EXPECT_TRUE(DeferredPaths().empty());
  EXPECT_TRUE(measurement.Calls().empty());

  policy.SetAnswer(kUsbFile, EFI_SUCCESS, DEVICE_PATH_POLICY_REFUSE);
  EXPECT_EQ(Load(kUsbFile, nullptr), EFI_SECURITY_VIOLATION);
}

struct PolicyCase {
  const char* name;
  EFI_STATUS status;
  UINT32 result;
  EFI_STATUS expected;
};

class DevicePathPolicyAnswers : public SecurityDriverTest, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(DevicePathPolicyAnswers, OnlySuccessWithResultOneRefuses) {
  const PolicyCase& c = GetParam();
  sim::DevicePathPolicy policy(platform);
  sim::MeasurementServices measurement(platform);
  policy.SetAnswer(kUsbFile, c.status, c.result);
  StartDriver();
  SignalEndOfDxe();  // external images are allowed now
  EXPECT_EQ(LoadImageFrom(kUsbFile), c.expected);
  // A refusal stops the dispatch before the measurement handler.
  EXPECT_EQ(measurement.Count(sim::MeasurementServices::Call::kPeImage), c.expected == EFI_SUCCESS ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DevicePathPolicyAnswers,
    ::testing::Values(PolicyCase{"Refuse", EFI_SUCCESS, 1, EFI_SECURITY_VIOLATION},
                      PolicyCase{"ResultTwo", EFI_SUCCESS, 2, EFI_SUCCESS},
                      PolicyCase{"ResultZero", EFI_SUCCESS, 0, EFI_SUCCESS},
                      PolicyCase{"WarningWithResultOne", EFI_WARN_STALE_DATA, 1, EFI_SUCCESS},
                      PolicyCase{"ErrorWithResultOne", EFI_DEVICE_ERROR, 1, EFI_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtocolsTest, MissingPolicyLetsPathsPassAndIsLookedUpAgainLater) {
  StartDriver();
  SignalEndOfDxe();
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_SUCCESS);
  sim::DevicePathPolicy policy(platform);
  policy.SetDefault(EFI_SUCCESS, DEVICE_PATH_POLICY_REFUSE);
  EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_SECURITY_VIOLATION);
}

TEST_F(ProtocolsTest, FileAuthenticationStateAnswersFromThePathAlone) {
  sim::DevicePathPolicy policy(platform);
  policy.SetDefault(EFI_SUCCESS, DEVICE_PATH_POLICY_REFUSE);
  StartDriver();
  EXPECT_EQ(security->FileAuthenticationState(security, 0, AsPath(kUsbFile)), EFI_SUCCESS);
  EXPECT_EQ(security->FileAuthenticationState(security, 0, nullptr), EFI_INVALID_PARAMETER);
  // No handler serves the authentication-state operation.
  EXPECT_TRUE(policy.Calls().empty());
}

}  // namespace
}  // namespace sectest
