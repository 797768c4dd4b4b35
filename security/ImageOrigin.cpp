// Where an image comes from, from its device path: the first node with a row in the
// node rule table decides. Paths come from load options, disks and option ROMs, so a
// path that is not valid (a node shorter than its header, no end node within bound) is
// unclassified and never firmware.
#include "lib/DevicePathLib.h"
#include "security/SecurityDriver.h"
#include "support/Globals.h"
#include "support/ByteView.h"
#include "support/MemoryLib.h"
#include "uefi/DevicePathNodes.h"

namespace {

// Each value picks a case of the switch in ClassifyImageOrigin. kRuleNone has two roles, the
// answer for a node without a row and the mark of the table's last row, so a row placed in the
// table must not carry it.
enum OriginRule : UINT8 {
  kRuleNone,
  kRuleFirmwareVolume,
  kRuleMemoryMapped,  // option-ROM rule, then the firmware-volume rule
  kRuleOptionRom,
  kRuleMedia,
  kRuleFirmwareLoadFile,
  kRuleNetwork,
};

struct NodeRule {
  UINT8 Type;
  UINT8 SubType;
  OriginRule Rule;
};

// Precedence comes from the order of nodes in the path, not from the order of rows, since no type
// and subtype pair occurs twice. In Pci(...)/HD(...)/\X.EFI the PCI and hard-drive nodes have no
// row, so the file path node decides. RuleFor has no other bound than the last row.
constexpr NodeRule kNodeRules[] = {
    {MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, kRuleFirmwareVolume},
    {HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, kRuleMemoryMapped},
    {MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, kRuleOptionRom},
    {MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, kRuleMedia},
    {MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, kRuleFirmwareLoadFile},
    {MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, kRuleNetwork},
    {0, 0, kRuleNone},
};

// A 4-byte node header plus a 16-byte GUID, so 20 bytes; a vendor node that carries data after its
// GUID does not match.
constexpr UINTN kFirmwareLoadFileNodeLength = sizeof(VENDOR_DEVICE_PATH);

OriginRule RuleFor(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  for (const NodeRule* Row = kNodeRules; Row->Rule != kRuleNone; ++Row) {
    if (IsDevicePathNodeType(Node, Row->Type, Row->SubType)) return Row->Rule;
  }
  return kRuleNone;
}

// File is in a trusted volume: Fv(...)[/Fv(...)]/FvFile(...) and nothing after it.
UINT32 FirmwareVolumeRule(const EFI_DEVICE_PATH_PROTOCOL* File, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  EFI_HANDLE Handle = nullptr;
  const EFI_DEVICE_PATH_PROTOCOL* Remaining = nullptr;
  if (LocateOnPath(File, &gEfiFirmwareVolume2ProtocolGuid, &Handle, &Remaining) == nullptr) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  // Skips the nested volume nodes. Requiring the result to equal Remaining proves that Handle is
  // the innermost volume: for Fv(A)/Fv(B)/FvFile(C) with only A installed, Remaining stops at
  // Fv(B), and the trust in A is not lent to B.
  const EFI_DEVICE_PATH_PROTOCOL* Next = NextDevicePathNode(Node);
  while (IsDevicePathNodeType(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) Next = NextDevicePathNode(Next);
  if (Next == Remaining && IsDevicePathNodeType(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) &&
      IsDevicePathEnd(NextDevicePathNode(Next)) && IsInTrustedVolumeList(Handle)) {
    return IMAGE_ORIGIN_FIRMWARE;
  }
  return IMAGE_ORIGIN_UNCLASSIFIED;
}

// A PCI option ROM: the deciding node right after the PCI device, and nothing after it.
UINT32 OptionRomRule(const EFI_DEVICE_PATH_PROTOCOL* File, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  const EFI_DEVICE_PATH_PROTOCOL* Remaining = nullptr;
  auto* PciIo = static_cast<EFI_PCI_IO_PROTOCOL*>(LocateOnPath(File, &gEfiPciIoProtocolGuid, nullptr, &Remaining));
  // Remaining equals Node only if the path of the PCI I/O handle ends directly before the deciding
  // node.
  if (PciIo == nullptr || Remaining != Node || !IsDevicePathEnd(NextDevicePathNode(Node))) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  UINT64 Attributes = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes))) {
    return IMAGE_ORIGIN_UNCLASSIFIED;
  }
  // The attribute is set when the ROM image does not come from the device's own ROM BAR; such an
  // image counts as firmware.
  return (Attributes & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM) != 0 ? IMAGE_ORIGIN_FIRMWARE : IMAGE_ORIGIN_OPTION_ROM;
}

