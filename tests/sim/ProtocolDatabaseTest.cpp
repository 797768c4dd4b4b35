/*
 * Drives the UEFI protocol services through the boot services table and checks the returned
 * status, the output values and the handle database behind them. Tests install plain integers as
 * interfaces, because just their addresses matter, and then look them up, open them, remove them
 * or wait for a notification about them. The notification tests depend on order: an event is
 * created, registered for a GUID and then signalled or woken by an installation, and each
 * registration keeps a position that lookups move forward. Failure cases also check that a refused
 * call leaves handles, interfaces and outputs as the caller expects.
 */
#include <cstring>
#include <functional>
#include <vector>

#include "tests/common/DevicePathBuilder.h"
#include "tests/sim/TestSupport.h"

namespace simtest {
namespace {

using ProtocolsTest = PlatformTest;

using testpath::PathBuilder;

// Views the vector's bytes as a device path without copying them, so the vector must stay alive
// and must not be resized while the pointer is in use, including while it is installed as an
// interface.
EFI_DEVICE_PATH_PROTOCOL* Dp(std::vector<uint8_t>& v) { return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(v.data()); }

// ---- Protocol notification ----------------------------------------------------------

// What EfiCreateProtocolNotifyEvent-style code does: create, register, signal once. The
// notification collects every new handle through ByRegisterNotify.
struct Watcher {
  // Kept here because the notification function receives nothing but its context pointer.
  EFI_BOOT_SERVICES* bs;
  // Filled in by RegisterProtocolNotify. The notification passes it to LocateHandle, so it has to
  // be set before the event is first signalled.
  void* registration = nullptr;
  // Counts each call of the notification, including one that finds no new handle.
  int runs = 0;
  // Handles in the order in which the registration delivered them.
  std::vector<EFI_HANDLE> seen;
  // Parallel to seen: entry i tells whether kGuidB was already on seen[i] when the notification
  // ran.
  std::vector<bool> other_protocol_present;
};

// Drains the registration: each successful LocateHandle returns one handle and moves on, and the
// first other status ends the loop.
VOID EFIAPI WatcherNotify(EFI_EVENT, VOID* ctx) {
  auto* w = static_cast<Watcher*>(ctx);
  ++w->runs;
  // The bound keeps a registration that never runs dry from hanging the test; the repeated handles
  // would then show up in seen.
  for (int guard = 0; guard < 100; ++guard) {
    EFI_HANDLE h = nullptr;
    // Room for exactly one handle. It is set again on each pass because LocateHandle writes to it.
    UINTN size = sizeof h;
    if (w->bs->LocateHandle(ByRegisterNotify, nullptr, w->registration, &size, &h) != EFI_SUCCESS) break;
    w->seen.push_back(h);
    VOID* other = nullptr;
    // Asked inside the notification and not afterwards, since the point is what was installed at
    // that moment.
    w->other_protocol_present.push_back(w->bs->HandleProtocol(h, &kGuidB, &other) == EFI_SUCCESS);
  }
}

class NotifyTest : public ProtocolsTest {
 protected:
  // Runs while the fixture is being constructed, before any SetUp, so the services pointer has to
  // be valid by the end of the base class's constructor.
  Watcher w{bs};
  EFI_EVENT ev = nullptr;
  // Leaves the event registered for kGuidA and the notification run once. Tests therefore count
  // from runs == 1, and whatever was installed before the call has already been collected.
  void Arm() {
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, WatcherNotify, &w, &ev), EFI_SUCCESS);
    ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, ev, &w.registration), EFI_SUCCESS);
    // Has to follow the registration, because the notification reads w.registration.
    ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
  }
};

// As on real firmware, a registration also hands out the interfaces installed before it,
// each once, then every later one.
TEST_F(NotifyTest, RegisterThenSignalRunsOnceAndSeesEachInterfaceOnce) {
  int before = 0, later1 = 0, later2 = 0;
  EFI_HANDLE hb = nullptr, h1 = nullptr, h2 = nullptr;
  // Installed before the registration exists, to check that the first run still delivers it.
  ASSERT_EQ(bs->InstallProtocolInterface(&hb, &kGuidA, EFI_NATIVE_INTERFACE, &before), EFI_SUCCESS);
  Arm();
  // The one run comes from SignalEvent; registering alone does not call the notification.
  EXPECT_EQ(w.runs, 1);
  EXPECT_EQ(w.seen, (std::vector<EFI_HANDLE>{hb}));
  VOID* found = nullptr;
  // A lookup without a registration does not depend on what the notification has already consumed.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ(found, &before);

  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kGuidA, EFI_NATIVE_INTERFACE, &later1), EFI_SUCCESS);
  EXPECT_EQ(w.runs, 2);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &later2), EFI_SUCCESS);
  EXPECT_EQ(w.runs, 3);
  // The earlier handle appears once although the notification ran three times, so each run
  // continues where the last one stopped.
  EXPECT_EQ(w.seen, (std::vector<EFI_HANDLE>{hb, h1, h2}));
  int other = 0;  // another protocol does not wake the registration
  EFI_HANDLE ho = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&ho, &kGuidB, EFI_NATIVE_INTERFACE, &other), EFI_SUCCESS);
  EXPECT_EQ(w.runs, 3);
}

