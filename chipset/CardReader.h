// The Realtek RTS5261 card reader (vendor 0x10EC, device 0x5261) as the board hook
// programs it: three vendor registers of its configuration space, the first two written
// through the memory-mapped window and read back, the third written through 0xCF8/0xCFC
// and polled until it reports ready.
#pragma once

#include "support/Register.h"

namespace cardreader {

inline constexpr UINT16 kVendorId = 0x10EC;
inline constexpr UINT16 kDeviceId = 0x5261;
// Configuration offset 0 holds the vendor identifier, offset 2 the device identifier.
inline constexpr UINT32 kIdentifierOffset = 0x00;

// Vendor control register at configuration offset 0x814 (window sequence).
struct VendorControl814 : reg::Register<VendorControl814, UINT32> {
  static constexpr auto Get() { return reg::RegisterAddr<VendorControl814>(0x814); }
};
// Vendor control register at configuration offset 0x724 (window sequence).
struct VendorControl724 : reg::Register<VendorControl724, UINT32> {
  static constexpr auto Get() { return reg::RegisterAddr<VendorControl724>(0x724); }
};
// Vendor command register at configuration offset 0xE8 (port sequence): reads exactly
// kReady when the device has taken the last value written.
struct VendorCommandE8 : reg::Register<VendorCommandE8, UINT32> {
  static constexpr UINT32 kReady = 0x80000000;
  static constexpr auto Get() { return reg::RegisterAddr<VendorCommandE8>(0xE8); }
};

// A configuration read of all ones: the device no longer answers.
inline constexpr UINT32 kNoDevice = 0xFFFFFFFF;

}  // namespace cardreader