// Unlike the other rules, this one does not look at what follows the located device. Block I/O 2
// is tried only if no Block I/O interface is found, not if one is found without media.
UINT32 MediaRule(const EFI_DEVICE_PATH_PROTOCOL* File) {
  const EFI_BLOCK_IO_MEDIA* Media = nullptr;
  if (auto* BlockIo = static_cast<EFI_BLOCK_IO_PROTOCOL*>(LocateOnPath(File, &gEfiBlockIoProtocolGuid, nullptr, nullptr))) {
    Media = BlockIo->Media;
  } else if (auto* BlockIo2 = static_cast<EFI_BLOCK_IO2_PROTOCOL*>(
                 LocateOnPath(File, &gEfiBlockIo2ProtocolGuid, nullptr, nullptr))) {
    Media = BlockIo2->Media;
  }
  if (Media == nullptr) return IMAGE_ORIGIN_UNCLASSIFIED;
  return Media->RemovableMedia ? IMAGE_ORIGIN_REMOVABLE_MEDIA : IMAGE_ORIGIN_FIXED_MEDIA;
}

// TRUE when Node is the vendor media node of the platform firmware's load file.
BOOLEAN IsFirmwareLoadFileNode(const EFI_DEVICE_PATH_PROTOCOL* Node) {
  // The view ends at the node's own length, so the GUID read cannot run into the next node.
  // Reading into a local also avoids an unaligned access.
  const ByteView Bytes(Node, DevicePathNodeLength(Node));
  EFI_GUID Vendor;
  if (Bytes.Size() != kFirmwareLoadFileNodeLength ||
      !Bytes.ReadStruct(EFI_OFFSET_OF(VENDOR_DEVICE_PATH, Guid), &Vendor)) {
    return FALSE;
  }
  return CompareMem(&Vendor, &gFirmwareLoadFileNodeGuid, sizeof(EFI_GUID)) == 0 ? TRUE : FALSE;
}

// The platform firmware's own load-file path: VenMedia(FirmwareLoadFile)[/FvFile(...)].
UINT32 FirmwareLoadFileRule(const EFI_DEVICE_PATH_PROTOCOL* File, const EFI_DEVICE_PATH_PROTOCOL* Node) {
  if (Node != File || !IsFirmwareLoadFileNode(Node)) return IMAGE_ORIGIN_UNCLASSIFIED;
  const EFI_DEVICE_PATH_PROTOCOL* Remaining = nullptr;
  if (LocateOnPath(File, &gEfiLoadFileProtocolGuid, nullptr, &Remaining) == nullptr) return IMAGE_ORIGIN_UNCLASSIFIED;
  const EFI_DEVICE_PATH_PROTOCOL* Next = NextDevicePathNode(Node);
  // The load-file handle must be the vendor node alone, neither shorter nor longer.
  if (Remaining != Next) return IMAGE_ORIGIN_UNCLASSIFIED;
  if (IsDevicePathEnd(Next)) return IMAGE_ORIGIN_FIRMWARE;
  if (IsDevicePathNodeType(Next, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP) && IsDevicePathEnd(NextDevicePathNode(Next))) {
    return IMAGE_ORIGIN_FIRMWARE;
  }
  return IMAGE_ORIGIN_UNCLASSIFIED;
}

}  // namespace

VOID* LocateOnPath(const EFI_DEVICE_PATH_PROTOCOL* Path, const EFI_GUID* Guid, EFI_HANDLE* Handle,
                   const EFI_DEVICE_PATH_PROTOCOL** Remaining) {
  // LocateDevicePath moves the cursor, not the nodes, so Remaining points into the caller's own
  // path and can be compared with its nodes by address. Both outputs stay unwritten on failure.
  auto* Cursor = const_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path);
  EFI_HANDLE Device = nullptr;
  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateDevicePath(Guid, &Cursor, &Device)) ||
      EFI_ERROR(gBS->HandleProtocol(Device, Guid, &Interface)) || Interface == nullptr) {
    return nullptr;
  }
  if (Handle != nullptr) *Handle = Device;
  if (Remaining != nullptr) *Remaining = Cursor;
  return Interface;
}

UINT32 ClassifyImageOrigin(const EFI_DEVICE_PATH_PROTOCOL* File) {
  // Must precede the walk: the loop and the rules step by lengths stored in the nodes, and a zero
  // length would never advance.
  if (!IsDevicePathValid(File, 0)) return IMAGE_ORIGIN_UNCLASSIFIED;
  for (const EFI_DEVICE_PATH_PROTOCOL* Node = File; !IsDevicePathEnd(Node); Node = NextDevicePathNode(Node)) {
    switch (RuleFor(Node)) {
      case kRuleNone:
        continue;
      case kRuleFirmwareVolume:
        return FirmwareVolumeRule(File, Node);
      case kRuleMemoryMapped: {
        UINT32 Origin = OptionRomRule(File, Node);
        // A memory-mapped node can stand for a ROM image or for a volume.
        // MemoryMapped(...)/FvFile(...) fails the first rule, as a node follows, and gets its
        // answer from the second.
        return Origin != IMAGE_ORIGIN_UNCLASSIFIED ? Origin : FirmwareVolumeRule(File, Node);
      }
      case kRuleOptionRom:
        return OptionRomRule(File, Node);
      case kRuleMedia:
        return MediaRule(File);
      case kRuleFirmwareLoadFile:
        return FirmwareLoadFileRule(File, Node);
      case kRuleNetwork:
        // Network images share the removable class, with no protocol lookup.
        return IMAGE_ORIGIN_REMOVABLE_MEDIA;
    }
  }
  return IMAGE_ORIGIN_UNCLASSIFIED;
}
