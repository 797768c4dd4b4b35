/*
 * Simulates the devices that images are read from: a PCI card, a GPT disk with partitions, and a
 * load-file device. Each constructor fills its protocol structures and installs them on a handle
 * next to a device path, and each destructor uninstalls them. The static protocol functions get
 * back to their object through a pointer stored beside the protocol structure. The disk builds its
 * whole content in memory first, and reads through the disk or a partition handle are served from
 * that one image.
 */
#include "sim/services/storage/Storage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <stdexcept>

#include "sim/dxe/Crc32.h"
#include "uefi/DevicePathNodes.h"
#include "uefi/Gpt.h"

namespace sim {

namespace {

// Revision 1.0 of the GPT header.
constexpr uint32_t kGptHeaderRevision = 0x00010000;
// Entries in the partition entry array (the smallest array the UEFI layout allows:
// 16 KiB of 128-byte entries).
constexpr uint32_t kGptEntries = 128;

// Writes the low byte first into a plain byte array, so neither host byte order nor alignment
// matters.
void Put32(uint8_t (&field)[4], uint32_t v) {
  for (int i = 0; i < 4; ++i) field[i] = uint8_t(v >> (8 * i));
}

EFI_DEVICE_PATH_PROTOCOL NodeHeader(uint8_t type, uint8_t subtype, size_t length) {
  return {type, subtype, {uint8_t(length), uint8_t(length >> 8)}};
}

// Copies a layout into the image at byte `offset`.
template <typename T>
void Store(uint8_t* image, uint64_t offset, const T& layout) {
  std::memcpy(image + offset, &layout, sizeof(layout));
}

// Uninstalls every interface the model put on a handle, if the platform still lives.
void UninstallAll(Platform& platform, EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID*, void*>>& pairs) {
  // A device may outlive its platform, and then there is no protocol database left to clean up. A
  // null handle means nothing was installed.
  if (handle == nullptr || Platform::CurrentOrNull() != &platform) return;
  for (const auto& [guid, iface] : pairs) platform.Protocols().UninstallProtocolInterface(handle, guid, iface);
}

}  // namespace

// Cuts a path down to the bytes that DevicePathInstanceBytes counts, so that callers can append
// nodes and close the result with WithEndNode. An empty or malformed path throws.
std::vector<uint8_t> DevicePathNodes(const std::vector<uint8_t>& path) {
  if (path.empty()) throw std::invalid_argument("empty device path");
  auto bytes = DevicePathInstanceBytes(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), path.size());
  if (!bytes) throw std::invalid_argument("malformed device path");
  return std::vector<uint8_t>(path.begin(), path.begin() + *bytes);
}

std::vector<uint8_t> WithEndNode(std::vector<uint8_t> nodes) {
  const EFI_DEVICE_PATH_PROTOCOL end = NodeHeader(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, END_DEVICE_PATH_LENGTH);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&end);
  nodes.insert(nodes.end(), bytes, bytes + sizeof(end));
  return nodes;
}

std::vector<uint8_t> FilePathNode(const std::u16string& name) {
  // The extra character is the terminating null, which the zero fill supplies. A 6-character name
  // takes 14 bytes after the node header.
  std::vector<uint8_t> node(SIZE_OF_FILEPATH_DEVICE_PATH + (name.size() + 1) * sizeof(CHAR16), 0);
  const EFI_DEVICE_PATH_PROTOCOL header = NodeHeader(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, node.size());
  std::memcpy(node.data(), &header, sizeof(header));
  std::memcpy(node.data() + SIZE_OF_FILEPATH_DEVICE_PATH, name.data(), name.size() * sizeof(CHAR16));
  return node;
}

// ---- PCI I/O ------------------------------------------------------------------------

