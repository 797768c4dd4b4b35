/*
 * Drives the event, TPL, timer and wait services through the boot services table and checks which
 * notifications run, in what order and at what virtual time. Make creates events whose
 * notification writes to the fixture's log, so an ordering test raises the TPL, signals, restores
 * the TPL and compares the log. Timer tests move virtual time with Stall, AdvanceTime or
 * WaitForEvent and compare clock readings or counts. Tests of closing, polling and nesting use
 * their own notify functions, which get their state through the context pointer.
 */
#include <cstring>
#include <string>
#include <vector>

#include "tests/sim/TestSupport.h"

namespace simtest {
namespace {

using Log = std::vector<std::string>;

class EventsTest : public PlatformTest {
 protected:
  Log log;
  // Each Note sits in its own heap block, so the context pointer given to an event stays valid
  // when this vector grows.
  std::vector<std::unique_ptr<Note>> notes;

  // Creates an event that logs under the given tag. The EXPECT does not stop the test, so a
  // refused creation is reported here and the caller goes on with whatever ev holds, null if it
  // was not written.
  EFI_EVENT Make(UINT32 type, EFI_TPL tpl, const std::string& tag, const EFI_GUID* group = nullptr) {
    notes.push_back(std::make_unique<Note>(Note{&log, tag, bs}));
    EFI_EVENT ev = nullptr;
    EXPECT_EQ(bs->CreateEventEx(type, tpl, LogNotify, notes.back().get(), group, &ev), EFI_SUCCESS);
    return ev;
  }
};

// ---- TPL ordering ------------------------------------------------------------------

TEST_F(EventsTest, RestoreTplDispatchesHighestLevelFirstAndFifoWithinALevel) {
  EFI_EVENT cb1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb1");
  EFI_EVENT nt = Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "notify");
  EFI_EVENT cb2 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "cb2");
  EFI_EVENT mid = Make(EVT_NOTIFY_SIGNAL, 12, "tpl12");
  // At the highest level none of the four notifications can run, so the signals below only queue
  // them.
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  EXPECT_EQ(old, static_cast<EFI_TPL>(TPL_APPLICATION));
  for (EFI_EVENT e : {cb1, nt, cb2, mid}) ASSERT_EQ(bs->SignalEvent(e), EFI_SUCCESS);
  EXPECT_TRUE(log.empty());
  bs->RestoreTPL(old);
  // Signalled as cb1, notify, cb2, tpl12, but run by level: 16, then 12, then the two at 8 in the
  // order they were signalled.
  EXPECT_EQ(log, (Log{"notify@16", "tpl12@12", "cb1@8", "cb2@8"}));
  EXPECT_EQ(CurrentTpl(), static_cast<EFI_TPL>(TPL_APPLICATION));
}

struct ImmediateCase {
  EFI_TPL current;
  EFI_TPL event_tpl;
  // True just when event_tpl is strictly greater than current; equal levels have to wait.
  bool runs_inside_signal;
};

class SignalAtTplTest : public EventsTest, public ::testing::WithParamInterface<ImmediateCase> {};

TEST_P(SignalAtTplTest, NotificationRunsAtOnceOnlyAboveTheCurrentTpl) {
  // The event is created before the raise, so the only thing that varies at the signal is the
  // current level.
  EFI_EVENT ev = Make(EVT_NOTIFY_SIGNAL, GetParam().event_tpl, "ev");
  EFI_TPL old = bs->RaiseTPL(GetParam().current);
  ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
  // With both levels at TPL_CALLBACK the log is still empty here, and the one entry appears during
  // RestoreTPL below. With TPL_APPLICATION and TPL_CALLBACK it is already there, and the restore
  // must not add a second one.
  EXPECT_EQ(log.size(), GetParam().runs_inside_signal ? 1u : 0u);
  bs->RestoreTPL(old);
  ASSERT_EQ(log.size(), 1u);  // exactly once in any case
  EXPECT_EQ(log[0], "ev@" + std::to_string(GetParam().event_tpl));
}

