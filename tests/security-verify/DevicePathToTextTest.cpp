// Device paths as text: the node kinds these drivers meet, the display-only and
// shortcut forms, the generic form of any other node, and bounded walks.
#include "lib/DevicePathToText.h"
#include "support/MemoryLib.h"
#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

using testpath::PathBuilder;

// Builds device paths byte by byte and compares the text the converters return with literal
// strings. Each case passes through the fixture's Text or Node helper, which copies the returned
// pool string and frees it, so the checks work on ordinary strings. The table test covers one node
// at a time, and the later tests cover option flags, multi-instance paths, a malformed node length
// and failed allocation.
constexpr EFI_GUID kGuid = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

class DevicePathToTextTest : public DriverTest {
 protected:
  // The converter's result belongs to the caller, so it is copied before FreePool. A null result
  // becomes "<null>", which makes a failed conversion show up as a text mismatch instead of a null
  // dereference.
  std::u16string Text(const std::vector<uint8_t>& path, bool display_only = false, bool shortcuts = true) {
    CHAR16* t = ConvertDevicePathToText(testpath::AsPath(path), display_only, shortcuts);
    if (t == nullptr) return u"<null>";
    std::u16string s(t);
    FreePool(t);
    return s;
  }
  std::u16string Node(const std::vector<uint8_t>& path, bool display_only = false, bool shortcuts = true) {
    CHAR16* t = ConvertDeviceNodeToText(testpath::AsPath(path), display_only, shortcuts);
    if (t == nullptr) return u"<null>";
    std::u16string s(t);
    FreePool(t);
    return s;
  }
};

struct NodeCase {
  const char* name;
  std::vector<uint8_t> path;
  std::u16string text;
};

TEST_F(DevicePathToTextTest, NodeKinds) {
  // Generic forms print type and subtype in decimal but the data in hex: 0x33, 0x44 with DE AD
  // gives Path(51,68,DEAD). A known type has its own prefix and prints only the subtype. The
  // one-byte PCI node lacks its second field, so it must fall back to this form rather than read
  // past its end.
  const NodeCase kCases[] = {
      {"PciRoot", PathBuilder().PciRoot(1).Path(), u"PciRoot(0x1)"},
      {"Pci", PathBuilder().Pci(0x1F, 5).Path(), u"Pci(0x1F,0x5)"},
      {"MemoryMapped", PathBuilder().MemMap(0xFF000000, 0xFFFFFFFF).Path(),
       u"MemoryMapped(0xB,0xFF000000,0xFFFFFFFF)"},
      {"Sata", PathBuilder().Sata(2, 0xFFFF, 0).Path(), u"Sata(0x2,0xFFFF,0x0)"},
      {"USB", PathBuilder().Usb(3, 1).Path(), u"USB(0x3,0x1)"},
      {"File", PathBuilder().File(u"\\EFI\\BOOT\\BOOTX64.EFI").Path(), u"\\EFI\\BOOT\\BOOTX64.EFI"},
      {"Fv", PathBuilder().Fv(kGuid).Path(), u"Fv(12345678-9ABC-DEF0-0123-456789ABCDEF)"},
      {"FvFile", PathBuilder().FvFile(kGuid).Path(), u"FvFile(12345678-9ABC-DEF0-0123-456789ABCDEF)"},
      {"Offset", PathBuilder().Offset(0x10, 0x1FFF).Path(), u"Offset(0x10,0x1FFF)"},
      {"VenMedia", PathBuilder().VendorMedia(kGuid, {0xAB, 0x01}).Path(),
       u"VenMedia(12345678-9ABC-DEF0-0123-456789ABCDEF,AB01)"},
      {"VenHw", PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_VENDOR_DP, GuidBytes(kGuid)).Path(),
       u"VenHw(12345678-9ABC-DEF0-0123-456789ABCDEF)"},
      {"Generic", PathBuilder().Node(0x33, 0x44, {0xDE, 0xAD}).Path(), u"Path(51,68,DEAD)"},
      {"GenericMessaging", PathBuilder().Node(MESSAGING_DEVICE_PATH, 0x7E, {0x01}).Path(), u"Msg(126,01)"},
      {"ShortPciIsGeneric", PathBuilder().Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {0x01}).Path(),
       u"HardwarePath(1,01)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(Text(c.path), c.text) << c.name;
}

TEST_F(DevicePathToTextTest, MacCdromAndHardDriveForms) {
  // A 32-byte address field followed by the interface type. With type 1 only the first six address
  // bytes are printed, not the zero padding.
  std::vector<uint8_t> mac(33, 0);
  for (int i = 0; i < 6; ++i) mac[i] = uint8_t(0x52 + i);
  mac[32] = 1;
  EXPECT_EQ(Text(PathBuilder().Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, mac).Path()), u"MAC(525354555657,0x1)");
  // Boot entry at offset 0, then 64-bit start and size at 4 and 12; display-only text keeps just
  // the entry.
  std::vector<uint8_t> cd(20, 0);
  cd[0] = 1;
  cd[4] = 0x10;
  cd[12] = 0x20;
  auto cdrom = PathBuilder().Node(MEDIA_DEVICE_PATH, MEDIA_CDROM_DP, cd).Path();
  EXPECT_EQ(Text(cdrom), u"CDROM(0x1,0x10,0x20)");
  EXPECT_EQ(Text(cdrom, true), u"CDROM(0x1)");
  auto hd = PathBuilder().HardDrive(1).Path();
  EXPECT_EQ(Text(hd), u"HD(1,GPT,00000001-0000-0000-0000-000000000000,0x800,0x10000)");
  EXPECT_EQ(Text(hd, true), u"HD(1,GPT,00000001-0000-0000-0000-000000000000)");
}

TEST_F(DevicePathToTextTest, ShortcutsAndInstances) {
  // An instance end prints as a comma, while nodes within an instance are joined by a slash.
  auto path = PathBuilder().PciRoot(0).Pci(2, 0).EndInstance().PciRoot(1).Path();
  EXPECT_EQ(Text(path), u"PciRoot(0x0)/Pci(0x2,0x0),PciRoot(0x1)");
  EXPECT_EQ(Text(path, false, false), u"Acpi(PNP0A03,0x0)/Pci(0x2,0x0),Acpi(PNP0A03,0x1)");
  EXPECT_EQ(Node(PathBuilder().PciRoot(7).Path()), u"PciRoot(0x7)");
}

TEST_F(DevicePathToTextTest, ShortNodeEndsTheText) {
  // Length 2 is smaller than the four-byte node header, so the walk cannot step past it: the text
  // before it is kept and the valid Pci(1,1) behind it is never reached.
  auto path = PathBuilder().PciRoot(0).Raw(HARDWARE_DEVICE_PATH, HW_PCI_DP, 2).Pci(1, 1).Path();
  EXPECT_EQ(Text(path), u"PciRoot(0x0)");
  EXPECT_EQ(ConvertDevicePathToText(nullptr, FALSE, TRUE), nullptr);
}

TEST_F(DevicePathToTextTest, NoMemoryGivesNull) {
  platform.Memory().FailNextAllocations(100);
  EXPECT_EQ(ConvertDevicePathToText(testpath::AsPath(PathBuilder().PciRoot(0).Path()), FALSE, TRUE), nullptr);
}

}  // namespace
}  // namespace verifytest
