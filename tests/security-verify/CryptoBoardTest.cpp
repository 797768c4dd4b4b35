// The "crypto" board section through a whole boot: with "verification_ready" the
// security driver verifies the images a script loads (refusing an unsigned one, since a
// missing SecureBoot variable counts as on); without it, or through the script action
// installed later, the loads before stay unchecked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/boot/Scenario.h"

namespace {

using nlohmann::json;

// PciRoot(0x0)/Pci(0x9,0x0): a path on no device, which the driver does not trust.
constexpr const char* kPath = "02010C00D041030A00000000 0101060000 09 7FFF0400";
const std::string kImage = std::string(DXESIM_EFI_DIR) + "/VellmoorBootDriver.efi";

json Load(const std::string& after) {
  return {{"after", after}, {"do", "load_image"}, {"device_path", kPath}, {"file", kImage}};
}

std::vector<std::string> LoadStatuses(const json& report) {
  std::vector<std::string> out;
  for (const auto& a : report["actions"]) {
    if (a.value("do", "") == "load_image") out.push_back(a.value("status", ""));
  }
  return out;
}

json Boot(json board) {
  board["name"] = "crypto-test";
  sim::Scenario scenario(&board, ".");
  return scenario.Run();
}

TEST(CryptoBoard, VerificationReadyAtStartVerifiesScriptedLoads) {
  json report = Boot({{"crypto", {{"verification_ready", true}}},
                     {"script", json::array({Load("images_started"), Load("end_of_dxe")})}});
  EXPECT_EQ(LoadStatuses(report), (std::vector<std::string>{"EFI_ACCESS_DENIED", "EFI_ACCESS_DENIED"}));
  EXPECT_EQ(report["crypto"]["verification_ready_installs"], 1);
  EXPECT_GT(report["crypto"]["hash_calls"].get<int>(), 0);
}

TEST(CryptoBoard, WithoutVerificationReadyNothingIsVerifiedUntilTheAction) {
  json report = Boot({{"script", json::array({Load("end_of_dxe"),
                                             {{"after", "end_of_dxe"}, {"do", "verification_ready"}},
                                             Load("end_of_dxe")})}});
  EXPECT_EQ(LoadStatuses(report), (std::vector<std::string>{"EFI_SUCCESS", "EFI_ACCESS_DENIED"}));
}

TEST(CryptoBoard, UnknownKeyIsABoardError) {
  json board = {{"name", "x"}, {"crypto", {{"verification", true}}}};
  EXPECT_THROW(sim::Scenario(&board, "."), sim::BoardError);
}

}  // namespace
