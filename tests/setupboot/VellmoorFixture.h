// A virtual platform with a fresh VellmoorBootDriver image per test: firmware volumes,
// consoles, keyboards, the feature record service and the PCD service as models, and the
// driver reached only through its entry, its protocols, the variables and ReadyToBoot.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/dxe/Platform.h"
#include "sim/loader/HostImage.h"
#include "sim/services/consoles/Consoles.h"
#include "sim/services/fv/FvModel.h"
#include "sim/services/pcd/PcdService.h"
#include "sim/services/setupboot/LoadOptionView.h"
#include "sim/services/setupboot/FeatureRecordService.h"
#include "uefi/GlobalVariable.h"
#include "uefi/Guids.h"
#include "uefi/Platform/PlatformPcd.h"
#include "uefi/Platform/VellmoorConsole.h"
#include "uefi/Platform/VellmoorControl.h"

namespace vbtest {

inline constexpr EFI_GUID kImageMarkerGuid = {0x5E7B0071, 0x1D0A, 0x4C8E, {0x9B, 0x41, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55}};
inline constexpr EFI_GUID kFvA = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID kFvB = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD4}};
inline constexpr EFI_GUID kFvC = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD5}};
inline constexpr UINT32 kNvBsRt = 0x07;

std::vector<uint8_t> U16Bytes(const std::vector<uint16_t>& v);
// A stored load option with one path made of `nodes` and the end node.
std::vector<uint8_t> StoredOption(uint32_t attributes, const std::u16string& description,
                                  const std::vector<uint8_t>& nodes);
std::u16string OptionName(uint16_t number);

class VellmoorTest : public ::testing::Test {
 protected:
  VellmoorTest();
  ~VellmoorTest() override;

  // Loads a fresh image and runs its entry; the control protocol is looked up after.
  EFI_STATUS Start();
  // Runs code as the driver image would (pool and events are the image's).
  template <typename F>
  auto AsImage(F f) {
    sim::Platform::ImageScope scope(p, image_handle);
    return f();
  }
  EFI_STATUS Launch(UINT32 enable, UINT8 flags, UINT8 value = 0) {
    return AsImage([&] { return control->Launch(enable, 0, flags, value); });
  }
  // The console protocol instances installed so far, in installation order.
  std::vector<VELLMOOR_CONSOLE_PROTOCOL*> ConsoleProtocols();
  VELLMOOR_CONSOLE_PROTOCOL* Console();
  void ReadyToBoot() { p.Events().SignalGroup(gEfiEventReadyToBootGuid); }

  // A volume holding the application (PE32 section) unless `with_app` is false.
  sim::FirmwareVolume& AddVolume(const EFI_GUID& name, bool with_app = true,
                                 sim::FirmwareVolumeConfig::Path path = sim::FirmwareVolumeConfig::Path::kFvName);
  // The console-output handle: graphics modes and text modes with their current ones.
  void AddConsoleOut(std::vector<sim::GraphicsOutput::ModeSize> gop_modes, UINT32 gop_mode,
                     std::vector<sim::TextOutput::ModeSize> text_modes, INT32 text_mode, INT32 attribute = 0x07);

  void Preload(const std::u16string& name, std::vector<uint8_t> data, UINT32 attributes = kNvBsRt,
               const EFI_GUID& guid = gEfiGlobalVariableGuid) {
    p.Variables().Preload(name, guid, attributes, std::move(data));
  }
  void PreloadOption(uint16_t number, const std::u16string& description);
  void PreloadOrder(const std::vector<uint16_t>& order) { Preload(u"SysPrepOrder", U16Bytes(order)); }
  const sim::VariableStore::Variable* Var(const std::u16string& name, const EFI_GUID& guid = gEfiGlobalVariableGuid) {
    return p.Variables().Find(name, guid);
  }
  std::vector<uint16_t> Order();
  std::optional<sim::LoadOptionView> Option(uint16_t number);
  // Names of the variables written (set or deleted) since the last call.
  std::vector<std::string> TakeWrites();

  sim::Platform p;
  std::unique_ptr<sim::HostImage> image;
  sim::PcdService pcd{p};
  sim::PlatformFeatureRecordService feature{p};
  sim::Consoles consoles{p};
  std::vector<std::unique_ptr<sim::FirmwareVolume>> volumes;
  EFI_HANDLE image_handle = nullptr;
  VELLMOOR_CONTROL_PROTOCOL* control = nullptr;
  sim::GraphicsOutput* gop = nullptr;
  sim::TextOutput* text = nullptr;
};

}  // namespace vbtest