// Both protocols go onto one handle in one call, with the watched kGuidA first. A notification
// sent between the two installations would find kGuidB missing.
TEST_F(NotifyTest, NotificationRunsAfterTheWholeMultipleInstallation) {
  Arm();
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kGuidA, &a, &kGuidB, &b, nullptr), EFI_SUCCESS);
  // One run from Arm and one for the whole installation.
  EXPECT_EQ(w.runs, 2);
  EXPECT_EQ(w.seen, (std::vector<EFI_HANDLE>{h}));
  // Has a single entry because the run in Arm found no handle. It would be false if the
  // notification had come before kGuidB was in place.
  EXPECT_EQ(w.other_protocol_present, (std::vector<bool>{true}));
}

// Checks both effects of closing: later installations no longer call the notification, and the
// registration key itself becomes invalid.
TEST_F(NotifyTest, ClosingTheEventDropsTheRegistration) {
  Arm();
  ASSERT_EQ(bs->CloseEvent(ev), EFI_SUCCESS);
  int a = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  EXPECT_EQ(w.runs, 1);
  UINTN size = sizeof h;
  // EFI_INVALID_PARAMETER and not EFI_NOT_FOUND: the key is no longer known, which differs from a
  // known registration with nothing left to deliver.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, w.registration, &size, &h), EFI_INVALID_PARAMETER);
}

// Here the notification just counts and collects nothing, so the three interfaces installed in
// SetUp are still waiting in the registration when a test starts.
class RegistrationTest : public ProtocolsTest {
 protected:
  int count = 0;
  EFI_EVENT ev = nullptr;
  void* reg = nullptr;
  int ifaces[4] = {};
  EFI_HANDLE h[4] = {};
  void SetUp() override {
    // The registration comes before the installations and the event is never signalled by hand, so
    // count equals the number of notifications that the database sent.
    ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count, &ev), EFI_SUCCESS);
    ASSERT_EQ(bs->RegisterProtocolNotify(&kGuidA, ev, &reg), EFI_SUCCESS);
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(bs->InstallProtocolInterface(&h[i], &kGuidA, EFI_NATIVE_INTERFACE, &ifaces[i]), EFI_SUCCESS);
  }
  // Takes the next waiting handle. A success uses that handle up, so calls to this cannot be
  // repeated or reordered freely within a test.
  EFI_STATUS Next(EFI_HANDLE* out) {
    UINTN size = sizeof *out;
    return bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, out);
  }
};

TEST_F(RegistrationTest, ByRegisterNotifyReturnsEachNewHandleOnceThenNotFound) {
  EXPECT_EQ(count, 3);
  EFI_HANDLE got = nullptr;
  UINTN size = 0;
  // Size 0 with no buffer is a pure size query. It reports room for one handle although three are
  // waiting, because this search delivers them one at a time.
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, reg, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, sizeof(EFI_HANDLE));  // asking for the size does not consume
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Next(&got), EFI_SUCCESS);
    EXPECT_EQ(got, h[i]);
  }
  EXPECT_EQ(Next(&got), EFI_NOT_FOUND);
  // Asked twice to show that an exhausted registration stays exhausted and does not start over.
  EXPECT_EQ(Next(&got), EFI_NOT_FOUND);
  // A reinstallation is new again.
  int replacement = 0;
  // Replacing the interface on h[1] notifies again and queues that handle once more, although it
  // was already delivered.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h[1], &kGuidA, &ifaces[1], &replacement), EFI_SUCCESS);
  EXPECT_EQ(count, 4);
  ASSERT_EQ(Next(&got), EFI_SUCCESS);
  EXPECT_EQ(got, h[1]);
  EXPECT_EQ(Next(&got), EFI_NOT_FOUND);
}

// h[0] is the next one due, so removing its interface before the first lookup shows that the
// position skips a dead entry instead of returning it or stopping there.
TEST_F(RegistrationTest, InterfaceRemovedBeforeCollectionIsSkipped) {
  ASSERT_EQ(bs->UninstallProtocolInterface(h[0], &kGuidA, &ifaces[0]), EFI_SUCCESS);
  EFI_HANDLE got = nullptr;
  ASSERT_EQ(Next(&got), EFI_SUCCESS);
  EXPECT_EQ(got, h[1]);
}

