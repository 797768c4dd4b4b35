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
inline constexpr uint32_t kSignatureOffset = 0x10;
inline constexpr uint32_t kSignature = 0x0FF0A55A;
inline constexpr uint32_t kComponentBase = 0x30;
inline constexpr uint32_t kRegionBase = 0x40;
inline constexpr uint32_t kMasterBase = 0x80;
inline constexpr uint32_t kCapabilityTableBase = 0xE00;
inline constexpr uint32_t kUpperMapOffset = 0xEFC;
inline constexpr uint32_t kRegionUnused = 0x00007FFF;
}  // namespace descriptor

// Writes the descriptor into the first 4 KiB of contents (which must hold at least that).
void WriteFlashDescriptor(const FlashDescriptorSpec& spec, std::vector<uint8_t>& contents);
// Region register value for a region (base and limit in 4 KiB units).
uint32_t RegionRegisterValue(uint32_t base, uint32_t limit);

}  // namespace sim
