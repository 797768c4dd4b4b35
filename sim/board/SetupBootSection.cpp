// The board file's "setupboot" section and the report's "setupboot" object: the
// platform feature record, the firmware volumes (with or without the Vellmoor
// application), the console output with its graphics and text modes, further text
// outputs, the keyboards; the script actions that call VellmoorBootDriver's control and
// console protocols; and what the driver left behind (load options, ConIn, the toggle
// state, OS indications, BootNext, PCD 555, console mode changes, controller calls).
// docs/board-setupboot.md describes every key.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/board/BoardSection.h"
#include "sim/board/BoardJson.h"
#include "sim/board/Sections.h"
#include "sim/boot/Scenario.h"
#include "sim/inspect/DevicePathText.h"
#include "sim/services/consoles/Consoles.h"
#include "sim/services/fv/FvModel.h"
#include "sim/services/pcd/PcdService.h"
#include "sim/services/setupboot/LoadOptionView.h"
#include "sim/services/setupboot/FeatureRecordService.h"
#include "sim/loader/ImageCall.h"
#include "uefi/GlobalVariable.h"
#include "uefi/Guids.h"
#include "uefi/Platform/PlatformPcd.h"
#include "uefi/Platform/VellmoorConsole.h"
#include "uefi/Platform/VellmoorControl.h"

namespace sim {
namespace {

using namespace sim::board;
using nlohmann::json;

// Names the volume in the built-in default and every configured volume without a "name", so two
// unnamed volumes share this name and differ by base address.
constexpr EFI_GUID kDefaultVolumeName = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

// The built-in default: the feature switched on (not locked), the application in one
// volume, a 1024 x 768 console that has an 800 x 600 mode, a serial text console, a USB
// keyboard with num lock on and a legacy keyboard.
json DefaultSection() {
  // Stands in only when the board has no section at all; nothing is merged into a section that is
  // present, so an empty object gives no record, volumes, console or keyboards. "current" indexes
  // the mode lists: graphics starts at 1024 x 768 (0), text at 128 x 40 (1).
  return json{
      {"feature_record", {{"flags", "0x40"}}},
      {"volumes", json::array({{{"name", GuidText(kDefaultVolumeName)}, {"application", true}}})},
      {"graphics", {{"modes", json::array({json::array({1024, 768}), json::array({800, 600})})}, {"current", 0}}},
      {"text", {{"modes", json::array({json::array({80, 25}), json::array({128, 40})})}, {"current", 1}}},
      {"text_outputs", 1},
      {"keyboards", json::array({{{"usb", true}, {"toggle_state", "0x82"}}, {{"usb", false}}})},
  };
}

// The position in the returned list is the mode number. Errors carry the full path of the bad
// value, for example /setupboot/graphics/modes/1/0 for the width of the second mode.
std::vector<std::pair<UINTN, UINTN>> ParseSizes(const json& s, const std::string& at, uint64_t max) {
  RequireArray(s, at);
  // Configure uses size() - 1 as the upper limit of "current"; an empty list would make that limit
  // wrap to a huge number.
  if (s.empty()) throw BoardError(at, "at least one mode");
  std::vector<std::pair<UINTN, UINTN>> out;
  for (size_t i = 0; i < s.size(); ++i) {
    const std::string p = at + "/" + std::to_string(i);
    RequireArray(s[i], p);
    if (s[i].size() != 2) throw BoardError(p, "a mode is [width, height] or [columns, rows]");
    out.push_back({ToUint(s[i][0], p + "/0", max), ToUint(s[i][1], p + "/1", max)});
  }
  return out;
}

// Looks straight into the variable store and returns a copy of the bytes. nullopt means the
// variable does not exist; an existing variable without data gives an empty vector.
std::optional<std::vector<uint8_t>> VarBytes(Scenario& sc, const std::u16string& name, const EFI_GUID& guid) {
  const auto* v = sc.platform().Variables().Find(name, guid);
  if (v == nullptr) return std::nullopt;
  return v->data;
}

// Configure only parses the section into the plain config fields; BeforeImages turns those into
// live services. RunAction and Report use the services, so both need BeforeImages to have run.
// ReportText works from the finished JSON alone.
class SetupBootSection final : public BoardSection {
 public:
  std::string Key() const override { return "setupboot"; }

