// The board file's "flash" section and the report's "flash" object: the flash part
// behind the SPI controller, its descriptor and SFDP, the controller's settings, the
// firmware-protection feature with the SMM service, the platform byte, the Setup option
// and the card reader. docs/board-flash.md describes every key.
#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <optional>

#include "uefi/Platform/SerialFlashHostReport.h"
#include "sim/board/BoardSection.h"
#include "sim/board/BoardJson.h"
#include "sim/board/Sections.h"
#include "uefi/Platform/SetupVariables.h"
#include "sim/boot/Scenario.h"
#include "sim/hw/CardReader.h"
#include "sim/hw/FlashDescriptor.h"
#include "sim/hw/PlatformConfigByte.h"
#include "sim/hw/ProtectionFeatureMsrs.h"
#include "sim/hw/SpiController.h"
#include "sim/services/flash/BoardDataService.h"
#include "sim/services/flash/PciIoHandles.h"
#include "sim/services/smm/ProtectedRangeHob.h"
#include "sim/services/smm/SmmEnvironment.h"

namespace sim {
namespace {

using namespace sim::board;
using nlohmann::json;

constexpr uint32_t KiB = 1024, MiB = 1024 * 1024;

// The built-in default: a Winbond 25Q 128 Mbit part with a descriptor (descriptor, ME
// and BIOS regions, no capability entry for the part), quad-capable SFDP, block
// protection set at power-on, the card reader present and asked for.
json DefaultSection() {
  // This goes through the same parsing and checks in Configure as a section from the board file.
  // Density code 5 means 512 KiB << 5 = 16 MiB, which is why the highest region limit is 0xFFFFFF.
  return json{
      {"jedec", "EF 40 18"},
      {"descriptor",
       {{"regions",
         json::array({{{"index", 0}, {"base", "0x0"}, {"limit", "0xFFF"}},
                      {{"index", 1}, {"base", "0x800000"}, {"limit", "0xFFFFFF"}},
                      {{"index", 2}, {"base", "0x1000"}, {"limit", "0x7FFFFF"}}})},
        {"densities", json::array({5})}}},
      {"sfdp", {{"present", true}, {"quad", true}}},
      {"status", "0x1C"},
      {"platform_byte", 3},
      {"setup_option", 1},
      {"card_reader", {{"present", true}, {"bus", 1}, {"device", 0}, {"function", 0}}},
  };
}

// The comparison is exact, including case, and anything else is refused with the accepted words in
// the message. BehaviourName is the inverse and has to be extended together with this function.
CardReader::Behaviour ParseBehaviour(const std::string& s, const std::string& path) {
  if (s == "normal") return CardReader::Behaviour::Normal;
  if (s == "no_response") return CardReader::Behaviour::NoResponse;
  if (s == "mismatch") return CardReader::Behaviour::Mismatch;
  if (s == "never_ready") return CardReader::Behaviour::NeverReady;
  throw BoardError(path, "unknown behaviour \"" + s + "\" (normal, no_response, mismatch, never_ready)");
}

std::string BehaviourName(CardReader::Behaviour b) {
  switch (b) {
    case CardReader::Behaviour::Normal: return "normal";
    case CardReader::Behaviour::NoResponse: return "no_response";
    case CardReader::Behaviour::Mismatch: return "mismatch";
    case CardReader::Behaviour::NeverReady: return "never_ready";
  }
  // A value outside the four cases is reported as "normal".
  return "normal";
}

// Configure parses the settings and builds the flash part, BeforeImages builds the devices and
// services around that part, and Report reads back what they recorded. BeforeImages and Report
// dereference part_, so Configure must have succeeded before either is called.
class FlashSection final : public BoardSection {
 public:
  std::string Key() const override { return "flash"; }

