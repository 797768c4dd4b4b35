// PCI configuration space as the drivers reach it: through the memory-mapped
// configuration window at 0xC0000000, and through the I/O ports 0xCF8/0xCFC. Both take
// the same location form (bus, device, function, register); the window adds it to its
// base, the port form packs it into the 0xCF8 selector.
#pragma once

#include "support/Register.h"

namespace pci {

// A configuration location as one number: bus in bits 27:20, device 19:15, function
// 14:12, register 11:0. The window address is the window base plus this value; it is
// also the address form of the 0xCF8 library calls (PciCf8Read32, PciCf8Write32).
struct ConfigLocation : reg::Register<ConfigLocation, UINT32> {
  DEF_FIELD(27, 20, bus);
  DEF_FIELD(19, 15, device);
  DEF_FIELD(14, 12, function);
  DEF_FIELD(11, 0, offset);
};

constexpr UINT32 Location(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset) {
  return ConfigLocation()
      .set_bus(Bus & 0xFF)
      .set_device(Device & 0x1F)
      .set_function(Function & 0x7)
      .set_offset(Offset & 0xFFF)
      .reg_value();
}

// ---- Memory-mapped configuration window -----------------------------------------
inline constexpr UINT64 kWindowBase = 0xC0000000;

constexpr UINT64 WindowAddress(UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Offset) {
  return kWindowBase + Location(Bus, Device, Function, Offset);
}
// The window's view of one function's configuration space: registers at their offsets.
constexpr reg::MmioIo WindowIo(UINT32 Bus, UINT32 Device, UINT32 Function) {
  return reg::MmioIo{(UINTN)WindowAddress(Bus, Device, Function, 0)};
}

// ---- I/O configuration ports ------------------------------------------------------
inline constexpr UINT16 kConfigAddressPort = 0xCF8;
inline constexpr UINT16 kConfigDataPort = 0xCFC;

// The value written to 0xCF8: enable, bus, device, function and the dword of the
// register; the data port then shows that dword.
struct ConfigAddress : reg::Register<ConfigAddress, UINT32> {
  DEF_BIT(31, enable);
  DEF_FIELD(23, 16, bus);
  DEF_FIELD(15, 11, device);
  DEF_FIELD(10, 8, function);
  DEF_FIELD(7, 2, dword);
  static constexpr auto Get() { return reg::RegisterAddr<ConfigAddress>(kConfigAddressPort); }
};

// The 0xCF8 selector for a configuration location.
constexpr UINT32 Cf8Selector(UINT32 LocationValue) {
  const ConfigLocation L = ConfigLocation().set_reg_value(LocationValue);
  return ConfigAddress()
      .set_enable(1)
      .set_bus(L.bus())
      .set_device(L.device())
      .set_function(L.function())
      .set_dword(L.offset() >> 2)
      .reg_value();
}

}  // namespace pci