// Three services take turns on one registration: LocateHandle gets h[0], LocateProtocol gets the
// interface of h[1], and LocateHandleBuffer gets h[2]. Each would start again at h[0] if it kept a
// position of its own.
TEST_F(RegistrationTest, LocateProtocolWithRegistrationSharesTheSamePosition) {
  EFI_HANDLE got = nullptr;
  ASSERT_EQ(Next(&got), EFI_SUCCESS);
  EXPECT_EQ(got, h[0]);
  VOID* iface = nullptr;
  ASSERT_EQ(bs->LocateProtocol(&kGuidA, reg, &iface), EFI_SUCCESS);
  EXPECT_EQ(iface, &ifaces[1]);
  // Rejected for its missing outputs. It must not use up an entry, which the next successful call
  // proves by still returning h[2].
  ASSERT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, reg, nullptr, nullptr), EFI_INVALID_PARAMETER);
  UINTN n = 0;
  EFI_HANDLE* buf = nullptr;
  ASSERT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, reg, &n, &buf), EFI_SUCCESS);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(buf[0], h[2]);
  // The buffer was allocated by the service and belongs to the caller.
  bs->FreePool(buf);
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, reg, &iface), EFI_NOT_FOUND);
  // The pointer still held the address of ifaces[1], so null shows that the failed lookup cleared
  // it.
  EXPECT_EQ(iface, nullptr);
  EXPECT_EQ(bs->LocateProtocol(&kGuidB, reg, &iface), EFI_NOT_FOUND);  // registration is for another GUID
  EXPECT_EQ(bs->LocateHandleBuffer(ByRegisterNotify, nullptr, reg, &n, &buf), EFI_NOT_FOUND);
  // Before this call buf held the freed pointer and n held 1, so both checks show that the outputs
  // are reset on failure.
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(n, 0u);
}

// ---- Multiple installation -----------------------------------------------------------

struct MultiCase {
  // Used as the test's name, so it must be unique in the list and free of spaces and punctuation.
  const char* name;
  // true: install into a handle that already carries kGuidC; false: a new handle.
  bool existing_handle;
  // The variadic list, encoded: 'A'/'B'/'C' = that GUID with a fresh interface,
  // 'D' = the device path ROOT/PCI(1,0), which the fixture already installed elsewhere.
  const char* list;
  // A success makes the test check each interface on the handle; any other status makes it check
  // that nothing changed.
  EFI_STATUS expected;
};

class InstallMultipleTest : public ProtocolsTest, public ::testing::WithParamInterface<MultiCase> {};

// Turns a list built at run time into the fixed argument list of a variadic call. The list is
// padded with null pairs, and the first null GUID ends it for the service, so a list of two pairs
// stops at the third. Lists longer than three pairs would be cut off.
EFI_STATUS CallInstallMultiple(EFI_BOOT_SERVICES* bs, EFI_HANDLE* h, std::vector<std::pair<const EFI_GUID*, void*>> v) {
  // Up to three pairs, NULL-terminated.
  v.resize(3, {nullptr, nullptr});
  return bs->InstallMultipleProtocolInterfaces(h, v[0].first, v[0].second, v[1].first, v[1].second, v[2].first,
                                               v[2].second, nullptr);
}

// Prepares a device path on another handle, decodes the list into pairs, makes one call and then
// checks either that all of them were installed or that no trace is left.
TEST_P(InstallMultipleTest, InstallsAllOrNothing) {
  auto path = PathBuilder().PciRoot().Pci(1, 0).Path();
  EFI_HANDLE dev = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&dev, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, Dp(path)),
            EFI_SUCCESS);
  // The copy makes sure that a duplicate device path has to be recognised by its contents, since
  // the pointers differ.
  auto same_path = path;  // equal bytes at another address
  int c = 0;
  EFI_HANDLE h = nullptr;
  if (GetParam().existing_handle)
    ASSERT_EQ(bs->InstallProtocolInterface(&h, &kGuidC, EFI_NATIVE_INTERFACE, &c), EFI_SUCCESS);
  // Null for the new-handle cases, so comparing with it later also shows that a failed call does
  // not hand back a handle it had created.
  const EFI_HANDLE before = h;
  int ifaces[3] = {};
  std::vector<std::pair<const EFI_GUID*, void*>> pairs;
  int k = 0;
  // Each position gets an interface of its own. In "ABA" the two entries for kGuidA therefore
  // differ in interface, and it is the repeated GUID that is refused.
  for (const char* l = GetParam().list; *l; ++l, ++k) {
    switch (*l) {
      case 'A': pairs.push_back({&kGuidA, &ifaces[k]}); break;
      case 'B': pairs.push_back({&kGuidB, &ifaces[k]}); break;
      case 'C': pairs.push_back({&kGuidC, &ifaces[k]}); break;
      default: pairs.push_back({&gEfiDevicePathProtocolGuid, Dp(same_path)}); break;
    }
  }
  // Counted after the preparation, so it already includes the device path's handle and, where
  // there is one, the existing handle.
  const size_t handles_before = p.Protocols().Handles().size();
  EFI_STATUS s = CallInstallMultiple(bs, &h, pairs);
  EXPECT_EQ(s, GetParam().expected);
  if (s == EFI_SUCCESS) {
    // Compares addresses: the database must hold the very interface that was passed in.
    for (auto& [g, i] : pairs) EXPECT_EQ(p.Protocols().InterfaceOn(h, *g), i);
    return;
  }
  EXPECT_EQ(h, before);
  EXPECT_EQ(p.Protocols().Handles().size(), handles_before);
  VOID* found = nullptr;
  // Nothing else in this test installs kGuidA or kGuidB, so finding either one would mean a part
  // of the failed call was left behind.
  EXPECT_EQ(bs->LocateProtocol(&kGuidA, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateProtocol(&kGuidB, nullptr, &found), EFI_NOT_FOUND);
  // In the "ABC" case the refused entry has another interface for kGuidC, so this checks that the
  // original was not replaced.
  if (GetParam().existing_handle) EXPECT_EQ(p.Protocols().InterfaceOn(h, kGuidC), &c);
}

