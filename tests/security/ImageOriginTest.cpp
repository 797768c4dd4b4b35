// Image origins and trusted firmware volumes: the node rule table for every node kind,
// trust through descriptors, parent handles and FV HOBs, the descriptor table in both
// forms, and the malformed paths, tables and cycles that must end as "not trusted".
#include "sim/services/fvb/FvbModel.h"
#include "sim/services/security/SecurityModels.h"
#include "sim/services/storage/Storage.h"
#include "tests/security/SecurityFixture.h"

namespace sectest {
namespace {

// Checks which origin class the driver gives an image path. In the case tables 1 goes with trusted
// firmware volumes and embedded ROMs, 2 with add-in card ROMs, 3 with removable media and the
// network, 4 with a fixed disk, and 0 with everything that earns no class. A typical test puts
// descriptors and HOBs in place, starts the driver, adds volumes before or after that, and then
// classifies a path. OriginBoard owns the simulated hardware; tests either take its full board or
// set up a smaller one, so that a single source of trust decides the result.
constexpr EFI_GUID Guid(uint32_t n) { return {n, 0x5EC5, 0x4A11, {0x80, 0, 0, 0, 0, 0, 0, uint8_t(n)}}; }
const EFI_GUID kFvA = Guid(0xA);    // trusted by descriptor
const EFI_GUID kFvU = Guid(0x0B);   // described, not trusted
const EFI_GUID kFvB = Guid(0xBB);   // nested in A: Fv(A)/Fv(B)
const EFI_GUID kFvZ = Guid(0x22);   // no volume
const EFI_GUID kFile = Guid(0xF1);
// The bases lie 16 MiB apart and each volume is 1 MiB long, so no address falls into two described
// ranges. kBaseM belongs to Guid(0x3), which is reached by address, not by name.
constexpr uint64_t kBaseA = 0xFF000000, kBaseU = 0xFE000000, kBaseM = 0xFD000000;
constexpr uint32_t kLen = 0x100000;

std::vector<uint8_t> LongPathWithoutEnd() {
  PathBuilder b;
  b.Fv(kFvA).FvFile(kFile);
  // Each node is 0xFC data bytes plus the 4-byte header, 256 bytes in all, so 300 of them put the
  // end node 76,800 bytes beyond the file node. Every node is well formed; only the distance to
  // the end makes the path unacceptable.
  for (int i = 0; i < 300; ++i) b.Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, std::vector<uint8_t>(0xFC));
  return b.End().Bytes();
}

// A board with every kind of origin on it.
class OriginBoard : public SecurityDriverTest {
 protected:
  // Tests call this before StartDriver, because the descriptor table travels in a HOB. The order
  // of the Volume calls matters too: volumes_[0] is A and volumes_[1] is U, and the parent handle
  // test picks them by index.
  void BuildBoard() {
    table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted},
                                          {kFvU, kBaseU, kLen, 0},
                                          {Guid(0x3), kBaseM, kLen, sim::kFvDescriptorTrusted}});
    hobs.AddRaw(table_.data(), table_.size());
    Volume(kFvA, kBaseA, sim::FvNamePath(kFvA));
    Volume(kFvU, kBaseU, sim::FvNamePath(kFvU));
    // No descriptor covers 0xFC000000, so B has no trust of its own; the nested case expects class
    // 1 because its path runs through A.
    Volume(kFvB, 0xFC000000, PathBuilder().Fv(kFvA).Fv(kFvB).Path());
    // This volume's path is an address range instead of a name, which exercises descriptor
    // matching by address.
    Volume(Guid(0x3), kBaseM, sim::MemoryMappedPath(kBaseM, kLen));

    usb_ = std::make_unique<sim::Disk>(platform, sim::DiskConfig{.path = PathBuilder().PciRoot().Pci(0x14, 0).Usb(3).Path(),
                                                                .removable = true});
    sata_ = std::make_unique<sim::Disk>(platform, sim::DiskConfig{.path = PathBuilder().PciRoot().Pci(0x17, 0).Sata(0).Path()});
    // Only the second block I/O protocol is present here, so a lookup that asked for the first one
    // alone would find no disk and give 0 instead of 3.
    nvme2_ = std::make_unique<sim::Disk>(platform, sim::DiskConfig{.path = PathBuilder().PciRoot().Pci(0x1D, 0).Usb(1).Path(),
                                                                  .removable = true,
                                                                  .block_io = false,
                                                                  .block_io2 = true});
    embedded_ = std::make_unique<sim::PciIoDevice>(platform, PathBuilder().PciRoot().Pci(2, 0).Path(), true);
    addin_ = std::make_unique<sim::PciIoDevice>(platform, PathBuilder().PciRoot().Pci(3, 0).Path(), false);
    // The device is set up like the embedded one, but its attribute query fails. Code that ignored
    // the error could still answer 1, whereas the case expects 0.
    failing_ = std::make_unique<sim::PciIoDevice>(platform, PathBuilder().PciRoot().Pci(4, 0).Path(), true,
                                                  EFI_DEVICE_ERROR);
    load_file_ = std::make_unique<sim::LoadFileDevice>(
        platform, PathBuilder().VendorMedia(gFirmwareLoadFileNodeGuid).Path(), pe_);
  }

  // Name, base, path and parent are set independently, so a test can make them disagree. The
  // volume is owned through a unique_ptr, so the returned reference stays valid when volumes_
  // grows.
  sim::FvbVolume& Volume(const EFI_GUID& name, uint64_t base, std::vector<uint8_t> path, EFI_HANDLE parent = nullptr,
                         uint64_t length = kLen) {
    volumes_.push_back(std::make_unique<sim::FvbVolume>(
        platform, &bus, sim::FvbVolumeConfig{.name = name, .base = base, .length = length, .device_path = path,
                                             .parent = parent}));
    return *volumes_.back();
  }

  UINT32 ClassOf(const std::vector<uint8_t>& path) { return classify(AsPath(path)); }
  std::vector<uint8_t> InVolume(const EFI_GUID& fv) { return PathBuilder().Fv(fv).FvFile(kFile).Path(); }

  std::vector<uint8_t> table_;
  std::vector<std::unique_ptr<sim::FvbVolume>> volumes_;
  std::unique_ptr<sim::Disk> usb_, sata_, nvme2_;
  std::unique_ptr<sim::PciIoDevice> embedded_, addin_, failing_;
  std::unique_ptr<sim::LoadFileDevice> load_file_;
};

