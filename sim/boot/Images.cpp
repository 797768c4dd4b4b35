// The driver images of a boot: the four images started in order, each on a handle with
// its loaded-image protocol, and the images a script or a driver loads through the
// installed Security2 protocol, as the DXE core does.
#include <cstring>

#include "sim/board/BoardJson.h"
#include "sim/boot/Scenario.h"
#include "sim/loader/ImageCall.h"
#include "uefi/All.h"

namespace sim {

using nlohmann::json;
using namespace sim::board;

namespace {

// File GUIDs under which the driver images sit in the platform's firmware volume.
const EFI_GUID kImageFileGuids[] = {
    {0x4E3A7C71, 0x2B8D, 0x4F7A, {0x9C, 0x11, 0x5A, 0x0E, 0x6B, 0x73, 0x10, 0x01}},
    {0x4E3A7C71, 0x2B8D, 0x4F7A, {0x9C, 0x11, 0x5A, 0x0E, 0x6B, 0x73, 0x10, 0x02}},
    {0x4E3A7C71, 0x2B8D, 0x4F7A, {0x9C, 0x11, 0x5A, 0x0E, 0x6B, 0x73, 0x10, 0x03}},
    {0x4E3A7C71, 0x2B8D, 0x4F7A, {0x9C, 0x11, 0x5A, 0x0E, 0x6B, 0x73, 0x10, 0x04}},
};

std::vector<uint8_t> FvFilePath(const EFI_GUID& file) {
  std::vector<uint8_t> path(4 + 16 + 4);
  path[0] = MEDIA_DEVICE_PATH;
  path[1] = MEDIA_PIWG_FW_FILE_DP;
  path[2] = 20;
  std::memcpy(&path[4], &file, 16);
  path[20] = END_DEVICE_PATH_TYPE;
  path[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[22] = 4;
  return path;
}

Scenario* gScenario;

// gBS->LoadImage on the virtual platform: an image given as a buffer is loaded the way
// the scripted loads are (through the installed Security2); without a buffer there is no
// file system to read it from. Loaded images are not executed.
EFI_STATUS EFIAPI BootLoadImage(BOOLEAN BootPolicy, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle) {
  if (ImageHandle == nullptr || gScenario == nullptr) return EFI_INVALID_PARAMETER;
  if (SourceBuffer == nullptr || SourceSize == 0) return EFI_NOT_FOUND;
  std::vector<uint8_t> path;
  if (DevicePath != nullptr) {
    std::optional<size_t> size = DevicePathSize(DevicePath);
    if (!size) return EFI_INVALID_PARAMETER;
    path.assign(reinterpret_cast<const uint8_t*>(DevicePath), reinterpret_cast<const uint8_t*>(DevicePath) + *size);
  }
  std::vector<uint8_t> file(static_cast<const uint8_t*>(SourceBuffer),
                            static_cast<const uint8_t*>(SourceBuffer) + SourceSize);
  return gScenario->LoadImage(path, file, BootPolicy != 0, ImageHandle);
}

EFI_STATUS EFIAPI BootStartImage(EFI_HANDLE, UINTN* ExitDataSize, CHAR16**) {
  if (ExitDataSize) *ExitDataSize = 0;
  return EFI_UNSUPPORTED;
}

}  // namespace

void Scenario::HookImageServices() {
  gScenario = this;
  platform_->BootServices()->LoadImage = BootLoadImage;
  platform_->BootServices()->StartImage = BootStartImage;
  platform_->UpdateTableCrcs();
}

void Scenario::UnhookImageServices() {
  if (gScenario == this) gScenario = nullptr;
}

void Scenario::StartImages(json& report) {
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  for (size_t i = 0; i < std::size(kDriverImages); ++i) {
    ImageRecord rec;
    rec.name = kDriverImages[i];
    json entry = {{"name", rec.name}};
    try {
      rec.image = std::make_unique<HostImage>(HostImage::PathOf(rec.name));
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot load ") + rec.name + ": " + e.what());
    }
    rec.image->AttachBus(bus_.get());

    // The image handle carries a loaded-image protocol whose file path names the
    // image's file in the platform firmware volume.
    std::vector<uint8_t> path = FvFilePath(kImageFileGuids[i]);
    auto* file_path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Keep(path.data(), path.size()));
    EFI_LOADED_IMAGE_PROTOCOL li{};
    li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    li.ParentHandle = platform_->CoreImageHandle();
    li.SystemTable = platform_->SystemTable();
    li.FilePath = file_path;
    li.ImageCodeType = EfiBootServicesCode;
    li.ImageDataType = EfiBootServicesData;
    auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Keep(&li, sizeof li));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS installed = bs->InstallMultipleProtocolInterfaces(&handle, &gEfiLoadedImageProtocolGuid, loaded,
                                                                 &gEfiLoadedImageDevicePathProtocolGuid, file_path,
                                                                 nullptr);
    if (EFI_ERROR(installed))
      throw std::runtime_error(std::string("cannot create the image handle of ") + rec.name + ": " +
                               StatusName(installed));
    rec.handle = handle;

