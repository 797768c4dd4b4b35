// Device path helpers the security driver relies on: size and validity with a bounded
// walk, copies, the last node and node creation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/DevicePathLib.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "tests/common/DevicePathBuilder.h"

namespace {

using testpath::AsPath;
using testpath::PathBuilder;

// Pool services over the C heap. A request for zero bytes still takes one, because malloc(0) may
// return null, and that would be reported here as out of resources.
EFI_STATUS EFIAPI MallocPool(EFI_MEMORY_TYPE, UINTN Size, VOID** Buffer) {
  *Buffer = std::malloc(Size ? Size : 1);
  return *Buffer ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
}
EFI_STATUS EFIAPI MallocFree(VOID* Buffer) {
  std::free(Buffer);
  return EFI_SUCCESS;
}

class DevicePathLibTest : public ::testing::Test {
 protected:
  // Only the two pool entries are filled in. The rest of bs_ stays zero, so a helper that called
  // another boot service would jump through a null pointer.
  void SetUp() override {
    bs_.AllocatePool = MallocPool;
    bs_.FreePool = MallocFree;
    gBS = &bs_;
  }
  // gBS is global while bs_ dies with the fixture, so the pointer must not outlive the test.
  void TearDown() override { gBS = nullptr; }
  EFI_BOOT_SERVICES bs_{};
};

constexpr EFI_GUID kFv = {0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};

struct SizeCase {
  const char* name;
  std::vector<uint8_t> bytes;
  size_t size;  // 0: not valid
};

class DevicePathSizeTest : public DevicePathLibTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DevicePathSizeTest, SizeIsZeroExactlyWhenThePathIsNotValid) {
  const SizeCase& c = GetParam();
  std::vector<uint8_t> bytes = c.bytes;
  // The slack keeps a walk that steps past a malformed node inside the buffer. Its zeros read as a
  // node of length 0, so they can never supply the end node that a case lacks.
  bytes.resize(bytes.size() + 64, 0);  // readable slack after the path
  EXPECT_EQ(GetDevicePathSize(AsPath(bytes)), c.size);
  // Size and validity must agree in both directions: a nonzero size for a valid path, and zero for
  // an invalid one.
  EXPECT_EQ(IsDevicePathValid(AsPath(bytes), 0) == TRUE, c.size != 0);
  EFI_DEVICE_PATH_PROTOCOL* copy = DuplicateDevicePath(AsPath(bytes));
  if (c.size == 0) {
    EXPECT_EQ(copy, nullptr);
  } else {
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(std::memcmp(copy, bytes.data(), c.size), 0);
    FreePool(copy);
  }
}

std::vector<uint8_t> LongPath() {
  // More than MAX_DEVICE_PATH_SIZE bytes of well-formed nodes, then an end node.
  PathBuilder b;
  // Each node is a 4-byte header and 0xFC bytes of body, 0x100 in all. 0x10000 / 0x100 + 1 = 257
  // nodes make 65792 bytes, so the end node lies beyond 0x10000 and only the bound on the walk
  // rejects the path.
  for (int i = 0; i < 0x10000 / 0x100 + 1; ++i) b.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, std::vector<uint8_t>(0xFC));
  return b.Path();
}

// Sizes are sums of node lengths. In PciFile the file node takes 16: a 4-byte header and six
// UTF-16 units, terminator included, which gives 38 for the path. An end-of-instance node counts
// as 4 bytes and the walk goes on. The two bad-length cases have a proper end node after them, so
// the length alone makes them invalid.
INSTANTIATE_TEST_SUITE_P(
    Paths, DevicePathSizeTest,
    ::testing::Values(
        SizeCase{"EndOnly", PathBuilder().Path(), 4},
        SizeCase{"PciFile", PathBuilder().PciRoot().Pci(2, 0).File(u"a.efi").Path(), 12 + 6 + 16 + 4},
        SizeCase{"EndInstanceInside", PathBuilder().Fv(kFv).EndInstance().Fv(kFv).Path(), 20 + 4 + 20 + 4},
        SizeCase{"NodeShorterThanHeader", PathBuilder().Raw(1, 1, 3).End().Bytes(), 0},
        SizeCase{"ZeroLengthNode", PathBuilder().Raw(1, 1, 0).End().Bytes(), 0},
        SizeCase{"EndNodeWithBody", PathBuilder().Raw(0x7F, 0xFF, 8, {0, 0, 0, 0}).Bytes(), 0},
        SizeCase{"NoEndWithinBound", std::vector<uint8_t>(LongPath()), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevicePathLibTest, NullPathHasNoSizeAndNoCopy) {
  EXPECT_EQ(GetDevicePathSize(nullptr), 0u);
  EXPECT_EQ(DuplicateDevicePath(nullptr), nullptr);
}

TEST_F(DevicePathLibTest, LastNodeIsTheOneBeforeTheFirstEndNode) {
  // The root node takes 12 bytes, so the volume node starts at offset 12. The file node after the
  // instance end is ignored, unlike in the size, which counts all instances.
  auto p = PathBuilder().PciRoot().Fv(kFv).EndInstance().File(u"x").Path();
  const EFI_DEVICE_PATH_PROTOCOL* last = GetLastDevicePathNode(AsPath(p));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(last), p.data() + 12);
  EXPECT_TRUE(IsDevicePathNodeType(last, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP));

  auto end_only = PathBuilder().Path();
  EXPECT_EQ(GetLastDevicePathNode(AsPath(end_only)), nullptr);
  // The volume node before the bad one is well formed, yet it is not given as a partial answer.
  auto broken = PathBuilder().Fv(kFv).Raw(4, 4, 2).End().Bytes();
  EXPECT_EQ(GetLastDevicePathNode(AsPath(broken)), nullptr);
}

TEST_F(DevicePathLibTest, CreateDeviceNodeFillsTheHeaderAndZeroesTheBody) {
  EFI_DEVICE_PATH_PROTOCOL* node = CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 20);
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(IsDevicePathNodeType(node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP));
  EXPECT_EQ(DevicePathNodeLength(node), 20u);
  // The length of 20 includes the 4-byte header, which leaves 16 bytes of body. malloc does not
  // promise zeros, so the library has to clear them.
  const auto* body = reinterpret_cast<const uint8_t*>(node) + 4;
  EXPECT_EQ(std::vector<uint8_t>(body, body + 16), std::vector<uint8_t>(16, 0));
  FreePool(node);
  // Three bytes cannot hold the header, so no node is made.
  EXPECT_EQ(CreateDeviceNode(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, 3), nullptr);
}

