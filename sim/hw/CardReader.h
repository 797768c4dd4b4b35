// The RTS5261 card reader (PCI vendor 0x10EC, device 0x5261) as the flash driver's
// board hook programs it: plain configuration storage, with the vendor registers
// (0x700 and above, and the command register at 0xE8) recorded. The command register
// reads 0x80000000 (done) after a write; a behaviour setting makes the device stop
// answering, corrupt a read-back, or never finish a command.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/hw/Pci.h"

namespace sim {

// The card reader's register map.
namespace cardreader {
inline constexpr uint16_t kVendorId = 0x10EC;
inline constexpr uint16_t kDeviceId = 0x5261;
inline constexpr uint16_t kVendorRegisters = 0x700;  // first vendor register of the extended space
inline constexpr uint16_t kCommand = 0xE8;           // written through 0xCF8/0xCFC, polled for done
inline constexpr uint32_t kCommandDone = 0x80000000;
inline constexpr uint16_t kLinkControl = 0x814;      // the register the Mismatch behaviour corrupts
inline constexpr uint32_t kMismatchClearedBits = 0xF;
}  // namespace cardreader

class CardReader final : public PciFunction {
 public:
  enum class Behaviour {
    Normal,      // registers read back what was written; 0xE8 reads 0x80000000 when done
    NoResponse,  // every read after the first write gives 0xFFFFFFFF
    Mismatch,    // 0x814 reads back the written value with its low four bits clear
    NeverReady,  // 0xE8 never reads 0x80000000
  };
  static constexpr uint16_t kVendor = cardreader::kVendorId;
  static constexpr uint16_t kDevice = cardreader::kDeviceId;

  explicit CardReader(Behaviour behaviour = Behaviour::Normal);
  // Power-on state: configuration space holds only the identifiers, nothing written yet.
  // The behaviour and the recorded accesses stay.
  void Reset();

  uint32_t ConfigRead(uint16_t offset, uint8_t width) override;
  void ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) override;

  void SetBehaviour(Behaviour b) { behaviour_ = b; }
  struct Access {
    bool write;
    uint16_t offset;
    uint32_t value;
  };
  // Accesses to the vendor registers (0x700 and above, and 0xE8).
  const std::vector<Access>& Accesses() const { return accesses_; }
  uint32_t Writes() const;

 private:
  struct State {
    bool written = false;  // a vendor register has been written (NoResponse goes silent)
  };

  Behaviour behaviour_;
  State state_;
  std::vector<Access> accesses_;
};

}  // namespace sim
