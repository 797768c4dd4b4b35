// The host readers shared by the command, the board sections and the tests: GUID text,
// the two device-path text forms and the image execution information table view.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/inspect/DevicePathText.h"
#include "sim/inspect/ExecutionInfoTable.h"
#include "sim/inspect/Guid.h"
#include "tests/common/DevicePathBuilder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using testpath::PathBuilder;

constexpr EFI_GUID kGuid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};

TEST(GuidText, RegistryFormInUpperCase) {
  EXPECT_EQ(sim::GuidText(kGuid), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
  EXPECT_EQ(sim::GuidText(EFI_GUID{}), "00000000-0000-0000-0000-000000000000");
}

// The GUID starts at offset 1 of a byte buffer, so the void pointer overload has to work without
// assuming the alignment of an EFI_GUID.
TEST(GuidText, ReadsStoredBytesAtAnyAlignment) {
  uint8_t buffer[17] = {};
  std::memcpy(buffer + 1, &kGuid, sizeof kGuid);
  EXPECT_EQ(sim::GuidText(static_cast<const void*>(buffer + 1)), "8C8CE578-8A3D-4F1C-9935-896185C32DD3");
}

// One device path with the text expected from both readers. The two strings differ wherever the
// load option form is stricter or knows fewer node types.
struct PathCase {
  const char* name;
  Bytes path;
  const char* full;         // DevicePathText
  const char* load_option;  // LoadOptionPathText
};

class PathTextForms : public ::testing::TestWithParam<PathCase> {};

TEST_P(PathTextForms, EachFormNamesWhatItKnows) {
  EXPECT_EQ(sim::DevicePathText(GetParam().path), GetParam().full);
  EXPECT_EQ(sim::LoadOptionPathText(GetParam().path), GetParam().load_option);
}

// The load option form dumps a node it has no name for as Path(type,subtype,data in hex): Pci(2,
// 0) gives 0002 because the function byte is stored before the device byte. It also wants the
// exact node size, so 17 data bytes are dumped where the full form reads a GUID from the first 16.
// For a broken path the full form keeps the nodes read so far and adds <malformed>, while the load
// option form rejects the whole path. An end node of subtype 2 parts two instances there, but is
// an ordinary unnamed node in the full form.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathTextForms,
    ::testing::Values(
        PathCase{"VolumeFile", PathBuilder().Fv(kGuid).FvFile(kGuid).Path(),
                 "Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)/FvFile(8C8CE578-8A3D-4F1C-9935-896185C32DD3)",
                 "Fv(8C8CE578-8A3D-4F1C-9935-896185C32DD3)/FvFile(8C8CE578-8A3D-4F1C-9935-896185C32DD3)"},
        PathCase{"MemoryMapped", PathBuilder().MemMap(0xFF800000, 0xFF87FFFF).Path(),
                 "MemoryMapped(0xB,0xFF800000,0xFF87FFFF)", "MemoryMapped(0xB,0xFF800000,0xFF87FFFF)"},
        PathCase{"PciOnlyInTheFullForm", PathBuilder().PciRoot().Pci(2, 0).Path(), "PciRoot(0x0)/Pci(0x2,0x0)",
                 "Path(2,1,D041030A00000000)/Path(1,1,0002)"},
        PathCase{"LongerVolumeNodeOnlyInTheFullForm", PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP,
                                                                          Bytes(17, 0xAB)).Path(),
                 "Fv(ABABABAB-ABAB-ABAB-ABAB-ABABABABABAB)", "Path(4,7,ABABABABABABABABABABABABABABABABAB)"},
        PathCase{"Instances", PathBuilder().PciRoot().EndInstance().PciRoot(1).Path(), "PciRoot(0x0),PciRoot(0x1)",
                 "Path(2,1,D041030A00000000),Path(2,1,D041030A01000000)"},
        PathCase{"OtherEndSubtypeSeparatesOnlyLoadOptions",
                 PathBuilder().Pci(1, 0).Node(END_DEVICE_PATH_TYPE, 0x02).Pci(2, 0).Path(),
                 "Pci(0x1,0x0)/Path(127,2,)/Pci(0x2,0x0)", "Path(1,1,0001),Path(1,1,0002)"},
        PathCase{"OnlyAnEndNode", PathBuilder().Path(), "End", "<end>"},
        PathCase{"ShortNode", PathBuilder().PciRoot().Raw(1, 1, 2).Bytes(), "PciRoot(0x0)/<malformed>", "<invalid>"},
        PathCase{"NodePastTheEnd", PathBuilder().Pci(1, 0).Raw(1, 1, 40).Bytes(), "Pci(0x1,0x0)/<malformed>",
                 "<invalid>"},
        PathCase{"NoEndNode", PathBuilder().Pci(1, 0).Bytes(), "Pci(0x1,0x0)/<malformed>", "<invalid>"},
        PathCase{"Empty", {}, "/<malformed>", "<invalid>"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The image execution information table --------------------------------------

void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// One record: header, name with its NUL, device path, then `tail` (a signature list or
// anything else); InfoSize covers all of it unless `info_size` says otherwise.
Bytes Record(uint32_t action, const std::u16string& name, const Bytes& path, const Bytes& tail,
             uint32_t info_size = 0) {
  // The 8-byte header holds the action at offset 0 and InfoSize at offset 4. InfoSize is filled in
  // last, once the length of the name, path and tail is known.
  Bytes r(8);
  Put32(r, 0, action);
  // Name characters go in as UTF-16 with the low byte first, with no padding after the name, so
  // the device path may start at an odd multiple of 2.
  for (char16_t c : name) r.insert(r.end(), {uint8_t(c), uint8_t(c >> 8)});
  r.insert(r.end(), {0, 0});
  r.insert(r.end(), path.begin(), path.end());
  r.insert(r.end(), tail.begin(), tail.end());
  Put32(r, 4, info_size ? info_size : uint32_t(r.size()));
  return r;
}

// The table is a 64-bit record count followed by the records back to back; a reader finds the next
// record only through the InfoSize of the one before.
Bytes Table(const std::vector<Bytes>& records) {
  Bytes t(8);
  const uint64_t count = records.size();
  std::memcpy(t.data(), &count, 8);
  for (const auto& r : records) t.insert(t.end(), r.begin(), r.end());
  return t;
}

// An EFI_SIGNATURE_LIST with one entry: owner GUID then `data`; `claimed` replaces
// SignatureSize when set.
Bytes SignatureList(const EFI_GUID& type, const Bytes& data, uint32_t claimed = 0) {
  // The 16 zero bytes behind the list header are the owner GUID of the single entry.
  Bytes l(sizeof(EFI_SIGNATURE_LIST) + 16);
  std::memcpy(l.data(), &type, 16);
  const uint32_t sig_size = claimed ? claimed : uint32_t(16 + data.size());
  // The list size stays true even when `claimed` falsifies the entry size, so a test can break one
  // field at a time. For 3 data bytes the list size is 28 + 16 + 3 = 47 and the entry size 16 + 3
  // = 19.
  Put32(l, 16, uint32_t(sizeof(EFI_SIGNATURE_LIST) + 16 + data.size()));
  Put32(l, 20, 0);
  Put32(l, 24, sig_size);
  l.insert(l.end(), data.begin(), data.end());
  return l;
}

TEST(ExecutionInfoTable, NoTableNoRecords) { EXPECT_TRUE(sim::ReadExecutionInfoTable(nullptr).empty()); }

TEST(ExecutionInfoTable, RecordsInOrderWithNamePathAndSignature) {
  const Bytes path = PathBuilder().PciRoot().Pci(2, 0).Path();
  const Bytes table = Table({Record(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, u"a.efi", path, SignatureList(kGuid, {1, 2, 3})),
                             Record(EFI_IMAGE_EXECUTION_AUTH_UNTESTED, u"", path, {})});
  auto records = sim::ReadExecutionInfoTable(table.data());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].action, EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND);
  EXPECT_EQ(records[0].name, u"a.efi");
  EXPECT_EQ(records[0].device_path, path);
  ASSERT_TRUE(records[0].signature_list.has_value());
  EXPECT_TRUE(records[0].signature_list->SignatureType == kGuid);
  ASSERT_TRUE(records[0].signature_data.has_value());
  // The signature data starts behind the owner GUID, so the 16 zero bytes that SignatureList puts
  // before it are not part of the result.
  EXPECT_EQ(*records[0].signature_data, (Bytes{1, 2, 3}));
  EXPECT_EQ(records[1].action, EFI_IMAGE_EXECUTION_AUTH_UNTESTED);
  EXPECT_EQ(records[1].name, u"");
  EXPECT_EQ(records[1].device_path, path);
  // The second record ends with its device path, and a record without bytes behind the path has no
  // signature list.
  EXPECT_FALSE(records[1].signature_list.has_value());
  EXPECT_FALSE(records[1].signature_data.has_value());
}