INSTANTIATE_TEST_SUITE_P(Levels, SignalAtTplTest,
                         ::testing::Values(ImmediateCase{TPL_APPLICATION, TPL_CALLBACK, true},
                                           ImmediateCase{TPL_APPLICATION, TPL_NOTIFY, true},
                                           ImmediateCase{TPL_CALLBACK, TPL_NOTIFY, true},
                                           ImmediateCase{TPL_CALLBACK, TPL_CALLBACK, false},
                                           ImmediateCase{TPL_NOTIFY, TPL_CALLBACK, false},
                                           ImmediateCase{TPL_NOTIFY, TPL_NOTIFY, false},
                                           ImmediateCase{TPL_HIGH_LEVEL, TPL_NOTIFY, false}));

// A TPL_CALLBACK notification that signals others: the higher one interrupts it at once,
// the same-level one waits until it returns.
struct Chain {
  // The two events must exist before the outer notification runs, because ChainNotify signals them
  // without checking their handles.
  EFI_BOOT_SERVICES* bs;
  Log* log;
  EFI_EVENT high;
  EFI_EVENT same;
};

VOID EFIAPI ChainNotify(EFI_EVENT, VOID* ctx) {
  auto* c = static_cast<Chain*>(ctx);
  c->log->push_back("outer-begin");
  // Signalled first but logged last: its level equals that of the running notification, so it
  // stays queued until this function returns.
  c->bs->SignalEvent(c->same);
  // This one is above TPL_CALLBACK, so its entry lands in the log before the next push_back.
  c->bs->SignalEvent(c->high);
  c->log->push_back("outer-after-signals");
  // Raise, signal a TPL_NOTIFY event, and see it run exactly at the restore.
  EFI_TPL t = c->bs->RaiseTPL(TPL_NOTIFY);
  // The current level now equals the event's level, so this signal only queues it and "raised" is
  // logged first.
  c->bs->SignalEvent(c->high);
  c->log->push_back("raised");
  // Dropping back to TPL_CALLBACK lets the queued event run inside this call, ahead of
  // "outer-end". The event at the same level still waits.
  c->bs->RestoreTPL(t);
  c->log->push_back("outer-end");
}

TEST_F(EventsTest, HigherTplInterruptsALowerNotificationAtSignalAndAtRestore) {
  Chain c{bs, &log, Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "high"), Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "same")};
  EFI_EVENT outer = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, ChainNotify, &c, &outer), EFI_SUCCESS);
  // The test runs at application level, so the whole chain, including the delayed "same", is
  // finished when SignalEvent returns.
  ASSERT_EQ(bs->SignalEvent(outer), EFI_SUCCESS);
  EXPECT_EQ(log, (Log{"outer-begin", "high@16", "outer-after-signals", "raised", "high@16", "outer-end", "same@8"}));
}

