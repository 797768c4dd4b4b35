// The boot sequencer: builds the platform and its device models from the board, starts
// the images, fires the platform events in their order with the board's scripted
// actions in between.
#include "sim/boot/Scenario.h"

#include <cstring>
#include <filesystem>

#include "sim/board/BoardJson.h"
#include "sim/board/CoreSections.h"
#include "sim/board/Sections.h"
#include "sim/services/conin/ConsoleInput.h"
#include "sim/services/pcd/PcdService.h"
#include "sim/services/statuscode/StatusCodeService.h"
#include "uefi/All.h"

namespace sim {

using nlohmann::json;
using namespace sim::board;

namespace {

// Ties an event to the text that stands for it in the report and in the points passed to
// RunScript.
struct EventInfo {
  BootEvent event;
  const char* name;
};
constexpr EventInfo kEventNames[] = {
    {BootEvent::PciEnumerationComplete, "pci_enumeration_complete"},
    {BootEvent::ConsolesReady, "consoles_ready"},
    {BootEvent::EndOfDxe, "end_of_dxe"},
    {BootEvent::SmmReadyToLock, "smm_ready_to_lock"},
    {BootEvent::ReadyToBoot, "ready_to_boot"},
    {BootEvent::ExitBootServices, "exit_boot_services"},
    {BootEvent::VirtualAddressChange, "virtual_address_change"},
};

// Progress code of ExitBootServices: EFI_PROGRESS_CODE, software class, boot services
// subclass, exit-boot-services operation.
constexpr UINT32 kExitBootServicesProgressCode = 0x03101019;

}  // namespace

// Gives "?" for an event without a row in kEventNames, so a new BootEvent needs a row there as
// well as a place in kBootEvents.
const char* BootEventName(BootEvent event) {
  for (const auto& e : kEventNames)
    if (e.event == event) return e.name;
  return "?";
}

// The match is exact and case-sensitive. "images_started" yields nullopt, because that script
// point is not an event.
std::optional<BootEvent> BootEventFromName(const std::string& name) {
  for (const auto& e : kEventNames)
    if (name == e.name) return e.event;
  return std::nullopt;
}

json Scenario::DefaultBoard() {
  return json{
      {"name", "default"},
      {"description", "Vellmoor client board: the four drivers through a whole boot"},
      {"variables", json::array()},
      {"script", json::array()},
  };
}

// The order of the steps matters: the platform comes first because the bus and the timer use its
// clock, and the devices and services exist before any section is configured.
Scenario::Scenario(const json* board, const std::string& board_dir)
    : board_(board ? *board : DefaultBoard()), board_dir_(board_dir) {
  RequireObject(board_, "");
  sections_ = BoardSections();
  // Only the built-in board takes the sections' default scripts; a board passed in keeps its own
  // script, even an empty or absent one.
  if (board == nullptr) {
    for (const auto& e : sections_)
      for (const auto& entry : e->DefaultScript()) board_["script"].push_back(entry);
  }
  // The key list is the core keys plus one key per section, so a new section's key is accepted
  // without a change here.
  std::vector<std::string> keys = CoreBoardKeys();
  for (const auto& e : sections_) keys.push_back(e->Key());
  CheckKeys(board_, "", keys);
  // The results are dropped here; Run reads the name from board_ again.
  GetString(board_, "", "name", "");
  GetString(board_, "", "description", "");

  PlatformOptions options;
  options.system_table_revision =
      (UINT32)GetUint(board_, "", "system_table_revision", 0xFFFFFFFF, options.system_table_revision);
  platform_ = std::make_unique<Platform>(options);
  bus_ = std::make_unique<Bus>(platform_->Clock());
  pci_ = std::make_unique<PciHost>();
  pm_timer_ = std::make_unique<PmTimer>(platform_->Clock());
  post_port_ = std::make_unique<PostPort>();
  pci_->Attach(*bus_);
  pm_timer_->Attach(*bus_);
  post_port_->Attach(*bus_);
  pcd_ = std::make_unique<PcdService>(*platform_);
  status_codes_ = std::make_unique<StatusCodeService>(*platform_);
  console_input_ = std::make_unique<ConsoleInput>(*platform_);

  HookImageServices();

  ConfigureCoreSections(*this);
  CheckScript();
  // Configure runs for every section, also for one whose key the board leaves out; the result of
  // Find is passed on as it is.
  for (const auto& e : sections_) {
    const json* section = Find(board_, e->Key().c_str());
    e->Configure(*this, section);
  }
}

Scenario::~Scenario() {
  UnhookImageServices();
  // Images are unloaded before the platform whose memory they point into goes away.
  for (auto& r : images_) r.image.reset();
}

// Copies into boot services pool; the caller does not free the copy. Size 0 still allocates one
// byte, so the result is a real pointer, and skips memcpy, so data may then be null.
void* Scenario::Keep(const void* data, size_t size) {
  void* p = nullptr;
  if (EFI_ERROR(platform_->BootServices()->AllocatePool(EfiBootServicesData, size ? size : 1, &p)))
    throw std::runtime_error("the platform arena is full");
  if (size) std::memcpy(p, data, size);
  return p;
}

// A null handle makes the service create one and store it in the local parameter, which is why the
// handle is returned.
EFI_HANDLE Scenario::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle) {
  EFI_STATUS s = platform_->BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
  if (EFI_ERROR(s)) throw std::runtime_error("cannot install protocol " + GuidText(guid) + ": " + StatusName(s));
  return handle;
}

