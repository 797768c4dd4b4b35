/*
 * Simulates the UEFI runtime services on top of the platform's virtual clock and keeps a record of
 * resets, address map calls and pointer conversions. Firmware calls enter through EFIAPI functions
 * placed in the table by FillTable; these find the current Platform and forward to its
 * RuntimeServices or VariableStore. The wall clock is a base time paired with the clock reading at
 * which it was set, so both must change together. SetVirtualAddressMap stores the map, opens the
 * conversion window and signals the address change event; ConvertPointer then reads that map while
 * the handlers run.
 */
#include "sim/dxe/Runtime.h"

#include <cstring>
#include <stdexcept>

#include "sim/dxe/Platform.h"

namespace sim {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the previous year and the
  // leap day falls at the end. 2024-03-01 gives era 5, yoe 24, doy 0 and doe 8766, so 5 * 146097 +
  // 8766 - 719468 = 19783 days.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
  // 61, 92 and so on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Undoes the shift of DaysFromCivil: 19783 becomes 739251, which splits into era 5 and day 8766
  // of that era, then year 24 and day 0, or 2024-03-01.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted in the March-based year before, so the calendar year is one
  // higher.
  y += m <= 2;
}

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; IsValidTime checks the month before it
// calls this.
unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

constexpr uint64_t kNsPerSecond = 1'000'000'000ULL;

}  // namespace

RuntimeServices::RuntimeServices(Platform& platform) : platform_(platform) {
  // base_ns_ keeps its initial 0, so until a time is set the clock reads midnight on 2024-01-01
  // plus all virtual time passed.
  base_time_ = {2024, 1, 1, 0, 0, 0, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0};
}

bool RuntimeServices::IsValidTime(const EFI_TIME& t) {
  if (t.Year < 1900 || t.Year > 9999 || t.Month < 1 || t.Month > 12) return false;
  if (t.Day < 1 || t.Day > DaysInMonth(t.Year, t.Month)) return false;
  if (t.Hour > 23 || t.Minute > 59 || t.Second > 59 || t.Nanosecond > 999'999'999) return false;
  if (t.TimeZone != EFI_UNSPECIFIED_TIMEZONE && (t.TimeZone < -1440 || t.TimeZone > 1440)) return false;
  if (t.Daylight & ~0x03) return false;
  return true;
}

void RuntimeServices::SetWallClock(const EFI_TIME& t) {
  // The scenario gets an exception for a bad time, where SetTime returns a status to the driver.
  // Either way the old base stays in place.
  if (!IsValidTime(t)) throw std::invalid_argument("invalid EFI_TIME");
  base_time_ = t;
  base_ns_ = platform_.Clock().NowNs();
}

