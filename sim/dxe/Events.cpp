/*
 * Simulates UEFI events, timers and task priority levels on a virtual clock. Signalling marks
 * events and queues their notifications by TPL; DispatchDown runs the queues as the TPL drops.
 * Timers fire only when the code gets to check them: on lowering the TPL, advancing time or
 * polling. The events_ map owns the events while queues_ and armed_ hold bare pointers, so closing
 * an event must take it out of both. Notifications may call back into this class and close events,
 * so pointers must not be trusted across a dispatch.
 */
#include "sim/dxe/Events.h"

#include <algorithm>
#include <cstring>

#include "sim/dxe/Platform.h"
#include "sim/loader/ImageCall.h"

namespace sim {

namespace {

bool ValidEventType(UINT32 t) {
  // These two types carry bits outside kKnown, so they have to be accepted as whole values before
  // the mask test.
  if (t == EVT_SIGNAL_EXIT_BOOT_SERVICES || t == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) return true;
  constexpr UINT32 kKnown = EVT_TIMER | EVT_RUNTIME | EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL;
  if (t & ~kKnown) return false;
  if ((t & EVT_NOTIFY_WAIT) && (t & EVT_NOTIFY_SIGNAL)) return false;
  return true;
}


// Clamps at the maximum, so a very distant deadline stays in the future and does not wrap into the
// past.
uint64_t SatAdd(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }
// The test for 0 also keeps the division from failing.
uint64_t SatMul(uint64_t a, uint64_t b) { return (a != 0 && b > UINT64_MAX / a) ? UINT64_MAX : a * b; }

}  // namespace

EventServices::EventServices(Platform& platform) : platform_(platform) {}
EventServices::~EventServices() = default;

// The handle is the event's own address, but it is only compared as a key and never dereferenced,
// so a closed or made-up handle just gives nullptr.
EventServices::Event* EventServices::Find(EFI_EVENT e) const {
  if (e == nullptr) return nullptr;
  auto it = events_.find(e);
  return it == events_.end() ? nullptr : it->second.get();
}

bool EventServices::IsEvent(EFI_EVENT e) const { return Find(e) != nullptr; }

bool EventServices::IsSignaled(EFI_EVENT e) const {
  Event* ev = Find(e);
  return ev && ev->signaled;
}

size_t EventServices::LiveEvents(EFI_HANDLE image) const {
  size_t n = 0;
  for (const auto& [k, ev] : events_)
    if (ev->owner == image) ++n;
  return n;
}

size_t EventServices::GroupSize(const EFI_GUID& group) const {
  size_t n = 0;
  for (const auto& [k, ev] : events_)
    if (ev->has_group && ev->group == group) ++n;
  return n;
}

// ---- TPL -----------------------------------------------------------------------------

EFI_TPL EventServices::RaiseTPL(EFI_TPL new_tpl) {
  // An invalid request records a fault and leaves the TPL as it was. Raising to the current level
  // is allowed, and raising never dispatches.
  EFI_TPL old = tpl_;
  if (new_tpl > TPL_HIGH_LEVEL) {
    platform_.RecordFault("RaiseTPL", "TPL " + std::to_string(new_tpl) + " above TPL_HIGH_LEVEL");
    return old;
  }
  if (new_tpl < old) {
    platform_.RecordFault("RaiseTPL",
                          "raise to " + std::to_string(new_tpl) + " below current " + std::to_string(old));
    return old;
  }
  tpl_ = new_tpl;
  return old;
}

void EventServices::RestoreTPL(EFI_TPL old_tpl) {
  if (old_tpl > tpl_) {
    platform_.RecordFault("RestoreTPL",
                          "restore to " + std::to_string(old_tpl) + " above current " + std::to_string(tpl_));
    return;
  }
  DispatchDown(old_tpl);
}

// Runs queued notifications above `to`, highest level first, then settles at `to`. With `to` 4 and
// events queued at 8 and 16, level 16 runs first, then 8. An event queued at exactly `to` keeps
// waiting. The queues are searched again after each level because a notification may have queued
// more.
void EventServices::DispatchDown(EFI_TPL to) {
  for (;;) {
    EFI_TPL hi = 0;
    for (EFI_TPL l = TPL_HIGH_LEVEL; l > to; --l)
      if (!queues_[l].empty()) {
        hi = l;
        break;
      }
    if (hi == 0) break;
    tpl_ = hi;
    DispatchLevel(hi);
  }
  tpl_ = to;
  // Interrupts are on below TPL_HIGH_LEVEL: a timer that fell due meanwhile fires now.
  if (tpl_ < TPL_HIGH_LEVEL && !firing_) FireDueTimers();
}

// Empties one queue in first-in, first-out order, including events added while it runs.
void EventServices::DispatchLevel(EFI_TPL level) {
  auto& q = queues_[level];
  while (!q.empty()) {
    Event* ev = q.front();
    q.pop_front();
    // Both flags are cleared before the call, so the notification can signal its own event again
    // and have it queued anew.
    ev->queued = false;
    if (ev->type & EVT_NOTIFY_SIGNAL) ev->signaled = false;
    EFI_EVENT_NOTIFY fn = ev->fn;
    void* ctx = ev->ctx;
    EFI_EVENT handle = ev;
    ++notifications_run_;
    {
      // Runs the notification as the image that created the event, so that events it creates
      // belong to that image too.
      Platform::ImageScope scope(platform_, ev->owner);
      CallImage(fn, handle, ctx);  // may close `ev`; it is not touched afterwards
    }
    // A notification must return at the TPL it was entered with. If not, the fault is recorded and
    // the level put back so the rest of the queue runs correctly.
    if (tpl_ != level) {
      platform_.RecordFault("notification", "returned at TPL " + std::to_string(tpl_) + " instead of " +
                                                std::to_string(level));
      tpl_ = level;
    }
  }
}

// Sets the TPL without dispatching, so queued notifications wait for a later DispatchDown. firing_
// is cleared as well, because FireDueTimers does nothing while it is set.
void EventServices::AbortTo(EFI_TPL tpl) {
  tpl_ = tpl;
  firing_ = false;
}

// ---- Create / close ------------------------------------------------------------------

EFI_STATUS EventServices::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                      EFI_EVENT* event) {
  return CreateEventEx(type, tpl, fn, ctx, nullptr, event);
}

