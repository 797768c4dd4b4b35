/*
 * Reads both registers from the bus, sets or clears one bit in each as the flags say, and writes
 * both back.
 */
#include "sim/hw/ProtectionFeatureMsrs.h"

namespace sim {

using namespace protectionmsr;

void SetProtectionFeatureMsrs(Bus& bus, bool msr_ce_bit35, bool msr_110_bit1) {
  uint64_t ce = bus.Msr(kMsrCe), m110 = bus.Msr(kMsr110);
  ce = msr_ce_bit35 ? (ce | kMsrCeProtectionBit) : (ce & ~kMsrCeProtectionBit);
  m110 = msr_110_bit1 ? (m110 | kMsr110ProtectionBit) : (m110 & ~kMsr110ProtectionBit);
  bus.SetMsr(kMsrCe, ce);
  bus.SetMsr(kMsr110, m110);
}

}  // namespace sim