PciIoDevice::PciIoDevice(Platform& platform, std::vector<uint8_t> path, bool embedded_rom, EFI_STATUS attributes_status)
    : platform_(platform), path_(std::move(path)), embedded_rom_(embedded_rom), attributes_status_(attributes_status) {
  iface_.protocol.Attributes = Attributes;
  iface_.self = this;
  // The interfaces are raw pointers into this object, so path_ must not be reallocated while they
  // are installed.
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
  // A configured error stands in for every operation, yet the call has already been counted.
  if (EFI_ERROR(self->attributes_status_)) return self->attributes_status_;
  constexpr UINT64 kIoMemoryBusMaster =
      EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_BUS_MASTER;
  // Get and Supported return the same mask; the embedded ROM bit is the one part that varies
  // between devices.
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
  // The default partition must be added before BuildImage, which writes the table from this list.
  // With 512-byte blocks it fills the usable range exactly: on a 128-block disk it runs from LBA
  // 34 to 94.
  if (config_.partitions.empty()) {
    config_.partitions.push_back({kEfiSystemPartitionGuid,
                                  {0x5EC0DE00, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 1}},
                                  34,
                                  config_.blocks - 34,
                                  u"EFI system partition"});
  }
  BuildImage();
  // Throws on a malformed path before any protocol is installed, which matters because the
  // destructor does not run for a constructor that throws.
  std::vector<uint8_t> nodes = DevicePathNodes(config_.path);

  InitBlocks(blocks_, 0, config_.blocks - 1, false);
  std::vector<std::pair<const EFI_GUID*, VOID*>> pairs = {{&gEfiDevicePathProtocolGuid, config_.path.data()}};
  if (config_.block_io) pairs.push_back({&gEfiBlockIoProtocolGuid, &blocks_.block_io});
  if (config_.block_io2) pairs.push_back({&gEfiBlockIo2ProtocolGuid, &blocks_.block_io2});
  platform_.Protocols().InstallMultipleProtocolInterfaces(&handle_, pairs);

  for (size_t i = 0; i < config_.partitions.size(); ++i) {
    const GptPartitionSpec& spec = config_.partitions[i];
    // Allocated separately so that the interface pointers installed below stay valid when parts_
    // grows.
    auto part = std::make_unique<Part>();
    HARDDRIVE_DEVICE_PATH hd{};
    hd.Header = NodeHeader(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, sizeof(hd));
    hd.PartitionNumber = uint32_t(i + 1);
    hd.PartitionStart = spec.first_lba;
    // Both LBAs are inclusive, hence the plus one: 34 to 94 is 61 blocks.
    hd.PartitionSize = spec.last_lba - spec.first_lba + 1;
    static_assert(sizeof(hd.Signature) == sizeof(spec.unique));
    std::memcpy(hd.Signature, &spec.unique, sizeof(hd.Signature));
    hd.MBRType = MBR_TYPE_EFI_PARTITION_TABLE_HEADER;
    hd.SignatureType = SIGNATURE_TYPE_GUID;
    std::vector<uint8_t> p = nodes;
    const auto* hd_bytes = reinterpret_cast<const uint8_t*>(&hd);
    p.insert(p.end(), hd_bytes, hd_bytes + sizeof(hd));
    // The path must have its final bytes before its data pointer is installed below.
    part->path = WithEndNode(std::move(p));
    // Without partition handles the part still keeps its path; only the protocols are left off.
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
  // The interface pointers must match those given at installation. Null marks a block protocol
  // that the configuration left out.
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

// Describes a span of the disk as a medium of its own. Blocks are numbered from zero within the
// span, so a partition from LBA 34 to 94 reports a LastBlock of 60, and first_lba keeps the offset
// that ReadBlocks adds back. Of block_io2 only Media is filled in after zeroing.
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
  // The cast needs block_io to be the first member of BlockInterface.
  auto* b = reinterpret_cast<BlockInterface*>(This);
  const uint32_t bs = b->media.BlockSize;
  if (MediaId != b->media.MediaId) return EFI_MEDIA_CHANGED;
  if (Buffer == nullptr || BufferSize % bs != 0) return EFI_BAD_BUFFER_SIZE;
  const uint64_t count = BufferSize / bs;
  // Checking Lba first keeps the subtraction from wrapping, and comparing against the blocks left
  // avoids adding Lba and count. With LastBlock 60, a read at 58 may cover at most 3 blocks.
  if (Lba > b->media.LastBlock || count > b->media.LastBlock - Lba + 1) return EFI_INVALID_PARAMETER;
  // Block 0 of a partition that starts at LBA 34 is read from byte 17408 when blocks have 512
  // bytes.
  std::memcpy(Buffer, b->disk->image_.get() + (b->first_lba + Lba) * bs, BufferSize);
  return EFI_SUCCESS;
}