  void Configure(Scenario& scenario, const json* section) override {
    // The default section is taken whole or not at all; it is not merged into a given one. A key
    // missing from a given section falls back to the value in its own Get call instead: status is
    // 0x1C with no section but 0 in a section that omits it, and the card reader is then absent.
    const json s = section ? *section : DefaultSection();
    const std::string at = "/flash";
    RequireObject(s, at);
    CheckKeys(s, at,
              {"jedec", "size", "descriptor", "sfdp", "status", "block_protect_mask", "global_lock", "erase_sizes",
               "busy_status_reads", "bar0", "controller_hidden", "top_swap", "bios_region_alternate",
               "status_writes_disabled", "opcode_menu_locked", "parameter_table_probe", "protection",
               "platform_byte", "setup_option", "card_reader"});

    // The part.
    const std::vector<uint8_t> jedec = ParseHex(GetString(s, at, "jedec", "EF 40 18"), at + "/jedec");
    if (jedec.size() != 3) throw BoardError(at + "/jedec", "three identifier bytes expected, e.g. \"EF 40 18\"");
    std::memcpy(part_config_.jedec, jedec.data(), 3);

    std::optional<FlashDescriptorSpec> descriptor;
    // A descriptor of false counts as no descriptor, the same as leaving the key out. True and an
    // object both go to ParseDescriptor.
    if (const json* d = Find(s, "descriptor"); d != nullptr && !(d->is_boolean() && !d->get<bool>())) {
      descriptor = ParseDescriptor(*d, at + "/descriptor");
    }
    // The size comes from one of three sources, the later ones winning: 16 MiB, the sum of the
    // descriptor's component densities, or an explicit "size". Two components of code 5 give 16 +
    // 16 = 32 MiB.
    uint32_t size = 16 * MiB;
    if (descriptor) {
      size = 0;
      for (uint32_t code : descriptor->densities) size += (512 * KiB) << code;
    }
    if (Find(s, "size")) size = (uint32_t)GetUint(s, at, "size", 256 * MiB);
    // A power of two shares no bit with the number below it, so the AND is zero only for those.
    // The check also covers a size derived from densities: codes 5 and 4 add up to 16 + 8 = 24 MiB
    // and are refused under /flash/size although no such key was given.
    if (size < 64 * KiB || (size & (size - 1)) != 0)
      throw BoardError(at + "/size", "a power of two from 64 KiB to 256 MiB expected");
    part_config_.size = size;
    if (descriptor && part_config_.size < 0x1000) throw BoardError(at + "/size", "too small for a descriptor");

    // False, a missing key and an object with "present" false all leave the part's SFDP
    // configuration untouched. True stands for the standard quad-capable table.
    if (const json* sf = Find(s, "sfdp"); sf != nullptr && !(sf->is_boolean() && !sf->get<bool>())) {
      const std::string p = at + "/sfdp";
      if (sf->is_object()) {
        CheckKeys(*sf, p, {"present", "quad", "leading_bytes", "hex"});
        if (GetBool(*sf, p, "present", true)) {
          // Bytes given as "hex" replace the generated table completely, so "quad" has no effect
          // beside them. The generated table depends on the final size, which is why this comes
          // after the size has been settled.
          std::vector<uint8_t> space = Find(*sf, "hex") ? ParseHex(GetString(*sf, p, "hex"), p + "/hex")
                                                        : FlashPart::StandardSfdp(size, GetBool(*sf, p, "quad", true));
          part_config_.sfdp = space;
          part_config_.sfdp_leading_bytes = (uint32_t)GetUint(*sf, p, "leading_bytes", 2, 0);
        }
      } else if (sf->is_boolean()) {
        part_config_.sfdp = FlashPart::StandardSfdp(size, true);
      } else {
        throw BoardError(p, "an object or a boolean expected");
      }
    }
    part_config_.status = (uint8_t)GetUint(s, at, "status", 0xFF, 0);
    part_config_.block_protect_mask = (uint8_t)GetUint(s, at, "block_protect_mask", 0xFF, 0x1C);
    part_config_.global_lock = GetBool(s, at, "global_lock", false);
    part_config_.busy_status_reads = (uint32_t)GetUint(s, at, "busy_status_reads", 10000000, 1);
    if (const json* e = Find(s, "erase_sizes")) {
      RequireObject(*e, at + "/erase_sizes");
      // JSON object keys are strings, so each opcode is wrapped as a JSON value to go through the
      // same number parsing and range check as other fields. Keys that parse to the same opcode
      // share one entry, and the last one visited wins.
      for (auto it = e->begin(); it != e->end(); ++it) {
        const std::string p = at + "/erase_sizes/" + it.key();
        const uint64_t opcode = ToUint(json(it.key()), p, 0xFF);
        part_config_.erase_sizes[(uint8_t)opcode] = (uint32_t)ToUint(it.value(), p, 256 * MiB);
      }
    }

    // The controller.
    if (const json* b = Find(s, "bar0"); b != nullptr) controller_.bar0 = (uint32_t)GetUint(s, at, "bar0", 0xFFFFFFFF);
    controller_.hidden = GetBool(s, at, "controller_hidden", false);
    controller_.top_swap = GetBool(s, at, "top_swap", false);
    controller_.bios_region_alternate = GetBool(s, at, "bios_region_alternate", false);
    controller_.status_writes_disabled = GetBool(s, at, "status_writes_disabled", false);
    controller_.opcode_menu_locked = GetBool(s, at, "opcode_menu_locked", false);
    controller_.parameter_table_probe = GetBool(s, at, "parameter_table_probe", true);

    // Firmware protection and the SMM service.
    if (const json* p = Find(s, "protection")) {
      const std::string pp = at + "/protection";
      RequireObject(*p, pp);
      CheckKeys(*p, pp, {"msr_ce_bit35", "msr_110_bit1", "smm_base2", "smst", "service", "failing_executes", "ranges"});
      // The presence of the object matters, even when it is empty: only then does BeforeImages set
      // the two feature MSRs. The SMM settings differ, as their members start out true and the SMM
      // environment is therefore installed without a "protection" key too.
      protection_given_ = true;
      msr_ce_ = GetBool(*p, pp, "msr_ce_bit35", false);
      msr_110_ = GetBool(*p, pp, "msr_110_bit1", false);
      smm_base2_ = GetBool(*p, pp, "smm_base2", true);
      smst_ = GetBool(*p, pp, "smst", true);
      service_ = GetBool(*p, pp, "service", true);
      failing_executes_ = (uint32_t)GetUint(*p, pp, "failing_executes", 1000, 0);
      if (const json* r = Find(*p, "ranges")) {
        RequireArray(*r, pp + "/ranges");
        for (size_t i = 0; i < r->size(); ++i) {
          const std::string rp = pp + "/ranges/" + std::to_string(i);
          const json& o = RequireObject((*r)[i], rp);
          CheckKeys(o, rp, {"start", "end"});
          ranges_.push_back({(uint32_t)GetUint(o, rp, "start", 0xFFFFFFFF), (uint32_t)GetUint(o, rp, "end", 0xFFFFFFFF)});
        }
        // An empty list is an error, while leaving "ranges" out is allowed. An empty ranges_ after
        // Configure thus means that the key was absent, and BeforeImages then adds no HOB.
        if (ranges_.empty() || ranges_.size() > 256) throw BoardError(pp + "/ranges", "1 to 256 ranges expected");
      }
    }

    platform_byte_ = (uint8_t)GetUint(s, at, "platform_byte", 0xFF, 0);
    // The optional keeps "not given" apart from 0. Without the key BeforeImages leaves the Setup
    // variable alone; with 0 it writes a zero byte.
    if (Find(s, "setup_option")) setup_option_ = (uint8_t)GetUint(s, at, "setup_option", 0xFF);
    // The address doubles as the presence flag for the rest of the class. It stays empty for
    // false, for a missing key and for "present" false; true puts a reader with normal behaviour
    // at 1:0.0.
    if (const json* c = Find(s, "card_reader"); c != nullptr && !(c->is_boolean() && !c->get<bool>())) {
      const std::string cp = at + "/card_reader";
      if (c->is_object()) {
        CheckKeys(*c, cp, {"present", "bus", "device", "function", "behaviour"});
        if (GetBool(*c, cp, "present", true)) {
          card_reader_address_ = PciAddress{(uint8_t)GetUint(*c, cp, "bus", 0xFF, 1),
                                            (uint8_t)GetUint(*c, cp, "device", 0x1F, 0),
                                            (uint8_t)GetUint(*c, cp, "function", 7, 0)};
          behaviour_ = ParseBehaviour(GetString(*c, cp, "behaviour", "normal"), cp + "/behaviour");
        }
      } else {
        card_reader_address_ = PciAddress{1, 0, 0};
      }
      // Both ways of giving the address meet here, so the reserved chipset device is refused
      // whatever the function number.
      if (card_reader_address_ && card_reader_address_->bus == 0 && card_reader_address_->device == 31)
        throw BoardError(cp, "0:31.x belongs to the chipset");
    }

    // The descriptor is written into the part's own contents, so the part has to exist first. A
    // layout that the writer rejects is rethrown as a BoardError, which gives the user the key to
    // correct.
    part_ = std::make_unique<FlashPart>(part_config_);
    if (descriptor) {
      try {
        WriteFlashDescriptor(*descriptor, part_->Contents());
      } catch (const std::invalid_argument& e) {
        throw BoardError(at + "/descriptor", e.what());
      }
    }
    (void)scenario;
  }