EFI_STATUS EventServices::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                        const EFI_GUID* group, EFI_EVENT* event) {
  if (event == nullptr || !ValidEventType(type)) return EFI_INVALID_PARAMETER;
  EFI_GUID g{};
  bool has_group = false;
  // These types get their group implicitly, so SignalGroup on the matching GUID reaches them;
  // naming a group as well is an error.
  if (type == EVT_SIGNAL_EXIT_BOOT_SERVICES || type == EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE) {
    if (group != nullptr) return EFI_INVALID_PARAMETER;
    g = type == EVT_SIGNAL_EXIT_BOOT_SERVICES ? gEfiEventExitBootServicesGuid : gEfiEventVirtualAddressChangeGuid;
    has_group = true;
  } else if (group != nullptr) {
    g = *group;
    has_group = true;
  }
  if (type & (EVT_NOTIFY_WAIT | EVT_NOTIFY_SIGNAL)) {
    // With a notification the TPL must lie strictly between 4 and 31, so 5 to 30.
    if (fn == nullptr || tpl <= TPL_APPLICATION || tpl >= TPL_HIGH_LEVEL) return EFI_INVALID_PARAMETER;
  } else {
    // Without a notification type, the function, context and TPL passed in are ignored, not
    // rejected.
    tpl = 0;
    fn = nullptr;
    ctx = nullptr;
  }
  // Asked only after the parameters have passed, so invalid calls do not reach the failure check.
  if (platform_.Memory().ShouldFail(MemoryServices::kSiteInternal)) return EFI_OUT_OF_RESOURCES;
  auto ev = std::make_unique<Event>();
  ev->type = type;
  ev->tpl = tpl;
  ev->fn = fn;
  ev->ctx = const_cast<void*>(ctx);
  ev->has_group = has_group;
  ev->group = g;
  // Records creation order, by which group members are later sorted.
  ev->seq = next_seq_++;
  ev->owner = platform_.CurrentImage();
  // Moving the unique_ptr into the map does not move the Event, so this address stays good as the
  // handle.
  EFI_EVENT h = ev.get();
  events_[h] = std::move(ev);
  *event = h;
  return EFI_SUCCESS;
}