  // A firmware-side launch of the setup application as a one-shot load option.
  json DefaultScript() const override {
    // "value" has to be spelled out because the action's own default is 0; "reserved" is left out
    // and goes to the driver as 0.
    return json::array(
        {{{"after", "images_started"}, {"do", "vellmoor_launch"}, {"enable", 1}, {"flags", "0x40"}, {"value", 1}}});
  }

  std::vector<std::string> Actions() const override {
    // Keep this list in step with the branches of RunAction. The script check accepts whatever is
    // named here before the boot starts, so a name without a branch would only fail in the middle
    // of the run.
    return {"vellmoor_launch", "vellmoor_console", "vellmoor_capabilities", "publish_feature_record"};
  }

  void Configure(Scenario& scenario, const json* section) override {
    section_ = section ? *section : DefaultSection();
    const std::string at = "/setupboot";
    RequireObject(section_, at);
    CheckKeys(section_, at, {"feature_record", "volumes", "graphics", "text", "text_outputs", "keyboards"});
    // Without this key feature_ stays unset, and no record exists until a publish_feature_record
    // action creates one.
    if (const json* f = Find(section_, "feature_record")) {
      feature_ = ParseRecord(*f, at + "/feature_record", {"flags", "hex"});
    }
    if (const json* v = Find(section_, "volumes")) {
      RequireArray(*v, at + "/volumes");
      for (size_t i = 0; i < v->size(); ++i) {
        const std::string p = at + "/volumes/" + std::to_string(i);
        const json& e = RequireObject((*v)[i], p);
        CheckKeys(e, p, {"name", "application", "pe32", "path", "base", "length"});
        FirmwareVolumeConfig cfg;
        cfg.name = Find(e, "name") ? GetGuid(e, p, "name") : kDefaultVolumeName;
        // Default bases lie 1 MiB apart, the same as the default length, so volumes left at the
        // defaults touch without overlapping: index 0 is at 0xFF000000, index 1 at 0xFF100000. The
        // index also counts volumes that give their own base. Sixteen such volumes fill the space
        // up to 4 GiB.
        cfg.base = GetUint(e, p, "base", ~0ull, 0xFF000000ull + 0x100000ull * i);
        cfg.length = GetUint(e, p, "length", ~0ull, 0x100000);
        // Three words are reserved; any other text is taken as the hex bytes of a custom device
        // path.
        const std::string path = GetString(e, p, "path", "fv");
        if (path == "fv") {
          cfg.path = FirmwareVolumeConfig::Path::kFvName;
        } else if (path == "memory_mapped") {
          cfg.path = FirmwareVolumeConfig::Path::kMemoryMapped;
        } else if (path == "none") {
          cfg.path = FirmwareVolumeConfig::Path::kNone;
        } else {
          cfg.path = FirmwareVolumeConfig::Path::kCustom;
          cfg.custom_path = ParseHex(path, p + "/path");
        }
        // The application is present unless switched off, so a volume written as {} carries it.
        // With "application" false the volume has no files and "pe32" has no effect.
        if (GetBool(e, p, "application", true)) {
          FvFile app;
          app.name = gVellmoorAppFileGuid;
          // "pe32": false keeps the file but without a PE32 section.
          app.sections.push_back({GetBool(e, p, "pe32", true) ? (EFI_SECTION_TYPE)EFI_SECTION_PE32 : (EFI_SECTION_TYPE)0x19,
                                  {'M', 'Z'}});
          cfg.files.push_back(app);
        }
        volumes_.push_back(cfg);
      }
    }
    if (const json* g = Find(section_, "graphics")) {
      const std::string p = at + "/graphics";
      RequireObject(*g, p);
      CheckKeys(*g, p, {"modes", "current"});
      if (!Find(*g, "modes")) throw BoardError(p + "/modes", "missing");
      for (auto [w, h] : ParseSizes((*g)["modes"], p + "/modes", 0xFFFFFFFF)) gop_modes_.push_back({(UINT32)w, (UINT32)h});
      // The limit is the last index: with two modes "current" may be 0 or 1.
      gop_current_ = (UINT32)GetUint(*g, p, "current", gop_modes_.size() - 1, 0);
      // Graphics and text describe one console and must come together. This checks one direction;
      // the test at the end of the text block checks the other.
      if (!Find(section_, "text")) throw BoardError(at + "/text", "a console with graphics needs its text modes");
    }
    if (const json* t = Find(section_, "text")) {
      const std::string p = at + "/text";
      RequireObject(*t, p);
      CheckKeys(*t, p, {"modes", "current", "attribute"});
      if (!Find(*t, "modes")) throw BoardError(p + "/modes", "missing");
      for (auto [c, r] : ParseSizes((*t)["modes"], p + "/modes", 0xFFFF)) text_modes_.push_back({c, r});
      text_current_ = (INT32)GetUint(*t, p, "current", text_modes_.size() - 1, 0);
      // A UEFI text attribute keeps the foreground in bits 0 to 3 and the background in bits 4 to
      // 6, hence the limit 0x7F. The default 0x07 is light gray on black.
      text_attribute_ = (INT32)GetUint(*t, p, "attribute", 0x7F, 0x07);
      // Relies on the graphics block having been parsed first: an empty gop_modes_ here means the
      // board has no "graphics".
      if (gop_modes_.empty()) throw BoardError(at + "/graphics", "a console with text modes needs its graphics modes");
    }
    // Counts outputs besides the main console. The default here is 0, while the built-in section
    // asks for one.
    extra_text_outputs_ = (unsigned)GetUint(section_, at, "text_outputs", 8, 0);
    if (const json* k = Find(section_, "keyboards")) {
      RequireArray(*k, at + "/keyboards");
      for (size_t i = 0; i < k->size(); ++i) {
        const std::string p = at + "/keyboards/" + std::to_string(i);
        const json& e = RequireObject((*k)[i], p);
        CheckKeys(e, p, {"usb", "toggle_state", "key", "scan", "reports_state"});
        KeyboardConfig cfg;
        cfg.usb = GetBool(e, p, "usb", false);
        // The default has only the valid bit set, so no lock is on. The built-in 0x82 is that bit,
        // 0x80, plus num lock, 0x02.
        cfg.toggle_state = (EFI_KEY_TOGGLE_STATE)GetUint(e, p, "toggle_state", 0xFF, EFI_TOGGLE_STATE_VALID);
        cfg.report_state_without_key = GetBool(e, p, "reports_state", true);
        std::u16string key = ToUtf16(GetString(e, p, "key", ""));
        if (key.size() > 1) throw BoardError(p + "/key", "one character at most");
        UINT16 scan = (UINT16)GetUint(e, p, "scan", 0xFFFF, 0);
        // A key waits only if a character or a nonzero scan code is given. A scan code alone gets
        // a null character, as UEFI reports special keys: "scan" 23 without "key" becomes {23, 0}.
        if (!key.empty() || scan != 0) cfg.waiting_key = EFI_INPUT_KEY{scan, key.empty() ? u'\0' : key[0]};
        keyboards_.push_back(cfg);
      }
    }
  }

