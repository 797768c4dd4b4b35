// The security area's platform models: GPT disks and their block I/O, firmware volume
// headers and FVB2, the descriptor table builder, PCI I/O attributes, the policy and
// measurement recorders, and device paths as text.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/dxe/Crc32.h"
#include "sim/services/fvb/FvbModel.h"
#include "sim/inspect/DevicePathText.h"
#include "sim/services/security/SecurityModels.h"
#include "sim/services/storage/Storage.h"
#include "tests/common/DevicePathBuilder.h"

namespace {

using testpath::AsPath;
using testpath::PathBuilder;

// Checks the simulated platform models directly, with no driver in between. A fixture test builds
// a model on the shared platform, which publishes its protocols there, then fetches an interface
// through On by handle and GUID and calls it the way firmware would. On-disk and in-memory
// structures are checked as raw bytes at their standard offsets, with U32 and U64 decoding
// little-endian fields. The device path text test needs no platform, because the printer works
// from the path bytes alone.
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint64_t U64(const uint8_t* p) { return U32(p) | (uint64_t(U32(p + 4)) << 32); }

class ModelsTest : public ::testing::Test {
 protected:
  // The cast is unchecked, so T must be the interface type that belongs to g. A null lookup result
  // stays null, which is why several tests assert on it before calling through it.
  template <typename T>
  T* On(EFI_HANDLE h, const EFI_GUID& g) {
    return static_cast<T*>(platform_.Protocols().InterfaceOn(h, g));
  }
  sim::Platform platform_;
  // Must stay declared after platform_: members are initialised in declaration order, and this
  // initialiser calls platform_.Clock().
  sim::Bus bus_{platform_.Clock()};
};

TEST_F(ModelsTest, DiskCarriesAValidGptWithBothHeaders) {
  sim::Disk disk(platform_, {.path = PathBuilder().PciRoot().Pci(0x17, 0).Sata(1).Path(), .blocks = 4096});
  const auto img = disk.Image();
  EXPECT_EQ(img[510], 0x55);
  EXPECT_EQ(img[511], 0xAA);
  // The first MBR partition record starts at 0x1BE and its type byte is 4 bytes in. Type 0xEE
  // marks the protective record that covers a GPT disk.
  EXPECT_EQ(img[0x1BE + 4], 0xEE);
  // The primary header sits in LBA 1 and the backup in the last block, 4096 - 1 = 4095. Change
  // this list together with .blocks.
  for (uint64_t lba : {uint64_t(1), uint64_t(4095)}) {
    // Copies the 92 header bytes so that the CRC field can be cleared without touching the image.
    // The header CRC is defined over the header with its own CRC field, at offset 16, set to zero.
    std::vector<uint8_t> h(img.begin() + lba * 512, img.begin() + lba * 512 + 92);
    ASSERT_EQ(std::memcmp(h.data(), "EFI PART", 8), 0);
    uint32_t crc = U32(&h[16]);
    std::memset(&h[16], 0, 4);
    EXPECT_EQ(sim::Crc32(h.data(), h.size()), crc) << "header at LBA " << lba;
    EXPECT_EQ(U64(&h[24]), lba);
    // Offset 72 holds the LBA of the entry array this header refers to, so the backup is checked
    // against its own array. The array is 128 entries of 128 bytes, 16384 bytes in all, and its
    // CRC is stored at offset 88.
    uint64_t entries = U64(&h[72]);
    EXPECT_EQ(sim::Crc32(&img[entries * 512], 128 * 128), U32(&h[88]));
  }
  // The first entry is the partition the child handle's HD node names.
  const uint8_t* e = &img[2 * 512];
  EXPECT_EQ(std::memcmp(e, &sim::kEfiSystemPartitionGuid, 16), 0);
  const auto& part_path = disk.PartitionPath(0);
  // The path ends with a 42-byte hard drive node and a 4-byte end node, so the HD node starts 46
  // bytes before the end.
  const uint8_t* hd = part_path.data() + (part_path.size() - 4 - 42);
  EXPECT_EQ(hd[0], MEDIA_DEVICE_PATH);
  EXPECT_EQ(hd[1], MEDIA_HARDDRIVE_DP);
  EXPECT_EQ(U64(hd + 8), U64(e + 32));                   // start
  EXPECT_EQ(std::memcmp(hd + 24, e + 16, 16), 0);        // unique partition GUID
}

TEST_F(ModelsTest, BlockIoReadsAreBoundedAndPartitionRelative) {
  sim::Disk disk(platform_, {.path = PathBuilder().PciRoot().Pci(0x14, 0).Usb(1).Path(), .removable = true, .blocks = 1024});
  auto* whole = On<EFI_BLOCK_IO_PROTOCOL>(disk.Handle(), gEfiBlockIoProtocolGuid);
  auto* part = On<EFI_BLOCK_IO_PROTOCOL>(disk.PartitionHandle(0), gEfiBlockIoProtocolGuid);
  ASSERT_NE(whole, nullptr);
  ASSERT_NE(part, nullptr);
  EXPECT_TRUE(whole->Media->RemovableMedia);
  EXPECT_TRUE(part->Media->LogicalPartition);
  std::vector<uint8_t> buf(1024);
  ASSERT_EQ(whole->ReadBlocks(whole, 1, 1, 512, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(buf.data(), "EFI PART", 8), 0);
  // The disk has 1024 blocks, so 1023 is the last one. A 1024-byte read there covers two blocks
  // and runs one past the end.
  EXPECT_EQ(whole->ReadBlocks(whole, 1, 1023, 1024, buf.data()), EFI_INVALID_PARAMETER);
  // A length of 100 is not a multiple of the 512-byte block size. The next call has a valid length
  // but passes media ID 2 where the successful reads use 1.
  EXPECT_EQ(whole->ReadBlocks(whole, 1, 0, 100, buf.data()), EFI_BAD_BUFFER_SIZE);
  EXPECT_EQ(whole->ReadBlocks(whole, 2, 0, 512, buf.data()), EFI_MEDIA_CHANGED);
  // LBAs on the partition handle count from the partition's start. One block past its LastBlock is
  // refused although the disk goes on, since the backup GPT lies behind the partition.
  ASSERT_EQ(part->ReadBlocks(part, 1, part->Media->LastBlock, 512, buf.data()), EFI_SUCCESS);
  EXPECT_EQ(part->ReadBlocks(part, 1, part->Media->LastBlock + 1, 512, buf.data()), EFI_INVALID_PARAMETER);
}

TEST_F(ModelsTest, VolumeHeaderIsMappedAndFvbAnswers) {
  sim::FvbVolume fv(platform_, &bus_, {.name = {1}, .base = 0xFF800000, .length = 0x40000, .device_path = sim::FvNamePath({1})});
  EXPECT_EQ(bus_.MmioRead(0xFF800000 + 0x20, 8), 0x40000u);
  EXPECT_EQ(bus_.MmioRead(0xFF800000 + 0x28, 4), 0x4856465Fu);  // "_FVH"
  uint16_t sum = 0;
  // A volume header is valid when its 16-bit words add up to zero modulo 0x10000, so the sum is
  // cut back to 16 bits at each step.
  for (size_t i = 0; i < sim::FvbVolume::kHeaderSize; i += 2) sum = uint16_t(sum + bus_.MmioRead(0xFF800000 + i, 2));
  EXPECT_EQ(sum, 0);
  auto* fvb = On<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(fv.Handle(), gEfiFirmwareVolumeBlock2ProtocolGuid);
  ASSERT_NE(fvb, nullptr);
  EFI_PHYSICAL_ADDRESS a = 0;
  EXPECT_EQ(fvb->GetPhysicalAddress(fvb, &a), EFI_SUCCESS);
  EXPECT_EQ(a, 0xFF800000u);
  EXPECT_EQ(fvb->ParentHandle, nullptr);
  EXPECT_NE(On<EFI_FIRMWARE_VOLUME2_PROTOCOL>(fv.Handle(), gEfiFirmwareVolume2ProtocolGuid), nullptr);

  // The child has no bus and a configured error for GetPhysicalAddress, which shows that its FVB
  // interface reports the given status and parent handle rather than fixed values.
  sim::FvbVolume child(platform_, nullptr,
                       {.name = {2}, .base = 0x1000, .device_path = sim::FvNamePath({2}), .parent = fv.Handle(),
                        .physical_address_status = EFI_DEVICE_ERROR});
  auto* cfvb = On<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL>(child.Handle(), gEfiFirmwareVolumeBlock2ProtocolGuid);
  EXPECT_EQ(cfvb->ParentHandle, fv.Handle());
  EXPECT_EQ(cfvb->GetPhysicalAddress(cfvb, &a), EFI_DEVICE_ERROR);
}

TEST_F(ModelsTest, DescriptorTableHasTheHobLayout) {
  // The last two arguments are the header size and the entry size. Two entries give 40 + 2 * 56 =
  // 152 bytes, which must also be the 16-bit length stored at offset 2 of the HOB.
  auto t = sim::BuildFvDescriptorTable({{{7}, 0x1000, 0x2000, sim::kFvDescriptorTrusted}, {{8}, 0x5000, 0x10, 0}}, 40, 56);
  ASSERT_EQ(t.size(), 40u + 2 * 56);
  EXPECT_EQ(t[0], 4);
  EXPECT_EQ(t[2] | (t[3] << 8), int(t.size()));
  EXPECT_EQ(std::memcmp(&t[8], &gFvDescriptorTableGuid, 16), 0);
  EXPECT_EQ(U32(&t[28]), 40u);
  EXPECT_EQ(U32(&t[32]), 56u);
  // Skips the 40-byte header, the first 56-byte entry and the 8 bytes that precede the volume name
  // in an entry, so this points at offset 104. From the name, the base is 16 bytes on, the length
  // 28 and the flags 36.
  const uint8_t* second = &t[40 + 56 + 8];
  EXPECT_EQ(U32(second), 8u);
  EXPECT_EQ(U64(second + 16), 0x5000u);
  EXPECT_EQ(U32(second + 28), 0x10u);
  EXPECT_EQ(U32(&t[40 + 8 + 36]), sim::kFvDescriptorTrusted);
}

TEST_F(ModelsTest, PciIoReportsTheEmbeddedRomAttribute) {
  sim::PciIoDevice rom(platform_, PathBuilder().PciRoot().Pci(2, 0).Path(), true);
  sim::PciIoDevice card(platform_, PathBuilder().PciRoot().Pci(3, 0).Path(), false);
  UINT64 r = 0;
  auto* a = On<EFI_PCI_IO_PROTOCOL>(rom.Handle(), gEfiPciIoProtocolGuid);
  auto* b = On<EFI_PCI_IO_PROTOCOL>(card.Handle(), gEfiPciIoProtocolGuid);
  ASSERT_EQ(a->Attributes(a, EfiPciIoAttributeOperationGet, 0, &r), EFI_SUCCESS);
  EXPECT_NE(r & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM, 0u);
  ASSERT_EQ(b->Attributes(b, EfiPciIoAttributeOperationGet, 0, &r), EFI_SUCCESS);
  EXPECT_EQ(r & EFI_PCI_IO_ATTRIBUTE_EMBEDDED_ROM, 0u);
}

TEST_F(ModelsTest, PolicyAndMeasurementRecordTheirCalls) {
  sim::DevicePathPolicy policy(platform_);
  auto p1 = PathBuilder().PciRoot().Path();
  auto p2 = PathBuilder().PciRoot().Pci(1, 0).Path();
  policy.SetAnswer(p1, EFI_SUCCESS, DEVICE_PATH_POLICY_REFUSE);
  auto* iface = static_cast<DEVICE_PATH_POLICY_PROTOCOL*>(
      platform_.Protocols().InterfaceOn(policy.Handle(), gDevicePathPolicyProtocolGuid));
  // Starts at 9, which neither call is expected to return, so an output the policy left unwritten
  // would show up.
  UINT32 result = 9;
  EXPECT_EQ(iface->CheckDevicePath(iface, AsPath(p1), &result), EFI_SUCCESS);
  EXPECT_EQ(result, DEVICE_PATH_POLICY_REFUSE);
  // No answer was set for p2, so it gets the default of success with result 0. Both queries are
  // recorded, in call order.
  EXPECT_EQ(iface->CheckDevicePath(iface, AsPath(p2), &result), EFI_SUCCESS);
  EXPECT_EQ(result, 0u);
  EXPECT_EQ(policy.Calls(), (std::vector<std::vector<uint8_t>>{p1, p2}));

  sim::MeasurementServices ms(platform_);
  ms.SetMeasureGptStatus(EFI_NOT_FOUND);
  auto* table = static_cast<MEASUREMENT_SERVICES_PROTOCOL*>(
      platform_.Protocols().InterfaceOn(ms.Handle(), gMeasurementServicesProtocolGuid));
  // The configured failure is returned, yet the call is still recorded as the first of two.
  EXPECT_EQ(table->MeasureGpt(const_cast<EFI_DEVICE_PATH_PROTOCOL*>(AsPath(p1))), EFI_NOT_FOUND);
  uint8_t image[4];
  EXPECT_EQ(table->MeasurePeImage(0, image, 4, 0x1000, 11, 0, nullptr), EFI_SUCCESS);
  ASSERT_EQ(ms.Calls().size(), 2u);
  EXPECT_EQ(ms.Calls()[0].path, p1);
  EXPECT_TRUE(ms.Calls()[1].path_null);
  EXPECT_EQ(ms.Calls()[1].link_time_base, 0x1000u);
}

TEST(DevicePathText, PrintsTheNodesTheAreaUses) {
  EFI_GUID g = {0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  EXPECT_EQ(sim::DevicePathText(PathBuilder().Fv(g).FvFile(g).Path()),
            "Fv(12345678-9ABC-DEF0-0102-030405060708)/FvFile(12345678-9ABC-DEF0-0102-030405060708)");
  EXPECT_EQ(sim::DevicePathText(PathBuilder().PciRoot().Pci(0x17, 0).Sata(0).File(u"\\a.efi").Path()),
            "PciRoot(0x0)/Pci(0x17,0x0)/Sata(0x0,0xFFFF,0x0)/\\a.efi");
  EXPECT_EQ(sim::DevicePathText(PathBuilder().PciRoot().Pci(2, 0).Offset(0, 0xFFFF).Path()),
            "PciRoot(0x0)/Pci(0x2,0x0)/Offset(0x0,0xFFFF)");
  // Nodes before the bad one are still printed. The marker then takes the place of the rest,
  // including the end node.
  EXPECT_EQ(sim::DevicePathText(PathBuilder().PciRoot().Raw(1, 1, 2).End().Bytes()), "PciRoot(0x0)/<malformed>");
  EXPECT_EQ(sim::DevicePathText({}), "/<malformed>");
}

}  // namespace