// The failing entry stands last in "ABA", "ABC" and "ABD", so two good installations have to be
// undone, while in "DA" it stands first. A GUID repeated on one handle gives
// EFI_INVALID_PARAMETER; a device path already present on another handle gives
// EFI_ALREADY_STARTED.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallMultipleTest,
    ::testing::Values(MultiCase{"TwoOnNewHandle", false, "AB", EFI_SUCCESS},
                      MultiCase{"TwoOnExistingHandle", true, "AB", EFI_SUCCESS},
                      MultiCase{"DuplicateInList", false, "ABA", EFI_INVALID_PARAMETER},
                      MultiCase{"AlreadyOnHandle", true, "ABC", EFI_INVALID_PARAMETER},
                      MultiCase{"DuplicateDevicePath", false, "ABD", EFI_ALREADY_STARTED},
                      MultiCase{"DuplicateDevicePathFirst", true, "DA", EFI_ALREADY_STARTED}),
    [](const auto& info) { return std::string(info.param.name); });

// The first pair is correct and the second names a wrong interface, so the failure comes after
// kGuidA has been accepted and its removal must not last.
TEST_F(ProtocolsTest, UninstallMultiplePutsBackWhatItRemovedOnFailure) {
  int a = 0, b = 0, wrong = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kGuidA, &a, &kGuidB, &b, nullptr), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, &kGuidB, &wrong, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(p.Protocols().InterfaceOn(h, kGuidA), &a);
  EXPECT_EQ(p.Protocols().InterfaceOn(h, kGuidB), &b);
  // The same call with the right interfaces succeeds, which shows that the failed attempt left the
  // handle in working order.
  EXPECT_EQ(bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &a, &kGuidB, &b, nullptr), EFI_SUCCESS);
  EXPECT_FALSE(p.Protocols().IsHandle(h));
}

// ---- Handles and bad input -----------------------------------------------------------

TEST_F(ProtocolsTest, HandleDisappearsWithItsLastProtocol) {
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  // A handle holds a GUID at most once, even when the same interface is offered again.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kGuidA, &b), EFI_NOT_FOUND);  // wrong interface
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kGuidC, &a), EFI_NOT_FOUND);
  ASSERT_EQ(bs->UninstallProtocolInterface(h, &kGuidA, &a), EFI_SUCCESS);
  VOID* out = nullptr;
  // One protocol is left, so the handle is still valid.
  EXPECT_EQ(bs->HandleProtocol(h, &kGuidB, &out), EFI_SUCCESS);
  ASSERT_EQ(bs->UninstallProtocolInterface(h, &kGuidB, &b), EFI_SUCCESS);
  // The handle itself is now unknown, which gives EFI_INVALID_PARAMETER, unlike the EFI_NOT_FOUND
  // above for a missing protocol on a live handle.
  EXPECT_EQ(bs->HandleProtocol(h, &kGuidB, &out), EFI_INVALID_PARAMETER);
  // The variable still holds the old value. Since it is not null, the service does not create a
  // new handle, and the dead one cannot be revived.
  EXPECT_EQ(bs->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &a), EFI_INVALID_PARAMETER);
}

// One service call with the handle left open. The other arguments are valid, so the handle is the
// reason for a refusal.
struct BadHandleCase {
  const char* name;
  std::function<EFI_STATUS(EFI_BOOT_SERVICES*, EFI_HANDLE)> call;
};

class BadHandleTest : public ProtocolsTest, public ::testing::WithParamInterface<BadHandleCase> {};

