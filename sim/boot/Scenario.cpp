#include "sim/boot/Scenario.h"

#include <link.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <fstream>
#include <sstream>

#include "sim/boot/BoardJson.h"
#include "sim/services/conin/ConsoleInput.h"
#include "sim/services/pcd/PcdService.h"
#include "sim/services/statuscode/StatusCodeService.h"
#include "uefi/All.h"

namespace sim {

using nlohmann::json;
using namespace sim::board;

namespace {

struct EventInfo {
  BootEvent event;
  const char* name;
};
constexpr EventInfo kEventNames[] = {
    {BootEvent::PciEnumerationComplete, "pci_enumeration_complete"},
    {BootEvent::ConsolesReady, "consoles_ready"},
    {BootEvent::EndOfDxe, "end_of_dxe"},
    {BootEvent::SmmReadyToLock, "smm_ready_to_lock"},
    {BootEvent::ReadyToBoot, "ready_to_boot"},
    {BootEvent::ExitBootServices, "exit_boot_services"},
    {BootEvent::VirtualAddressChange, "virtual_address_change"},
};

// Script points: after the images have started, then after each platform event.
constexpr const char* kStartPoint = "images_started";

// Progress code of ExitBootServices: EFI_PROGRESS_CODE, software class, boot services
// subclass, exit-boot-services operation.
constexpr UINT32 kExitBootServicesProgressCode = 0x03101019;

// File GUIDs under which the driver images sit in the platform's firmware volume.
const EFI_GUID kImageFileGuids[] = {
    {0x4E3A7C71, 0x2B8D, 0x4F7A, {0x9C, 0x11, 0x5A, 0x0E, 0x6B, 0x73, 0x10, 0x01}},
    {0x4E3A7C71, 0x2B8D, 0x4F7A, {0x9C, 0x11, 0x5A, 0x0E, 0x6B, 0x73, 0x10, 0x02}},
    {0x4E3A7C71, 0x2B8D, 0x4F7A, {0x9C, 0x11, 0x5A, 0x0E, 0x6B, 0x73, 0x10, 0x03}},
    {0x4E3A7C71, 0x2B8D, 0x4F7A, {0x9C, 0x11, 0x5A, 0x0E, 0x6B, 0x73, 0x10, 0x04}},
};

const char* const kCoreKeys[] = {"name",   "description", "system_table_revision", "variables", "hobs",
                                 "config_tables", "pcds", "protocols", "devices", "script", "no_hob_list"};

// A scripted call reaches a protocol function whose real prototype only the caller of
// the board file knows: integer arguments in the six registers and stack slots of the
// Microsoft x64 convention, integer result. That is sound at the ABI level, which the
// function-type sanitizer cannot see.
using GenericFunction = UINT64(EFIAPI*)(UINT64, UINT64, UINT64, UINT64, UINT64, UINT64);
__attribute__((no_sanitize("function"))) UINT64 CallGeneric(GenericFunction fn, const std::vector<uint64_t>& a) {
  return fn(a[0], a[1], a[2], a[3], a[4], a[5]);
}

// True when [address, address + size) lies inside one loaded segment, with all of
// `flags`, of an object of this process: the program, its libraries, the driver images.
bool InLoadedSegment(uintptr_t address, size_t size, ElfW(Word) flags) {
  struct Query {
    uintptr_t address;
    size_t size;
    ElfW(Word) flags;
  } query{address, size, flags};
  auto visit = [](dl_phdr_info* info, size_t, void* data) -> int {
    const auto* q = static_cast<const Query*>(data);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD || (ph.p_flags & q->flags) != q->flags) continue;
      const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      if (q->address >= start && q->size <= ph.p_memsz && q->address - start <= ph.p_memsz - q->size) return 1;
    }
    return 0;
  };
  return dl_iterate_phdr(visit, &query) != 0;
}

