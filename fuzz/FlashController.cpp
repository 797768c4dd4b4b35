// SerialFlashDriver against a hostile SPI controller. A small device of its own stands
// at PCI 0:31.5 instead of the SPI controller model: its BAR0, its BIOS control byte and
// every read of its register block and of the memory-mapped BIOS region are answered
// with the next of the input's answer bytes; writes are taken and forgotten. When the
// answers run out the device keeps answering in one of a few ways the input chose:
// zeros, a cycle in progress for ever, all ones, or a done cycle whose status byte says
// the part is busy for ever (the stuck controllers and parts a real board can show).
// The driver is linked in (instrumented in the fuzz build, so coverage reaches inside
// it) and its state structure is put back to its load-time value for every input; the
// start-up runs (identification, controller set-up), then a few record operations with
// arguments from the input. With the top bit of the mode byte set, the processor's
// protection feature is on and the protected-range GUID HOB holds bytes of the input, so
// the driver's reader of that HOB sees hostile data too.
//
// Oracles: every wait is bounded, so a run makes at most kAccessLimit hardware accesses
// (more is a hang and a finding); Program never counts more bytes done than it was
// given and leaves Remaining alone when it fails; Read moves at most 64 bytes and counts
// down exactly what it moved; the erase-size list has one or two entries and every one
// of them is a length Erase takes; a protected-range table the driver keeps holds no more
// pairs than the HOB's data carries.
#include <algorithm>
#include <memory>
#include <stdexcept>

#include "flash/SerialFlash.h"
#include "support/EntryFrame.h"
#include "fuzz/FuzzInput.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/hw/Pci.h"
#include "sim/hw/PmTimer.h"
#include "sim/hw/VirtualClock.h"
#include "sim/hw/ProtectionFeatureMsrs.h"
#include "sim/services/smm/ProtectedRangeHob.h"
#include "uefi/Guids.h"

namespace {

// Far above what the bounded waits of one run can make (the longest: a busy wait of
// 65,535 status reads in each attempt of a few erases), far below a hang.
constexpr uint64_t kAccessLimit = 20'000'000;
constexpr uint64_t kRegisterBlock = 0xFE010000;
constexpr uint64_t kBiosWindow = 0xFF000000;

class AccessBudget {
 public:
  void Count() {
    if (++accesses_ > kAccessLimit) fuzz::Finding(__FILE__, __LINE__, "hardware accesses past the bound: a hang");
  }

 private:
  uint64_t accesses_ = 0;
};

// The register block and the BIOS window, answered from the input.
class HostileController final : public sim::MmioDevice {
 public:
  HostileController(const fuzz::Bytes& answers, uint8_t mode, AccessBudget& budget)
      : answers_(answers), in_(answers_.data(), answers_.size()), budget_(budget), mode_(mode % 4) {}

  uint64_t MmioRead(uint64_t, uint8_t width) override {
    budget_.Count();
    uint64_t v = 0;
    for (uint8_t i = 0; i < width; ++i) v |= uint64_t(Next()) << (8 * i);
    return v;
  }
  void MmioWrite(uint64_t, uint8_t, uint64_t) override { budget_.Count(); }

 private:
  uint8_t Next() {
    if (in_.Remaining() != 0) return in_.U8();
    switch (mode_) {
      case 0: return 0x00;
      case 1: return 0x20;  // cycle in progress, never done
      case 2: return 0xFF;
      default: return 0x01;  // cycle done; as the status byte: write in progress
    }
  }

