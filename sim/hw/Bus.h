// The virtual platform's hardware bus: ports, memory-mapped registers, MSRs and CPUID,
// routed by port or address to device models. The host back end of the drivers'
// hardware access layer calls into it. Every access can be recorded for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sim/hw/VirtualClock.h"
#include "support/host/HostBus.h"

namespace sim {

// Thrown out of driver code when the processor stops for good (a dead loop).
struct PlatformHalted : std::runtime_error {
  PlatformHalted() : std::runtime_error("the platform halted") {}
};

struct BusAccess {
  enum Kind { IoRead, IoWrite, MmioRead, MmioWrite, MsrRead, MsrWrite, Cpuid, InterruptFlag } kind;
  uint64_t address;  // port, physical address, MSR index, CPUID leaf or the new IF value
  uint8_t width;     // bytes
  uint64_t value;
  bool operator==(const BusAccess&) const = default;
};
std::string ToString(const BusAccess& access);

class IoDevice {
 public:
  virtual ~IoDevice() = default;
  virtual uint32_t IoRead(uint16_t port, uint8_t width) = 0;
  virtual void IoWrite(uint16_t port, uint8_t width, uint32_t value) = 0;
};

// Offsets passed to a memory-mapped device are relative to the start of its mapping.
class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t offset, uint8_t width) = 0;
  virtual void MmioWrite(uint64_t offset, uint8_t width, uint64_t value) = 0;
};

class Bus final : public HostBus {
 public:
  explicit Bus(VirtualClock& clock) : clock_(clock) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  virtual ~Bus() = default;

  // Routing. A later mapping of an overlapping range takes precedence.
  void MapIo(uint16_t first_port, uint32_t count, IoDevice* device);
  void MapMmio(uint64_t base, uint64_t size, MmioDevice* device);
  void SetMsr(uint32_t index, uint64_t value) { msrs_[index] = value; }
  uint64_t Msr(uint32_t index) const;
  void SetCpuid(uint32_t leaf, uint32_t subleaf, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx);

  // Recording of accesses.
  void SetRecording(bool on) { recording_ = on; }
  const std::vector<BusAccess>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }

  // How much virtual time one pause instruction takes.
  void SetPauseNs(uint64_t ns) { pause_ns_ = ns; }
  uint64_t PauseCount() const { return pauses_; }
  // Budget of pauses for the bus's life: a busy-wait that exceeds it is taken for a hang
  // and the platform is stopped (PlatformHalted) instead of spinning for ever.
  void SetPauseLimit(uint64_t limit) { pause_limit_ = limit; }

  bool InterruptsEnabledFlag() const { return interrupts_; }
  VirtualClock& Clock() { return clock_; }

  // HostBus
  UINT32 IoRead(UINT16 Port, UINT8 Width) override;
  VOID IoWrite(UINT16 Port, UINT8 Width, UINT32 Value) override;
  UINT64 MmioRead(UINT64 Address, UINT8 Width) override;
  VOID MmioWrite(UINT64 Address, UINT8 Width, UINT64 Value) override;
  UINT64 ReadMsr(UINT32 Index) override;
  VOID WriteMsr(UINT32 Index, UINT64 Value) override;
  VOID Cpuid(UINT32 Leaf, UINT32 SubLeaf, UINT32 Registers[4]) override;
  VOID Pause() override;
  BOOLEAN InterruptsEnabled() override;
  VOID SetInterruptsEnabled(BOOLEAN Enabled) override;
  VOID FlushCacheLine(UINT64 Address) override;
  VOID WriteBackInvalidateCache() override;
  [[noreturn]] VOID DeadLoop() override;

  const std::vector<uint64_t>& FlushedLines() const { return flushed_lines_; }
  uint64_t FullCacheFlushes() const { return full_flushes_; }

 private:
  struct IoRange { uint16_t first; uint32_t count; IoDevice* device; };
  struct MmioRange { uint64_t base; uint64_t size; MmioDevice* device; };
  IoDevice* FindIo(uint16_t port) const;
  const MmioRange* FindMmio(uint64_t address) const;
  void Record(BusAccess::Kind kind, uint64_t address, uint8_t width, uint64_t value);

  VirtualClock& clock_;
  std::vector<IoRange> io_;
  std::vector<MmioRange> mmio_;
  std::map<uint32_t, uint64_t> msrs_;
  std::map<std::pair<uint32_t, uint32_t>, std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> cpuid_;
  std::vector<BusAccess> log_;
  std::vector<uint64_t> flushed_lines_;
  uint64_t full_flushes_ = 0;
  bool recording_ = false;
  bool interrupts_ = true;
  uint64_t pause_ns_ = 280;  // one PM timer tick
  uint64_t pauses_ = 0;
  uint64_t pause_limit_ = 200'000'000;
};

// Binds a bus to the image code of the current thread for a scope (tests that link the
// support layer directly use it; the loader attaches through the image's export).
class ScopedBusAttach {
 public:
  explicit ScopedBusAttach(HostBus* bus) { HostBusAttach(bus); }
  ~ScopedBusAttach() { HostBusAttach(nullptr); }
};

}  // namespace sim
