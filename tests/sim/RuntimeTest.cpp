/*
 * Exercises the simulated firmware's reset, clock, address conversion, small helpers, table
 * headers and exit from boot services. Tests call a service through the tables a driver would use,
 * st, bs and rt, and in many places compare the answer with the platform's own records reached
 * through p. The fixture builds a new Platform for each test, so leaving boot services or entering
 * virtual mode does not carry over. The lifetime test at the end creates its platforms itself.
 */
#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/dxe/Crc32.h"
#include "tests/sim/DriverSide.h"
#include "tests/sim/TestSupport.h"

namespace simtest {
namespace {

using RuntimeTest = PlatformTest;

// ---- ResetSystem ---------------------------------------------------------------------

TEST_F(RuntimeTest, ResetSystemEndsTheGuardedRunAndIsRecorded) {
  int after = 0;
  // RunGuarded returns false when a reset cuts the function short and true when it returns
  // normally. The empty lambda at the end covers the true case and shows that code still runs
  // after a reset.
  EXPECT_FALSE(p.RunGuarded([&] { DriverCallsReset(st, &after); }));
  EXPECT_EQ(after, 0);  // control never came back to the caller
  ASSERT_EQ(p.Runtime().Resets().size(), 1u);
  const sim::ResetRecord& r = p.Runtime().Resets()[0];
  EXPECT_EQ(r.type, static_cast<UINT32>(EfiResetWarm));
  EXPECT_EQ(r.status, EFI_DEVICE_ERROR);
  EXPECT_EQ(r.data.size(), 10u);
  EXPECT_EQ(r.text, u"bad");
  EXPECT_TRUE(p.RunGuarded([] {}));
}

TEST_F(RuntimeTest, ResetInsideANotificationLeavesThePlatformUsable) {
  int after = 0;
  EXPECT_FALSE(p.RunGuarded([&] { DriverResetsInNotification(st, &after); }));
  EXPECT_EQ(after, 0);
  EXPECT_EQ(p.Runtime().Resets().back().type, static_cast<UINT32>(EfiResetCold));
  // The notification never returns normally, so the usual lowering of the TPL after it is skipped.
  // Unless the level is restored, the event signalled below would stay pending and count would
  // remain 0.
  EXPECT_EQ(CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
  EXPECT_EQ(p.CurrentImage(), p.CoreImageHandle());
  int count = 0;
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count, &ev), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
  EXPECT_EQ(count, 1);
}

// ---- Time ----------------------------------------------------------------------------

struct ClockCase {
  EFI_TIME start;
  uint64_t advance_s;
  EFI_TIME expected;
};

class WallClockTest : public RuntimeTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(WallClockTest, GetTimeIsTheSetTimePlusVirtualTime) {
  EFI_TIME start = GetParam().start;
  ASSERT_EQ(rt->SetTime(&start), EFI_SUCCESS);
  // The extra 250 ns must reach Nanosecond without disturbing the seconds: the first case starts
  // at 07:08:09 and 100 ns, advances 90 s and must read 07:09:39 and 350 ns.
  p.Clock().AdvanceNs(GetParam().advance_s * 1'000'000'000ULL + 250);
  EFI_TIME now{};
  EFI_TIME_CAPABILITIES caps{};
  ASSERT_EQ(rt->GetTime(&now, &caps), EFI_SUCCESS);
  const EFI_TIME& e = GetParam().expected;
  EXPECT_EQ(now.Year, e.Year);
  EXPECT_EQ(now.Month, e.Month);
  EXPECT_EQ(now.Day, e.Day);
  EXPECT_EQ(now.Hour, e.Hour);
  EXPECT_EQ(now.Minute, e.Minute);
  EXPECT_EQ(now.Second, e.Second);
  EXPECT_EQ(now.Nanosecond, start.Nanosecond + 250);
  EXPECT_EQ(now.TimeZone, start.TimeZone);
  EXPECT_EQ(caps.Resolution, 1u);
}

// The initialisers follow EFI_TIME's field order, so the seventh value is padding and the eighth
// is Nanosecond. The cases cross a minute, a year end, 28 February in a leap and in a common year,
// and the whole of 2000, whose 366 days make it a leap year.
INSTANTIATE_TEST_SUITE_P(
    Rollover, WallClockTest,
    ::testing::Values(ClockCase{{2024, 5, 6, 7, 8, 9, 0, 100, 60, 1, 0}, 90, {2024, 5, 6, 7, 9, 39}},
                      ClockCase{{2023, 12, 31, 23, 59, 59, 0, 0, EFI_UNSPECIFIED_TIMEZONE, 0, 0}, 1, {2024, 1, 1, 0, 0, 0}},
                      ClockCase{{2024, 2, 28, 23, 0, 0, 0, 0, 0, 0, 0}, 3600, {2024, 2, 29, 0, 0, 0}},
                      ClockCase{{2023, 2, 28, 23, 0, 0, 0, 0, 0, 0, 0}, 3600, {2023, 3, 1, 0, 0, 0}},
                      ClockCase{{2000, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 86400ULL * 366, {2001, 1, 1, 0, 0, 0}}));

TEST_F(RuntimeTest, SetTimeRejectsInvalidTimes) {
  const EFI_TIME good = {2024, 1, 15, 12, 0, 0, 0, 0, 0, 0, 0};
  std::vector<EFI_TIME> bad(9, good);
  bad[0].Year = 1899;
  bad[1].Month = 13;
  bad[2].Day = 0;
  // 30 January is a valid date, so the month has to change along with the day to give an
  // impossible one.
  bad[3].Month = 2, bad[3].Day = 30;
  bad[4].Hour = 24;
  bad[5].Second = 60;
  bad[6].Nanosecond = 1'000'000'000;
  bad[7].TimeZone = 1441;
  bad[8].Daylight = 4;
  for (size_t i = 0; i < bad.size(); ++i) EXPECT_EQ(rt->SetTime(&bad[i]), EFI_INVALID_PARAMETER) << i;
  EFI_TIME g = good;
  EXPECT_EQ(rt->SetTime(&g), EFI_SUCCESS);
  EXPECT_EQ(rt->SetTime(nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(rt->GetTime(nullptr, nullptr), EFI_INVALID_PARAMETER);
}

// ---- Virtual address change ----------------------------------------------------------

struct Converter {
  EFI_RUNTIME_SERVICES* rt;
  void* runtime_pointer;
  void* boot_pointer;
  void* null_pointer = nullptr;
  std::vector<EFI_STATUS> statuses;
};

// The test compares statuses in this order: runtime pointer, boot pointer, then null twice.
// EFI_OPTIONAL_PTR lets a null pointer pass and leaves it null, so the last call can offer the
// same field without the flag and be refused.
VOID EFIAPI ConvertNotify(EFI_EVENT, VOID* ctx) {
  auto* c = static_cast<Converter*>(ctx);
  c->statuses.push_back(c->rt->ConvertPointer(0, &c->runtime_pointer));
  c->statuses.push_back(c->rt->ConvertPointer(0, &c->boot_pointer));
  c->statuses.push_back(c->rt->ConvertPointer(EFI_OPTIONAL_PTR, &c->null_pointer));
  c->statuses.push_back(c->rt->ConvertPointer(0, &c->null_pointer));
}

TEST_F(RuntimeTest, ConvertPointerWorksDuringTheVirtualAddressChange) {
  VOID* rtbuf = nullptr;
  VOID* bsbuf = nullptr;
  ASSERT_EQ(bs->AllocatePool(EfiRuntimeServicesData, 64, &rtbuf), EFI_SUCCESS);
  ASSERT_EQ(bs->AllocatePool(EfiBootServicesData, 64, &bsbuf), EFI_SUCCESS);
  Converter c{rt, rtbuf, bsbuf};
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, ConvertNotify, &c, &ev), EFI_SUCCESS);

  // ConvertPointer rewrites the pointer it is given, so the calls outside the notification work on
  // copies and rtbuf keeps the original address for the comparisons below.
  void* early = rtbuf;
  EXPECT_EQ(rt->ConvertPointer(0, &early), EFI_NOT_FOUND);  // no virtual map yet
  const int64_t offset = 0x100000000LL;
  p.Runtime().SetVirtualOffset(offset);
  std::vector<EFI_MEMORY_DESCRIPTOR> map = p.Runtime().BuildVirtualMap();
  ASSERT_FALSE(map.empty());
  EXPECT_EQ(rt->SetVirtualAddressMap(map.size() * sizeof map[0], sizeof map[0], 1, map.data()), EFI_UNSUPPORTED);

  ASSERT_EQ(p.ExitBootServicesForTest(), EFI_SUCCESS);
  EXPECT_EQ(rt->SetVirtualAddressMap(map.size() * sizeof map[0], sizeof map[0], 2, map.data()),
            EFI_INVALID_PARAMETER);
  // Runs ConvertNotify before it returns, so c is already filled in when the next check reads it.
  ASSERT_EQ(rt->SetVirtualAddressMap(map.size() * sizeof map[0], sizeof map[0], 1, map.data()), EFI_SUCCESS);
  EXPECT_EQ(c.statuses,
            (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_NOT_FOUND, EFI_SUCCESS, EFI_INVALID_PARAMETER}));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(c.runtime_pointer), reinterpret_cast<uintptr_t>(rtbuf) + offset);
  EXPECT_EQ(c.boot_pointer, bsbuf);
  EXPECT_TRUE(p.Runtime().InVirtualMode());
  // One early attempt plus four from the notification, failures included. Index 0 is the early
  // one, so index 1 is the runtime pointer, moved up by offset.
  EXPECT_EQ(p.Runtime().Conversions().size(), 5u);
  EXPECT_EQ(p.Runtime().Conversions()[1].after, reinterpret_cast<uintptr_t>(rtbuf) + offset);

