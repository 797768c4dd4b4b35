#include "sim/services/setupboot/LoadOptionView.h"

#include <cstdio>
#include <cstring>

#include "uefi/DevicePath.h"

namespace sim {

std::string GuidText(const EFI_GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? (char)c : '?');
  return out;
}

std::optional<LoadOptionView> ParseLoadOption(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < 6) return std::nullopt;
  LoadOptionView v;
  uint16_t path_length;
  std::memcpy(&v.attributes, bytes.data(), 4);
  std::memcpy(&path_length, bytes.data() + 4, 2);
  size_t at = 6;
  bool terminated = false;
  for (; at + 1 < bytes.size(); at += 2) {
    char16_t c = (char16_t)(bytes[at] | (bytes[at + 1] << 8));
    if (c == 0) {
      terminated = true;
      at += 2;
      break;
    }
    v.description.push_back(c);
  }
  if (!terminated || path_length > bytes.size() - at || path_length < 4) return std::nullopt;
  v.file_path.assign(bytes.begin() + (long)at, bytes.begin() + (long)(at + path_length));
  // Every node inside the list, the last one an end-of-entire-path node.
  size_t off = 0;
  bool ended = false;
  while (off < v.file_path.size()) {
    if (v.file_path.size() - off < 4) return std::nullopt;
    size_t len = v.file_path[off + 2] | (v.file_path[off + 3] << 8);
    if (len < 4 || len > v.file_path.size() - off) return std::nullopt;
    ended = v.file_path[off] == END_DEVICE_PATH_TYPE && v.file_path[off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    off += len;
  }
  if (!ended) return std::nullopt;
  v.optional_data.assign(bytes.begin() + (long)(at + path_length), bytes.end());
  return v;
}

std::string DevicePathText(const std::vector<uint8_t>& path) {
  std::string out;
  size_t off = 0;
  while (true) {
    if (path.size() - off < 4) return "<invalid>";
    const uint8_t* n = path.data() + off;
    size_t len = n[2] | (n[3] << 8);
    if (len < 4 || len > path.size() - off) return "<invalid>";
    if (n[0] == END_DEVICE_PATH_TYPE) {
      if (n[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) return out.empty() ? "<end>" : out;
      out += ",";
      off += len;
      continue;
    }
    if (!out.empty() && out.back() != ',') out += "/";
    EFI_GUID g;
    if (n[0] == MEDIA_DEVICE_PATH && (n[1] == MEDIA_PIWG_FW_VOL_DP || n[1] == MEDIA_PIWG_FW_FILE_DP) && len == 20) {
      std::memcpy(&g, n + 4, 16);
      out += (n[1] == MEDIA_PIWG_FW_VOL_DP ? "Fv(" : "FvFile(") + GuidText(g) + ")";
    } else if (n[0] == HARDWARE_DEVICE_PATH && n[1] == HW_MEMMAP_DP && len == 24) {
      uint32_t type;
      uint64_t start, end;
      std::memcpy(&type, n + 4, 4);
      std::memcpy(&start, n + 8, 8);
      std::memcpy(&end, n + 16, 8);
      char buf[80];
      std::snprintf(buf, sizeof buf, "MemoryMapped(0x%X,0x%llX,0x%llX)", type, (unsigned long long)start,
                    (unsigned long long)end);
      out += buf;
    } else {
      char buf[32];
      std::snprintf(buf, sizeof buf, "Path(%u,%u,", n[0], n[1]);
      out += buf;
      for (size_t i = 4; i < len; ++i) {
        std::snprintf(buf, sizeof buf, "%02X", n[i]);
        out += buf;
      }
      out += ")";
    }
    off += len;
  }
}

}  // namespace sim
