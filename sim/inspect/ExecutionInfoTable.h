// The image execution information table (EFI_IMAGE_EXECUTION_INFO_TABLE of UEFI 2.10)
// as host code reads it: the records in order, each read within its InfoSize.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/ImageAuthentication.h"

namespace sim {

struct ExecutionInfoRecord {
  UINT32 action = 0;
  std::u16string name;               // without its terminating NUL
  std::vector<uint8_t> device_path;  // up to and including the end node, or what fits
  // The signature list that follows the device path, when the record has room for its
  // header; the data of its first entry (after the owner GUID) when that fits as well.
  std::optional<EFI_SIGNATURE_LIST> signature_list;
  std::optional<std::vector<uint8_t>> signature_data;
};

// The records of the table at `table` (nullptr: none). Stops at a record whose
// InfoSize cannot hold its own header.
std::vector<ExecutionInfoRecord> ReadExecutionInfoTable(const void* table);

}  // namespace sim
