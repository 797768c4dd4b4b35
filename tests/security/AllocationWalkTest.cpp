// ImageSecurityDriver with an allocation failing at every place its main paths allocate:
// the entry (descriptor table, trusted-volume scan, handler table), the firmware-volume
// and verification-ready notifications, FileAuthentication deferring and verifying
// images, and the members and events that allocate nothing. Each path runs on a fresh
// platform with the k-th allocation failing, for every k until a run makes no more
// allocations. Whatever fails, nothing crashes or leaks, no volume is trusted that the
// descriptors do not trust, and no image from outside the firmware is let through that
// memory enough would have refused. (The Secure Boot gate with real signatures is
// walked in tests/security-verify.)
#include "sim/services/fvb/FvbModel.h"
#include "sim/services/security/SecurityModels.h"
#include "tests/common/AllocationWalk.h"
#include "tests/security/SecurityFixture.h"
#include "uefi/ImageAuthentication.h"
#include "uefi/Platform/VerificationReady.h"

namespace sectest {
namespace {

constexpr EFI_GUID Guid(uint32_t n) { return {n, 0xA110, 0x4A11, {0x80, 0, 0, 0, 0, 0, 0, uint8_t(n)}}; }
const EFI_GUID kFvA = Guid(0xA);   // trusted by descriptor
const EFI_GUID kFvU = Guid(0xB);   // described, not trusted
const EFI_GUID kFvE = Guid(0xE);   // extracted from A, found through an FV2 HOB
const EFI_GUID kFile = Guid(0xF1);
constexpr uint64_t kBaseA = 0xFF000000, kBaseU = 0xFE000000, kBaseE = 0xE8000000;
constexpr uint32_t kLen = 0x10000;
// Enough trusted volumes to grow the trusted list more than once.
constexpr int kMoreTrusted = 12;
EFI_GUID Trusted(int i) { return Guid(0x40 + i); }
uint64_t TrustedBase(int i) { return 0xF0000000 + uint64_t(i) * kLen; }
EFI_GUID Later(int i) { return Guid(0x80 + i); }
uint64_t LaterBase(int i) { return 0xD0000000 + uint64_t(i) * kLen; }

const std::vector<uint8_t> kUsbFile = PathBuilder().PciRoot().Pci(0x14, 0).Usb(1).File(u"\\a.efi").Path();
const std::vector<uint8_t> kUsbOther = PathBuilder().PciRoot().Pci(0x14, 0).Usb(2).File(u"\\b.efi").Path();

// One platform for one run. The descriptor table (a HOB) trusts A, the volumes T0..T11
// and the volumes L0..L11 that are installed only after the start; U is described but
// not trusted. Volumes A, U, E and T0..T11 are there before the driver starts.
class World : public SecurityDriverTest {
 public:
  World() {
    std::vector<sim::FvDescriptorSpec> descriptors = {{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted},
                                                      {kFvU, kBaseU, kLen, 0}};
    for (int i = 0; i < kMoreTrusted; ++i) {
      descriptors.push_back({Trusted(i), TrustedBase(i), kLen, sim::kFvDescriptorTrusted});
      descriptors.push_back({Later(i), LaterBase(i), kLen, sim::kFvDescriptorTrusted});
    }
    table_ = sim::BuildFvDescriptorTable(descriptors);
    hobs.AddRaw(table_.data(), table_.size());
    hobs.AddFv2(kBaseE, kLen, kFvA, kFile);
    Volume(kFvA, kBaseA);
    Volume(kFvU, kBaseU);
    Volume(kFvE, kBaseE);
    for (int i = 0; i < kMoreTrusted; ++i) Volume(Trusted(i), TrustedBase(i));
  }
  void TestBody() override {}
  using SecurityDriverTest::deferred;
  using SecurityDriverTest::DeferredPaths;
  using SecurityDriverTest::entry_status;
  using SecurityDriverTest::Load;
  using SecurityDriverTest::LoadImageFrom;
  using SecurityDriverTest::platform;
  using SecurityDriverTest::security;
  using SecurityDriverTest::security2;
  using SecurityDriverTest::SignalEndOfDxe;
  using SecurityDriverTest::SignalReadyToBoot;
  using SecurityDriverTest::StartDriver;

  std::vector<uint8_t>& pe() { return pe_; }
  void Volume(const EFI_GUID& name, uint64_t base) {
    volumes_.push_back(std::make_unique<sim::FvbVolume>(
        platform, &bus, sim::FvbVolumeConfig{.name = name, .base = base, .length = kLen,
                                             .device_path = sim::FvNamePath(name)}));
  }
  void InstallLaterVolumes() {
    for (int i = 0; i < kMoreTrusted; ++i) Volume(Later(i), LaterBase(i));
  }
  UINT32 ClassIn(const EFI_GUID& fv) { return classify(AsPath(PathBuilder().Fv(fv).FvFile(kFile).Path())); }
  void Preload(const char16_t* name, uint8_t value) {
    platform.Variables().Preload(name, gEfiGlobalVariableGuid, 0x06, {value});
  }
  EFI_STATUS InstallVerificationReady() {
    static UINT8 ready = 0;
    EFI_HANDLE handle = nullptr;
    return platform.Protocols().InstallProtocolInterface(&handle, &gVerificationReadyProtocolGuid,
                                                         EFI_NATIVE_INTERFACE, &ready);
  }
  UINTN Records() {
    auto* table = static_cast<const UINTN*>(platform.Tables().Find(gEfiImageSecurityDatabaseGuid));
    return table != nullptr ? *table : 0;
  }

