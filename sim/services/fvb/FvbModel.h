// Firmware volumes as the security driver sees them:
//
//   sim::FvbVolumeConfig cfg{.name = fv_guid, .base = 0xFF800000, .length = 0x80000};
//   cfg.device_path = sim::FvNamePath(fv_guid);    // or MemoryMappedPath(base, length), any bytes
//   sim::FvbVolume fv(platform, &bus, cfg);        // one handle: device path, FVB2, then FV2
//
// The handle carries the device path (when given), EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL
// (ParentHandle, GetPhysicalAddress; cfg.fvb = false leaves it out) and a minimal
// EFI_FIRMWARE_VOLUME2_PROTOCOL that holds no files (reads: EFI_NOT_FOUND), installed
// last as a firmware volume driver would.
// The volume header (EFI_FIRMWARE_VOLUME_HEADER with FvLength, "_FVH", a block map) is
// mapped on the bus at `base` and read as memory-mapped flash.
//
// The firmware-volume descriptor table, as the earlier boot phase hands it over:
//   auto table = sim::BuildFvDescriptorTable({{name, base, length, attributes}});
//   hobs.AddRaw(table.data(), table.size());              // as a GUID HOB
//   sim::InstallFvDescriptorTable(platform, table);       // or as a configuration table
// FV2 and FV3 HOBs come from HobBuilder::AddFv2 / AddFv3.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/Platform/ImageSecurityProtocols.h"
#include "uefi/Protocol/FirmwareVolume2.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"

namespace sim {

struct FvbVolumeConfig {
  EFI_GUID name{};
  uint64_t base = 0;
  uint64_t length = 0x10000;
  std::vector<uint8_t> device_path;  // installed as given; empty: no device path
  EFI_HANDLE parent = nullptr;       // FVB2 ParentHandle
  bool fvb = true;
  EFI_STATUS physical_address_status = EFI_SUCCESS;
};

class FvbVolume : public MmioDevice {
 public:
  static constexpr size_t kHeaderSize = 0x48;

  // bus may be null: the header is then not mapped (reads see all-ones).
  FvbVolume(Platform& platform, Bus* bus, FvbVolumeConfig config, bool install = true);
  ~FvbVolume() override;
  FvbVolume(const FvbVolume&) = delete;
  FvbVolume& operator=(const FvbVolume&) = delete;

  EFI_STATUS Install();
  EFI_HANDLE Handle() const { return handle_; }
  const FvbVolumeConfig& Config() const { return config_; }
  const std::vector<uint8_t>& Header() const { return header_; }
  // Changes FVB2 ParentHandle; Renotify() reinstalls FV2 so that watchers look again.
  void SetParent(EFI_HANDLE parent) { fvb_.protocol.ParentHandle = config_.parent = parent; }
  EFI_STATUS Renotify();

  uint64_t MmioRead(uint64_t offset, uint8_t width) override;
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override {}

 private:
  struct FvbInterface {
    EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL protocol;
    FvbVolume* self;
  };
  static EFI_STATUS EFIAPI GetPhysicalAddress(const EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL* This,
                                              EFI_PHYSICAL_ADDRESS* Address);

  Platform& platform_;
  FvbVolumeConfig config_;
  std::vector<uint8_t> header_;
  FvbInterface fvb_{};
  EFI_FIRMWARE_VOLUME2_PROTOCOL fv2_{};  // holds no files
  EFI_HANDLE handle_ = nullptr;
};

// Fv(name) and MemoryMapped(11, base, base + length - 1), each with the end node.
std::vector<uint8_t> FvNamePath(const EFI_GUID& name);
std::vector<uint8_t> MemoryMappedPath(uint64_t base, uint64_t length);

struct FvDescriptorSpec {
  EFI_GUID name;
  uint64_t base;
  uint32_t length;
  uint32_t attributes;  // bit 9 (0x200): trusted
};
inline constexpr uint32_t kFvDescriptorTrusted = 0x200;

// The table in its HOB form: GUID HOB header, ElementSize, Stride, entries of 8 bytes
// plus one descriptor. element_size below 40 writes only what fits.
std::vector<uint8_t> BuildFvDescriptorTable(const std::vector<FvDescriptorSpec>& descriptors,
                                            uint32_t element_size = 40, uint32_t stride = 48);
// Copies the table into firmware memory and installs it as a configuration table.
void* InstallFvDescriptorTable(Platform& platform, const std::vector<uint8_t>& table);

}  // namespace sim