TEST_F(EventsTest, TplMisuseIsRecordedAndChangesNothing) {
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  // A raise to a lower level is refused, yet the call still returns the level in force, here
  // TPL_NOTIFY.
  EXPECT_EQ(bs->RaiseTPL(TPL_CALLBACK), static_cast<EFI_TPL>(TPL_NOTIFY));
  EXPECT_EQ(CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  bs->RestoreTPL(TPL_HIGH_LEVEL);  // "restoring" upwards
  EXPECT_EQ(CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  // 40 lies above TPL_HIGH_LEVEL, which is 31, so it is no valid level.
  bs->RaiseTPL(40);
  EXPECT_EQ(CurrentTpl(), static_cast<EFI_TPL>(TPL_NOTIFY));
  bs->RestoreTPL(old);
  // One fault each for the downward raise, the upward restore and the level out of range. The
  // final, correct restore must not add a fourth.
  EXPECT_EQ(p.Faults().size(), 3u);
}

// ---- Creation rules ------------------------------------------------------------------

struct CreateCase {
  // Becomes part of the generated test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  UINT32 type;
  EFI_TPL tpl;
  bool with_function;
  bool with_group;
  EFI_STATUS expected;
};

class CreateEventTest : public EventsTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateEventTest, ValidatesTypeTplAndFunction) {
  const CreateCase& c = GetParam();
  // Starting from null means that a refused creation which leaves ev alone is checked against a
  // null handle below.
  EFI_EVENT ev = nullptr;
  int count = 0;
  EFI_STATUS s = bs->CreateEventEx(c.type, c.tpl, c.with_function ? CountNotify : nullptr, &count,
                                   c.with_group ? &kGuidA : nullptr, &ev);
  EXPECT_EQ(s, c.expected);
  // Ties the two results together: an event is registered exactly when creation reports success.
  EXPECT_EQ(s == EFI_SUCCESS, p.Events().IsEvent(ev));
}

// The TPL and the function matter only for types with a notification, so a plain event passes even
// with TPL 99. With a notification the level must lie strictly between TPL_APPLICATION and
// TPL_HIGH_LEVEL. The exit-boot-services type already implies its group, so naming another one is
// refused, while an ordinary signal event may join a group.
INSTANTIATE_TEST_SUITE_P(
    Rules, CreateEventTest,
    ::testing::Values(CreateCase{"PlainEvent", 0, 0, false, false, EFI_SUCCESS},
                      CreateCase{"PlainIgnoresTpl", 0, 99, false, false, EFI_SUCCESS},
                      CreateCase{"TimerOnly", EVT_TIMER, 0, false, false, EFI_SUCCESS},
                      CreateCase{"SignalCallback", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false, EFI_SUCCESS},
                      CreateCase{"WaitNotify", EVT_NOTIFY_WAIT, TPL_NOTIFY, true, false, EFI_SUCCESS},
                      CreateCase{"TimerSignal", EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, false, EFI_SUCCESS},
                      CreateCase{"ExitBootServices", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, false,
                                 EFI_SUCCESS},
                      CreateCase{"VirtualChange", EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, true, false,
                                 EFI_SUCCESS},
                      CreateCase{"NotifyAtApplication", EVT_NOTIFY_SIGNAL, TPL_APPLICATION, true, false,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"NotifyAtHighLevel", EVT_NOTIFY_SIGNAL, TPL_HIGH_LEVEL, true, false,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"NoFunction", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, false, false, EFI_INVALID_PARAMETER},
                      CreateCase{"WaitAndSignal", EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, true, false,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"UnknownBit", EVT_NOTIFY_SIGNAL | 0x1000, TPL_CALLBACK, true, false,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"ExitBootServicesWithGroup", EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, true, true,
                                 EFI_INVALID_PARAMETER},
                      CreateCase{"GroupMember", EVT_NOTIFY_SIGNAL, TPL_CALLBACK, true, true, EFI_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Groups --------------------------------------------------------------------------

TEST_F(EventsTest, SignallingOneMemberSignalsTheWholeGroupOnce) {
  // Members are spread over two levels, and the member signalled later is the last one created, so
  // the log can tell creation order from signal order.
  EFI_EVENT m1 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "m1", &kGuidA);
  Make(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, "m2", &kGuidA);
  EFI_EVENT m3 = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "m3", &kGuidA);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "other", &kGuidB);
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "loner");
  EFI_EVENT plain = nullptr;
  // Type 0 has no notification, so the log cannot show whether this member was signalled;
  // CheckEvent below does.
  ASSERT_EQ(bs->CreateEventEx(0, 0, nullptr, nullptr, &kGuidA, &plain), EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(m3), EFI_SUCCESS);
  // m2 comes first by level. m1 precedes m3 although m3 was the one signalled, so members of one
  // level run in creation order. Events of another group or of none stay silent.
  EXPECT_EQ(log, (Log{"m2@16", "m1@8", "m3@8"}));
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);  // a member without notification is signalled too
  // Closed members drop out of the group.
  ASSERT_EQ(bs->CloseEvent(m1), EFI_SUCCESS);
  // Without this the entries of the first signal would be mixed into the second comparison.
  log.clear();
  // Signals the group by GUID, without a member's handle, and must reach the same members as
  // SignalEvent did, less the closed one.
  p.Events().SignalGroup(kGuidA);
  EXPECT_EQ(log, (Log{"m2@16", "m3@8"}));
}

