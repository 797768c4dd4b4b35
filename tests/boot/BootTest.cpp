// A whole boot on the virtual platform: images in order, platform events in order,
// the board's variables, HOBs and script, variables kept across boots, halts and resets
// ending the run, and bad board files refused with the place named.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "sim/board/BoardJson.h"
#include "sim/boot/Scenario.h"
#include "sim/services/conin/ConsoleInput.h"
#include "sim/services/pcd/PcdService.h"
#include "sim/services/statuscode/StatusCodeService.h"
#include "support/HobLib.h"
#include "uefi/Protocol/Security2.h"

namespace {

using nlohmann::json;

// Compared as a whole list, so a missing, extra or swapped event fails the test.
const std::vector<std::string> kEventOrder = {"pci_enumeration_complete", "consoles_ready", "end_of_dxe",
                                              "smm_ready_to_lock",        "ready_to_boot",  "exit_boot_services",
                                              "virtual_address_change"};
// Differs from kProbeProtocolGuid in the last byte (F7 against F8), so seeded data and the probe
// protocol never share a GUID.
constexpr const char* kVendor = "3E2F1A4B-5C6D-4E7F-8091-A2B3C4D5E6F7";

TEST(Boot, DefaultBoardStartsTheImagesInOrderAndFiresEveryEvent) {
  sim::Scenario scenario;
  json report = scenario.Run();
  ASSERT_EQ(report["images"].size(), 4u);
  const char* names[] = {"SerialFlashDriver", "PlatformPolicyDriver", "ImageSecurityDriver", "VellmoorBootDriver"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(report["images"][i]["name"], names[i]);
    EXPECT_EQ(report["images"][i]["entry_status"], "EFI_SUCCESS") << names[i];
  }
  EXPECT_EQ(report["events"].get<std::vector<std::string>>(), kEventOrder);
  EXPECT_EQ(report["halted"], false);
  // ExitBootServices reports its progress code through the router.
  bool exit_code = false;
  // Value and type must match in the same entry. The flag accumulates over the list, so other
  // codes and their order do not matter.
  for (const auto& c : report["status_codes"]) exit_code |= c["value"] == 0x03101019u && c["type"] == 1u;
  EXPECT_TRUE(exit_code);
  EXPECT_TRUE(scenario.platform().BootServicesExited());
}

TEST(Boot, BoardSeedsVariablesHobsTablesAndRunsTheScriptBetweenEvents) {
  // The text is spliced around kVendor, and the leading std::string makes + work on the literals.
  // The script entries stand out of event order, and 305419896 is 0x12345678, as JSON has no
  // hexadecimal numbers.
  json board = json::parse(std::string(R"({
    "name": "seeded",
    "variables": [{"name": "Probe", "guid": ")") + kVendor + R"(", "attributes": 3, "hex": "01 02 03"}],
    "hobs": [{"type": "guid", "guid": ")" + kVendor + R"(", "u32": 305419896}],
    "config_tables": [{"guid": ")" + kVendor + R"(", "ascii": "TABLE"}],
    "pcds": [{"token": 555, "type": "bool", "value": false}],
    "script": [
      {"after": "end_of_dxe", "do": "set_variable", "name": "Later", "guid": ")" + kVendor + R"(", "attributes": 7, "u8": 9},
      {"after": "images_started", "do": "call", "protocol": "11B34006-D85B-4D0A-A290-D5A571310EF7", "member": 20, "args": [555, 1]},
      {"after": "ready_to_boot", "do": "delete_variable", "name": "Probe", "guid": ")" + kVendor + R"(", "attributes": 3},
      {"after": "pci_enumeration_complete", "do": "press_key", "unicode": "Y"},
      {"after": "consoles_ready", "do": "stall", "us": 1000}
    ]})");
  sim::Scenario scenario(&board);
  json report = scenario.Run();

