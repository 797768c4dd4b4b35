// One boot of the virtual platform: the DXE environment, the hardware bus with its
// device models, the board description, the four driver images and the platform events
// fired in their order, with the board's scripted actions in between.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/board/BoardSection.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "sim/hw/PmTimer.h"
#include "sim/hw/PostPort.h"
#include "sim/loader/HostImage.h"

namespace sim {

class ConsoleInput;
class PcdService;
class StatusCodeService;

// The platform events a boot fires after the images have started, in order.
enum class BootEvent {
  PciEnumerationComplete,
  ConsolesReady,
  EndOfDxe,
  SmmReadyToLock,
  ReadyToBoot,
  ExitBootServices,
  VirtualAddressChange,
};
const char* BootEventName(BootEvent event);
std::optional<BootEvent> BootEventFromName(const std::string& name);
inline constexpr BootEvent kBootEvents[] = {
    BootEvent::PciEnumerationComplete, BootEvent::ConsolesReady, BootEvent::EndOfDxe,
    BootEvent::SmmReadyToLock,         BootEvent::ReadyToBoot,   BootEvent::ExitBootServices,
    BootEvent::VirtualAddressChange};

// The script point after the images have started; the other points are the events.
inline constexpr const char* kImagesStartedPoint = "images_started";

// The images a boot starts, in this order.
inline constexpr const char* kDriverImages[] = {"SerialFlashDriver", "PlatformPolicyDriver", "ImageSecurityDriver",
                                                "VellmoorBootDriver"};

struct ImageRecord {
  std::string name;
  EFI_HANDLE handle = nullptr;
  std::unique_ptr<HostImage> image;  // null for images loaded by a script (not executed)
  std::optional<EFI_STATUS> entry_status;
  bool halted = false;
};

class Scenario {
 public:
  // board: the parsed board file (the built-in default board when null). Throws
  // BoardError for a bad board.
  explicit Scenario(const nlohmann::json* board = nullptr, const std::string& board_dir = ".");
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // The built-in default board.
  static nlohmann::json DefaultBoard();

  // Loads a variable file before the boot (a missing file is not an error).
  void LoadVariables(const std::string& path);
  // Runs the whole boot; returns the JSON report.
  nlohmann::json Run();
  // The readable report of a Run() result, the areas' sections included.
  void WriteText(const nlohmann::json& report, std::ostream& out);
  const std::vector<std::unique_ptr<BoardSection>>& Sections() const { return sections_; }

  Platform& platform() { return *platform_; }
  Bus& bus() { return *bus_; }
  VirtualClock& clock() { return platform_->Clock(); }
  PciHost& pci() { return *pci_; }
  PmTimer& pm_timer() { return *pm_timer_; }
  PostPort& post_port() { return *post_port_; }
  PcdService& pcd() { return *pcd_; }
  StatusCodeService& status_codes() { return *status_codes_; }
  ConsoleInput& console_input() { return *console_input_; }
  const nlohmann::json& board() const { return board_; }
  const std::string& board_dir() const { return board_dir_; }
  std::vector<ImageRecord>& images() { return images_; }

  // Runs code of a driver image (an entry point, a notification, a protocol call made
  // by a script) so that pool and events belong to it and a halt or a reset is caught.
  // Returns false when the run ended in a halt or a reset.
  bool RunForImage(EFI_HANDLE image, const std::function<void()>& fn);

  // Installs an interface on a new handle (or on *handle), as a platform component.
  EFI_HANDLE InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle = nullptr);

  // Loads an image the way the DXE core does: asks the installed Security2 protocol
  // (Security when only that one is installed) and refuses the load on an error status.
  // The image is not executed. Returns the status and the new handle on success.
  EFI_STATUS LoadImage(const std::vector<uint8_t>& device_path, const std::vector<uint8_t>& file,
                       bool boot_policy, EFI_HANDLE* handle);

  bool Halted() const { return halted_; }
  // Called by code that found the platform stopped (a dead loop).
  void NoteHalt() { halted_ = true; }

  // Tables the boot published, written as files by `dxesim boot --out` (name.bin).
  struct PublishedTable {
    std::string name;
    const void* data;
    size_t size;
  };
  void PublishTable(std::string name, const void* data, size_t size) {
    published_.push_back({std::move(name), data, size});
  }
  const std::vector<PublishedTable>& PublishedTables() const { return published_; }

  // Arena copy of bytes that stays valid for the boot.
  void* Keep(const void* data, size_t size);

 private:
  // Images (Images.cpp).
  void HookImageServices();
  void UnhookImageServices();
  void StartImages(nlohmann::json& report);
  void FireEvent(BootEvent event);
  // Scripted actions (Actions.cpp).
  void CheckScript();
  void RunScript(const std::string& point);
  nlohmann::json RunAction(const nlohmann::json& action, const std::string& path);
  void SetVariableAction(const nlohmann::json& action, const std::string& path, bool set, nlohmann::json& result);
  void InstallProtocolAction(const nlohmann::json& action, const std::string& path, nlohmann::json& result);
  void LoadImageAction(const nlohmann::json& action, const std::string& path, nlohmann::json& result);
  void CallAction(const nlohmann::json& action, const std::string& path, nlohmann::json& result);
  // The report (Report.cpp).
  void AddCoreReport(nlohmann::json& report);
  nlohmann::json ReportVariables();

  nlohmann::json board_;
  std::string board_dir_;
  std::unique_ptr<Platform> platform_;
  std::unique_ptr<Bus> bus_;
  std::unique_ptr<PciHost> pci_;
  std::unique_ptr<PmTimer> pm_timer_;
  std::unique_ptr<PostPort> post_port_;
  std::unique_ptr<PcdService> pcd_;
  std::unique_ptr<StatusCodeService> status_codes_;
  std::unique_ptr<ConsoleInput> console_input_;
  std::vector<std::unique_ptr<BoardSection>> sections_;
  std::vector<ImageRecord> images_;
  std::vector<PublishedTable> published_;
  nlohmann::json events_ = nlohmann::json::array();
  nlohmann::json actions_ = nlohmann::json::array();
  bool halted_ = false;
  std::string halted_at_;
};

}  // namespace sim