  void* late = rtbuf;
  EXPECT_EQ(rt->ConvertPointer(0, &late), EFI_NOT_FOUND);  // only while the change runs
  EXPECT_EQ(rt->SetVirtualAddressMap(map.size() * sizeof map[0], sizeof map[0], 1, map.data()), EFI_UNSUPPORTED);
  // Refused calls are recorded too: too early, wrong descriptor version, accepted, repeated.
  EXPECT_EQ(p.Runtime().VirtualMapCalls().size(), 4u);
}

// ---- Small services ------------------------------------------------------------------

TEST_F(RuntimeTest, StallCrcAndMonotonicCount) {
  const uint64_t t0 = p.Clock().NowNs();
  ASSERT_EQ(bs->Stall(1234), EFI_SUCCESS);
  // Stall takes microseconds and the clock counts nanoseconds: 1234 us is 1,234,000 ns.
  EXPECT_EQ(p.Clock().NowNs() - t0, 1'234'000u);

  char digits[] = "123456789";
  UINT32 crc = 0;
  ASSERT_EQ(bs->CalculateCrc32(digits, 9, &crc), EFI_SUCCESS);
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_EQ(bs->CalculateCrc32(digits, 0, &crc), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->CalculateCrc32(nullptr, 9, &crc), EFI_INVALID_PARAMETER);

  UINT64 a = 0, b = 0;
  ASSERT_EQ(bs->GetNextMonotonicCount(&a), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&b), EFI_SUCCESS);
  EXPECT_EQ(b, a + 1);
  UINT32 high = 0;
  ASSERT_EQ(rt->GetNextHighMonotonicCount(&high), EFI_SUCCESS);
  ASSERT_EQ(bs->GetNextMonotonicCount(&b), EFI_SUCCESS);
  // The high count fetched above becomes the upper half of the next count, which puts b above a
  // whatever the lower halves hold.
  EXPECT_EQ(b >> 32, high);
  EXPECT_GT(b, a);
  EXPECT_EQ(bs->GetNextMonotonicCount(nullptr), EFI_INVALID_PARAMETER);

  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A plain ascending byte copy would read back what it had just written and spread the first 1
  // over the range.
  bs->CopyMem(buf + 1, buf, 6);  // overlapping, forwards
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{1, 1, 2, 3, 4, 5, 6, 8}));
  // Here a descending copy would overwrite source bytes before reading them.
  bs->CopyMem(buf, buf + 2, 6);  // overlapping, backwards
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 8), (std::vector<uint8_t>{2, 3, 4, 5, 6, 8, 6, 8}));
  bs->SetMem(buf, 3, 0xEE);
  EXPECT_EQ(buf[2], 0xEE);
  EXPECT_EQ(buf[3], 5);
}

