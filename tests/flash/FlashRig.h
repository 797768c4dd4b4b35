// A board for SerialFlashDriver tests: the DXE platform, the bus with the PM timer, the
// PCI host, a flash part behind the SPI controller, and the driver linked in (its state
// is put back to the load-time values for every rig).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "flash/SerialFlash.h"
#include "flash/SpiRegisters.h"
#include "support/EntryFrame.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "sim/hw/PmTimer.h"
#include "sim/hw/CardReader.h"
#include "sim/hw/FlashDescriptor.h"
#include "sim/hw/FlashPart.h"
#include "sim/hw/PlatformConfigByte.h"
#include "sim/hw/ProtectionFeatureMsrs.h"
#include "sim/hw/SpiController.h"
#include "sim/services/flash/BoardDataService.h"
#include "sim/services/flash/PciIoHandles.h"
#include "sim/services/smm/ProtectedRangeHob.h"
#include "sim/services/smm/SmmEnvironment.h"

namespace flashtest {

constexpr uint32_t KiB = 1024, MiB = 1024 * 1024;

// Puts every global of the driver back to its value at image load.
void ResetDriverState();

// Part with the given identifier bytes (manufacturer, memory type, capacity code).
sim::FlashPartConfig Part(uint8_t manufacturer, uint8_t type, uint8_t capacity, uint32_t size = 16 * MiB);

// A descriptor with region 0 (descriptor) 0-0xFFF, region 1 (BIOS) in the upper half of
// the flash, and the given capability table and densities.
sim::FlashDescriptorSpec StandardDescriptor(uint32_t flash_size, std::vector<sim::CapabilityEntry> caps = {},
                                            std::vector<uint32_t> densities = {});

struct RigOptions {
  sim::FlashPartConfig part = Part(0xEF, 0x40, 0x18);
  sim::SpiControllerConfig controller;
  std::optional<sim::FlashDescriptorSpec> descriptor;
};

class FlashRig {
 public:
  explicit FlashRig(const RigOptions& options);
  ~FlashRig();

  // Runs the driver's entry point (start-up steps and module entry).
  EFI_STATUS Start();

  sim::VirtualClock clock;
  std::unique_ptr<sim::Platform> platform;
  sim::Bus bus{clock};
  sim::PciHost pci;
  sim::PmTimer timer{clock};
  std::unique_ptr<sim::FlashPart> part;
  std::unique_ptr<sim::SpiController> spi;

  // MMIO accesses recorded since the last ClearLog that hit the given range.
  size_t MmioAccessesIn(uint64_t first, uint64_t last) const;
  std::vector<sim::HwCycleRecord> CyclesOfType(uint8_t type) const;

 private:
  sim::ScopedBusAttach attach_{&bus};
};

// Fills [first, first + count) of the part with a non-erased pattern.
void FillPattern(sim::FlashPart& part, uint32_t first, uint32_t count, uint8_t seed = 0x11);

}  // namespace flashtest

