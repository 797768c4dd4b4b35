#include "firmware-tests/app/SecurityChecks.h"

#include "firmware-tests/app/FirmwareTestProtocols.h"
#include "firmware-tests/app/VolumePaths.h"
#include "uefi/Platform/DevicePathPolicy.h"
#include "uefi/Protocol/DeferredImageLoad.h"

namespace FirmwareTest {
namespace {

// Files of the application's volume used as test images (never started here).
constexpr const CHAR16* kDeferredFile = u"SerialFlashDriver.efi";
constexpr const CHAR16* kRefusedFile = u"PlatformPolicyDriver.efi";
constexpr const CHAR16* kAllowedFile = u"VellmoorBootDriver.efi";

EFI_BOOT_SERVICES* BootServicesOf(const CheckContext& Context) { return Context.SystemTable->BootServices; }

constinit FilePath gDeferred = {};
constinit FilePath gRefused = {};
constinit FilePath gAllowed = {};

// ---- The test's device-path policy: refuses gRefused, passes every other path ----------

EFI_STATUS EFIAPI CheckDevicePath(DEVICE_PATH_POLICY_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                  UINT32* Result) {
  if (Result == nullptr) return EFI_INVALID_PARAMETER;
  const UINTN Size = DevicePath != nullptr ? PathSize(DevicePath) : 0;
  *Result = (Size != 0 && Size == gRefused.Size && SameBytes(DevicePath, gRefused.Bytes, Size))
                ? DEVICE_PATH_POLICY_REFUSE
                : 0;
  return EFI_SUCCESS;
}

constinit DEVICE_PATH_POLICY_PROTOCOL gPolicy = {1, CheckDevicePath};

VOID EFIAPI NoNotify(EFI_EVENT Event, VOID* Context) {}

// ---- Checks ------------------------------------------------------------------------------

// Before the driver has seen end of DXE, an image from the disk is refused.
CheckResult CheckDeferredRefused(const CheckContext& Context, const void*) {
  if (!BuildFilePath(Context, kDeferredFile, gDeferred)) return Fail("no-path");
  return Expect(LoadFrom(Context, gDeferred), EFI_ACCESS_DENIED, "load-status");
}

// ... and listed by the driver's deferred image load protocol. The firmware may have an
// instance of its own: every instance is asked.
CheckResult CheckDeferredListed(const CheckContext& Context, const void*) {
  EFI_BOOT_SERVICES* BootServices = BootServicesOf(Context);
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &gEfiDeferredImageLoadProtocolGuid, nullptr, &Count,
                                                 &Handles)))
    return Fail("no-protocol");
  UINT64 Found = 0, Listed = 0;
  for (UINTN H = 0; H < Count; ++H) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[H], &gEfiDeferredImageLoadProtocolGuid, &Interface))) continue;
    auto* Deferred = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(Interface);
    for (UINTN Index = 0; Index < 64; ++Index) {
      EFI_DEVICE_PATH_PROTOCOL* Path = nullptr;
      VOID* Image = nullptr;
      UINTN Size = 0;
      BOOLEAN BootOption = FALSE;
      if (Deferred->GetImageInfo(Deferred, Index, &Path, &Image, &Size, &BootOption) != EFI_SUCCESS) break;
      ++Listed;
      const UINTN PathBytes = PathSize(Path);
      if (PathBytes == gDeferred.Size && SameBytes(Path, gDeferred.Bytes, PathBytes)) Found = 1;
    }
  }
  BootServices->FreePool(Handles);
  // Got: instances * 0x100 + paths listed, when the path is not among them.
  return Found == 1 ? Expect(Found, 1) : Fail("not-listed", Count * 0x100 + Listed, 1);
}

// The test signals end of DXE itself (the firmware's signal came before the driver ran)
// and installs its device-path policy.
CheckResult CheckEndOfDxeAndPolicy(const CheckContext& Context, const void*) {
  EFI_BOOT_SERVICES* BootServices = BootServicesOf(Context);
  EFI_EVENT Event = nullptr;
  EFI_STATUS Status =
      BootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, NoNotify, nullptr, &gEfiEndOfDxeEventGroupGuid, &Event);
  if (EFI_ERROR(Status)) return Fail("create-event", Status);
  Status = BootServices->SignalEvent(Event);
  BootServices->CloseEvent(Event);
  if (EFI_ERROR(Status)) return Fail("signal", Status);
  if (!BuildFilePath(Context, kRefusedFile, gRefused) || !BuildFilePath(Context, kAllowedFile, gAllowed))
    return Fail("no-path");
  EFI_HANDLE Handle = nullptr;
  Status = BootServices->InstallProtocolInterface(&Handle, &gDevicePathPolicyProtocolGuid, EFI_NATIVE_INTERFACE,
                                                  &gPolicy);
  return Expect(Status, EFI_SUCCESS, "install-policy");
}

CheckResult CheckPolicyRefuses(const CheckContext& Context, const void*) {
  return Expect(LoadFrom(Context, gRefused), EFI_SECURITY_VIOLATION, "load-status");
}

CheckResult CheckPolicyAllows(const CheckContext& Context, const void*) {
  return Expect(LoadFrom(Context, gAllowed), EFI_SUCCESS, "load-status");
}

constexpr Check kSecurityChecks[] = {
    {"security", "deferred_before_end_of_dxe", CheckDeferredRefused, nullptr},
    {"security", "deferred_listed", CheckDeferredListed, nullptr},
    {"security", "end_of_dxe_and_policy", CheckEndOfDxeAndPolicy, nullptr},
    {"security", "policy_refuses_path", CheckPolicyRefuses, nullptr},
    {"security", "policy_allows_other_path", CheckPolicyAllows, nullptr},
};

}  // namespace

CheckSuite SecurityCheckSuite() { return CheckSuite{kSecurityChecks, sizeof(kSecurityChecks) / sizeof(kSecurityChecks[0])}; }

}  // namespace FirmwareTest