// ---- Tables --------------------------------------------------------------------------

bool HeaderCrcValid(const void* table) {
  const auto* h = static_cast<const EFI_TABLE_HEADER*>(table);
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(table), static_cast<const uint8_t*>(table) + h->HeaderSize);
  std::memset(copy.data() + EFI_OFFSET_OF(EFI_TABLE_HEADER, CRC32), 0, 4);
  return sim::Crc32(copy.data(), copy.size()) == h->CRC32;
}

TEST_F(RuntimeTest, ServiceTablesAreSignedAndCheckSummed) {
  EXPECT_EQ(st->Hdr.Signature, EFI_SYSTEM_TABLE_SIGNATURE);
  EXPECT_EQ(bs->Hdr.Signature, EFI_BOOT_SERVICES_SIGNATURE);
  EXPECT_EQ(rt->Hdr.Signature, EFI_RUNTIME_SERVICES_SIGNATURE);
  EXPECT_EQ(st->Hdr.Revision, EFI_2_100_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(st->BootServices, bs);
  EXPECT_EQ(st->RuntimeServices, rt);
  EXPECT_EQ(std::u16string(st->FirmwareVendor), u"dxesim");
  for (const void* t : {static_cast<const void*>(st), static_cast<const void*>(bs), static_cast<const void*>(rt),
                        static_cast<const void*>(p.DxeServices())})
    EXPECT_TRUE(HeaderCrcValid(t));
  EXPECT_LT(reinterpret_cast<uintptr_t>(st), 1ULL << 32);
  p.SetSystemTableRevision(EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_EQ(st->Hdr.Revision, EFI_1_10_SYSTEM_TABLE_REVISION);
  EXPECT_TRUE(HeaderCrcValid(st));
  // Treats everything after the header as pointer-sized slots, so a service left unfilled is
  // caught without being named here. Reserved is skipped because it is a placeholder and not a
  // service.
  for (size_t off = sizeof(EFI_TABLE_HEADER); off < sizeof(EFI_BOOT_SERVICES); off += sizeof(void*)) {
    if (off == EFI_OFFSET_OF(EFI_BOOT_SERVICES, Reserved)) continue;
    void* entry = nullptr;
    std::memcpy(&entry, reinterpret_cast<uint8_t*>(bs) + off, sizeof entry);
    EXPECT_NE(entry, nullptr) << "boot service at offset " << off;
  }
  for (size_t off = sizeof(EFI_TABLE_HEADER); off < sizeof(EFI_RUNTIME_SERVICES); off += sizeof(void*)) {
    void* entry = nullptr;
    std::memcpy(&entry, reinterpret_cast<uint8_t*>(rt) + off, sizeof entry);
    EXPECT_NE(entry, nullptr) << "runtime service at offset " << off;
  }
}

TEST_F(RuntimeTest, ExitBootServicesChecksTheMapKey) {
  // The allocation below changes the memory map and so its key. The second exit attempt reads the
  // key after that allocation.
  UINTN stale = p.Memory().MapKey();
  EFI_PHYSICAL_ADDRESS a = 0;
  ASSERT_EQ(bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &a), EFI_SUCCESS);
  EXPECT_EQ(bs->ExitBootServices(p.CoreImageHandle(), stale), EFI_INVALID_PARAMETER);
  EXPECT_EQ(st->BootServices, bs);
  EXPECT_EQ(bs->ExitBootServices(p.CoreImageHandle(), p.Memory().MapKey()), EFI_SUCCESS);
  // Clearing the pointer changes bytes under the table's CRC, so the header must have been
  // checksummed again.
  EXPECT_EQ(st->BootServices, nullptr);
  EXPECT_TRUE(HeaderCrcValid(st));
  EXPECT_TRUE(p.BootServicesExited());
}

// Uses plain TEST because the fixture's own Platform would already be current and the construction
// of first would throw.
TEST(PlatformLifetimeTest, OnlyOnePlatformAtATime) {
  {
    sim::Platform first;
    EXPECT_EQ(&sim::Platform::Current(), &first);
    EXPECT_THROW(sim::Platform second, std::logic_error);
    EXPECT_EQ(&sim::Platform::Current(), &first);
  }
  EXPECT_EQ(sim::Platform::CurrentOrNull(), nullptr);
  sim::Platform again;
  EXPECT_EQ(sim::Platform::CurrentOrNull(), &again);
}

}  // namespace
}  // namespace simtest