// The keys each built-in script action accepts.
const std::vector<std::string>* CoreActionKeys(const std::string& what) {
  static const std::map<std::string, std::vector<std::string>> kKeys = {
      {"set_variable", {"after", "do", "name", "guid", "attributes", "hex", "utf16", "ascii", "u8", "u16", "u32",
                        "u64", "bytes"}},
      {"delete_variable", {"after", "do", "name", "guid", "attributes"}},
      {"install_protocol", {"after", "do", "guid", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"}},
      {"load_image", {"after", "do", "device_path", "file", "file_hex", "boot_policy"}},
      {"call", {"after", "do", "protocol", "member", "args", "pass_this"}},
      {"press_key", {"after", "do", "unicode", "scan"}},
      {"stall", {"after", "do", "us"}},
  };
  auto it = kKeys.find(what);
  return it == kKeys.end() ? nullptr : &it->second;
}

std::vector<uint8_t> FvFilePath(const EFI_GUID& file) {
  std::vector<uint8_t> path(4 + 16 + 4);
  path[0] = MEDIA_DEVICE_PATH;
  path[1] = MEDIA_PIWG_FW_FILE_DP;
  path[2] = 20;
  std::memcpy(&path[4], &file, 16);
  path[20] = END_DEVICE_PATH_TYPE;
  path[21] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
  path[22] = 4;
  return path;
}

Scenario* gScenario;

// gBS->LoadImage on the virtual platform: an image given as a buffer is loaded the way
// the scripted loads are (through the installed Security2); without a buffer there is no
// file system to read it from. Loaded images are not executed.
EFI_STATUS EFIAPI BootLoadImage(BOOLEAN BootPolicy, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                                VOID* SourceBuffer, UINTN SourceSize, EFI_HANDLE* ImageHandle) {
  if (ImageHandle == nullptr || gScenario == nullptr) return EFI_INVALID_PARAMETER;
  if (SourceBuffer == nullptr || SourceSize == 0) return EFI_NOT_FOUND;
  std::vector<uint8_t> path;
  if (DevicePath != nullptr) {
    std::optional<size_t> size = DevicePathSize(DevicePath);
    if (!size) return EFI_INVALID_PARAMETER;
    path.assign(reinterpret_cast<const uint8_t*>(DevicePath), reinterpret_cast<const uint8_t*>(DevicePath) + *size);
  }
  std::vector<uint8_t> file(static_cast<const uint8_t*>(SourceBuffer),
                            static_cast<const uint8_t*>(SourceBuffer) + SourceSize);
  return gScenario->LoadImage(path, file, BootPolicy != 0, ImageHandle);
}

EFI_STATUS EFIAPI BootStartImage(EFI_HANDLE, UINTN* ExitDataSize, CHAR16**) {
  if (ExitDataSize) *ExitDataSize = 0;
  return EFI_UNSUPPORTED;
}

}  // namespace

const char* BootEventName(BootEvent event) {
  for (const auto& e : kEventNames)
    if (e.event == event) return e.name;
  return "?";
}

std::optional<BootEvent> BootEventFromName(const std::string& name) {
  for (const auto& e : kEventNames)
    if (name == e.name) return e.event;
  return std::nullopt;
}

json Scenario::DefaultBoard() {
  return json{
      {"name", "default"},
      {"description", "Vellmoor client board: the four drivers through a whole boot"},
      {"variables", json::array()},
      {"script", json::array()},
  };
}

Scenario::Scenario(const json* board, const std::string& board_dir)
    : board_(board ? *board : DefaultBoard()), board_dir_(board_dir) {
  RequireObject(board_, "");
  extensions_ = CreateBoardExtensions();
  if (board == nullptr) {
    for (const auto& e : extensions_)
      for (const auto& entry : e->DefaultScript()) board_["script"].push_back(entry);
  }
  std::vector<std::string> keys(std::begin(kCoreKeys), std::end(kCoreKeys));
  for (const auto& e : extensions_) keys.push_back(e->Key());
  CheckKeys(board_, "", keys);
  GetString(board_, "", "name", "");
  GetString(board_, "", "description", "");

  PlatformOptions options;
  options.system_table_revision =
      (UINT32)GetUint(board_, "", "system_table_revision", 0xFFFFFFFF, options.system_table_revision);
  platform_ = std::make_unique<Platform>(options);
  bus_ = std::make_unique<Bus>(platform_->Clock());
  pci_ = std::make_unique<PciHost>();
  pm_timer_ = std::make_unique<PmTimer>(platform_->Clock());
  post_port_ = std::make_unique<PostPort>();
  pci_->Attach(*bus_);
  pm_timer_->Attach(*bus_);
  post_port_->Attach(*bus_);
  pcd_ = std::make_unique<PcdService>(*platform_);
  status_codes_ = std::make_unique<StatusCodeService>(*platform_);
  console_input_ = std::make_unique<ConsoleInput>(*platform_);

  gScenario = this;
  platform_->BootServices()->LoadImage = BootLoadImage;
  platform_->BootServices()->StartImage = BootStartImage;
  platform_->UpdateTableCrcs();

  ConfigureCore();
  for (const auto& e : extensions_) {
    const json* section = Find(board_, e->Key().c_str());
    e->Configure(*this, section);
  }
}

Scenario::~Scenario() {
  if (gScenario == this) gScenario = nullptr;
  // Images are unloaded before the platform whose memory they point into goes away.
  for (auto& r : images_) r.image.reset();
}

void* Scenario::Keep(const void* data, size_t size) {
  void* p = nullptr;
  if (EFI_ERROR(platform_->BootServices()->AllocatePool(EfiBootServicesData, size ? size : 1, &p)))
    throw std::runtime_error("the platform arena is full");
  if (size) std::memcpy(p, data, size);
  return p;
}

EFI_HANDLE Scenario::InstallProtocol(const EFI_GUID& guid, void* interface, EFI_HANDLE handle) {
  EFI_STATUS s = platform_->BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, interface);
  if (EFI_ERROR(s)) throw std::runtime_error("cannot install protocol " + GuidToString(guid) + ": " + StatusName(s));
  return handle;
}

