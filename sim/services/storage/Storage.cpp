#include "sim/services/storage/Storage.h"

#include <cstring>
#include <stdexcept>

#include "sim/dxe/Crc32.h"

namespace sim {

namespace {

void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v)), Put16(p + 2, uint16_t(v >> 16)); }
void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v)), Put32(p + 4, uint32_t(v >> 32)); }

// Uninstalls every interface the model put on a handle, if the platform still lives.
void UninstallAll(Platform& platform, EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID*, void*>>& pairs) {
  if (handle == nullptr || Platform::CurrentOrNull() != &platform) return;
  for (const auto& [guid, iface] : pairs) platform.Protocols().UninstallProtocolInterface(handle, guid, iface);
}

}  // namespace

std::vector<uint8_t> DevicePathNodes(const std::vector<uint8_t>& path) {
  if (path.empty()) throw std::invalid_argument("empty device path");
  auto bytes = DevicePathInstanceBytes(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), path.size());
  if (!bytes) throw std::invalid_argument("malformed device path");
  return std::vector<uint8_t>(path.begin(), path.begin() + *bytes);
}

std::vector<uint8_t> WithEndNode(std::vector<uint8_t> nodes) {
  nodes.insert(nodes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
  return nodes;
}

std::vector<uint8_t> FilePathNode(const std::u16string& name) {
  std::vector<uint8_t> node(4 + (name.size() + 1) * 2, 0);
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  Put16(&node[2], uint16_t(node.size()));
  std::memcpy(&node[4], name.data(), name.size() * 2);
  return node;
}

// ---- PCI I/O ------------------------------------------------------------------------

PciIoDevice::PciIoDevice(Platform& platform, std::vector<uint8_t> path, bool embedded_rom, EFI_STATUS attributes_status)
    : platform_(platform), path_(std::move(path)), embedded_rom_(embedded_rom), attributes_status_(attributes_status) {
  iface_.protocol.Attributes = Attributes;
  iface_.self = this;
  platform_.Protocols().InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiDevicePathProtocolGuid, path_.data()}, {&gEfiPciIoProtocolGuid, &iface_.protocol}});
}

PciIoDevice::~PciIoDevice() {
  UninstallAll(platform_, handle_, {{&gEfiPciIoProtocolGuid, &iface_.protocol}, {&gEfiDevicePathProtocolGuid, path_.data()}});
}

EFI_STATUS EFIAPI PciIoDevice::Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                          UINT64 Attributes, UINT64* Result) {
  auto* self = reinterpret_cast<Interface*>(This)->self;
  ++self->attribute_calls_;
  if (EFI_ERROR(self->attributes_status_)) return self->attributes_status_;
  constexpr UINT64 kIoMemoryBusMaster = 0x0100 | 0x0200 | 0x0400;
  UINT64 current = kIoMemoryBusMaster | (self->embedded_rom_ ? EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM : 0);
  if (Operation == EfiPciIoAttributeOperationGet || Operation == EfiPciIoAttributeOperationSupported) {
    if (Result == nullptr) return EFI_INVALID_PARAMETER;
    *Result = current;
    return EFI_SUCCESS;
  }
  return EFI_UNSUPPORTED;
}

// ---- Disk -----------------------------------------------------------------------------