  void BeforeImages(Scenario& scenario) override {
    // The controller and the protected flash service below are given the same part, so accesses
    // through either one reach the same flash model.
    spi_ = std::make_unique<SpiController>(controller_, *part_);
    spi_->Attach(scenario.bus(), scenario.pci());
    platform_byte_device_ = std::make_unique<PlatformConfigByte>(platform_byte_);
    platform_byte_device_->Attach(scenario.bus());
    if (protection_given_) SetProtectionFeatureMsrs(scenario.bus(), msr_ce_, msr_110_);
    Platform& platform = scenario.platform();
    if (!ranges_.empty()) AppendGuidHob(platform, gProtectedRangeHobGuid, ProtectedRangeHobData(ranges_));
    // Without smm_base2_ neither the service nor the SMM environment is created, whatever
    // "service" and "smst" say. With smm_base2_ but no service, the environment is given a null
    // service pointer.
    if (smm_base2_) {
      if (service_) {
        service_model_ = std::make_unique<ProtectedFlashService>(*part_);
        service_model_->FailExecutes(failing_executes_);
      }
      smm_ = std::make_unique<SmmEnvironment>(service_model_.get(), smst_);
      smm_->Install(platform);
    }

    std::vector<PciAddress> pci_io;
    if (card_reader_address_) {
      // Ownership of the reader moves to the PCI model, and card_reader_ is a plain pointer kept
      // for Report, valid as long as that model holds the device. The cast relies on Add returning
      // the device it was just given.
      card_reader_ = &static_cast<CardReader&>(
          scenario.pci().Add(*card_reader_address_, std::make_unique<CardReader>(behaviour_)));
      pci_io.push_back(*card_reader_address_);
    }
    // The handles object is installed with or without a reader; without one its address list is
    // empty.
    pci_io_ = std::make_unique<PciIoHandles>(scenario.pci(), pci_io);
    pci_io_->Install(platform);
    PciIoHandles::InstallRootBridge(platform);
    board_data_ = std::make_unique<BoardData>();
    board_data_->Install(platform);

    // This is a read, change and write back, so the other bytes of an existing Setup variable and
    // its attributes survive. The attributes set here serve a variable that has to be created.
    if (setup_option_) {
      // Set the option byte in Setup, creating the variable when the board has none.
      std::vector<uint8_t> setup(SETUP_VARIABLE_SIZE, 0);
      UINT32 attributes = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
      UINTN size = setup.size();
      EFI_RUNTIME_SERVICES* rt = platform.RuntimeServices();
      // A failing GetVariable may have changed size, for example to the size it would need, so the
      // full size is restored before the write.
      if (EFI_ERROR(rt->GetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, &attributes, &size, setup.data())))
        size = setup.size();
      // A variable that ends before the option byte is widened to the full size, the added bytes
      // being zero. With the option at offset 3394, a variable of 3394 bytes is widened and one of
      // 3395 keeps its length.
      if (size <= kSetupOption) size = setup.size();
      setup[kSetupOption] = *setup_option_;
      if (EFI_ERROR(rt->SetVariable(SETUP_VARIABLE_NAME, &gSetupVariableGuid, attributes, size, setup.data())))
        throw BoardError("/flash/setup_option", "the variable store refused Setup");
    }
  }