  // The script ran in event order, whatever its order in the file.
  std::vector<std::string> done;
  for (const auto& a : report["actions"]) done.push_back(a["do"]);
  // By their "after" points: images_started, pci_enumeration_complete, consoles_ready, end_of_dxe,
  // ready_to_boot.
  EXPECT_EQ(done, (std::vector<std::string>{"call", "press_key", "stall", "set_variable", "delete_variable"}));
  EXPECT_EQ(report["actions"][0]["status"], "EFI_SUCCESS");  // PCD_PROTOCOL.SetBool(555, TRUE)
  // The board seeds token 555 with false, so a 1 here shows that the scripted call reached the PCD
  // service with its arguments in order.
  EXPECT_EQ(scenario.pcd().Value(555), 1u);
  // The pressed key is still queued, since nothing in this boot has read it.
  EXPECT_EQ(scenario.console_input().Pending(), 1u);

  bool later = false, probe = false;
  for (const auto& v : report["variables"]) {
    // Variable data is reported as hex text, so the u8 value 9 appears as "09".
    later |= v["name"] == "Later" && v["data"] == "09";
    probe |= v["name"] == "Probe";
  }
  EXPECT_TRUE(later);
  // Probe was seeded by the board, so its absence from the final list is the work of the scripted
  // delete.
  EXPECT_FALSE(probe);

  // The GUID HOB and the table are where a driver looks for them.
  const EFI_GUID vendor = sim::board::ParseGuid(kVendor, "");
  void* table = scenario.platform().Tables().Find(vendor);
  ASSERT_NE(table, nullptr);
  // Compares the five letters alone and makes no claim about what follows them in the table.
  EXPECT_EQ(std::string(static_cast<char*>(table), 5), "TABLE");
  const auto* hob = static_cast<const UINT8*>(scenario.platform().Tables().Find(gEfiHobListGuid));
  ASSERT_NE(hob, nullptr);
  bool found = false;
  // The guard caps the walk at 64 HOBs, so a list without an end marker fails the check below
  // instead of running on. A length below the 8-byte header also stops it, since a length of 0
  // would never advance.
  for (int guard = 0; guard < 64; ++guard) {
    const auto* h = reinterpret_cast<const EFI_HOB_GENERIC_HEADER*>(hob);
    if (h->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST || h->HobLength < 8) break;
    const auto* g = reinterpret_cast<const EFI_HOB_GUID_TYPE*>(hob);
    // The data starts right after the 24-byte GUID HOB header (8 bytes of generic header, 16 of
    // GUID). The result is assigned, not accumulated, so the last HOB with this GUID decides.
    if (h->HobType == EFI_HOB_TYPE_GUID_EXTENSION && g->Name == vendor)
      found = *reinterpret_cast<const UINT32*>(hob + sizeof(EFI_HOB_GUID_TYPE)) == 305419896u;
    // HobLength counts the header too, so adding it lands on the next HOB.
    hob += h->HobLength;
  }
  EXPECT_TRUE(found);
}

TEST(Boot, ASecondBootSeesTheNonVolatileVariablesOfTheFirst) {
  const std::string file = (std::filesystem::temp_directory_path() / "dxesim-boot-vars.bin").string();
  // Clears a file left by an interrupted run, which would otherwise feed old variables into the
  // first boot.
  std::filesystem::remove(file);
  // Attributes 7 include the non-volatile bit (1) and 6 does not, so Kept should reach the file
  // and Gone should end with its boot.
  json board = json::parse(std::string(R"({"script": [
      {"after": "images_started", "do": "set_variable", "name": "Kept", "guid": ")") + kVendor + R"(", "attributes": 7, "u16": 4660},
      {"after": "images_started", "do": "set_variable", "name": "Gone", "guid": ")" + kVendor + R"(", "attributes": 6, "u16": 1}]})");
  {
    // The inner block destroys this scenario before the second is built, leaving the file as the
    // link between the two boots.
    sim::Scenario first(&board);
    first.LoadVariables(file);  // none yet: not an error
    first.Run();
    ASSERT_TRUE(first.platform().Variables().Save(file).ok);
  }
  // The second board has no script, so Kept can come from nowhere but the loaded file.
  json empty = json::object();
  sim::Scenario second(&empty);
  second.LoadVariables(file);
  json report = second.Run();
  bool kept = false, gone = false;
  for (const auto& v : report["variables"]) {
    // 4660 is 0x1234, stored little-endian as bytes 34 12.
    kept |= v["name"] == "Kept" && v["data"] == "3412";
    gone |= v["name"] == "Gone";
  }
  EXPECT_TRUE(kept);
  EXPECT_FALSE(gone);
  std::filesystem::remove(file);
}