void Scenario::ConfigureCore() {
  // Variables.
  if (const json* vars = Find(board_, "variables")) {
    RequireArray(*vars, "/variables");
    for (size_t i = 0; i < vars->size(); ++i) {
      const std::string at = "/variables/" + std::to_string(i);
      const json& v = RequireObject((*vars)[i], at);
      CheckKeys(v, at, {"name", "guid", "attributes", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"});
      std::u16string name = ToUtf16(GetString(v, at, "name"));
      EFI_GUID guid = Find(v, "guid") ? GetGuid(v, at, "guid") : gEfiGlobalVariableGuid;
      UINT32 attributes = (UINT32)GetUint(v, at, "attributes", 0xFFFFFFFF, 0x07);
      std::vector<uint8_t> data = GetData(v, at);
      EFI_STATUS s = platform_->RuntimeServices()->SetVariable(name.c_str(), &guid, attributes, data.size(),
                                                                 data.data());
      if (EFI_ERROR(s)) throw BoardError(at, "the variable store refused it: " + StatusName(s));
    }
  }

  // HOBs.
  HobBuilder hobs;
  if (const json* list = Find(board_, "hobs")) {
    RequireArray(*list, "/hobs");
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string at = "/hobs/" + std::to_string(i);
      const json& h = RequireObject((*list)[i], at);
      const std::string type = GetString(h, at, "type");
      if (type == "guid") {
        CheckKeys(h, at, {"type", "guid", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"});
        std::vector<uint8_t> data = GetData(h, at);
        // The HOB (header, GUID, data padded to 8 bytes) must fit its 16-bit length.
        if (data.size() > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE))
          throw BoardError(at, "GUID HOB data too long (at most " + std::to_string(0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) +
                                   " bytes)");
        hobs.AddGuidHob(GetGuid(h, at, "guid"), data.data(), data.size());
      } else if (type == "fv" || type == "fv2" || type == "fv3") {
        CheckKeys(h, at, {"type", "base", "length", "fv_name", "file_name", "authentication_status", "extracted"});
        uint64_t base = GetUint(h, at, "base", ~0ull), length = GetUint(h, at, "length", ~0ull);
        if (type == "fv") {
          hobs.AddFv(base, length);
        } else if (type == "fv2") {
          hobs.AddFv2(base, length, GetGuid(h, at, "fv_name"), GetGuid(h, at, "file_name"));
        } else {
          hobs.AddFv3(base, length, (UINT32)GetUint(h, at, "authentication_status", 0xFFFFFFFF, 0),
                      GetBool(h, at, "extracted", false), GetGuid(h, at, "fv_name"), GetGuid(h, at, "file_name"));
        }
      } else if (type == "raw") {
        CheckKeys(h, at, {"type", "hex"});
        std::vector<uint8_t> bytes = ParseHex(GetString(h, at, "hex"), at + "/hex");
        hobs.AddRaw(bytes.data(), bytes.size());
      } else {
        throw BoardError(at + "/type", "unknown HOB type \"" + type + "\" (guid, fv, fv2, fv3, raw)");
      }
    }
  }
  if (GetBool(board_, "", "no_hob_list", false) == false) platform_->InstallHobList(hobs);

  // Configuration tables.
  if (const json* list = Find(board_, "config_tables")) {
    RequireArray(*list, "/config_tables");
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string at = "/config_tables/" + std::to_string(i);
      const json& t = RequireObject((*list)[i], at);
      CheckKeys(t, at, {"guid", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"});
      EFI_GUID guid = GetGuid(t, at, "guid");
      std::vector<uint8_t> data = GetData(t, at);
      void* table = Keep(data.data(), data.size());
      EFI_STATUS s = platform_->BootServices()->InstallConfigurationTable(&guid, table);
      if (EFI_ERROR(s)) throw BoardError(at, "the table could not be installed: " + StatusName(s));
      PublishTable("config-table-" + GuidToString(guid), table, data.size());
    }
  }

  // PCDs.
  if (const json* list = Find(board_, "pcds")) {
    RequireArray(*list, "/pcds");
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string at = "/pcds/" + std::to_string(i);
      const json& p = RequireObject((*list)[i], at);
      CheckKeys(p, at, {"token", "type", "value", "guid"});
      pcd_->SetFromBoard(p, at);
    }
  }

  // Platform protocols.
  if (const json* list = Find(board_, "protocols")) {
    RequireArray(*list, "/protocols");
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string at = "/protocols/" + std::to_string(i);
      const json& p = RequireObject((*list)[i], at);
      CheckKeys(p, at, {"guid", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"});
      EFI_GUID guid = GetGuid(p, at, "guid");
      void* iface = nullptr;
      if (p.size() > 1) {
        std::vector<uint8_t> data = GetData(p, at);
        iface = Keep(data.data(), data.size());
      }
      InstallProtocol(guid, iface);
    }
  }

  // Device model settings.
  if (const json* devices = Find(board_, "devices")) {
    CheckKeys(*devices, "/devices", {"pm_timer", "cpuid", "msrs", "pci"});
    if (const json* t = Find(*devices, "pm_timer")) {
      CheckKeys(*t, "/devices/pm_timer", {"offset"});
      pm_timer_->SetOffset((uint32_t)GetUint(*t, "/devices/pm_timer", "offset", 0xFFFFFF, 0));
    }
    if (const json* list = Find(*devices, "cpuid")) {
      RequireArray(*list, "/devices/cpuid");
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string at = "/devices/cpuid/" + std::to_string(i);
        const json& c = (*list)[i];
        CheckKeys(c, at, {"leaf", "subleaf", "eax", "ebx", "ecx", "edx"});
        bus_->SetCpuid((uint32_t)GetUint(c, at, "leaf", 0xFFFFFFFF), (uint32_t)GetUint(c, at, "subleaf", 0xFFFFFFFF, 0),
                       (uint32_t)GetUint(c, at, "eax", 0xFFFFFFFF, 0), (uint32_t)GetUint(c, at, "ebx", 0xFFFFFFFF, 0),
                       (uint32_t)GetUint(c, at, "ecx", 0xFFFFFFFF, 0), (uint32_t)GetUint(c, at, "edx", 0xFFFFFFFF, 0));
      }
    }
    if (const json* list = Find(*devices, "msrs")) {
      RequireArray(*list, "/devices/msrs");
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string at = "/devices/msrs/" + std::to_string(i);
        CheckKeys((*list)[i], at, {"index", "value"});
        bus_->SetMsr((uint32_t)GetUint((*list)[i], at, "index", 0xFFFFFFFF), GetUint((*list)[i], at, "value", ~0ull));
      }
    }
    if (const json* list = Find(*devices, "pci")) {
      RequireArray(*list, "/devices/pci");
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string at = "/devices/pci/" + std::to_string(i);
        const json& d = (*list)[i];
        CheckKeys(d, at, {"bus", "device", "function", "vendor_id", "device_id", "config"});
        PciAddress a{(uint8_t)GetUint(d, at, "bus", 255), (uint8_t)GetUint(d, at, "device", 31),
                     (uint8_t)GetUint(d, at, "function", 7)};
        auto& f = pci_->Add(a, std::make_unique<PciFunction>((uint16_t)GetUint(d, at, "vendor_id", 0xFFFF),
                                                            (uint16_t)GetUint(d, at, "device_id", 0xFFFF)));
        if (Find(d, "config")) {
          std::vector<uint8_t> bytes = ParseHex(GetString(d, at, "config"), at + "/config");
          if (bytes.size() > 4096) throw BoardError(at + "/config", "longer than 4096 bytes");
          std::memcpy(f.Bytes(), bytes.data(), bytes.size());
        }
      }
    }
  }

  // The script is checked now, so a bad entry is reported before anything runs.
  if (const json* script = Find(board_, "script")) {
    RequireArray(*script, "/script");
    for (size_t i = 0; i < script->size(); ++i) {
      const std::string at = "/script/" + std::to_string(i);
      const json& a = RequireObject((*script)[i], at);
      const std::string after = GetString(a, at, "after");
      if (after != kStartPoint && !BootEventFromName(after)) {
        std::string points = kStartPoint;
        for (const auto& e : kEventNames) points += std::string(", ") + e.name;
        throw BoardError(at + "/after", "unknown point \"" + after + "\" (one of: " + points + ")");
      }
      const std::string what = GetString(a, at, "do");
      const std::vector<std::string>* keys = CoreActionKeys(what);
      if (keys != nullptr) CheckKeys(a, at, *keys);
      // Protocols, image loads and console input belong to boot services, which end at
      // exit_boot_services; after it only runtime work makes sense.
      const bool after_boot_services = after == BootEventName(BootEvent::ExitBootServices) ||
                                       after == BootEventName(BootEvent::VirtualAddressChange);
      if (after_boot_services && (what == "install_protocol" || what == "load_image" || what == "press_key"))
        throw BoardError(at + "/after", "\"" + what + "\" needs boot services, which have ended after \"" + after + "\"");
      bool found = keys != nullptr;
      for (const auto& e : extensions_) {
        auto names = e->Actions();
        found = found || std::find(names.begin(), names.end(), what) != names.end();
      }
      if (!found) throw BoardError(at + "/do", "unknown action \"" + what + "\"");
    }
  }
}

