/*
 * Splits the raw bytes of an EFI_LOAD_OPTION into attributes, description, file path list and
 * optional data. One cursor moves through the buffer, and each length is checked against the bytes
 * left before it is used, so a bad input yields nullopt and no partial view.
 */
#include "sim/services/setupboot/LoadOptionView.h"

#include <cstring>

#include "uefi/DevicePath.h"

namespace sim {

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
  // The loop leaves at no larger than the size, so the subtraction cannot wrap. A path list
  // shorter than 4 bytes could not hold even an end node.
  if (!terminated || path_length > bytes.size() - at || path_length < 4) return std::nullopt;
  v.file_path.assign(bytes.begin() + (long)at, bytes.begin() + (long)(at + path_length));
  // Every node inside the list, the last one an end-of-entire-path node.
  size_t off = 0;
  bool ended = false;
  while (off < v.file_path.size()) {
    if (v.file_path.size() - off < 4) return std::nullopt;
    size_t len = v.file_path[off + 2] | (v.file_path[off + 3] << 8);
    if (len < 4 || len > v.file_path.size() - off) return std::nullopt;
    // Overwritten for each node, so only the last one decides.
    ended = v.file_path[off] == END_DEVICE_PATH_TYPE && v.file_path[off + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    off += len;
  }
  if (!ended) return std::nullopt;
  v.optional_data.assign(bytes.begin() + (long)(at + path_length), bytes.end());
  return v;
}

}  // namespace sim