  fuzz::Bytes answers_;
  fuzz::Input in_;
  AccessBudget& budget_;
  uint8_t mode_;
};

// Configuration space of 0:31.5 (and 0:31.0's BIOS control byte): BAR0 and the BIOS
// control byte from the input, everything else as an ordinary function.
class HostileFunction final : public sim::PciFunction {
 public:
  HostileFunction(uint32_t bar0, uint8_t bios_control) : PciFunction(0x8086, 0xA0A4) {
    std::memcpy(&space_[0x10], &bar0, 4);
    space_[0xDC] = bios_control;
  }
};

// A memory-mapped address near the top of the flash map, or a linear address.
UINTN Address(fuzz::Input& in, BOOLEAN mapped) {
  const uint32_t offset = in.U32() & 0x00FFF000;
  return mapped ? kBiosWindow + offset : offset;
}

void RunOperations(fuzz::Input& in, FlashDeviceRecord& d) {
  for (int op = 0; op < 4 && in.Remaining() != 0; ++op) {
    const uint8_t selector = in.U8();
    const BOOLEAN mapped = (selector & 0x10) != 0;
    switch (selector % 4) {
      case 0: {
        const UINT32 length = (in.U8() % 3) * 0x1000;
        (VOID) d.Erase(Address(in, mapped), length, mapped);
        break;
      }
      case 1: {
        UINT8 data[96];
        for (UINT8& b : data) b = (selector & 0x20) ? 0xFF : in.U8();
        const UINT32 given = 1 + in.U8() % sizeof(data);
        UINT32 remaining = given;
        const BOOLEAN done = d.Program(Address(in, mapped) + (selector >> 6), data, &remaining, mapped);
        FUZZ_CHECK(remaining <= given, "Program counted more bytes done than it was given");
        if (!done) FUZZ_CHECK(remaining == given, "a failed Program changed Remaining");
        break;
      }
      case 2: {
        UINT8 buffer[64];
        const UINT32 given = 1 + in.U8() % 200;
        UINT32 remaining = given;
        const UINTN read = d.Read(Address(in, mapped) + in.U8(), buffer, &remaining, mapped);
        if (!EFI_ERROR(read)) {
          FUZZ_CHECK(read <= sizeof(buffer), "Read moved more than the data buffer");
          FUZZ_CHECK(remaining == given - read, "Read counted down other than what it moved");
        } else {
          FUZZ_CHECK(remaining == given, "a failed Read changed Remaining");
        }
        break;
      }
      default: {
        UINT32* list = nullptr;
        UINT32 count = 0;
        if (d.GetEraseBlockSizes(&list, &count)) {
          FUZZ_CHECK(list != nullptr && (count == 1 || count == 2), "an erase-size list of odd length");
          for (UINT32 i = 0; i < count; ++i) {
            FUZZ_CHECK(d.Erase(0, list[i], FALSE) != EFI_INVALID_PARAMETER, "a listed erase size that Erase refuses");
          }
        }
        d.BeginBlockWrite(Address(in, mapped), 0, mapped);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  AccessBudget budget;

  // The driver's state as an image has it at load, taken before the first input runs.
  static const FLASH_DRIVER_STATE kAtLoad = gFlash;
  gFlash = kAtLoad;
  sim::VirtualClock clock;

  sim::PlatformOptions options;
  options.clock = &clock;
  options.arena_bytes = 16ull << 20;
  sim::Platform platform(options);
  sim::Bus bus(clock);
  bus.SetPauseNs(500'000);  // the waits' time bounds in fewer polls
  sim::ScopedBusAttach attach(&bus);
  sim::PmTimer timer(clock);
  timer.Attach(bus);
  sim::PciHost pci;
  pci.Attach(bus);

  // The input: the way the device answers once its answers run out, BAR0, the BIOS
  // control byte, the answers (a 16-bit length and the bytes), then the operations.
  const uint8_t mode = in.U8();
  const uint8_t bar_choice = in.U8();
  const uint32_t bar0 = bar_choice % 4 == 0 ? in.U32() : bar_choice % 4 == 1 ? 0 : uint32_t(kRegisterBlock);
  const uint8_t bios_control = in.U8();
  const bool protection = (mode & 0x80) != 0;
  const fuzz::Bytes protected_ranges = protection ? in.Field() : fuzz::Bytes();
  HostileController controller(in.Field(), mode, budget);
  pci.Add({0, 31, 5}, std::make_unique<HostileFunction>(bar0, bios_control));
  pci.Add({0, 31, 0}, std::make_unique<HostileFunction>(0, bios_control));
  const uint64_t block = bar0 & 0xFFFFF000;
  if (block != 0 && block < kBiosWindow) bus.MapMmio(block, 0x1000, &controller);
  bus.MapMmio(kBiosWindow, 1ull << 24, &controller);

  if (protection) {
    sim::SetProtectionFeatureMsrs(bus, true, true);
    sim::AppendGuidHob(platform, gProtectedRangeHobGuid, protected_ranges);
  }

  bool halted = false;
  platform.RunGuarded([&] {
    try {
      (VOID) _ModuleEntryPoint(platform.CoreImageHandle(), platform.SystemTable());
      if (gFlash.ProtectedRanges != nullptr) {
        // Count N at 0xA4 of the HOB's data, the N + 1 pairs from 0xA8.
        const uint64_t pairs = uint64_t(gFlash.ProtectedRangeCount) + 1;
        FUZZ_CHECK(protection && 0xA8 + pairs * 8 <= protected_ranges.size(),
                   "a protected-range table with more pairs than the HOB carries");
      }
      if (FlashDeviceRecord* d = gFlash.SelectedFlashDevice) RunOperations(in, *d);
      RunOperations(in, gFlash.SpiFlashDevice);
    } catch (const sim::PlatformHalted&) {
      halted = true;
    }
  });
  FUZZ_CHECK(!halted, "the driver halted the platform");
  return 0;
}
