/*
 * Checks the configuration table array that the system table points to: its content at start, how
 * InstallConfigurationTable adds, replaces and deletes entries, and how the array grows. The tests
 * read the array through st and compare it with lookups through p.Tables(). The scripted test also
 * checks the system table checksum after each step, so a change to the table must leave a fresh
 * CRC behind.
 */
#include <cstring>
#include <vector>

#include "sim/dxe/Crc32.h"
#include "tests/sim/TestSupport.h"

namespace simtest {
namespace {

class ConfigTablesTest : public PlatformTest {
 protected:
  // Works on a copy because the checksum is defined with its own field set to zero, and the live
  // table must stay as it is.
  bool SystemTableCrcValid() {
    EFI_SYSTEM_TABLE copy = *st;
    copy.Hdr.CRC32 = 0;
    return sim::Crc32(&copy, st->Hdr.HeaderSize) == st->Hdr.CRC32;
  }
  std::vector<EFI_GUID> Guids() {
    std::vector<EFI_GUID> v;
    for (UINTN i = 0; i < st->NumberOfTableEntries; ++i) v.push_back(st->ConfigurationTable[i].VendorGuid);
    return v;
  }
};

TEST_F(ConfigTablesTest, StartsWithTheDxeServicesTable) {
  ASSERT_EQ(st->NumberOfTableEntries, 1u);
  EXPECT_TRUE(st->ConfigurationTable[0].VendorGuid == gEfiDxeServicesTableGuid);
  auto* ds = static_cast<EFI_DXE_SERVICES*>(st->ConfigurationTable[0].VendorTable);
  EXPECT_EQ(ds->Hdr.Signature, DXE_SERVICES_SIGNATURE);
  EXPECT_EQ(ds, p.DxeServices());
  EXPECT_TRUE(p.Memory().InArena(st->ConfigurationTable, sizeof(EFI_CONFIGURATION_TABLE)));
  EXPECT_EQ(p.Tables().Find(gEfiHobListGuid), nullptr);  // no HOB list unless a scenario adds one
}

struct Step {
  const EFI_GUID* guid;
  int table;  // index into the fixture's tables; -1 for NULL (delete)
  EFI_STATUS expected;
  std::vector<const EFI_GUID*> after;  // GUIDs after the DXE services entry, in order
};

TEST_F(ConfigTablesTest, AddReplaceAndDeleteKeepTheArrayConsistent) {
  // Only the addresses of these ints matter; they stand for vendor tables and their content is not
  // read here.
  int tables[3] = {};
  const std::vector<Step> steps = {
      {&kGuidA, 0, EFI_SUCCESS, {&kGuidA}},
      {&kGuidB, 1, EFI_SUCCESS, {&kGuidA, &kGuidB}},
      {&kGuidA, 2, EFI_SUCCESS, {&kGuidA, &kGuidB}},  // replace keeps the slot
      {&kGuidC, -1, EFI_NOT_FOUND, {&kGuidA, &kGuidB}},
      {&kGuidA, -1, EFI_SUCCESS, {&kGuidB}},
      {&kGuidA, -1, EFI_NOT_FOUND, {&kGuidB}},
      {&kGuidC, 0, EFI_SUCCESS, {&kGuidB, &kGuidC}},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const Step& s = steps[i];
    EXPECT_EQ(bs->InstallConfigurationTable(s.guid, s.table < 0 ? nullptr : &tables[s.table]), s.expected);
    std::vector<EFI_GUID> g = Guids();
    // The extra one is the DXE services entry, which stays at index 0. This must be an ASSERT
    // because the loop below indexes g up to that size.
    ASSERT_EQ(g.size(), s.after.size() + 1);
    for (size_t k = 0; k < s.after.size(); ++k) EXPECT_TRUE(g[k + 1] == *s.after[k]);
    EXPECT_TRUE(SystemTableCrcValid());
  }
  EXPECT_EQ(p.Tables().Find(kGuidB), &tables[1]);
  EXPECT_EQ(p.Tables().Find(kGuidC), &tables[0]);
  EXPECT_EQ(bs->InstallConfigurationTable(nullptr, &tables[0]), EFI_INVALID_PARAMETER);
}

TEST_F(ConfigTablesTest, GrowsBeyondItsFirstArrayAndSignalsTheTableGroup) {
  int count = 0;
  EFI_EVENT ev = nullptr;
  EFI_GUID watched = kGuidA;
  // The group GUID must differ from the 40 GUIDs installed below, whose Data1 runs from 0x1000 to
  // 0x1027.
  watched.Data1 = 0x77;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count, &watched, &ev), EFI_SUCCESS);
  std::vector<int> tables(40);
  for (int i = 0; i < 40; ++i) {
    EFI_GUID g = kGuidA;
    g.Data1 = 0x1000 + i;
    ASSERT_EQ(bs->InstallConfigurationTable(&g, &tables[i]), EFI_SUCCESS);
  }
  // Installing tables under other GUIDs must not signal this group.
  EXPECT_EQ(count, 0);
  ASSERT_EQ(st->NumberOfTableEntries, 41u);
  for (int i = 0; i < 40; ++i) {
    EFI_GUID g = kGuidA;
    g.Data1 = 0x1000 + i;
    EXPECT_EQ(p.Tables().Find(g), &tables[i]);
  }
  // The 40 new entries plus the DXE services entry make 41, and the whole grown array must still
  // lie in the arena.
  EXPECT_TRUE(p.Memory().InArena(st->ConfigurationTable, 41 * sizeof(EFI_CONFIGURATION_TABLE)));
  ASSERT_EQ(bs->InstallConfigurationTable(&watched, &tables[0]), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
  // Deleting a table signals its group just as adding it did, so the count goes from 1 to 2.
  ASSERT_EQ(bs->InstallConfigurationTable(&watched, nullptr), EFI_SUCCESS);
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace simtest