// The erase from events_ frees the event and must come last, after the queue and armed_ have let
// go of it. A notification may close its own event, as DispatchLevel no longer touches it after
// the call.
EFI_STATUS EventServices::CloseEvent(EFI_EVENT e) {
  Event* ev = Find(e);
  if (ev == nullptr) return EFI_INVALID_PARAMETER;
  if (ev->queued) Dequeue(ev);
  armed_.erase(ev);
  platform_.Protocols().UnregisterEvent(e);
  events_.erase(e);
  return EFI_SUCCESS;
}

// ---- Signalling ----------------------------------------------------------------------

void EventServices::Queue(Event* ev) {
  // An event sits in its queue at most once; the flag must match the queue's contents.
  if (ev->queued) return;
  queues_[ev->tpl].push_back(ev);
  ev->queued = true;
}

void EventServices::Dequeue(Event* ev) {
  auto& q = queues_[ev->tpl];
  q.erase(std::remove(q.begin(), q.end(), ev), q.end());
  ev->queued = false;
}

// Signalling an already signaled event does nothing, so two signals before the dispatch give one
// notification. Events without EVT_NOTIFY_SIGNAL simply stay signaled until CheckOne consumes
// them.
void EventServices::Mark(Event* ev) {
  if (ev->signaled) return;
  ev->signaled = true;
  if (ev->type & EVT_NOTIFY_SIGNAL) Queue(ev);
}

// Signalling one member of a group signals them all. No notification runs here, which keeps the
// collected pointers valid.
void EventServices::SignalNoDispatch(Event* ev) {
  if (!ev->has_group) {
    Mark(ev);
    return;
  }
  // Every member of the group, in creation order.
  std::vector<Event*> members;
  for (const auto& [k, other] : events_)
    if (other->has_group && other->group == ev->group) members.push_back(other.get());
  std::sort(members.begin(), members.end(), [](Event* a, Event* b) { return a->seq < b->seq; });
  for (Event* m : members) Mark(m);
}

EFI_STATUS EventServices::SignalEvent(EFI_EVENT e) {
  Event* ev = Find(e);
  if (ev == nullptr) return EFI_INVALID_PARAMETER;
  // Everything is marked at the highest level first, so no notification runs until the whole group
  // is signaled. DispatchDown then runs those above the caller's TPL before this returns; the
  // others wait for a lower TPL.
  EFI_TPL old = tpl_;
  tpl_ = TPL_HIGH_LEVEL;  // the event lock
  SignalNoDispatch(ev);
  DispatchDown(old);
  return EFI_SUCCESS;
}

// Same as SignalEvent but starting from a GUID, so the caller needs no event of its own. A group
// without members has no effect.
void EventServices::SignalGroup(const EFI_GUID& group) {
  std::vector<Event*> members;
  for (const auto& [k, ev] : events_)
    if (ev->has_group && ev->group == group) members.push_back(ev.get());
  if (members.empty()) return;
  std::sort(members.begin(), members.end(), [](Event* a, Event* b) { return a->seq < b->seq; });
  EFI_TPL old = tpl_;
  tpl_ = TPL_HIGH_LEVEL;
  for (Event* m : members) Mark(m);
  DispatchDown(old);
}