  void Report(Scenario& scenario, json& report) override {
    json f;
    SERIAL_FLASH_HOST_REPORT r{};
    // r starts zeroed and is used for the identification fields only when the driver's export was
    // called. Otherwise those fields are null, so a reader of the report can tell "unknown" from a
    // real zero.
    const bool have = ReadDriverReport(scenario, &r);
    // strnlen bounds the name by its array, since a name that fills the array would have no
    // terminating NUL.
    const std::string name(r.PartName, strnlen(r.PartName, sizeof r.PartName));
    f["part_name"] = have && !name.empty() ? json(name) : json(nullptr);
    f["jedec_id"] = have ? json(r.JedecId) : json(nullptr);
    f["flash_size"] = have ? json(r.FlashSize) : json(nullptr);
    f["program_granularity"] = have ? json(r.ProgramGranularity) : json(nullptr);
    f["erase_block_size"] = have ? json(r.EraseBlockSize) : json(nullptr);
    // Record 0 means that none was selected and gives null, 1 gives "direct", and any other value
    // gives "protected".
    f["selected_record"] = !have || r.SelectedRecord == 0 ? json(nullptr)
                                                           : json(r.SelectedRecord == 1 ? "direct" : "protected");
    char jedec[16];
    snprintf(jedec, sizeof jedec, "%02X %02X %02X", part_config_.jedec[0], part_config_.jedec[1], part_config_.jedec[2]);
    f["part_jedec"] = jedec;
    json caps;
    // The written value is optional, so a register that was written with 0 is reported as 0 and
    // one never written as null.
    caps["0xC4"] = spi_ && spi_->CapabilityWritten(0) ? json(*spi_->CapabilityWritten(0)) : json(nullptr);
    caps["0xC8"] = spi_ && spi_->CapabilityWritten(1) ? json(*spi_->CapabilityWritten(1)) : json(nullptr);
    f["capability_registers"] = caps;
    json writes = json::array();
    for (uint8_t b : part_->StatusWrites()) writes.push_back(b);
    f["status_register_writes"] = writes;
    f["status_register"] = part_->Status();
    // One matching software cycle anywhere in the log is enough; the flag is never cleared again.
    bool unlock = false;
    if (spi_)
      for (const auto& c : spi_->SwCycles()) unlock |= c.opcode == FlashPart::kOpcodeGlobalUnlock;
    f["global_unlock_sent"] = unlock;
    f["sfdp_reads"] = spi_ ? std::count_if(spi_->HwCycles().begin(), spi_->HwCycles().end(),
                                           [](const HwCycleRecord& c) { return c.type == spiregs::kCycleReadSfdp; })
                           : 0;
    f["descriptor_valid"] = spi_ && spi_->DescriptorValid();
    if (card_reader_) {
      json writes_to = json::array();
      for (const auto& a : card_reader_->Accesses())
        if (a.write) writes_to.push_back({{"offset", a.offset}, {"value", a.value}});
      f["card_reader"] = {{"behaviour", BehaviourName(behaviour_)}, {"writes", writes_to}};
    } else {
      f["card_reader"] = nullptr;
    }
    f["board_data_byte"] = board_data_ && board_data_->Written() ? json(board_data_->PlatformByte()) : json(nullptr);
    if (service_model_) {
      f["protected_service"] = {{"requests", service_model_->Requests().size()},
                                {"executes", service_model_->ExecuteCalls()}};
    }
    report[Key()] = f;
  }