Disk::Disk(Platform& platform, DiskConfig config) : platform_(platform), config_(std::move(config)) {
  if (config_.block_size < 512 || config_.blocks < 128) throw std::invalid_argument("disk too small for a GPT");
  if (config_.partitions.empty()) {
    config_.partitions.push_back({kEfiSystemPartitionGuid,
                                  {0x5EC0DE00, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}},
                                  34,
                                  config_.blocks - 34,
                                  u"EFI system partition"});
  }
  BuildImage();
  std::vector<uint8_t> nodes = DevicePathNodes(config_.path);

  InitBlocks(blocks_, 0, config_.blocks - 1, false);
  std::vector<std::pair<const EFI_GUID*, VOID*>> pairs = {{&gEfiDevicePathProtocolGuid, config_.path.data()}};
  if (config_.block_io) pairs.push_back({&gEfiBlockIoProtocolGuid, &blocks_.block_io});
  if (config_.block_io2) pairs.push_back({&gEfiBlockIo2ProtocolGuid, &blocks_.block_io2});
  platform_.Protocols().InstallMultipleProtocolInterfaces(&handle_, pairs);

  for (size_t i = 0; i < config_.partitions.size(); ++i) {
    const GptPartitionSpec& spec = config_.partitions[i];
    auto part = std::make_unique<Part>();
    std::vector<uint8_t> hd(42, 0);
    hd[0] = MEDIA_DEVICE_PATH;
    hd[1] = MEDIA_HARDDRIVE_DP;
    Put16(&hd[2], 42);
    Put32(&hd[4], uint32_t(i + 1));
    Put64(&hd[8], spec.first_lba);
    Put64(&hd[16], spec.last_lba - spec.first_lba + 1);
    std::memcpy(&hd[24], &spec.unique, 16);
    hd[40] = 2;  // GPT
    hd[41] = 2;  // GUID signature
    std::vector<uint8_t> p = nodes;
    p.insert(p.end(), hd.begin(), hd.end());
    part->path = WithEndNode(std::move(p));
    if (config_.partition_handles) {
      InitBlocks(part->blocks, spec.first_lba, spec.last_lba, true);
      std::vector<std::pair<const EFI_GUID*, VOID*>> pp = {{&gEfiDevicePathProtocolGuid, part->path.data()}};
      if (config_.block_io) pp.push_back({&gEfiBlockIoProtocolGuid, &part->blocks.block_io});
      if (config_.block_io2) pp.push_back({&gEfiBlockIo2ProtocolGuid, &part->blocks.block_io2});
      platform_.Protocols().InstallMultipleProtocolInterfaces(&part->handle, pp);
    }
    parts_.push_back(std::move(part));
  }
}

Disk::~Disk() {
  for (auto& part : parts_) {
    UninstallAll(platform_, part->handle,
                 {{&gEfiBlockIoProtocolGuid, config_.block_io ? &part->blocks.block_io : nullptr},
                  {&gEfiBlockIo2ProtocolGuid, config_.block_io2 ? &part->blocks.block_io2 : nullptr},
                  {&gEfiDevicePathProtocolGuid, part->path.data()}});
  }
  UninstallAll(platform_, handle_,
               {{&gEfiBlockIoProtocolGuid, config_.block_io ? &blocks_.block_io : nullptr},
                {&gEfiBlockIo2ProtocolGuid, config_.block_io2 ? &blocks_.block_io2 : nullptr},
                {&gEfiDevicePathProtocolGuid, config_.path.data()}});
}

std::vector<uint8_t> Disk::FilePath(size_t partition, const std::u16string& name) const {
  std::vector<uint8_t> nodes = DevicePathNodes(PartitionPath(partition));
  std::vector<uint8_t> file = FilePathNode(name);
  nodes.insert(nodes.end(), file.begin(), file.end());
  return WithEndNode(std::move(nodes));
}

void Disk::InitBlocks(BlockInterface& b, uint64_t first_lba, uint64_t last_lba, bool logical) {
  b.media = {};
  b.media.MediaId = 1;
  b.media.RemovableMedia = config_.removable ? TRUE : FALSE;
  b.media.MediaPresent = TRUE;
  b.media.LogicalPartition = logical ? TRUE : FALSE;
  b.media.BlockSize = config_.block_size;
  b.media.LastBlock = last_lba - first_lba;
  b.block_io = {};
  b.block_io.Revision = 0x00010000;
  b.block_io.Media = &b.media;
  b.block_io.ReadBlocks = ReadBlocks;
  b.block_io2 = {};
  b.block_io2.Media = &b.media;
  b.disk = this;
  b.first_lba = first_lba;
}

