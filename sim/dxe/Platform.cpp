/*
 * Assembles the virtual firmware and owns its lifetime: the constructor creates the subsystems,
 * allocates the UEFI tables inside the arena, fills in their entries and publishes them with valid
 * checksums. Service entries carry no context, so they reach the one live Platform through a
 * global pointer, which is why two cannot coexist. RunGuarded lets a caller survive a simulated
 * reset, and ExitBootServices moves the platform to its runtime state once and for good.
 */
#include "sim/dxe/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/dxe/Crc32.h"

namespace sim {

namespace {

Platform* g_current = nullptr;

// Major revision in the upper 16 bits, minor in the lower: 0x00010050.
constexpr UINT32 kDxeServicesRevision = (1U << 16) | 80U;

template <typename T>
T* NewTable(MemoryServices& m, UINT32 type) {
  // The memory comes back zeroed, so entries that nobody fills in stay null.
  void* p = m.AllocateInternal(type, sizeof(T));
  if (p == nullptr) throw std::runtime_error("arena too small for the service tables");
  return static_cast<T*>(p);
}

void SetCrc(EFI_TABLE_HEADER& h) {
  // The checksum covers the header itself, so its own field must be zero while it is computed.
  // HeaderSize spans the whole table here, so a change to any entry makes the stored value stale
  // until UpdateTableCrcs runs.
  h.CRC32 = 0;
  h.CRC32 = Crc32(&h, h.HeaderSize);
}

// ---- EFIAPI entries of the boot services that have no subsystem of their own ----------

EFI_STATUS EFIAPI BsStall(UINTN microseconds) {
  Platform& p = Platform::Current();
  // Converts microseconds to nanoseconds and saturates instead of wrapping: 250 becomes 250,000,
  // while anything above UINT64_MAX / 1000 becomes UINT64_MAX.
  p.Events().AdvanceTime(microseconds > UINT64_MAX / 1000 ? UINT64_MAX : microseconds * 1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsCalculateCrc32(VOID* data, UINTN size, UINT32* crc) {
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = Crc32(data, size);
  return EFI_SUCCESS;
}

VOID EFIAPI BsCopyMem(VOID* dst, VOID* src, UINTN length) {
  // memmove, because CopyMem callers may pass overlapping buffers. Zero length returns without
  // touching the pointers.
  if (length) std::memmove(dst, src, length);
}

VOID EFIAPI BsSetMem(VOID* buffer, UINTN size, UINT8 value) {
  if (size) std::memset(buffer, value, size);
}

EFI_STATUS EFIAPI BsGetNextMonotonicCount(UINT64* count) {
  return Platform::Current().Runtime().GetNextMonotonicCount(count);
}

EFI_STATUS EFIAPI BsSetWatchdogTimer(UINTN timeout, UINT64 code, UINTN, CHAR16*) {
  // Passes on the timeout and code; the data size and text are dropped.
  Platform::Current().RecordWatchdog(timeout, code);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI BsExitBootServices(EFI_HANDLE image, UINTN map_key) {
  return Platform::Current().ExitBootServices(image, map_key);
}

// Image services belong to the image loader, which replaces these entries.
EFI_STATUS EFIAPI BsLoadImage(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN, EFI_HANDLE* image) {
  if (image) *image = nullptr;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI BsStartImage(EFI_HANDLE, UINTN*, CHAR16**) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI BsExit(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI BsUnloadImage(EFI_HANDLE) { return EFI_UNSUPPORTED; }

}  // namespace

Platform* Platform::CurrentOrNull() { return g_current; }

Platform& Platform::Current() {
  if (g_current == nullptr) {
    std::fprintf(stderr, "dxesim: a firmware service was called with no live sim::Platform\n");
    std::abort();
  }
  return *g_current;
}

Platform::Platform(const PlatformOptions& options) {
  if (g_current != nullptr) throw std::logic_error("only one sim::Platform may be alive at a time");
  // A clock supplied in the options stays the caller's; one is created and owned here only when
  // none is given.
  if (options.clock == nullptr) own_clock_ = std::make_unique<VirtualClock>();
  clock_ = options.clock ? options.clock : own_clock_.get();
  memory_ = std::make_unique<MemoryServices>(*this, options.arena_bytes);
  events_ = std::make_unique<EventServices>(*this);
  protocols_ = std::make_unique<ProtocolDatabase>(*this);
  // The core image handle must exist before the tables are allocated, since AllocateInternal
  // records it as their owner. It is also the current image at first.
  core_image_ = protocols_->CreatePermanentHandle();
  current_image_ = core_image_;
  tables_ = std::make_unique<ConfigTables>(*this);
  variables_ = std::make_unique<VariableStore>(options.variable_limits);
  runtime_ = std::make_unique<sim::RuntimeServices>(*this);
  gcd_ = std::make_unique<GcdServices>(*this, options.gcd_memory_address_bits);
  g_current = this;

  st_ = NewTable<EFI_SYSTEM_TABLE>(*memory_, EfiRuntimeServicesData);
  bs_ = NewTable<EFI_BOOT_SERVICES>(*memory_, EfiBootServicesData);
  rt_ = NewTable<EFI_RUNTIME_SERVICES>(*memory_, EfiRuntimeServicesData);
  ds_ = NewTable<EFI_DXE_SERVICES>(*memory_, EfiBootServicesData);

  // One extra CHAR16 holds the terminator, so a 4-character vendor takes 10 bytes.
  const size_t vendor_bytes = (options.firmware_vendor.size() + 1) * sizeof(CHAR16);
  auto* vendor = static_cast<CHAR16*>(memory_->AllocateInternal(EfiRuntimeServicesData, vendor_bytes));
  if (vendor == nullptr) throw std::runtime_error("arena too small for the firmware vendor string");
  std::memcpy(vendor, options.firmware_vendor.c_str(), vendor_bytes);

  bs_->Hdr = {EFI_BOOT_SERVICES_SIGNATURE, options.system_table_revision, sizeof(EFI_BOOT_SERVICES), 0, 0};
  MemoryServices::FillTable(*bs_);
  EventServices::FillTable(*bs_);
  ProtocolDatabase::FillTable(*bs_);
  ConfigTables::FillTable(*bs_);
  bs_->LoadImage = BsLoadImage;
  bs_->StartImage = BsStartImage;
  bs_->Exit = BsExit;
  bs_->UnloadImage = BsUnloadImage;
  bs_->ExitBootServices = BsExitBootServices;
  bs_->GetNextMonotonicCount = BsGetNextMonotonicCount;
  bs_->Stall = BsStall;
  bs_->SetWatchdogTimer = BsSetWatchdogTimer;
  bs_->CalculateCrc32 = BsCalculateCrc32;
  bs_->CopyMem = BsCopyMem;
  bs_->SetMem = BsSetMem;

  rt_->Hdr = {EFI_RUNTIME_SERVICES_SIGNATURE, options.system_table_revision, sizeof(EFI_RUNTIME_SERVICES), 0, 0};
  sim::RuntimeServices::FillTable(*rt_);

  ds_->Hdr = {DXE_SERVICES_SIGNATURE, kDxeServicesRevision, sizeof(EFI_DXE_SERVICES), 0, 0};
  GcdServices::FillTable(*ds_);

  st_->Hdr = {EFI_SYSTEM_TABLE_SIGNATURE, options.system_table_revision, sizeof(EFI_SYSTEM_TABLE), 0, 0};
  st_->FirmwareVendor = vendor;
  st_->FirmwareRevision = options.firmware_revision;
  st_->RuntimeServices = rt_;
  st_->BootServices = bs_;
  // Runs after the entries and pointers above are set, because the checksums cover them.
  UpdateTableCrcs();

  if (options.gcd_add_arena) {
    // The range has to be in the GCD map before its attributes can be set.
    gcd_->AddMemorySpace(EfiGcdMemoryTypeSystemMemory, memory_->ArenaBase(), memory_->ArenaSize(),
                         GcdServices::kArenaCapabilities);
    gcd_->SetMemorySpaceAttributes(memory_->ArenaBase(), memory_->ArenaSize(), EFI_MEMORY_WB);
  }
  tables_->InstallConfigurationTable(&gEfiDxeServicesTableGuid, ds_);
}

Platform::~Platform() {
  if (g_current == this) g_current = nullptr;
}

void Platform::UpdateTableCrcs() {
  SetCrc(bs_->Hdr);
  SetCrc(rt_->Hdr);
  SetCrc(ds_->Hdr);
  SetCrc(st_->Hdr);
}

// The DXE services table keeps its own revision.
void Platform::SetSystemTableRevision(UINT32 revision) {
  st_->Hdr.Revision = revision;
  bs_->Hdr.Revision = revision;
  rt_->Hdr.Revision = revision;
  UpdateTableCrcs();
}

void Platform::RecordFault(std::string service, std::string detail) {
  faults_.push_back({std::move(service), std::move(detail)});
}

// Returns true when fn finishes and false when a ResetSignal cuts it short; other exceptions pass
// through. The Depth object lowers the nesting count on each of these paths.
bool Platform::RunGuarded(const std::function<void()>& fn) {
  const EFI_TPL tpl = events_->CurrentTpl();
  const EFI_HANDLE image = current_image_;
  struct Depth {
    unsigned& d;
    explicit Depth(unsigned& x) : d(x) { ++d; }
    ~Depth() { --d; }
  } depth(guard_depth_);
  try {
    fn();
    return true;
  } catch (const ResetSignal&) {
    // The reset unwound the driver code without letting it restore anything, so the TPL and
    // current image saved on entry are put back.
    events_->AbortTo(tpl);
    current_image_ = image;
    return false;
  }
}

EFI_STATUS Platform::ExitBootServices(EFI_HANDLE image, UINTN map_key) {
  if (exited_) return EFI_INVALID_PARAMETER;
  // Signalled before the key is compared, so a handler that allocates or frees pages makes the
  // caller's key stale. The call then fails, and the caller must fetch a new map and retry, which
  // signals this group again.
  events_->SignalGroup(gEfiEventBeforeExitBootServicesGuid);
  if (map_key != memory_->MapKey()) return EFI_INVALID_PARAMETER;
  events_->SignalGroup(gEfiEventExitBootServicesGuid);
  // From here the exit cannot be undone, and further calls return EFI_INVALID_PARAMETER.
  exited_ = true;
  variables_->SetAtRuntime(true);
  st_->ConsoleInHandle = nullptr;
  st_->ConIn = nullptr;
  st_->ConsoleOutHandle = nullptr;
  st_->ConOut = nullptr;
  st_->StandardErrorHandle = nullptr;
  st_->StdErr = nullptr;
  // Only the system table's pointer is cleared; UpdateTableCrcs still reaches the boot services
  // table through bs_.
  st_->BootServices = nullptr;
  UpdateTableCrcs();
  return EFI_SUCCESS;
}

// The key is read before the call, so this too fails if a handler of the first event group changes
// the page map.
EFI_STATUS Platform::ExitBootServicesForTest() { return ExitBootServices(core_image_, memory_->MapKey()); }

}  // namespace sim
