// The image execution information table: appending records, the duplicate rule, names
// and device paths as stored, signature lists, certificate lists from the crypto
// service, and what an allocation failure leaves.
#include "support/MemoryLib.h"
#include "support/UefiLib.h"
#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

const std::vector<uint8_t> kPathA = testpath::PathBuilder().PciRoot().Pci(2, 0).File(u"a.efi").Path();
const std::vector<uint8_t> kPathB = testpath::PathBuilder().PciRoot().Pci(3, 0).File(u"a.efi").Path();

class ExecutionInfoTest : public DriverTest {
 protected:
  struct List {
    EFI_SIGNATURE_LIST* list = nullptr;
    UINTN size = 0;
    ~List() {
      if (list) FreePool(list);
    }
  };
  void Make(List& l, const Bytes& data, const EFI_GUID& type = gEfiCertSha256Guid) {
    ASSERT_EQ(CreateSignatureList(data.data(), data.size(), &type, &l.list, &l.size), EFI_SUCCESS);
  }
  void Add(UINT32 action, const char16_t* name, const std::vector<uint8_t>& path, const List* l) {
    AddImageExecutionInfo(action, name, testpath::AsPath(path), l ? l->list : nullptr, l ? l->size : 0);
  }
};

TEST_F(ExecutionInfoTest, SignatureListLayout) {
  List l;
  Make(l, Bytes(32, 0xC4));
  ASSERT_EQ(l.size, 76u);
  const auto* b = reinterpret_cast<const uint8_t*>(l.list);
  EXPECT_EQ(l.list->SignatureListSize, 76u);
  EXPECT_EQ(l.list->SignatureHeaderSize, 0u);
  EXPECT_EQ(l.list->SignatureSize, 48u);
  EXPECT_EQ(Bytes(b + 28, b + 44), Bytes(16, 0));
  EXPECT_EQ(Bytes(b + 44, b + 76), Bytes(32, 0xC4));
}

TEST_F(ExecutionInfoTest, RecordsAppendAndDuplicatesAreDropped) {
  List digest, other;
  Make(digest, Bytes(32, 1));
  Make(other, Bytes(32, 2));
  Add(1, u"img", kPathA, &digest);
  Add(1, u"img", kPathB, &digest);    // same name and list, other path: a duplicate
  Add(1, u"img", kPathA, &other);     // another list
  Add(1, u"other", kPathA, &digest);  // another name
  Add(3, u"img", kPathA, nullptr);    // no list: always appended
  Add(3, u"img", kPathA, nullptr);
  auto r = TableRecords();
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].name, u"img");
  EXPECT_EQ(r[0].device_path, kPathA);
  EXPECT_EQ(r[0].signature_data, Bytes(32, 1));
  EXPECT_EQ(r[1].signature_data, Bytes(32, 2));
  EXPECT_EQ(r[2].name, u"other");
  EXPECT_FALSE(r[3].has_signature);
  EXPECT_FALSE(r[4].has_signature);
}

TEST_F(ExecutionInfoTest, DuplicateCheckReadsOnlyTheListPassed) {
  List full;
  Make(full, Bytes(100, 7));
  Add(1, u"img", kPathA, &full);
  // The same header, cut short: its SignatureSize claims more than the 60 bytes given.
  Bytes cut(reinterpret_cast<const uint8_t*>(full.list), reinterpret_cast<const uint8_t*>(full.list) + 60);
  AddImageExecutionInfo(1, u"img", testpath::AsPath(kPathA), reinterpret_cast<const EFI_SIGNATURE_LIST*>(cut.data()),
                        cut.size());
  // The second record holds the cut list as given (so it is counted, not parsed).
  auto* table = static_cast<const uint8_t*>(platform.Tables().Find(gEfiImageSecurityDatabaseGuid));
  ASSERT_NE(table, nullptr);
  UINT64 count;
  std::memcpy(&count, table, 8);
  EXPECT_EQ(count, 2u) << "not a duplicate of the whole list";
}

TEST_F(ExecutionInfoTest, NullNameAndNoPath) {
  Add(1, nullptr, kPathA, nullptr);
  AddImageExecutionInfo(1, u"x", nullptr, nullptr, 0);
  auto r = TableRecords();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, u"");
  EXPECT_EQ(r[0].device_path, kPathA);
}

TEST_F(ExecutionInfoTest, PathStoredUpToAShortNode) {
  for (uint16_t bad_length : {0, 1, 3}) {
    auto path = testpath::PathBuilder().PciRoot().Raw(HARDWARE_DEVICE_PATH, HW_PCI_DP, bad_length).Path();
    platform.Tables().InstallConfigurationTable(&gEfiImageSecurityDatabaseGuid, nullptr);
    Add(1, u"n", path, nullptr);
    auto* table = static_cast<const uint8_t*>(platform.Tables().Find(gEfiImageSecurityDatabaseGuid));
    ASSERT_NE(table, nullptr);
    UINT32 info_size;
    std::memcpy(&info_size, table + 12, 4);
    EXPECT_EQ(info_size, 8u + 4u + 12u) << "only the PciRoot node, no end node; length " << bad_length;
  }
}