EFI_STATUS RuntimeServices::GetTime(EFI_TIME* time, EFI_TIME_CAPABILITIES* caps) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  const uint64_t elapsed = platform_.Clock().NowNs() - base_ns_;
  // Fractions are added before the split into seconds, so the carry is not lost. A base of
  // 23:59:59.5 plus 0.75 s gives 1,250,000,000 ns: one second goes into secs, which rolls over to
  // the next day, and 250,000,000 ns remain.
  const uint64_t base_ns = base_time_.Nanosecond + elapsed;
  int64_t secs = DaysFromCivil(base_time_.Year, base_time_.Month, base_time_.Day) * 86400 + base_time_.Hour * 3600 +
                 base_time_.Minute * 60 + base_time_.Second + static_cast<int64_t>(base_ns / kNsPerSecond);
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  int64_t y;
  unsigned m, d;
  CivilFromDays(days, y, m, d);
  // Starting from the base copies TimeZone and Daylight through unchanged; no zone conversion
  // takes place.
  EFI_TIME t = base_time_;
  t.Year = static_cast<UINT16>(y > 9999 ? 9999 : y);
  t.Month = static_cast<UINT8>(m);
  t.Day = static_cast<UINT8>(d);
  t.Hour = static_cast<UINT8>(rem / 3600);
  t.Minute = static_cast<UINT8>((rem / 60) % 60);
  t.Second = static_cast<UINT8>(rem % 60);
  t.Nanosecond = static_cast<UINT32>(base_ns % kNsPerSecond);
  t.Pad1 = 0;
  t.Pad2 = 0;
  *time = t;
  if (caps) {
    caps->Resolution = 1;
    caps->Accuracy = 50'000'000;  // 50 ppm
    caps->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeServices::SetTime(const EFI_TIME* time) {
  if (time == nullptr || !IsValidTime(*time)) return EFI_INVALID_PARAMETER;
  base_time_ = *time;
  // The new base counts from this moment; keeping the old reading would add the time passed before
  // the call a second time.
  base_ns_ = platform_.Clock().NowNs();
  return EFI_SUCCESS;
}

void RuntimeServices::ResetSystem(UINT32 type, EFI_STATUS status, UINTN size, const VOID* data) {
  ResetRecord r{type, status, {}, {}, platform_.Clock().NowNs()};
  if (data != nullptr && size > 0) {
    const auto* p = static_cast<const uint8_t*>(data);
    r.data.assign(p, p + size);
    // Decodes little-endian 16-bit units byte by byte, so the data needs no alignment. The bytes
    // 41 00 42 00 00 00 give "AB"; an odd last byte is kept in data but not in text.
    for (size_t i = 0; i + 1 < size; i += 2) {
      char16_t c = static_cast<char16_t>(p[i] | (p[i + 1] << 8));
      if (c == 0) break;
      r.text.push_back(c);
    }
  }
  // Stored before the throw, so Resets() still shows the request after the signal has unwound the
  // caller.
  resets_.push_back(r);
  throw ResetSignal{r};
}

EFI_STATUS RuntimeServices::SetVirtualAddressMap(UINTN map_size, UINTN descriptor_size, UINT32 version,
                                                 EFI_MEMORY_DESCRIPTOR* map) {
  VirtualMapCall call{map_size, descriptor_size, version, {}, EFI_SUCCESS};
  // Each exit passes through here to log the call. The descriptors are read after validation, so a
  // rejected call is logged with an empty list.
  auto finish = [&](EFI_STATUS s) {
    call.status = s;
    map_calls_.push_back(call);
    return s;
  };
  // The map can be set once, and not before boot services have ended.
  if (!platform_.BootServicesExited() || virtual_mode_) return finish(EFI_UNSUPPORTED);
  // The size test comes before the modulo, which also rules out a division by zero.
  if (map == nullptr || version != 1 || descriptor_size < sizeof(EFI_MEMORY_DESCRIPTOR) ||
      map_size % descriptor_size != 0)
    return finish(EFI_INVALID_PARAMETER);
  const auto* bytes = reinterpret_cast<const uint8_t*>(map);
  // Steps by the caller's descriptor_size, which may be larger than the structure; the copy avoids
  // relying on the alignment of the buffer.
  for (UINTN off = 0; off < map_size; off += descriptor_size) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, bytes + off, sizeof d);
    call.descriptors.push_back(d);
  }
  virtual_map_ = call.descriptors;
  finish(EFI_SUCCESS);
  // Set before the event is signalled, so a handler that calls SetVirtualAddressMap again gets
  // EFI_UNSUPPORTED.
  virtual_mode_ = true;
  converting_ = true;
  // The destructor closes the conversion window even when a handler leaves by an exception such as
  // ResetSignal.
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{converting_};
  platform_.Events().SignalGroup(gEfiEventVirtualAddressChangeGuid);
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeServices::ConvertPointer(UINTN disposition, VOID** address) {
  Conversion c{disposition, 0, 0, EFI_SUCCESS};
  auto finish = [&](EFI_STATUS s) {
    c.status = s;
    conversions_.push_back(c);
    return s;
  };
  if (address == nullptr) return finish(EFI_INVALID_PARAMETER);
  const uint64_t a = reinterpret_cast<uintptr_t>(*address);
  // Both fields start equal, so a failed conversion is recorded with the address unchanged.
  c.before = c.after = a;
  // A null pointer is settled before the window is checked: with EFI_OPTIONAL_PTR it succeeds and
  // stays null, even outside the notifications.
  if (a == 0) return finish((disposition & EFI_OPTIONAL_PTR) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
  if (!converting_) return finish(EFI_NOT_FOUND);
  for (const auto& d : virtual_map_) {
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    const uint64_t end = d.PhysicalStart + d.NumberOfPages * EFI_PAGE_SIZE;
    // The end is exclusive. With PhysicalStart 0x100000 and VirtualStart 0xFF100000, address
    // 0x100010 becomes 0xFF100010.
    if (a >= d.PhysicalStart && a < end) {
      c.after = a - d.PhysicalStart + d.VirtualStart;
      *address = reinterpret_cast<VOID*>(static_cast<uintptr_t>(c.after));
      return finish(EFI_SUCCESS);
    }
  }
  if (!convert_any_) return finish(EFI_NOT_FOUND);
  // The unsigned addition wraps, so a negative offset moves the address down: 0x5000 with offset
  // -0x1000 gives 0x4000.
  c.after = a + static_cast<uint64_t>(offset_);
  *address = reinterpret_cast<VOID*>(static_cast<uintptr_t>(c.after));
  return finish(EFI_SUCCESS);
}

std::vector<EFI_MEMORY_DESCRIPTOR> RuntimeServices::BuildVirtualMap() const {
  MemoryServices& mem = platform_.Memory();
  UINTN size = 0, key = 0, dsize = 0;
  UINT32 ver = 0;
  // The first call passes size 0 to learn the buffer size; the second fetches the map. If that one
  // fails, the result is empty.
  mem.GetMemoryMap(&size, nullptr, &key, &dsize, &ver);
  std::vector<uint8_t> buf(size);
  std::vector<EFI_MEMORY_DESCRIPTOR> out;
  if (mem.GetMemoryMap(&size, reinterpret_cast<EFI_MEMORY_DESCRIPTOR*>(buf.data()), &key, &dsize, &ver) !=
      EFI_SUCCESS)
    return out;
  for (UINTN off = 0; off + sizeof(EFI_MEMORY_DESCRIPTOR) <= size; off += dsize) {
    EFI_MEMORY_DESCRIPTOR d;
    std::memcpy(&d, buf.data() + off, sizeof d);
    if (!(d.Attribute & EFI_MEMORY_RUNTIME)) continue;
    d.VirtualStart = d.PhysicalStart + static_cast<uint64_t>(offset_);
    out.push_back(d);
  }
  return out;
}

EFI_STATUS RuntimeServices::GetNextHighMonotonicCount(UINT32* high) {
  if (high == nullptr) return EFI_INVALID_PARAMETER;
  // Raises the upper half by one and clears the lower: 0x1_00000005 becomes 0x2_00000000, and the
  // caller gets 2.
  monotonic_ = ((monotonic_ >> 32) + 1) << 32;
  *high = static_cast<UINT32>(monotonic_ >> 32);
  return EFI_SUCCESS;
}

EFI_STATUS RuntimeServices::GetNextMonotonicCount(UINT64* count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = monotonic_++;
  return EFI_SUCCESS;
}

// ---- EFIAPI entries ------------------------------------------------------------------

namespace {

// Table entries are plain function pointers with no context argument, so the instance is looked up
// on each call.
RuntimeServices& Rt() { return Platform::Current().Runtime(); }
VariableStore& Vars() { return Platform::Current().Variables(); }

EFI_STATUS EFIAPI RtGetTime(EFI_TIME* t, EFI_TIME_CAPABILITIES* c) { return Rt().GetTime(t, c); }
EFI_STATUS EFIAPI RtSetTime(EFI_TIME* t) { return Rt().SetTime(t); }
EFI_STATUS EFIAPI RtGetWakeupTime(BOOLEAN*, BOOLEAN*, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetWakeupTime(BOOLEAN, EFI_TIME*) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtSetVirtualAddressMap(UINTN size, UINTN dsize, UINT32 ver, EFI_MEMORY_DESCRIPTOR* map) {
  return Rt().SetVirtualAddressMap(size, dsize, ver, map);
}
EFI_STATUS EFIAPI RtConvertPointer(UINTN disposition, VOID** address) {
  return Rt().ConvertPointer(disposition, address);
}
EFI_STATUS EFIAPI RtGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attr, UINTN* size, VOID* data) {
  return Vars().GetVariable(name, guid, attr, size, data);
}
EFI_STATUS EFIAPI RtGetNextVariableName(UINTN* size, CHAR16* name, EFI_GUID* guid) {
  return Vars().GetNextVariableName(size, name, guid);
}
EFI_STATUS EFIAPI RtSetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32 attr, UINTN size, const VOID* data) {
  return Vars().SetVariable(name, guid, attr, size, data);
}
EFI_STATUS EFIAPI RtGetNextHighMonotonicCount(UINT32* high) { return Rt().GetNextHighMonotonicCount(high); }
SIM_ENUM_ARGS VOID EFIAPI RtResetSystem(EFI_RESET_TYPE type, EFI_STATUS status, UINTN size, VOID* data) {
  // Does not return: the ResetSignal thrown inside passes through this entry to the host.
  Rt().ResetSystem(static_cast<UINT32>(type), status, size, data);
}
EFI_STATUS EFIAPI RtUpdateCapsule(EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI RtQueryCapsuleCapabilities(EFI_CAPSULE_HEADER**, UINTN, UINT64*, EFI_RESET_TYPE*) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RtQueryVariableInfo(UINT32 attr, UINT64* max, UINT64* remaining, UINT64* max_var) {
  return Vars().QueryVariableInfo(attr, max, remaining, max_var);
}

}  // namespace

// Sets the function pointers alone; the other fields of the table, such as its header, are left to
// the caller.
void RuntimeServices::FillTable(EFI_RUNTIME_SERVICES& rt) {
  rt.GetTime = RtGetTime;
  rt.SetTime = RtSetTime;
  rt.GetWakeupTime = RtGetWakeupTime;
  rt.SetWakeupTime = RtSetWakeupTime;
  rt.SetVirtualAddressMap = RtSetVirtualAddressMap;
  rt.ConvertPointer = RtConvertPointer;
  rt.GetVariable = RtGetVariable;
  rt.GetNextVariableName = RtGetNextVariableName;
  rt.SetVariable = RtSetVariable;
  rt.GetNextHighMonotonicCount = RtGetNextHighMonotonicCount;
  rt.ResetSystem = RtResetSystem;
  rt.UpdateCapsule = RtUpdateCapsule;
  rt.QueryCapsuleCapabilities = RtQueryCapsuleCapabilities;
  rt.QueryVariableInfo = RtQueryVariableInfo;
}

}  // namespace sim
