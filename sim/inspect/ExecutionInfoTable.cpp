/*
 * Copies the packed records of an image execution information table into host structures, walking
 * by each record's InfoSize and taking the name, device path and first signature in that order
 * because each starts where the previous one ends.
 */
#include "sim/inspect/ExecutionInfoTable.h"

#include <cstring>

namespace sim {

std::vector<ExecutionInfoRecord> ReadExecutionInfoTable(const void* table_bytes) {
  std::vector<ExecutionInfoRecord> out;
  auto* table = static_cast<const uint8_t*>(table_bytes);
  if (table == nullptr) return out;
  EFI_IMAGE_EXECUTION_INFO_TABLE header;
  std::memcpy(&header, table, sizeof header);
  const uint8_t* p = table + sizeof header;
  for (UINTN i = 0; i < header.NumberOfImages; ++i) {
    EFI_IMAGE_EXECUTION_INFO info;
    std::memcpy(&info, p, sizeof info);
    const size_t info_size = info.InfoSize;
    // A size below the fixed header, zero included, would leave the walk without a usable next
    // record, so the records read so far are returned.
    if (info_size < sizeof info) break;
    ExecutionInfoRecord r;
    r.action = info.Action;
    size_t at = sizeof info;
    while (at + 2 <= info_size) {
      char16_t c;
      std::memcpy(&c, p + at, 2);
      at += 2;
      if (c == 0) break;
      r.name.push_back(c);
    }
    const size_t path_start = at;
    while (at + 4 <= info_size) {
      const size_t len = p[at + 2] | (p[at + 3] << 8);
      if (p[at] == 0 || len < 4 || at + len > info_size) break;
      at += len;
      if (p[at - len] == END_DEVICE_PATH_TYPE && p[at - len + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
    }
    r.device_path.assign(p + path_start, p + at);
    if (info_size >= at + sizeof(EFI_SIGNATURE_LIST)) {
      EFI_SIGNATURE_LIST l;
      std::memcpy(&l, p + at, sizeof l);
      r.signature_list = l;
      // SignatureSize counts the owner GUID, so a size of 48 leaves 32 data bytes, which start
      // after the list header, its optional extra header and that GUID.
      const size_t data = at + sizeof l + l.SignatureHeaderSize + sizeof(EFI_GUID);
      if (l.SignatureSize >= sizeof(EFI_GUID) && data + (l.SignatureSize - sizeof(EFI_GUID)) <= info_size)
        r.signature_data = std::vector<uint8_t>(p + data, p + data + (l.SignatureSize - sizeof(EFI_GUID)));
    }
    out.push_back(std::move(r));
    p += info_size;
  }
  return out;
}

}  // namespace sim