  void ReportText(Scenario& scenario, const json& report, std::ostream& out) override {
    // value returns a temporary copy, and binding it to a const reference keeps it alive until the
    // function ends.
    const json& f = report.value(Key(), json::object());
    if (f.is_null() || !f.is_object()) return;
    out << "flash:\n";
    out << "  part: " << (f["part_name"].is_null() ? std::string("(no row matched)") : f["part_name"].get<std::string>())
        << " (identifier " << f.value("part_jedec", "") << ")";
    if (!f["selected_record"].is_null()) out << ", " << f["selected_record"].get<std::string>() << " record";
    out << "\n";
    // Report fills these three fields under the same condition, so testing the size for null
    // covers the other two. A 16 MiB part prints as 16777216 / 1024 = 16384 KiB.
    if (!f["flash_size"].is_null()) {
      out << "  size " << f["flash_size"].get<uint64_t>() / 1024 << " KiB, program unit "
          << f["program_granularity"].get<uint64_t>() << " B, erase block " << f["erase_block_size"].get<uint64_t>()
          << " B\n";
    }
    const json& caps = f["capability_registers"];
    char text[64];
    // The text shows only the value for 0xC4; the one for 0xC8 is found in the JSON report alone.
    if (!caps["0xC4"].is_null()) {
      snprintf(text, sizeof text, "0x%08llX", (unsigned long long)caps["0xC4"].get<uint64_t>());
      out << "  capability registers: " << text << "\n";
    } else {
      out << "  capability registers: not written\n";
    }
    out << "  status register writes: " << f["status_register_writes"].size()
        << (f["global_unlock_sent"].get<bool>() ? ", global unlock sent" : "") << "\n";
    if (f["card_reader"].is_object())
      out << "  card reader: " << f["card_reader"]["writes"].size() << " register writes\n";
  }