  // Trust never grows from a failure: U is never trusted, and the volumes the
  // descriptors trust are trusted unless a failure left them out.
  void CheckTrust(bool failed) {
    EXPECT_NE(ClassIn(kFvU), 1u);
    std::vector<EFI_GUID> trusted = {kFvA, kFvE};
    for (int i = 0; i < kMoreTrusted; ++i) trusted.push_back(Trusted(i));
    for (const EFI_GUID& fv : trusted) {
      const UINT32 c = ClassIn(fv);
      EXPECT_TRUE(c == 0 || c == 1) << c;
      if (!failed) EXPECT_EQ(c, 1u);
    }
  }
  // With verification switched on and no crypto service, Secure Boot refuses every
  // image from outside the firmware.
  void CheckExternalImageRefused() {
    SignalEndOfDxe();
    ASSERT_EQ(InstallVerificationReady(), EFI_SUCCESS);
    EXPECT_EQ(LoadImageFrom(kUsbFile), EFI_ACCESS_DENIED);
  }

  std::unique_ptr<sim::MeasurementServices> measurement;
  std::unique_ptr<GptSwitchPcd> gpt_switch;

 private:
  std::vector<uint8_t> table_;
  std::vector<std::unique_ptr<sim::FvbVolume>> volumes_;
};

struct PathCase {
  const char* name;
  void (*setup)(World&);        // runs with memory enough
  EFI_STATUS (*path)(World&);   // runs with the k-th allocation failing
  void (*check)(World&, EFI_STATUS, bool failed);
  bool allocates;
};

void Nothing(World&) {}
void Started(World& w) {
  w.StartDriver();
  ASSERT_EQ(w.entry_status, EFI_SUCCESS);
}
void Verifying(World& w) {
  Started(w);
  w.SignalEndOfDxe();
  ASSERT_EQ(w.InstallVerificationReady(), EFI_SUCCESS);
}
void Auditing(World& w) {
  w.Preload(u"AuditMode", 1);
  Verifying(w);
}

// Failure messages name the case.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

const PathCase kPaths[] = {
    {"Entry", Nothing,
     [](World& w) {
       w.StartDriver();
       return w.entry_status;
     },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_EQ(status, EFI_SUCCESS);
       ASSERT_NE(w.security2, nullptr);
       ASSERT_NE(w.security, nullptr);
       ASSERT_NE(w.deferred, nullptr);
       w.CheckTrust(failed);
       w.CheckExternalImageRefused();
     },
     true},
    {"FirmwareVolumeNotification", Started,
     [](World& w) -> EFI_STATUS {
       w.InstallLaterVolumes();
       return EFI_SUCCESS;
     },
     [](World& w, EFI_STATUS, bool failed) {
       for (int i = 0; i < kMoreTrusted; ++i) {
         const UINT32 c = w.ClassIn(Later(i));
         EXPECT_TRUE(c == 0 || c == 1) << c;
         if (!failed) EXPECT_EQ(c, 1u);
       }
       w.CheckTrust(false);
     },
     true},
    {"DeferBeforeEndOfDxe", Started,
     [](World& w) -> EFI_STATUS {
       EFI_STATUS a = w.LoadImageFrom(kUsbFile);
       EFI_STATUS b = w.LoadImageFrom(kUsbOther);
       EFI_STATUS c = w.LoadImageFrom(kUsbFile);
       return (a == EFI_ACCESS_DENIED && b == EFI_ACCESS_DENIED && c == EFI_ACCESS_DENIED) ? EFI_ACCESS_DENIED
                                                                                          : EFI_SUCCESS;
     },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_EQ(status, EFI_ACCESS_DENIED) << "every deferred image is refused";
       auto paths = w.DeferredPaths();
       EXPECT_LE(paths.size(), 2u);
       for (const auto& p : paths) EXPECT_TRUE(p == kUsbFile || p == kUsbOther);
       if (paths.size() == 2) EXPECT_NE(paths[0], paths[1]);
       if (!failed) EXPECT_EQ(paths, (std::vector<std::vector<uint8_t>>{kUsbFile, kUsbOther}));
     },
     true},
    {"VerificationReadyNotification",
     [](World& w) {
       w.Preload(u"SecureBoot", 1);
       Started(w);
       w.SignalEndOfDxe();
     },
     [](World& w) { return w.InstallVerificationReady(); },
     [](World& w, EFI_STATUS, bool) { EXPECT_EQ(w.LoadImageFrom(kUsbFile), EFI_ACCESS_DENIED); },
     true},
    // Secure Boot off: a SecureBoot that cannot be read counts as on, never as off.
    {"VerificationReadyWithSecureBootOff",
     [](World& w) {
       w.Preload(u"SecureBoot", 0);
       Started(w);
       w.SignalEndOfDxe();
     },
     [](World& w) { return w.InstallVerificationReady(); },
     [](World& w, EFI_STATUS, bool failed) {
       const EFI_STATUS s = w.LoadImageFrom(kUsbFile);
       EXPECT_TRUE(s == EFI_SUCCESS || s == EFI_ACCESS_DENIED) << s;
       if (!failed) EXPECT_EQ(s, EFI_SUCCESS);
     },
     true},
    {"VerifyWithoutCryptoService", Verifying, [](World& w) { return w.LoadImageFrom(kUsbFile); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_EQ(status, EFI_ACCESS_DENIED);
       EXPECT_LE(w.Records(), 1u);
       if (!failed) EXPECT_EQ(w.Records(), 1u);
     },
     true},
    // An AuditMode that cannot be read counts as off: the image is then refused.
    {"AuditWithoutCryptoService", Auditing, [](World& w) { return w.LoadImageFrom(kUsbFile); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_ACCESS_DENIED) << status;
       if (!failed) EXPECT_EQ(status, EFI_SUCCESS);
       EXPECT_LE(w.Records(), 1u);
       if (!failed) EXPECT_EQ(w.Records(), 1u);
     },
     true},
    // The measurement handler copies the path twice (for the image and for its disk).
    {"MeasureImage",
     [](World& w) {
       w.measurement = std::make_unique<sim::MeasurementServices>(w.platform);
       w.gpt_switch = std::make_unique<GptSwitchPcd>(w.platform, true);
       Started(w);
       w.SignalEndOfDxe();
     },
     [](World& w) { return w.LoadImageFrom(kUsbFile); },
     [](World& w, EFI_STATUS status, bool failed) {
       EXPECT_EQ(status, EFI_SUCCESS);
       size_t images = 0;
       for (const auto& call : w.measurement->Calls()) {
         if (call.kind != sim::MeasurementServices::Call::kPeImage) continue;
         ++images;
         // Without a copy of the path the image is measured without one.
         if (!failed) EXPECT_EQ(call.path, kUsbFile);
         EXPECT_TRUE(call.path == kUsbFile || call.path_null);
       }
       EXPECT_EQ(images, 1u);
     },
     true},
    {"FirmwareImage", Verifying,
     [](World& w) { return w.Load(PathBuilder().Fv(kFvA).FvFile(kFile).Path(), &w.pe()); },
     [](World& w, EFI_STATUS status, bool) { EXPECT_EQ(status, EFI_SUCCESS); }, false},
    {"MembersAndEventsThatDoNotAllocate", Verifying,
     [](World& w) -> EFI_STATUS {
       EXPECT_EQ(w.Load(kUsbFile, nullptr), EFI_SUCCESS);  // connect policy
       EXPECT_EQ(w.security->FileAuthenticationState(w.security, 0, AsPath(kUsbFile)), EFI_SUCCESS);
       EXPECT_TRUE(w.DeferredPaths().empty());
       w.SignalReadyToBoot();
       static UINT8 lock = 0;
       EFI_HANDLE handle = nullptr;
       w.platform.Protocols().InstallProtocolInterface(&handle, &gEfiDxeSmmReadyToLockProtocolGuid,
                                                       EFI_NATIVE_INTERFACE, &lock);
       return EFI_SUCCESS;
     },
     [](World&, EFI_STATUS, bool) {}, false},
};