void Scenario::LoadVariables(const std::string& path) {
  if (!std::filesystem::exists(path)) return;
  auto result = platform_->Variables().Load(path);
  if (!result.ok) throw std::runtime_error("variable file " + result.error);
}

bool Scenario::RunForImage(EFI_HANDLE image, const std::function<void()>& fn) {
  if (halted_) return false;
  Platform::ImageScope scope(*platform_, image);
  bool completed = false;
  try {
    completed = platform_->RunGuarded(fn);
  } catch (const PlatformHalted&) {
    halted_ = true;
    return false;
  }
  return completed;
}

void Scenario::StartImages(json& report) {
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  for (size_t i = 0; i < std::size(kDriverImages); ++i) {
    ImageRecord rec;
    rec.name = kDriverImages[i];
    json entry = {{"name", rec.name}};
    try {
      rec.image = std::make_unique<HostImage>(HostImage::PathOf(rec.name));
    } catch (const std::exception& e) {
      throw std::runtime_error(std::string("cannot load ") + rec.name + ": " + e.what());
    }
    rec.image->AttachBus(bus_.get());

    // The image handle carries a loaded-image protocol whose file path names the
    // image's file in the platform firmware volume.
    std::vector<uint8_t> path = FvFilePath(kImageFileGuids[i]);
    auto* file_path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Keep(path.data(), path.size()));
    EFI_LOADED_IMAGE_PROTOCOL li{};
    li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    li.ParentHandle = platform_->CoreImageHandle();
    li.SystemTable = platform_->SystemTable();
    li.FilePath = file_path;
    li.ImageCodeType = EfiBootServicesCode;
    li.ImageDataType = EfiBootServicesData;
    auto* loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL*>(Keep(&li, sizeof li));
    EFI_HANDLE handle = nullptr;
    EFI_STATUS installed = bs->InstallMultipleProtocolInterfaces(&handle, &gEfiLoadedImageProtocolGuid, loaded,
                                                                 &gEfiLoadedImageDevicePathProtocolGuid, file_path,
                                                                 nullptr);
    if (EFI_ERROR(installed))
      throw std::runtime_error(std::string("cannot create the image handle of ") + rec.name + ": " +
                               StatusName(installed));
    rec.handle = handle;

    EFI_STATUS status = EFI_SUCCESS;
    EFI_IMAGE_ENTRY_POINT entry_point = rec.image->Entry();
    EFI_SYSTEM_TABLE* st = platform_->SystemTable();
    bool completed = RunForImage(handle, [&] { status = entry_point(handle, st); });
    if (completed) {
      rec.entry_status = status;
      entry["entry_status"] = StatusName(status);
    } else {
      entry["entry_status"] = nullptr;
      entry["ended_by"] = halted_ ? "halt" : "reset";
    }
    images_.push_back(std::move(rec));
    report["images"].push_back(entry);
    if (!completed) return;
  }
}

