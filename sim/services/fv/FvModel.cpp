/*
 * Presents an in-memory list of files as an EFI firmware volume protocol. The constructor encodes
 * the device path, fills the protocol table and, unless told not to, installs both on a new
 * handle. Calls arrive in static callbacks, which go through FromProtocol to reach the object and
 * then read config_; file and section contents leave through Deliver. The protocol database
 * receives the addresses of iface_ and path_, so both must stay in place and unchanged between
 * Install and Uninstall.
 */
#include "sim/services/fv/FvModel.h"

#include <cstddef>
#include <cstring>

namespace sim {
namespace {

constexpr uint64_t kMagic = 0x3256464D49534458ULL;  // "XDSIMFV2"

// Appends one device path node. The 16-bit little-endian length counts the 4-byte header, so a
// 16-byte GUID gives 20. body_size must not exceed 0xFFFB, because higher length bits are not
// stored.
void PutNode(std::vector<uint8_t>& out, UINT8 type, UINT8 subtype, const void* body, size_t body_size) {
  size_t length = 4 + body_size;
  out.push_back(type);
  out.push_back(subtype);
  out.push_back((uint8_t)length);
  out.push_back((uint8_t)(length >> 8));
  const auto* b = static_cast<const uint8_t*>(body);
  out.insert(out.end(), b, b + body_size);
}

void PutEnd(std::vector<uint8_t>& out) { PutNode(out, END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, nullptr, 0); }

}  // namespace

std::vector<uint8_t> FvNameDevicePath(const EFI_GUID& name) {
  std::vector<uint8_t> path;
  PutNode(path, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, &name, sizeof(name));
  PutEnd(path);
  return path;
}

FvFile FvFile::Pe32(const EFI_GUID& name, std::vector<uint8_t> image, EFI_FV_FILETYPE type) {
  FvFile file;
  file.name = name;
  file.type = type;
  file.sections.push_back({EFI_SECTION_PE32, std::move(image)});
  return file;
}

FirmwareVolume::FirmwareVolume(Platform& platform, FirmwareVolumeConfig config, bool install)
    : platform_(platform), config_(std::move(config)) {
  switch (config_.path) {
    case FirmwareVolumeConfig::Path::kFvName:
      path_ = FvNameDevicePath(config_.name);
      break;
    case FirmwareVolumeConfig::Path::kMemoryMapped: {
      uint8_t body[20];
      UINT32 memory_type = EfiMemoryMappedIO;
      uint64_t start = config_.base;
      // The end address is inclusive: base 0x1000 with length 0x200 gives 0x11FF. Length 0 gives
      // end equal to base.
      uint64_t end = config_.base + (config_.length ? config_.length - 1 : 0);
      std::memcpy(body, &memory_type, 4);
      std::memcpy(body + 4, &start, 8);
      std::memcpy(body + 12, &end, 8);
      PutNode(path_, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, body, sizeof body);
      PutEnd(path_);
      break;
    }
    case FirmwareVolumeConfig::Path::kCustom:
      path_ = config_.custom_path;
      break;
    case FirmwareVolumeConfig::Path::kNone:
      break;
  }
  // Positional initialisation: the order must match the protocol structure's fields. The key size
  // must match the uint64_t that GetNextFile copies through Key.
  iface_.protocol = {GetVolumeAttributes, SetVolumeAttributes, ReadFile, ReadSection, WriteFile, GetNextFile,
                     (UINT32)sizeof(uint64_t), config_.parent_handle, GetInfo, SetInfo};
  iface_.magic = kMagic;
  iface_.self = this;
  if (install) Install();
}

FirmwareVolume::~FirmwareVolume() {
  // When another platform or none is current, platform_ is only compared by address, so a platform
  // that is already gone is not called.
  if (handle_ != nullptr && Platform::CurrentOrNull() == &platform_) Uninstall();
  iface_.magic = 0;
}

const EFI_DEVICE_PATH_PROTOCOL* FirmwareVolume::DevicePath() const {
  return path_.empty() ? nullptr : reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path_.data());
}

// The volume protocol goes first and creates the handle, since it starts as null; the device path
// then joins the same handle. handle_ is set only after both succeed, so a failed Install can be
// tried again.
EFI_STATUS FirmwareVolume::Install() {
  if (handle_ != nullptr) return EFI_ALREADY_STARTED;
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = platform_.Protocols().InstallProtocolInterface(&handle, &gEfiFirmwareVolume2ProtocolGuid,
                                                                     EFI_NATIVE_INTERFACE, &iface_.protocol);
  if (EFI_ERROR(status)) return status;
  if (!path_.empty()) {
    status = platform_.Protocols().InstallProtocolInterface(&handle, &gEfiDevicePathProtocolGuid,
                                                            EFI_NATIVE_INTERFACE, path_.data());
    if (EFI_ERROR(status)) {
      platform_.Protocols().UninstallProtocolInterface(handle, &gEfiFirmwareVolume2ProtocolGuid, &iface_.protocol);
      return status;
    }
  }
  handle_ = handle;
  return EFI_SUCCESS;
}

