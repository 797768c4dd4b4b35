// Builds device paths byte by byte for the tests, including malformed ones (a raw node
// with any length field, no end node). Shared by every test folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uefi/DevicePath.h"

namespace testpath {

// Each typed method packs its node body into a byte vector and passes it to Node, which works out
// the length and hands over to Raw, where the four-byte header is written. Multi-byte numbers go
// in low byte first through the Le helpers. Building methods return the builder, so calls chain
// and nodes land in call order. No end node is added unless End or Path is called.
class PathBuilder {
 public:
  // The length counts the four header bytes: an empty body gives 4, the 6-byte Sata body gives 10.
  // A body must stay within 65531 bytes for the sum to fit 16 bits.
  PathBuilder& Node(uint8_t type, uint8_t subtype, const std::vector<uint8_t>& body = {}) {
    return Raw(type, subtype, uint16_t(4 + body.size()), body);
  }
  // A node whose length field says `length` whatever the body is.
  PathBuilder& Raw(uint8_t type, uint8_t subtype, uint16_t length, const std::vector<uint8_t>& body = {}) {
    bytes_.push_back(type);
    bytes_.push_back(subtype);
    // Low byte first: a length of 0x0102 is stored as 02 01.
    bytes_.push_back(uint8_t(length));
    bytes_.push_back(uint8_t(length >> 8));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    return *this;
  }
  PathBuilder& PciRoot(uint32_t uid = 0) {
    std::vector<uint8_t> b(8);
    Le32(b, 0, 0x0A0341D0);  // EISA PNP0A03
    Le32(b, 4, uid);
    return Node(ACPI_DEVICE_PATH, ACPI_DP, b);
  }
  // The body holds the function before the device, the reverse of the argument order: Pci(2, 1)
  // stores 01 02.
  PathBuilder& Pci(uint8_t device, uint8_t function) { return Node(HARDWARE_DEVICE_PATH, HW_PCI_DP, {function, device}); }
  PathBuilder& MemMap(uint64_t start, uint64_t end, uint32_t type = 11) {
    std::vector<uint8_t> b(20);
    Le32(b, 0, type);
    Le64(b, 4, start);
    Le64(b, 12, end);
    return Node(HARDWARE_DEVICE_PATH, HW_MEMMAP_DP, b);
  }
  PathBuilder& Sata(uint16_t port, uint16_t multiplier = 0xFFFF, uint16_t lun = 0) {
    std::vector<uint8_t> b(6);
    Le16(b, 0, port);
    Le16(b, 2, multiplier);
    Le16(b, 4, lun);
    return Node(MESSAGING_DEVICE_PATH, MSG_SATA_DP, b);
  }
  PathBuilder& Usb(uint8_t port, uint8_t interface = 0) { return Node(MESSAGING_DEVICE_PATH, MSG_USB_DP, {port, interface}); }
  PathBuilder& Mac() {
    std::vector<uint8_t> b(33);
    b[0] = 0x52;
    b[32] = 1;
    return Node(MESSAGING_DEVICE_PATH, MSG_MAC_ADDR_DP, b);
  }
  // Start and size are the same for every partition, so two nodes differ only in the number and in
  // the signature byte taken from its low 8 bits.
  PathBuilder& HardDrive(uint32_t partition) {
    std::vector<uint8_t> b(38);
    Le32(b, 0, partition);
    Le64(b, 4, 2048);
    Le64(b, 12, 65536);
    b[20] = uint8_t(partition);  // signature
    b[36] = 2;                   // GPT
    b[37] = 2;                   // GUID signature
    return Node(MEDIA_DEVICE_PATH, MEDIA_HARDDRIVE_DP, b);
  }
  PathBuilder& File(const std::u16string& name) {
    // One character more than the name, zero-filled, so the copy below leaves the terminator in
    // place: a two-character name gives 6 bytes.
    std::vector<uint8_t> b((name.size() + 1) * 2, 0);
    std::memcpy(b.data(), name.data(), name.size() * 2);
    return Node(MEDIA_DEVICE_PATH, MEDIA_FILEPATH_DP, b);
  }
  PathBuilder& Fv(const EFI_GUID& g) { return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, GuidBytes(g)); }
  PathBuilder& FvFile(const EFI_GUID& g) { return Node(MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_FILE_DP, GuidBytes(g)); }
  // The range starts at byte 4 of the body; the first four bytes stay zero.
  PathBuilder& Offset(uint64_t start, uint64_t end) {
    std::vector<uint8_t> b(20);
    Le64(b, 4, start);
    Le64(b, 12, end);
    return Node(MEDIA_DEVICE_PATH, MEDIA_RELATIVE_OFFSET_RANGE_DP, b);
  }
  PathBuilder& VendorMedia(const EFI_GUID& g, const std::vector<uint8_t>& data = {}) {
    std::vector<uint8_t> b = GuidBytes(g);
    b.insert(b.end(), data.begin(), data.end());
    return Node(MEDIA_DEVICE_PATH, MEDIA_VENDOR_DP, b);
  }
  PathBuilder& EndInstance() { return Node(END_DEVICE_PATH_TYPE, END_INSTANCE_DEVICE_PATH_SUBTYPE); }
  PathBuilder& End() { return Node(END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE); }
  // Adds the bytes as they are, without a header, so whole nodes or broken fragments can follow.
  PathBuilder& Append(const std::vector<uint8_t>& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
  }

  std::vector<uint8_t> Bytes() const { return bytes_; }
  // The path with an end node appended.
  std::vector<uint8_t> Path() const { return PathBuilder(*this).End().bytes_; }

  static std::vector<uint8_t> GuidBytes(const EFI_GUID& g) {
    std::vector<uint8_t> b(16);
    std::memcpy(b.data(), &g, 16);
    return b;
  }

 private:
  static void Le16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
  }
  static void Le32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    Le16(b, at, uint16_t(v));
    Le16(b, at + 2, uint16_t(v >> 16));
  }
  static void Le64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    Le32(b, at, uint32_t(v));
    Le32(b, at + 4, uint32_t(v >> 32));
  }
  std::vector<uint8_t> bytes_;
};

// A view, not a copy: the vector must outlive the pointer and must not be resized while it is in
// use.
inline const EFI_DEVICE_PATH_PROTOCOL* AsPath(const std::vector<uint8_t>& b) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(b.data());
}

}  // namespace testpath