TEST_F(EventsTest, ExitBootServicesEventTypeJoinsTheWellKnownGroup) {
  Make(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, "by-type");
  Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "by-guid", &gEfiEventExitBootServicesGuid);
  // A similar type but a different group; it must not be counted with or run by the exit.
  Make(EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE, TPL_NOTIFY, "va");
  EXPECT_EQ(p.Events().GroupSize(gEfiEventExitBootServicesGuid), 2u);
  EXPECT_EQ(p.Events().GroupSize(gEfiEventVirtualAddressChangeGuid), 1u);
  ASSERT_EQ(p.ExitBootServicesForTest(), EFI_SUCCESS);
  // Both ways of joining lead to one group, where the usual rule applies: level 16 before level 8.
  EXPECT_EQ(log, (Log{"by-type@16", "by-guid@8"}));
}

// ---- Closing -------------------------------------------------------------------------

VOID EFIAPI SelfClosingNotify(EFI_EVENT ev, VOID* ctx) {
  // The context carries only the result list, so the boot services come from the current platform.
  auto* results = static_cast<std::vector<EFI_STATUS>*>(ctx);
  EFI_BOOT_SERVICES* bs = sim::Platform::Current().BootServices();
  results->push_back(bs->CloseEvent(ev));
  // The first close already ended the event, so the second must fail cleanly even though its
  // notification is still running.
  results->push_back(bs->CloseEvent(ev));
}

TEST_F(EventsTest, NotificationMayCloseItsOwnEvent) {
  std::vector<EFI_STATUS> results;
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, SelfClosingNotify, &results, &kGuidA, &ev),
            EFI_SUCCESS);
  ASSERT_EQ(bs->SignalEvent(ev), EFI_SUCCESS);
  EXPECT_EQ(results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_INVALID_PARAMETER}));
  EXPECT_FALSE(p.Events().IsEvent(ev));
  // The stale handle must be recognised as such, not used.
  EXPECT_EQ(bs->SignalEvent(ev), EFI_INVALID_PARAMETER);
  p.Events().SignalGroup(kGuidA);  // nothing left in the group
  // Still two entries from the single run; a third or fourth would mean the closed event was
  // notified again.
  EXPECT_EQ(results.size(), 2u);
}

struct Closer {
  // Closed by CloseOtherNotify; its own notification is expected not to run.
  EFI_EVENT victim;
  int ran = 0;
};

VOID EFIAPI CloseOtherNotify(EFI_EVENT, VOID* ctx) {
  auto* c = static_cast<Closer*>(ctx);
  ++c->ran;
  sim::Platform::Current().BootServices()->CloseEvent(c->victim);
}

TEST_F(EventsTest, EventClosedWhileQueuedIsNeverNotified) {
  EFI_EVENT queued = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "queued");
  // TPL_NOTIFY holds the TPL_CALLBACK event in the queue, so the close happens between the signal
  // and the dispatch.
  EFI_TPL old = bs->RaiseTPL(TPL_NOTIFY);
  ASSERT_EQ(bs->SignalEvent(queued), EFI_SUCCESS);
  ASSERT_EQ(bs->CloseEvent(queued), EFI_SUCCESS);
  bs->RestoreTPL(old);
  EXPECT_TRUE(log.empty());

  // Closed by an earlier notification of the same dispatch.
  EFI_EVENT second = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "second");
  Closer closer{second};
  EFI_EVENT first = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseOtherNotify, &closer, &first), EFI_SUCCESS);
  // Both events are queued before either can run. Being of one level they run in signal order, so
  // first closes second while second is still waiting.
  old = bs->RaiseTPL(TPL_NOTIFY);
  bs->SignalEvent(first);
  bs->SignalEvent(second);
  bs->RestoreTPL(old);
  // Shows that the dispatch did take place, so the empty log below comes from the close and not
  // from a lost signal.
  EXPECT_EQ(closer.ran, 1);
  EXPECT_TRUE(log.empty());
}

// ---- CheckEvent ----------------------------------------------------------------------

struct Poll {
  // Counts from 1 at the first call; with signal_on_call at 0 the event would not be signalled.
  int calls = 0;
  int signal_on_call = 0;
};

VOID EFIAPI PollNotify(EFI_EVENT ev, VOID* ctx) {
  auto* poll = static_cast<Poll*>(ctx);
  // Signals the very event being polled, so the CheckEvent that triggered this call can report
  // success.
  if (++poll->calls == poll->signal_on_call) sim::Platform::Current().BootServices()->SignalEvent(ev);
}

