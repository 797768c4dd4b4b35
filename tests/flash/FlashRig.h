// A board for SerialFlashDriver tests: the DXE platform, the bus with the PM timer, the
// PCI host, a flash part behind the SPI controller, and a fresh load of the driver's host
// image for every rig (so every rig starts from the driver's load-time state). The
// operations no external interface reaches are called through the image's test export.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "flash/DriverState.h"
#include "flash/TestExports.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "sim/hw/PmTimer.h"
#include "sim/loader/HostImage.h"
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

// The SPI controller values the tests check traffic against, written from the
// controller's register tables (not taken from the driver's or the model's map).
namespace hw {
constexpr uint64_t kDefaultSpiBar = 0xFE010000;  // BAR0 at load
constexpr uint32_t kDataBuffer = 0x10;
constexpr uint32_t kOpcodeTypeHigh = 0xA7;
constexpr uint32_t kOpcodeMenuEntry7 = 0xAF;
// Hardware-sequencing status bits.
constexpr uint8_t kHwStatusDone = 1u << 0;
constexpr uint8_t kHwStatusCycleError = 1u << 1;
constexpr uint8_t kHwStatusAccessError = 1u << 2;
// Hardware-sequenced cycle types.
constexpr uint8_t kCycleRead = 0;
constexpr uint8_t kCycleWrite = 2;
constexpr uint8_t kCycleErase4K = 3;
constexpr uint8_t kCycleErase64K = 4;
constexpr uint8_t kCycleReadSfdp = 5;
constexpr uint8_t kCycleReadJedecId = 6;
constexpr uint8_t kCycleWriteStatus = 7;
constexpr uint8_t kCycleReadStatus = 8;
// Opcode type "write without address".
constexpr uint8_t kOpWriteNoAddress = 1;
}  // namespace hw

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
  // Declared first so that the driver's code outlives everything that may call it.
  std::unique_ptr<sim::HostImage> image;
  const SERIAL_FLASH_TEST_EXPORTS* exports = nullptr;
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

// The driver loaded by the live rig: its state and its internal operations.
const SERIAL_FLASH_TEST_EXPORTS& Driver();
inline FLASH_DRIVER_STATE& State() { return *Driver().State; }

inline BOOLEAN RefreshSpiBar() { return Driver().RefreshSpiBar(); }
inline EFI_STATUS GetFlashRegion(INT32 index, UINTN* base, UINTN* limit) {
  return Driver().GetFlashRegion(index, base, limit);
}
inline EFI_STATUS ReadDescriptorBytes(UINT32 offset, UINT32 length, UINT8* buffer) {
  return Driver().ReadDescriptorBytes(offset, length, buffer);
}
inline EFI_STATUS TranslateAddress(UINTN address, UINT32* linear) { return Driver().TranslateAddress(address, linear); }
inline UINTN ReadFlashChunk(UINTN address, UINT8* buffer, UINT32* remaining, BOOLEAN memory_mapped) {
  return Driver().ReadFlashChunk(address, buffer, remaining, memory_mapped);
}
inline BOOLEAN CompareFlash(UINTN address, const UINT8* expected, UINT32 length, BOOLEAN use_controller,
                            BOOLEAN memory_mapped) {
  return Driver().CompareFlash(address, expected, length, use_controller, memory_mapped);
}
inline VOID ClearBlockProtection(UINT32 linear) { Driver().ClearBlockProtection(linear); }
inline EFI_STATUS CapabilitiesFromDescriptor() { return Driver().CapabilitiesFromDescriptor(); }
inline VOID GlobalUnlock() { Driver().GlobalUnlock(); }
inline VOID FlashSizeFromDescriptor() { Driver().FlashSizeFromDescriptor(); }
inline BOOLEAN IdentifyEsmtSst25VfPart(UINTN map_base, FlashDeviceRecord** slot) {
  return Driver().IdentifyEsmtSst25VfPart(map_base, slot);
}
inline BOOLEAN IdentifyGeneralSpiPart(UINTN map_base, FlashDeviceRecord** slot) {
  return Driver().IdentifyGeneralSpiPart(map_base, slot);
}
inline BOOLEAN IdentifyAtmelAdestoPart(UINTN map_base, FlashDeviceRecord** slot) {
  return Driver().IdentifyAtmelAdestoPart(map_base, slot);
}
inline BOOLEAN IdentifySst25LfPart(UINTN map_base, FlashDeviceRecord** slot) {
  return Driver().IdentifySst25LfPart(map_base, slot);
}

}  // namespace flashtest

