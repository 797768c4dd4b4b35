// Runtime services other than the variable calls' storage: the real-time clock,
// ResetSystem, SetVirtualAddressMap and ConvertPointer, the monotonic counter and the
// capsule stubs. The EFI_RUNTIME_SERVICES entries also route the variable calls to the
// platform's VariableStore.
//
// ResetSystem never returns into its caller: it records the request and throws
// sim::ResetSignal, which Platform::RunGuarded catches. Driver code is built without
// exceptions, so the unwinding skips its frames without running anything in them (the
// scenario is over); host frames in between unwind normally. Host code must not
// swallow the signal with catch (...). Outside a guarded run the signal reaches the
// caller of the service (a test sees an uncaught exception).
//
// The wall clock is a settable EFI_TIME plus the virtual time passed since it was set.
//
// ConvertPointer works only while SetVirtualAddressMap runs its notifications: a
// pointer inside a runtime range of the virtual map is converted by that range's
// offset; with ConvertAnyPointer(true) any other pointer is moved by the configured
// offset (host images keep their data outside the arena); otherwise EFI_NOT_FOUND.
// Every call is recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uefi/SystemTable.h"

namespace sim {

class Platform;

struct ResetRecord {
  UINT32 type;
  EFI_STATUS status;
  std::vector<uint8_t> data;
  std::u16string text;  // the leading NUL-terminated string of the reset data, if any
  uint64_t at_ns;
};

// Thrown by ResetSystem; deliberately not a std::exception.
struct ResetSignal {
  ResetRecord record;
};

class RuntimeServices {
 public:
  struct Conversion {
    UINTN disposition;
    uint64_t before;
    uint64_t after;
    EFI_STATUS status;
  };
  struct VirtualMapCall {
    UINTN map_size;
    UINTN descriptor_size;
    UINT32 descriptor_version;
    std::vector<EFI_MEMORY_DESCRIPTOR> descriptors;
    EFI_STATUS status;
  };

  explicit RuntimeServices(Platform& platform);

  EFI_STATUS GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* caps);
  EFI_STATUS SetTime(const EFI_TIME* time);
  [[noreturn]] void ResetSystem(UINT32 type, EFI_STATUS status, UINTN size, const VOID* data);
  EFI_STATUS SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                  EFI_MEMORY_DESCRIPTOR* map);
  EFI_STATUS ConvertPointer(UINTN disposition, VOID** address);
  EFI_STATUS GetNextHighMonotonicCount(UINT32* high);
  EFI_STATUS GetNextMonotonicCount(UINT64* count);

  // Scenario side.
  static bool IsValidTime(const EFI_TIME& t);
  void SetWallClock(const EFI_TIME& t);  // must be valid; throws std::invalid_argument
  const std::vector<ResetRecord>& Resets() const { return resets_; }
  const std::vector<Conversion>& Conversions() const { return conversions_; }
  const std::vector<VirtualMapCall>& VirtualMapCalls() const { return map_calls_; }
  bool InVirtualMode() const { return virtual_mode_; }
  void SetVirtualOffset(int64_t offset) { offset_ = offset; }
  int64_t VirtualOffset() const { return offset_; }
  void ConvertAnyPointer(bool on) { convert_any_ = on; }
  // The runtime descriptors of the current memory map with VirtualStart = PhysicalStart
  // + the configured offset; what an OS loader would pass to SetVirtualAddressMap.
  std::vector<EFI_MEMORY_DESCRIPTOR> BuildVirtualMap() const;

  static void FillTable(EFI_RUNTIME_SERVICES& rt);

 private:
  Platform& platform_;
  EFI_TIME base_time_{};
  uint64_t base_ns_ = 0;
  uint64_t monotonic_ = 0;
  std::vector<ResetRecord> resets_;
  std::vector<Conversion> conversions_;
  std::vector<VirtualMapCall> map_calls_;
  std::vector<EFI_MEMORY_DESCRIPTOR> virtual_map_;
  bool converting_ = false;
  bool virtual_mode_ = false;
  bool convert_any_ = false;
  int64_t offset_ = 0;
};

}  // namespace sim