void Scenario::FireEvent(BootEvent event) {
  switch (event) {
    case BootEvent::PciEnumerationComplete:
      InstallProtocol(gEfiPciEnumerationCompleteProtocolGuid, nullptr);
      break;
    case BootEvent::ConsolesReady:
      InstallProtocol(gConsoleReadyProtocolGuid, nullptr);
      break;
    case BootEvent::EndOfDxe:
      platform_->Events().SignalGroup(gEfiEndOfDxeEventGroupGuid);
      break;
    case BootEvent::SmmReadyToLock:
      InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr);
      break;
    case BootEvent::ReadyToBoot:
      platform_->Events().SignalGroup(gEfiEventReadyToBootGuid);
      break;
    case BootEvent::ExitBootServices:
      status_codes_->Report(EFI_PROGRESS_CODE, kExitBootServicesProgressCode, 0, nullptr, nullptr);
      platform_->ExitBootServicesForTest();
      break;
    case BootEvent::VirtualAddressChange: {
      // Identity map of the runtime regions: what matters to the drivers is that their
      // notifications run and ConvertPointer answers.
      EFI_MEMORY_DESCRIPTOR d{};
      d.Type = EfiRuntimeServicesData;
      d.Attribute = EFI_MEMORY_RUNTIME;
      platform_->RuntimeServices()->SetVirtualAddressMap(sizeof d, sizeof d, 1, &d);
      break;
    }
  }
}

