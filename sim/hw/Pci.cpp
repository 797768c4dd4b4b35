/*
 * Routes configuration accesses to PCI functions held in a map keyed by bus, device and function.
 * Both the memory window and the port pair decode their address into such a key and a register
 * offset, then go through the same private Read and Write. Those look the function up and call its
 * virtual accessors, so a model's override sees accesses from either path. The port path needs the
 * address register written first, with its enable bit set.
 */
#include "sim/hw/Pci.h"

#include <cstring>

namespace sim {

using namespace pciregs;

PciFunction::PciFunction(uint16_t vendor_id, uint16_t device_id) {
  std::memcpy(&space_[0], &vendor_id, 2);
  std::memcpy(&space_[2], &device_id, 2);
}

uint32_t PciFunction::ConfigRead(uint16_t offset, uint8_t width) {
  uint32_t v = 0;
  // An access running past the 4 KiB space reads as 0. Width must be at most 4, the size of the
  // destination.
  if (offset + width <= space_.size()) std::memcpy(&v, &space_[offset], width);
  return v;
}

void PciFunction::ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) {
  if (offset + width <= space_.size()) std::memcpy(&space_[offset], &value, width);
}

void PciHost::Attach(Bus& bus) {
  bus.MapMmio(kWindowBase, kWindowSize, this);
  // Eight ports cover both the address register at 0xCF8 and the data port up to 0xCFF.
  bus.MapIo(kAddressPort, 8, this);
}

// Takes ownership. Adding at an occupied address destroys the previous function, so references and
// pointers to it become invalid.
PciFunction& PciHost::Add(PciAddress address, std::unique_ptr<PciFunction> function) {
  auto& slot = functions_[address];
  slot = std::move(function);
  return *slot;
}

PciFunction* PciHost::Find(PciAddress address) const {
  auto it = functions_.find(address);
  return it == functions_.end() ? nullptr : it->second.get();
}

uint32_t PciHost::Read(PciAddress a, uint16_t offset, uint8_t width) const {
  PciFunction* f = Find(a);
  // An empty slot reads as all ones at the access width, 0xFFFF for two bytes. Width 4 is handled
  // apart because a 32-bit shift by 32 is undefined.
  if (f == nullptr) return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;  // no device
  return f->ConfigRead(offset, width);
}

void PciHost::Write(PciAddress a, uint16_t offset, uint8_t width, uint32_t value) {
  if (PciFunction* f = Find(a)) f->ConfigWrite(offset, width, value);
}

// Window offset 0xFD000 decodes to bus 0, device 0x1F, function 5.
static PciAddress FromWindow(uint64_t offset) {
  return PciAddress{(uint8_t)(offset >> kWindowBusShift), (uint8_t)((offset >> kWindowDeviceShift) & kDeviceMask),
                    (uint8_t)((offset >> kWindowFunctionShift) & kFunctionMask)};
}

// The cast to 8 bits for the bus drops the enable and extended-register bits above it.
static PciAddress FromAddressPort(uint32_t cf8) {
  return PciAddress{(uint8_t)(cf8 >> kAddressBusShift), (uint8_t)((cf8 >> kAddressDeviceShift) & kDeviceMask),
                    (uint8_t)((cf8 >> kAddressFunctionShift) & kFunctionMask)};
}

// The port's distance from 0xCFC selects the byte within the dword. Address value 0x8100F810 read
// at port 0xCFE gives offset 0x110 + 2 = 0x112.
static uint16_t OffsetFromAddressPort(uint32_t cf8, uint16_t port) {
  return (uint16_t)((cf8 & kAddressRegisterMask) | ((cf8 >> 16) & kAddressExtendedMask)) + (port - kDataPort);
}

uint64_t PciHost::MmioRead(uint64_t offset, uint8_t width) {
  const uint16_t reg = offset & kWindowOffsetMask;
  // The function accessors carry at most 32 bits, so an 8-byte access becomes two dword accesses,
  // low half first.
  if (width == 8) {
    return Read(FromWindow(offset), reg, 4) | ((uint64_t)Read(FromWindow(offset), reg + 4, 4) << 32);
  }
  return Read(FromWindow(offset), reg, width);
}

void PciHost::MmioWrite(uint64_t offset, uint8_t width, uint64_t value) {
  const uint16_t reg = offset & kWindowOffsetMask;
  if (width == 8) {
    Write(FromWindow(offset), reg, 4, (uint32_t)value);
    Write(FromWindow(offset), reg + 4, 4, (uint32_t)(value >> 32));
    return;
  }
  Write(FromWindow(offset), reg, width, (uint32_t)value);
}

uint32_t PciHost::IoRead(uint16_t port, uint8_t width) {
  const uint32_t cf8 = state_.cf8;
  // The address register answers full dword accesses only; a narrower read of it falls through to
  // all ones.
  if (port == kAddressPort && width == 4) return cf8;
  if (port >= kDataPort && (cf8 & kAddressEnable)) return Read(FromAddressPort(cf8), OffsetFromAddressPort(cf8, port), width);
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

void PciHost::IoWrite(uint16_t port, uint8_t width, uint32_t value) {
  if (port == kAddressPort && width == 4) {
    state_.cf8 = value;
    return;
  }
  const uint32_t cf8 = state_.cf8;
  // Writes to the data port are dropped while the enable bit is clear, as are narrower writes to
  // the address port.
  if (port >= kDataPort && (cf8 & kAddressEnable)) Write(FromAddressPort(cf8), OffsetFromAddressPort(cf8, port), width, value);
}

}  // namespace sim
