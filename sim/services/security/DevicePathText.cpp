/*
 * Walks a packed device path node by node and joins the text of each node with slashes, or with a
 * comma between path instances. DevicePathToText checks every node header before Node reads the
 * body, and Node then checks that the body is long enough for the kind it formats. A known kind
 * that is too short falls through to the generic Path form.
 */
#include "sim/services/security/DevicePathText.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Reads byte by byte, so fields need no alignment inside the packed path.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return uint32_t(U16(p)) | (uint32_t(U16(p + 2)) << 16); }
uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) | (uint64_t(U32(p + 4)) << 32); }

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
  return b;
}

std::string Guid(const uint8_t* p) {
  char b[40];
  // The first three fields are little-endian numbers, while the last eight bytes print in stored
  // order.
  std::snprintf(b, sizeof b, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", U32(p), U16(p + 4), U16(p + 6), p[8],
                p[9], p[10], p[11], p[12], p[13], p[14], p[15]);
  return b;
}

std::string Bytes(const uint8_t* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

// Needs len of at least 4, which the caller checks; otherwise the body length would wrap.
std::string Node(const uint8_t* n, size_t len) {
  const uint8_t type = n[0], sub = n[1];
  const uint8_t* d = n + 4;
  const size_t dl = len - 4;
  if (type == ACPI_DEVICE_PATH && sub == ACPI_DP && dl >= 8 && U32(d) == 0x0A0341D0) return "PciRoot(" + Hex(U32(d + 4)) + ")";
  // The body holds the function before the device, but the text puts the device first: bytes 02 1F
  // give Pci(0x1F,0x2).
  if (type == HARDWARE_DEVICE_PATH && sub == HW_PCI_DP && dl >= 2) return "Pci(" + Hex(d[1]) + "," + Hex(d[0]) + ")";
  if (type == HARDWARE_DEVICE_PATH && sub == HW_MEMMAP_DP && dl >= 20)
    return "MemoryMapped(" + Hex(U32(d)) + "," + Hex(U64(d + 4)) + "," + Hex(U64(d + 12)) + ")";
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_SATA_DP && dl >= 6)
    return "Sata(" + Hex(U16(d)) + "," + Hex(U16(d + 2)) + "," + Hex(U16(d + 4)) + ")";
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_USB_DP && dl >= 2) return "USB(" + Hex(d[0]) + "," + Hex(d[1]) + ")";
  // The address field is 32 bytes wide, so the interface type sits at offset 32. Only the first
  // six address bytes are printed.
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_MAC_ADDR_DP && dl >= 33)
    return "MAC(" + Bytes(d, 6) + "," + Hex(d[32]) + ")";
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_HARDDRIVE_DP && dl >= 38) {
    // Signature type 2 is a GUID; other types print the first four signature bytes as a number.
    std::string sig = d[37] == 2 ? Guid(d + 20) : Hex(U32(d + 20));
    return "HD(" + std::to_string(U32(d)) + "," + (d[36] == 2 ? "GPT" : "MBR") + "," + sig + "," + Hex(U64(d + 4)) +
           "," + Hex(U64(d + 12)) + ")";
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_FILEPATH_DP) {
    std::string s;
    // Stops at the terminator or the end of the body, ignoring an odd last byte. Characters
    // outside ASCII become question marks.
    for (size_t i = 0; i + 1 < dl; i += 2) {
      uint16_t c = U16(d + i);
      if (c == 0) break;
      s += c < 0x80 ? char(c) : '?';
    }
    return s;
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_PIWG_FW_VOL_DP && dl >= 16) return "Fv(" + Guid(d) + ")";
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_PIWG_FW_FILE_DP && dl >= 16) return "FvFile(" + Guid(d) + ")";
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_RELATIVE_OFFSET_RANGE_DP && dl >= 20)
    return "Offset(" + Hex(U64(d + 4)) + "," + Hex(U64(d + 12)) + ")";
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_VENDOR_DP && dl >= 16)
    return "VenMedia(" + Guid(d) + (dl > 16 ? "," + Bytes(d + 16, dl - 16) : "") + ")";
  // The lone comma tells DevicePathToText to start a new instance without a slash.
  if (type == END_DEVICE_PATH_TYPE && sub == END_INSTANCE_DEVICE_PATH_SUBTYPE) return ",";
  return "Path(" + std::to_string(type) + "," + std::to_string(sub) + "," + Bytes(d, dl) + ")";
}

}  // namespace

std::string DevicePathToText(const std::vector<uint8_t>& path) {
  std::string out;
  size_t at = 0;
  while (true) {
    // Since len never exceeds what is left, at stays within the path and this subtraction cannot
    // wrap. An empty vector ends here.
    if (path.size() - at < 4) return out + "/<malformed>";
    const uint8_t* n = path.data() + at;
    size_t len = U16(n + 2);
    // A length below 4 cannot cover the header, and a length of 0 would keep the loop on the same
    // node forever.
    if (len < 4 || len > path.size() - at) return out + "/<malformed>";
    if (n[0] == END_DEVICE_PATH_TYPE && n[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return out.empty() ? "End" : out;
    std::string t = Node(n, len);
    if (t == ",") {
      out += ",";
    } else {
      // No slash goes at the start or after an instance comma, giving text such as
      // PciRoot(0x0)/Pci(0x1F,0x2),PciRoot(0x1).
      if (!out.empty() && out.back() != ',') out += "/";
      out += t;
    }
    at += len;
  }
}

}  // namespace sim