// The path is kept as a function, not as bytes, because the parameters exist before any fixture
// does; the disks that some paths are built from appear only in BuildBoard.
struct OriginCase {
  const char* name;
  std::vector<uint8_t> (*path)(OriginBoard&);
  UINT32 expected;
};

class OriginRules : public OriginBoard, public ::testing::WithParamInterface<OriginCase> {
 public:
  // InVolume does the same but is protected, and the case lambdas are not members, so the helpers
  // they need are public here.
  static std::vector<uint8_t> Fv(const EFI_GUID& g) { return PathBuilder().Fv(g).FvFile(kFile).Path(); }
  std::vector<uint8_t> UsbFile() { return usb_->FilePath(0, u"\\EFI\\BOOT\\BOOTX64.EFI"); }
  std::vector<uint8_t> SataFile() { return sata_->FilePath(0, u"\\EFI\\app.efi"); }
  std::vector<uint8_t> Io2File() { return nvme2_->FilePath(0, u"\\x.efi"); }
};

// The path function runs after BuildBoard, since UsbFile, SataFile and Io2File dereference disks
// that are null until then.
TEST_P(OriginRules, FirstRecognisedNodeDecides) {
  BuildBoard();
  StartDriver();
  const OriginCase& c = GetParam();
  EXPECT_EQ(ClassOf(c.path(*this)), c.expected);
}