  void BeforeImages(Scenario& scenario) override {
    Platform& p = scenario.platform();
    // Tests whether the PCD is defined, not whether it is nonzero, so a value set earlier, even 0,
    // is kept.
    if (!scenario.pcd().Value(PCD_TOKEN_VELLMOOR_LOCK)) {
      scenario.pcd().Define(PCD_TOKEN_VELLMOOR_LOCK, PcdService::Type::Bool, 0);
    }
    // Created even without a configured record, because publish_feature_record needs the service.
    records_ = std::make_unique<PlatformFeatureRecordService>(p);
    if (feature_) records_->Publish(*feature_);
    for (const auto& cfg : volumes_) fvs_.push_back(std::make_unique<FirmwareVolume>(p, cfg));
    consoles_ = std::make_unique<Consoles>(p);
    if (!gop_modes_.empty()) {
      // The graphics output comes first because the text output is placed on its handle;
      // MakeConsoleOut then needs both.
      GraphicsOutput& gop = consoles_->AddGraphicsOutput(gop_modes_, gop_current_);
      TextOutput& text = consoles_->AddTextOutput(text_modes_, text_current_, text_attribute_, gop.Handle());
      consoles_->MakeConsoleOut(gop, text);
    }
    // Added after the main console so that the first text output stays the main one, which Report
    // relies on. Each has a single 80 x 25 mode and no graphics.
    for (unsigned i = 0; i < extra_text_outputs_; ++i) consoles_->AddTextOutput({{80, 25}}, 0);
    for (const auto& k : keyboards_) consoles_->AddKeyboard(k);
  }

