/*
 * Packs protected flash ranges into the byte layout of their HOB and publishes a HOB by rebuilding
 * the platform's list with it.
 */
#include "sim/services/smm/ProtectedRangeHob.h"

#include <cstring>
#include <stdexcept>

#include "uefi/Platform/ProtectedFlashService.h"
#include "sim/dxe/Platform.h"

namespace sim {

std::vector<uint8_t> ProtectedRangeHobData(const std::vector<ProtectedRange>& ranges) {
  if (ranges.empty() || ranges.size() > 256) throw std::invalid_argument("1 to 256 protected ranges");
  std::vector<uint8_t> data(PROTECTED_RANGE_HOB_RANGES_OFFSET + 8 * ranges.size(), 0);
  // Storing the count less one lets 256 ranges fit a byte as 255; an empty list has no encoding
  // and is refused above.
  data[PROTECTED_RANGE_HOB_COUNT_OFFSET] = (uint8_t)(ranges.size() - 1);
  for (size_t i = 0; i < ranges.size(); ++i) {
    std::memcpy(&data[PROTECTED_RANGE_HOB_RANGES_OFFSET + 8 * i], &ranges[i].start, 4);
    std::memcpy(&data[PROTECTED_RANGE_HOB_RANGES_OFFSET + 8 * i + 4], &ranges[i].end, 4);
  }
  return data;
}

void AppendGuidHob(Platform& platform, const EFI_GUID& guid, const std::vector<uint8_t>& data) {
  // Starts from the list now published, so HOBs appended by earlier calls are kept.
  HobBuilder hobs = HobBuilder::FromList(platform.Tables().Find(gEfiHobListGuid));
  hobs.AddGuidHob(guid, data.data(), data.size());
  if (platform.InstallHobList(hobs) == nullptr) throw std::runtime_error("the platform arena is full");
}

}  // namespace sim
