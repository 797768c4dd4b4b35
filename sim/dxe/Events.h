// Events, timers and task priority levels.
//
// One notification queue per TPL. A signalled EVT_NOTIFY_SIGNAL event is queued at its
// TPL; whenever the current TPL drops (RestoreTPL, or the end of a service that raised
// it internally) the queues above the new TPL are dispatched from the highest level
// down, each notification running at its own TPL. Signalling an event whose TPL is
// above the current one therefore runs its notification before SignalEvent returns.
//
// Timers run on the virtual clock. A timer is due when the clock reaches its trigger
// time; due timers are signalled together at TPL_HIGH_LEVEL - 1 (the timer interrupt),
// which happens whenever time is advanced through the platform (Stall, AdvanceTime,
// waits) and on PollTimers(), but never while the current TPL is TPL_HIGH_LEVEL
// (interrupts are off there; they are delivered when the TPL drops).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "uefi/SystemTable.h"

namespace sim {

class Platform;

class EventServices {
 public:
  // A WaitForEvent that could not complete: nothing could ever signal the events.
  struct StuckWait {
    uint64_t at_ns;
    std::vector<EFI_EVENT> events;
    std::string reason;
  };

  // What WaitForEvent returns for a wait that can never complete.
  static constexpr EFI_STATUS kStuckWaitStatus = EFI_TIMEOUT;

  explicit EventServices(Platform& platform);
  ~EventServices();

  // Boot-service semantics.
  EFI_TPL RaiseTPL(EFI_TPL new_tpl);
  void RestoreTPL(EFI_TPL old_tpl);
  EFI_STATUS CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx, EFI_EVENT* event);
  EFI_STATUS CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY fn, const VOID* ctx, const EFI_GUID* group,
                           EFI_EVENT* event);
  EFI_STATUS SignalEvent(EFI_EVENT event);
  EFI_STATUS CheckEvent(EFI_EVENT event);
  EFI_STATUS WaitForEvent(UINTN count, EFI_EVENT* events, UINTN* index);
  EFI_STATUS SetTimer(EFI_EVENT event, UINT32 type, UINT64 trigger_100ns);
  EFI_STATUS CloseEvent(EFI_EVENT event);

  EFI_TPL CurrentTpl() const { return tpl_; }

  // Platform side.
  void SignalGroup(const EFI_GUID& group);  // every event of the group, as SignalEvent does
  bool IsEvent(EFI_EVENT event) const;
  bool IsSignaled(EFI_EVENT event) const;
  size_t LiveEvents() const { return events_.size(); }
  size_t LiveEvents(EFI_HANDLE image) const;
  size_t GroupSize(const EFI_GUID& group) const;
  uint64_t NotificationsRun() const { return notifications_run_; }

  // Advance virtual time, firing timers at their trigger times on the way.
  void AdvanceTime(uint64_t ns);
  // Fire the timers that are due at the current virtual time (for models that advance
  // the clock themselves).
  void PollTimers();
  // Virtual time of the earliest armed timer, if any.
  std::optional<uint64_t> NextTimerDeadline() const;

  // Called by WaitForEvent when no timer is armed: returns true if it did something
  // that may signal an event (a scripted key press, ...), false to give up.
  void SetIdleHook(std::function<bool()> hook) { idle_hook_ = std::move(hook); }
  // Budget of virtual time one WaitForEvent may spend before it is declared stuck.
  void SetWaitBudgetNs(uint64_t ns) { wait_budget_ns_ = ns; }
  // Period used for a periodic timer set with a trigger time of 0.
  void SetTimerTickNs(uint64_t ns) { tick_ns_ = ns ? ns : 1; }
  const std::vector<StuckWait>& StuckWaits() const { return stuck_waits_; }

  // After a reset unwound the running code: forget half-done dispatch state.
  void AbortTo(EFI_TPL tpl);

  static void FillTable(EFI_BOOT_SERVICES& bs);

 private:
  struct Event {
    UINT32 type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY fn;
    void* ctx;
    bool has_group;
    EFI_GUID group;
    bool signaled = false;
    bool queued = false;
    bool armed = false;
    uint64_t deadline_ns = 0;
    uint64_t period_ns = 0;
    uint64_t arm_seq = 0;
    uint64_t seq;
    EFI_HANDLE owner;
  };

  Event* Find(EFI_EVENT e) const;
  void Mark(Event* ev);        // signal one event (no dispatch)
  void SignalNoDispatch(Event* ev);
  void Queue(Event* ev);
  void Dequeue(Event* ev);
  void DispatchDown(EFI_TPL to);  // dispatch queues above `to`, then set tpl_ = to
  void DispatchLevel(EFI_TPL level);
  void FireDueTimers();
  EFI_STATUS CheckOne(Event* ev);

  Platform& platform_;
  std::map<EFI_EVENT, std::unique_ptr<Event>> events_;
  std::array<std::deque<Event*>, TPL_HIGH_LEVEL + 1> queues_;
  std::set<Event*> armed_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  uint64_t next_seq_ = 1;
  bool firing_ = false;
  uint64_t notifications_run_ = 0;
  uint64_t wait_budget_ns_ = 10'000'000'000ULL;
  uint64_t tick_ns_ = 10'000'000ULL;
  std::function<bool()> idle_hook_;
  std::vector<StuckWait> stuck_waits_;
};

}  // namespace sim