EFI_STATUS FirmwareVolume::Uninstall() {
  if (handle_ == nullptr) return EFI_NOT_STARTED;
  if (!path_.empty()) {
    platform_.Protocols().UninstallProtocolInterface(handle_, &gEfiDevicePathProtocolGuid, path_.data());
  }
  EFI_STATUS status =
      platform_.Protocols().UninstallProtocolInterface(handle_, &gEfiFirmwareVolume2ProtocolGuid, &iface_.protocol);
  // Cleared whatever the status, so a later Install is accepted and the destructor does not
  // uninstall again.
  handle_ = nullptr;
  return status;
}

// With duplicate names the first file in the list wins. The pointer refers into config_.files, so
// a later AddFile can invalidate it.
const FvFile* FirmwareVolume::FindFile(const EFI_GUID& name) const {
  for (const FvFile& f : config_.files)
    if (f.name == name) return &f;
  return nullptr;
}

FirmwareVolume* FirmwareVolume::FromProtocol(const EFI_FIRMWARE_VOLUME2_PROTOCOL* protocol) {
  if (protocol == nullptr) return nullptr;
  // Steps back from the protocol member to the enclosing Interface and reads its tag, so the
  // pointer must have a whole Interface of readable memory behind it.
  const auto* itf = reinterpret_cast<const Interface*>(reinterpret_cast<const uint8_t*>(protocol) -
                                                       offsetof(Interface, protocol));
  return itf->magic == kMagic ? itf->self : nullptr;
}

std::vector<uint8_t> FirmwareVolume::Body(const FvFile& file) const {
  // An explicit body also decides the size GetNextFile reports, while ReadSection still reads
  // sections, so a config that sets both must keep them in step.
  if (!file.body.empty()) return file.body;
  std::vector<uint8_t> body;
  for (const FvSection& s : file.sections) {
    while (body.size() % 4) body.push_back(0);
    // The size counts the header but not the padding. With 5 data bytes it is 9; three zeros then
    // bring the next header to offset 12. Nothing is padded after the last section.
    size_t size = 4 + s.data.size();  // EFI_COMMON_SECTION_HEADER: 24-bit size, type
    body.push_back((uint8_t)size);
    body.push_back((uint8_t)(size >> 8));
    body.push_back((uint8_t)(size >> 16));
    body.push_back(s.type);
    body.insert(body.end(), s.data.begin(), s.data.end());
  }
  return body;
}

EFI_STATUS FirmwareVolume::Deliver(const std::vector<uint8_t>& bytes, VOID** buffer, UINTN* buffer_size) {
  if (*buffer == nullptr) {
    VOID* out = nullptr;
    // Empty contents still request one byte, so success hands the caller a buffer to free. On
    // failure *buffer and *buffer_size stay unchanged.
    EFI_STATUS status = platform_.BootServices()->AllocatePool(EfiBootServicesData, bytes.empty() ? 1 : bytes.size(), &out);
    if (EFI_ERROR(status)) return EFI_OUT_OF_RESOURCES;
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *buffer = out;
    *buffer_size = bytes.size();
    return EFI_SUCCESS;
  }
  // Copies what fits. For 10 bytes and a buffer of 4, four are copied, the size stays 4 and the
  // warning is returned; with a buffer of 16 the size becomes 10.
  size_t n = bytes.size() < *buffer_size ? bytes.size() : *buffer_size;
  if (n) std::memcpy(*buffer, bytes.data(), n);
  EFI_STATUS status = bytes.size() > *buffer_size ? EFI_WARN_BUFFER_TOO_SMALL : EFI_SUCCESS;
  *buffer_size = bytes.size() > *buffer_size ? *buffer_size : bytes.size();
  return status;
}

