// The "security" board section end to end: a boot on a board that loads images from
// trusted volumes, an option ROM, a removable and a fixed disk before and after end of
// DXE reports the origin classes and statuses the driver decides, the deferred images,
// the measurements, and the halt with the status code that preceded it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/boot/Scenario.h"

namespace {

using nlohmann::json;

// Boots the simulator on a JSON board with a security section and checks the report it returns.
// Board supplies the volumes, disks, PCI devices and policy, Load builds script steps that load an
// image after a named boot stage, and Scenario validates the board when constructed and runs it on
// Run. Results appear in script order under image_loads, next to deferred images, measurements and
// the halt record. Tests adjust the JSON before constructing the scenario.
constexpr const char* kMainFv = "5EC0F000-0001-4A11-8000-000000000001";
constexpr const char* kRecoveryFv = "5EC0F000-0003-4A11-8000-000000000003";

// The three volumes differ in how they earn trust: the main one is described as it stands, the
// second is left out of the description but has an FV3 HOB naming the main one, and the recovery
// volume is marked untrusted. The PCI devices differ in the embedded ROM flag and the disks in
// being removable. The refuse list starts empty, so a test that wants a refusal fills it in.
json Board(json script) {
  return json{{"name", "security-test"},
              {"security",
               {{"volumes", json::array({{{"name", kMainFv}, {"base", "0xFD800000"}, {"length", "0x200000"}},
                                         {{"name", "5EC0F000-0002-4A11-8000-000000000002"},
                                          {"base", "0xFD000000"},
                                          {"length", "0x100000"},
                                          {"described", false},
                                          {"hob", {{"type", "fv3"}, {"fv_name", kMainFv}}}},
                                         {{"name", kRecoveryFv}, {"base", "0xFD600000"}, {"length", "0x100000"},
                                          {"trusted", false}}})},
                {"disks", json::array({{{"name", "usb"},
                                        {"device_path", "02010C00D041030A00000000 01010600001403 05060003 00 7FFF0400"},
                                        {"removable", true}},
                                       {{"name", "sata"},
                                        {"device_path", "02010C00D041030A00000000 01010600001703 120A000000FFFF0000 7FFF0400"}}})},
                {"pci_devices", json::array({{{"name", "gfx"}, {"device_path", "02010C00D041030A00000000 010106000002 7FFF0400"},
                                              {"embedded_rom", true}},
                                             {{"name", "nic"}, {"device_path", "02010C00D041030A00000000 0101060000 1C 7FFF0400"}}})},
                {"device_path_policy", {{"refuse", json::array()}}},
                {"measurement_services", {{"present", true}}},
                {"tcg", true}}},
              {"script", script}};
}

// Takes the target by value and adds the stage and the action to that copy. The target says what
// to load: a volume, a PCI device, a disk with an optional file path, or a raw device path.
json Load(const std::string& after, json what) {
  what["after"] = after;
  what["do"] = "security_load";
  return what;
}

TEST(SecurityBoard, OriginsAndStatusesAroundEndOfDxe) {
  // The USB disk is loaded twice, before and after the lock, so the same origin class is seen with
  // two different statuses.
  json script = json::array({
      Load("images_started", {{"volume", kMainFv}}),
      Load("images_started", {{"volume", "5EC0F000-0002-4A11-8000-000000000002"}}),
      Load("images_started", {{"volume", kRecoveryFv}}),
      Load("images_started", {{"pci", "gfx"}}),
      Load("images_started", {{"pci", "nic"}}),
      Load("images_started", {{"disk", "usb"}}),
      Load("images_started", {{"disk", "sata"}, {"file_path", "\\EFI\\tool.efi"}}),
      Load("smm_ready_to_lock", {{"disk", "usb"}}),
  });
  json board = Board(script);
  // The scenario is given a pointer to the board, so the board has to be declared first and
  // outlive it.
  sim::Scenario scenario(&board);
  json report = scenario.Run();
  ASSERT_TRUE(report.contains("security")) << report.dump();
  const json& loads = report["security"]["image_loads"];
  ASSERT_EQ(loads.size(), 8u);
  // Rows pair with the script steps by index. Class 1 covers the two trusted volumes and the
  // embedded ROM, 0 the untrusted volume, 2 the PCI device without the flag, 3 the removable disk
  // and 4 the fixed one. Before the lock, class 1 alone succeeds.
  const std::vector<std::pair<int, std::string>> expected = {
      {1, "EFI_SUCCESS"},       {1, "EFI_SUCCESS"},       {0, "EFI_ACCESS_DENIED"}, {1, "EFI_SUCCESS"},
      {2, "EFI_ACCESS_DENIED"}, {3, "EFI_ACCESS_DENIED"}, {4, "EFI_ACCESS_DENIED"}, {3, "EFI_SUCCESS"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(loads[i]["origin_class"], expected[i].first) << loads[i].dump();
    EXPECT_EQ(loads[i]["status"], expected[i].second) << loads[i].dump();
  }
  const std::string usb = loads[5]["device_path"];
  // rfind with position 0 is a prefix test. The text stops before the partition GUID, and the next
  // check picks up after the node's closing bracket. The script gave no file path for this load,
  // so the default boot file name is expected.
  EXPECT_EQ(usb.rfind("PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)/HD(1,GPT,", 0), 0u) << usb;
  EXPECT_NE(usb.find(")/\\EFI\\BOOT\\BOOTX64.EFI"), std::string::npos) << usb;
  // The USB image was loaded later and is gone; the others stay deferred.
  const json& deferred = report["security"]["deferred_images"];
  // Four loads were denied: the recovery volume, the NIC, the USB disk and the SATA disk. The USB
  // one succeeded later, which leaves three.
  ASSERT_EQ(deferred.size(), 3u) << deferred.dump();
  EXPECT_EQ(report["halted"], false);
  // Measured: the late USB load, with its disk first (a TCG protocol is present).
  const json& m = report["security"]["measurements"];
  // Just these two entries: the denied loads and the early successes from volumes and the embedded
  // ROM add no measurement.
  ASSERT_EQ(m.size(), 2u) << m.dump();
  EXPECT_EQ(m[0]["call"], "MeasureGpt");
  EXPECT_EQ(m[0]["disk"], "PciRoot(0x0)/Pci(0x14,0x0)/USB(0x3,0x0)");
  EXPECT_EQ(m[1]["call"], "MeasurePeImage");
}

TEST(SecurityBoard, VolumeHobsJoinAListWithAnOddLengthHob) {
  // A 9-byte board HOB leaves every HOB behind it unaligned; the area's FV3 HOB must still
  // reach the driver, which trusts the second volume only through it.
  json board = Board(json::array({Load("images_started", {{"volume", "5EC0F000-0002-4A11-8000-000000000002"}})}));
  // The raw HOB is placed on the board itself, outside the security section, so the security
  // area's HOBs have to be joined to a list that already holds it.
  board["hobs"] = json::array({{{"type", "raw"}, {"hex", "0300 0900 00000000 AA"}}});
  sim::Scenario scenario(&board);
  json report = scenario.Run();
  const json& loads = report["security"]["image_loads"];
  ASSERT_EQ(loads.size(), 1u) << report.dump();
  EXPECT_EQ(loads[0]["origin_class"], 1) << loads[0].dump();
  EXPECT_EQ(loads[0]["status"], "EFI_SUCCESS") << loads[0].dump();
}

TEST(SecurityBoard, LoadBeforeTheSmmLockHaltsWithTheStatusCode) {
  // The load is made after end of DXE but before the SMM lock. It succeeds by itself; the halt
  // comes later, when the boot reaches smm_ready_to_lock.
  json board = Board(json::array({Load("end_of_dxe", {{"disk", "sata"}})}));
  sim::Scenario scenario(&board);
  json report = scenario.Run();
  EXPECT_EQ(report["security"]["image_loads"][0]["status"], "EFI_SUCCESS");
  // halted is false after a normal boot and an object describing the stop after a halt, so its
  // type is checked before its fields are read.
  ASSERT_TRUE(report["halted"].is_object()) << report["halted"].dump();
  EXPECT_EQ(report["halted"]["during"], "smm_ready_to_lock");
  EXPECT_EQ(report["security"]["halted"], report["halted"]);
  const json& code = report["halted"]["status_code"];
  EXPECT_EQ(code["type"], 0x90000002u) << code.dump();
  EXPECT_EQ(code["value"], 0x03050007u) << code.dump();
  EXPECT_EQ(code["instance"], 0u);
}

TEST(SecurityBoard, PolicyRefusesThePathItNames) {
  // The two paths differ in a single hex digit, so the test also shows that the policy compares
  // the path closely enough to tell near neighbours apart. The zeros pad the address: 12 + 52
  // digits make 32 bytes, which with the 4-byte node header and the final byte give the node
  // length 0x25.
  const std::string refused = "02010C00D041030A00000000 0101060006 1F 030B2500 525400123456" + std::string(52, '0') +
                              "01 7FFF0400";
  const std::string allowed = "02010C00D041030A00000000 0101060006 1F 030B2500 525400123457" + std::string(52, '0') +
                              "01 7FFF0400";
  // Both loads come after the SMM lock, where external images are allowed, so the policy is what
  // separates the two statuses.
  json board = Board(json::array({Load("smm_ready_to_lock", {{"device_path", refused}}),
                                  Load("smm_ready_to_lock", {{"device_path", allowed}})}));
  board["security"]["device_path_policy"]["refuse"] = json::array({refused});
  sim::Scenario scenario(&board);
  json report = scenario.Run();
  const json& loads = report["security"]["image_loads"];
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_EQ(loads[0]["origin_class"], 3);  // a network path
  // A policy refusal is a security violation, distinct from the access denied that an image gets
  // for arriving too early.
  EXPECT_EQ(loads[0]["status"], "EFI_SECURITY_VIOLATION");
  EXPECT_EQ(loads[1]["status"], "EFI_SUCCESS");
}

TEST(SecurityBoard, MalformedPathsFromTheBoardAreUnclassifiedNotACrash) {
  // A node that claims more bytes than the path has, and a node shorter than its header.
  json board = Board(json::array(
      {Load("images_started", {{"device_path", "02010C00D041030A00000000 0101060000 1C 04081800 000000"}}),
       Load("images_started", {{"device_path", "02010C00D041030A00000000 01010200 7FFF0400"}})}));
  sim::Scenario scenario(&board);
  json report = scenario.Run();
  for (const auto& l : report["security"]["image_loads"]) {
    EXPECT_EQ(l["origin_class"], 0) << l.dump();
    EXPECT_EQ(l["status"], "EFI_ACCESS_DENIED") << l.dump();  // before end of DXE, and not remembered
    // The path text keeps the marker, so the report shows that the path could not be parsed to its
    // end.
    EXPECT_NE(l["device_path"].get<std::string>().find("<malformed>"), std::string::npos);
  }
  EXPECT_TRUE(report["security"]["deferred_images"].empty());
}

TEST(SecurityBoard, BadSectionNamesThePath) {
  json board = Board(json::array());
  board["security"]["volumes"][0]["length"] = 0;
  // The error must come from the constructor, before anything is booted, so Run is not called.
  EXPECT_THROW(sim::Scenario s(&board), sim::BoardError);
  json board2 = Board(json::array());
  // The node claims a length of 2, less than its own 4-byte header.
  board2["security"]["disks"][0]["device_path"] = "01 01 02 00";
  try {
    sim::Scenario s(&board2);
    FAIL() << "accepted a malformed disk path";
  } catch (const sim::BoardError& e) {
    // The path is a JSON pointer to the offending value, including the array index, so a board
    // author can find the entry among several disks.
    EXPECT_EQ(e.Path(), "/security/disks/0/device_path");
  }
}

}  // namespace
