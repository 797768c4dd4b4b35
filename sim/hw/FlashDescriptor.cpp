/*
 * Builds a flash descriptor image in the first 4 KiB of a contents buffer from a spec. The range
 * is erased to 0xFF first, then each section is written at its fixed offset through one 32-bit
 * store helper. The map words point at the component, region and master sections, and a separate
 * upper map word points at the capability table, so a reader finds the sections by following those
 * words. Bytes from 0x1000 on are not touched.
 */
#include "sim/hw/FlashDescriptor.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

// Packs the last 4 KiB block into the upper half and the first into the lower half. Base 0x500000
// with limit 0xFFFFFF gives 0x0FFF0500.
uint32_t RegionRegisterValue(uint32_t base, uint32_t limit) { return ((limit >> 12) << 16) | (base >> 12); }

// Stores in host byte order and does not check the offset; the caller's 4 KiB size check is what
// keeps each store inside the vector.
static void Put32(std::vector<uint8_t>& c, uint32_t offset, uint32_t value) { std::memcpy(&c[offset], &value, 4); }

void WriteFlashDescriptor(const FlashDescriptorSpec& spec, std::vector<uint8_t>& contents) {
  using namespace descriptor;
  if (contents.size() < 0x1000) throw std::invalid_argument("flash too small for a descriptor");
  if (spec.densities.empty() || spec.densities.size() > 4) throw std::invalid_argument("1 to 4 components");
  // Thirty entries of 8 bytes end at 0xEF0, which leaves the upper map word at 0xEFC clear of the
  // table.
  if (spec.capabilities.size() > 30) throw std::invalid_argument("at most 30 capability entries");
  std::fill(contents.begin(), contents.begin() + 0x1000, 0xFF);
  Put32(contents, kSignatureOffset, kSignature);
  // Map word 0: component base, number of components - 1, region base, number of regions - 1.
  Put32(contents, kMap0Offset,
        (kComponentBase >> kSectionBaseUnitShift) | ((uint32_t)(spec.densities.size() - 1) << kComponentCountShift) |
            ((kRegionBase >> kSectionBaseUnitShift) << kRegionBaseShift) | (15u << kRegionCountShift));
  Put32(contents, kMap1Offset, kMasterBase >> kSectionBaseUnitShift);
  Put32(contents, kMap2Offset, 0);
  uint32_t component = 0;
  // Two components with density code 5 give 0x55; the limit of four keeps the codes in the low 16
  // bits.
  for (size_t k = 0; k < spec.densities.size(); ++k)
    component |= (spec.densities[k] & kDensityMask) << (kDensityBits * k);
  Put32(contents, kComponentBase, component);
  // Slots the spec does not name must read as unused, so all 16 are preset before the listed
  // regions overwrite theirs. The marker has base 0x7FFF and limit 0, a limit below its base.
  for (uint32_t n = 0; n < 16; ++n) Put32(contents, kRegionBase + 4 * n, kRegionUnused);
  for (const FlashRegionSpec& r : spec.regions) {
    // A bad index throws after the map and component words are already written, so contents is
    // then partly rewritten.
    if (r.index >= 16) throw std::invalid_argument("region index above 15");
    Put32(contents, kRegionBase + 4 * r.index, RegionRegisterValue(r.base, r.limit));
  }
  for (size_t i = 0; i < spec.capabilities.size(); ++i) {
    Put32(contents, kCapabilityTableBase + 8 * (uint32_t)i, spec.capabilities[i].jedec_id);
    Put32(contents, kCapabilityTableBase + 8 * (uint32_t)i + 4, spec.capabilities[i].value);
  }
  // Three entries give 0x6E0: table base 0xE0 in 16-byte units and a length of 6 dwords. A value
  // given in the spec replaces this word as it is, even when it disagrees with the table.
  const uint32_t upper = spec.upper_map.value_or((kCapabilityTableBase >> kSectionBaseUnitShift) |
                                                  ((uint32_t)(spec.capabilities.size() * 2) << kUpperMapLengthShift));
  Put32(contents, kUpperMapOffset, upper);
}

}  // namespace sim