struct NodeReadCase {
  const char* name;
  std::vector<uint8_t> bytes;  // the whole view
  size_t start;                // where the reader stands
  bool read;
  // These last fields are compared only when read is true; the refused cases leave them zero.
  uint8_t type;
  uint8_t subtype;
  size_t length;
};

class ReadDevicePathNodeTest : public ::testing::TestWithParam<NodeReadCase> {};

TEST_P(ReadDevicePathNodeTest, TakesAWholeNodeOrLeavesTheReaderWhereItWas) {
  const NodeReadCase& c = GetParam();
  ByteReader reader(ByteView(c.bytes.data(), c.bytes.size()));
  ASSERT_TRUE(reader.Skip(c.start));
  DevicePathNodeView node;
  ASSERT_EQ(ReadDevicePathNode(reader, &node) != FALSE, c.read);
  if (!c.read) {
    // A refusal must not consume even the header.
    EXPECT_EQ(reader.Offset(), c.start);
    return;
  }
  EXPECT_EQ(node.Type, c.type);
  EXPECT_EQ(node.SubType, c.subtype);
  EXPECT_EQ(node.Bytes.Size(), c.length);
  // The view points into the caller's bytes, so it is valid only as long as they are.
  EXPECT_EQ(node.Bytes.Data(), c.bytes.data() + c.start);
  EXPECT_EQ(reader.Offset(), c.start + c.length);
}

// The bounds are tested from both sides: a length of 6 in a 6-byte view is read, while a length of
// 9 in an 8-byte view (header and four bytes) is refused. In NodeWithSlackAfter the zero-length
// node that follows does no harm, since one call looks at one node only.
INSTANTIATE_TEST_SUITE_P(
    Nodes, ReadDevicePathNodeTest,
    ::testing::Values(
        NodeReadCase{"NodeFillingTheView", PathBuilder().Pci(2, 1).Bytes(), 0, true, HARDWARE_DEVICE_PATH, HW_PCI_DP, 6},
        NodeReadCase{"SecondNode", PathBuilder().Pci(2, 1).End().Bytes(), 6, true, END_DEVICE_PATH_TYPE,
                     END_ENTIRE_DEVICE_PATH_SUBTYPE, 4},
        NodeReadCase{"NodeWithSlackAfter", PathBuilder().Fv(kFv).Raw(1, 1, 0).Bytes(), 0, true, MEDIA_DEVICE_PATH,
                     MEDIA_PIWG_FW_VOL_DP, 20},
        NodeReadCase{"HeaderCutByTheEnd", {0x04, 0x04, 0x08}, 0, false},
        NodeReadCase{"NothingLeft", PathBuilder().End().Bytes(), 4, false},
        NodeReadCase{"LengthBelowAHeader", PathBuilder().Raw(1, 1, 3, {0, 0, 0}).Bytes(), 0, false},
        NodeReadCase{"ZeroLength", PathBuilder().Raw(1, 1, 0, {0, 0, 0, 0}).Bytes(), 0, false},
        NodeReadCase{"LengthPastTheView", PathBuilder().Raw(4, 4, 9, {0, 0, 0, 0}).Bytes(), 0, false},
        NodeReadCase{"LengthFarPastTheView", PathBuilder().Raw(4, 4, 0xFFFF, {0, 0}).Bytes(), 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Both nodes have the end type and differ only in subtype. A walk that stopped on IsEndType would
// lose the instances after the first; IsEnd holds only for the end of the whole path.
TEST(DevicePathNodeView, EndOfInstanceAndEndOfPathAreToldApart) {
  auto bytes = PathBuilder().EndInstance().End().Bytes();
  ByteReader reader(ByteView(bytes.data(), bytes.size()));
  DevicePathNodeView node;
  ASSERT_TRUE(ReadDevicePathNode(reader, &node));
  EXPECT_TRUE(node.IsEndType());
  EXPECT_FALSE(node.IsEnd());
  ASSERT_TRUE(ReadDevicePathNode(reader, &node));
  EXPECT_TRUE(node.IsEndType());
  EXPECT_TRUE(node.IsEnd());
  EXPECT_TRUE(reader.AtEnd());
}

}  // namespace