// ---- A halt or a reset ends the boot and is reported ---------------------------------

typedef UINT64(EFIAPI* PROBE_FUNCTION)();
// A scripted "call" picks a function by slot index, so the field order matters: member 0 is Halt,
// member 1 is Reset. EndCase relies on these numbers.
struct ProbeProtocol {
  PROBE_FUNCTION Halt;
  PROBE_FUNCTION Reset;
};
// Must stay equal to the protocol GUID spelled out as text in the BootEnds script, or the action
// will not find the probe.
constexpr EFI_GUID kProbeProtocolGuid = {0x3E2F1A4B, 0x5C6D, 0x4E7F, {0x80, 0x91, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6, 0xF8}};

UINT64 EFIAPI ReportThenHalt() {
  // Sent before the throw so that the halt has a status code to carry; the test looks for this
  // value under "halted".
  sim::StatusCodeService::Current()->Report(EFI_ERROR_CODE | EFI_ERROR_MAJOR, 0x0303800B, 0, nullptr, nullptr);
  // Stands in for a processor that stopped: the exception unwinds out of the scripted call, and
  // Run() still returns a report.
  throw sim::PlatformHalted();
}
UINT64 EFIAPI ResetNow() {
  // ResetSystem does not return to its caller by specification; the return below completes the
  // function's signature.
  sim::Platform::Current().RuntimeServices()->ResetSystem(EfiResetCold, EFI_SUCCESS, 0, nullptr);
  return EFI_SUCCESS;
}
const ProbeProtocol kProbe = {ReportThenHalt, ResetNow};

struct EndCase {
  const char* name;
  // Slot index into ProbeProtocol.
  int member;
  // Selects which end the report must show: a halt object with no resets, or halted false with one
  // reset.
  bool halted;
};

class BootEnds : public ::testing::TestWithParam<EndCase> {};

