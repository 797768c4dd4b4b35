/*
 * Gives drivers a way from the SMM base 2 protocol to the SMM system table and on to the protected
 * flash service. Install publishes the protocol, GetSmstLocation hands out the table, and its
 * SmmLocateProtocol looks up the service. The callbacks reach their object through one global
 * pointer, set by the constructor and cleared by the destructor.
 */
#include "sim/services/smm/SmmEnvironment.h"

#include <stdexcept>

#include "sim/dxe/Platform.h"

namespace sim {

static SmmEnvironment* g_smm = nullptr;

SmmEnvironment::SmmEnvironment(ProtectedFlashService* service, bool provide_smst)
    : service_(service), provide_smst_(provide_smst) {
  // Throwing here skips the destructor, so the environment already registered stays in place.
  if (g_smm != nullptr) throw std::logic_error("one SMM environment at a time");
  g_smm = this;
  base2_.InSmm = InSmm;
  base2_.GetSmstLocation = GetSmstLocation;
  smst_.Hdr.Signature = SMM_SMST_SIGNATURE;
  smst_.Hdr.HeaderSize = sizeof(smst_);
  smst_.SmmLocateProtocol = SmmLocateProtocol;
  smst_.NumberOfCpus = 1;
}

SmmEnvironment::~SmmEnvironment() { g_smm = nullptr; }

void SmmEnvironment::Install(Platform& platform) {
  EFI_STATUS s = platform.BootServices()->InstallProtocolInterface(&handle_, &gEfiSmmBase2ProtocolGuid,
                                                                    EFI_NATIVE_INTERFACE, &base2_);
  if (EFI_ERROR(s)) throw std::runtime_error("cannot install the SMM base 2 protocol");
}

EFI_STATUS EFIAPI SmmEnvironment::InSmm(const EFI_SMM_BASE2_PROTOCOL* This, BOOLEAN* InSmram) {
  // Callers are told they run outside SMRAM, whatever the environment's settings.
  if (InSmram == nullptr) return EFI_INVALID_PARAMETER;
  *InSmram = FALSE;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmEnvironment::GetSmstLocation(const EFI_SMM_BASE2_PROTOCOL* This, EFI_SMM_SYSTEM_TABLE2** Smst) {
  if (g_smm == nullptr || This != &g_smm->base2_ || Smst == nullptr) return EFI_INVALID_PARAMETER;
  if (!g_smm->provide_smst_) {
    *Smst = nullptr;
    return EFI_UNSUPPORTED;
  }
  *Smst = &g_smm->smst_;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SmmEnvironment::SmmLocateProtocol(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface) {
  if (g_smm == nullptr || Protocol == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  // Counts lookups that end in EFI_NOT_FOUND too, but not calls with null arguments.
  ++g_smm->locate_calls_;
  if (*Protocol == gProtectedFlashServiceProtocolGuid && g_smm->service_ != nullptr) {
    *Interface = g_smm->service_->Protocol();
    return EFI_SUCCESS;
  }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

}  // namespace sim