// The cast holds because only OriginRules tests pass themselves in. The lambda must stay without
// captures to convert to the function pointer, and a comma in the body must sit inside parentheses
// or the preprocessor takes it for another argument. The void cast quiets cases that do not use t.
#define CASE(n, e, body) OriginCase{n, [](OriginBoard& b) -> std::vector<uint8_t> { auto& t = static_cast<OriginRules&>(b); (void)t; return body; }, e}

// Many rows change one detail of an accepted path. Fv(A)/FvFile gives 1, yet any node after the
// file gives 0, even an end-of-instance node. An Offset node counts only as the last node and
// directly behind the PCI device. The firmware load file node must come first, carry no extra data
// and be followed by at most one file. Raw(1, 1, 2) states a length of 2, below the 4-byte header,
// so the valid-looking Fv(A)/FvFile behind it must not be reached.
INSTANTIATE_TEST_SUITE_P(
    Nodes, OriginRules,
    ::testing::Values(
        CASE("FvFileInTrustedVolume", 1, OriginRules::Fv(kFvA)),
        CASE("NodeAfterFvFile", 0, PathBuilder().Fv(kFvA).FvFile(kFile).File(u"x").Path()),
        CASE("EndInstanceAfterFvFile", 0, PathBuilder().Fv(kFvA).FvFile(kFile).EndInstance().Fv(kFvA).Path()),
        CASE("FvFileInUntrustedVolume", 0, OriginRules::Fv(kFvU)),
        CASE("NestedVolumeOfTrustedVolume", 1, PathBuilder().Fv(kFvA).Fv(kFvB).FvFile(kFile).Path()),
        CASE("VolumeWithoutFile", 0, PathBuilder().Fv(kFvA).Path()),
        CASE("UnknownVolume", 0, OriginRules::Fv(kFvZ)),
        CASE("MemoryMappedTrustedVolume", 1, PathBuilder().MemMap(kBaseM, kBaseM + kLen - 1).FvFile(kFile).Path()),
        CASE("FileOnUsbStick", 3, t.UsbFile()),
        CASE("FileOnSataDisk", 4, t.SataFile()),
        CASE("FileOnRemovableBlockIo2Only", 3, t.Io2File()),
        CASE("FileWithoutBlockIo", 0, PathBuilder().PciRoot().Pci(9, 0).File(u"x.efi").Path()),
        CASE("EmbeddedOptionRom", 1, PathBuilder().PciRoot().Pci(2, 0).Offset(0, 0xFFFF).Path()),
        CASE("AddInCardOptionRom", 2, PathBuilder().PciRoot().Pci(3, 0).Offset(0, 0xFFFF).Path()),
        CASE("OptionRomAttributesFail", 0, PathBuilder().PciRoot().Pci(4, 0).Offset(0, 0xFFFF).Path()),
        CASE("OffsetNotLastNode", 0, PathBuilder().PciRoot().Pci(2, 0).Offset(0, 0xFFFF).File(u"x").Path()),
        CASE("OffsetNotRightAfterDevice", 0, PathBuilder().PciRoot().Pci(2, 0).Pci(0, 0).Offset(0, 0xFFFF).Path()),
        CASE("EmbeddedRomMemoryMapped", 1, PathBuilder().PciRoot().Pci(2, 0).MemMap(0xC0000, 0xCFFFF).Path()),
        CASE("FirmwareLoadFile", 1, PathBuilder().VendorMedia(gFirmwareLoadFileNodeGuid).Path()),
        CASE("FirmwareLoadFileWithFvFile", 1, PathBuilder().VendorMedia(gFirmwareLoadFileNodeGuid).FvFile(kFile).Path()),
        CASE("FirmwareLoadFileTwoFiles", 0,
             PathBuilder().VendorMedia(gFirmwareLoadFileNodeGuid).FvFile(kFile).FvFile(kFile).Path()),
        CASE("FirmwareLoadFileBehindPciRoot", 0, PathBuilder().PciRoot().VendorMedia(gFirmwareLoadFileNodeGuid).Path()),
        CASE("FirmwareLoadFileNodeWithData", 0,
             PathBuilder().VendorMedia(gFirmwareLoadFileNodeGuid, {1, 2, 3, 4}).Path()),
        CASE("OtherVendorMedia", 0, PathBuilder().VendorMedia(kFile).Path()),
        CASE("NetworkPath", 3, PathBuilder().PciRoot().Pci(0x1F, 6).Mac().File(u"x").Path()),
        CASE("NoRecognisedNode", 0, PathBuilder().PciRoot().Pci(2, 0).Path()),
        CASE("NodeShorterThanHeader", 0, PathBuilder().PciRoot().Raw(1, 1, 2).Fv(kFvA).FvFile(kFile).End().Bytes()),
        CASE("ZeroLengthNodeAfterFile", 0, PathBuilder().Fv(kFvA).FvFile(kFile).Raw(4, 6, 0).End().Bytes()),
        CASE("NoEndNodeWithinBound", 0, LongPathWithoutEnd())),
    [](const auto& info) { return std::string(info.param.name); });