// Whether the table being replaced is still allocated when the new one is installed.
struct TableWatch {
  sim::Platform* platform;
  const void* old_table;
  int installs = 0;
  bool old_live_at_install = false;
};
VOID EFIAPI OnTableInstalled(EFI_EVENT, VOID* context) {
  auto* w = static_cast<TableWatch*>(context);
  w->installs++;
  w->old_live_at_install = w->platform->Memory().FindPoolBlock(w->old_table).has_value();
}

TEST_F(ExecutionInfoTest, OldTableFreedOnlyOnceTheNewOneIsInstalled) {
  Add(1, u"a", kPathA, nullptr);
  TableWatch w{&platform, platform.Tables().Find(gEfiImageSecurityDatabaseGuid)};
  ASSERT_NE(w.old_table, nullptr);
  EFI_EVENT event = nullptr;
  ASSERT_EQ(gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnTableInstalled, &w,
                               &gEfiImageSecurityDatabaseGuid, &event),
            EFI_SUCCESS);
  Add(1, u"b", kPathA, nullptr);
  gBS->CloseEvent(event);
  EXPECT_EQ(w.installs, 1);
  EXPECT_TRUE(w.old_live_at_install);
  EXPECT_NE(platform.Tables().Find(gEfiImageSecurityDatabaseGuid), w.old_table);
  EXPECT_FALSE(platform.Memory().FindPoolBlock(w.old_table).has_value()) << "the old table is freed afterwards";
  EXPECT_EQ(TableRecords().size(), 2u);
}

// A table under the GUID that this driver did not install: 16 bytes whose count and
// record size claim far more. It is not read (its claims cannot be bounded) nor freed;
// the driver's own table, with only its own record, takes its place.
TEST_F(ExecutionInfoTest, TableNotInstalledByTheDriverIsNotRead) {
  auto* foreign = static_cast<uint8_t*>(platform.Memory().AllocateInternal(EfiRuntimeServicesData, 16));
  ASSERT_NE(foreign, nullptr);
  const UINTN count = 2;
  const EFI_IMAGE_EXECUTION_INFO record = {1, 0xFFF0};
  std::memcpy(foreign, &count, sizeof count);
  std::memcpy(foreign + 8, &record, sizeof record);
  platform.Tables().InstallConfigurationTable(&gEfiImageSecurityDatabaseGuid, foreign);

  List digest;
  Make(digest, Bytes(32, 1));
  Add(1, u"img", kPathA, &digest);
  EXPECT_NE(platform.Tables().Find(gEfiImageSecurityDatabaseGuid), foreign);
  EXPECT_TRUE(platform.Memory().FindPoolBlock(foreign).has_value());
  auto r = TableRecords();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].name, u"img");
  EXPECT_EQ(r[0].signature_data, Bytes(32, 1));

  // The driver's own table goes on growing, with the duplicate rule over its records.
  Add(1, u"img", kPathB, &digest);
  Add(3, u"next", kPathB, nullptr);
  r = TableRecords();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].name, u"next");
}

TEST_F(ExecutionInfoTest, AllocationFailureKeepsTheTable) {
  Add(1, u"a", kPathA, nullptr);
  const void* before = platform.Tables().Find(gEfiImageSecurityDatabaseGuid);
  platform.Memory().FailNextAllocations(1);
  Add(1, u"b", kPathA, nullptr);
  EXPECT_EQ(platform.Tables().Find(gEfiImageSecurityDatabaseGuid), before);
  EXPECT_EQ(TableRecords().size(), 1u);
}

TEST_F(ExecutionInfoTest, CertificateListEntriesInsideTheListOnly) {
  Bytes c1(100, 0x11), c2(50, 0x22);
  Bytes list(1 + 12 * 2);
  list[0] = 3;  // says three, holds two
  CRYPTO_CERT_LIST_ENTRY e1{100, (UINT64)(uintptr_t)c1.data()}, e2{50, (UINT64)(uintptr_t)c2.data()};
  std::memcpy(&list[1], &e1, 12);
  std::memcpy(&list[13], &e2, 12);
  list.resize(1 + 12 * 2 + 11, 0xFF);  // a partial third entry
  RecordCertificateList(list.data(), list.size(), 9, u"n", testpath::AsPath(kPathA));
  auto r = TableRecords();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].action, 9u);
  EXPECT_TRUE(std::memcmp(&r[0].signature_type, &gEfiCertX509Guid, 16) == 0);
  EXPECT_EQ(r[0].signature_data, c1);
  EXPECT_EQ(r[1].signature_data, c2);
}

}  // namespace
}  // namespace verifytest