// Tries two bad handles for each service: an address that the database never gave out, and null.
TEST_P(BadHandleTest, EveryServiceRejectsAHandleItDoesNotKnow) {
  int x = 0;
  EFI_HANDLE real = nullptr;
  // Puts kGuidA into the database, so a refusal cannot be explained by the protocol being absent
  // everywhere.
  ASSERT_EQ(bs->InstallProtocolInterface(&real, &kGuidA, EFI_NATIVE_INTERFACE, &x), EFI_SUCCESS);
  // Readable memory that is not a handle, so a service has to look the address up among its
  // handles to reject it.
  uint64_t garbage[4] = {0x1234, 0x5678, 0, 0};
  EXPECT_EQ(GetParam().call(bs, garbage), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GetParam().call(bs, nullptr), EFI_INVALID_PARAMETER);
}

// At namespace scope because the lambdas below capture nothing and still need an address to pass
// as an interface.
int gIface = 0;
// The outputs are local to each lambda and are not looked at, since the status is all that is
// compared.
INSTANTIATE_TEST_SUITE_P(
    Services, BadHandleTest,
    ::testing::Values(
        BadHandleCase{"HandleProtocol",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) {
                        VOID* i;
                        return bs->HandleProtocol(h, &kGuidA, &i);
                      }},
        BadHandleCase{"OpenProtocol",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) {
                        VOID* i;
                        return bs->OpenProtocol(h, &kGuidA, &i, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
                      }},
        BadHandleCase{"ProtocolsPerHandle",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) {
                        EFI_GUID** g;
                        UINTN n;
                        return bs->ProtocolsPerHandle(h, &g, &n);
                      }},
        BadHandleCase{"Uninstall",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) {
                        return bs->UninstallProtocolInterface(h, &kGuidA, &gIface);
                      }},
        BadHandleCase{"Reinstall",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) {
                        return bs->ReinstallProtocolInterface(h, &kGuidA, &gIface, &gIface);
                      }},
        BadHandleCase{"InstallIntoUnknownHandle",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) -> EFI_STATUS {
                        if (h == nullptr) return EFI_INVALID_PARAMETER;  // NULL means "new handle" here
                        // Passes the address of the lambda's own parameter, so the test's handle
                        // cannot be changed by the call.
                        return bs->InstallProtocolInterface(&h, &kGuidB, EFI_NATIVE_INTERFACE, &gIface);
                      }},
        BadHandleCase{"UninstallMultiple",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) {
                        return bs->UninstallMultipleProtocolInterfaces(h, &kGuidA, &gIface, nullptr);
                      }},
        BadHandleCase{"ConnectController",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) { return bs->ConnectController(h, nullptr, nullptr, 1); }},
        BadHandleCase{"DisconnectController",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) { return bs->DisconnectController(h, nullptr, nullptr); }},
        BadHandleCase{"CloseProtocol",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) { return bs->CloseProtocol(h, &kGuidA, h, nullptr); }},
        BadHandleCase{"OpenProtocolInformation",
                      [](EFI_BOOT_SERVICES* bs, EFI_HANDLE h) {
                        EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* e;
                        UINTN n;
                        return bs->OpenProtocolInformation(h, &kGuidA, &e, &n);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Open / close --------------------------------------------------------------------

class OpenProtocolTest : public ProtocolsTest {
 protected:
  // Their addresses serve as the interfaces; the values are not used.
  int iface = 0, agent_iface = 0, agent2_iface = 0;
  // h carries the protocol being opened. The two agents are separate handles so that opens by
  // different openers can be told apart.
  EFI_HANDLE h = nullptr, agent = nullptr, agent2 = nullptr;
  // The agents get kGuidB because a handle exists just as long as it carries a protocol, and a
  // different GUID keeps them out of searches for kGuidA.
  void SetUp() override {
    ASSERT_EQ(bs->InstallProtocolInterface(&h, &kGuidA, EFI_NATIVE_INTERFACE, &iface), EFI_SUCCESS);
    ASSERT_EQ(bs->InstallProtocolInterface(&agent, &kGuidB, EFI_NATIVE_INTERFACE, &agent_iface), EFI_SUCCESS);
    ASSERT_EQ(bs->InstallProtocolInterface(&agent2, &kGuidB, EFI_NATIVE_INTERFACE, &agent2_iface), EFI_SUCCESS);
  }
};

TEST_F(OpenProtocolTest, GetAndTestProtocol) {
  // Its own address serves as a starting value that is neither null nor the interface, so any
  // write to it can be seen.
  VOID* out = &out;
  ASSERT_EQ(bs->OpenProtocol(h, &kGuidA, &out, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(out, &iface);
  // The same open again adds no second entry but raises the open count of the first to 2, as the
  // listing below shows.
  ASSERT_EQ(bs->OpenProtocol(h, &kGuidA, &out, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY* info = nullptr;
  UINTN n = 0;
  ASSERT_EQ(bs->OpenProtocolInformation(h, &kGuidA, &info, &n), EFI_SUCCESS);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(info[0].AgentHandle, agent);
  EXPECT_EQ(info[0].OpenCount, 2u);
  EXPECT_EQ(info[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  // The listing is a pool allocation owned by the caller.
  bs->FreePool(info);

  // Testing asks just whether the protocol is there, so a null output is accepted, unlike for
  // GET_PROTOCOL further down.
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidA, nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_SUCCESS);
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidC, nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_TEST_PROTOCOL), EFI_UNSUPPORTED);
  EXPECT_EQ(p.Protocols().OpenEntries(h, kGuidA), 1u);  // TEST_PROTOCOL leaves no entry
  out = &out;
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidC, &out, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_UNSUPPORTED);
  // A failed open clears the output instead of leaving the old pointer in it.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidA, nullptr, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidA, &out, agent, nullptr, 0x40), EFI_INVALID_PARAMETER);

  EXPECT_EQ(bs->CloseProtocol(h, &kGuidA, agent2, nullptr), EFI_NOT_FOUND);
  // One close removes the whole entry although it had been opened twice, so the second close below
  // finds nothing.
  EXPECT_EQ(bs->CloseProtocol(h, &kGuidA, agent, nullptr), EFI_SUCCESS);
  EXPECT_EQ(p.Protocols().OpenEntries(h, kGuidA), 0u);
  EXPECT_EQ(bs->CloseProtocol(h, &kGuidA, agent, nullptr), EFI_NOT_FOUND);
}

// Follows one BY_DRIVER open through its conflicts: the same agent again, another agent, no agent,
// and removal of the interface while it is still open.
TEST_F(OpenProtocolTest, ByDriverOpensAreExclusiveToTheirAgent) {
  VOID* out = nullptr;
  ASSERT_EQ(bs->OpenProtocol(h, &kGuidA, &out, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_SUCCESS);
  // Cleared so that the next check can show that EFI_ALREADY_STARTED still delivers the interface.
  out = nullptr;
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidA, &out, agent, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ALREADY_STARTED);
  EXPECT_EQ(out, &iface);
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidA, &out, agent2, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_ACCESS_DENIED);
  EXPECT_EQ(bs->OpenProtocol(h, &kGuidA, &out, nullptr, h, EFI_OPEN_PROTOCOL_BY_DRIVER), EFI_INVALID_PARAMETER);
  // The open by a driver holds the interface in place; after the matching close the same uninstall
  // succeeds.
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kGuidA, &iface), EFI_ACCESS_DENIED);
  EXPECT_EQ(bs->CloseProtocol(h, &kGuidA, agent, h), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kGuidA, &iface), EFI_SUCCESS);
}

