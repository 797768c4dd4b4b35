// The protected-range GUID HOB that the platform hands to DXE for the protected flash
// path: the ranges of the flash that only the SMM service may write.
#pragma once

#include <cstdint>
#include <vector>

#include "uefi/Base.h"

namespace sim {

class Platform;

struct ProtectedRange {
  uint32_t start;
  uint32_t end;  // exclusive
};
// Data of the protected-range GUID HOB: count N = ranges - 1 at 0xA4, the pairs from 0xA8.
std::vector<uint8_t> ProtectedRangeHobData(const std::vector<ProtectedRange>& ranges);
// Republishes the platform's HOB list with one more GUID HOB appended.
void AppendGuidHob(Platform& platform, const EFI_GUID& guid, const std::vector<uint8_t>& data);

}  // namespace sim
