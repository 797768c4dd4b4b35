/*
 * Routes port and memory accesses to the mapped device models, while MSRs, CPUID leaves, the
 * interrupt flag and cache flushes are plain state held here. Reads fetch the value first and then
 * log it; writes are logged before they take effect. An address without a device reads as all ones
 * and swallows writes. Virtual time moves here only through Pause, so polling loops depend on it
 * to make progress.
 */
#include "sim/hw/Bus.h"

#include <cstdio>

namespace sim {

std::string ToString(const BusAccess& a) {
  // Indexed by the kind, so the order must match BusAccess::Kind.
  static const char* const kNames[] = {"io-read", "io-write", "mmio-read", "mmio-write",
                                       "msr-read", "msr-write", "cpuid", "interrupt-flag"};
  char text[128];
  snprintf(text, sizeof text, "%s 0x%llx/%u = 0x%llx", kNames[a.kind], (unsigned long long)a.address,
           (unsigned)a.width, (unsigned long long)a.value);
  return text;
}

void Bus::MapIo(uint16_t first_port, uint32_t count, IoDevice* device) {
  // Inserting at the front lets the first match in FindIo be the newest mapping.
  io_.insert(io_.begin(), IoRange{first_port, count, device});
}

void Bus::MapMmio(uint64_t base, uint64_t size, MmioDevice* device) {
  mmio_.insert(mmio_.begin(), MmioRange{base, size, device});
}

uint64_t Bus::Msr(uint32_t index) const {
  auto it = msrs_.find(index);
  return it == msrs_.end() ? 0 : it->second;
}

void Bus::SetCpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx) {
  cpuid_[{leaf, subleaf}] = {eax, ebx, ecx, edx};
}

IoDevice* Bus::FindIo(uint16_t port) const {
  for (const auto& r : io_)
    if (port >= r.first && port - r.first < r.count) return r.device;
  return nullptr;
}

// The result points into mmio_, so a later MapMmio can invalidate it.
const Bus::MmioRange* Bus::FindMmio(uint64_t address) const {
  for (const auto& r : mmio_)
    if (address >= r.base && address - r.base < r.size) return &r;
  return nullptr;
}

void Bus::Record(BusAccess::Kind kind, uint64_t address, uint8_t width, uint64_t value) {
  if (recording_) log_.push_back(BusAccess{kind, address, width, value});
}

// Width 2 gives 0xFFFF. Width 8 needs its own case because shifting a 64-bit value by 64 is
// undefined.
static uint64_t AllOnes(uint8_t width) { return width >= 8 ? ~0ULL : ((1ULL << (width * 8)) - 1); }

UINT32 Bus::IoRead(UINT16 Port, UINT8 Width) {
  IoDevice* d = FindIo(Port);
  uint32_t v = d ? d->IoRead(Port, Width) : (uint32_t)AllOnes(Width);
  v &= (uint32_t)AllOnes(Width);
  Record(BusAccess::IoRead, Port, Width, v);
  return v;
}

VOID Bus::IoWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  Value &= (uint32_t)AllOnes(Width);
  // Logged before the call, so the entry stays even if the device model throws.
  Record(BusAccess::IoWrite, Port, Width, Value);
  if (IoDevice* d = FindIo(Port)) d->IoWrite(Port, Width, Value);
}

UINT64 Bus::MmioRead(UINT64 Address, UINT8 Width) {
  const MmioRange* r = FindMmio(Address);
  uint64_t v = r ? r->device->MmioRead(Address - r->base, Width) : AllOnes(Width);
  v &= AllOnes(Width);
  Record(BusAccess::MmioRead, Address, Width, v);
  return v;
}

VOID Bus::MmioWrite(UINT64 Address, UINT8 Width, UINT64 Value) {
  Value &= AllOnes(Width);
  Record(BusAccess::MmioWrite, Address, Width, Value);
  if (const MmioRange* r = FindMmio(Address)) r->device->MmioWrite(Address - r->base, Width, Value);
}

UINT64 Bus::ReadMsr(UINT32 Index) {
  uint64_t v = Msr(Index);
  Record(BusAccess::MsrRead, Index, 8, v);
  return v;
}

VOID Bus::WriteMsr(UINT32 Index, UINT64 Value) {
  Record(BusAccess::MsrWrite, Index, 8, Value);
  msrs_[Index] = Value;
}

VOID Bus::Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) {
  auto it = cpuid_.find({Leaf, SubLeaf});
  // An unset subleaf falls back to subleaf 0: with only {1, 0} set, a query for {1, 5} returns the
  // registers of {1, 0}.
  if (it == cpuid_.end()) it = cpuid_.find({Leaf, 0});
  if (it != cpuid_.end()) {
    std::tie(Registers[0], Registers[1], Registers[2], Registers[3]) = it->second;
  } else {
    Registers[0] = Registers[1] = Registers[2] = Registers[3] = 0;
  }
  // The value field carries the subleaf, not the returned registers.
  Record(BusAccess::Cpuid, Leaf, 4, SubLeaf);
}

// The count is never reset. With a limit of 3, three pauses return and the fourth throws, as does
// each later one until the limit is raised.
VOID Bus::Pause() {
  ++pauses_;
  clock_.AdvanceNs(pause_ns_);
  // A busy-wait that never ends would hang the host; past the budget the platform is
  // stopped as real hardware would be by a watchdog.
  if (pauses_ > pause_limit_) DeadLoop();
}

BOOLEAN Bus::InterruptsEnabled() { return interrupts_ ? TRUE : FALSE; }

VOID Bus::SetInterruptsEnabled(BOOLEAN Enabled) {
  interrupts_ = Enabled != 0;
  Record(BusAccess::InterruptFlag, interrupts_ ? 1 : 0, 1, interrupts_ ? 1 : 0);
}

VOID Bus::FlushCacheLine(UINT64 Address) { flushed_lines_.push_back(Address); }

VOID Bus::WriteBackInvalidateCache() { ++full_flushes_; }

[[noreturn]] VOID Bus::DeadLoop() { throw PlatformHalted(); }

}  // namespace sim