EFI_STATUS EventServices::CheckOne(Event* ev) {
  if (ev->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  // The notification gets a chance to signal the event. If its TPL is not above the caller's, it
  // stays queued and the event is reported as not ready.
  if (!ev->signaled && (ev->type & EVT_NOTIFY_WAIT)) {
    EFI_TPL old = tpl_;
    tpl_ = TPL_HIGH_LEVEL;
    Queue(ev);
    EFI_EVENT h = ev;
    DispatchDown(old);
    ev = Find(h);  // the notification may have closed it
    if (ev == nullptr) return EFI_NOT_READY;
  }
  if (ev->signaled) {
    // A successful check consumes the signal, so the next one starts afresh.
    ev->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EventServices::CheckEvent(EFI_EVENT e) {
  Event* ev = Find(e);
  if (ev == nullptr) return EFI_INVALID_PARAMETER;
  return CheckOne(ev);
}

// Polls the events in index order, so the lowest ready index wins, and moves virtual time forward
// between rounds. An invalid event ends the wait with its index. A wait that cannot finish ends
// with a recorded fault, so the simulation does not hang.
EFI_STATUS EventServices::WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index) {
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  if (tpl_ != TPL_APPLICATION) return EFI_UNSUPPORTED;
  const uint64_t start = platform_.Clock().NowNs();
  constexpr uint64_t kIdleQuantumNs = 1'000'000;  // a poll of a wait-notify event every 1 ms
  for (;;) {
    bool has_wait_notify = false;
    for (UINTN i = 0; i < count; ++i) {
      Event* ev = Find(events[i]);
      if (ev == nullptr) {
        *index = i;
        return EFI_INVALID_PARAMETER;
      }
      if (ev->type & EVT_NOTIFY_WAIT) has_wait_notify = true;
      EFI_STATUS s = CheckOne(ev);
      if (s != EFI_NOT_READY) {
        *index = i;
        return s;
      }
    }
    const uint64_t now = platform_.Clock().NowNs();
    const uint64_t spent = now - start;
    std::string reason;
    if (spent >= wait_budget_ns_) {
      reason = "wait budget of " + std::to_string(wait_budget_ns_) + " ns used up";
    } else if (auto d = NextTimerDeadline()) {
      // Jumps straight to the next deadline but not beyond the budget: with start 0, a budget of
      // 500 and a deadline of 800, time stops at 500 and the next round gives up.
      uint64_t until = std::min(*d, start + wait_budget_ns_);
      AdvanceTime(until > now ? until - now : 0);
      continue;
    } else if (idle_hook_ && idle_hook_()) {
      continue;
    } else if (has_wait_notify) {
      // The budget is not yet used up here, so the subtraction is above 0 and time moves on.
      AdvanceTime(std::min(kIdleQuantumNs, start + wait_budget_ns_ - now));
      continue;
    } else {
      reason = "no armed timer and nothing else can signal the events";
    }
    stuck_waits_.push_back({now, std::vector<EFI_EVENT>(events, events + count), reason});
    platform_.RecordFault("WaitForEvent", reason);
    *index = 0;
    return kStuckWaitStatus;
  }
}

// ---- Timers --------------------------------------------------------------------------

EFI_STATUS EventServices::SetTimer(EFI_EVENT e, UINT32 type, UINT64 trigger) {
  Event* ev = Find(e);
  if (ev == nullptr || !(ev->type & EVT_TIMER)) return EFI_INVALID_PARAMETER;
  if (type != TimerCancel && type != TimerPeriodic && type != TimerRelative) return EFI_INVALID_PARAMETER;
  // Any earlier setting is dropped first, so arming again replaces the old deadline and cancelling
  // an idle timer succeeds.
  armed_.erase(ev);
  ev->armed = false;
  if (type == TimerCancel) return EFI_SUCCESS;
  const uint64_t now = platform_.Clock().NowNs();
  // The trigger counts units of 100 ns: 10,000 gives 1,000,000 ns, or 1 ms.
  const uint64_t ns = SatMul(trigger, 100);
  // A period of 0 means every timer tick; one-shot timers store 0, which is how FireDueTimers
  // tells them apart.
  ev->period_ns = type == TimerPeriodic ? (ns ? ns : tick_ns_) : 0;
  // A relative trigger of 0 fires at the next timer interrupt, i.e. once time moves.
  ev->deadline_ns = SatAdd(now, type == TimerPeriodic ? ev->period_ns : (ns ? ns : 1));
  ev->arm_seq = next_seq_++;
  ev->armed = true;
  armed_.insert(ev);
  return EFI_SUCCESS;
}

std::optional<uint64_t> EventServices::NextTimerDeadline() const {
  std::optional<uint64_t> d;
  for (Event* ev : armed_)
    if (!d || ev->deadline_ns < *d) d = ev->deadline_ns;
  return d;
}

void EventServices::FireDueTimers() {
  // Not re-entered, and held off at TPL_HIGH_LEVEL, where timer interrupts are masked;
  // DispatchDown checks again once the level drops.
  if (firing_ || tpl_ >= TPL_HIGH_LEVEL) return;
  const uint64_t now = platform_.Clock().NowNs();
  std::vector<Event*> due;
  for (Event* ev : armed_)
    if (ev->deadline_ns <= now) due.push_back(ev);
  if (due.empty()) return;
  // Earliest deadline first; timers due at the same moment go in the order they were armed.
  std::sort(due.begin(), due.end(), [](Event* a, Event* b) {
    return a->deadline_ns != b->deadline_ns ? a->deadline_ns < b->deadline_ns : a->arm_seq < b->arm_seq;
  });
  firing_ = true;
  EFI_TPL old = tpl_;
  tpl_ = TPL_HIGH_LEVEL - 1;  // the timer check runs just below TPL_HIGH_LEVEL
  for (Event* ev : due) {
    if (ev->period_ns) {
      uint64_t next = SatAdd(ev->deadline_ns, ev->period_ns);
      // With deadline 100, period 50 and now 270, next is 150, already past, so the timer is set
      // to 320 and signals once.
      if (next <= now) next = SatAdd(now, ev->period_ns);  // missed periods are not made up
      ev->deadline_ns = next;
    } else {
      armed_.erase(ev);
      ev->armed = false;
    }
    SignalNoDispatch(ev);
  }
  // Cleared before dispatching, so that notifications can advance time and have further timers
  // fire.
  firing_ = false;
  DispatchDown(old);
}

void EventServices::PollTimers() { FireDueTimers(); }

// Moves the clock from deadline to deadline, so each timer's notification sees the time at which
// it was due. Notifications may move the clock themselves, which is why the time is read again in
// every round.
void EventServices::AdvanceTime(uint64_t ns) {
  VirtualClock& clock = platform_.Clock();
  const uint64_t target = SatAdd(clock.NowNs(), ns);
  constexpr int kMaxSteps = 1'000'000;
  for (int steps = 0;; ++steps) {
    FireDueTimers();
    const uint64_t now = clock.NowNs();
    if (now >= target) return;
    auto d = NextTimerDeadline();
    // Goes to the target in one step when no deadline lies on the way, when the TPL blocks timers,
    // or when the step limit is reached, which stops timers that keep rearming from looping
    // without end.
    if (tpl_ >= TPL_HIGH_LEVEL || !d || *d > target || steps >= kMaxSteps) {
      if (steps >= kMaxSteps) platform_.RecordFault("timers", "too many timer expirations in one time step");
      clock.AdvanceNs(target - now);
      FireDueTimers();
      return;
    }
    if (*d > now) clock.AdvanceNs(*d - now);
  }
}

// ---- EFIAPI entries ------------------------------------------------------------------

namespace {

// Boot service pointers carry no object, so each entry finds the services through
// Platform::Current().
EFI_TPL EFIAPI BsRaiseTPL(EFI_TPL t) { return Platform::Current().Events().RaiseTPL(t); }
VOID EFIAPI BsRestoreTPL(EFI_TPL t) { Platform::Current().Events().RestoreTPL(t); }
EFI_STATUS EFIAPI BsCreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, VOID* ctx, EFI_EVENT* ev) {
  return Platform::Current().Events().CreateEvent(type, tpl, fn, ctx, ev);
}
EFI_STATUS EFIAPI BsCreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx,
                                  const EFI_GUID* group, EFI_EVENT* ev) {
  return Platform::Current().Events().CreateEventEx(type, tpl, fn, ctx, group, ev);
}
SIM_ENUM_ARGS EFI_STATUS EFIAPI BsSetTimer(EFI_EVENT ev, EFI_TIMER_DELAY type, UINT64 trigger) {
  // Passed on as a plain number, so SetTimer can refuse values outside the enumeration.
  return Platform::Current().Events().SetTimer(ev, static_cast<UINT32>(type), trigger);
}
EFI_STATUS EFIAPI BsWaitForEvent(UINTN n, EFI_EVENT* evs, UINTN* index) {
  return Platform::Current().Events().WaitForEvent(n, evs, index);
}
EFI_STATUS EFIAPI BsSignalEvent(EFI_EVENT ev) { return Platform::Current().Events().SignalEvent(ev); }
EFI_STATUS EFIAPI BsCloseEvent(EFI_EVENT ev) { return Platform::Current().Events().CloseEvent(ev); }
EFI_STATUS EFIAPI BsCheckEvent(EFI_EVENT ev) { return Platform::Current().Events().CheckEvent(ev); }

}  // namespace

void EventServices::FillTable(EFI_BOOT_SERVICES& bs) {
  bs.RaiseTPL = BsRaiseTPL;
  bs.RestoreTPL = BsRestoreTPL;
  bs.CreateEvent = BsCreateEvent;
  bs.CreateEventEx = BsCreateEventEx;
  bs.SetTimer = BsSetTimer;
  bs.WaitForEvent = BsWaitForEvent;
  bs.SignalEvent = BsSignalEvent;
  bs.CloseEvent = BsCloseEvent;
  bs.CheckEvent = BsCheckEvent;
}

}  // namespace sim