  // Returns true when the action belongs to this section, whatever the driver answered; driver
  // errors go into result["status"]. A mistake in the script itself throws BoardError instead.
  bool RunAction(Scenario& scenario, const json& a, json& result) override {
    const std::string what = a.value("do", "");
    const std::string at = "/script";
    if (what == "vellmoor_launch") {
      CheckKeys(a, at, {"after", "do", "enable", "reserved", "flags", "value"});
      const UINT32 enable = (UINT32)GetUint(a, at, "enable", 0xFFFFFFFF, 1);
      const UINT64 reserved = GetUint(a, at, "reserved", ~0ull, 0);
      const UINT8 flags = (UINT8)GetUint(a, at, "flags", 0xFF, 0x40);
      const UINT8 value = (UINT8)GetUint(a, at, "value", 0xFF, 0);
      // Recorded before the protocol lookup, so the report shows what was asked for even when the
      // status is EFI_NOT_FOUND. ReportText prints the flags from here.
      result["enable"] = enable;
      result["flags"] = flags;
      result["value"] = value;
      auto* control = Locate<VELLMOOR_CONTROL_PROTOCOL>(scenario, gVellmoorControlProtocolGuid);
      if (control == nullptr) {
        result["status"] = "EFI_NOT_FOUND";
      } else {
        EFI_STATUS s = EFI_SUCCESS;
        bool done = RunAsDriver(scenario, [&] { s = CallImage(control->Launch, enable, reserved, flags, value); });
        // The status variable means something only if the call came back. "ended" stands for a
        // call that did not return.
        result["status"] = done ? StatusName(s) : "ended";
      }
      // Taken right after the call, and also when the protocol was missing or the call ended, so
      // that later boot events cannot change what this launch is seen to have left.
      result["state"] = State(scenario);
      return true;
    }
    if (what == "vellmoor_console") {
      CheckKeys(a, at, {"after", "do", "member"});
      // A function name here, unlike the built-in "call" action, whose "member" is a slot number.
      const std::string member = GetString(a, at, "member");
      result["member"] = member;
      auto* console = Locate<VELLMOOR_CONSOLE_PROTOCOL>(scenario, gVellmoorConsoleProtocolGuid);
      // Checked before the null test below, so a misspelled name is an error even when the
      // protocol is missing. It also lets the last else in the call chain mean
      // SetSetupConsoleMode; a new member needs a place in both.
      if (member != "IsAvailable" && member != "GetLaunchFlag" && member != "DisableConsoleInput" &&
          member != "RestoreConsoleInput" && member != "SetSetupConsoleMode") {
        throw BoardError(at + "/member", "unknown member \"" + member +
                                             "\" (IsAvailable, GetLaunchFlag, DisableConsoleInput, "
                                             "RestoreConsoleInput, SetSetupConsoleMode)");
      }
      if (console == nullptr) {
        result["status"] = "EFI_NOT_FOUND";
      } else {
        // The two BOOLEAN members report under "returned", the three with an EFI_STATUS under
        // "status".
        RunAsDriver(scenario, [&] {
          if (member == "IsAvailable") {
            result["returned"] = CallImage(console->IsAvailable) != FALSE;
          } else if (member == "GetLaunchFlag") {
            result["returned"] = CallImage(console->GetLaunchFlag) != FALSE;
          } else if (member == "DisableConsoleInput") {
            result["status"] = StatusName(CallImage(console->DisableConsoleInput));
          } else if (member == "RestoreConsoleInput") {
            result["status"] = StatusName(CallImage(console->RestoreConsoleInput));
          } else {
            result["status"] = StatusName(CallImage(console->SetSetupConsoleMode));
          }
        });
      }
      result["state"] = State(scenario);
      return true;
    }
    if (what == "vellmoor_capabilities") {
      CheckKeys(a, at, {"after", "do", "word", "flags"});
      auto* control = Locate<VELLMOOR_CONTROL_PROTOCOL>(scenario, gVellmoorControlProtocolGuid);
      if (control == nullptr) {
        result["status"] = "EFI_NOT_FOUND";
        return true;
      }
      UINT32 word = (UINT32)GetUint(a, at, "word", 0xFFFFFFFF, 0);
      const UINT8 flags = (UINT8)GetUint(a, at, "flags", 0xFF, 0x40);
      RunAsDriver(scenario, [&] {
        // The word is passed by address: the driver receives the script's value, and
        // "capabilities" shows what it holds afterwards.
        control->GetCapabilities(&word);
        result["is_enabled"] = control->IsEnabled(flags) != FALSE;
      });
      result["capabilities"] = word;
      return true;
    }
    if (what == "publish_feature_record") {
      CheckKeys(a, at, {"after", "do", "flags", "hex"});
      // The action object itself serves as the record description, which is why "after" and "do"
      // are allowed keys. With neither "flags" nor "hex" the record is all zeros.
      auto record = ParseRecord(a, at, {"after", "do", "flags", "hex"});
      EFI_STATUS s = EFI_SUCCESS;
      // Runs in the name of the core image, so publishing counts as the platform's work and not
      // the driver's.
      scenario.RunForImage(scenario.platform().CoreImageHandle(), [&] { s = records_->Publish(record); });
      result["status"] = StatusName(s);
      return true;
    }
    // Tells Scenario::RunAction to offer the action to the next section.
    return false;
  }

