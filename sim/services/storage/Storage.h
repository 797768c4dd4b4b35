// Storage and PCI models for image origins:
//
//   sim::PciIoDevice rom(platform, path, /*embedded_rom=*/true);   // PCI I/O + device path
//   sim::Disk usb(platform, {.path = usb_path, .removable = true});  // GPT disk, Block I/O
//   usb.FilePath(0, u"\\EFI\\BOOT\\BOOTX64.EFI");                   // disk/HD(1,GPT,..)/File(..)
//   sim::LoadFileDevice lf(platform, path, file_bytes);             // EFI_LOAD_FILE_PROTOCOL
//
// Paths are given with their end node and installed as given. A Disk builds its GPT
// image (protective MBR, primary and backup headers, the entry array, CRCs) at
// construction and serves it through ReadBlocks; each partition gets a child handle whose
// path is the disk's path with a hard-drive node appended, carrying its own Block I/O.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "uefi/Platform/ImageSecurityProtocols.h"
#include "sim/dxe/Platform.h"
#include "uefi/Gpt.h"

namespace sim {

// The path without its end node; throws std::invalid_argument for a malformed path.
std::vector<uint8_t> DevicePathNodes(const std::vector<uint8_t>& path);
// nodes + the end-of-entire-path node.
std::vector<uint8_t> WithEndNode(std::vector<uint8_t> nodes);
// A file-path node for `name`.
std::vector<uint8_t> FilePathNode(const std::u16string& name);

class PciIoDevice {
 public:
  PciIoDevice(Platform& platform, std::vector<uint8_t> path, bool embedded_rom,
              EFI_STATUS attributes_status = EFI_SUCCESS);
  ~PciIoDevice();
  PciIoDevice(const PciIoDevice&) = delete;
  PciIoDevice& operator=(const PciIoDevice&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  const std::vector<uint8_t>& Path() const { return path_; }
  unsigned AttributeCalls() const { return attribute_calls_; }

 private:
  struct Interface {
    EFI_PCI_IO_PROTOCOL protocol;
    PciIoDevice* self;
  };
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL* This, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                      UINT64 Attributes, UINT64* Result);
  Platform& platform_;
  std::vector<uint8_t> path_;
  bool embedded_rom_;
  EFI_STATUS attributes_status_;
  Interface iface_{};
  EFI_HANDLE handle_ = nullptr;
  unsigned attribute_calls_ = 0;
};

struct GptPartitionSpec {
  EFI_GUID type;
  EFI_GUID unique;
  uint64_t first_lba;
  uint64_t last_lba;
  std::u16string name;
};

struct DiskConfig {
  std::vector<uint8_t> path;  // the disk's own path, end node included
  bool removable = false;
  bool block_io = true;       // install EFI_BLOCK_IO_PROTOCOL
  bool block_io2 = false;     // install EFI_BLOCK_IO2_PROTOCOL
  uint32_t block_size = 512;
  uint64_t blocks = 8192;
  std::vector<GptPartitionSpec> partitions;  // empty: one EFI system partition
  bool partition_handles = true;
};

class Disk {
 public:
  Disk(Platform& platform, DiskConfig config);
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  EFI_HANDLE Handle() const { return handle_; }
  EFI_HANDLE PartitionHandle(size_t index) const { return parts_.at(index)->handle; }
  const std::vector<uint8_t>& DiskPath() const { return config_.path; }
  const std::vector<uint8_t>& PartitionPath(size_t index) const { return parts_.at(index)->path; }
  std::vector<uint8_t> FilePath(size_t partition, const std::u16string& name) const;
  std::span<const uint8_t> Image() const { return {image_.get(), image_size_}; }
  const DiskConfig& Config() const { return config_; }
  size_t Partitions() const { return parts_.size(); }

 private:
  struct BlockInterface {
    EFI_BLOCK_IO_PROTOCOL block_io;
    EFI_BLOCK_IO2_PROTOCOL block_io2;
    EFI_BLOCK_IO_MEDIA media;
    Disk* disk;
    uint64_t first_lba;
  };
  struct Part {
    std::vector<uint8_t> path;
    BlockInterface blocks;
    EFI_HANDLE handle = nullptr;
  };
  void BuildImage();
  void InitBlocks(BlockInterface& b, uint64_t first_lba, uint64_t last_lba, bool logical);
  static EFI_STATUS EFIAPI ReadBlocks(EFI_BLOCK_IO_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba, UINTN BufferSize,
                                      VOID* Buffer);

  Platform& platform_;
  DiskConfig config_;
  // The disk's bytes, zeroed by calloc: a large disk costs no memory until a page of it is
  // written or read.
  std::unique_ptr<uint8_t, void (*)(void*)> image_{nullptr, std::free};
  size_t image_size_ = 0;
  BlockInterface blocks_{};
  EFI_HANDLE handle_ = nullptr;
  std::vector<std::unique_ptr<Part>> parts_;
};

class LoadFileDevice {
 public:
  LoadFileDevice(Platform& platform, std::vector<uint8_t> path, std::vector<uint8_t> file);
  ~LoadFileDevice();
  LoadFileDevice(const LoadFileDevice&) = delete;
  LoadFileDevice& operator=(const LoadFileDevice&) = delete;
  EFI_HANDLE Handle() const { return handle_; }

 private:
  struct Interface {
    EFI_LOAD_FILE_PROTOCOL protocol;
    LoadFileDevice* self;
  };
  static EFI_STATUS EFIAPI LoadFile(EFI_LOAD_FILE_PROTOCOL* This, EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                    BOOLEAN BootPolicy, UINTN* BufferSize, VOID* Buffer);
  Platform& platform_;
  std::vector<uint8_t> path_;
  std::vector<uint8_t> file_;
  Interface iface_{};
  EFI_HANDLE handle_ = nullptr;
};

// The EFI system partition type GUID.
inline constexpr EFI_GUID kEfiSystemPartitionGuid = gEfiPartTypeSystemPartGuid;

}  // namespace sim