// Leaves both opens unclosed on purpose. GET_PROTOCOL and HandleProtocol do not tie the interface
// down as BY_DRIVER does.
TEST_F(OpenProtocolTest, GetProtocolOpensDoNotBlockUninstall) {
  VOID* out = nullptr;
  ASSERT_EQ(bs->OpenProtocol(h, &kGuidA, &out, agent, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL), EFI_SUCCESS);
  ASSERT_EQ(bs->HandleProtocol(h, &kGuidA, &out), EFI_SUCCESS);
  EXPECT_EQ(bs->UninstallProtocolInterface(h, &kGuidA, &iface), EFI_SUCCESS);
}

// ---- Locate --------------------------------------------------------------------------

TEST_F(ProtocolsTest, LocateHandleListsInInstallationOrderAndSizesTheBuffer) {
  int i[3] = {};
  EFI_HANDLE h0 = nullptr, h1 = nullptr, h2 = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&h0, &kGuidA, EFI_NATIVE_INTERFACE, &i[0]), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h1, &kGuidB, EFI_NATIVE_INTERFACE, &i[1]), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&h2, &kGuidA, EFI_NATIVE_INTERFACE, &i[2]), EFI_SUCCESS);
  // One handle too small for the two matches, which makes the first call report the size that is
  // needed.
  UINTN size = sizeof(EFI_HANDLE);
  EFI_HANDLE buf[8] = {};
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, buf), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 2 * sizeof(EFI_HANDLE));
  // Reuses the size written by the failed call, the usual way to ask first and fetch second.
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(buf[0], h0);
  EXPECT_EQ(buf[1], h2);
  // Reset before each search into the full buffer, because the previous call overwrote it with the
  // size that it used.
  size = sizeof buf;
  ASSERT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, buf), EFI_SUCCESS);
  EXPECT_EQ(size, 3 * sizeof(EFI_HANDLE));  // the core image handle carries nothing yet
  EXPECT_EQ((std::vector<EFI_HANDLE>(buf, buf + 3)), (std::vector<EFI_HANDLE>{h0, h1, h2}));
  size = sizeof buf;
  EXPECT_EQ(bs->LocateHandle(ByProtocol, &kGuidC, nullptr, &size, buf), EFI_NOT_FOUND);
  EXPECT_EQ(bs->LocateHandle(ByProtocol, nullptr, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateHandle(ByRegisterNotify, nullptr, nullptr, &size, buf), EFI_INVALID_PARAMETER);
  size = 8;
  // A null buffer with a nonzero size is an error, whereas size 0 with a null buffer is a size
  // query.
  EXPECT_EQ(bs->LocateHandle(AllHandles, nullptr, nullptr, &size, nullptr), EFI_INVALID_PARAMETER);
  // A reinstalled interface moves to the end.
  ASSERT_EQ(bs->ReinstallProtocolInterface(h0, &kGuidA, &i[0], &i[0]), EFI_SUCCESS);
  size = sizeof buf;
  ASSERT_EQ(bs->LocateHandle(ByProtocol, &kGuidA, nullptr, &size, buf), EFI_SUCCESS);
  // h0 was first before the reinstallation, so the order follows the installation of the interface
  // and not the creation of the handle.
  EXPECT_EQ(buf[0], h2);
  EXPECT_EQ(buf[1], h0);
  // The old interface must be the one installed. i[1] belongs to h1, so nothing is replaced.
  EXPECT_EQ(bs->ReinstallProtocolInterface(h0, &kGuidA, &i[1], &i[0]), EFI_NOT_FOUND);
}