EFI_STATUS EFIAPI Disk::ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                   VOID* Buffer) {
  auto* b = reinterpret_cast<BlockInterface*>(This);
  const uint32_t bs = b->media.BlockSize;
  if (MediaId != b->media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr || BufferSize % bs != 0) return EFI_BAD_BUFFER_SIZE;
  const uint64_t count = BufferSize / bs;
  if (Lba > b->media.LastBlock || count > b->media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  std::memcpy(Buffer, b->disk->image_.data() + (b->first_lba + Lba) * bs, BufferSize);
  return EFI_SUCCESS;
}

void Disk::BuildImage() {
  const uint32_t bs = config_.block_size;
  const uint64_t last = config_.blocks - 1;
  image_.assign(config_.blocks * bs, 0);
  // Protective MBR.
  uint8_t* mbr = image_.data();
  mbr[0x1BE + 4] = 0xEE;
  Put32(mbr + 0x1BE + 8, 1);
  Put32(mbr + 0x1BE + 12, uint32_t(std::min<uint64_t>(last, 0xFFFFFFFF)));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  constexpr uint32_t kEntries = 128, kEntrySize = 128;
  const uint64_t array_blocks = (kEntries * kEntrySize + bs - 1) / bs;
  std::vector<uint8_t> array(kEntries * kEntrySize, 0);
  for (size_t i = 0; i < config_.partitions.size() && i < kEntries; ++i) {
    const GptPartitionSpec& s = config_.partitions[i];
    uint8_t* e = &array[i * kEntrySize];
    std::memcpy(e, &s.type, 16);
    std::memcpy(e + 16, &s.unique, 16);
    Put64(e + 32, s.first_lba);
    Put64(e + 40, s.last_lba);
    for (size_t c = 0; c < s.name.size() && c < 36; ++c) Put16(e + 56 + 2 * c, uint16_t(s.name[c]));
  }
  const uint32_t array_crc = Crc32(array.data(), array.size());

  auto write_header = [&](uint64_t my_lba, uint64_t alternate, uint64_t entries_lba) {
    uint8_t* h = image_.data() + my_lba * bs;
    std::memcpy(h, "EFI PART", 8);
    Put32(h + 8, 0x00010000);
    Put32(h + 12, 92);
    Put64(h + 24, my_lba);
    Put64(h + 32, alternate);
    Put64(h + 40, 2 + array_blocks);
    Put64(h + 48, last - 1 - array_blocks);
    const EFI_GUID disk_guid = {0xD15C0000, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, uint8_t(config_.removable)}};
    std::memcpy(h + 56, &disk_guid, 16);
    Put64(h + 72, entries_lba);
    Put32(h + 80, kEntries);
    Put32(h + 84, kEntrySize);
    Put32(h + 88, array_crc);
    Put32(h + 16, Crc32(h, 92));
    std::memcpy(image_.data() + entries_lba * bs, array.data(), array.size());
  };
  write_header(1, last, 2);
  write_header(last, 1, last - array_blocks);
}

// ---- Load file ---------------------------------------------------------------------------

LoadFileDevice::LoadFileDevice(Platform& platform, std::vector<uint8_t> path, std::vector<uint8_t> file)
    : platform_(platform), path_(std::move(path)), file_(std::move(file)) {
  iface_.protocol.LoadFile = LoadFile;
  iface_.self = this;
  platform_.Protocols().InstallMultipleProtocolInterfaces(
      &handle_, {{&gEfiDevicePathProtocolGuid, path_.data()}, {&gEfiLoadFileProtocolGuid, &iface_.protocol}});
}

LoadFileDevice::~LoadFileDevice() {
  UninstallAll(platform_, handle_, {{&gEfiLoadFileProtocolGuid, &iface_.protocol}, {&gEfiDevicePathProtocolGuid, path_.data()}});
}

EFI_STATUS EFIAPI LoadFileDevice::LoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                           BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer) {
  auto* self = reinterpret_cast<Interface*>(This)->self;
  if (BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  if (Buffer == nullptr || *BufferSize < self->file_.size()) {
    *BufferSize = self->file_.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, self->file_.data(), self->file_.size());
  *BufferSize = self->file_.size();
  return EFI_SUCCESS;
}

}  // namespace sim