json Scenario::RunAction(const json& a, const std::string& at) {
  const std::string what = GetString(a, at, "do");
  if (const std::vector<std::string>* keys = CoreActionKeys(what)) CheckKeys(a, at, *keys);
  json result = {{"do", what}, {"after", a["after"]}};
  EFI_RUNTIME_SERVICES* rt = platform_->RuntimeServices();
  if (what == "set_variable" || what == "delete_variable") {
    std::u16string name = ToUtf16(GetString(a, at, "name"));
    EFI_GUID guid = Find(a, "guid") ? GetGuid(a, at, "guid") : gEfiGlobalVariableGuid;
    UINT32 attributes = (UINT32)GetUint(a, at, "attributes", 0xFFFFFFFF, 0x07);
    std::vector<uint8_t> data;
    if (what == "set_variable") data = GetData(a, at);
    EFI_STATUS s = EFI_SUCCESS;
    RunForImage(platform_->CoreImageHandle(),
                [&] { s = rt->SetVariable(name.c_str(), &guid, attributes, data.size(), data.data()); });
    result["status"] = StatusName(s);
  } else if (what == "install_protocol") {
    EFI_GUID guid = GetGuid(a, at, "guid");
    void* iface = nullptr;
    if (a.size() > 3) {
      std::vector<uint8_t> data = GetData(a, at);
      iface = Keep(data.data(), data.size());
    }
    EFI_HANDLE handle = nullptr;
    EFI_STATUS s = EFI_SUCCESS;
    RunForImage(platform_->CoreImageHandle(), [&] {
      s = platform_->BootServices()->InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, iface);
    });
    result["status"] = StatusName(s);
  } else if (what == "load_image") {
    std::vector<uint8_t> path = ParseHex(GetString(a, at, "device_path"), at + "/device_path");
    std::vector<uint8_t> file;
    if (Find(a, "file_hex")) {
      file = ParseHex(GetString(a, at, "file_hex"), at + "/file_hex");
    } else {
      std::filesystem::path f = GetString(a, at, "file");
      if (f.is_relative()) f = std::filesystem::path(board_dir_) / f;
      std::error_code ec;
      if (!std::filesystem::is_regular_file(f, ec)) throw BoardError(at + "/file", "not a file: " + f.string());
      std::ifstream in(f, std::ios::binary);
      if (!in) throw BoardError(at + "/file", "cannot read " + f.string());
      file.assign(std::istreambuf_iterator<char>(in), {});
    }
    EFI_HANDLE handle = nullptr;
    EFI_STATUS s = LoadImage(path, file, GetBool(a, at, "boot_policy", false), &handle);
    result["device_path"] = ToHex(path.data(), path.size());
    result["status"] = StatusName(s);
  } else if (what == "call") {
    // Calls member function number "member" (counted in 8-byte slots from the start of
    // the interface) of an installed protocol with integer arguments.
    EFI_GUID guid = GetGuid(a, at, "protocol");
    uint64_t member = GetUint(a, at, "member", 63);
    std::vector<uint64_t> args;
    if (GetBool(a, at, "pass_this", false)) args.push_back(0);  // replaced by the interface below
    if (const json* list = Find(a, "args")) {
      RequireArray(*list, at + "/args");
      for (size_t i = 0; i < list->size(); ++i) args.push_back(ToUint((*list)[i], at + "/args/" + std::to_string(i), ~0ull));
    }
    if (args.size() > 6) throw BoardError(at + "/args", "at most six arguments");
    void* iface = nullptr;
    EFI_STATUS located = platform_->BootServices()->LocateProtocol(&guid, nullptr, &iface);
    if (EFI_ERROR(located) || iface == nullptr) {
      result["status"] = StatusName(EFI_ERROR(located) ? located : EFI_NOT_FOUND);
      result["called"] = false;
    } else {
      if (GetBool(a, at, "pass_this", false)) args[0] = (uint64_t)(uintptr_t)iface;
      args.resize(6, 0);
      // The slot must lie inside the interface, and what it holds must be code: an
      // interface installed as plain data (a board protocol) has no functions to call.
      // An interface in arena memory is bounded by its pool block, a static record of an
      // image or of the platform by its segment; a platform service object on the heap
      // is taken as it is.
      const uintptr_t slot = (uintptr_t)iface + member * sizeof(GenericFunction);
      bool readable = true;
      if (platform_->Memory().InArena(iface)) {
        std::optional<MemoryServices::PoolBlockInfo> block = platform_->Memory().FindPoolBlock(iface);
        readable = block && (member + 1) * sizeof(GenericFunction) <= block->size;
      } else if (InLoadedSegment((uintptr_t)iface, 1, 0)) {
        readable = InLoadedSegment(slot, sizeof(GenericFunction), PF_R);
      }
      if (!readable)
        throw BoardError(at + "/member", "slot " + std::to_string(member) + " lies outside the interface of " +
                                             GuidToString(guid));
      GenericFunction fn;
      std::memcpy(&fn, reinterpret_cast<const void*>(slot), sizeof fn);
      if (!InLoadedSegment((uintptr_t)fn, 1, PF_X))
        throw BoardError(at + "/member", "slot " + std::to_string(member) + " of the interface of " +
                                             GuidToString(guid) + " holds no function");
      UINT64 r = 0;
      EFI_HANDLE owner = images_.empty() ? platform_->CoreImageHandle() : images_.back().handle;
      bool done = RunForImage(owner, [&] { r = CallGeneric(fn, args); });
      result["called"] = true;
      result["returned"] = done ? json(r) : json(nullptr);
      result["status"] = done ? StatusName(r) : std::string(halted_ ? "halted" : "reset");
    }
  } else if (what == "press_key") {
    // A key on the console input: "unicode" (one character) and/or "scan" (a scan code).
    std::u16string text = ToUtf16(GetString(a, at, "unicode", ""));
    if (text.size() > 1) throw BoardError(at + "/unicode", "one character at most");
    UINT16 scan = (UINT16)GetUint(a, at, "scan", 0xFFFF, 0);
    if (text.empty() && scan == 0) throw BoardError(at, "a key needs \"unicode\" or \"scan\"");
    console_input_->Press(text.empty() ? u'\0' : text[0], scan);
    result["status"] = "EFI_SUCCESS";
  } else if (what == "stall") {
    platform_->Stall(GetUint(a, at, "us", 1ull << 40));
    result["status"] = "EFI_SUCCESS";
  } else {
    bool handled = false;
    for (const auto& e : extensions_) {
      if (e->RunAction(*this, a, result)) {
        handled = true;
        break;
      }
    }
    if (!handled) throw BoardError(at + "/do", "unknown action \"" + what + "\"");
  }
  return result;
}