// Lays out a zeroed disk with a protective MBR, a primary GPT at the start and a backup GPT at the
// end. The entry array and its CRC are prepared once and shared by both copies.
void Disk::BuildImage() {
  const uint32_t bs = config_.block_size;
  const uint64_t last = config_.blocks - 1;
  image_size_ = config_.blocks * bs;
  // Zeroed memory means that blocks not written below read as zeros.
  image_.reset(static_cast<uint8_t*>(std::calloc(image_size_, 1)));
  if (image_ == nullptr) throw std::bad_alloc();

  // Protective MBR: one partition of type 0xEE over the whole disk (as far as 32 bits
  // reach) from LBA 1.
  MASTER_BOOT_RECORD mbr{};
  mbr.Partition[0].OSIndicator = PMBR_GPT_PARTITION;
  Put32(mbr.Partition[0].StartingLBA, PRIMARY_PART_HEADER_LBA);
  Put32(mbr.Partition[0].SizeInLBA, uint32_t(std::min<uint64_t>(last, 0xFFFFFFFF)));
  mbr.Signature = MBR_SIGNATURE;
  Store(image_.get(), 0, mbr);

  constexpr uint32_t kEntrySize = sizeof(EFI_PARTITION_ENTRY);
  // Rounds up to whole blocks: the 16384-byte array takes 32 blocks of 512 bytes or 4 of 4096.
  const uint64_t array_blocks = (kGptEntries * kEntrySize + bs - 1) / bs;
  std::vector<EFI_PARTITION_ENTRY> array(kGptEntries, EFI_PARTITION_ENTRY{});
  for (size_t i = 0; i < config_.partitions.size() && i < kGptEntries; ++i) {
    const GptPartitionSpec& s = config_.partitions[i];
    EFI_PARTITION_ENTRY& e = array[i];
    e.PartitionTypeGUID = s.type;
    e.UniquePartitionGUID = s.unique;
    e.StartingLBA = s.first_lba;
    e.EndingLBA = s.last_lba;
    // A name longer than the field is cut, and one that fills it has no terminator.
    for (size_t c = 0; c < s.name.size() && c < std::size(e.PartitionName); ++c) e.PartitionName[c] = s.name[c];
  }
  const size_t array_bytes = array.size() * kEntrySize;
  // The CRC covers the unused entries too, so it must be taken after the last entry is filled in.
  const uint32_t array_crc = Crc32(array.data(), array_bytes);

  // Writes one header and its copy of the array. The usable range is the same in both: with 128
  // blocks of 512 bytes, the first usable LBA is 1 + 1 + 32 = 34 and the last is 127 - 1 - 32 =
  // 94.
  auto write_header = [&](uint64_t my_lba, uint64_t alternate, uint64_t entries_lba) {
    EFI_PARTITION_TABLE_HEADER h{};
    h.Header.Signature = EFI_PTAB_HEADER_ID;
    h.Header.Revision = kGptHeaderRevision;
    h.Header.HeaderSize = sizeof(EFI_PARTITION_TABLE_HEADER);
    h.MyLBA = my_lba;
    h.AlternateLBA = alternate;
    h.FirstUsableLBA = PRIMARY_PART_HEADER_LBA + 1 + array_blocks;
    h.LastUsableLBA = last - 1 - array_blocks;
    // The last byte differs between removable and fixed disks, so one of each can be told apart.
    h.DiskGUID = {0xD15C0000, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, uint8_t(config_.removable)}};
    h.PartitionEntryLBA = entries_lba;
    h.NumberOfPartitionEntries = kGptEntries;
    h.SizeOfPartitionEntry = kEntrySize;
    h.PartitionEntryArrayCRC32 = array_crc;
    // The header CRC covers the header with its own CRC field zero.
    h.Header.CRC32 = Crc32(&h, sizeof(h));
    Store(image_.get(), my_lba * bs, h);
    std::memcpy(image_.get() + entries_lba * bs, array.data(), array_bytes);
  };
  // The two headers point at each other. The primary array follows its header, while the backup
  // array comes before its own: on that 128-block disk it takes LBA 95 to 126, with the header at
  // 127.
  write_header(PRIMARY_PART_HEADER_LBA, last, PRIMARY_PART_HEADER_LBA + 1);
  write_header(last, PRIMARY_PART_HEADER_LBA, last - array_blocks);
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
  // A null or too small buffer is answered with the needed size, so a caller can ask first,
  // allocate and call again. FilePath and BootPolicy have no influence: the same file is served
  // for every request.
  if (Buffer == nullptr || *BufferSize < self->file_.size()) {
    *BufferSize = self->file_.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(Buffer, self->file_.data(), self->file_.size());
  *BufferSize = self->file_.size();
  return EFI_SUCCESS;
}

}  // namespace sim
