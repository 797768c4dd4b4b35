// The processor's platform firmware-protection feature as two model-specific registers:
// bit 35 of MSR 0xCE and bit 1 of MSR 0x110. The bus holds the MSR values; this sets or
// clears the two feature bits and keeps the others.
#pragma once

#include <cstdint>

#include "sim/hw/Bus.h"

namespace sim {

namespace protectionmsr {
inline constexpr uint32_t kMsrCe = 0xCE;
inline constexpr uint64_t kMsrCeProtectionBit = 1ull << 35;
inline constexpr uint32_t kMsr110 = 0x110;
inline constexpr uint64_t kMsr110ProtectionBit = 1ull << 1;
}  // namespace protectionmsr

void SetProtectionFeatureMsrs(Bus& bus, bool msr_ce_bit35, bool msr_110_bit1);

}  // namespace sim