TEST_P(BootEnds, AtTheActionThatStopsThePlatform) {
  json board = {{"script", json::array({{{"after", "end_of_dxe"}, {"do", "call"},
                                         {"protocol", "3E2F1A4B-5C6D-4E7F-8091-A2B3C4D5E6F8"},
                                         {"member", GetParam().member}}})}};
  sim::Scenario scenario(&board);
  // Installed before Run(), so the protocol is in place when the end_of_dxe action looks for it.
  // The const_cast fits the interface pointer type, and the probe functions never write to the
  // table.
  scenario.InstallProtocol(kProbeProtocolGuid, const_cast<ProbeProtocol*>(&kProbe));
  json report = scenario.Run();
  // The event the action is attached to is still listed, while smm_ready_to_lock and everything
  // after it is missing: the boot ended at the action.
  EXPECT_EQ(report["events"].get<std::vector<std::string>>(),
            (std::vector<std::string>{"pci_enumeration_complete", "consoles_ready", "end_of_dxe"}));
  if (GetParam().halted) {
    // "halted" is the value false or an object. The assertion stops the test before the next line
    // indexes into something that is not an object.
    ASSERT_TRUE(report["halted"].is_object());
    EXPECT_EQ(report["halted"]["status_code"]["value"], 0x0303800Bu);
    EXPECT_TRUE(report["resets"].empty());
  } else {
    EXPECT_EQ(report["halted"], false);
    ASSERT_EQ(report["resets"].size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BootEnds,
                         ::testing::Values(EndCase{"Halt", 0, true}, EndCase{"Reset", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A scripted call reaches only functions --------------------------------------------

struct CallCase {
  const char* name;
  const char* protocol_data;  // the board protocol's interface bytes
  // Slot index, counted in 8-byte function pointers.
  int member;
};

class RefusedCalls : public ::testing::TestWithParam<CallCase> {};

// A call through a slot outside the interface, or through a slot that holds data, would
// jump to whatever the bytes say; it is refused with the place named instead.
TEST_P(RefusedCalls, NameTheMemberAndCallNothing) {
  const CallCase& c = GetParam();
  json board = {{"script", json::array({{{"after", "end_of_dxe"}, {"do", "call"},
                                         {"protocol", "3E2F1A4B-5C6D-4E7F-8091-A2B3C4D5E6F8"},
                                         {"member", c.member}}})}};
  // Here the board file supplies the interface as raw bytes, whereas BootEnds installs real
  // functions from the test.
  board["protocols"] = json::array({{{"guid", "3E2F1A4B-5C6D-4E7F-8091-A2B3C4D5E6F8"}, {"hex", c.protocol_data}}});
  // Built outside the try block: these boards must pass construction, and the refusal has to come
  // from Run() when the action is reached.
  sim::Scenario scenario(&board);
  try {
    scenario.Run();
    FAIL() << "called";
  } catch (const sim::BoardError& e) {
    // Error paths name keys and array positions from the top of the board: the "member" key of the
    // first script entry.
    EXPECT_EQ(e.Path(), "/script/0/member") << e.what();
  }
  // A refusal is a board error, so it must not be recorded as a halt or leave a reset behind.
  EXPECT_FALSE(scenario.Halted());
  EXPECT_TRUE(scenario.platform().Runtime().Resets().empty());
}

// Slot 0 covers bytes 0 to 7 and slot 1 bytes 8 to 15. The eight-byte interface therefore has a
// slot 0 that holds data and no slot 1, and the three-byte interface is too short even for slot 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedCalls,
    ::testing::Values(CallCase{"DataInTheSlot", "01 00 00 00 00 00 00 00", 0},
                      CallCase{"SlotPastAPoolInterface", "01 00 00 00 00 00 00 00", 1},
                      CallCase{"SlotPastAShortInterface", "01 02 03", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bad board files -----------------------------------------------------------------

struct BadBoard {
  const char* name;
  const char* json_text;
  const char* path;  // the place the error must name
};

class BadBoards : public ::testing::TestWithParam<BadBoard> {};

TEST_P(BadBoards, AreRefusedBeforeTheBootWithThePlaceNamed) {
  json board = json::parse(GetParam().json_text);
  try {
    // Run() is never called, so the constructor itself must find the fault. Without an exception
    // FAIL() reports the board as accepted.
    sim::Scenario scenario(&board);
    FAIL() << "accepted";
  } catch (const sim::BoardError& e) {
    EXPECT_EQ(e.Path(), GetParam().path) << e.what();
  }
}

// The path goes as deep as the fault can be pinned down: a bad value names its key or array
// element, while an entry that lacks data or is refused as a whole names just the entry.
// RefusedByTheStore uses attributes 4, runtime access without boot-service access, a combination
// UEFI does not allow. ValueOutOfRange uses 256, one above the largest byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadBoards,
    ::testing::Values(
        BadBoard{"UnknownTopLevelKey", R"({"variabels": []})", "/variabels"},
        BadBoard{"NameNotAString", R"({"name": 5})", "/name"},
        BadBoard{"DescriptionNotAString", R"({"description": ["a"]})", "/description"},
        BadBoard{"VariablesNotAnArray", R"({"variables": {}})", "/variables"},
        BadBoard{"BadGuid", R"({"variables": [{"name": "A", "guid": "EC87D643", "u8": 1}]})", "/variables/0/guid"},
        BadBoard{"OddHex", R"({"variables": [{"name": "A", "hex": "123"}]})", "/variables/0/hex"},
        BadBoard{"NoData", R"({"variables": [{"name": "A"}]})", "/variables/0"},
        BadBoard{"RefusedByTheStore", R"({"variables": [{"name": "A", "attributes": 4, "u8": 1}]})", "/variables/0"},
        BadBoard{"ValueOutOfRange", R"({"variables": [{"name": "A", "u8": 256}]})", "/variables/0/u8"},
        BadBoard{"FractionForAByte", R"({"variables": [{"name": "A", "bytes": [1, 1.5]}]})", "/variables/0/bytes/1"},
        BadBoard{"NumberAsWrongType", R"({"devices": {"msrs": [{"index": "0xZZ", "value": 1}]}})",
                 "/devices/msrs/0/index"},
        BadBoard{"UnknownHobType", R"({"hobs": [{"type": "cpu"}]})", "/hobs/0/type"},
        BadBoard{"UnknownScriptPoint", R"({"script": [{"after": "lunch", "do": "stall", "us": 1}]})",
                 "/script/0/after"},
        BadBoard{"UnknownAction", R"({"script": [{"after": "end_of_dxe", "do": "dance"}]})", "/script/0/do"},
        BadBoard{"ProtocolAfterBootServices",
                 R"({"script": [{"after": "exit_boot_services", "do": "install_protocol", "guid": "EfiHobList"}]})",
                 "/script/0/after"},
        BadBoard{"KeyAfterBootServices",
                 R"({"script": [{"after": "virtual_address_change", "do": "press_key", "unicode": "a"}]})",
                 "/script/0/after"},
        BadBoard{"UnknownPcdType", R"({"pcds": [{"token": 1, "type": "float", "value": 1}]})", "/pcds/0/type"},
        BadBoard{"UnknownDeviceKey", R"({"devices": {"uart": {}}})", "/devices/uart"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadBoards, AScriptActionWithAnUnknownKeyIsRefusedBeforeTheBoot) {
  // The action also has no data, yet the expected path names the unknown key, so that complaint
  // must come first.
  json board = json::parse(R"({"script": [{"after": "end_of_dxe", "do": "set_variable", "name": "A", "colour": 1}]})");
  try {
    sim::Scenario scenario(&board);
    FAIL() << "accepted";
  } catch (const sim::BoardError& e) {
    EXPECT_EQ(e.Path(), "/script/0/colour");
  }
}

// An image file that is a directory is reported at the action, not as a stream failure.
TEST(BadBoards, ALoadImageFileThatIsNoFileIsNamed) {
  // The device path is a bare end node: type 7F, subtype FF, length 4 in little-endian order.
  json board = {{"script", json::array({{{"after", "end_of_dxe"}, {"do", "load_image"}, {"device_path", "7fff0400"},
                                         {"file", "."}}})}};
  // The second argument is the directory that "." is resolved against, so the action's file names
  // the temporary directory itself. Construction must succeed here; the error belongs to Run().
  sim::Scenario scenario(&board, std::filesystem::temp_directory_path().string());
  try {
    scenario.Run();
    FAIL() << "loaded";
  } catch (const sim::BoardError& e) {
    EXPECT_EQ(e.Path(), "/script/0/file") << e.what();
  }
}

// The longest GUID HOB data whose HOB still fits a 16-bit length is taken; one byte more
// is a board error naming the HOB, not a failure of the HOB builder.
TEST(BadBoards, GuidHobDataIsBoundedByTheHobLength) {
  // HOB lengths are multiples of 8, so 0xFFF8 is the largest that fits 16 bits, and 24 bytes of it
  // are the GUID HOB header. That leaves 65504 bytes of data; with 65505 the length would round up
  // to 0x10000.
  for (size_t size : {size_t(0xFFF8 - 24), size_t(0xFFF8 - 24 + 1)}) {
    SCOPED_TRACE(size);
    // Two hex digits make one byte, hence the doubled count.
    json board = {{"hobs", json::array({{{"type", "guid"}, {"guid", kVendor}, {"hex", std::string(2 * size, '0')}}})}};
    if (size <= 0xFFF8 - 24) {
      EXPECT_NO_THROW(sim::Scenario scenario(&board));
    } else {
      try {
        sim::Scenario scenario(&board);
        FAIL() << "accepted";
      } catch (const sim::BoardError& e) {
        EXPECT_EQ(e.Path(), "/hobs/0") << e.what();
      }
    }
  }
}

}  // namespace

namespace {

// gBS->LoadImage asks the installed Security2 protocol first, as the DXE core does, and
// refuses the load on its error.
struct RefusingSecurity2 {
  EFI_SECURITY2_ARCH_PROTOCOL protocol;
};
// Records the path handed to the security handler, so the test can tell a refusal by the protocol
// from a failure elsewhere in LoadImage.
const EFI_DEVICE_PATH_PROTOCOL* gAskedPath;
EFI_STATUS EFIAPI RefuseEverything(const EFI_SECURITY2_ARCH_PROTOCOL*, const EFI_DEVICE_PATH_PROTOCOL* File, VOID*,
                                   UINTN, BOOLEAN) {
  gAskedPath = File;
  return EFI_SECURITY_VIOLATION;
}

TEST(Boot, LoadImageGoesThroughTheInstalledSecurity2) {
  json empty = json::object();
  sim::Scenario scenario(&empty);
  // Static, so the interface outlives the scenario that holds a pointer to it; a plain local
  // declared here would be destroyed first.
  static RefusingSecurity2 security{{RefuseEverything}};
  scenario.InstallProtocol(gEfiSecurity2ArchProtocolGuid, &security.protocol);
  const UINT8 path[] = {0x7F, 0xFF, 4, 0};
  // Just the MZ signature followed by zeros. The expected status is the handler's own, so the
  // refusal has to win over any complaint about the image format.
  UINT8 image[128] = {'M', 'Z'};
  EFI_HANDLE handle = nullptr;
  // Cleared first, so a non-null value afterwards proves that the handler ran during this load.
  gAskedPath = nullptr;
  EFI_STATUS s = scenario.platform().BootServices()->LoadImage(
      FALSE, scenario.platform().CoreImageHandle(), (EFI_DEVICE_PATH_PROTOCOL*)path, image, sizeof image, &handle);
  EXPECT_EQ(s, EFI_SECURITY_VIOLATION);
  EXPECT_EQ(handle, nullptr);
  ASSERT_NE(gAskedPath, nullptr);
  EXPECT_EQ(gAskedPath->Type, 0x7F);
  // Without a buffer there is nothing to read the image from.
  EXPECT_EQ(scenario.platform().BootServices()->LoadImage(FALSE, nullptr, (EFI_DEVICE_PATH_PROTOCOL*)path, nullptr,
                                                           0, &handle),
            EFI_NOT_FOUND);
}

}  // namespace

namespace {

// An image the platform cannot give a handle to is not loaded: the load reports the
// failure instead of success with no handle.
TEST(Boot, LoadImageWithoutRoomForTheImageHandleFails) {
  json empty = json::object();
  sim::Scenario scenario(&empty);
  const std::vector<uint8_t> path = {0x7F, 0xFF, 4, 0};
  const std::vector<uint8_t> image = {'M', 'Z', 0, 0};
  // Taken before the failing load, so the comparison below shows that no partly loaded image stays
  // in the list.
  const size_t images = scenario.images().size();
  EFI_HANDLE handle = nullptr;
  // Makes the next internal allocation fail, and that one alone, which lets the second load go
  // through without any reset.
  scenario.platform().Memory().FailNextAllocations(1, sim::MemoryServices::kSiteInternal);
  EXPECT_EQ(scenario.LoadImage(path, image, false, &handle), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(scenario.images().size(), images);
  // With room it loads.
  EXPECT_EQ(scenario.LoadImage(path, image, false, &handle), EFI_SUCCESS);
  EXPECT_NE(handle, nullptr);
}

}  // namespace
