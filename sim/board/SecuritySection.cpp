// The board file's "security" section and the report's "security" object: firmware
// volumes with the descriptor table and FV HOBs, disks, PCI devices with option ROMs,
// load-file devices, the device-path policy, the measurement service and the TCG
// protocol; the "security_load" action that loads an image from any of these origins
// through the installed Security2 protocol. docs/board-security.md describes every key.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>

#include "sim/board/BoardSection.h"
#include "sim/board/BoardJson.h"
#include "sim/board/Sections.h"
#include "sim/boot/Scenario.h"
#include "sim/services/fvb/FvbModel.h"
#include "sim/services/pcd/PcdService.h"
#include "sim/inspect/DevicePathText.h"
#include "sim/services/security/SecurityModels.h"
#include "sim/services/storage/Storage.h"
#include "sim/loader/ImageCall.h"

namespace sim {
namespace {

using namespace sim::board;
using nlohmann::json;

// Looked up by dlsym in the driver's shared object, so it must match the exported name exactly.
// When the lookup fails, Classify gives no value and the report shows a null origin.
constexpr const char* kClassifySymbol = "ImageSecurityClassifyImageOrigin";
using ClassifyFn = UINT32 (*)(const EFI_DEVICE_PATH_PROTOCOL*);

// DefaultScript repeats these three GUIDs as text, the first as
// 5EC0F000-0001-4A11-8000-000000000001. Change both places together, or the default loads name
// volumes that the default section does not create.
constexpr EFI_GUID kDefaultMainFv = {0x5EC0F000, 0x0001, 0x4A11, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr EFI_GUID kDefaultExtractedFv = {0x5EC0F000, 0x0002, 0x4A11, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr EFI_GUID kDefaultRecoveryFv = {0x5EC0F000, 0x0003, 0x4A11, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};

// The numbers are what the driver's classify function returns. A number outside 0 to 4 gives "?",
// so the report still carries it next to the raw origin_class.
const char* OriginName(UINT32 origin) {
  switch (origin) {
    case 0: return "unclassified";
    case 1: return "firmware";
    case 2: return "option_rom";
    case 3: return "removable_media";
    case 4: return "fixed_media";
  }
  return "?";
}

// A device path carries no size: a walk that finds no end node goes on up to its bound
// (64 KiB). The bytes handed to the driver are followed by that much zero padding, so a
// malformed path from the board is read only inside memory that belongs to it.
std::vector<uint8_t> Padded(std::vector<uint8_t> path) {
  path.resize(path.size() + 0x10000, 0);
  return path;
}

// The end node goes on last, behind both parts, because a walk stops at the first end node it
// meets.
std::vector<uint8_t> ConcatPath(const std::vector<uint8_t>& base, const std::vector<uint8_t>& node) {
  std::vector<uint8_t> nodes = DevicePathNodes(base);
  nodes.insert(nodes.end(), node.begin(), node.end());
  return WithEndNode(std::move(nodes));
}

// The length field is little-endian and counts the 4 header bytes too: a 16-byte GUID body gives
// 20, stored as 14 00. It has 16 bits, so a body may hold at most 65531 bytes.
std::vector<uint8_t> Node(uint8_t type, uint8_t sub, std::vector<uint8_t> body) {
  std::vector<uint8_t> n = {type, sub, uint8_t(4 + body.size()), uint8_t((4 + body.size()) >> 8)};
  n.insert(n.end(), body.begin(), body.end());
  return n;
}

// Copies the structure as it lies in memory, the layout a device path node uses. On a
// little-endian host a first field of 0x5EC0F11E becomes 1E F1 C0 5E, unlike its text form.
std::vector<uint8_t> GuidBytes(const EFI_GUID& g) {
  std::vector<uint8_t> b(16);
  std::memcpy(b.data(), &g, 16);
  return b;
}

// A small PE32+ boot-service driver image, made at run time.
std::vector<uint8_t> DefaultImage(uint16_t subsystem) {
  // 0x200 bytes of headers followed by 0x200 bytes of section data. Fields not written below stay
  // zero.
  std::vector<uint8_t> b(0x400, 0);
  auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) { put16(at, uint16_t(v)), put16(at + 2, uint16_t(v >> 16)); };
  b[0] = 'M', b[1] = 'Z';
  put32(0x3C, 0x80);
  std::memcpy(&b[0x80], "PE\0\0", 4);
  put16(0x84, 0x8664);
  put16(0x86, 1);
  // Size of the optional header: 112 fixed bytes plus 16 data directories of 8 bytes, 240 in all.
  // The section table is found through this size, so it must agree with the offset used for sh.
  put16(0x94, 112 + 16 * 8);
  put16(0x96, 0x22);
  // The optional header starts after the 4-byte signature and the 20-byte file header: 0x80 + 4 +
  // 20 = 0x98.
  const size_t o = 0x98;
  put16(o, 0x20B);
  // The entry point is RVA 0x1000, the start of the only section, whose data lies at file offset
  // 0x200.
  put32(o + 16, 0x1000);
  put32(o + 24, 0x10000000);
  put32(o + 32, 0x1000);
  put32(o + 36, 0x200);
  // Image size in memory: one 0x1000 page for the headers and one for the section, a multiple of
  // the section alignment set above.
  put32(o + 56, 0x2000);
  put32(o + 60, 0x200);
  put16(o + 68, subsystem);
  put32(o + 108, 16);
  // 0x98 + 240 = 0x188. The 40-byte section header ends at 0x1B0, inside the 0x200 bytes declared
  // as headers.
  const size_t sh = o + 112 + 16 * 8;
  std::memcpy(&b[sh], ".text", 5);
  put32(sh + 8, 0x200);
  put32(sh + 12, 0x1000);
  put32(sh + 16, 0x200);
  put32(sh + 20, 0x200);
  // An x64 near return, so the entry point goes straight back to its caller.
  b[0x200] = 0xC3;
  return b;
}

// Used when the board has no "security" section, and parsed by the same code as a board's own. Its
// volumes cover three cases: described and trusted; not described but reported by an FV3 HOB that
// names the first volume; and described without the trusted flag.
json DefaultSection() {
  return json{
      {"descriptor_table", "hob"},
      {"volumes",
       json::array({{{"name", GuidText(kDefaultMainFv)}, {"base", "0xFD800000"}, {"length", "0x200000"},
                     {"trusted", true}},
                    {{"name", GuidText(kDefaultExtractedFv)}, {"base", "0xFD000000"}, {"length", "0x100000"},
                     {"described", false},
                     {"hob", {{"type", "fv3"}, {"fv_name", GuidText(kDefaultMainFv)}, {"extracted", true}}}},
                    {{"name", GuidText(kDefaultRecoveryFv)}, {"base", "0xFD600000"}, {"length", "0x100000"},
                     {"trusted", false}}})},
      {"disks",
       json::array({{{"name", "usb"}, {"device_path", "02 01 0C 00 D0 41 03 0A 00 00 00 00 01 01 06 00 00 14 03 05 06 00 03 00 7F FF 04 00"},
                     {"removable", true}},
                    {{"name", "sata"}, {"device_path", "02 01 0C 00 D0 41 03 0A 00 00 00 00 01 01 06 00 00 17 03 12 0A 00 00 00 FF FF 00 00 7F FF 04 00"},
                     {"removable", false}}})},
      {"pci_devices",
       json::array({{{"name", "gfx"}, {"device_path", "02 01 0C 00 D0 41 03 0A 00 00 00 00 01 01 06 00 00 02 7F FF 04 00"},
                     {"embedded_rom", true}},
                    {{"name", "nic"}, {"device_path", "02 01 0C 00 D0 41 03 0A 00 00 00 00 01 01 06 00 00 1C 7F FF 04 00"},
                     {"embedded_rom", false}}})},
      {"measurement_services", {{"present", true}}},
      {"tcg", true},
  };
}

// Works in phases that must run in order. Configure turns JSON into specs without touching the
// platform, BeforeImages builds the live devices and protocols from them, RunAction resolves a
// target among those devices and loads an image, Report gathers the recorded loads and calls, and
// ReportText prints what Report stored. The specs are not changed after Configure.
class SecuritySection : public BoardSection {
 public:
  std::string Key() const override { return "security"; }

  // Image loads from each origin before end of DXE (trusted volumes pass, images from
  // outside the firmware are deferred) and after SMM ready-to-lock (they run).
  nlohmann::json DefaultScript() const override {
    // The key picks the branch of LoadPath that builds the path, and the value names the entry to
    // look up there.
    auto load = [](const char* after, const char* key, const char* value) {
      return nlohmann::json{{"after", after}, {"do", "security_load"}, {key, value}};
    };
    nlohmann::json tool = load("images_started", "disk", "sata");
    tool["file_path"] = "\\EFI\\tool.efi";
    nlohmann::json late_tool = tool;
    late_tool["after"] = "smm_ready_to_lock";
    // The usb and sata loads appear at both points of the boot, so the two results for one path
    // can be compared.
    return nlohmann::json::array({load("images_started", "volume", "5EC0F000-0001-4A11-8000-000000000001"),
                                  load("images_started", "volume", "5EC0F000-0002-4A11-8000-000000000002"),
                                  load("images_started", "volume", "5EC0F000-0003-4A11-8000-000000000003"),
                                  load("images_started", "pci", "gfx"), load("images_started", "pci", "nic"),
                                  load("images_started", "disk", "usb"), tool,
                                  load("smm_ready_to_lock", "disk", "usb"), late_tool});
  }
  std::vector<std::string> Actions() const override { return {"security_load"}; }

  // Only parses and checks, so a bad board fails before any device exists. The specs are appended
  // to, not reset, so an instance is to be configured once.
  void Configure(Scenario& scenario, const json* section) override {
    section_ = section ? *section : DefaultSection();
    const std::string at = "/security";
    RequireObject(section_, at);
    CheckKeys(section_, at,
              {"descriptor_table", "volumes", "disks", "pci_devices", "load_files", "device_path_policy",
               "measurement_services", "tcg"});
    table_form_ = GetString(section_, at, "descriptor_table", "hob");
    if (table_form_ != "hob" && table_form_ != "config_table" && table_form_ != "none") {
      throw BoardError(at + "/descriptor_table", "expected \"hob\", \"config_table\" or \"none\"");
    }
    // Kept apart from volume_specs_ because a volume can exist without a descriptor: "described":
    // false leaves it out of the table while the volume itself is still created.
    std::vector<FvDescriptorSpec> descriptors;
    if (const json* list = Find(section_, "volumes")) {
      RequireArray(*list, at + "/volumes");
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string p = at + "/volumes/" + std::to_string(i);
        const json& v = RequireObject((*list)[i], p);
        CheckKeys(v, p, {"name", "base", "length", "device_path", "memory_mapped", "described", "trusted", "parent", "fvb", "hob"});
        VolumeSpec spec;
        spec.name = GetGuid(v, p, "name");
        spec.base = GetUint(v, p, "base", ~0ull);
        // Limited to 32 bits because the descriptor stores the length as uint32_t, so the cast
        // below loses nothing. Without the key a volume is 0x10000 bytes, 64 KiB, long.
        spec.length = GetUint(v, p, "length", 0xFFFFFFFF, 0x10000);
        if (spec.length == 0) throw BoardError(p + "/length", "a volume has a length");
        // A path given by the board wins, and memory_mapped then has no effect. Otherwise that
        // flag chooses between a path made from the address range and one made from the volume's
        // name.
        if (Find(v, "device_path")) {
          spec.path = ParseHex(GetString(v, p, "device_path"), p + "/device_path");
        } else {
          spec.path = GetBool(v, p, "memory_mapped", false) ? MemoryMappedPath(spec.base, spec.length) : FvNamePath(spec.name);
        }
        spec.fvb = GetBool(v, p, "fvb", true);
        if (Find(v, "parent")) spec.parent = GetGuid(v, p, "parent");
        // "trusted" counts only for a described volume, since the flag lives in the descriptor.
        // Both default to true, so a volume with just a name and a base gets a trusted descriptor.
        if (GetBool(v, p, "described", true)) {
          descriptors.push_back({spec.name, spec.base, uint32_t(spec.length),
                                 GetBool(v, p, "trusted", true) ? kFvDescriptorTrusted : 0u});
        }
        if (const json* h = Find(v, "hob")) {
          const std::string hp = p + "/hob";
          RequireObject(*h, hp);
          CheckKeys(*h, hp, {"type", "fv_name", "extracted", "length"});
          std::string type = GetString(*h, hp, "type");
          if (type != "fv2" && type != "fv3") throw BoardError(hp + "/type", "expected \"fv2\" or \"fv3\"");
          spec.hob = type;
          spec.hob_name = GetGuid(*h, hp, "fv_name");
          spec.hob_extracted = GetBool(*h, hp, "extracted", true);
          // Defaults to the volume's own length but may differ from it, which lets a board publish
          // a HOB that disagrees with the volume.
          spec.hob_length = GetUint(*h, hp, "length", ~0ull, spec.length);
        }
        volume_specs_.push_back(std::move(spec));
      }
    }
    // Built for every table form. table_form_ later decides whether the bytes go into the HOB
    // list, into a configuration table or nowhere.
    descriptor_table_ = BuildFvDescriptorTable(descriptors);

    ParseDevices(at);
    if (const json* p = Find(section_, "device_path_policy")) {
      const std::string pp = at + "/device_path_policy";
      RequireObject(*p, pp);
      CheckKeys(*p, pp, {"present", "refuse"});
      // Naming the object is enough to get the service: {} means present, while leaving the key
      // out altogether keeps the member at false. measurement_services below works the same way.
      policy_present_ = GetBool(*p, pp, "present", true);
      if (const json* r = Find(*p, "refuse")) {
        RequireArray(*r, pp + "/refuse");
        for (size_t i = 0; i < r->size(); ++i) {
          const std::string rp = pp + "/refuse/" + std::to_string(i);
          if (!(*r)[i].is_string()) throw BoardError(rp, "expected a device path in hex");
          refuse_.push_back(ParseHex((*r)[i].get<std::string>(), rp));
        }
      }
    }
    if (const json* m = Find(section_, "measurement_services")) {
      const std::string mp = at + "/measurement_services";
      RequireObject(*m, mp);
      CheckKeys(*m, mp, {"present", "measure_gpt_succeeds"});
      measurement_present_ = GetBool(*m, mp, "present", true);
      gpt_succeeds_ = GetBool(*m, mp, "measure_gpt_succeeds", true);
    }
    // False for a board that writes its own section without this key, although the default section
    // turns it on.
    tcg_ = GetBool(section_, at, "tcg", false);

  }

  void BeforeImages(Scenario& scenario) override {
    Platform& p = scenario.platform();
    AppendHobs(p);
    // The GPT switch is part of every platform's PCD database; the board's "pcds" may set it.
    if (!scenario.pcd().Value(PCD_TOKEN_MEASURE_GPT)) {
      scenario.pcd().Define(PCD_TOKEN_MEASURE_GPT, PcdService::Type::Bool, 0);
    }
    if (table_form_ == "config_table") InstallFvDescriptorTable(p, descriptor_table_);
    for (const VolumeSpec& s : volume_specs_) {
      FvbVolumeConfig cfg{.name = s.name, .base = s.base, .length = s.length, .device_path = s.path, .fvb = s.fvb};
      // Only volumes built in earlier rounds are in the map, so a parent has to stand before its
      // child in the board's list. An unknown parent name ends in the same error.
      if (s.parent) {
        auto it = volume_by_name_.find(GuidText(*s.parent));
        if (it == volume_by_name_.end()) throw BoardError("/security/volumes", "parent volume must come before its child");
        cfg.parent = it->second->Handle();
      }
      volumes_.push_back(std::make_unique<FvbVolume>(p, &scenario.bus(), cfg));
      // The plain pointer stays valid when volumes_ grows, because growth moves the unique_ptrs
      // and not the volumes. If two volumes share a name, the later one takes the map entry and
      // becomes the parent of children that follow.
      volume_by_name_[GuidText(s.name)] = volumes_.back().get();
    }
    for (const DiskSpec& d : disk_specs_) {
      // A repeated disk name replaces the earlier disk, and the new one is built before the old
      // one is destroyed.
      disks_[d.name] = std::make_unique<Disk>(p, DiskConfig{.path = d.path,
                                                            .removable = d.removable,
                                                            .block_io = d.block_io,
                                                            .block_io2 = d.block_io2});
    }
    for (const PciSpec& d : pci_specs_) pci_[d.name] = std::make_unique<PciIoDevice>(p, d.path, d.embedded_rom);
    // Built in the order of load_file_paths_, so one index means the same entry in both lists. 11
    // is the PE subsystem of a boot-service driver.
    for (const auto& path : load_file_paths_) load_files_.push_back(std::make_unique<LoadFileDevice>(p, path, DefaultImage(11)));
    if (policy_present_) {
      policy_ = std::make_unique<DevicePathPolicy>(p);
      // The status is success because the policy call itself works; the refusal is in the answer
      // that comes with it.
      for (const auto& r : refuse_) policy_->SetAnswer(r, EFI_SUCCESS, DEVICE_PATH_POLICY_REFUSE);
    }
    if (measurement_present_) {
      measurement_ = std::make_unique<MeasurementServices>(p);
      if (!gpt_succeeds_) measurement_->SetMeasureGptStatus(EFI_NOT_FOUND);
    }
    if (tcg_) InstallTcgPresence(p);
  }

  // Returns false and leaves result untouched for an action that is not security_load. Bad keys or
  // targets throw BoardError instead of returning a status.
  bool RunAction(Scenario& scenario, const json& a, json& result) override {
    if (a.value("do", "") != "security_load") return false;
    const std::string at = "/script";
    CheckKeys(a, at, {"after", "do", "volume", "file", "disk", "partition", "file_path", "pci", "load_file",
                      "device_path", "image", "image_hex", "subsystem", "boot_policy"});
    std::vector<uint8_t> path = LoadPath(a, at);
    std::vector<uint8_t> image;
    // The first source found wins: inline hex, then a file, then the generated image. "subsystem"
    // is read only for the generated one.
    if (Find(a, "image_hex")) {
      image = ParseHex(GetString(a, at, "image_hex"), at + "/image_hex");
    } else if (Find(a, "image")) {
      std::filesystem::path f = GetString(a, at, "image");
      // Relative names start at the board's directory, so the result does not depend on where the
      // simulator was started.
      if (f.is_relative()) f = std::filesystem::path(scenario.board_dir()) / f;
      std::ifstream in(f, std::ios::binary);
      if (!in) throw BoardError(at + "/image", "cannot read " + f.string());
      image.assign(std::istreambuf_iterator<char>(in), {});
    } else {
      image = DefaultImage(uint16_t(GetUint(a, at, "subsystem", 0xFFFF, 11)));
    }
    json load = {{"after", a.value("after", "")}, {"device_path", DevicePathText(path)}};
    // Done before the load, because a load that halts the platform would leave Classify without an
    // answer.
    std::optional<UINT32> origin = Classify(scenario, path);
    load["origin_class"] = origin ? json(*origin) : json(nullptr);
    load["origin"] = origin ? json(OriginName(*origin)) : json(nullptr);
    EFI_HANDLE handle = nullptr;
    // Only the driver gets the padded copy. The classification and the report use the path without
    // padding.
    EFI_STATUS s = scenario.LoadImage(Padded(path), image, GetBool(a, at, "boot_policy", false), &handle);
    // After a halt the returned status is not reported; "halted" takes its place.
    load["status"] = scenario.Halted() ? std::string("halted") : StatusName(s);
    // The full record is kept for Report, while the action's own result gets just three of its
    // fields.
    loads_.push_back(load);
    result["device_path"] = load["device_path"];
    result["origin_class"] = load["origin_class"];
    result["status"] = load["status"];
    return true;
  }

  void Report(Scenario& scenario, json& report) override {
    json out;
    // Works on a copy, so the core loads added below do not pile up in loads_ if a report is
    // written again.
    json loads = loads_;
    // The core "load_image" actions went through the same Security2 call; their origin is
    // classified now, at the end of the boot.
    if (report.contains("actions")) {
      for (const auto& a : report["actions"]) {
        if (a.value("do", "") != "load_image" || !a.contains("device_path")) continue;
        // Core actions carry their path as hex, which is turned back into bytes here because both
        // the classifier and the text form need them.
        std::vector<uint8_t> path = ParseHex(a["device_path"].get<std::string>(), "/actions");
        std::optional<UINT32> origin = Classify(scenario, path);
        loads.push_back({{"after", a.value("after", "")},
                         {"device_path", DevicePathText(path)},
                         {"origin_class", origin ? json(*origin) : json(nullptr)},
                         {"origin", origin ? json(OriginName(*origin)) : json(nullptr)},
                         {"classified", "at_end"},
                         {"status", a.value("status", "")}});
      }
    }
    out["image_loads"] = loads;
    out["deferred_images"] = DeferredImages(scenario);
    json calls = json::array();
    // Without the service the list stays empty. policy_checks below tells the cases apart instead:
    // null means no policy was installed, 0 means it was never asked.
    if (measurement_) {
      for (const auto& c : measurement_->Calls()) {
        if (c.kind == MeasurementServices::Call::kGpt) {
          calls.push_back({{"call", "MeasureGpt"}, {"disk", DevicePathText(c.path)}});
        } else {
          calls.push_back({{"call", "MeasurePeImage"},
                           {"device_path", c.path_null ? json(nullptr) : json(DevicePathText(c.path))},
                           {"image_size", c.image_size},
                           {"link_time_base", c.link_time_base},
                           {"image_type", c.image_type}});
        }
      }
    }
    out["measurements"] = calls;
    out["policy_checks"] = policy_ ? json(policy_->Calls().size()) : json(nullptr);
    // False when the report has no halt entry. ReportText prints a halt line only if this is an
    // object.
    out["halted"] = report.contains("halted") ? report["halted"] : json(false);
    report[Key()] = out;
  }

  void ReportText(Scenario& scenario, const json& report, std::ostream& out) override {
    // Reads the object that Report stored, so Report has to run first: [] on a const json does not
    // create a missing key.
    const json& s = report[Key()];
    out << "\nImage security:\n";
    for (const auto& l : s["image_loads"]) {
      out << "  after " << l["after"].get<std::string>() << ": " << l["device_path"].get<std::string>() << "\n      origin "
          << (l["origin"].is_null() ? std::string("?") : l["origin"].get<std::string>()) << " -> "
          << l["status"].get<std::string>() << "\n";
    }
    out << "  deferred images at the end: " << s["deferred_images"].size() << "\n";
    for (const auto& d : s["deferred_images"]) out << "    " << d["device_path"].get<std::string>() << "\n";
    out << "  measurement calls: " << s["measurements"].size() << "\n";
    for (const auto& m : s["measurements"]) {
      // MeasureGpt entries have "disk" and no "device_path", so "disk" has to be tested before
      // device_path is read.
      out << "    " << m["call"].get<std::string>() << " "
          << (m.contains("disk") ? m["disk"].get<std::string>()
                                 : (m["device_path"].is_null() ? std::string("(no path)") : m["device_path"].get<std::string>()))
          << "\n";
    }
    if (s["halted"].is_object()) out << "  the platform halted: " << s["halted"].dump() << "\n";
  }

 private:
  // One parsed "volumes" entry. An empty hob means that no HOB is published, and the hob_ fields
  // below it then have no use.
  struct VolumeSpec {
    EFI_GUID name{};
    uint64_t base = 0;
    uint64_t length = 0;
    std::vector<uint8_t> path;
    bool fvb = true;
    std::optional<EFI_GUID> parent;
    std::string hob;
    EFI_GUID hob_name{};
    bool hob_extracted = true;
    uint64_t hob_length = 0;
  };
  // ParseDevices fills this by position. The three flags share a type, so reordering them would
  // swap their meanings without a compile error.
  struct DiskSpec {
    std::string name;
    std::vector<uint8_t> path;
    bool removable, block_io, block_io2;
  };
  struct PciSpec {
    std::string name;
    std::vector<uint8_t> path;
    bool embedded_rom;
  };

  // The device lists are checked while the board is read, so an error names the entry by its
  // index, such as /security/disks/1, before any device is built.
  void ParseDevices(const std::string& at) {
    if (const json* list = Find(section_, "disks")) {
      RequireArray(*list, at + "/disks");
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string p = at + "/disks/" + std::to_string(i);
        const json& d = RequireObject((*list)[i], p);
        CheckKeys(d, p, {"name", "device_path", "removable", "block_io", "block_io2"});
        DiskSpec s{GetString(d, p, "name"), ParsePath(d, p), GetBool(d, p, "removable", false),
                   GetBool(d, p, "block_io", true), GetBool(d, p, "block_io2", false)};
        disk_specs_.push_back(std::move(s));
      }
    }
    if (const json* list = Find(section_, "pci_devices")) {
      RequireArray(*list, at + "/pci_devices");
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string p = at + "/pci_devices/" + std::to_string(i);
        const json& d = RequireObject((*list)[i], p);
        CheckKeys(d, p, {"name", "device_path", "embedded_rom"});
        pci_specs_.push_back({GetString(d, p, "name"), ParsePath(d, p), GetBool(d, p, "embedded_rom", false)});
      }
    }
    if (const json* list = Find(section_, "load_files")) {
      RequireArray(*list, at + "/load_files");
      for (size_t i = 0; i < list->size(); ++i) {
        const std::string p = at + "/load_files/" + std::to_string(i);
        const json& d = RequireObject((*list)[i], p);
        CheckKeys(d, p, {"device_path"});
        load_file_paths_.push_back(ParsePath(d, p));
      }
    }
  }

