/*
 * Builds the simulated device behind an image and the device path that leads to it. Small helpers
 * assemble path nodes as bytes, and MakeOriginDevices joins them for the chosen origin. The device
 * objects are returned together with the path, so the caller owns them and decides how long they
 * stay installed.
 */
#include "sim/services/storage/OriginDevices.h"

#include <cstring>

#include "uefi/DevicePathNodes.h"
#include "uefi/Guids.h"

namespace sim {
namespace {

using Bytes = std::vector<uint8_t>;

// The firmware file the firmware-volume origin names.
constexpr EFI_GUID kFirmwareFile = {0x5C9C3D1E, 0x0A8B, 0x4E53, {0x9B, 0x41, 0x1D, 0x3C, 0x70, 0x2A, 0x64, 0x11}};

// The length field counts the 4-byte header and is stored low byte first: a 16-byte GUID body
// gives 20, stored as 0x14, 0x00.
Bytes Node(uint8_t type, uint8_t subtype, const Bytes& body) {
  Bytes n = {type, subtype, uint8_t(4 + body.size()), uint8_t((4 + body.size()) >> 8)};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// The node body holds the function before the device, the reverse of the parameter order.
Bytes PciNode(uint8_t dev, uint8_t fn) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {fn, dev}); }
Bytes GuidBytes(const EFI_GUID& g) {
  Bytes b(sizeof g);
  std::memcpy(b.data(), &g, sizeof g);
  return b;
}

}  // namespace

OriginDevices MakeOriginDevices(Platform& platform, OriginKind kind, std::span<const uint8_t> image,
                                const std::u16string& file) {
  OriginDevices o;
  const Bytes pci_root = Node(ACPI_DEVICE_PATH, ACPI_DP, {0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0});
  switch (kind) {
    case OriginKind::kFirmwareVolume: {
      const Bytes volume = Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, GuidBytes(gFirmwareLoadFileNodeGuid));
      // The device carries only the volume node, and the image's path extends it with the file
      // node, so the device's path is a prefix of the image's.
      o.load_file = std::make_unique<LoadFileDevice>(platform, WithEndNode(volume), Bytes(image.begin(), image.end()));
      o.path = WithEndNode(Cat(volume, Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(kFirmwareFile))));
      break;
    }
    case OriginKind::kOptionRom: {
      const Bytes dev = Cat(pci_root, PciNode(3, 0));
      o.card = std::make_unique<PciIoDevice>(platform, WithEndNode(dev), /*embedded_rom=*/false);
      Bytes range(20, 0);
      // The range's end offset is inclusive: a 0x1000-byte image ends at 0xFFF. The start offset
      // stays zero.
      const UINT64 end = image.size() - 1;
      std::memcpy(&range[12], &end, 8);
      o.path = WithEndNode(Cat(dev, Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, range)));
      break;
    }
    case OriginKind::kRemovable:
    case OriginKind::kFixed: {
      const bool removable = kind == OriginKind::kRemovable;
      Bytes dev = Cat(pci_root, PciNode(removable ? 0x14 : 0x17, 0));
      dev = Cat(dev, removable ? Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {1, 0})
                               : Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, {0, 0, 0xFF, 0xFF, 0, 0}));
      o.disk = std::make_unique<Disk>(platform, DiskConfig{.path = WithEndNode(dev), .removable = removable});
      // The file is placed on the first partition, which the disk creates by default as no
      // partitions are configured here.
      o.path = o.disk->FilePath(0, file);
      break;
    }
    case OriginKind::kNone:
      // Only a path is made here; no device object stands behind it.
      o.path = WithEndNode(Cat(Cat(pci_root, PciNode(9, 0)), FilePathNode(file)));
      break;
  }
  return o;
}

}  // namespace sim
