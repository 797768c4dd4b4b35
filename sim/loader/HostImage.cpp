/*
 * Loads a shared object as an image: the constructor copies it to a temporary file, opens the copy
 * and looks up three exports, and the destructor unloads and deletes that copy.
 */
#include "sim/loader/HostImage.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#ifndef DXESIM_HOST_IMAGE_DIR
#define DXESIM_HOST_IMAGE_DIR ""
#endif

namespace sim {

namespace fs = std::filesystem;

// dlopen returns the already loaded object when the same file is opened twice, so a separate file
// gives each HostImage its own globals.
static std::string PrivateCopy(const std::string& path) {
  std::string templ = (fs::temp_directory_path() / "dxesim-image-XXXXXX").string();
  int fd = mkstemp(templ.data());
  if (fd < 0) throw std::runtime_error("cannot create a copy of " + path);
  close(fd);
  std::error_code ec;
  // mkstemp has already created the file, hence the need to overwrite.
  fs::copy_file(path, templ, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(templ);
    throw std::runtime_error("cannot copy image " + path + ": " + ec.message());
  }
  return templ;
}

HostImage::HostImage(const std::string& path) : path_(path) {
  if (!fs::is_regular_file(path)) throw std::runtime_error("no image at " + path);
  copy_ = PrivateCopy(path);
  handle_ = dlopen(copy_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    std::string why = dlerror();
    fs::remove(copy_);
    throw std::runtime_error("cannot load image " + path + ": " + why);
  }
  entry_ = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(dlsym(handle_, "_ModuleEntryPoint"));
  attach_ = reinterpret_cast<void (*)(HostBus*)>(dlsym(handle_, "HostBusAttach"));
  state_ = reinterpret_cast<void (*)(HOST_SUPPORT_STATE*)>(dlsym(handle_, "HostSupportState"));
  // The destructor does not run when a constructor throws, so this path must unload and delete the
  // copy itself.
  if (entry_ == nullptr || attach_ == nullptr || state_ == nullptr) {
    dlclose(handle_);
    fs::remove(copy_);
    throw std::runtime_error("image " + path + " lacks the host image exports");
  }
}

HostImage::~HostImage() {
  if (handle_ != nullptr) dlclose(handle_);
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove(copy_, ec);
}

HOST_SUPPORT_STATE HostImage::SupportState() const {
  HOST_SUPPORT_STATE state{};
  state_(&state);
  return state;
}

std::string HostImage::DefaultDirectory() {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("DXESIM_IMAGE_DIR"); dir != nullptr && *dir != 0) return dir;
  return DXESIM_HOST_IMAGE_DIR;
}

std::string HostImage::PathOf(const std::string& name) {
  return (fs::path(DefaultDirectory()) / (name + ".so")).string();
}

}  // namespace sim