using TrustedVolumes = OriginBoard;

TEST_F(TrustedVolumes, FirmwareImagesAreNeitherDeferredNorMeasured) {
  // The service is installed so that an empty call list means the images were passed over, not
  // that there was nobody to measure them.
  sim::MeasurementServices measurement(platform);
  BuildBoard();
  StartDriver();
  EXPECT_EQ(LoadImageFrom(InVolume(kFvA)), EFI_SUCCESS);  // before EndOfDxe
  EXPECT_EQ(LoadImageFrom(PathBuilder().PciRoot().Pci(2, 0).Offset(0, 0xFFFF).Path()), EFI_SUCCESS);
  EXPECT_TRUE(DeferredPaths().empty());
  EXPECT_TRUE(measurement.Calls().empty());
}

TEST_F(TrustedVolumes, ParentHandleCarriesTrustUnlessTheVolumeIsDescribedUntrusted) {
  BuildBoard();
  StartDriver();
  // Both handles come from BuildBoard's order: A is described as trusted, U is described without
  // the trust bit.
  EFI_HANDLE a = volumes_[0]->Handle(), u = volumes_[1]->Handle();
  // No descriptor or HOB covers 0xE1000000 or 0xE2000000, so the parent handle is the only thing
  // that can decide for these two volumes.
  Volume(Guid(0xC1), 0xE1000000, sim::FvNamePath(Guid(0xC1)), a);
  Volume(Guid(0xC2), 0xE2000000, sim::FvNamePath(Guid(0xC2)), u);
  // Described (without the trust bit) by its own last node: the parent is not asked.
  Volume(Guid(0xC3), 0xE3000000, PathBuilder().Fv(kFvU).Path(), a);
  EXPECT_EQ(ClassOf(InVolume(Guid(0xC1))), 1u);
  EXPECT_EQ(ClassOf(InVolume(Guid(0xC2))), 0u);
  EXPECT_EQ(ClassOf(PathBuilder().Fv(kFvU).FvFile(kFile).Path()), 0u);
}

struct HobCase {
  const char* name;
  bool fv3;
  bool extracted;
  // Added to the length stated in the HOB but not to the volume itself, so a value other than 0
  // makes the two disagree.
  uint64_t hob_length_delta;
  EFI_GUID parent;
  UINT32 expected;
};

class ExtractedVolumes : public OriginBoard, public ::testing::WithParamInterface<HobCase> {};

