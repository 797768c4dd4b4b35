// The two model-specific registers that tell whether the platform firmware-protection
// feature is enabled: the feature is on only when both bits are set.
#pragma once

#include "support/Register.h"

namespace msr {

// MSR 0xCE: the processor reports the protection feature.
struct ProtectionCapability : reg::Register<ProtectionCapability, UINT64> {
  DEF_BIT(35, protection_available);
  static constexpr auto Get() { return reg::RegisterAddr<ProtectionCapability>(0xCE); }
};

// MSR 0x110: the platform has turned the protection feature on.
struct ProtectionControl : reg::Register<ProtectionControl, UINT64> {
  DEF_BIT(1, protection_enabled);
  static constexpr auto Get() { return reg::RegisterAddr<ProtectionControl>(0x110); }
};

}  // namespace msr
