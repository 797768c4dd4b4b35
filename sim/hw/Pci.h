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

// How the two access paths encode a function and a register.
namespace pciregs {
inline constexpr uint64_t kWindowBase = 0xC0000000;
inline constexpr uint64_t kWindowSize = 0x10000000;
inline constexpr uint32_t kWindowBusShift = 20;
inline constexpr uint32_t kWindowDeviceShift = 15;
inline constexpr uint32_t kWindowFunctionShift = 12;
inline constexpr uint32_t kWindowOffsetMask = 0xFFF;
inline constexpr uint16_t kAddressPort = 0xCF8;
inline constexpr uint16_t kDataPort = 0xCFC;
// The 0xCF8 address: enable in bit 31, bus in 23:16, device in 15:11, function in 10:8,
// dword register in 7:2; bits 27:24 select the upper 3 KiB, as chipsets commonly allow.
inline constexpr uint32_t kAddressEnable = 1u << 31;
inline constexpr uint32_t kAddressBusShift = 16;
inline constexpr uint32_t kAddressDeviceShift = 11;
inline constexpr uint32_t kAddressFunctionShift = 8;
inline constexpr uint32_t kAddressRegisterMask = 0xFC;
inline constexpr uint32_t kAddressExtendedMask = 0xF00;  // after shifting right by 16
inline constexpr uint32_t kDeviceMask = 0x1F;
inline constexpr uint32_t kFunctionMask = 7;
}  // namespace pciregs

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
  static constexpr uint64_t kWindowBase = pciregs::kWindowBase;
  static constexpr uint64_t kWindowSize = pciregs::kWindowSize;
  static constexpr uint16_t kAddressPort = pciregs::kAddressPort;
  static constexpr uint16_t kDataPort = pciregs::kDataPort;

  void Attach(Bus& bus);
  // Power-on state of the host's own register (the 0xCF8 address); the functions added
  // stay, each with its configuration space.
  void Reset() { state_ = State{}; }
  PciFunction& Add(PciAddress address, std::unique_ptr<PciFunction> function);
  PciFunction* Find(PciAddress address) const;
  uint32_t AddressRegister() const { return state_.cf8; }

  uint64_t MmioRead(uint64_t offset, uint8_t width) override;
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override;
  uint32_t IoRead(uint16_t port, uint8_t width) override;
  void IoWrite(uint16_t port, uint8_t width, uint32_t value) override;

 private:
  uint32_t Read(PciAddress a, uint16_t offset, uint8_t width) const;
  void Write(PciAddress a, uint16_t offset, uint8_t width, uint32_t value);
  struct State {
    uint32_t cf8 = 0;
  };
  std::map<PciAddress, std::unique_ptr<PciFunction>> functions_;
  State state_;
};

}  // namespace sim
