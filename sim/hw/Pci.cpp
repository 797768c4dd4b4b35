#include "sim/hw/Pci.h"

#include <cstring>

namespace sim {

PciFunction::PciFunction(uint16_t vendor_id, uint16_t device_id) {
  std::memcpy(&space_[0], &vendor_id, 2);
  std::memcpy(&space_[2], &device_id, 2);
}

uint32_t PciFunction::ConfigRead(uint16_t offset, uint8_t width) {
  uint32_t v = 0;
  if (offset + width <= space_.size()) std::memcpy(&v, &space_[offset], width);
  return v;
}

void PciFunction::ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) {
  if (offset + width <= space_.size()) std::memcpy(&space_[offset], &value, width);
}

void PciHost::Attach(Bus& bus) {
  bus.MapMmio(kWindowBase, kWindowSize, this);
  bus.MapIo(kAddressPort, 8, this);
}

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
  if (f == nullptr) return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;  // no device
  return f->ConfigRead(offset, width);
}

void PciHost::Write(PciAddress a, uint16_t offset, uint8_t width, uint32_t value) {
  if (PciFunction* f = Find(a)) f->ConfigWrite(offset, width, value);
}

static PciAddress FromWindow(uint64_t offset) {
  return PciAddress{(uint8_t)(offset >> 20), (uint8_t)((offset >> 15) & 0x1F), (uint8_t)((offset >> 12) & 7)};
}

uint64_t PciHost::MmioRead(uint64_t offset, uint8_t width) {
  if (width == 8) {
    return Read(FromWindow(offset), offset & 0xFFF, 4) |
           ((uint64_t)Read(FromWindow(offset), (offset & 0xFFF) + 4, 4) << 32);
  }
  return Read(FromWindow(offset), offset & 0xFFF, width);
}

void PciHost::MmioWrite(uint64_t offset, uint8_t width, uint64_t value) {
  if (width == 8) {
    Write(FromWindow(offset), offset & 0xFFF, 4, (uint32_t)value);
    Write(FromWindow(offset), (offset & 0xFFF) + 4, 4, (uint32_t)(value >> 32));
    return;
  }
  Write(FromWindow(offset), offset & 0xFFF, width, (uint32_t)value);
}

uint32_t PciHost::IoRead(uint16_t port, uint8_t width) {
  if (port == kAddressPort && width == 4) return cf8_;
  if (port >= kDataPort && (cf8_ & 0x80000000u)) {
    PciAddress a{(uint8_t)(cf8_ >> 16), (uint8_t)((cf8_ >> 11) & 0x1F), (uint8_t)((cf8_ >> 8) & 7)};
    // Extended register bits 27:24 select the upper 3 KiB, as chipsets commonly allow.
    uint16_t offset = (uint16_t)((cf8_ & 0xFC) | ((cf8_ >> 16) & 0xF00)) + (port - kDataPort);
    return Read(a, offset, width);
  }
  return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
}

void PciHost::IoWrite(uint16_t port, uint8_t width, uint32_t value) {
  if (port == kAddressPort && width == 4) {
    cf8_ = value;
    return;
  }
  if (port >= kDataPort && (cf8_ & 0x80000000u)) {
    PciAddress a{(uint8_t)(cf8_ >> 16), (uint8_t)((cf8_ >> 11) & 0x1F), (uint8_t)((cf8_ >> 8) & 7)};
    uint16_t offset = (uint16_t)((cf8_ & 0xFC) | ((cf8_ >> 16) & 0xF00)) + (port - kDataPort);
    Write(a, offset, width, value);
  }
}

}  // namespace sim
