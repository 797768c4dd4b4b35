// The flash descriptor the virtual platform writes into region 0 of a flash part: the
// signature at 0x10, map words, the component section with densities, the region
// section, and the upper map word at 0xEFC with its table of component capability
// values (JEDEC identifier, capability value) pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim {

struct FlashRegionSpec {
  uint32_t index;
  uint32_t base;   // bytes, 4 KiB aligned
  uint32_t limit;  // last byte (its low 12 bits are ignored)
};

struct CapabilityEntry {
  uint32_t jedec_id;
  uint32_t value;
};

struct FlashDescriptorSpec {
  std::vector<FlashRegionSpec> regions;
  std::vector<uint32_t> densities = {5};  // density code per component (0: 512 KiB ... 7: 64 MiB)
  std::vector<CapabilityEntry> capabilities;
  // The upper map word as written; computed from the table when absent.
  std::optional<uint32_t> upper_map;
};

namespace descriptor {
// Layout of the descriptor image in region 0 (byte offsets from the start of the flash).
inline constexpr uint32_t kSignatureOffset = 0x10;
inline constexpr uint32_t kSignature = 0x0FF0A55A;
inline constexpr uint32_t kMap0Offset = 0x14;
inline constexpr uint32_t kMap1Offset = 0x18;
inline constexpr uint32_t kMap2Offset = 0x1C;
// Map word 0: component section base (bits 7:0) and number of components minus 1
// (bits 9:8); region section base (bits 23:16) and number of regions minus 1 (bits 26:24).
// Map word 1: master section base (bits 7:0). Section bases are in 16-byte units.
inline constexpr uint32_t kSectionBaseMask = 0xFF;
inline constexpr uint32_t kSectionBaseUnitShift = 4;
inline constexpr uint32_t kComponentCountShift = 8;
inline constexpr uint32_t kRegionBaseShift = 16;
inline constexpr uint32_t kRegionCountShift = 24;
// Component word: a density code per component, 4 bits apart, three bits used.
inline constexpr uint32_t kDensityBits = 4;
inline constexpr uint32_t kDensityMask = 7;
// Upper map word: capability table base (bits 7:0, 16-byte units) and its length
// (bits 15:8, in dwords).
inline constexpr uint32_t kUpperMapOffset = 0xEFC;
inline constexpr uint32_t kUpperMapLengthShift = 8;
// Where this writer puts the sections.
inline constexpr uint32_t kComponentBase = 0x30;
inline constexpr uint32_t kRegionBase = 0x40;
inline constexpr uint32_t kMasterBase = 0x80;
inline constexpr uint32_t kCapabilityTableBase = 0xE00;
inline constexpr uint32_t kRegionUnused = 0x00007FFF;
}  // namespace descriptor

// Writes the descriptor into the first 4 KiB of contents (which must hold at least that).
void WriteFlashDescriptor(const FlashDescriptorSpec& spec, std::vector<uint8_t>& contents);
// Region register value for a region (base and limit in 4 KiB units).
uint32_t RegionRegisterValue(uint32_t base, uint32_t limit);

}  // namespace sim
