/*
 * Models a firmware volume as a header readable over MMIO plus protocols on one handle, and builds
 * device paths and a descriptor table for describing volumes. The constructor completes the header
 * and both protocol tables before it maps the header and installs anything. The block protocol
 * reports the configured base address, while the volume protocol describes an empty volume and
 * needs no object state. A descriptor table is built as plain bytes first and then copied into
 * platform memory to be published.
 */
#include "sim/services/fvb/FvbModel.h"

#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

void Put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v), p[1] = uint8_t(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, uint16_t(v)), Put16(p + 2, uint16_t(v >> 16)); }
void Put64(uint8_t* p, uint64_t v) { Put32(p, uint32_t(v)), Put32(p + 4, uint32_t(v >> 32)); }

// EFI_FIRMWARE_FILE_SYSTEM2_GUID
constexpr EFI_GUID kFfs2 = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// An empty volume: no files, nothing writable.
EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES* Attributes) {
  if (Attributes == nullptr) return EFI_INVALID_PARAMETER;
  *Attributes = EFI_FV2_READ_STATUS | EFI_FV2_READ_ENABLED_CAP;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, EFI_FV_ATTRIBUTES*) {
  return EFI_WRITE_PROTECTED;
}
EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, VOID**, UINTN*, EFI_FV_FILETYPE*,
                           EFI_FV_FILE_ATTRIBUTES*, UINT32*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, EFI_SECTION_TYPE, UINTN, VOID**,
                              UINTN*, UINT32*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, UINT32, EFI_FV_WRITE_POLICY, EFI_FV_WRITE_FILE_DATA*) {
  return EFI_WRITE_PROTECTED;
}
// Ends the walk on the first call and leaves Key untouched, as there are no files to step through.
EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, VOID*, EFI_FV_FILETYPE*, EFI_GUID*,
                              EFI_FV_FILE_ATTRIBUTES*, UINTN*) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN*, VOID*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL*, const EFI_GUID*, UINTN, const VOID*) {
  return EFI_WRITE_PROTECTED;
}

}  // namespace

FvbVolume::FvbVolume(Platform& platform, Bus* bus, FvbVolumeConfig config, bool install)
    : platform_(platform), config_(std::move(config)) {
  header_.assign(kHeaderSize, 0);
  uint8_t* h = header_.data();
  std::memcpy(h + 0x10, &kFfs2, 16);
  Put64(h + 0x20, config_.length);
  std::memcpy(h + 0x28, "_FVH", 4);
  Put32(h + 0x2C, 0x0004FEFF);  // read/write status and capabilities, 16-byte alignment
  Put16(h + 0x30, uint16_t(kHeaderSize));
  h[0x37] = 2;  // revision
  // One block map entry of 4 KiB blocks: length 0x20000 gives 32. A remainder below 0x1000 is not
  // counted.
  Put32(h + 0x38, uint32_t(config_.length / 0x1000));
  Put32(h + 0x3C, 0x1000);
  // Summed while the checksum field is still zero, then stored negated so that the header's 16-bit
  // words add up to 0: a sum of 0x1234 stores 0xEDCC. Header fields must be set before this point.
  uint16_t sum = 0;
  for (size_t i = 0; i < kHeaderSize; i += 2) sum = uint16_t(sum + (h[i] | (h[i + 1] << 8)));
  Put16(h + 0x32, uint16_t(0x10000 - sum));

  fvb_.protocol.GetPhysicalAddress = GetPhysicalAddress;
  fvb_.protocol.ParentHandle = config_.parent;
  fvb_.self = this;
  fv2_.GetVolumeAttributes = GetVolumeAttributes;
  fv2_.SetVolumeAttributes = SetVolumeAttributes;
  fv2_.ReadFile = ReadFile;
  fv2_.ReadSection = ReadSection;
  fv2_.WriteFile = WriteFile;
  fv2_.GetNextFile = GetNextFile;
  fv2_.KeySize = 8;
  fv2_.ParentHandle = config_.parent;
  fv2_.GetInfo = GetInfo;
  fv2_.SetInfo = SetInfo;
  // Only the header is mapped, not the volume's full length. Without a bus, just the protocols are
  // available.
  if (bus != nullptr) bus->MapMmio(config_.base, kHeaderSize, this);
  if (install) Install();
}

// Undoes Install in reverse order and under the same config_ conditions, so those fields must not
// change in between.
FvbVolume::~FvbVolume() {
  if (handle_ == nullptr || Platform::CurrentOrNull() != &platform_) return;
  auto& db = platform_.Protocols();
  db.UninstallProtocolInterface(handle_, &gEfiFirmwareVolume2ProtocolGuid, &fv2_);
  if (config_.fvb) db.UninstallProtocolInterface(handle_, &gEfiFirmwareVolumeBlock2ProtocolGuid, &fvb_.protocol);
  if (!config_.device_path.empty()) {
    db.UninstallProtocolInterface(handle_, &gEfiDevicePathProtocolGuid, config_.device_path.data());
  }
}