// The volume at 0xE8000000 has no descriptor and no parent handle, so a class of 1 can only come
// from the HOB and the volume it names. The HOBs are added before the driver starts, the volume
// itself after.
TEST_P(ExtractedVolumes, TrustedExactlyWhenTheNamedVolumeIs) {
  const HobCase& c = GetParam();
  constexpr uint64_t kBaseE = 0xE8000000, kLenE = 0x20000;
  const EFI_GUID kFvE = Guid(0xEE);
  if (c.fv3) {
    hobs.AddFv3(kBaseE, kLenE + c.hob_length_delta, 0, c.extracted, c.parent, kFile);
  } else {
    hobs.AddFv2(kBaseE, kLenE + c.hob_length_delta, c.parent, kFile);
  }
  BuildBoard();
  StartDriver();
  Volume(kFvE, kBaseE, sim::FvNamePath(kFvE), nullptr, kLenE);
  EXPECT_EQ(ClassOf(InVolume(kFvE)), c.expected);
}

// The extracted flag is passed on only for the FV3 kind, so its false value in the FV2 rows has no
// effect and Fv2FromTrusted still gives 1. In Fv3LengthDiffers the HOB says 0x21000 bytes while
// the volume has 0x20000, and the HOB must then not be applied to it.
INSTANTIATE_TEST_SUITE_P(
    Hobs, ExtractedVolumes,
    ::testing::Values(HobCase{"Fv3FromTrusted", true, true, 0, kFvA, 1},
                      HobCase{"Fv3NotExtracted", true, false, 0, kFvA, 0},
                      HobCase{"Fv3FromUntrusted", true, true, 0, kFvU, 0},
                      HobCase{"Fv3LengthDiffers", true, true, 0x1000, kFvA, 0},
                      HobCase{"Fv3FromUnknownVolume", true, true, 0, kFvZ, 0},
                      HobCase{"Fv2FromTrusted", false, false, 0, kFvA, 1},
                      HobCase{"Fv2FromUntrusted", false, false, 0, kFvU, 0},
                      // The HOB names the volume itself: a cycle, not trust.
                      HobCase{"Fv2NamesItself", false, false, 0, Guid(0xEE), 0},
                      HobCase{"Fv3NamesItself", true, true, 0, Guid(0xEE), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Following the origin of volume 1 leads to 2, back to 1 and so on. The search has to stop by
// itself and answer 0, because no volume on the way is described as trusted.
TEST_F(TrustedVolumes, CyclesThroughHobsOrParentsEndAsNotTrusted) {
  const EFI_GUID k1 = Guid(0xD1), k2 = Guid(0xD2);
  hobs.AddFv2(0xE9000000, kLen, k2, kFile);  // volume 1 came from volume 2 ...
  hobs.AddFv2(0xEA000000, kLen, k1, kFile);  // ... and volume 2 from volume 1
  BuildBoard();
  StartDriver();
  Volume(k1, 0xE9000000, sim::FvNamePath(k1));
  Volume(k2, 0xEA000000, sim::FvNamePath(k2));
  EXPECT_EQ(ClassOf(InVolume(k1)), 0u);
  EXPECT_EQ(ClassOf(InVolume(k2)), 0u);

  sim::FvbVolume& self = Volume(Guid(0xD3), 0xEB000000, sim::FvNamePath(Guid(0xD3)));
  // A volume's handle exists only once it is built, so it can be made its own parent only
  // afterwards; it is then announced again. With no HOB or descriptor for 0xEB000000, the parent
  // link is the only route to follow.
  self.SetParent(self.Handle());
  ASSERT_EQ(self.Renotify(), EFI_SUCCESS);
  EXPECT_EQ(ClassOf(InVolume(Guid(0xD3))), 0u);
}

// E is trusted only through its HOB, which names A, so the driver has to find A by name among the
// volumes it knows. The broken volume is added first so that the search meets it before A.
TEST_F(TrustedVolumes, NameLookupPassesOverVolumesWhosePathIsNotValid) {
  constexpr uint64_t kBaseE = 0xE8000000;
  const EFI_GUID kFvE = Guid(0xEE);
  hobs.AddFv2(kBaseE, kLen, kFvA, kFile);  // E was extracted from A
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted}});
  hobs.AddRaw(table_.data(), table_.size());
  StartDriver();
  // Ahead of A: a volume whose path begins with Fv(A), then a node of length 0 and no
  // end node. A walk that stepped by that length would never end.
  Volume(Guid(0x77), 0xE7000000, PathBuilder().Fv(kFvA).Raw(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 0).Bytes());
  Volume(kFvA, kBaseA, sim::FvNamePath(kFvA));
  Volume(kFvE, kBaseE, sim::FvNamePath(kFvE), nullptr, kLen);
  // A is matched through its own descriptor, while E on the next line also needs the lookup by
  // name; neither may be spoiled by the broken path.
  EXPECT_EQ(ClassOf(InVolume(kFvA)), 1u);
  EXPECT_EQ(ClassOf(InVolume(kFvE)), 1u);
}