class SecurityAllocationWalk : public ::testing::TestWithParam<PathCase> {};

TEST_P(SecurityAllocationWalk, EveryAllocationFailingLeavesNoLeakAndLetsNothingMoreThrough) {
  const PathCase& c = GetParam();
  size_t clean_blocks = 0;
  {
    World w;
    c.setup(w);
    ASSERT_FALSE(HasFatalFailure());
    EFI_STATUS status = EFI_NOT_STARTED;
    allocwalk::RunFailing(w.platform.Memory(), 0, [&] { status = c.path(w); });
    clean_blocks = w.platform.Memory().LivePoolBlocks();
    c.check(w, status, false);
  }
  const uint64_t allocations = allocwalk::Walk([&](uint64_t k) {
    World w;
    c.setup(w);
    EFI_STATUS status = EFI_NOT_STARTED;
    const bool failed = allocwalk::RunFailing(w.platform.Memory(), k, [&] { status = c.path(w); });
    if (!failed) return false;
    EXPECT_LE(w.platform.Memory().LivePoolBlocks(), clean_blocks) << "pool left allocated";
    c.check(w, status, true);
    return true;
  });
  EXPECT_EQ(allocations != 0, c.allocates) << allocations << " allocations";
  RecordProperty("allocations", std::to_string(allocations));
}

INSTANTIATE_TEST_SUITE_P(Paths, SecurityAllocationWalk, ::testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sectest