    EFI_STATUS status = EFI_SUCCESS;
    EFI_IMAGE_ENTRY_POINT entry_point = rec.image->Entry();
    EFI_SYSTEM_TABLE* st = platform_->SystemTable();
    bool completed = RunForImage(handle, [&] { status = CallImage(entry_point, handle, st); });
    if (completed) {
      rec.entry_status = status;
      entry["entry_status"] = StatusName(status);
    } else {
      entry["entry_status"] = nullptr;
      entry["ended_by"] = halted_ ? "halt" : "reset";
    }
    images_.push_back(std::move(rec));
    report["images"].push_back(entry);
    if (!completed) return;
  }
}

EFI_STATUS Scenario::LoadImage(const std::vector<uint8_t>& device_path, const std::vector<uint8_t>& file,
                               bool boot_policy, EFI_HANDLE* handle) {
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  // A path from the board file may be malformed; zero padding up to the longest path a
  // bounded walk accepts keeps every such walk inside the copy (a zero-length node ends it).
  std::vector<uint8_t> padded = device_path;
  padded.resize(device_path.size() + 0x10000, 0);
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Keep(padded.data(), padded.size()));
  void* buffer = Keep(file.data(), file.size());
  EFI_STATUS status = EFI_SUCCESS;
  EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
  EFI_SECURITY_ARCH_PROTOCOL* security = nullptr;
  bs->LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, reinterpret_cast<void**>(&security2));
  bs->LocateProtocol(&gEfiSecurityArchProtocolGuid, nullptr, reinterpret_cast<void**>(&security));
  EFI_HANDLE owner = platform_->CoreImageHandle();
  bool completed = true;
  if (security2 != nullptr) {
    completed = RunForImage(owner, [&] {
      status = CallImage(security2->FileAuthentication, security2, path, buffer, file.size(),
                         (BOOLEAN)(boot_policy ? TRUE : FALSE));
    });
  } else if (security != nullptr) {
    completed = RunForImage(owner, [&] { status = CallImage(security->FileAuthenticationState, security, 0, path); });
  }
  if (!completed) return EFI_ABORTED;
  if (EFI_ERROR(status)) return status;

  EFI_LOADED_IMAGE_PROTOCOL li{};
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = owner;
  li.SystemTable = platform_->SystemTable();
  li.FilePath = path;
  li.ImageBase = buffer;
  li.ImageSize = file.size();
  li.ImageCodeType = EfiBootServicesCode;
  li.ImageDataType = EfiBootServicesData;
  EFI_HANDLE h = nullptr;
  const EFI_STATUS installed = bs->InstallMultipleProtocolInterfaces(
      &h, &gEfiLoadedImageProtocolGuid, Keep(&li, sizeof li), &gEfiLoadedImageDevicePathProtocolGuid, path, nullptr);
  if (EFI_ERROR(installed)) return installed;  // no image handle, so no image
  ImageRecord rec;
  rec.name = "loaded-image";
  rec.handle = h;
  images_.push_back(std::move(rec));
  if (handle) *handle = h;
  return status;
}

}  // namespace sim