TEST_F(EventsTest, CheckEventConsumesTheSignalAndPollsWaitNotifications) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  // A signal is a state and not a counter: two signals satisfy one CheckEvent, and the next
  // returns EFI_NOT_READY.
  ASSERT_EQ(bs->SignalEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(plain), EFI_NOT_READY);

  // The first two checks each call PollNotify and find nothing; the third call signals, so that
  // same check succeeds.
  Poll poll{0, 3};
  EFI_EVENT wait = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, PollNotify, &poll, &wait), EFI_SUCCESS);
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(wait), EFI_NOT_READY);
  EXPECT_EQ(bs->CheckEvent(wait), EFI_SUCCESS);
  EXPECT_EQ(poll.calls, 3);

  EFI_EVENT sig = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "sig");
  // An event of the notify-signal type hands its signal to its notification and cannot be polled.
  EXPECT_EQ(bs->CheckEvent(sig), EFI_INVALID_PARAMETER);
  int junk = 0;
  // The address of a local variable is no event, so handles must be validated and not simply
  // dereferenced.
  EXPECT_EQ(bs->CheckEvent(&junk), EFI_INVALID_PARAMETER);
}

// ---- Timers --------------------------------------------------------------------------

SIM_ENUM_ARGS EFI_STATUS RawSetTimer(EFI_BOOT_SERVICES* bs, EFI_EVENT ev, UINT32 type, UINT64 trigger) {
  // Copies raw bytes into the enum so that a value outside its enumerators, such as 7, reaches
  // SetTimer.
  EFI_TIMER_DELAY t;
  std::memcpy(&t, &type, sizeof t);
  return bs->SetTimer(ev, t, trigger);
}

struct Stamp {
  std::vector<uint64_t>* times;
};

VOID EFIAPI StampNotify(EFI_EVENT, VOID* ctx) {
  // Records the virtual time during the notification, which may be earlier than the time at which
  // the surrounding Stall returns.
  static_cast<Stamp*>(ctx)->times->push_back(sim::Platform::Current().Clock().NowNs());
}

