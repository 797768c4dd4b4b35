// sim::Platform: one DXE environment of the virtual platform.
//
// A Platform owns the firmware arena (below 4 GiB), the system table with its boot,
// runtime and DXE services tables, the event/TPL machinery, the handle and protocol
// database, the configuration tables, the variable store, the GCD maps and the
// runtime state. SystemTable() is what a driver's entry point is given.
//
// Every service is an EFIAPI (ms_abi) function in a real EFI_BOOT_SERVICES /
// EFI_RUNTIME_SERVICES / EFI_DXE_SERVICES table. Those entries are plain function
// pointers, so they reach their Platform through a process-wide "current platform"
// pointer: the constructor sets it, the destructor clears it, and only ONE Platform
// may be alive at a time (constructing a second one throws std::logic_error).
// Platform::Current() is what later layers (image loader, device models) use from
// their own EFIAPI entries.
//
// API overview:
//   Platform p(options);                    // options: arena size, table revision, clock, ...
//   EFI_SYSTEM_TABLE* st = p.SystemTable();  // hand to a driver entry point
//   p.SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
//   { Platform::ImageScope s(p, image);  ... }  // code runs "for" image: pool ownership
//   p.Memory().LivePoolBlocks(image);       // leaks per image
//   p.Memory().FailNextAllocations(1);      // failure injection
//   p.Events().AdvanceTime(ns) / p.Stall(us) / p.PollTimers();  // virtual time, timers fire
//   p.Events().SignalGroup(gEfiEndOfDxeEventGroupGuid);         // platform events
//   p.Protocols() ...                       // handle database, ControllerCalls()
//   p.Tables().Find(guid)                   // configuration tables
//   p.Variables() ...                       // variable store, Save/Load
//   p.Runtime().Resets(), Conversions()     // runtime records
//   p.Gcd() ...                             // memory/I-O space maps
//   HobBuilder hb; hb.AddGuidHob(...); p.InstallHobList(hb);
//   bool completed = p.RunGuarded([&] { entry(image, st); });  // false: ResetSystem ended it
//   p.ExitBootServicesForTest() / p.Runtime().SetVirtualOffset(..) + SetVirtualAddressMap
//   p.Faults()                              // misuse the platform noticed (bad TPL calls, ...)
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/dxe/ConfigTables.h"
#include "sim/dxe/Events.h"
#include "sim/dxe/Gcd.h"
#include "sim/dxe/HobBuilder.h"
#include "sim/dxe/Memory.h"
#include "sim/dxe/ProtocolDatabase.h"
#include "sim/dxe/Runtime.h"
#include "sim/dxe/VariableStore.h"
#include "sim/hw/VirtualClock.h"
#include "uefi/DxeServices.h"
#include "uefi/SystemTable.h"

namespace sim {

#define EFI_2_100_SYSTEM_TABLE_REVISION ((2U << 16) | 100U)

inline constexpr EFI_GUID gEfiEventBeforeExitBootServicesGuid = {
    0x8BE0E274, 0x3970, 0x4B44, {0x80, 0xC5, 0x1A, 0xB9, 0x50, 0x2F, 0x3B, 0xFC}};

struct PlatformOptions {
  uint64_t arena_bytes = 128ULL << 20;
  UINT32 system_table_revision = EFI_2_100_SYSTEM_TABLE_REVISION;
  std::u16string firmware_vendor = u"dxesim";
  UINT32 firmware_revision = 0x00010000;
  VirtualClock* clock = nullptr;  // the platform's own clock when null
  VariableLimits variable_limits{};
  unsigned gcd_memory_address_bits = 36;
  bool gcd_add_arena = true;
};

class Platform {
 public:
  struct Fault {
    std::string service;
    std::string detail;
  };
  struct WatchdogCall {
    UINTN timeout;
    UINT64 code;
  };

  explicit Platform(const PlatformOptions& options = {});
  ~Platform();
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  // The live platform; aborts with a message if there is none.
  static Platform& Current();
  static Platform* CurrentOrNull();

