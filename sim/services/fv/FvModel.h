// Firmware volumes of the virtual platform: EFI_FIRMWARE_VOLUME2_PROTOCOL on a handle of
// its own, with a device path, holding files made of sections.
//
//   sim::FirmwareVolumeConfig cfg;
//   cfg.name = kMyFvGuid;                               // the FV name GUID
//   cfg.files.push_back(sim::FvFile::Pe32(kAppGuid, pe_bytes));
//   sim::FirmwareVolume fv(platform, cfg);              // installs on a new handle
//   fv.Handle(); fv.Name(); fv.DevicePath(); fv.Protocol();
//
// Device path of the handle (cfg.path):
//   kFvName       Fv(name): MEDIA_PIWG_FW_VOL_DP with the name GUID, then the end node
//   kMemoryMapped MemoryMapped(type, base, base + length - 1), then the end node
//   kCustom       cfg.custom_path as given (the bytes are installed unchecked, so
//                 malformed paths can be modelled)
//   kNone         no device path protocol on the handle
//
// Members (PI specification, volume 3):
//   ReadSection  finds the file by name (EFI_NOT_FOUND otherwise), then the
//                SectionInstance-th section of SectionType (EFI_NOT_FOUND otherwise) and
//                returns its data without the section header; *Buffer NULL: a pool
//                buffer is allocated (the caller frees it); a caller buffer too small
//                gets the first *BufferSize bytes and EFI_WARN_BUFFER_TOO_SMALL.
//   ReadFile     Buffer NULL: type, attributes and size only; else the file body
//                (FvFile::body when set, otherwise its sections, each with a 4-byte
//                EFI_COMMON_SECTION_HEADER, 4-byte aligned), allocated or copied as above.
//   GetNextFile  walks the files in order with an 8-byte key (zeroed key: from the
//                start), filtered by type (EFI_FV_FILETYPE_ALL: every file).
//   GetVolumeAttributes  cfg.attributes.   SetVolumeAttributes, WriteFile, SetInfo:
//                EFI_WRITE_PROTECTED.      GetInfo: EFI_UNSUPPORTED.
// A volume can be told to fail every call with a fixed status (FailAll), and every
// ReadFile/ReadSection call is recorded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/dxe/Platform.h"
#include "uefi/FirmwareVolume.h"
#include "uefi/Protocol/FirmwareVolume2.h"

namespace sim {

struct FvSection {
  EFI_SECTION_TYPE type;
  std::vector<uint8_t> data;
};

struct FvFile {
  EFI_GUID name;
  EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION;
  EFI_FV_FILE_ATTRIBUTES attributes = 0;
  std::vector<FvSection> sections;
  std::vector<uint8_t> body;  // ReadFile's contents; built from the sections when empty

  // A file with one PE32 section holding `image`.
  static FvFile Pe32(const EFI_GUID& name, std::vector<uint8_t> image,
                     EFI_FV_FILETYPE type = EFI_FV_FILETYPE_APPLICATION);
};

struct FirmwareVolumeConfig {
  enum class Path { kFvName, kMemoryMapped, kCustom, kNone };

  EFI_GUID name{};
  uint64_t base = 0;    // where the volume lies (kMemoryMapped path; for block-level models)
  uint64_t length = 0;
  Path path = Path::kFvName;
  std::vector<uint8_t> custom_path;
  EFI_FV_ATTRIBUTES attributes = 0;
  UINT32 authentication_status = 0;
  EFI_HANDLE parent_handle = nullptr;  // EFI_FIRMWARE_VOLUME2_PROTOCOL.ParentHandle
  std::vector<FvFile> files;
};

class FirmwareVolume {
 public:
  struct Call {
    std::string member;  // "ReadFile" or "ReadSection"
    EFI_GUID file;
    EFI_SECTION_TYPE section_type;
    UINTN instance;
    EFI_STATUS status;
  };

  // Installs the volume on a new handle (install = false: call Install() later).
  FirmwareVolume(Platform& platform, FirmwareVolumeConfig config, bool install = true);
  ~FirmwareVolume();  // uninstalls
  FirmwareVolume(const FirmwareVolume&) = delete;
  FirmwareVolume& operator=(const FirmwareVolume&) = delete;

  EFI_STATUS Install();
  EFI_STATUS Uninstall();
  bool Installed() const { return handle_ != nullptr; }

  EFI_HANDLE Handle() const { return handle_; }
  const EFI_GUID& Name() const { return config_.name; }
  // NULL for Path::kNone.
  const EFI_DEVICE_PATH_PROTOCOL* DevicePath() const;
  const std::vector<uint8_t>& DevicePathBytes() const { return path_; }
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Protocol() { return &iface_.protocol; }
  const FirmwareVolumeConfig& Config() const { return config_; }

  void AddFile(FvFile file) { config_.files.push_back(std::move(file)); }
  const FvFile* FindFile(const EFI_GUID& name) const;
  // Every member returns `status` from now on (EFI_SUCCESS: back to normal).
  void FailAll(EFI_STATUS status) { fail_all_ = status; }
  const std::vector<Call>& Calls() const { return calls_; }

  // The volume behind a protocol pointer handed out by this model, or NULL.
  static FirmwareVolume* FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol);

 private:
  struct Interface {
    EFI_FIRMWARE_VOLUME2_PROTOCOL protocol;
    uint64_t magic;
    FirmwareVolume* self;
  };

  static EFI_STATUS EFIAPI GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* Attr);
  static EFI_STATUS EFIAPI SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, EFI_FV_ATTRIBUTES* Attr);
  static EFI_STATUS EFIAPI ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                    VOID** Buffer, UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                    EFI_FV_FILE_ATTRIBUTES* FileAttributes, UINT32* AuthenticationStatus);
  static EFI_STATUS EFIAPI ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                       EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                       UINTN* BufferSize, UINT32* AuthenticationStatus);
  static EFI_STATUS EFIAPI WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32 NumberOfFiles,
                                     EFI_FV_WRITE_POLICY WritePolicy, EFI_FV_WRITE_FILE_DATA* FileData);
  static EFI_STATUS EFIAPI GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key,
                                       EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid,
                                       EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);
  static EFI_STATUS EFIAPI GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                                   UINTN* BufferSize, VOID* Buffer);
  static EFI_STATUS EFIAPI SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* InformationType,
                                   UINTN BufferSize, const VOID* Buffer);

  // Hands out bytes as ReadFile/ReadSection do (allocate or copy into the caller's buffer).
  EFI_STATUS Deliver(const std::vector<uint8_t>& bytes, VOID** buffer, UINTN* buffer_size);
  std::vector<uint8_t> Body(const FvFile& file) const;

  Platform& platform_;
  FirmwareVolumeConfig config_;
  std::vector<uint8_t> path_;
  Interface iface_;
  EFI_HANDLE handle_ = nullptr;
  EFI_STATUS fail_all_ = EFI_SUCCESS;
  std::vector<Call> calls_;
};

// The device path bytes of an Fv(name) node followed by the end node.
std::vector<uint8_t> FvNameDevicePath(const EFI_GUID& name);

}  // namespace sim
