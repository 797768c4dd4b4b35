// The chipset SPI controller at PCI 0:31.5 with its flash part: configuration space
// (BAR0, BIOS control byte), the memory-mapped registers at BAR0 (hardware sequencer,
// software sequencer with a lockable opcode menu, flash regions latched from the
// descriptor, descriptor observability, component capability registers, parameter-table
// probe), the LPC bridge's BIOS control byte at 0:31.0, and the memory-mapped BIOS
// region whose last byte is at 0xFFFFFFFF.
//
// Cycles run at once when started. A test can script how a cycle ends (error bits, or a
// cycle that stays in progress for a number of status reads and then ends without the
// done bit) through fault().
//
// The register map is the model's own (sim/hw/SpiControllerRegisters.h); the register
// state is one struct, reset by Reset(). The cycle records are observations for tests
// and the report, not device state.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/hw/Bus.h"
#include "sim/hw/FlashPart.h"
#include "sim/hw/Pci.h"
#include "sim/hw/SpiControllerRegisters.h"

namespace sim {

struct SpiControllerConfig {
  // BAR0 as the configuration space holds it; 0 means the register block is not decoded.
  uint32_t bar0 = spiregs::kDefaultBar0;
  // The whole function reads as all ones (hidden controller).
  bool hidden = false;
  bool top_swap = false;                // bit 4 of both BIOS control bytes
  bool bios_region_alternate = false;   // bit 31 of the register at 0x00
  bool status_writes_disabled = false;  // bit 11 of the hardware-sequencing status
  bool opcode_menu_locked = false;
  bool parameter_table_probe = true;    // the probe at 0xCC/0xD4 reads the part's SFDP
  // Region register values overriding what the descriptor gives (index -> raw value).
  std::vector<std::pair<uint32_t, uint32_t>> region_overrides;
  uint32_t capability_reset = 0;  // 0xC4 and 0xC8 before anyone writes them
};

struct HwCycleRecord {
  uint8_t type;
  uint32_t address;
  uint32_t bytes;
  uint16_t control;
  uint8_t outcome;  // status bits the cycle ended with
};

struct SwCycleRecord {
  uint8_t opcode;
  uint8_t opcode_type;
  uint16_t control;
};

// How a cycle ends: the status bits to set (done, cycle error, access error), or a
// number of status reads during which it shows in progress before ending without done.
struct CycleOutcome {
  uint8_t status = spiregs::kHwStatusDone;
  uint32_t in_progress_reads = 0;
};

class SpiController final : public PciFunction, public MmioDevice {
 public:
  SpiController(const SpiControllerConfig& config, FlashPart& part);

  // Adds the controller (0:31.5) and, when absent, the LPC bridge (0:31.0) to the PCI
  // host, maps the registers at BAR0 and the BIOS region below 4 GiB.
  void Attach(Bus& bus, PciHost& pci);

  FlashPart& Part() { return part_; }
  SpiControllerConfig& Config() { return config_; }

  // Power-on state: configuration space and registers as the configuration gives them,
  // the region registers latched from the descriptor. Mappings made by Attach stay.
  void Reset();

  // Script for cycle endings (type, address) -> outcome; null: every cycle succeeds.
  std::function<CycleOutcome(uint8_t type, uint32_t address)> fault;

  const std::vector<HwCycleRecord>& HwCycles() const { return hw_cycles_; }
  const std::vector<SwCycleRecord>& SwCycles() const { return sw_cycles_; }
  void ClearCycles() { hw_cycles_.clear(); sw_cycles_.clear(); }
  // The last values written to 0xC4 / 0xC8; empty when never written.
  std::optional<uint32_t> CapabilityWritten(int which) const { return cap_written_[which]; }
  uint32_t CapabilityRegister(int which) const { return state_.capability[which]; }
  uint32_t RegionRegister(uint32_t index) const { return state_.regions[index]; }
  bool DescriptorValid() const;
  // Linear bounds of the BIOS region the memory map shows.
  uint32_t BiosRegionBase() const { return state_.bios_base; }
  uint32_t BiosRegionLimit() const { return state_.bios_limit; }
  uint64_t MappedBase() const { return state_.map_base; }

  // Latches the region registers and the BIOS region bounds from the descriptor, as the
  // controller does when it leaves reset.
  void Latch();

  // PciFunction
  uint32_t ConfigRead(uint16_t offset, uint8_t width) override;
  void ConfigWrite(uint16_t offset, uint8_t width, uint32_t value) override;
  // MmioDevice: the register block.
  uint64_t MmioRead(uint64_t offset, uint8_t width) override;
  void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override;

 private:
  class BiosWindow final : public MmioDevice {
   public:
    explicit BiosWindow(SpiController& c) : c_(c) {}
    uint64_t MmioRead(uint64_t offset, uint8_t width) override;
    void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) override {}

   private:
    SpiController& c_;
  };

  void WriteByte(uint32_t offset, uint8_t value);
  uint32_t ReadDword(uint32_t offset);
  uint32_t DescriptorDword(uint32_t offset) const;
  uint32_t ObservedDescriptorWord() const;
  void RunHardwareCycle();
  void RunSoftwareCycle();

  struct State {
    uint8_t hw_status = 0;
    uint16_t hw_control = 0;
    uint32_t address = 0;
    std::array<uint8_t, spiregs::kDataBufferSize> data{};
    std::array<uint32_t, spiregs::kFlashRegionCount> regions{};
    uint8_t sw_status = 0;
    uint16_t sw_control = 0;
    // Prefix opcodes, opcode types and the menu, from 0xA4 to the last menu entry.
    std::array<uint8_t, spiregs::kOpcodeMenu + spiregs::kOpcodeMenuEntries - spiregs::kPrefixOpcodes> opcodes{};
    uint32_t observe_control = 0;
    uint32_t capability[2] = {};
    uint32_t probe_index = 0;
    uint32_t in_progress_reads = 0;  // status reads left of a scripted long cycle
    // Latched from the descriptor.
    uint32_t bios_base = 0, bios_limit = 0;
    uint64_t map_base = 0;
  };

  SpiControllerConfig config_;
  FlashPart& part_;
  BiosWindow window_{*this};
  State state_;
  std::optional<uint32_t> cap_written_[2];
  std::vector<HwCycleRecord> hw_cycles_;
  std::vector<SwCycleRecord> sw_cycles_;
};

}  // namespace sim
