// Boards that install a well-known GUID with fewer bytes than its structure: for every
// GUID the project defines, as a protocol, a configuration table and a GUID HOB, a
// one-byte value is a board error naming the place or a clean run, never a crash; and
// the loader's rules themselves at their boundaries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/board/BoardJson.h"
#include "sim/board/BoardSection.h"
#include "sim/board/KnownStructures.h"
#include "sim/boot/Scenario.h"
#include "uefi/All.h"
#include "uefi/Protocol/DevicePathToText.h"

namespace {

using nlohmann::json;
using sim::board::GuidUse;
using sim::board::StructureForm;

struct NamedGuid {
  const char* name;
  const EFI_GUID* guid;
};

// Every GUID defined in uefi/, collected from the headers when the build is configured.
const NamedGuid kAllGuids[] = {
#include "AllKnownGuids.inc"
};

void PrintTo(const NamedGuid& g, std::ostream* os) { *os << g.name; }

struct Place {
  GuidUse use;
  const char* path;
};
const Place kPlaces[] = {{GuidUse::kProtocol, "/protocols/0"},
                         {GuidUse::kConfigTable, "/config_tables/0"},
                         {GuidUse::kGuidHob, "/hobs/0"}};

json OneByteValue(GuidUse use, const std::string& guid) {
  switch (use) {
    case GuidUse::kProtocol:
      return {{"protocols", json::array({{{"guid", guid}, {"u8", 1}}})}};
    case GuidUse::kConfigTable:
      return {{"config_tables", json::array({{{"guid", guid}, {"u8", 1}}})}};
    case GuidUse::kGuidHob:
      break;
  }
  return {{"hobs", json::array({{{"type", "guid"}, {"guid", guid}, {"u8", 1}}})}};
}

class OneByteBoard : public ::testing::TestWithParam<NamedGuid> {};

TEST_P(OneByteBoard, IsABoardErrorNamingThePlaceOrACleanRun) {
  const EFI_GUID& guid = *GetParam().guid;
  for (const Place& place : kPlaces) {
    SCOPED_TRACE(place.path);
    json board = OneByteValue(place.use, sim::GuidText(guid));
    // Refused exactly where the loader knows a structure that one byte cannot hold.
    const sim::board::StructureRule rule = sim::board::RuleFor(guid, place.use);
    const bool structured = rule.form != StructureForm::kNone && !(rule.form == StructureForm::kFixed && rule.size <= 1);
    try {
      sim::Scenario scenario(&board);
      json report = scenario.Run();
      EXPECT_FALSE(structured) << "a one-byte value was taken for a structure";
      EXPECT_TRUE(report.contains("images"));
    } catch (const sim::BoardError& e) {
      EXPECT_TRUE(structured) << e.what();
      EXPECT_EQ(e.Path(), place.path) << e.what();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllKnownGuids, OneByteBoard, ::testing::ValuesIn(kAllGuids),
                         [](const ::testing::TestParamInfo<NamedGuid>& i) { return std::string(i.param.name); });

// Every row of the loader's table names a GUID the project defines, under its own name.
TEST(KnownStructures, RowsNameDefinedGuids) {
  for (const auto& k : sim::board::KnownStructures()) {
    bool found = false;
    for (const NamedGuid& g : kAllGuids) found |= std::string(g.name) == k.name && *g.guid == k.guid;
    EXPECT_TRUE(found) << k.name;
  }
}

void Check(const EFI_GUID& guid, GuidUse use, const std::vector<uint8_t>& data) {
  sim::board::CheckKnownStructure(guid, use, data, true, "/here");
}

// A fixed structure is taken at its size and refused one byte short, naming the place.
TEST(KnownStructures, AFixedStructureIsRefusedOneByteShort) {
  for (const auto& k : sim::board::KnownStructures()) {
    for (const Place& place : kPlaces) {
      const sim::board::StructureRule rule = sim::board::RuleFor(k.guid, place.use);
      if (rule.form != StructureForm::kFixed) continue;
      SCOPED_TRACE(std::string(k.name) + " " + place.path);
      EXPECT_NO_THROW(Check(k.guid, place.use, std::vector<uint8_t>(rule.size)));
      try {
        Check(k.guid, place.use, std::vector<uint8_t>(rule.size - 1));
        ADD_FAILURE() << "taken one byte short";
      } catch (const sim::BoardError& e) {
        EXPECT_EQ(e.Path(), "/here");
      }
      EXPECT_THROW(sim::board::CheckKnownStructure(k.guid, place.use, {}, false, "/here"), sim::BoardError);
    }
  }
}

struct FormCase {
  const char* name;
  const EFI_GUID* guid;
  GuidUse use;
  std::vector<uint8_t> bytes;
  bool taken;
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> GuidHob(const EFI_GUID& guid, size_t data_size) {
  const UINT16 length = (UINT16)(sizeof(EFI_HOB_GUID_TYPE) + data_size);
  std::vector<uint8_t> hob = {0x04, 0x00, (uint8_t)length, (uint8_t)(length >> 8), 0, 0, 0, 0};
  const auto* g = reinterpret_cast<const uint8_t*>(&guid);
  hob.insert(hob.end(), g, g + sizeof guid);
  hob.resize(length, 0);
  return hob;
}
std::vector<uint8_t> Join(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
const std::vector<uint8_t> kEndHob = {0xFF, 0xFF, 8, 0, 0, 0, 0, 0};

class StructureForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(StructureForms, TakeExactlyWhatLiesInsideTheBytes) {
  const FormCase& c = GetParam();
  if (c.taken) {
    EXPECT_NO_THROW(Check(*c.guid, c.use, c.bytes));
  } else {
    EXPECT_THROW(Check(*c.guid, c.use, c.bytes), sim::BoardError);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StructureForms,
    ::testing::Values(
        FormCase{"DevicePathEndNode", &gEfiDevicePathProtocolGuid, GuidUse::kProtocol, {0x7F, 0xFF, 4, 0}, true},
        FormCase{"DevicePathNodeThenEnd", &gEfiDevicePathProtocolGuid, GuidUse::kProtocol,
                 {1, 1, 6, 0, 0, 0, 0x7F, 0xFF, 4, 0}, true},
        FormCase{"DevicePathWithoutEnd", &gEfiDevicePathProtocolGuid, GuidUse::kProtocol, {1, 1, 6, 0, 0, 0}, false},
        FormCase{"DevicePathNodePastTheBytes", &gEfiDevicePathProtocolGuid, GuidUse::kProtocol,
                 {1, 1, 12, 0, 0x7F, 0xFF, 4, 0}, false},
        FormCase{"DevicePathZeroLengthNode", &gEfiLoadedImageDevicePathProtocolGuid, GuidUse::kProtocol,
                 {1, 1, 0, 0, 0x7F, 0xFF, 4, 0}, false},
        FormCase{"HobListEndAlone", &gEfiHobListGuid, GuidUse::kConfigTable, kEndHob, true},
        FormCase{"HobListWithAHob", &gEfiHobListGuid, GuidUse::kConfigTable,
                 Join({0x06, 0x00, 16, 0, 0, 0, 0, 0, 36, 16, 0, 0, 0, 0, 0, 0}, kEndHob), true},
        FormCase{"HobListWithoutEnd", &gEfiHobListGuid, GuidUse::kConfigTable, {0x06, 0x00, 8, 0, 0, 0, 0, 0}, false},
        FormCase{"HobListLengthPastTheBytes", &gEfiHobListGuid, GuidUse::kConfigTable,
                 Join({0x06, 0x00, 32, 0, 0, 0, 0, 0}, kEndHob), false},
        FormCase{"HobListWithAShortKnownGuidHob", &gEfiHobListGuid, GuidUse::kConfigTable,
                 Join(GuidHob(gThunderboltConfigHobGuid, 8), kEndHob), false},
        FormCase{"HobListWithAFullKnownGuidHob", &gEfiHobListGuid, GuidUse::kConfigTable,
                 Join(GuidHob(gThunderboltConfigHobGuid, sizeof(TBT_CONFIG_HOB_DATA)), kEndHob), true}),
    [](const ::testing::TestParamInfo<FormCase>& i) { return std::string(i.param.name); });

// Raw HOB bytes are checked for the GUID HOBs that lie inside them.
TEST(KnownStructures, RawHobBytesHoldingAShortKnownGuidHobAreRefused) {
  json board = {{"hobs", json::array({{{"type", "raw"}, {"hex", sim::board::ToHex(GuidHob(gCacheInfoHobGuid, 1).data(), 25)}}})}};
  try {
    sim::Scenario scenario(&board);
    ADD_FAILURE() << "taken";
  } catch (const sim::BoardError& e) {
    EXPECT_EQ(e.Path(), "/hobs/0/hex (the HOB at byte 0)") << e.what();
  }
  // A raw HOB whose length runs past its bytes is left to the walk, as before.
  json odd = {{"hobs", json::array({{{"type", "raw"}, {"hex", "0300 0900 00000000 AA"}}})}};
  EXPECT_NO_THROW(sim::Scenario{&odd});
}

}  // namespace
