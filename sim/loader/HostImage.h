// A driver's host build loaded like an image: every load maps a private copy of the
// shared object, so it starts with fresh, zeroed static state and keeps its own globals
// next to other images (and other loads of the same driver) in the process.
#pragma once

#include <memory>
#include <string>

#include "support/host/HostBus.h"
#include "uefi/SystemTable.h"

namespace sim {

class HostImage {
 public:
  // Loads the image at path; throws std::runtime_error with the loader's message.
  explicit HostImage(const std::string& path);
  ~HostImage();
  HostImage(const HostImage&) = delete;
  HostImage& operator=(const HostImage&) = delete;

  const std::string& Path() const { return path_; }
  EFI_IMAGE_ENTRY_POINT Entry() const { return entry_; }
  void AttachBus(HostBus* bus) const { attach_(bus); }
  HOST_SUPPORT_STATE SupportState() const;

  // Directory of the host images of this build (the build tree's host-images folder),
  // overridable with DXESIM_IMAGE_DIR.
  static std::string DefaultDirectory();
  static std::string PathOf(const std::string& name);

 private:
  std::string path_;
  std::string copy_;
  void* handle_ = nullptr;
  EFI_IMAGE_ENTRY_POINT entry_ = nullptr;
  void (*attach_)(HostBus*) = nullptr;
  void (*state_)(HOST_SUPPORT_STATE*) = nullptr;
};

}  // namespace sim