// kGuidB is installed first, so a list sorted by anything but installation order could show up
// here.
TEST_F(ProtocolsTest, ProtocolsPerHandleListsGuidsInInstallationOrder) {
  int a = 0, b = 0;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ(bs->InstallMultipleProtocolInterfaces(&h, &kGuidB, &b, &kGuidA, &a, nullptr), EFI_SUCCESS);
  EFI_GUID** guids = nullptr;
  UINTN n = 0;
  ASSERT_EQ(bs->ProtocolsPerHandle(h, &guids, &n), EFI_SUCCESS);
  ASSERT_EQ(n, 2u);
  EXPECT_TRUE(*guids[0] == kGuidB);
  EXPECT_TRUE(*guids[1] == kGuidA);
  // The array must be a pool block, because callers release it with FreePool.
  EXPECT_TRUE(p.Memory().FindPoolBlock(guids).has_value());
  bs->FreePool(guids);
}

struct DevicePathCase {
  const char* name;
  // The complete path to look for, including its end node.
  std::vector<uint8_t> search;
  // Used as an index just after a success, so -1 is never used to read the array.
  int expected_handle;     // index into the fixture's handles, -1 for none
  size_t remaining_bytes;  // bytes of the remaining path before its end node
  EFI_STATUS expected;
};

class LocateDevicePathTest : public ProtocolsTest, public ::testing::WithParamInterface<DevicePathCase> {};

// Three nested paths are installed, and the deepest one lacks the wanted protocol. The service
// returns the best handle and moves the caller's path pointer to the part that was not matched.
TEST_P(LocateDevicePathTest, FindsTheLongestPrefixCarryingTheProtocol) {
  // h0 = Root, h1 = Root/Pci(1,0), h2 = Root/Pci(1,0)/Pci(0,0) without kGuidA.
  std::vector<std::vector<uint8_t>> paths = {PathBuilder().PciRoot().Path(), PathBuilder().PciRoot().Pci(1, 0).Path(),
                                             PathBuilder().PciRoot().Pci(1, 0).Pci(0, 0).Path()};
  int ifaces[3] = {};
  EFI_HANDLE handles[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(bs->InstallProtocolInterface(&handles[i], &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE,
                                           Dp(paths[i])),
              EFI_SUCCESS);
    // Leaves kGuidA off h2, so the longest matching path is not always the answer.
    if (i < 2)
      ASSERT_EQ(bs->InstallProtocolInterface(&handles[i], &kGuidA, EFI_NATIVE_INTERFACE, &ifaces[i]), EFI_SUCCESS);
  }
  // A copy that can be modified and whose address stays fixed, so that the moved pointer can be
  // measured against its start.
  std::vector<uint8_t> search = GetParam().search;
  EFI_DEVICE_PATH_PROTOCOL* dp = Dp(search);
  EFI_HANDLE found = nullptr;
  EXPECT_EQ(bs->LocateDevicePath(&kGuidA, &dp, &found), GetParam().expected);
  if (GetParam().expected != EFI_SUCCESS) {
    EXPECT_EQ(dp, Dp(search));  // untouched
    return;
  }
  EXPECT_EQ(found, handles[GetParam().expected_handle]);
  const size_t consumed = reinterpret_cast<uint8_t*>(dp) - search.data();
  // The 4 is the end node, which is not counted. With Root/Pci/Pci/Pci matched up to the first
  // Pci, two Pci nodes of 6 bytes are left, which gives 12.
  EXPECT_EQ(search.size() - 4 - consumed, GetParam().remaining_bytes);
}