// Both volumes are described as trusted and differ only in when they appear, so the 0 for the
// second one comes from its arrival after ReadyToBoot.
TEST_F(TrustedVolumes, VolumesJoinUntilReadyToBootAndNeverAfter) {
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted},
                                        {Guid(0x5), 0xFB000000, kLen, sim::kFvDescriptorTrusted}});
  hobs.AddRaw(table_.data(), table_.size());
  StartDriver();
  Volume(kFvA, kBaseA, sim::FvNamePath(kFvA));  // after start-up, before ReadyToBoot
  SignalReadyToBoot();
  Volume(Guid(0x5), 0xFB000000, sim::FvNamePath(Guid(0x5)));
  EXPECT_EQ(ClassOf(InVolume(kFvA)), 1u);
  EXPECT_EQ(ClassOf(InVolume(Guid(0x5))), 0u);
}

TEST_F(TrustedVolumes, VolumeTheListCannotGrowForIsLeftOut) {
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted},
                                        {Guid(0x5), 0xFB000000, kLen, sim::kFvDescriptorTrusted}});
  hobs.AddRaw(table_.data(), table_.size());
  StartDriver();
  // Armed only after start-up, so the failure falls on adding A and not on the driver's own setup.
  // The plan is cleared before the second volume, whose class of 1 shows that one failed
  // allocation does not stop later volumes from joining.
  platform.Memory().FailNextAllocations(1);
  Volume(kFvA, kBaseA, sim::FvNamePath(kFvA));
  platform.Memory().ClearFailurePlan();
  Volume(Guid(0x5), 0xFB000000, sim::FvNamePath(Guid(0x5)));
  EXPECT_EQ(ClassOf(InVolume(kFvA)), 0u);
  EXPECT_EQ(ClassOf(InVolume(Guid(0x5))), 1u);
}

// The node after Fv(A) states a length of 3, less than the 4-byte node header. Base and descriptor
// would otherwise make A trusted, so the invalid path alone accounts for the 0.
TEST_F(TrustedVolumes, VolumeWithoutValidDevicePathIsNotTrusted) {
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted}});
  hobs.AddRaw(table_.data(), table_.size());
  StartDriver();
  // Fv(A) followed by a node whose length runs past any sane bound.
  sim::FvbVolume& broken = Volume(kFvA, kBaseA, PathBuilder().Fv(kFvA).Raw(1, 4, 3).End().Bytes());
  EXPECT_EQ(ClassOf(InVolume(kFvA)), 0u);
  (void)broken;
}

// base and length go into the descriptor, node_start into the memory-mapped node of both the
// volume and the image path.
struct RangeCase {
  const char* name;
  uint64_t base;
  uint32_t length;
  uint64_t node_start;
  UINT32 expected;
};

class DescriptorRanges : public OriginBoard, public ::testing::WithParamInterface<RangeCase> {};