  void Report(Scenario& scenario, json& report) override {
    // The state keys go at the top level of the object, the same layout as an action's "state", so
    // ReportText can print both with one lambda.
    json r = State(scenario);
    r["feature_record"] =
        records_ && records_->Current() ? json(ToHex(records_->Current(), PLATFORM_FEATURE_RECORD_SIZE)) : json(nullptr);
    r["control_protocol_installed"] = Locate<void>(scenario, gVellmoorControlProtocolGuid) != nullptr;
    json console = json::object();
    // Guarded by graphics rather than text, because a board can have extra text outputs without a
    // main console. Index 0 is the main pair, as BeforeImages adds it first.
    if (!consoles_->GraphicsOutputs().empty()) {
      const GraphicsOutput& gop = *consoles_->GraphicsOutputs()[0];
      const TextOutput& text = *consoles_->TextOutputs()[0];
      console["graphics_mode"] = gop.CurrentMode();
      console["resolution"] = std::to_string(gop.CurrentSize().width) + "x" + std::to_string(gop.CurrentSize().height);
      console["text_mode"] = text.CurrentMode();
      console["attribute"] = text.Attribute();
    }
    json calls = json::array();
    // Covers the calls on all console devices, not only the main one. "calls" is present even
    // without a console, "resolution" only with one.
    for (const auto& e : consoles_->Log()) {
      calls.push_back({{"device", e.device}, {"call", e.call}, {"value", e.value}, {"status", StatusName(e.status)}});
    }
    console["calls"] = calls;
    r["console"] = console;
    json controllers = json::array();
    for (const auto& c : scenario.platform().Protocols().ControllerCalls()) {
      controllers.push_back({{"call", c.connect ? "ConnectController" : "DisconnectController"},
                             {"controller", HandleName(c.controller)},
                             {"status", StatusName(c.status)}});
    }
    r["controller_calls"] = controllers;
    json keyboards = json::array();
    for (const auto& k : consoles_->Keyboards()) {
      json states = json::array();
      for (auto s : k->SetStateCalls()) states.push_back(s);
      keyboards.push_back({{"name", k->Name()}, {"usb", k->Usb()}, {"set_state", states}});
    }
    r["keyboards"] = keyboards;
    report[Key()] = r;
  }

