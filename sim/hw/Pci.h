// PCI configuration space. Functions are reached both through the memory-mapped window
// at 0xC0000000 (bus << 20 | device << 15 | function << 12 | offset) and through the
// 0xCF8 address / 0xCFC data port pair.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>

#include "sim/hw/Bus.h"

namespace sim {

struct PciAddress {
  uint8_t bus, device, function;
  auto operator<=>(const PciAddress&) const = default;
};

// One function's 4 KiB configuration space. Plain storage by default; a model that needs
// register behaviour overrides the accessors.
class PciFunction {
 public:
  PciFunction(uint16_t vendor_id, uint16_t device_id);
  virtual ~PciFunction() = default;
  virtual uint32_t ConfigRead(uint16_t offset, uint8_t width);
  virtual void ConfigWrite(uint16_t offset, uint8_t width, uint32_t value);

  uint8_t* Bytes() { return space_.data(); }

 protected:
  std::array<uint8_t, 4096> space_{};
};

class PciHost final : public MmioDevice, public IoDevice {
 public:
  static constexpr uint64_t kWindowBase = 0xC0000000;
  static constexpr uint64_t kWindowSize = 0x10000000;
  static constexpr uint16_t kAddressPort = 0xCF8;
  static constexpr uint16_t kDataPort = 0xCFC;

  void Attach(Bus& bus);
  PciFunction& Add(PciAddress address, std::unique_ptr<PciFunction> function);
  PciFunction* Find(PciAddress address) const;
  uint32_t AddressRegister() const { return cf8_; }

  uint64_t MmioRead(uint64_t offset, uint8_t width) override;
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override;
  uint32_t IoRead(uint16_t port, uint8_t width) override;
  void IoWrite(uint16_t port, uint8_t width, uint32_t value) override;

 private:
  uint32_t Read(PciAddress a, uint16_t offset, uint8_t width) const;
  void Write(PciAddress a, uint16_t offset, uint8_t width, uint32_t value);
  std::map<PciAddress, std::unique_ptr<PciFunction>> functions_;
  uint32_t cf8_ = 0;
};

}  // namespace sim