 private:
  // Byte offset of the option in the Setup variable. It must stay below SETUP_VARIABLE_SIZE,
  // because BeforeImages indexes a buffer of that size with it.
  static constexpr size_t kSetupOption = 3394;

  // Reads the driver's own record of what it identified, through its host export.
  static bool ReadDriverReport(Scenario& scenario, SERIAL_FLASH_HOST_REPORT* r) {
    for (auto& rec : scenario.images()) {
      // Images of another name, and those without a loaded image or an entry status, are passed
      // over. The first match decides the result, even when its export cannot be reached.
      if (rec.name != "SerialFlashDriver" || !rec.image || !rec.entry_status) continue;
      Dl_info info{};
      // The entry point's address leads to the shared object that holds it. RTLD_NOLOAD then
      // yields a handle only if that object is already loaded, so the export reads the state of
      // the driver that ran and not of a fresh copy.
      if (dladdr(reinterpret_cast<void*>(rec.image->Entry()), &info) == 0 || info.dli_fname == nullptr) return false;
      void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
      if (handle == nullptr) return false;
      auto fn = reinterpret_cast<SERIAL_FLASH_HOST_REPORT_FN>(dlsym(handle, SERIAL_FLASH_HOST_REPORT_SYMBOL));
      if (fn != nullptr) fn(r);
      // This releases the reference that dlopen added; the driver's own load keeps the object in
      // memory.
      dlclose(handle);
      return fn != nullptr;
    }
    return false;
  }