TEST_F(EventsTest, RelativeTimerFiresWhenVirtualTimeReachesItsTrigger) {
  std::vector<uint64_t> times;
  Stamp stamp{&times};
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StampNotify, &stamp, &ev), EFI_SUCCESS);
  const uint64_t t0 = p.Clock().NowNs();
  // Timer triggers count 100 ns units while Stall takes microseconds, so the first stall below
  // ends 1 us before the trigger.
  ASSERT_EQ(bs->SetTimer(ev, TimerRelative, 1000), EFI_SUCCESS);  // 100 us
  ASSERT_EQ(bs->Stall(99), EFI_SUCCESS);
  EXPECT_TRUE(times.empty());
  ASSERT_EQ(bs->Stall(50), EFI_SUCCESS);
  ASSERT_EQ(times.size(), 1u);
  EXPECT_EQ(times[0], t0 + 100'000);  // at its trigger time, inside the stall
  // The stall still runs its full length after the notification: 99 + 50 = 149 us.
  EXPECT_EQ(p.Clock().NowNs(), t0 + 149'000);
  ASSERT_EQ(bs->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(times.size(), 1u);  // one-shot
}

TEST_F(EventsTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  int count = 0;
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, CountNotify, &count, &ev), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(ev, TimerPeriodic, 10'000), EFI_SUCCESS);  // 1 ms
  // AdvanceTime takes nanoseconds. 10.5 ms covers the ticks at 1 to 10 ms and ends before the
  // eleventh.
  p.Events().AdvanceTime(10'500'000);
  EXPECT_EQ(count, 10);
  ASSERT_EQ(bs->SetTimer(ev, TimerCancel, 0), EFI_SUCCESS);
  p.Events().AdvanceTime(10'000'000);
  EXPECT_EQ(count, 10);
  // Created without EVT_TIMER, so it cannot be armed.
  EFI_EVENT not_timer = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "x");
  EXPECT_EQ(bs->SetTimer(not_timer, TimerRelative, 1), EFI_INVALID_PARAMETER);
  // The event itself is a valid timer, which leaves the unknown delay type as the reason for the
  // refusal.
  EXPECT_EQ(RawSetTimer(bs, ev, 7, 1), EFI_INVALID_PARAMETER);
}

TEST_F(EventsTest, TimersInOneStallFireInTriggerOrderAtTheirOwnTimes) {
  std::vector<uint64_t> a_times, b_times;
  Stamp a{&a_times}, b{&b_times};
  EFI_EVENT ea = nullptr, eb = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StampNotify, &a, &ea), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StampNotify, &b, &eb), EFI_SUCCESS);
  const uint64_t t0 = p.Clock().NowNs();
  // The later timer is armed first, so firing in arming order would give wrong stamps. The
  // triggers are 300 us for ea and 100 us for eb, both well inside the stall of 1000 us.
  ASSERT_EQ(bs->SetTimer(ea, TimerRelative, 3000), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(eb, TimerRelative, 1000), EFI_SUCCESS);
  ASSERT_EQ(bs->Stall(1000), EFI_SUCCESS);
  EXPECT_EQ(b_times, (std::vector<uint64_t>{t0 + 100'000}));
  EXPECT_EQ(a_times, (std::vector<uint64_t>{t0 + 300'000}));
}

TEST_F(EventsTest, TimersDoNotFireAtHighLevelButWhenTheTplDrops) {
  int count = 0;
  EFI_EVENT ev = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &count, &ev), EFI_SUCCESS);
  // Ten units are 1 us, so the trigger passes early in the 100 us stall below.
  ASSERT_EQ(bs->SetTimer(ev, TimerRelative, 10), EFI_SUCCESS);
  EFI_TPL old = bs->RaiseTPL(TPL_HIGH_LEVEL);
  bs->Stall(100);
  EXPECT_EQ(count, 0);
  bs->RestoreTPL(TPL_NOTIFY);  // interrupts on; the notification is still below
  EXPECT_EQ(count, 0);
  // Back at application level the late timer's notification can finally run, and it runs once.
  bs->RestoreTPL(old);
  EXPECT_EQ(count, 1);
}

// A TPL_NOTIFY timer interrupts a TPL_CALLBACK notification that stalls.
struct Staller {
  Log* log;
};

VOID EFIAPI StallingNotify(EFI_EVENT, VOID* ctx) {
  auto* s = static_cast<Staller*>(ctx);
  s->log->push_back("stall-begin");
  // The timer is due 100 us after it was armed, so its trigger falls within these 500 us.
  sim::Platform::Current().BootServices()->Stall(500);
  s->log->push_back("stall-end");
}

TEST_F(EventsTest, TimerNotificationInterruptsALowerNotificationThatStalls) {
  EFI_EVENT timer = nullptr;
  notes.push_back(std::make_unique<Note>(Note{&log, "timer", bs}));
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_NOTIFY, LogNotify, notes.back().get(), &timer),
            EFI_SUCCESS);
  // Armed before the stalling event is signalled, so that the trigger is already pending when the
  // stall starts.
  ASSERT_EQ(bs->SetTimer(timer, TimerRelative, 1000), EFI_SUCCESS);
  Staller st{&log};
  EFI_EVENT cb = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, StallingNotify, &st, &cb), EFI_SUCCESS);
  // The timer's TPL_NOTIFY is above the stalling notification's TPL_CALLBACK, so its entry lands
  // between the two stall entries.
  bs->SignalEvent(cb);
  EXPECT_EQ(log, (Log{"stall-begin", "timer@16", "stall-end"}));
}

// ---- WaitForEvent --------------------------------------------------------------------