// The entry claims 16 + 64 = 80 bytes where the record holds 16 + 2 = 18. The list header is
// complete and is still reported; only the data that would reach past the record is dropped.
TEST(ExecutionInfoTable, SignatureDataClaimedPastTheRecordIsLeftOut) {
  const Bytes path = PathBuilder().Path();
  const Bytes table = Table({Record(1, u"x", path, SignatureList(kGuid, {9, 9}, /*claimed=*/16 + 64))});
  auto records = sim::ReadExecutionInfoTable(table.data());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].signature_list.has_value());
  EXPECT_FALSE(records[0].signature_data.has_value());
}

TEST(ExecutionInfoTable, PathEndsAtAShortNodeOrTheRecordEnd) {
  // The PciRoot node only: the node after it claims less than a node header.
  const Bytes cut = PathBuilder().PciRoot().Raw(HARDWARE_DEVICE_PATH, HW_PCI_DP, 2).Bytes();
  // The table is a temporary that is gone after this statement, so the checks below need records
  // that hold copies and not pointers into it.
  auto records = sim::ReadExecutionInfoTable(Table({Record(1, u"n", cut, {})}).data());
  ASSERT_EQ(records.size(), 1u);
  // The expected value uses Bytes() and not Path(): the reader returns the nodes it could read and
  // adds no end node to close them.
  EXPECT_EQ(records[0].device_path, PathBuilder().PciRoot().Bytes());
}

TEST(ExecutionInfoTable, ReadingStopsAtARecordTooSmallForItsHeader) {
  const Bytes path = PathBuilder().Path();
  Bytes bad = Record(2, u"bad", path, {});
  // An InfoSize of 4 is less than the 8-byte record header. With no usable size the start of the
  // third record is unknown, so reading ends there and keeps what came before.
  Put32(bad, 4, 4);
  auto records = sim::ReadExecutionInfoTable(Table({Record(1, u"ok", path, {}), bad, Record(3, u"after", path, {})}).data());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, u"ok");
}

}  // namespace