// The volume's own base stays at 0xFA000000 in every case, so only the address in the path varies
// against the descriptor.
TEST_P(DescriptorRanges, BothEndsIncludedAndWrappingRangesMatchNothing) {
  const RangeCase& c = GetParam();
  table_ = sim::BuildFvDescriptorTable({{Guid(0x6), c.base, c.length, sim::kFvDescriptorTrusted}});
  hobs.AddRaw(table_.data(), table_.size());
  StartDriver();
  auto path = PathBuilder().MemMap(c.node_start, c.node_start + 0xFFF).Path();
  Volume(Guid(0x6), 0xFA000000, path);
  EXPECT_EQ(ClassOf(PathBuilder().MemMap(c.node_start, c.node_start + 0xFFF).FvFile(kFile).Path()), c.expected);
}

// The end counts as inside: 0xFA000000 + 0x10000 = 0xFA010000 matches and 0xFA010001 does not.
// Only the node's start is compared, as the matching node at 0xFA010000 runs on to 0xFA010FFF. In
// the wrapping case base plus length overflows to 0x1000; a check of start minus base alone
// (0x800, below 0x2000) would accept it, so the overflow has to be caught separately.
INSTANTIATE_TEST_SUITE_P(
    Ranges, DescriptorRanges,
    ::testing::Values(RangeCase{"StartOfRange", 0xFA000000, 0x10000, 0xFA000000, 1},
                      RangeCase{"EndOfRangeIncluded", 0xFA000000, 0x10000, 0xFA010000, 1},
                      RangeCase{"PastTheEnd", 0xFA000000, 0x10000, 0xFA010001, 0},
                      RangeCase{"BelowTheStart", 0xFA000000, 0x10000, 0xF9FFFFFF, 0},
                      RangeCase{"WrappingRange", 0xFFFFFFFFFFFFF000ULL, 0x2000, 0xFFFFFFFFFFFFF800ULL, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct TableCase {
  const char* name;
  bool as_config_table;
  uint32_t element_size;
  uint32_t stride;
  int truncate;  // bytes cut from the table's stated length
  UINT32 expected;
};

class DescriptorTables : public OriginBoard, public ::testing::WithParamInterface<TableCase> {};

TEST_P(DescriptorTables, OnlyWellFormedTablesDescribeVolumes) {
  const TableCase& c = GetParam();
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted}}, c.element_size, c.stride);
  // The stated length sits in bytes 2 and 3, low byte first, as in any HOB header. The buffer is
  // then cut to the same length, so the field and the real size agree even when the entry is
  // incomplete.
  uint16_t length = uint16_t(table_.size() - c.truncate);
  table_[2] = uint8_t(length), table_[3] = uint8_t(length >> 8);
  table_.resize(length);
  if (c.as_config_table) {
    sim::InstallFvDescriptorTable(platform, table_);
  } else {
    hobs.AddRaw(table_.data(), table_.size());
  }
  StartDriver();
  Volume(kFvA, kBaseA, sim::FvNamePath(kFvA));
  EXPECT_EQ(ClassOf(InVolume(kFvA)), c.expected);
}

// In the accepted rows the stride is 8 more than the element size: 40 and 48, 56 and 64. An
// element of 44 leaves only 4 bytes in a stride of 48 and is refused, while 39 would fit but is
// below the smallest accepted size, 40. A stride of 0 would never move a walk on to the next
// entry.
INSTANTIATE_TEST_SUITE_P(
    Tables, DescriptorTables,
    ::testing::Values(TableCase{"Hob", false, 40, 48, 0, 1},
                      TableCase{"ConfigurationTable", true, 40, 48, 0, 1},
                      TableCase{"LargerElements", false, 56, 64, 0, 1},
                      TableCase{"ElementTooSmall", false, 39, 48, 0, 0},
                      TableCase{"ElementDoesNotFitStride", false, 44, 48, 0, 0},
                      TableCase{"ZeroStride", false, 40, 0, 0, 0},
                      TableCase{"EntryCutShort", false, 40, 48, 8, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A configuration table has no size but its own length field. Within a page it is
// taken at its word; a longer claim is not a descriptor table (an 88-byte table claiming
// 0xFFF0 bytes would otherwise be read far past its end).
struct ClaimCase {
  const char* name;
  size_t bytes;    // allocated
  uint16_t claim;  // its length field
  UINT32 expected;
};

class ConfigurationTableClaims : public OriginBoard, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ConfigurationTableClaims, OnlyAPlausibleLengthIsTaken) {
  const ClaimCase& c = GetParam();
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted}});
  // Growing the table pads it with zeros behind its single entry, so the OnePage case also shows
  // that unused bytes after the entries do no harm.
  table_.resize(c.bytes);
  table_[2] = uint8_t(c.claim), table_[3] = uint8_t(c.claim >> 8);
  void* given = sim::InstallFvDescriptorTable(platform, table_);
  StartDriver();
  Volume(kFvA, kBaseA, sim::FvNamePath(kFvA));
  EXPECT_EQ(ClassOf(InVolume(kFvA)), c.expected);
  // No HOB carries a table in this test, so even a refused table stays installed; the next test
  // shows what happens when a HOB offers another.
  EXPECT_EQ(platform.Tables().Find(gFvDescriptorTableGuid), given) << "a configuration table is never replaced";
}