TEST_F(EventsTest, WaitForEventAdvancesVirtualTimeToTheFirstTimer) {
  EFI_EVENT slow = nullptr, fast = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &slow), EFI_SUCCESS);
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &fast), EFI_SUCCESS);
  const uint64_t t0 = p.Clock().NowNs();
  ASSERT_EQ(bs->SetTimer(slow, TimerRelative, 50'000'000), EFI_SUCCESS);  // 5 s
  ASSERT_EQ(bs->SetTimer(fast, TimerRelative, 20'000'000), EFI_SUCCESS);  // 2 s
  // The slower timer has the lower index, so an index of 1 can only come from which event was
  // signalled, not from its position.
  EFI_EVENT list[] = {slow, fast};
  UINTN index = 99;
  ASSERT_EQ(bs->WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(p.Clock().NowNs(), t0 + 2'000'000'000ULL);
  // The first wait consumed the signal of fast. Its timer was one-shot, so this wait has to go on
  // until slow fires.
  ASSERT_EQ(bs->WaitForEvent(2, list, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  // Slow was armed at t0 and kept running during the first wait, so the end is t0 + 5 s and not 7
  // s.
  EXPECT_EQ(p.Clock().NowNs(), t0 + 5'000'000'000ULL);
  EXPECT_TRUE(p.Events().StuckWaits().empty());
}

TEST_F(EventsTest, WaitThatCanNeverCompleteReturnsAndIsRecorded) {
  EFI_EVENT never = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &never), EFI_SUCCESS);
  UINTN index = 0;
  // No timer is armed and no idle hook is set, so nothing could signal the event, and the wait
  // gives up instead of hanging.
  EXPECT_EQ(bs->WaitForEvent(1, &never, &index), sim::EventServices::kStuckWaitStatus);
  ASSERT_EQ(p.Events().StuckWaits().size(), 1u);
  EXPECT_EQ(p.Events().StuckWaits()[0].events, (std::vector<EFI_EVENT>{never}));

  // A periodic timer keeps time moving but never signals the awaited event: the wait
  // ends when its budget of virtual time is used up.
  int ticks = 0;
  EFI_EVENT tick = nullptr;
  ASSERT_EQ(bs->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CountNotify, &ticks, &tick), EFI_SUCCESS);
  ASSERT_EQ(bs->SetTimer(tick, TimerPeriodic, 10'000'000), EFI_SUCCESS);  // 1 s
  // The budget is 30 s of virtual time with a tick each second, so the tick at the very end of the
  // budget still counts and the total is 30.
  p.Events().SetWaitBudgetNs(30'000'000'000ULL);
  const uint64_t t0 = p.Clock().NowNs();
  EXPECT_EQ(bs->WaitForEvent(1, &never, &index), sim::EventServices::kStuckWaitStatus);
  EXPECT_EQ(p.Clock().NowNs(), t0 + 30'000'000'000ULL);
  EXPECT_EQ(ticks, 30);
  EXPECT_EQ(p.Events().StuckWaits().size(), 2u);
}

TEST_F(EventsTest, IdleHookCanCompleteAWait) {
  EFI_EVENT key = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &key), EFI_SUCCESS);
  int idle_calls = 0;
  // The first call leaves the event alone, so the wait must call the hook again. The second call
  // signals it and the wait ends without any timer.
  p.Events().SetIdleHook([&] {
    if (++idle_calls == 2) sim::Platform::Current().BootServices()->SignalEvent(key);
    return true;
  });
  UINTN index = 9;
  EXPECT_EQ(bs->WaitForEvent(1, &key, &index), EFI_SUCCESS);
  EXPECT_EQ(index, 0u);
  EXPECT_EQ(idle_calls, 2);
}

TEST_F(EventsTest, WaitForEventRejectsBadCalls) {
  EFI_EVENT plain = nullptr;
  ASSERT_EQ(bs->CreateEvent(0, 0, nullptr, nullptr, &plain), EFI_SUCCESS);
  EFI_EVENT sig = Make(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, "sig");
  UINTN index = 7;
  EXPECT_EQ(bs->WaitForEvent(0, &plain, &index), EFI_INVALID_PARAMETER);
  EFI_EVENT list[] = {plain, sig};
  EXPECT_EQ(bs->WaitForEvent(2, list, &index), EFI_INVALID_PARAMETER);
  // On this error the index names the offending entry, here the notify-signal event at position 1.
  EXPECT_EQ(index, 1u);
  EFI_TPL old = bs->RaiseTPL(TPL_CALLBACK);
  bs->SignalEvent(plain);
  // The event is already signalled, yet the wait is refused, because waiting is allowed only at
  // TPL_APPLICATION.
  EXPECT_EQ(bs->WaitForEvent(1, &plain, &index), EFI_UNSUPPORTED);
  bs->RestoreTPL(old);
}

}  // namespace
}  // namespace simtest
