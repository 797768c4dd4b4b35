/*
 * Builds a virtual board around a newly loaded driver image and gives tests access to the driver's
 * internals. The constructor loads the image, finds its test export and wires up the hardware
 * models; Start then runs the entry point. A file-wide pointer to the newest rig's exports serves
 * Driver(), which throws when no rig is live.
 */
#include "tests/flash/FlashRig.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace flashtest {

namespace {
const SERIAL_FLASH_TEST_EXPORTS* gLiveDriver = nullptr;

// The test export of a loaded image, looked up in the private copy the loader mapped.
const SERIAL_FLASH_TEST_EXPORTS* TestExportsOf(const sim::HostImage& image) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(image.Entry()), &info) == 0 || info.dli_fname == nullptr) return nullptr;
  // RTLD_NOLOAD yields a handle to the copy already mapped instead of loading another. Closing it
  // drops only this extra reference, as the image still holds its own.
  void* handle = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<SERIAL_FLASH_TEST_EXPORTS_FN>(dlsym(handle, SERIAL_FLASH_TEST_EXPORTS_SYMBOL));
  dlclose(handle);
  return fn != nullptr ? fn() : nullptr;
}
}  // namespace

const SERIAL_FLASH_TEST_EXPORTS& Driver() {
  if (gLiveDriver == nullptr) throw std::logic_error("no flash rig is live");
  return *gLiveDriver;
}

sim::FlashPartConfig Part(uint8_t manufacturer, uint8_t type, uint8_t capacity, uint32_t size) {
  sim::FlashPartConfig c;
  c.jedec[0] = manufacturer;
  c.jedec[1] = type;
  c.jedec[2] = capacity;
  c.size = size;
  return c;
}

sim::FlashDescriptorSpec StandardDescriptor(uint32_t flash_size, std::vector<sim::CapabilityEntry> caps,
                                            std::vector<uint32_t> densities) {
  sim::FlashDescriptorSpec d;
  // For 16 MiB, region 1 is 0x800000 to 0xFFFFFF and region 2 is 0x1000 to 0x7FFFFF.
  d.regions = {{0, 0, 0xFFF}, {1, flash_size / 2, flash_size - 1}, {2, 0x1000, flash_size / 2 - 1}};
  d.capabilities = std::move(caps);
  if (!densities.empty()) d.densities = std::move(densities);
  return d;
}

FlashRig::FlashRig(const RigOptions& options) {
  image = std::make_unique<sim::HostImage>(sim::HostImage::PathOf("SerialFlashDriver"));
  exports = TestExportsOf(*image);
  if (exports == nullptr) throw std::runtime_error("SerialFlashDriver has no test export");
  image->AttachBus(&bus);
  gLiveDriver = exports;
  sim::PlatformOptions po;
  po.clock = &clock;
  po.arena_bytes = 16ull << 20;
  platform = std::make_unique<sim::Platform>(po);
  timer.Attach(bus);
  pci.Attach(bus);
  part = std::make_unique<sim::FlashPart>(options.part);
  // Must precede the controller, since no Latch follows here.
  if (options.descriptor) sim::WriteFlashDescriptor(*options.descriptor, part->Contents());
  spi = std::make_unique<sim::SpiController>(options.controller, *part);
  spi->Attach(bus, pci);
  // Switched on last, so set-up traffic stays out of the log.
  bus.SetRecording(true);
}

FlashRig::~FlashRig() {
  // A newer rig may have taken over the pointer; leave it then.
  if (gLiveDriver == exports) gLiveDriver = nullptr;
}

EFI_STATUS FlashRig::Start() {
  // Stays the result if the guarded run ends before the entry point returns.
  EFI_STATUS status = EFI_LOAD_ERROR;
  platform->RunGuarded([&] { status = image->Entry()(platform->CoreImageHandle(), platform->SystemTable()); });
  return status;
}

size_t FlashRig::MmioAccessesIn(uint64_t first, uint64_t last) const {
  size_t n = 0;
  for (const sim::BusAccess& a : bus.Log())
    if ((a.kind == sim::BusAccess::MmioRead || a.kind == sim::BusAccess::MmioWrite) && a.address >= first &&
        a.address <= last)
      ++n;
  return n;
}

std::vector<sim::HwCycleRecord> FlashRig::CyclesOfType(uint8_t type) const {
  std::vector<sim::HwCycleRecord> out;
  for (const auto& c : spi->HwCycles())
    if (c.type == type) out.push_back(c);
  return out;
}

void FillPattern(sim::FlashPart& part, uint32_t first, uint32_t count, uint8_t seed) {
  // Clearing bit 7 ensures that no byte equals the erased value 0xFF.
  for (uint32_t i = 0; i < count; ++i) part.Contents()[first + i] = (uint8_t)(seed + i * 7) & 0x7F;
}

}  // namespace flashtest
