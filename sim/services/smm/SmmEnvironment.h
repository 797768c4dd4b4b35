// System management mode as DXE drivers see it: EFI_SMM_BASE2_PROTOCOL with an SMM
// system table whose SmmLocateProtocol finds the protected flash service.
#pragma once

#include <cstdint>

#include "uefi/Protocol/SmmBase2.h"
#include "sim/services/smm/ProtectedFlashService.h"

namespace sim {

class Platform;

// EFI_SMM_BASE2_PROTOCOL and the SMM system table. Only one environment may exist at a
// time (SmmLocateProtocol has no This).
class SmmEnvironment {
 public:
  // service: what SmmLocateProtocol finds for the protected flash service GUID (null:
  // EFI_NOT_FOUND). provide_smst FALSE: GetSmstLocation fails.
  SmmEnvironment(ProtectedFlashService* service, bool provide_smst);
  ~SmmEnvironment();
  SmmEnvironment(const SmmEnvironment&) = delete;
  SmmEnvironment& operator=(const SmmEnvironment&) = delete;

  // Installs the SMM base 2 protocol on a new handle of the platform.
  void Install(Platform& platform);
  uint32_t LocateCalls() const { return locate_calls_; }

 private:
  static EFI_STATUS EFIAPI InSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram);
  static EFI_STATUS EFIAPI GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst);
  static EFI_STATUS EFIAPI SmmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);

  EFI_SMM_BASE2_PROTOCOL base2_{};
  EFI_SMM_SYSTEM_TABLE2 smst_{};
  ProtectedFlashService* service_;
  bool provide_smst_;
  uint32_t locate_calls_ = 0;
  EFI_HANDLE handle_ = nullptr;
};

}  // namespace sim
