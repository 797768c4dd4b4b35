// The whole Secure Boot gate as `dxesim verify` runs it: ImageSecurityDriver's entry on a
// fresh virtual platform with the OpenSSL crypto service, EndOfDxe, the verification-ready
// protocol, then Security2 FileAuthentication of the image from the chosen origin, with
// allocations failing from a chosen point on.
//
// Input: a flags byte (bit 0 audit mode, bit 1 Secure Boot off, bits 2-4 the origin:
// fv, option-rom, removable, fixed, none; bit 5 allocation failures), the number of
// allocations that succeed and the number that then fail, db, dbx and dbt (each a
// 16-bit length and its bytes, absent when empty), and the image (the rest).
//
// Oracles: with Secure Boot on and audit mode off an image from outside the firmware is
// refused when there is no db, and when dbx holds a list that cannot be walked; audit
// mode never refuses (once the gate could read it); no pool block (besides the tables the gate publishes) and no
// certificate list of the crypto service outlives the call.
#include <string>

#include "fuzz/FuzzInput.h"
#include "security/HostExports.h"
#include "sim/services/crypto/CryptoService.h"
#include "sim/services/storage/OriginDevices.h"
#include "uefi/GlobalVariable.h"
#include "uefi/Guids.h"
#include "uefi/ImageAuthentication.h"
#include "uefi/Platform/AuthorizingDbEntry.h"
#include "uefi/Platform/VerificationReady.h"
#include "uefi/Protocol/Security2.h"

// The driver's clean-up of a failed entry: frees and forgets what its start-up built,
// so that the next input starts the driver from the state of a fresh load.
VOID SecurityStartupCleanup(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable);

namespace {

using fuzz::Bytes;

constexpr UINT32 kAuthenticatedVariable = 0x27;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t flags = in.U8();
  const uint8_t fail_after = in.U8(), fail_count = in.U8();
  const bool audit = (flags & 1) != 0, secure_boot = (flags & 2) == 0, fail = (flags & 0x20) != 0;
  const unsigned origin_kind = ((flags >> 2) & 7) % 5;
  const Bytes db = in.Field(), dbx = in.Field(), dbt = in.Field();
  const Bytes image = in.Rest();
  if (image.empty()) return 0;  // verify refuses an empty image file before the gate

  sim::PlatformOptions options;
  options.arena_bytes = 16ULL << 20;
  sim::Platform platform(options);
  sim::Bus bus(platform.Clock());
  sim::ScopedBusAttach attach(&bus);
  auto& vars = platform.Variables();
  vars.Preload(EFI_SECURE_BOOT_MODE_NAME, gEfiGlobalVariableGuid, 0x06, {uint8_t(secure_boot ? 1 : 0)});
  vars.Preload(EFI_AUDIT_MODE_NAME, gEfiGlobalVariableGuid, 0x06, {uint8_t(audit ? 1 : 0)});
  if (!db.empty()) vars.Preload(u"db", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, db);
  if (!dbx.empty()) vars.Preload(u"dbx", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, dbx);
  if (!dbt.empty()) vars.Preload(u"dbt", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, dbt);
  sim::CryptoService crypto(platform);
  crypto.Install();
  sim::OriginDevices origin =
      sim::MakeOriginDevices(platform, sim::OriginKind(origin_kind), image, u"\\EFI\\fuzz.efi");

  // The verification services as a fresh load of the driver has them (the clean-up of
  // the previous input reset the rest).
  gVerificationServices = {1, 0, nullptr};
  EFI_HANDLE driver = platform.Protocols().CreatePermanentHandle();
  {
    sim::Platform::ImageScope scope(platform, driver);
    _ModuleEntryPoint(driver, platform.SystemTable());
  }
  platform.Events().SignalGroup(gEfiEndOfDxeEventGroupGuid);
  static UINT8 ready = 0;
  EFI_HANDLE ready_handle = nullptr;
  platform.Protocols().InstallProtocolInterface(&ready_handle, &gVerificationReadyProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &ready);
  VOID* iface = nullptr;
  FUZZ_CHECK(!EFI_ERROR(platform.Protocols().LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, &iface)),
             "the driver installed no Security2 protocol");
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(iface);

  fuzz::Exact file(image);
  const size_t blocks_before = platform.Memory().LivePoolBlocks();
  if (fail) platform.Memory().FailAllocationsAfter(fail_after, fail_count == 0 ? UINT64_MAX : fail_count);
  EFI_STATUS status;
  {
    sim::Platform::ImageScope scope(platform, platform.CoreImageHandle());
    status = security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(origin.path.data()),
                                           file.data(), file.size(), TRUE);
  }
  platform.Memory().ClearFailurePlan();
  static const bool trace = std::getenv("DXESIM_FUZZ_TRACE") != nullptr;
  if (trace) {
    std::fprintf(stderr, "origin %u secure boot %d audit %d db %zu dbx %zu dbt %zu image %zu: status %#llx\n",
                 origin_kind, secure_boot, audit, db.size(), dbx.size(), dbt.size(), image.size(),
                 (unsigned long long)status);
  }

  const bool outside_firmware = origin_kind != 0;
  if (secure_boot && !audit && outside_firmware) {
    if (db.empty()) FUZZ_CHECK(EFI_ERROR(status), "an image accepted without a db");
    if (!dbx.empty() && fuzz::MalformedSignatureLists(dbx)) FUZZ_CHECK(EFI_ERROR(status), "an image accepted with a malformed dbx");
  }
  // Audit mode as the driver read it: a failed allocation while reading AuditMode leaves
  // it off, which only refuses more.
  const bool injected = platform.Memory().InjectedFailures() != 0;
  if (audit && !injected && outside_firmware) {
    FUZZ_CHECK(ImageSecurityHostServices().AuditMode == 1, "audit mode set but not seen by the gate");
  }
  if (audit && ImageSecurityHostServices().AuditMode == 1) FUZZ_CHECK(!EFI_ERROR(status), "audit mode refused an image");
  size_t tables = 0;
  for (const EFI_GUID* g : {&gEfiImageSecurityDatabaseGuid, &gAuthorizingDbEntryTableGuid}) {
    if (platform.Tables().Find(*g) != nullptr) ++tables;
  }
  FUZZ_CHECK(platform.Memory().LivePoolBlocks() <= blocks_before + tables, "a pool block outlived the verification");
  FUZZ_CHECK(crypto.HeldCertificates() == 0, "a certificate list outlived the verification");

  {
    sim::Platform::ImageScope scope(platform, driver);
    SecurityStartupCleanup(driver, platform.SystemTable());
  }
  return 0;
}
