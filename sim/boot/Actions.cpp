// The scripted actions of a boot: the check of the board's "script" before anything
// runs, the built-in actions, and the hand-over of every other action to the board
// section that knows it.
#include <link.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "sim/board/BoardJson.h"
#include "sim/boot/Scenario.h"
#include "sim/services/conin/ConsoleInput.h"
#include "uefi/All.h"

namespace sim {

using nlohmann::json;
using namespace sim::board;

namespace {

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

}  // namespace

void Scenario::CheckScript() {
  const json* script = Find(board_, "script");
  if (script == nullptr) return;
  RequireArray(*script, "/script");
  for (size_t i = 0; i < script->size(); ++i) {
    const std::string at = "/script/" + std::to_string(i);
    const json& a = RequireObject((*script)[i], at);
    const std::string after = GetString(a, at, "after");
    if (after != kImagesStartedPoint && !BootEventFromName(after)) {
      std::string points = kImagesStartedPoint;
      for (BootEvent e : kBootEvents) points += std::string(", ") + BootEventName(e);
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
    for (const auto& e : sections_) {
      auto names = e->Actions();
      found = found || std::find(names.begin(), names.end(), what) != names.end();
    }
    if (!found) throw BoardError(at + "/do", "unknown action \"" + what + "\"");
  }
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

json Scenario::RunAction(const json& a, const std::string& at) {
  const std::string what = GetString(a, at, "do");
  if (const std::vector<std::string>* keys = CoreActionKeys(what)) CheckKeys(a, at, *keys);
  json result = {{"do", what}, {"after", a["after"]}};
  if (what == "set_variable" || what == "delete_variable") {
    SetVariableAction(a, at, what == "set_variable", result);
  } else if (what == "install_protocol") {
    InstallProtocolAction(a, at, result);
  } else if (what == "load_image") {
    LoadImageAction(a, at, result);
  } else if (what == "call") {
    CallAction(a, at, result);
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
    for (const auto& e : sections_) {
      if (e->RunAction(*this, a, result)) {
        handled = true;
        break;
      }
    }
    if (!handled) throw BoardError(at + "/do", "unknown action \"" + what + "\"");
  }
  return result;
}

void Scenario::SetVariableAction(const json& a, const std::string& at, bool set, json& result) {
  std::u16string name = ToUtf16(GetString(a, at, "name"));
  EFI_GUID guid = Find(a, "guid") ? GetGuid(a, at, "guid") : gEfiGlobalVariableGuid;
  UINT32 attributes = (UINT32)GetUint(a, at, "attributes", 0xFFFFFFFF, 0x07);
  std::vector<uint8_t> data;
  if (set) data = GetData(a, at);
  EFI_RUNTIME_SERVICES* rt = platform_->RuntimeServices();
  EFI_STATUS s = EFI_SUCCESS;
  RunForImage(platform_->CoreImageHandle(),
              [&] { s = rt->SetVariable(name.c_str(), &guid, attributes, data.size(), data.data()); });
  result["status"] = StatusName(s);
}

void Scenario::InstallProtocolAction(const json& a, const std::string& at, json& result) {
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
}

void Scenario::LoadImageAction(const json& a, const std::string& at, json& result) {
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
}

// Calls member function number "member" (counted in 8-byte slots from the start of the
// interface) of an installed protocol with integer arguments.
void Scenario::CallAction(const json& a, const std::string& at, json& result) {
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
    return;
  }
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
                                         GuidText(guid));
  GenericFunction fn;
  std::memcpy(&fn, reinterpret_cast<const void*>(slot), sizeof fn);
  if (!InLoadedSegment((uintptr_t)fn, 1, PF_X))
    throw BoardError(at + "/member", "slot " + std::to_string(member) + " of the interface of " +
                                         GuidText(guid) + " holds no function");
  UINT64 r = 0;
  EFI_HANDLE owner = images_.empty() ? platform_->CoreImageHandle() : images_.back().handle;
  bool done = RunForImage(owner, [&] { r = CallGeneric(fn, args); });
  result["called"] = true;
  result["returned"] = done ? json(r) : json(nullptr);
  result["status"] = done ? StatusName(r) : std::string(halted_ ? "halted" : "reset");
}

}  // namespace sim