  // Devices need a well-formed path, because actions later append nodes to it. This is stricter
  // than an action's own device_path, which may be any bytes.
  static std::vector<uint8_t> ParsePath(const json& o, const std::string& p) {
    std::vector<uint8_t> path = ParseHex(GetString(o, p, "device_path"), p + "/device_path");
    if (!DevicePathSize(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()), path.size())) {
      throw BoardError(p + "/device_path", "not a valid device path (nodes, then an end node)");
    }
    return path;
  }

  // The boot has published its HOB list already: the area's HOBs (the descriptor table,
  // the FV2/FV3 HOBs of extracted volumes) go into a copy that replaces it.
  void AppendHobs(Platform& p) {
    // With no table to publish and no volume asking for a HOB, the published list stays as it is.
    if (table_form_ != "hob" && std::none_of(volume_specs_.begin(), volume_specs_.end(),
                                             [](const VolumeSpec& s) { return s.hob == "fv2" || s.hob == "fv3"; }))
      return;
    HobBuilder list = HobBuilder::FromList(p.Tables().Find(gEfiHobListGuid));
    // The table goes in as finished bytes, the same ones that the config_table form installs.
    if (table_form_ == "hob") list.AddRaw(descriptor_table_.data(), descriptor_table_.size());
    for (const VolumeSpec& s : volume_specs_) {
      if (s.hob == "fv2") list.AddFv2(s.base, s.hob_length, s.hob_name, EFI_GUID{});
      if (s.hob == "fv3") list.AddFv3(s.base, s.hob_length, 0, s.hob_extracted, s.hob_name, EFI_GUID{});
    }
    if (p.InstallHobList(list) == nullptr) throw std::bad_alloc();
  }

  // Tries the keys in a fixed order (device_path, volume, disk, pci, load_file), and the first one
  // present decides, even if others are given too. Disks and PCI devices are looked up among the
  // live objects, so BeforeImages must have run.
  std::vector<uint8_t> LoadPath(const json& a, const std::string& at) {
    if (Find(a, "device_path")) {
      // Any bytes: the driver has to cope with malformed paths.
      return ParseHex(GetString(a, at, "device_path"), at + "/device_path");
    }
    if (Find(a, "volume")) {
      // Only a path is built here: neither the volume nor the file is looked up, so an action can
      // name ones the board does not have.
      EFI_GUID file = Find(a, "file") ? GetGuid(a, at, "file") : EFI_GUID{0x5EC0F11E, 0, 0, {0}};
      std::vector<uint8_t> nodes = DevicePathNodes(FvNamePath(GetGuid(a, at, "volume")));
      std::vector<uint8_t> f = Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(file));
      nodes.insert(nodes.end(), f.begin(), f.end());
      return WithEndNode(std::move(nodes));
    }
    if (Find(a, "disk")) {
      auto it = disks_.find(GetString(a, at, "disk"));
      if (it == disks_.end()) throw BoardError(at + "/disk", "no such disk in /security/disks");
      size_t partition = GetUint(a, at, "partition", 0, 0);
      return it->second->FilePath(partition, ToUtf16(GetString(a, at, "file_path", "\\EFI\\BOOT\\BOOTX64.EFI")));
    }
    if (Find(a, "pci")) {
      auto it = pci_.find(GetString(a, at, "pci"));
      if (it == pci_.end()) throw BoardError(at + "/pci", "no such device in /security/pci_devices");
      // Body of a relative offset range node: 4 reserved bytes, an 8-byte start and an 8-byte end,
      // little-endian. The end is set at index 8 before the reserved bytes are put in front, which
      // moves it to index 12. With its header the node has 24 bytes.
      std::vector<uint8_t> offset(16, 0);
      offset[8] = 0xFF, offset[9] = 0xFF;  // Offset(0x0,0xFFFF)
      offset.insert(offset.begin(), 4, 0);
      return ConcatPath(it->second->Path(), Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, offset));
    }
    if (Find(a, "load_file")) {
      // The limit is the last index: three devices allow 0 to 2. An empty list gives the limit 0,
      // so the check below is what turns index 0 away.
      size_t i = GetUint(a, at, "load_file", load_files_.size() ? load_files_.size() - 1 : 0);
      if (i >= load_file_paths_.size()) throw BoardError(at + "/load_file", "no such entry in /security/load_files");
      return load_file_paths_[i];
    }
    throw BoardError(at, "security_load needs one of volume, disk, pci, load_file or device_path");
  }

  // Skips a record without a loaded image, because Classify reads the entry address through it.
  // Null means the driver is not there to ask.
  const ImageRecord* SecurityImage(Scenario& scenario) {
    for (const auto& r : scenario.images())
      if (r.name == "ImageSecurityDriver" && r.image) return &r;
    return nullptr;
  }

  // Asks the driver's own classifier: the entry address leads to the shared object that holds it,
  // and the symbol is looked up there. No value means that the question could not be asked or did
  // not finish, which differs from origin 0.
  std::optional<UINT32> Classify(Scenario& scenario, const std::vector<uint8_t>& path) {
    const ImageRecord* rec = SecurityImage(scenario);
    if (rec == nullptr || scenario.Halted()) return std::nullopt;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(rec->image->Entry()), &info) == 0 || info.dli_fname == nullptr) return std::nullopt;
    // RTLD_NOLOAD yields a handle only if the object is already loaded. A second instance would
    // have its own globals and not the state of the running driver.
    void* h = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr) return std::nullopt;
    auto fn = reinterpret_cast<ClassifyFn>(dlsym(h, kClassifySymbol));
    // Gives back just the reference taken above. The object was loaded before that, so fn stays
    // usable.
    dlclose(h);
    if (fn == nullptr) return std::nullopt;
    std::vector<uint8_t> copy = Padded(path);
    UINT32 origin = 0;
    // The call runs under the driver's image handle. If it does not complete, origin still holds
    // its initial 0, which would read as "unclassified", so the result is dropped.
    bool done = scenario.RunForImage(rec->handle, [&] { origin = fn(reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(copy.data())); });
    if (!done) return std::nullopt;
    return origin;
  }

  // Asks for entries by index until the driver returns anything but success. Without the protocol
  // the list is empty.
  json DeferredImages(Scenario& scenario) {
    json out = json::array();
    void* iface = nullptr;
    Platform& p = scenario.platform();
    if (EFI_ERROR(p.Protocols().LocateProtocol(&gEfiDeferredImageLoadProtocolGuid, nullptr, &iface))) return out;
    auto* d = static_cast<EFI_DEFERRED_IMAGE_LOAD_PROTOCOL*>(iface);
    const ImageRecord* rec = SecurityImage(scenario);
    // The calls below run in the name of the security driver, or of the core image when that
    // driver is not found.
    Platform::ImageScope scope(p, rec ? rec->handle : p.CoreImageHandle());
    // The bound ends the loop even if the driver never reports an end, so at most 1024 entries are
    // listed.
    for (UINTN i = 0; i < 1024; ++i) {
      EFI_DEVICE_PATH_PROTOCOL* path = nullptr;
      VOID* image = nullptr;
      UINTN size = 0;
      BOOLEAN boot_option = FALSE;
      if (CallImage(d->GetImageInfo, d, i, &path, &image, &size, &boot_option) != EFI_SUCCESS) break;
      out.push_back({{"device_path", DevicePathText(DevicePathBytes(path))}, {"boot_option", boot_option != FALSE}});
    }
    return out;
  }

  // The board's section or the default one, copied so that later parsing reads from one place.
  json section_;
  std::string table_form_ = "hob";
  // In board order, which the parent lookup in BeforeImages depends on.
  std::vector<VolumeSpec> volume_specs_;
  std::vector<uint8_t> descriptor_table_;
  std::vector<DiskSpec> disk_specs_;
  std::vector<PciSpec> pci_specs_;
  std::vector<std::vector<uint8_t>> load_file_paths_;
  std::vector<std::vector<uint8_t>> refuse_;
  bool policy_present_ = false;
  bool measurement_present_ = false;
  bool gpt_succeeds_ = true;
  bool tcg_ = false;

  // The live objects, filled by BeforeImages. Members are destroyed in reverse order, so the name
  // index below goes before the volumes it points to.
  std::vector<std::unique_ptr<FvbVolume>> volumes_;
  std::map<std::string, FvbVolume*> volume_by_name_;
  // Keyed by the board's own names, which the script's "disk" and "pci" values refer to.
  std::map<std::string, std::unique_ptr<Disk>> disks_;
  std::map<std::string, std::unique_ptr<PciIoDevice>> pci_;
  std::vector<std::unique_ptr<LoadFileDevice>> load_files_;
  std::unique_ptr<DevicePathPolicy> policy_;
  std::unique_ptr<MeasurementServices> measurement_;
  // One record for each completed security_load, in the order they ran.
  json loads_ = json::array();
};

}  // namespace

std::unique_ptr<BoardSection> MakeSecuritySection() { return std::make_unique<SecuritySection>(); }

}  // namespace sim
