/*
 * Applies the core sections of a board file to a scenario: firmware variables, the HOB list,
 * configuration tables, PCDs, protocols and simulated devices. ConfigureCoreSections runs one
 * function per section in a fixed order, and each reads its part of the board, checks the keys and
 * passes the values to the scenario's models. An absent section is skipped, except that a HOB list
 * is installed even when no HOBs are given. Entries take effect one at a time, so a BoardError
 * leaves those before it applied.
 */
#include "sim/board/CoreSections.h"

#include <cstring>
#include <string>
#include <vector>

#include "sim/board/BoardJson.h"
#include "sim/board/KnownStructures.h"
#include "sim/board/PcdSection.h"
#include "sim/boot/Scenario.h"
#include "sim/dxe/HobBuilder.h"
#include "uefi/All.h"

namespace sim {

using nlohmann::json;
using namespace sim::board;

namespace {

void ConfigureVariables(Scenario& scenario, const json& board) {
  const json* vars = Find(board, "variables");
  if (vars == nullptr) return;
  RequireArray(*vars, "/variables");
  for (size_t i = 0; i < vars->size(); ++i) {
    const std::string at = "/variables/" + std::to_string(i);
    const json& v = RequireObject((*vars)[i], at);
    // The eight keys after attributes are the data kinds GetData knows. A kind added there must
    // also be added to this list and its copies below, or it is refused as unknown.
    CheckKeys(v, at, {"name", "guid", "attributes", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"});
    std::u16string name = ToUtf16(GetString(v, at, "name"));
    EFI_GUID guid = Find(v, "guid") ? GetGuid(v, at, "guid") : gEfiGlobalVariableGuid;
    // The default 0x07 is non-volatile (1), boot service access (2) and runtime access (4).
    UINT32 attributes = (UINT32)GetUint(v, at, "attributes", 0xFFFFFFFF, 0x07);
    std::vector<uint8_t> data = GetData(v, at);
    // Goes through the runtime service rather than straight into a store, so entries are applied
    // in board order and a refusal comes back as a status.
    EFI_STATUS s = scenario.platform().RuntimeServices()->SetVariable(name.c_str(), &guid, attributes, data.size(),
                                                                       data.data());
    if (EFI_ERROR(s)) throw BoardError(at, "the variable store refused it: " + StatusName(s));
  }
}

// Each type checks the keys itself, since the allowed set depends on it; at is the path of this
// entry, for messages.
void AddHob(HobBuilder& hobs, const json& h, const std::string& at) {
  const std::string type = GetString(h, at, "type");
  if (type == "guid") {
    CheckKeys(h, at, {"type", "guid", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"});
    // 0xFFF8 is the largest multiple of 8 that fits in 16 bits. Less 24 bytes for header and GUID,
    // that leaves 65504 bytes of data, itself a multiple of 8.
    std::vector<uint8_t> data = GetData(h, at);
    // The HOB (header, GUID, data padded to 8 bytes) must fit its 16-bit length.
    if (data.size() > 0xFFF8 - sizeof(EFI_HOB_GUID_TYPE))
      throw BoardError(at, "GUID HOB data too long (at most " + std::to_string(0xFFF8 - sizeof(EFI_HOB_GUID_TYPE)) +
                               " bytes)");
    const EFI_GUID guid = GetGuid(h, at, "guid");
    CheckKnownStructure(guid, GuidUse::kGuidHob, data, true, at);
    hobs.AddGuidHob(guid, data.data(), data.size());
  } else if (type == "fv" || type == "fv2" || type == "fv3") {
    CheckKeys(h, at, {"type", "base", "length", "fv_name", "file_name", "authentication_status", "extracted"});
    // Both are required and may use all 64 bits. An fv needs nothing more, fv2 also requires the
    // two names, and fv3 takes an optional status and extracted flag besides.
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
    // The path ends in /hex because ParseHex reports it unchanged, while GetString appends the key
    // itself.
    std::vector<uint8_t> bytes = ParseHex(GetString(h, at, "hex"), at + "/hex");
    CheckGuidHobsIn(bytes, at + "/hex");
    hobs.AddRaw(bytes.data(), bytes.size());
  } else {
    throw BoardError(at + "/type", "unknown HOB type \"" + type + "\" (guid, fv, fv2, fv3, raw)");
  }
}

void ConfigureHobs(Scenario& scenario, const json& board) {
  HobBuilder hobs;
  if (const json* list = Find(board, "hobs")) {
    RequireArray(*list, "/hobs");
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string at = "/hobs/" + std::to_string(i);
      AddHob(hobs, RequireObject((*list)[i], at), at);
    }
  }
  // The flag is read after the entries, so a malformed HOB is reported even when the list is then
  // left out. The empty path stands for the board's root, making the error path "/no_hob_list".
  if (GetBool(board, "", "no_hob_list", false) == false) scenario.platform().InstallHobList(hobs);
}

void ConfigureConfigTables(Scenario& scenario, const json& board) {
  const json* list = Find(board, "config_tables");
  if (list == nullptr) return;
  RequireArray(*list, "/config_tables");
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string at = "/config_tables/" + std::to_string(i);
    const json& t = RequireObject((*list)[i], at);
    CheckKeys(t, at, {"guid", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"});
    EFI_GUID guid = GetGuid(t, at, "guid");
    std::vector<uint8_t> data = GetData(t, at);
    CheckKnownStructure(guid, GuidUse::kConfigTable, data, true, at);
    // A configuration table is registered by pointer, and data is destroyed at the end of this
    // pass. The pointer from Keep is therefore what gets installed, not data.data().
    void* table = scenario.Keep(data.data(), data.size());
    EFI_STATUS s = scenario.platform().BootServices()->InstallConfigurationTable(&guid, table);
    if (EFI_ERROR(s)) throw BoardError(at, "the table could not be installed: " + StatusName(s));
    // Reached only after a successful install, with the GUID in the name to tell the tables apart.
    scenario.PublishTable("config-table-" + GuidText(guid), table, data.size());
  }
}

void ConfigurePcds(Scenario& scenario, const json& board) {
  const json* list = Find(board, "pcds");
  if (list == nullptr) return;
  RequireArray(*list, "/pcds");
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string at = "/pcds/" + std::to_string(i);
    const json& p = RequireObject((*list)[i], at);
    CheckKeys(p, at, {"token", "type", "value", "guid"});
    // Only the key names are checked here; the values are left to DefinePcdFromBoard, which gets
    // the path for its messages.
    DefinePcdFromBoard(scenario.pcd(), p, at);
  }
}

void ConfigureProtocols(Scenario& scenario, const json& board) {
  const json* list = Find(board, "protocols");
  if (list == nullptr) return;
  RequireArray(*list, "/protocols");
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string at = "/protocols/" + std::to_string(i);
    const json& p = RequireObject((*list)[i], at);
    CheckKeys(p, at, {"guid", "hex", "utf16", "ascii", "u8", "u16", "u32", "u64", "bytes"});
    EFI_GUID guid = GetGuid(p, at, "guid");
    void* iface = nullptr;
    // GetGuid has already proved that guid is present and CheckKeys allows only data kinds
    // besides, so a second key must be data. An entry with guid alone is installed with a null
    // interface.
    const bool has_data = p.size() > 1;
    // has_data is passed separately because an empty vector is ambiguous: it stands for no data at
    // all, but also for "hex" with an empty string.
    CheckKnownStructure(guid, GuidUse::kProtocol, has_data ? GetData(p, at) : std::vector<uint8_t>(), has_data, at);
    if (has_data) {
      std::vector<uint8_t> data = GetData(p, at);
      iface = scenario.Keep(data.data(), data.size());
    }
    scenario.InstallProtocol(guid, iface);
  }
}

// Takes the list itself, already looked up by ConfigureDevices. Only leaf is required; subleaf and
// any register not given are 0.
void ConfigureCpuid(Scenario& scenario, const json& list) {
  RequireArray(list, "/devices/cpuid");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = "/devices/cpuid/" + std::to_string(i);
    const json& c = list[i];
    CheckKeys(c, at, {"leaf", "subleaf", "eax", "ebx", "ecx", "edx"});
    scenario.bus().SetCpuid((uint32_t)GetUint(c, at, "leaf", 0xFFFFFFFF), (uint32_t)GetUint(c, at, "subleaf", 0xFFFFFFFF, 0),
                            (uint32_t)GetUint(c, at, "eax", 0xFFFFFFFF, 0), (uint32_t)GetUint(c, at, "ebx", 0xFFFFFFFF, 0),
                            (uint32_t)GetUint(c, at, "ecx", 0xFFFFFFFF, 0), (uint32_t)GetUint(c, at, "edx", 0xFFFFFFFF, 0));
  }
}

void ConfigureMsrs(Scenario& scenario, const json& list) {
  RequireArray(list, "/devices/msrs");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = "/devices/msrs/" + std::to_string(i);
    CheckKeys(list[i], at, {"index", "value"});
    // Both keys are required: the index is limited to 32 bits, the value may use all 64.
    scenario.bus().SetMsr((uint32_t)GetUint(list[i], at, "index", 0xFFFFFFFF), GetUint(list[i], at, "value", ~0ull));
  }
}

void ConfigurePciFunctions(Scenario& scenario, const json& list) {
  RequireArray(list, "/devices/pci");
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = "/devices/pci/" + std::to_string(i);
    const json& d = list[i];
    CheckKeys(d, at, {"bus", "device", "function", "vendor_id", "device_id", "config"});
    // The limits are those of a PCI address: 8 bits of bus, 5 of device and 3 of function. They
    // also keep the casts to uint8_t from cutting anything off.
    PciAddress a{(uint8_t)GetUint(d, at, "bus", 255), (uint8_t)GetUint(d, at, "device", 31),
                 (uint8_t)GetUint(d, at, "function", 7)};
    // Ownership of the new function moves into the PCI model; the returned reference is used to
    // fill in its bytes.
    auto& f = scenario.pci().Add(a, std::make_unique<PciFunction>((uint16_t)GetUint(d, at, "vendor_id", 0xFFFF),
                                                                 (uint16_t)GetUint(d, at, "device_id", 0xFFFF)));
    if (Find(d, "config")) {
      std::vector<uint8_t> bytes = ParseHex(GetString(d, at, "config"), at + "/config");
      // Must come before the copy, which takes its length from the board. 4096 bytes is the size
      // of a PCI Express configuration space.
      if (bytes.size() > 4096) throw BoardError(at + "/config", "longer than 4096 bytes");
      // Copies from offset 0 over what the constructor set up; bytes beyond a shorter config keep
      // their values.
      std::memcpy(f.Bytes(), bytes.data(), bytes.size());
    }
  }
}

void ConfigureDevices(Scenario& scenario, const json& board) {
  const json* devices = Find(board, "devices");
  if (devices == nullptr) return;
  // Also rejects a devices value that is not an object, so the lookups below can rely on one.
  CheckKeys(*devices, "/devices", {"pm_timer", "cpuid", "msrs", "pci"});
  if (const json* t = Find(*devices, "pm_timer")) {
    CheckKeys(*t, "/devices/pm_timer", {"offset"});
    // The offset is limited to 24 bits and is 0 when the key is left out.
    scenario.pm_timer().SetOffset((uint32_t)GetUint(*t, "/devices/pm_timer", "offset", 0xFFFFFF, 0));
  }
  if (const json* list = Find(*devices, "cpuid")) ConfigureCpuid(scenario, *list);
  if (const json* list = Find(*devices, "msrs")) ConfigureMsrs(scenario, *list);
  if (const json* list = Find(*devices, "pci")) ConfigurePciFunctions(scenario, *list);
}

}  // namespace

// Holds the keys read by the functions above plus four they do not read: name, description,
// system_table_revision and script. no_hob_list is a key of its own because hobs is an array and
// has no room for a flag.
std::vector<std::string> CoreBoardKeys() {
  return {"name",  "description", "system_table_revision", "variables", "hobs",       "config_tables",
          "pcds",  "protocols",   "devices",               "script",    "no_hob_list"};
}

void ConfigureCoreSections(Scenario& scenario) {
  const json& board = scenario.board();
  ConfigureVariables(scenario, board);
  ConfigureHobs(scenario, board);
  ConfigureConfigTables(scenario, board);
  ConfigurePcds(scenario, board);
  ConfigureProtocols(scenario, board);
  ConfigureDevices(scenario, board);
}

}  // namespace sim