// A missing file leaves the store as it is, which lets a first boot name a file that is only
// written afterwards. A file that exists but does not load throws.
void Scenario::LoadVariables(const std::string& path) {
  if (!std::filesystem::exists(path)) return;
  auto result = platform_->Variables().Load(path);
  if (!result.ok) throw std::runtime_error("variable file " + result.error);
}

// A halt is sticky: once halted_ is set, later calls return false without running fn. StartImages
// relies on the flag to tell a halt from a reset, as both return false.
bool Scenario::RunForImage(EFI_HANDLE image, const std::function<void()>& fn) {
  if (halted_) return false;
  Platform::ImageScope scope(*platform_, image);
  bool completed = false;
  try {
    completed = platform_->RunGuarded(fn);
  } catch (const PlatformHalted&) {
    halted_ = true;
    return false;
  }
  return completed;
}

// Run calls this through RunForImage under the core image handle, so a halt or reset raised by a
// driver's notification ends the event there.
void Scenario::FireEvent(BootEvent event) {
  switch (event) {
    case BootEvent::PciEnumerationComplete:
      // The interface is null because the protocol is only a marker: its installation is the
      // signal to drivers that registered for it.
      InstallProtocol(gEfiPciEnumerationCompleteProtocolGuid, nullptr);
      break;
    case BootEvent::ConsolesReady:
      InstallProtocol(gConsoleReadyProtocolGuid, nullptr);
      break;
    case BootEvent::EndOfDxe:
      platform_->Events().SignalGroup(gEfiEndOfDxeEventGroupGuid);
      break;
    case BootEvent::SmmReadyToLock:
      InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
      break;
    case BootEvent::ReadyToBoot:
      platform_->Events().SignalGroup(gEfiEventReadyToBootGuid);
      break;
    case BootEvent::ExitBootServices:
      // Reported first, so the code goes out while boot services are still available.
      status_codes_->Report(EFI_PROGRESS_CODE, kExitBootServicesProgressCode, 0, nullptr, nullptr);
      platform_->ExitBootServicesForTest();
      break;
    case BootEvent::VirtualAddressChange: {
      // Identity map of the runtime regions: what matters to the drivers is that their
      // notifications run and ConvertPointer answers.
      EFI_MEMORY_DESCRIPTOR d{};
      // The zeroed descriptor leaves physical start, virtual start and page count at 0. The call
      // belongs after ExitBootServices, which the order of kBootEvents provides.
      d.Type = EfiRuntimeServicesData;
      d.Attribute = EFI_MEMORY_RUNTIME;
      platform_->RuntimeServices()->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d);
      break;
    }
  }
}

// A halt or reset skips the remaining steps but not the report, which is built in any case.
json Scenario::Run() {
  json report = {{"board", board_.value("name", "unnamed")}, {"images", json::array()}};
  for (const auto& e : sections_) e->BeforeImages(*this);

  StartImages(report);
  if (!halted_ && platform_->Runtime().Resets().empty()) {
    RunScript(kImagesStartedPoint);
    for (BootEvent event : kBootEvents) {
      // Tested before each event, because the script run after the previous one may have halted or
      // reset the platform.
      if (halted_ || !platform_->Runtime().Resets().empty()) break;
      bool completed = RunForImage(platform_->CoreImageHandle(), [&] { FireEvent(event); });
      // Recorded before the outcome is checked, so an event that ended the boot is the last one in
      // the list.
      events_.push_back(BootEventName(event));
      if (!completed) {
        halted_at_ = BootEventName(event);
        break;
      }
      RunScript(BootEventName(event));
    }
  }

  AddCoreReport(report);
  for (const auto& e : sections_) e->Report(*this, report);
  return report;
}

}  // namespace sim