  static FlashDescriptorSpec ParseDescriptor(const json& d, const std::string& p) {
    FlashDescriptorSpec spec;
    // Configure has already filtered out false, so a boolean here is true and selects the built-in
    // regions. The other fields keep the initial values of FlashDescriptorSpec.
    if (d.is_boolean()) {
      spec.regions = {{0, 0, 0xFFF}, {1, 0x800000, 0xFFFFFF}, {2, 0x1000, 0x7FFFFF}};
      return spec;
    }
    RequireObject(d, p);
    CheckKeys(d, p, {"regions", "capabilities", "densities", "upper_map"});
    if (const json* r = Find(d, "regions")) {
      RequireArray(*r, p + "/regions");
      for (size_t i = 0; i < r->size(); ++i) {
        const std::string rp = p + "/regions/" + std::to_string(i);
        const json& o = RequireObject((*r)[i], rp);
        CheckKeys(o, rp, {"index", "base", "limit"});
        FlashRegionSpec region{(uint32_t)GetUint(o, rp, "index", 15), (uint32_t)GetUint(o, rp, "base", 0x7FFF000),
                               (uint32_t)GetUint(o, rp, "limit", 0x7FFFFFF)};
        // Only the base must be aligned. The limit is the last byte of the region, as in 0x0 to
        // 0xFFF followed by a region from 0x1000.
        if (region.base % 0x1000 != 0) throw BoardError(rp + "/base", "4 KiB aligned base expected");
        spec.regions.push_back(region);
      }
    }
    if (const json* c = Find(d, "capabilities")) {
      RequireArray(*c, p + "/capabilities");
      for (size_t i = 0; i < c->size(); ++i) {
        const std::string cp = p + "/capabilities/" + std::to_string(i);
        const json& o = RequireObject((*c)[i], cp);
        CheckKeys(o, cp, {"jedec_id", "value"});
        spec.capabilities.push_back(
            {(uint32_t)GetUint(o, cp, "jedec_id", 0xFFFFFFFF), (uint32_t)GetUint(o, cp, "value", 0xFFFFFFFF)});
      }
      if (spec.capabilities.size() > 30) throw BoardError(p + "/capabilities", "at most 30 entries");
    }
    if (const json* ds = Find(d, "densities")) {
      RequireArray(*ds, p + "/densities");
      // Clearing first makes the listed codes replace whatever the spec starts with. With codes up
      // to 7 and at most four of them, the sum in Configure cannot exceed 4 * 64 MiB = 256 MiB,
      // the same limit as for an explicit size.
      spec.densities.clear();
      for (size_t i = 0; i < ds->size(); ++i)
        spec.densities.push_back((uint32_t)ToUint((*ds)[i], p + "/densities/" + std::to_string(i), 7));
      if (spec.densities.empty() || spec.densities.size() > 4)
        throw BoardError(p + "/densities", "1 to 4 component density codes expected");
    }
    if (Find(d, "upper_map")) spec.upper_map = (uint32_t)GetUint(d, p, "upper_map", 0xFFFFFFFF);
    return spec;
  }

  FlashPartConfig part_config_;
  SpiControllerConfig controller_;
  bool protection_given_ = false;
  bool msr_ce_ = false, msr_110_ = false, smm_base2_ = true, smst_ = true, service_ = true;
  uint32_t failing_executes_ = 0;
  std::vector<ProtectedRange> ranges_;
  uint8_t platform_byte_ = 0;
  std::optional<uint8_t> setup_option_;
  std::optional<PciAddress> card_reader_address_;
  CardReader::Behaviour behaviour_ = CardReader::Behaviour::Normal;

  // Members are destroyed in reverse order, so the controller, the service and the SMM environment
  // go before the part they were built on. Keep part_ first and service_model_ ahead of smm_.
  std::unique_ptr<FlashPart> part_;
  std::unique_ptr<SpiController> spi_;
  std::unique_ptr<PlatformConfigByte> platform_byte_device_;
  std::unique_ptr<ProtectedFlashService> service_model_;
  std::unique_ptr<SmmEnvironment> smm_;
  std::unique_ptr<PciIoHandles> pci_io_;
  std::unique_ptr<BoardData> board_data_;
  CardReader* card_reader_ = nullptr;
};

}  // namespace

std::unique_ptr<BoardSection> MakeFlashSection() { return std::make_unique<FlashSection>(); }

}  // namespace sim