EFI_STATUS Scenario::LoadImage(const std::vector<uint8_t>& device_path, const std::vector<uint8_t>& file,
                               bool boot_policy, EFI_HANDLE* handle) {
  EFI_BOOT_SERVICES* bs = platform_->BootServices();
  // A path from the board file may be malformed; zero padding up to the longest path a
  // bounded walk accepts keeps every such walk inside the copy (a zero-length node ends it).
  std::vector<uint8_t> padded = device_path;
  padded.resize(device_path.size() + 0x10000, 0);
  auto* path = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(Keep(padded.data(), padded.size()));
  void* buffer = Keep(file.data(), file.size());
  EFI_STATUS status = EFI_SUCCESS;
  EFI_SECURITY2_ARCH_PROTOCOL* security2 = nullptr;
  EFI_SECURITY_ARCH_PROTOCOL* security = nullptr;
  bs->LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, reinterpret_cast<void**>(&security2));
  bs->LocateProtocol(&gEfiSecurityArchProtocolGuid, nullptr, reinterpret_cast<void**>(&security));
  EFI_HANDLE owner = platform_->CoreImageHandle();
  bool completed = true;
  if (security2 != nullptr) {
    completed = RunForImage(owner, [&] {
      status = security2->FileAuthentication(security2, path, buffer, file.size(), boot_policy ? TRUE : FALSE);
    });
  } else if (security != nullptr) {
    completed = RunForImage(owner, [&] { status = security->FileAuthenticationState(security, 0, path); });
  }
  if (!completed) return EFI_ABORTED;
  if (EFI_ERROR(status)) return status;

  EFI_LOADED_IMAGE_PROTOCOL li{};
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = owner;
  li.SystemTable = platform_->SystemTable();
  li.FilePath = path;
  li.ImageBase = buffer;
  li.ImageSize = file.size();
  li.ImageCodeType = EfiBootServicesCode;
  li.ImageDataType = EfiBootServicesData;
  EFI_HANDLE h = nullptr;
  const EFI_STATUS installed = bs->InstallMultipleProtocolInterfaces(
      &h, &gEfiLoadedImageProtocolGuid, Keep(&li, sizeof li), &gEfiLoadedImageDevicePathProtocolGuid, path, nullptr);
  if (EFI_ERROR(installed)) return installed;  // no image handle, so no image
  ImageRecord rec;
  rec.name = "loaded-image";
  rec.handle = h;
  images_.push_back(std::move(rec));
  if (handle) *handle = h;
  return status;
}

void Scenario::RunScript(const std::string& point) {
  const json* script = Find(board_, "script");
  if (script == nullptr) return;
  for (size_t i = 0; i < script->size() && !halted_; ++i) {
    const json& a = (*script)[i];
    if (a["after"] != point) continue;
    json result = RunAction(a, "/script/" + std::to_string(i));
    actions_.push_back(result);
  }
}