// The limit is inclusive: 0x1000 bytes are accepted and 0x1001 are not, although that many really
// are allocated.
INSTANTIATE_TEST_SUITE_P(Claims, ConfigurationTableClaims,
                         ::testing::Values(ClaimCase{"Exact", 88, 88, 1}, ClaimCase{"OnePage", 0x1000, 0x1000, 1},
                                           ClaimCase{"MoreThanAPage", 0x1001, 0x1001, 0},
                                           ClaimCase{"FarPastItsEnd", 88, 0xFFF0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrustedVolumes, ImplausibleConfigurationTableGivesWayToTheHob) {
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted}});
  hobs.AddRaw(table_.data(), table_.size());
  std::vector<uint8_t> lying = table_;
  // Low byte first, this claims 0xFFF0 bytes, far more than the one page a configuration table may
  // state. The entries stay correct, so only the length can be the reason to turn to the HOB.
  lying[2] = 0xF0, lying[3] = 0xFF;
  void* given = sim::InstallFvDescriptorTable(platform, lying);
  StartDriver();
  Volume(kFvA, kBaseA, sim::FvNamePath(kFvA));
  EXPECT_EQ(ClassOf(InVolume(kFvA)), 1u);
  auto* published = static_cast<const uint8_t*>(platform.Tables().Find(gFvDescriptorTableGuid));
  ASSERT_NE(published, nullptr);
  // A different pointer means the HOB's table has taken the place of the refused one under the
  // same GUID, and the byte comparison below confirms its content.
  EXPECT_NE(published, given);
  EXPECT_EQ(std::vector<uint8_t>(published, published + table_.size()), table_);
}

TEST_F(TrustedVolumes, TableFromAHobIsPublishedAsARuntimeConfigurationTable) {
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted}});
  hobs.AddRaw(table_.data(), table_.size());
  StartDriver();
  auto* published = static_cast<const uint8_t*>(platform.Tables().Find(gFvDescriptorTableGuid));
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(published, published + table_.size()), table_);
  auto block = platform.Memory().FindPoolBlock(published);
  ASSERT_TRUE(block.has_value());
  // Boot services memory is given up when the operating system takes over, so a table that is to
  // stay readable after that has to be in runtime memory.
  EXPECT_EQ(block->type, UINT32(EfiRuntimeServicesData));
}

TEST_F(TrustedVolumes, ConfigurationTableIsUsedAsGivenAndNotPublishedAgain) {
  table_ = sim::BuildFvDescriptorTable({{kFvA, kBaseA, kLen, sim::kFvDescriptorTrusted}});
  void* given = sim::InstallFvDescriptorTable(platform, table_);
  StartDriver();
  // Comparing the pointers, not the contents, is what would reveal a needless copy.
  EXPECT_EQ(platform.Tables().Find(gFvDescriptorTableGuid), given);
}

}  // namespace
}  // namespace sectest
