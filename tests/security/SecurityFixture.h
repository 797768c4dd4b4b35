// A virtual platform with ImageSecurityDriver loaded as a host image: PCD and status
// code services, a bus for the volume headers, and helpers that drive the driver
// through its installed protocols.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "uefi/Platform/ImageSecurityProtocols.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/loader/HostImage.h"
#include "sim/services/statuscode/StatusCodeService.h"
#include "tests/common/DevicePathBuilder.h"
#include "tests/security/PeImageBuilder.h"

namespace sectest {

using testpath::AsPath;
using testpath::PathBuilder;

// A symbol of a loaded host image (its private copy).
template <typename F>
F ImageSymbol(const sim::HostImage& image, const char* name) {
  // dladdr maps the entry point's address back to the path of the file it was loaded from, so the
  // lookup finds the very copy this HostImage uses, even when other images export the same name.
  // It reports failure with 0.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(image.Entry()), &info) == 0 || info.dli_fname == nullptr) {
    throw std::runtime_error("image not found");
  }
  // RTLD_NOLOAD gives a handle to an object already in memory and null for any other, so this
  // can't map a second copy with globals of its own.
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) throw std::runtime_error("image not loaded");
  void* sym = dlsym(handle, name);
  // Drops just the reference taken by the dlopen above. The returned pointer is good for as long
  // as the image itself stays loaded.
  dlclose(handle);
  if (sym == nullptr) throw std::runtime_error(std::string("no symbol ") + name);
  return reinterpret_cast<F>(sym);
}

using ClassifyFn = UINT32 (*)(const EFI_DEVICE_PATH_PROTOCOL*);

// PCD_PROTOCOL with the one boolean token the driver reads.
class GptSwitchPcd {
 public:
  // GetBool gets a token and no object pointer, so the instance publishes itself in current_
  // before the protocol is installed. Keep one instance alive at a time: a second would take over
  // current_. The null handle_ makes the install create a new handle.
  GptSwitchPcd(sim::Platform& platform, bool value) {
    current_ = this;
    value_ = value;
    protocol_.GetBool = GetBool;
    platform.Protocols().InstallProtocolInterface(&handle_, &gPcdProtocolGuid, EFI_NATIVE_INTERFACE, &protocol_);
  }
  ~GptSwitchPcd() { current_ = nullptr; }
  // The list is static and neither constructor nor destructor empties it; a test that counts reads
  // clears it first through this reference.
  static std::vector<UINTN>& Reads() { return reads_; }

 private:
  // Records the token before judging it, so unknown tokens show up in Reads() too and are answered
  // FALSE. The && chain binds tighter than the ?:, which makes the whole condition choose the
  // result.
  static BOOLEAN EFIAPI GetBool(UINTN token) {
    reads_.push_back(token);
    return current_ != nullptr && token == PCD_TOKEN_MEASURE_GPT && current_->value_ ? TRUE : FALSE;
  }
  static inline GptSwitchPcd* current_ = nullptr;
  static inline std::vector<UINTN> reads_;
  PCD_PROTOCOL protocol_{};
  EFI_HANDLE handle_ = nullptr;
  bool value_;
};

// A test fills hobs, calls StartDriver, then works through the protocol pointers, which are null
// until that call. Members are destroyed in reverse order, so image_ goes before the bus and
// platform it was started with.
class SecurityDriverTest : public ::testing::Test {
 protected:
  SecurityDriverTest() {
    status_codes_ = std::make_unique<sim::StatusCodeService>(platform);
  }

