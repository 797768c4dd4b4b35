// The device an image is loaded from, set up as `dxesim verify --origin` describes it: a
// firmware volume file (load-file device), a PCI option ROM, a file on removable (USB) or
// fixed (SATA) media, or a path on no device. The image-origin classification looks at
// these devices through the image's device path.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sim/services/storage/Storage.h"

namespace sim {

enum class OriginKind { kFirmwareVolume, kOptionRom, kRemovable, kFixed, kNone };

struct OriginDevices {
  std::unique_ptr<Disk> disk;
  std::unique_ptr<PciIoDevice> card;
  std::unique_ptr<LoadFileDevice> load_file;
  std::vector<uint8_t> path;  // the image's device path
};

// Sets up the devices of `kind` for `image`; `file` names the image on media and paths
// ("\EFI\x.efi"). Only the firmware-volume origin keeps a copy of the image (its
// load-file device serves it).
OriginDevices MakeOriginDevices(Platform& platform, OriginKind kind, std::span<const uint8_t> image,
                                const std::u16string& file);

}  // namespace sim