  void ReportText(Scenario& scenario, const json& report, std::ostream& out) override {
    // value() returns a temporary; binding it to a const reference keeps it alive to the end of
    // the function.
    const json& r = report.value(Key(), json::object());
    if (!r.is_object() || r.empty()) return;
    out << "setupboot:\n";
    auto options = [&](const json& state, const std::string& indent) {
      // operator[] on a const json needs the key to exist, so State stores null for an absent
      // variable instead of leaving the key out.
      const json& order = state["SysPrepOrder"];
      out << indent << "SysPrepOrder: " << (order.is_null() ? std::string("(none)") : order.dump()) << "\n";
      for (const auto& o : state["options"]) {
        out << indent << o["name"].get<std::string>() << ": ";
        if (o["valid"].get<bool>()) {
          out << "\"" << o["description"].get<std::string>() << "\" " << o["file_path"].get<std::string>() << "\n";
        } else {
          out << "(malformed)\n";
        }
      }
    };
    // What each launch left, before ready-to-boot undoes it.
    const json& actions = report.value("actions", json::array());
    for (const auto& a : actions) {
      if (!a.is_object() || a.value("do", "") != "vellmoor_launch" || !a.contains("state")) continue;
      // RunAction limits the flags to 0xFF, so the text is four characters and a terminator, such
      // as 0x40.
      char flags[8];
      snprintf(flags, sizeof flags, "0x%02X", a.value("flags", 0u));
      out << "  after launch (flags " << flags << ") -> " << a.value("status", "") << ":\n";
      options(a["state"], "    ");
    }
    out << "  at the end:\n";
    options(r, "    ");
    out << "  ConIn: " << (r["ConIn"].is_null() ? std::string("(absent)") : r["ConIn"].get<std::string>()) << "\n";
    if (!r["VlmToggleState"].is_null()) out << "  VlmToggleState: " << r["VlmToggleState"].get<int>() << "\n";
    out << "  PCD 555: " << (r["pcd_555"].is_null() ? std::string("(undefined)") : r["pcd_555"].dump()) << "\n";
    const json& console = r["console"];
    // "resolution" exists only when the board has a graphics console; otherwise the line is left
    // out.
    if (console.contains("resolution")) {
      out << "  console: " << console["resolution"].get<std::string>() << ", text mode "
          << console["text_mode"].get<int>() << ", " << console["calls"].size() << " mode calls, "
          << r["controller_calls"].size() << " controller calls\n";
    }
  }

 private:
  // T is not checked against the GUID, so the caller must pair them correctly. A protocol
  // installed with a null interface looks the same as one that is not installed.
  template <typename T>
  static T* Locate(Scenario& scenario, const EFI_GUID& guid) {
    void* iface = nullptr;
    if (EFI_ERROR(scenario.platform().BootServices()->LocateProtocol(&guid, nullptr, &iface))) return nullptr;
    return static_cast<T*>(iface);
  }

  // Runs fn as if the driver had called it, with the core image as the owner if the driver is not
  // among the images. If several images have that name, the last one is used. False means fn did
  // not run to its end.
  static bool RunAsDriver(Scenario& scenario, const std::function<void()>& fn) {
    EFI_HANDLE owner = scenario.platform().CoreImageHandle();
    for (const auto& rec : scenario.images())
      if (rec.name == "VellmoorBootDriver") owner = rec.handle;
    return scenario.RunForImage(owner, fn);
  }

  // Starts from 13 zero bytes, lets "hex" replace them all, then lets "flags" replace byte 7. So
  // {"flags": "0x40"} gives 0x40 in byte 7 and zeros elsewhere, and with both keys "flags" wins
  // for that byte.
  static std::array<uint8_t, PLATFORM_FEATURE_RECORD_SIZE> ParseRecord(const json& f, const std::string& at,
                                                                         std::initializer_list<const char*> keys) {
    RequireObject(f, at);
    CheckKeys(f, at, keys);
    std::array<uint8_t, PLATFORM_FEATURE_RECORD_SIZE> record{};
    if (Find(f, "hex")) {
      std::vector<uint8_t> bytes = ParseHex(GetString(f, at, "hex"), at + "/hex");
      // The exact length matters: the copy below writes every parsed byte into a fixed array.
      if (bytes.size() != record.size()) throw BoardError(at + "/hex", "the record has 13 bytes");
      std::copy(bytes.begin(), bytes.end(), record.begin());
    }
    if (Find(f, "flags")) record[7] = (uint8_t)GetUint(f, at, "flags", 0xFF);
    return record;
  }

  // Gives a text output's name where the handle belongs to one; other handles appear as pointer
  // values, which can differ from run to run.
  std::string HandleName(EFI_HANDLE h) const {
    for (const auto& t : consoles_->TextOutputs())
      if (t->Handle() == h) return t->Name();
    char buf[32];
    snprintf(buf, sizeof buf, "%p", h);
    return buf;
  }