  // Loads and starts the driver, after publishing the HOB list built so far.
  void StartDriver() {
    platform.InstallHobList(hobs);
    image_ = std::make_unique<sim::HostImage>(sim::HostImage::PathOf("ImageSecurityDriver"));
    image_->AttachBus(&bus);
    image_handle = platform.Protocols().CreatePermanentHandle();
    {
      // The entry point runs with image_handle as the current image; the inner block ends that
      // scope before the lookups below.
      sim::Platform::ImageScope scope(platform, image_handle);
      // Kept rather than asserted, so a test can expect a failing entry. The lookups below then
      // leave null for a protocol that was not installed.
      entry_status = image_->Entry()(image_handle, platform.SystemTable());
    }
    security2 = Locate<EFI_SECURITY2_ARCH_PROTOCOL>(gEfiSecurity2ArchProtocolGuid);
    security = Locate<EFI_SECURITY_ARCH_PROTOCOL>(gEfiSecurityArchProtocolGuid);
    deferred = Locate<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL>(gEfiDeferredImageLoadProtocolGuid);
    classify = ImageSymbol<ClassifyFn>(*image_, "ImageSecurityClassifyImageOrigin");
  }

  template <typename T>
  T* Locate(const EFI_GUID& guid) {
    void* iface = nullptr;
    if (EFI_ERROR(platform.Protocols().LocateProtocol(&guid, nullptr, &iface))) return nullptr;
    return static_cast<T*>(iface);
  }

  // Security2 FileAuthentication, as the DXE core calls it for a load.
  EFI_STATUS Load(const std::vector<uint8_t>& path, std::vector<uint8_t>* file, bool boot_policy = false) {
    sim::Platform::ImageScope scope(platform, platform.CoreImageHandle());
    // An empty path is passed as a null device path, and a null file as a null buffer of size 0,
    // which lets tests present both cases. StartDriver must have found security2 first.
    return security2->FileAuthentication(security2, path.empty() ? nullptr : AsPath(path),
                                         file ? file->data() : nullptr, file ? file->size() : 0,
                                         boot_policy ? TRUE : FALSE);
  }
  EFI_STATUS LoadImageFrom(const std::vector<uint8_t>& path) { return Load(path, &pe_); }

  // The paths GetImageInfo lists, from index 0 (which compacts) up.
  std::vector<std::vector<uint8_t>> DeferredPaths(std::vector<bool>* boot_options = nullptr) {
    std::vector<std::vector<uint8_t>> out;
    for (UINTN i = 0;; ++i) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      // Starting values that a correct answer never has: the checks below fail if the driver
      // leaves the image or size unwritten, and 2 is neither TRUE nor FALSE.
      VOID* img = reinterpret_cast<VOID*>(1);
      UINTN size = 1;
      BOOLEAN bo = 2;
      if (deferred->GetImageInfo(deferred, i, &path, &img, &size, &bo) != EFI_SUCCESS) break;
      EXPECT_EQ(img, nullptr);
      EXPECT_EQ(size, 0u);
      auto n = sim::DevicePathSize(path);
      // Copies the bytes out, so the result does not depend on the driver's buffer. A path whose
      // size can't be determined becomes an empty entry.
      out.emplace_back(reinterpret_cast<uint8_t*>(path), reinterpret_cast<uint8_t*>(path) + n.value_or(0));
      if (boot_options) boot_options->push_back(bo == TRUE);
    }
    return out;
  }

  void SignalEndOfDxe() { platform.Events().SignalGroup(gEfiEndOfDxeEventGroupGuid); }
  void SignalReadyToBoot() { platform.Events().SignalGroup(gEfiEventReadyToBootGuid); }

  sim::Platform platform;
  sim::Bus bus{platform.Clock()};
  sim::HobBuilder hobs;
  std::unique_ptr<sim::StatusCodeService> status_codes_;
  std::unique_ptr<sim::HostImage> image_;
  EFI_HANDLE image_handle = nullptr;
  EFI_STATUS entry_status = EFI_NOT_STARTED;
  EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
  EFI_SECURITY_ARCH_PROTOCOL* security = nullptr;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* deferred = nullptr;
  ClassifyFn classify = nullptr;
  std::vector<uint8_t> pe_ = BuildPeImage().bytes;
};

}  // namespace sectest