// The volume protocol goes last, so code notified of its arrival already finds the device path and
// block protocol on the handle. Passing &handle_ each time puts them together.
EFI_STATUS FvbVolume::Install() {
  auto& db = platform_.Protocols();
  EFI_STATUS status = EFI_SUCCESS;
  if (!config_.device_path.empty()) {
    status = db.InstallProtocolInterface(&handle_, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                         config_.device_path.data());
    if (EFI_ERROR(status)) return status;
  }
  if (config_.fvb) {
    status = db.InstallProtocolInterface(&handle_, &gEfiFirmwareVolumeBlock2ProtocolGuid, EFI_NATIVE_INTERFACE,
                                         &fvb_.protocol);
    if (EFI_ERROR(status)) return status;
  }
  return db.InstallProtocolInterface(&handle_, &gEfiFirmwareVolume2ProtocolGuid, EFI_NATIVE_INTERFACE, &fv2_);
}

// Reinstalls the same interface over itself to signal its notifications again. The volume must
// already be installed.
EFI_STATUS FvbVolume::Renotify() {
  return platform_.Protocols().ReinstallProtocolInterface(handle_, &gEfiFirmwareVolume2ProtocolGuid, &fv2_, &fv2_);
}

// Assembles the value little-endian, byte by byte; bytes past the header read as 0xFF. A 4-byte
// read at 0x28 returns the signature as 0x4856465F. width must not exceed 8.
uint64_t FvbVolume::MmioRead(uint64_t offset, uint8_t width) {
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) {
    uint64_t at = offset + i;
    uint64_t byte = at < header_.size() ? header_[at] : 0xFF;
    v |= byte << (8 * i);
  }
  return v;
}

EFI_STATUS EFIAPI FvbVolume::GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                                EFI_PHYSICAL_ADDRESS* Address) {
  auto* self = reinterpret_cast<const FvbInterface*>(This)->self;
  // A configured error wins even over a null Address, and it leaves *Address unwritten.
  if (EFI_ERROR(self->config_.physical_address_status)) return self->config_.physical_address_status;
  if (Address == nullptr) return EFI_INVALID_PARAMETER;
  *Address = self->config_.base;
  return EFI_SUCCESS;
}

std::vector<uint8_t> FvNamePath(const EFI_GUID& name) {
  std::vector<uint8_t> p(20 + 4, 0);
  p[0] = MEDIA_DEVICE_PATH;
  p[1] = MEDIA_PIWG_FW_VOL_DP;
  p[2] = 20;
  std::memcpy(&p[4], &name, 16);
  p[20] = END_DEVICE_PATH_TYPE;
  p[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  p[22] = 4;
  return p;
}

std::vector<uint8_t> MemoryMappedPath(uint64_t base, uint64_t length) {
  std::vector<uint8_t> p(24 + 4, 0);
  p[0] = HARDWARE_DEVICE_PATH;
  p[1] = HW_MEMMAP_DP;
  p[2] = 24;
  Put32(&p[4], 11);  // EfiMemoryMappedIO
  Put64(&p[8], base);
  // Inclusive end: base 0xFF000000 with length 0x10000 gives 0xFF00FFFF.
  Put64(&p[16], base + length - 1);
  p[24] = END_DEVICE_PATH_TYPE;
  p[25] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  p[26] = 4;
  return p;
}

std::vector<uint8_t> BuildFvDescriptorTable(const std::vector<FvDescriptorSpec>& descriptors, uint32_t element_size,
                                            uint32_t stride) {
  const size_t length = 40 + descriptors.size() * size_t(stride);
  // The HOB length field has 16 bits, so a longer table could not state its size.
  if (length > 0xFFFF) throw std::length_error("descriptor table larger than a HOB");
  std::vector<uint8_t> t(length, 0);
  Put16(&t[0], 4);  // GUID extension HOB
  Put16(&t[2], uint16_t(length));
  std::memcpy(&t[8], &gFvDescriptorTableGuid, 16);
  Put32(&t[28], element_size);
  Put32(&t[32], stride);
  for (size_t i = 0; i < descriptors.size(); ++i) {
    // At least 40 bytes, so the fixed field writes below fit even when element_size is smaller;
    // the copy then cuts the entry down.
    std::vector<uint8_t> d(std::max<uint32_t>(element_size, 40), 0);
    std::memcpy(&d[0], &descriptors[i].name, 16);
    Put64(&d[16], descriptors[i].base);
    Put32(&d[28], descriptors[i].length);
    Put32(&d[36], descriptors[i].attributes);
    // Each entry starts 8 bytes into its stride. With two descriptors and stride 48 the table has
    // 136 bytes and the second entry starts at 96, leaving 40, so an element_size of 48 is cut to
    // 40 there.
    size_t at = 40 + i * stride + 8;
    size_t n = std::min<size_t>({d.size(), element_size, t.size() - std::min(at, t.size())});
    if (at < t.size()) std::memcpy(&t[at], d.data(), n);
  }
  return t;
}

void* InstallFvDescriptorTable(Platform& platform, const std::vector<uint8_t>& table) {
  // The published pointer must outlive the caller's vector, so the table gets its own copy in
  // platform memory.
  void* copy = platform.Memory().AllocateInternal(EfiBootServicesData, table.size());
  if (copy == nullptr) throw std::bad_alloc();
  std::memcpy(copy, table.data(), table.size());
  platform.Tables().InstallConfigurationTable(&gFvDescriptorTableGuid, copy);
  return copy;
}

}  // namespace sim