EFI_STATUS EFIAPI FirmwareVolume::GetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                      EFI_FV_ATTRIBUTES* Attr) {
  FirmwareVolume* fv = FromProtocol(This);
  if (fv == nullptr || Attr == nullptr) return EFI_INVALID_PARAMETER;
  if (fv->fail_all_ != EFI_SUCCESS) return fv->fail_all_;
  *Attr = fv->config_.attributes;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI FirmwareVolume::SetVolumeAttributes(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This,
                                                      EFI_FV_ATTRIBUTES* Attr) {
  FirmwareVolume* fv = FromProtocol(This);
  if (fv == nullptr || Attr == nullptr) return EFI_INVALID_PARAMETER;
  return fv->fail_all_ != EFI_SUCCESS ? fv->fail_all_ : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FirmwareVolume::ReadFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                           VOID** Buffer, UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                           EFI_FV_FILE_ATTRIBUTES* FileAttributes, UINT32* AuthenticationStatus) {
  FirmwareVolume* fv = FromProtocol(This);
  if (fv == nullptr || NameGuid == nullptr || BufferSize == nullptr || FoundType == nullptr ||
      FileAttributes == nullptr || AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status;
  const FvFile* file = fv->FindFile(*NameGuid);
  if (fv->fail_all_ != EFI_SUCCESS) {
    status = fv->fail_all_;
  } else if (file == nullptr) {
    status = EFI_NOT_FOUND;
  } else {
    std::vector<uint8_t> body = fv->Body(*file);
    *FoundType = file->type;
    *FileAttributes = file->attributes;
    *AuthenticationStatus = fv->config_.authentication_status;
    // A null Buffer only asks for the size, whereas a null *Buffer makes Deliver allocate. The
    // other outputs are already set, even if Deliver then fails.
    if (Buffer == nullptr) {
      *BufferSize = body.size();
      status = EFI_SUCCESS;
    } else {
      status = fv->Deliver(body, Buffer, BufferSize);
    }
  }
  // Recorded once the outcome is known, so not-found and forced failures appear too. Calls
  // rejected for a null parameter leave no entry.
  fv->calls_.push_back({"ReadFile", *NameGuid, 0, 0, status});
  return status;
}

EFI_STATUS EFIAPI FirmwareVolume::ReadSection(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID* NameGuid,
                                              EFI_SECTION_TYPE SectionType, UINTN SectionInstance, VOID** Buffer,
                                              UINTN* BufferSize, UINT32* AuthenticationStatus) {
  FirmwareVolume* fv = FromProtocol(This);
  if (fv == nullptr || NameGuid == nullptr || Buffer == nullptr || BufferSize == nullptr ||
      AuthenticationStatus == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS status = EFI_NOT_FOUND;
  const FvFile* file = fv->FindFile(*NameGuid);
  if (fv->fail_all_ != EFI_SUCCESS) {
    status = fv->fail_all_;
  } else if (file != nullptr) {
    UINTN seen = 0;
    for (const FvSection& s : file->sections) {
      if (s.type != SectionType) continue;
      // Instances count from 0 within the requested type. For PE32, RAW, PE32 and instance 1, the
      // first match raises seen to 1, RAW is not counted, and the third section is delivered.
      if (seen++ != SectionInstance) continue;
      *AuthenticationStatus = fv->config_.authentication_status;
      status = fv->Deliver(s.data, Buffer, BufferSize);
      break;
    }
  }
  fv->calls_.push_back({"ReadSection", *NameGuid, SectionType, SectionInstance, status});
  return status;
}

EFI_STATUS EFIAPI FirmwareVolume::WriteFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, UINT32, EFI_FV_WRITE_POLICY,
                                            EFI_FV_WRITE_FILE_DATA*) {
  FirmwareVolume* fv = FromProtocol(This);
  if (fv == nullptr) return EFI_INVALID_PARAMETER;
  return fv->fail_all_ != EFI_SUCCESS ? fv->fail_all_ : EFI_WRITE_PROTECTED;
}

EFI_STATUS EFIAPI FirmwareVolume::GetNextFile(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, VOID* Key,
                                              EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid,
                                              EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size) {
  FirmwareVolume* fv = FromProtocol(This);
  if (fv == nullptr || Key == nullptr || FileType == nullptr || NameGuid == nullptr || Attributes == nullptr ||
      Size == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  if (fv->fail_all_ != EFI_SUCCESS) return fv->fail_all_;
  uint64_t next;
  std::memcpy(&next, Key, sizeof next);
  // FileType is both filter and result, so the filter is saved before being overwritten. A caller
  // walking with EFI_FV_FILETYPE_ALL must set it again before each call, or the next one filters
  // by the returned type.
  const EFI_FV_FILETYPE wanted = *FileType;
  for (; next < fv->config_.files.size(); ++next) {
    const FvFile& f = fv->config_.files[next];
    if (wanted != EFI_FV_FILETYPE_ALL && f.type != wanted) continue;
    *FileType = f.type;
    *NameGuid = f.name;
    *Attributes = f.attributes;
    *Size = fv->Body(f).size();
    // Key holds the index of the next file to examine, so a match at index 1 stores 2.
    ++next;
    std::memcpy(Key, &next, sizeof next);
    return EFI_SUCCESS;
  }
  std::memcpy(Key, &next, sizeof next);
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI FirmwareVolume::GetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID*, UINTN*,
                                          VOID*) {
  FirmwareVolume* fv = FromProtocol(This);
  if (fv == nullptr) return EFI_INVALID_PARAMETER;
  return fv->fail_all_ != EFI_SUCCESS ? fv->fail_all_ : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI FirmwareVolume::SetInfo(const EFI_FIRMWARE_VOLUME2_PROTOCOL* This, const EFI_GUID*, UINTN,
                                          const VOID*) {
  FirmwareVolume* fv = FromProtocol(This);
  if (fv == nullptr) return EFI_INVALID_PARAMETER;
  return fv->fail_all_ != EFI_SUCCESS ? fv->fail_all_ : EFI_WRITE_PROTECTED;
}

}  // namespace sim
