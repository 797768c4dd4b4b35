// The report of a boot: the JSON object tools read and the text a person reads, the
// core part here and each board section's part from the section.
#include "sim/board/BoardJson.h"
#include "sim/boot/Scenario.h"
#include "sim/services/pcd/PcdService.h"
#include "sim/services/statuscode/StatusCodeService.h"
#include "uefi/All.h"

namespace sim {

using nlohmann::json;
using namespace sim::board;

// Lists the store as it stands when called, so after a boot the list includes what drivers and
// scripts wrote. Name and data become text, since JSON holds neither UTF-16 nor raw bytes.
json Scenario::ReportVariables() {
  json out = json::array();
  for (const auto& v : platform_->Variables().All()) {
    out.push_back({{"name", FromUtf16(v.name.c_str(), v.name.size())},
                   {"guid", GuidText(v.guid)},
                   {"attributes", v.attributes},
                   {"data", ToHex(v.data.data(), v.data.size())}});
  }
  return out;
}

// Adds the core keys to the object in which Run already placed board and images. Run calls it even
// when the boot stopped early, so WriteText finds all of these keys.
void Scenario::AddCoreReport(json& report) {
  report["events"] = events_;
  report["actions"] = actions_;
  report["variables"] = ReportVariables();
  json tables = json::array();
  const EFI_SYSTEM_TABLE* st = platform_->SystemTable();
  for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) {
    tables.push_back({{"guid", GuidText(st->ConfigurationTable[i].VendorGuid)},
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
  // The key is false or an object, and WriteText tells the cases apart with is_object().
  if (halted_) {
    // Run sets halted_at_ to the event that did not complete. A halt while an image starts leaves
    // it empty, and during becomes null.
    json h = {{"during", halted_at_.empty() ? json(nullptr) : json(halted_at_)}};
    h["status_code"] = status_codes_->LastJson();
    report["halted"] = h;
  } else {
    report["halted"] = false;
  }
  json faults = json::array();
  for (const auto& f : platform_->Faults()) faults.push_back({{"service", f.service}, {"detail", f.detail}});
  report["platform_faults"] = faults;
}

// Works from the JSON alone until the sections' part. The report must be a Run() result: most keys
// are read with [] on a const object, which must not be used for a missing key.
void Scenario::WriteText(const json& report, std::ostream& out) {
  out << "Board: " << report.value("board", "?") << "\n\nImages (start order):\n";
  for (const auto& i : report["images"]) {
    // A null entry_status marks an image whose entry point did not return; a halt there prints
    // "did not return (halt)".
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
  // Data is hex text with two digits per byte, so "01000000" counts as 4 bytes. std::hex stays in
  // force on the stream, hence std::dec before the size.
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
    // Without an object here the halt line ends without a last status code.
    const auto& code = report["halted"]["status_code"];
    if (code.is_object())
      out << "; last status code: type 0x" << std::hex << code["type"].get<uint64_t>() << ", value 0x"
          << code["value"].get<uint64_t>() << std::dec;
    out << "\n";
  }
  // Sections print last, in the order of sections_, and also get the scenario itself.
  for (const auto& e : sections_) e->ReportText(*this, report, out);
}

}  // namespace sim