  EFI_SYSTEM_TABLE* SystemTable() { return st_; }
  EFI_BOOT_SERVICES* BootServices() { return bs_; }
  EFI_RUNTIME_SERVICES* RuntimeServices() { return rt_; }
  EFI_DXE_SERVICES* DxeServices() { return ds_; }
  void SetSystemTableRevision(UINT32 revision);
  // Recompute the CRC32 of the system, boot, runtime and DXE tables (after a change
  // to a table entry made from outside).
  void UpdateTableCrcs();

  VirtualClock& Clock() { return *clock_; }
  void Stall(uint64_t microseconds) { events_->AdvanceTime(microseconds * 1000); }
  void PollTimers() { events_->PollTimers(); }

  // The image the platform is running code for; pool and events created meanwhile are
  // that image's. The core image handle when no image scope is open.
  EFI_HANDLE CurrentImage() const { return current_image_; }
  EFI_HANDLE CoreImageHandle() const { return core_image_; }
  void SetCurrentImage(EFI_HANDLE image) { current_image_ = image ? image : core_image_; }
  class ImageScope {
   public:
    ImageScope(Platform& p, EFI_HANDLE image) : p_(p), saved_(p.current_image_) { p.SetCurrentImage(image); }
    ~ImageScope() { p_.current_image_ = saved_; }
    ImageScope(const ImageScope&) = delete;
    ImageScope& operator=(const ImageScope&) = delete;

   private:
    Platform& p_;
    EFI_HANDLE saved_;
  };

  // Runs `fn`; returns false when ResetSystem ended it (the record is in
  // Runtime().Resets()), true when it returned normally. The TPL and current image are
  // put back to what they were at the call.
  bool RunGuarded(const std::function<void()>& fn);

  // Copies `hobs` into the arena and installs it as gEfiHobListGuid.
  void* InstallHobList(const HobBuilder& hobs) { return hobs.Publish(*this, true); }

  // ExitBootServices with the current map key, as an OS loader would do it.
  EFI_STATUS ExitBootServicesForTest();
  EFI_STATUS ExitBootServices(EFI_HANDLE image, UINTN map_key);
  bool BootServicesExited() const { return exited_; }

  const std::vector<Fault>& Faults() const { return faults_; }
  void RecordFault(std::string service, std::string detail);
  const std::vector<WatchdogCall>& WatchdogCalls() const { return watchdog_; }
  void RecordWatchdog(UINTN timeout, UINT64 code) { watchdog_.push_back({timeout, code}); }

  MemoryServices& Memory() { return *memory_; }
  EventServices& Events() { return *events_; }
  ProtocolDatabase& Protocols() { return *protocols_; }
  ConfigTables& Tables() { return *tables_; }
  VariableStore& Variables() { return *variables_; }
  sim::RuntimeServices& Runtime() { return *runtime_; }
  GcdServices& Gcd() { return *gcd_; }

 private:
  std::unique_ptr<VirtualClock> own_clock_;
  VirtualClock* clock_;
  std::unique_ptr<MemoryServices> memory_;
  std::unique_ptr<EventServices> events_;
  std::unique_ptr<ProtocolDatabase> protocols_;
  std::unique_ptr<ConfigTables> tables_;
  std::unique_ptr<VariableStore> variables_;
  std::unique_ptr<sim::RuntimeServices> runtime_;
  std::unique_ptr<GcdServices> gcd_;

  EFI_SYSTEM_TABLE* st_ = nullptr;
  EFI_BOOT_SERVICES* bs_ = nullptr;
  EFI_RUNTIME_SERVICES* rt_ = nullptr;
  EFI_DXE_SERVICES* ds_ = nullptr;
  EFI_HANDLE core_image_ = nullptr;
  EFI_HANDLE current_image_ = nullptr;
  bool exited_ = false;
  unsigned guard_depth_ = 0;
  std::vector<Fault> faults_;
  std::vector<WatchdogCall> watchdog_;
};

// Attribute for EFIAPI entries that take UEFI enum parameters: callers may pass any
// 32-bit value (OEM memory types, bad input), which is not a load of an invalid enum.
#define SIM_ENUM_ARGS __attribute__((no_sanitize("enum")))

}  // namespace sim