  // The variables this driver reads and writes, and PCD 555.
  json State(Scenario& scenario) {
    json s;
    auto order = VarBytes(scenario, u"SysPrepOrder", gEfiGlobalVariableGuid);
    std::vector<uint16_t> numbers;
    if (order) {
      json list = json::array();
      // Each entry is a little-endian 16-bit number: the bytes 01 00 10 00 give 1 and 16. A single
      // byte left at the end is ignored, and an empty variable gives an empty list, not null.
      for (size_t i = 0; i + 1 < order->size(); i += 2) {
        numbers.push_back((uint16_t)((*order)[i] | ((*order)[i + 1] << 8)));
        list.push_back(numbers.back());
      }
      s["SysPrepOrder"] = list;
    } else {
      s["SysPrepOrder"] = nullptr;
    }
    // Every SysPrep#### in the store, listed or not.
    json options = json::array();
    for (const auto& v : scenario.platform().Variables().All()) {
      // The length 11 is "SysPrep" plus four characters, which already leaves out SysPrepOrder
      // with its 12.
      if (!(v.guid == gEfiGlobalVariableGuid) || v.name.size() != 11 || v.name.compare(0, 7, u"SysPrep") != 0) continue;
      if (v.name.compare(7, 4, u"Orde") == 0) continue;
      json o = {{"name", Narrow(v.name)}, {"variable_attributes", v.attributes}};
      // An option that cannot be parsed is still listed, with its raw bytes, so damaged data stays
      // visible. Readers must test "valid" before using the description or path.
      if (auto view = ParseLoadOption(v.data)) {
        o["valid"] = true;
        o["attributes"] = view->attributes;
        o["description"] = Narrow(view->description);
        o["file_path"] = LoadOptionPathText(view->file_path);
        o["optional_data"] = ToHex(view->optional_data.data(), view->optional_data.size());
      } else {
        o["valid"] = false;
        o["data"] = ToHex(v.data.data(), v.data.size());
      }
      options.push_back(o);
    }
    s["options"] = options;
    // null means the variable is absent; an empty string means it exists without data.
    auto hex = [&](const std::u16string& name, const EFI_GUID& guid) -> json {
      auto b = VarBytes(scenario, name, guid);
      return b ? json(ToHex(b->data(), b->size())) : json(nullptr);
    };
    s["ConIn"] = hex(u"ConIn", gEfiGlobalVariableGuid);
    s["BootNext"] = hex(u"BootNext", gEfiGlobalVariableGuid);
    auto toggle = VarBytes(scenario, u"VlmToggleState", gVlmToggleStateGuid);
    // Only a variable of exactly one byte counts; any other size is reported as null, like an
    // absent one.
    s["VlmToggleState"] = toggle && toggle->size() == 1 ? json((*toggle)[0]) : json(nullptr);
    auto os = VarBytes(scenario, u"OsIndicationsSupported", gEfiGlobalVariableGuid);
    if (os) {
      uint64_t value = 0;
      // Assembles up to eight little-endian bytes; a shorter variable is filled up with zeros. The
      // cast comes before the shift because shifts reach 56 bits, more than an int holds.
      for (size_t i = 0; i < os->size() && i < 8; ++i) value |= (uint64_t)(*os)[i] << (8 * i);
      s["OsIndicationsSupported"] = value;
    } else {
      s["OsIndicationsSupported"] = nullptr;
    }
    auto pcd = scenario.pcd().Value(PCD_TOKEN_VELLMOOR_LOCK);
    s["pcd_555"] = pcd ? json(*pcd != 0) : json(nullptr);
    return s;
  }

  json section_;
  std::optional<std::array<uint8_t, PLATFORM_FEATURE_RECORD_SIZE>> feature_;
  std::vector<FirmwareVolumeConfig> volumes_;
  // Empty means the board has no main console. Configure makes sure that text_modes_ is then empty
  // too.
  std::vector<GraphicsOutput::ModeSize> gop_modes_;
  UINT32 gop_current_ = 0;
  std::vector<TextOutput::ModeSize> text_modes_;
  INT32 text_current_ = 0;
  INT32 text_attribute_ = 0x07;
  unsigned extra_text_outputs_ = 0;
  std::vector<KeyboardConfig> keyboards_;

  // This and consoles_ are null until BeforeImages creates them.
  std::unique_ptr<PlatformFeatureRecordService> records_;
  // Held by pointer so that each volume keeps its address while the vector grows.
  std::vector<std::unique_ptr<FirmwareVolume>> fvs_;
  std::unique_ptr<Consoles> consoles_;
};

}  // namespace

std::unique_ptr<BoardSection> MakeSetupBootSection() { return std::make_unique<SetupBootSection>(); }

}  // namespace sim
