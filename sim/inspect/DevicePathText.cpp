/*
 * Turns the bytes of a UEFI device path into text in two forms that share one walker. The two
 * public functions each hand PathText a TextForm, which holds the function that names a node and
 * the texts for an end-only or malformed path. PathText checks a node's length against the
 * remaining bytes before it calls that function, so the node functions can rely on the four header
 * bytes and test only the payload they need. Nodes they do not recognise fall through to RawNode.
 */
#include "sim/inspect/DevicePathText.h"

#include <cstdio>

#include "sim/inspect/Guid.h"

namespace sim {

namespace {

// Values are put together byte by byte, low byte first, because node fields can sit at any
// alignment; bytes 34 12 give 0x1234.
uint16_t U16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) { return uint32_t(U16(p)) | (uint32_t(U16(p + 2)) << 16); }
uint64_t U64(const uint8_t* p) { return uint64_t(U32(p)) | (uint64_t(U32(p + 4)) << 32); }

std::string Hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%llX", (unsigned long long)v);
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

// Node text of a node this form has no name for.
std::string RawNode(const uint8_t* n, size_t len) {
  return "Path(" + std::to_string(n[0]) + "," + std::to_string(n[1]) + "," + Bytes(n + 4, len - 4) + ")";
}

std::string MemoryMapped(const uint8_t* d) {
  return "MemoryMapped(" + Hex(U32(d)) + "," + Hex(U64(d + 4)) + "," + Hex(U64(d + 12)) + ")";
}

// A separator "," for an end-of-instance node, else the node's text.
using NodeNamer = std::string (*)(const uint8_t* node, size_t length);

std::string FullNodeText(const uint8_t* n, size_t len) {
  const uint8_t type = n[0], sub = n[1];
  const uint8_t* d = n + 4;
  const size_t dl = len - 4;
  if (type == ACPI_DEVICE_PATH && sub == ACPI_DP && dl >= 8 && U32(d) == 0x0A0341D0) return "PciRoot(" + Hex(U32(d + 4)) + ")";
  // The node stores the function before the device while the text puts the device first, so
  // payload 05 1F prints as Pci(0x1F,0x5).
  if (type == HARDWARE_DEVICE_PATH && sub == HW_PCI_DP && dl >= 2) return "Pci(" + Hex(d[1]) + "," + Hex(d[0]) + ")";
  if (type == HARDWARE_DEVICE_PATH && sub == HW_MEMMAP_DP && dl >= 20) return MemoryMapped(d);
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_SATA_DP && dl >= 6)
    return "Sata(" + Hex(U16(d)) + "," + Hex(U16(d + 2)) + "," + Hex(U16(d + 4)) + ")";
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_USB_DP && dl >= 2) return "USB(" + Hex(d[0]) + "," + Hex(d[1]) + ")";
  if (type == MESSAGING_DEVICE_PATH && sub == MSG_MAC_ADDR_DP && dl >= 33)
    return "MAC(" + Bytes(d, 6) + "," + Hex(d[32]) + ")";
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_HARDDRIVE_DP && dl >= 38) {
    // Byte 37 tells how to read the 16-byte signature field: 2 means a GUID, otherwise its first
    // four bytes print as a number.
    std::string sig = d[37] == 2 ? GuidText(d + 20) : Hex(U32(d + 20));
    return "HD(" + std::to_string(U32(d)) + "," + (d[36] == 2 ? "GPT" : "MBR") + "," + sig + "," + Hex(U64(d + 4)) +
           "," + Hex(U64(d + 12)) + ")";
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_FILEPATH_DP) {
    std::string s;
    // The bound skips an odd last byte, and a name without a NUL ends with the node.
    for (size_t i = 0; i + 1 < dl; i += 2) {
      uint16_t c = U16(d + i);
      if (c == 0) break;
      s += c < 0x80 ? char(c) : '?';
    }
    return s;
  }
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_PIWG_FW_VOL_DP && dl >= 16) return "Fv(" + GuidText(d) + ")";
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_PIWG_FW_FILE_DP && dl >= 16) return "FvFile(" + GuidText(d) + ")";
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_RELATIVE_OFFSET_RANGE_DP && dl >= 20)
    return "Offset(" + Hex(U64(d + 4)) + "," + Hex(U64(d + 12)) + ")";
  if (type == MEDIA_DEVICE_PATH && sub == MEDIA_VENDOR_DP && dl >= 16)
    return "VenMedia(" + GuidText(d) + (dl > 16 ? "," + Bytes(d + 16, dl - 16) : "") + ")";
  if (type == END_DEVICE_PATH_TYPE && sub == END_INSTANCE_DEVICE_PATH_SUBTYPE) return ",";
  return RawNode(n, len);
}

std::string LoadOptionNodeText(const uint8_t* n, size_t len) {
  // PathText handles the end of the whole path before calling here, so other end subtypes act as
  // separators.
  if (n[0] == END_DEVICE_PATH_TYPE) return ",";
  // Unlike the full form, this demands the exact size, 4 header bytes plus a 16-byte GUID; a
  // longer node prints raw.
  if (n[0] == MEDIA_DEVICE_PATH && (n[1] == MEDIA_PIWG_FW_VOL_DP || n[1] == MEDIA_PIWG_FW_FILE_DP) && len == 20)
    return (n[1] == MEDIA_PIWG_FW_VOL_DP ? "Fv(" : "FvFile(") + GuidText(n + 4) + ")";
  if (n[0] == HARDWARE_DEVICE_PATH && n[1] == HW_MEMMAP_DP && len == 24) return MemoryMapped(n + 4);
  return RawNode(n, len);
}

struct TextForm {
  NodeNamer node;
  const char* end_only;      // the text of a path that is only an end node
  const char* malformed;     // the text, or the tail, of a path that does not parse
  bool malformed_keeps_read; // the read part stays before the malformed marker
};

constexpr TextForm kFullForm{FullNodeText, "End", "/<malformed>", true};
constexpr TextForm kLoadOptionForm{LoadOptionNodeText, "<end>", "<invalid>", false};

std::string PathText(const std::vector<uint8_t>& path, const TextForm& form) {
  std::string out;
  size_t at = 0;
  while (true) {
    // The subtraction cannot wrap, since the offset only moves by lengths checked against what is
    // left; an empty path lands here and counts as malformed.
    if (path.size() - at < 4) return form.malformed_keeps_read ? out + form.malformed : form.malformed;
    const uint8_t* n = path.data() + at;
    size_t len = U16(n + 2);
    if (len < 4 || len > path.size() - at) return form.malformed_keeps_read ? out + form.malformed : form.malformed;
    if (n[0] == END_DEVICE_PATH_TYPE && n[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return out.empty() ? form.end_only : out;
    std::string t = form.node(n, len);
    if (t == ",") {
      out += ",";
    } else {
      // The slash goes between nodes, but not at the start or after an instance separator: two PCI
      // nodes split by an end-of-instance node give Pci(0x1F,0x5),Pci(0x1F,0x0).
      if (!out.empty() && out.back() != ',') out += "/";
      out += t;
    }
    at += len;
  }
}

}  // namespace

std::string DevicePathText(const std::vector<uint8_t>& path) { return PathText(path, kFullForm); }

std::string LoadOptionPathText(const std::vector<uint8_t>& path) { return PathText(path, kLoadOptionForm); }

}  // namespace sim
