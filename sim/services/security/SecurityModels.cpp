#include "sim/services/security/SecurityModels.h"

#include <stdexcept>

namespace sim {

// A null path and an invalid one both give an empty vector; MeasurementServices keeps path_null to
// tell them apart.
std::vector<uint8_t> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL* path) {
  if (path == nullptr) return {};
  auto size = DevicePathSize(path);
  if (!size) {
    // Not a valid path: keep its first node header at most, for the record.
    return {};
  }
  const auto* p = reinterpret_cast<const uint8_t*>(path);
  return std::vector<uint8_t>(p, p + *size);
}

// ---- DevicePathPolicy ------------------------------------------------------------------

DevicePathPolicy::DevicePathPolicy(Platform& platform, bool install) : platform_(platform) {
  iface_.protocol.Revision = 1;
  iface_.protocol.CheckDevicePath = CheckDevicePath;
  iface_.self = this;
  if (install) Install();
}

DevicePathPolicy::~DevicePathPolicy() {
  // Uninstalls only if something was installed and this platform is still the current one. The
  // test compares addresses, so platform_ is not used when another platform, or none, is current.
  if (handle_ != nullptr && Platform::CurrentOrNull() == &platform_) {
    platform_.Protocols().UninstallProtocolInterface(handle_, &gDevicePathPolicyProtocolGuid, &iface_.protocol);
  }
}

EFI_STATUS DevicePathPolicy::Install() {
  return platform_.Protocols().InstallProtocolInterface(&handle_, &gDevicePathPolicyProtocolGuid, EFI_NATIVE_INTERFACE,
                                                        &iface_.protocol);
}

EFI_STATUS EFIAPI DevicePathPolicy::CheckDevicePath(DEVICE_PATH_POLICY_PROTOCOL* This,
                                                    const EFI_DEVICE_PATH_PROTOCOL* Path, UINT32* Result) {
  // Valid because protocol is the first member of Interface, so both share one address. Keep it
  // first.
  auto* self = reinterpret_cast<Interface*>(This)->self;
  std::vector<uint8_t> bytes = DevicePathBytes(Path);
  self->calls_.push_back(bytes);
  // The match is on the whole path, end node included. After SetAnswer(path, EFI_SUCCESS, 1), that
  // path yields result 1 and others get the default. Null and invalid paths are looked up under
  // the empty vector.
  auto it = self->answers_.find(bytes);
  auto answer = it != self->answers_.end() ? it->second : self->default_;
  if (Result != nullptr) *Result = answer.second;
  return answer.first;
}

// ---- MeasurementServices ---------------------------------------------------------------

namespace {
MeasurementServices* gMeasurementServices = nullptr;
}

MeasurementServices::MeasurementServices(Platform& platform, bool install) : platform_(platform) {
  // Checked before the global is set, so a refused second model leaves the first one in place.
  if (gMeasurementServices != nullptr) throw std::logic_error("one MeasurementServices model at a time");
  gMeasurementServices = this;
  table_.MeasurePeImage = MeasurePeImage;
  table_.Reserved = nullptr;
  table_.MeasureGpt = MeasureGpt;
  if (install) Install();
}

MeasurementServices::~MeasurementServices() {
  if (handle_ != nullptr && Platform::CurrentOrNull() == &platform_) {
    platform_.Protocols().UninstallProtocolInterface(handle_, &gMeasurementServicesProtocolGuid, &table_);
  }
  gMeasurementServices = nullptr;
}

EFI_STATUS MeasurementServices::Install() {
  return platform_.Protocols().InstallProtocolInterface(&handle_, &gMeasurementServicesProtocolGuid,
                                                        EFI_NATIVE_INTERFACE, &table_);
}

size_t MeasurementServices::Count(Call::Kind kind) const {
  size_t n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const auto& c : calls_) n += c.kind == kind;
  return n;
}

EFI_STATUS EFIAPI MeasurementServices::MeasurePeImage(UINTN Reserved, VOID* ImageBuffer, UINTN ImageSize,
                                                      UINT64 LinkTimeBase, UINT16 ImageType, UINTN Reserved2,
                                                      EFI_DEVICE_PATH_PROTOCOL* FilePath) {
  // Filled by position in the member order of Call, which puts both reserved arguments last. Only
  // the image address and size are kept, so the buffer must outlive any later look at its
  // contents.
  Call c{Call::kPeImage, DevicePathBytes(FilePath), FilePath == nullptr, ImageBuffer, ImageSize, LinkTimeBase,
         ImageType, Reserved, Reserved2};
  if (gMeasurementServices != nullptr) gMeasurementServices->calls_.push_back(std::move(c));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MeasurementServices::MeasureGpt(EFI_DEVICE_PATH_PROTOCOL* DiskDevicePath) {
  if (gMeasurementServices == nullptr) return EFI_NOT_READY;
  // Logged before the configured status is returned, so calls answered with an error are counted
  // too.
  Call c{Call::kGpt, DevicePathBytes(DiskDevicePath), DiskDevicePath == nullptr};
  gMeasurementServices->calls_.push_back(std::move(c));
  return gMeasurementServices->gpt_status_;
}

// ---- Presence-only protocols -----------------------------------------------------------

namespace {
EFI_HANDLE InstallMarker(Platform& platform, const EFI_GUID& guid) {
  // The interface is never called: any stable non-NULL pointer will do.
  static uint64_t marker[2];
  // A null handle asks for a new one, so each marker gets its own handle even though all share one
  // interface address.
  EFI_HANDLE handle = nullptr;
  platform.Protocols().InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, &marker);
  return handle;
}
}  // namespace

EFI_HANDLE InstallTcgPresence(Platform& platform) { return InstallMarker(platform, gEfiTcgProtocolGuid); }
EFI_HANDLE InstallSmmReadyToLock(Platform& platform) {
  return InstallMarker(platform, gEfiDxeSmmReadyToLockProtocolGuid);
}

}  // namespace sim