// "DeeperThanAnyHandle" also matches the path of h2 but must fall back to h1, because h2 has no
// kGuidA. The malformed node follows a valid root, and the answer is still an error, not a match
// on the root's handle.
INSTANTIATE_TEST_SUITE_P(
    Paths, LocateDevicePathTest,
    ::testing::Values(
        DevicePathCase{"Exact", PathBuilder().PciRoot().Pci(1, 0).Path(), 1, 0, EFI_SUCCESS},
        DevicePathCase{"DeeperThanAnyHandle", PathBuilder().PciRoot().Pci(1, 0).Pci(0, 0).Pci(3, 1).Path(), 1, 12,
                       EFI_SUCCESS},
        DevicePathCase{"OnlyTheRootMatches", PathBuilder().PciRoot().Pci(2, 0).Path(), 0, 6, EFI_SUCCESS},
        DevicePathCase{"NoCommonPrefix", PathBuilder().Pci(1, 0).Path(), -1, 0, EFI_NOT_FOUND},
        DevicePathCase{"MalformedNodeLength", PathBuilder().PciRoot().Raw(1, 1, 2).Path(), -1, 0,
                       EFI_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// Leaves out one argument at a time. A path pointer can be missing in two ways: no variable at
// all, or a variable that holds null.
TEST_F(ProtocolsTest, LocateDevicePathRejectsMissingArguments) {
  auto path = PathBuilder().PciRoot().Path();
  EFI_DEVICE_PATH_PROTOCOL* dp = Dp(path);
  EFI_DEVICE_PATH_PROTOCOL* null_dp = nullptr;
  EFI_HANDLE h = nullptr;
  EXPECT_EQ(bs->LocateDevicePath(nullptr, &dp, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(&kGuidA, nullptr, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(&kGuidA, &null_dp, &h), EFI_INVALID_PARAMETER);
  EXPECT_EQ(bs->LocateDevicePath(&kGuidA, &dp, nullptr), EFI_INVALID_PARAMETER);
  // With all arguments present the answer changes to EFI_NOT_FOUND, as no handle is installed, so
  // the errors above came from the arguments.
  EXPECT_EQ(bs->LocateDevicePath(&kGuidA, &dp, &h), EFI_NOT_FOUND);
}

// ---- Connect / disconnect ------------------------------------------------------------

TEST_F(ProtocolsTest, ControllerCallsAreRecordedInOrder) {
  int a = 0, d = 0;
  EFI_HANDLE ctrl = nullptr, drv = nullptr;
  ASSERT_EQ(bs->InstallProtocolInterface(&ctrl, &kGuidA, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  ASSERT_EQ(bs->InstallProtocolInterface(&drv, &kGuidB, EFI_NATIVE_INTERFACE, &d), EFI_SUCCESS);
  // Made before a handler is set. The call fails but is still recorded, and it becomes calls[0].
  EXPECT_EQ(bs->ConnectController(ctrl, nullptr, nullptr, TRUE), EFI_NOT_FOUND);  // no driver to connect
  // From here on the handler decides the status. Giving connect and disconnect different results
  // shows that its answer reaches both the caller and the record.
  p.Protocols().SetControllerHandler([](const sim::ProtocolDatabase::ControllerCall& c) {
    return c.connect ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  });
  // The list of drivers ends with a null handle, which the record does not include.
  EFI_HANDLE drivers[] = {drv, nullptr};
  EXPECT_EQ(bs->ConnectController(ctrl, drivers, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(bs->DisconnectController(ctrl, drv, nullptr), EFI_DEVICE_ERROR);
  // A reference to the live list, so the last size check below sees any record added after this
  // point.
  const auto& calls = p.Protocols().ControllerCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].connect);
  EXPECT_TRUE(calls[0].recursive);
  EXPECT_EQ(calls[0].status, EFI_NOT_FOUND);
  EXPECT_EQ(calls[1].drivers, (std::vector<EFI_HANDLE>{drv}));
  EXPECT_FALSE(calls[1].recursive);
  EXPECT_FALSE(calls[2].connect);
  EXPECT_EQ(calls[2].driver, drv);
  EXPECT_EQ(calls[2].status, EFI_DEVICE_ERROR);
  int junk = 0;
  // The handler would have answered EFI_DEVICE_ERROR, so this status shows that the unknown driver
  // handle is refused before the handler is asked, and the unchanged size shows that the call is
  // not recorded.
  EXPECT_EQ(bs->DisconnectController(ctrl, &junk, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(calls.size(), 3u);
}

}  // namespace
}  // namespace simtest