json Scenario::ReportVariables() {
  json out = json::array();
  for (const auto& v : platform_->Variables().All()) {
    out.push_back({{"name", FromUtf16(v.name.c_str(), v.name.size())},
                   {"guid", GuidToString(v.guid)},
                   {"attributes", v.attributes},
                   {"data", ToHex(v.data.data(), v.data.size())}});
  }
  return out;
}

json Scenario::Run() {
  json report = {{"board", board_.value("name", "unnamed")}, {"images", json::array()}};
  for (const auto& e : extensions_) e->BeforeImages(*this);

  StartImages(report);
  if (!halted_ && platform_->Runtime().Resets().empty()) {
    RunScript(kStartPoint);
    for (BootEvent event : kBootEvents) {
      if (halted_ || !platform_->Runtime().Resets().empty()) break;
      bool completed = RunForImage(platform_->CoreImageHandle(), [&] { FireEvent(event); });
      events_.push_back(BootEventName(event));
      if (!completed) {
        halted_at_ = BootEventName(event);
        break;
      }
      RunScript(BootEventName(event));
    }
  }

  report["events"] = events_;
  report["actions"] = actions_;
  report["variables"] = ReportVariables();
  json tables = json::array();
  const EFI_SYSTEM_TABLE* st = platform_->SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    tables.push_back({{"guid", GuidToString(st->ConfigurationTable[i].VendorGuid)},
                      {"address", (uint64_t)(uintptr_t)st->ConfigurationTable[i].VendorTable}});
  }
  report["config_tables"] = tables;
  json post = json::array();
  for (uint32_t c : post_port_->Codes()) post.push_back(c);
  report["post_codes"] = post;
  report["status_codes"] = status_codes_->ReportJson();
  json resets = json::array();
  for (const auto& r : platform_->Runtime().Resets()) {
    resets.push_back({{"type", r.type}, {"status", StatusName(r.status)}, {"data", ToHex(r.data.data(), r.data.size())}});
  }
  report["resets"] = resets;
  report["pcds"] = pcd_->ReportJson();
  if (halted_) {
    json h = {{"during", halted_at_.empty() ? json(nullptr) : json(halted_at_)}};
    h["status_code"] = status_codes_->LastJson();
    report["halted"] = h;
  } else {
    report["halted"] = false;
  }
  json faults = json::array();
  for (const auto& f : platform_->Faults()) faults.push_back({{"service", f.service}, {"detail", f.detail}});
  report["platform_faults"] = faults;
  for (const auto& e : extensions_) e->Report(*this, report);
  return report;
}

void Scenario::WriteText(const json& report, std::ostream& out) {
  out << "Board: " << report.value("board", "?") << "\n\nImages (start order):\n";
  for (const auto& i : report["images"]) {
    out << "  " << i["name"].get<std::string>() << "  "
        << (i["entry_status"].is_null() ? std::string("did not return (") + i.value("ended_by", "?") + ")"
                                        : i["entry_status"].get<std::string>())
        << "\n";
  }
  out << "\nPlatform events:\n";
  for (const auto& e : report["events"]) out << "  " << e.get<std::string>() << "\n";
  if (!report["actions"].empty()) {
    out << "\nScripted actions:\n";
    for (const auto& a : report["actions"])
      out << "  after " << a["after"].get<std::string>() << ": " << a["do"].get<std::string>() << " -> "
          << a.value("status", std::string("?")) << "\n";
  }
  out << "\nVariables at the end (" << report["variables"].size() << "):\n";
  for (const auto& v : report["variables"])
    out << "  " << v["guid"].get<std::string>() << " " << v["name"].get<std::string>() << "  attr 0x" << std::hex
        << v["attributes"].get<uint32_t>() << std::dec << "  " << v["data"].get<std::string>().size() / 2
        << " bytes\n";
  out << "\nConfiguration tables: " << report["config_tables"].size() << "\n";
  out << "POST codes:";
  for (const auto& c : report["post_codes"]) out << " 0x" << std::hex << c.get<uint32_t>() << std::dec;
  out << "\nStatus codes reported: " << report["status_codes"].size() << "\n";
  out << "Resets: " << report["resets"].size() << "\n";
  if (report["halted"].is_object()) {
    out << "\nTHE PLATFORM HALTED";
    if (!report["halted"]["during"].is_null()) out << " during " << report["halted"]["during"].get<std::string>();
    const auto& code = report["halted"]["status_code"];
    if (code.is_object())
      out << "; last status code: type 0x" << std::hex << code["type"].get<uint64_t>() << ", value 0x"
          << code["value"].get<uint64_t>() << std::dec;
    out << "\n";
  }
  for (const auto& e : extensions_) e->ReportText(*this, report, out);
}

}  // namespace sim
