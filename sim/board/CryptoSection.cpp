// The board file's "crypto" section: the platform crypto service (installed unless
// "service" is false) and the verification-ready protocol, which tells
// ImageSecurityDriver that image verification can start. With "verification_ready"
// true it is installed as soon as the security architectural protocol appears, that is
// right after ImageSecurityDriver has started; the script action "verification_ready"
// installs it at any later point. docs/verify.md describes the keys.
#include <memory>
#include <string>

#include "sim/board/BoardSection.h"
#include "sim/board/BoardJson.h"
#include "sim/board/Sections.h"
#include "sim/boot/Scenario.h"
#include "sim/services/crypto/CryptoService.h"
#include "uefi/Platform/VerificationReady.h"
#include "uefi/Protocol/Security2.h"

namespace sim {
namespace {

using nlohmann::json;
using namespace sim::board;

// Configure only records the settings and BeforeImages acts on them, so Configure has to run
// first. RunAction can install the protocol again later; installs_ counts both ways together.
class CryptoSection : public BoardSection {
 public:
  std::string Key() const override { return "crypto"; }

  void Configure(Scenario& scenario, const json* section) override {
    // Without a section the member defaults stand: the service is installed and nothing waits for
    // the security protocol.
    if (section == nullptr) return;
    RequireObject(*section, "/crypto");
    CheckKeys(*section, "/crypto", {"service", "verification_ready"});
    service_ = GetBool(*section, "/crypto", "service", true);
    ready_at_start_ = GetBool(*section, "/crypto", "verification_ready", false);
  }

  void BeforeImages(Scenario& scenario) override {
    if (service_) {
      crypto_ = std::make_unique<CryptoService>(scenario.platform());
      crypto_->Install();
    }
    if (ready_at_start_) {
      scenario_ = &scenario;
      // The event is created with a null context, so OnSecurity2 finds this object through self_.
      // Both pointers are set before the notification is registered, because the callback may run
      // from then on.
      self_ = this;
      EFI_BOOT_SERVICES* bs = scenario.platform().BootServices();
      if (!EFI_ERROR(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnSecurity2, nullptr, &event_))) {
        VOID* registration = nullptr;
        bs->RegisterProtocolNotify(const_cast<EFI_GUID*>(&gEfiSecurity2ArchProtocolGuid), event_, &registration);
      }
    }
  }

  bool RunAction(Scenario& scenario, const json& action, json& result) override {
    // False, with result untouched, says that the action is not handled here.
    if (action.value("do", "") != "verification_ready") return false;
    InstallReady(scenario);
    result["installed"] = true;
    return true;
  }
  std::vector<std::string> Actions() const override { return {"verification_ready"}; }

  void Report(Scenario& scenario, json& report) override {
    json r = {{"service", service_}, {"verification_ready_installs", installs_}};
    if (crypto_) {
      r["hash_calls"] = crypto_->HashCalls();
      json ops = json::object();
      for (size_t i = 0; i < crypto_->Pkcs7Calls().size(); ++i) {
        // Counters at zero are left out and the index becomes the key: counts 0, 2, 0, 1 are
        // reported as {"1": 2, "3": 1}.
        if (crypto_->Pkcs7Calls()[i] != 0) ops[std::to_string(i)] = crypto_->Pkcs7Calls()[i];
      }
      r["pkcs7_calls"] = ops;
    }
    report[Key()] = r;
  }
  void ReportText(Scenario& scenario, const json& report, std::ostream& out) override {
    const json r = report.value(Key(), json::object());
    out << "crypto: service " << (r.value("service", false) ? "installed" : "absent") << ", verification ready installed "
        << r.value("verification_ready_installs", 0) << " time(s)\n";
  }

 private:
  void InstallReady(Scenario& scenario) {
    // The interface is the address of a member, so this section must outlive any use of the
    // protocol.
    scenario.InstallProtocol(gVerificationReadyProtocolGuid, &ready_interface_);
    installs_++;
  }
  static VOID EFIAPI OnSecurity2(EFI_EVENT event, VOID* context) {
    // done_ is set before InstallReady runs, so a further signal, even a nested one, ends here.
    // Closing the event also removes its protocol registration, so the automatic installation
    // happens at most once.
    if (self_ == nullptr || self_->done_) return;
    self_->done_ = true;
    self_->scenario_->platform().BootServices()->CloseEvent(event);
    self_->event_ = nullptr;
    self_->InstallReady(*self_->scenario_);
  }

  static inline CryptoSection* self_ = nullptr;
  bool service_ = true;
  bool ready_at_start_ = false;
  bool done_ = false;
  int installs_ = 0;
  Scenario* scenario_ = nullptr;
  EFI_EVENT event_ = nullptr;
  UINT8 ready_interface_ = 0;
  std::unique_ptr<CryptoService> crypto_;
};

}  // namespace

std::unique_ptr<BoardSection> MakeCryptoSection() { return std::make_unique<CryptoSection>(); }

}  // namespace sim
