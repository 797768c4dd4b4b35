// The two security architectural protocols and the device-path policy handler. Neither
// protocol function decides anything itself: both run the handler table.
#include "security/SecurityDriver.h"
#include "support/Globals.h"

namespace {

// Interface of the platform's device-path policy, cached after the first lookup that
// finds it.
constinit DEVICE_PATH_POLICY_PROTOCOL* mDevicePathPolicy = nullptr;

constexpr UINT32 kFileAuthenticationOperations =
    AUTH_OP_VERIFY_IMAGE | AUTH_OP_DEFER_IMAGE_LOAD | AUTH_OP_MEASURE_IMAGE | AUTH_OP_CONNECT_POLICY;


}  // namespace

constinit EFI_SECURITY2_ARCH_PROTOCOL mSecurity2 = {FileAuthentication};
constinit EFI_SECURITY_ARCH_PROTOCOL mSecurity = {FileAuthenticationState};

EFI_STATUS EFIAPI FileAuthentication(const EFI_SECURITY2_ARCH_PROTOCOL* This, const EFI_DEVICE_PATH_PROTOCOL* File,
                                     VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (FileBuffer != nullptr && (File == nullptr || ClassifyImageOrigin(File) != IMAGE_ORIGIN_FIRMWARE)) {
    EFI_STATUS Status = DeferExternalImage(File, BootPolicy);
    if (EFI_ERROR(Status)) return Status;
    // Verification switched on but not yet registered (no memory for the handler table
    // when the verification-ready protocol appeared) is registered now; while it cannot
    // be, the image is refused rather than let through unverified.
    if (!RegisterPendingVerification()) return EFI_ACCESS_DENIED;
  }
  return ExecuteSecurityHandlers(kFileAuthenticationOperations, 0, File, FileBuffer, FileSize, BootPolicy);
}

EFI_STATUS EFIAPI FileAuthenticationState(const EFI_SECURITY_ARCH_PROTOCOL* This, UINT32 AuthenticationStatus,
                                          const EFI_DEVICE_PATH_PROTOCOL* File) {
  EFI_STATUS Status =
      ExecuteSecurityHandlers(AUTH_OP_AUTHENTICATION_STATE, AuthenticationStatus, File, nullptr, 0, FALSE);
  if (Status != EFI_SUCCESS) return Status;
  return File == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

EFI_STATUS EFIAPI DevicePathPolicyHandler(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File,
                                          VOID* FileBuffer, UINTN FileSize, BOOLEAN BootPolicy) {
  if (File == nullptr) return EFI_SUCCESS;
  if (mDevicePathPolicy == nullptr) {
    VOID* Interface = nullptr;
    if (EFI_ERROR(gBS->LocateProtocol(&gDevicePathPolicyProtocolGuid, nullptr, &Interface)) || Interface == nullptr) {
      return EFI_SUCCESS;
    }
    mDevicePathPolicy = static_cast<DEVICE_PATH_POLICY_PROTOCOL*>(Interface);
  }
  UINT32 Result = 0;
  EFI_STATUS Status = mDevicePathPolicy->CheckDevicePath(mDevicePathPolicy, File, &Result);
  if (Status == EFI_SUCCESS && Result == DEVICE_PATH_POLICY_REFUSE) return EFI_SECURITY_VIOLATION;
  return EFI_SUCCESS;
}
