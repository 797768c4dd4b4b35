// Each check observes one behaviour and encodes what it saw in Got; Want is what the
// UEFI specification prescribes. The file uses nothing but the tables it is given, so
// it builds into the firmware test application and into a host test alike.
#include "firmware-tests/app/SemanticsChecks.h"

namespace FirmwareTest {
namespace {

// Protocol and group GUIDs private to these checks.
constexpr EFI_GUID kProbeProtocol = {0x9F3A51C2, 0x7D44, 0x4E6B, {0xA1, 0x0C, 0x3B, 0x5E, 0x72, 0x19, 0xC4, 0x01}};
// These values differ only in the last byte. Each notification check registers for a protocol GUID
// of its own, so a handle installed by one check cannot turn up in another check's registration.
constexpr EFI_GUID kProbeProtocol2 = {0x9F3A51C2, 0x7D44, 0x4E6B, {0xA1, 0x0C, 0x3B, 0x5E, 0x72, 0x19, 0xC4, 0x02}};
constexpr EFI_GUID kProbeGroup = {0x9F3A51C2, 0x7D44, 0x4E6B, {0xA1, 0x0C, 0x3B, 0x5E, 0x72, 0x19, 0xC4, 0x03}};
constexpr EFI_GUID kProbeGroup2 = {0x9F3A51C2, 0x7D44, 0x4E6B, {0xA1, 0x0C, 0x3B, 0x5E, 0x72, 0x19, 0xC4, 0x04}};
constexpr EFI_GUID kProbeProtocol3 = {0x9F3A51C2, 0x7D44, 0x4E6B, {0xA1, 0x0C, 0x3B, 0x5E, 0x72, 0x19, 0xC4, 0x07}};
constexpr EFI_GUID kProbeTable = {0x9F3A51C2, 0x7D44, 0x4E6B, {0xA1, 0x0C, 0x3B, 0x5E, 0x72, 0x19, 0xC4, 0x05}};
constexpr EFI_GUID kProbeVendor = {0x9F3A51C2, 0x7D44, 0x4E6B, {0xA1, 0x0C, 0x3B, 0x5E, 0x72, 0x19, 0xC4, 0x06}};

// kBs and kBsRt lack the non-volatile bit, so the variables written with them below are volatile.
// kNvBsRt is used only to query sizes, never to write.
constexpr UINT32 kBs = EFI_VARIABLE_BOOTSERVICE_ACCESS;
constexpr UINT32 kBsRt = EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr UINT32 kNvBsRt = EFI_VARIABLE_NON_VOLATILE | kBsRt;

// Notification log: each notification appends its tag, one hex digit per entry.
struct Log {
  // The newest tag sits in the lowest digit, so tags 1 then 2 read 0x12. A leading tag of 0 would
  // be invisible here and show only in Count.
  UINT64 Tags;
  // Keeps counting after Tags is full at 16 digits, so a runaway notification still shows up as a
  // wrong count.
  UINTN Count;
};
// Shared by the notification functions and the checks. A check that reads it calls LogReset before
// its first signal, otherwise tags from an earlier check would be counted.
Log gLog;

void LogReset() { gLog = Log{0, 0}; }
void LogAppend(UINT64 Tag) {
  if (gLog.Count < 16) gLog.Tags = (gLog.Tags << 4) | (Tag & 0xF);
  ++gLog.Count;
}

// The context pointer is the tag number itself, cast by the check that created the event; it is
// never dereferenced.
void EFIAPI TagNotify(EFI_EVENT, VOID* Context) { LogAppend(reinterpret_cast<UINTN>(Context)); }

// ---- Protocol notification -----------------------------------------------------------

// Created, registered and signalled once, as EfiCreateProtocolNotifyEvent does: the
// notification runs at once, exactly once, before any installation.
CheckResult NotifyOnceAtCreation(const CheckContext& C, const void*) {
  EFI_BOOT_SERVICES* Bs = C.SystemTable->BootServices;
  LogReset();
  EFI_EVENT Event = nullptr;
  VOID* Registration = nullptr;
  if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TagNotify, reinterpret_cast<VOID*>(1), &Event)))
    return Fail("create");
  // Nothing in these checks installs kProbeProtocol, so the explicit signal below is the only
  // thing here that makes the notification run.
  if (EFI_ERROR(Bs->RegisterProtocolNotify(&kProbeProtocol, Event, &Registration))) return Fail("register");
  // The count is read right after this call, which works only while the check runs below
  // TPL_CALLBACK: the notification is then dispatched before SignalEvent returns. At TPL_CALLBACK
  // or above it would stay pending and the count would be 0.
  Bs->SignalEvent(Event);
  const UINTN AfterSignal = gLog.Count;
  Bs->CloseEvent(Event);
  return Expect(AfterSignal, 1, "notify-count");
}

// LocateHandle(ByRegisterNotify) hands out each newly installed handle once, then
// EFI_NOT_FOUND. Got packs: first result matches, second status low byte, third result
// matches the second handle, installation notifications counted.
CheckResult RegisterNotifyHandles(const CheckContext& C, const void*) {
  EFI_BOOT_SERVICES* Bs = C.SystemTable->BootServices;
  LogReset();
  EFI_EVENT Event = nullptr;
  VOID* Registration = nullptr;
  if (EFI_ERROR(Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TagNotify, reinterpret_cast<VOID*>(2), &Event)))
    return Fail("create");
  if (EFI_ERROR(Bs->RegisterProtocolNotify(&kProbeProtocol2, Event, &Registration))) return Fail("register");
  // Static, because the handle database keeps the address of an installed interface. Two variables
  // give the two handles distinct interfaces, and the uninstall calls below must name the same
  // addresses.
  static UINT32 Interface1, Interface2;
  EFI_HANDLE H1 = nullptr, H2 = nullptr;
  if (EFI_ERROR(Bs->InstallProtocolInterface(&H1, &kProbeProtocol2, EFI_NATIVE_INTERFACE, &Interface1)))
    return Fail("install");
  EFI_HANDLE Found = nullptr;
  UINTN Size = sizeof(Found);
  // For a ByRegisterNotify search the registration value is the key, and the protocol argument
  // stays null.
  EFI_STATUS S1 = Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found);
  UINT64 First = (S1 == EFI_SUCCESS && Size == sizeof(Found) && Found == H1) ? 1 : 0;
  // LocateHandle writes Size as well as reading it, so it is set again before each call.
  Size = sizeof(Found);
  // The only new handle has already been handed out, so this call should find nothing. Found may
  // still hold H1 afterwards, which is why only the status is packed.
  EFI_STATUS S2 = Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found);
  Bs->InstallProtocolInterface(&H2, &kProbeProtocol2, EFI_NATIVE_INTERFACE, &Interface2);
  Size = sizeof(Found);
  EFI_STATUS S3 = Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found);
  UINT64 Third = (S3 == EFI_SUCCESS && Found == H2) ? 1 : 0;
  // Read before the cleanup and packed in the lowest byte; two installations should give 2.
  UINT64 Notified = gLog.Count;
  Bs->CloseEvent(Event);
  Bs->UninstallProtocolInterface(H1, &kProbeProtocol2, &Interface1);
  // H2 stays null when the second installation fails, and then there is nothing to remove.
  if (H2) Bs->UninstallProtocolInterface(H2, &kProbeProtocol2, &Interface2);
  // With EFI_NOT_FOUND ending in 0x0E, the wanted value is 0x010E0102: first handle matched,
  // nothing left, second handle matched, two notifications.
  return Expect((First << 24) | ((S2 & 0xFF) << 16) | (Third << 8) | Notified,
                (1u << 24) | ((EFI_NOT_FOUND & 0xFF) << 16) | (1u << 8) | 2, "by-register-notify");
}

// What a registration hands out for an interface installed BEFORE the registration:
// Got packs the LocateHandle(ByRegisterNotify) status and whether it named that handle,
// then the same for a second call. Want is what the firmware does.
CheckResult RegisterNotifyExistingInterface(const CheckContext& C, const void*) {
  EFI_BOOT_SERVICES* Bs = C.SystemTable->BootServices;
  static UINT32 Interface;
  EFI_HANDLE Existing = nullptr;
  // Installed before the event exists, so a handle returned later comes from what the registration
  // does with existing interfaces and not from a new installation.
  if (EFI_ERROR(Bs->InstallProtocolInterface(&Existing, &kProbeProtocol3, EFI_NATIVE_INTERFACE, &Interface)))
    return Fail("install");
  EFI_EVENT Event = nullptr;
  VOID* Registration = nullptr;
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TagNotify, reinterpret_cast<VOID*>(4), &Event);
  if (EFI_ERROR(Bs->RegisterProtocolNotify(&kProbeProtocol3, Event, &Registration))) return Fail("register");
  EFI_HANDLE Found = nullptr;
  UINTN Size = sizeof(Found);
  EFI_STATUS S1 = Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found);
  // Status byte in bits 8 to 15 and the handle match in bit 0, so a failed call and a successful
  // call naming another handle give different values.
  UINT64 First = ((S1 & 0xFF) << 8) | (S1 == EFI_SUCCESS && Found == Existing ? 1 : 0);
  Size = sizeof(Found);
  EFI_STATUS S2 = Bs->LocateHandle(ByRegisterNotify, nullptr, Registration, &Size, &Found);
  Bs->CloseEvent(Event);
  Bs->UninstallProtocolInterface(Existing, &kProbeProtocol3, &Interface);
  // The wanted value is 0x0001000E: the first call succeeds (status 0) with the existing handle
  // (1), the second ends in EFI_NOT_FOUND (0x0E).
  return Expect((First << 16) | (S2 & 0xFF), (((EFI_SUCCESS & 0xFF) << 8 | 1) << 16) | (EFI_NOT_FOUND & 0xFF),
                "existing-interface");
}

// ---- Events and TPLs ----------------------------------------------------------------------

// Events signalled while at TPL_HIGH_LEVEL run at RestoreTPL, highest TPL first.
CheckResult NotificationsRunInTplOrder(const CheckContext& C, const void*) {
  EFI_BOOT_SERVICES* Bs = C.SystemTable->BootServices;
  LogReset();
  EFI_EVENT Callback = nullptr, Notify = nullptr;
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TagNotify, reinterpret_cast<VOID*>(1), &Callback);
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TagNotify, reinterpret_cast<VOID*>(2), &Notify);
  // At TPL_HIGH_LEVEL neither notification may run, so both are pending together when the level
  // drops. Signalled at the normal level, each would run at once and only the signal order would
  // be seen.
  EFI_TPL Old = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  // The lower-TPL event is signalled first on purpose: plain signal order would log 0x12, which
  // cannot be mistaken for the wanted 0x21.
  Bs->SignalEvent(Callback);
  Bs->SignalEvent(Notify);
  const UINTN WhileRaised = gLog.Count;
  Bs->RestoreTPL(Old);
  const UINT64 Order = gLog.Tags;
  Bs->CloseEvent(Callback);
  Bs->CloseEvent(Notify);
  // A notification that ran too early adds 0x100 to the result, so early dispatch and wrong order
  // can be told apart.
  return Expect((WhileRaised << 8) | Order, 0x21, "tpl-order");
}

// CallbackThatIsInterrupted ignores its context and takes these two globals instead. Both must be
// set before its event is signalled.
EFI_BOOT_SERVICES* gInterruptBs;
EFI_EVENT gInterruptNotify;

// At TPL_CALLBACK: raises to TPL_NOTIFY, signals a TPL_NOTIFY event, logs, restores.
// The TPL_NOTIFY notification interrupts it at RestoreTPL, before the final tag.
void EFIAPI CallbackThatIsInterrupted(EFI_EVENT, VOID*) {
  LogAppend(1);
  EFI_TPL Old = gInterruptBs->RaiseTPL(TPL_NOTIFY);
  gInterruptBs->SignalEvent(gInterruptNotify);
  LogAppend(2);
  gInterruptBs->RestoreTPL(Old);
  LogAppend(4);
}

// Wants the tags 1, 2, 3, 4 in that order. Tag 3 comes from the TPL_NOTIFY event: dispatch already
// at SignalEvent would log 0x1324, and dispatch only after the callback had returned would log
// 0x1243.
CheckResult HigherTplInterruptsAtRestore(const CheckContext& C, const void*) {
  EFI_BOOT_SERVICES* Bs = C.SystemTable->BootServices;
  gInterruptBs = Bs;
  LogReset();
  EFI_EVENT Callback = nullptr;
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_NOTIFY, TagNotify, reinterpret_cast<VOID*>(3), &gInterruptNotify);
  Bs->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CallbackThatIsInterrupted, nullptr, &Callback);
  Bs->SignalEvent(Callback);
  const UINT64 Order = gLog.Tags;
  Bs->CloseEvent(Callback);
  Bs->CloseEvent(gInterruptNotify);
  return Expect(Order, 0x1234, "interrupt-order");
}

// Signalling one member of an event group notifies every member.
CheckResult GroupSignalNotifiesEveryMember(const CheckContext& C, const void*) {
  EFI_BOOT_SERVICES* Bs = C.SystemTable->BootServices;
  LogReset();
  EFI_EVENT A = nullptr, B = nullptr, Other = nullptr;
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TagNotify, reinterpret_cast<VOID*>(1), &kProbeGroup, &A);
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TagNotify, reinterpret_cast<VOID*>(2), &kProbeGroup, &B);
  // The control event: if it ran, tag 3 would appear and the count would exceed 2.
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TagNotify, reinterpret_cast<VOID*>(3), &kProbeGroup2, &Other);
  Bs->SignalEvent(B);
  const UINTN Count = gLog.Count;
  const UINT64 Tags = gLog.Tags;
  Bs->CloseEvent(A);
  Bs->CloseEvent(B);
  Bs->CloseEvent(Other);
  // Both members ran, in either order; the other group's event did not.
  const bool BothOnce = Count == 2 && (Tags == 0x12 || Tags == 0x21);
  // Both accepted orders collapse to 1. A failure reports count and tags instead, for example
  // 0x102 when only B ran, and this cannot equal 1 because one notification already contributes
  // 0x100.
  return Expect(BothOnce ? 1 : (Count << 8 | Tags), 1, "group-members");
}

// Hand the boot services to CloseSelf and carry the status of its CloseEvent call back to the
// check.
EFI_BOOT_SERVICES* gCloseBs;
EFI_STATUS gCloseStatus;

void EFIAPI CloseSelf(EFI_EVENT Event, VOID*) {
  LogAppend(1);
  gCloseStatus = gCloseBs->CloseEvent(Event);
}

// An event may close itself inside its own notification; it is not notified again when
// its group is signalled later.
CheckResult CloseEventInsideNotification(const CheckContext& C, const void*) {
  EFI_BOOT_SERVICES* Bs = C.SystemTable->BootServices;
  gCloseBs = Bs;
  // A value CloseEvent should not return here, so a callback that never ran is not taken for a
  // successful close.
  gCloseStatus = EFI_NOT_READY;
  LogReset();
  EFI_EVENT Self = nullptr, Witness = nullptr;
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, CloseSelf, nullptr, &kProbeGroup, &Self);
  Bs->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, TagNotify, reinterpret_cast<VOID*>(2), &kProbeGroup, &Witness);
  Bs->SignalEvent(Witness);
  // The second signal is the actual test: Self has closed itself by now, so only Witness may run
  // again.
  Bs->SignalEvent(Witness);
  UINT64 SelfRuns = 0, WitnessRuns = 0;
  // The order inside a group is not fixed, so the log may read 0x122 or 0x212. Counting each tag
  // accepts both. The bound of 16 is the number of digits Tags can hold.
  for (UINTN I = 0; I < gLog.Count && I < 16; ++I) {
    UINT64 Tag = (gLog.Tags >> (4 * I)) & 0xF;
    if (Tag == 1) ++SelfRuns;
    if (Tag == 2) ++WitnessRuns;
  }
  // Only Witness is closed here; Self closed itself in its notification, and its handle must not
  // be used again.
  Bs->CloseEvent(Witness);
  // One run of Self, two of Witness and a successful close give 0x10200.
  return Expect((SelfRuns << 16) | (WitnessRuns << 8) | (gCloseStatus & 0xFF), (1u << 16) | (2u << 8) | EFI_SUCCESS,
                "close-in-notify");
}

// ---- Configuration tables -----------------------------------------------------------------

CheckResult ConfigurationTableReplaceAndDelete(const CheckContext& C, const void*) {
  EFI_SYSTEM_TABLE* St = C.SystemTable;
  EFI_BOOT_SERVICES* Bs = St->BootServices;
  // The configuration table stores these addresses, not the values, so the variables are static.
  // The two addresses tell the original entry from its replacement.
  static UINT32 First = 1, Second = 2;
  // Returns the pointer of the last entry with the probe GUID and counts all such entries, so a
  // duplicate is noticed. It goes through St on every call, because an installation may move or
  // resize the table array.
  auto Lookup = [&](UINTN* Count) -> VOID* {
    *Count = 0;
    VOID* Found = nullptr;
    for (UINTN I = 0; I < St->NumberOfTableEntries; ++I) {
      const EFI_GUID& G = St->ConfigurationTable[I].VendorGuid;
      if (G == kProbeTable) {
        ++*Count;
        Found = St->ConfigurationTable[I].VendorTable;
      }
    }
    return Found;
  };
  // The firmware has entries of its own, so the length is compared with this starting value and
  // not with a fixed number.
  const UINTN Before = St->NumberOfTableEntries;
  UINTN Count = 0;
  EFI_STATUS Add = Bs->InstallConfigurationTable(&kProbeTable, &First);
  bool Added = Lookup(&Count) == &First && Count == 1 && St->NumberOfTableEntries == Before + 1;
  EFI_STATUS Replace = Bs->InstallConfigurationTable(&kProbeTable, &Second);
  // A replacement must keep the length at Before + 1; an appended second entry would make both
  // Count and the length wrong.
  bool Replaced = Lookup(&Count) == &Second && Count == 1 && St->NumberOfTableEntries == Before + 1;
  EFI_STATUS Delete = Bs->InstallConfigurationTable(&kProbeTable, nullptr);
  bool Deleted = Lookup(&Count) == nullptr && Count == 0 && St->NumberOfTableEntries == Before;
  // The entry is already gone, so deleting it once more should report EFI_NOT_FOUND.
  EFI_STATUS Again = Bs->InstallConfigurationTable(&kProbeTable, nullptr);
  // One hex digit per step, in the order add, replace, delete, delete again. 0x1011, for instance,
  // means that only the replacement went wrong.
  UINT64 Got = ((UINT64)(Add == EFI_SUCCESS && Added) << 12) | ((UINT64)(Replace == EFI_SUCCESS && Replaced) << 8) |
               ((UINT64)(Delete == EFI_SUCCESS && Deleted) << 4) | (Again == EFI_NOT_FOUND ? 1 : 0);
  return Expect(Got, 0x1111, "config-table");
}

// ---- Variables -------------------------------------------------------------------------------

CheckResult GetVariableBufferTooSmall(const CheckContext& C, const void*) {
  EFI_RUNTIME_SERVICES* Rt = C.SystemTable->RuntimeServices;
  const UINT8 Data[5] = {1, 2, 3, 4, 5};
  if (EFI_ERROR(Rt->SetVariable(u"DxeProbeSize", &kProbeVendor, kBs, sizeof(Data), Data))) return Fail("set");
  UINT8 Small[2];
  UINTN Size = sizeof(Small);
  UINT32 Attributes = 0;
  // Two bytes are offered for a five-byte value, so the call should fail and set Size to the 5
  // bytes needed.
  EFI_STATUS S = Rt->GetVariable(u"DxeProbeSize", &kProbeVendor, &Attributes, &Size, Small);
  // The usual way to ask for a size: zero length and no buffer. It should fail with the same
  // status and also report 5.
  UINTN SizeNull = 0;
  EFI_STATUS SNull = Rt->GetVariable(u"DxeProbeSize", &kProbeVendor, nullptr, &SizeNull, nullptr);
  // Removes the probe variable before the result is compared, so it is gone whether the check
  // passes or fails.
  Rt->SetVariable(u"DxeProbeSize", &kProbeVendor, kBs, 0, nullptr);
  // EFI_BUFFER_TOO_SMALL ends in 5 and the size is 5, so the wanted value is 0x05050505.
  return Expect(((S & 0xFF) << 24) | (Size << 16) | ((SNull & 0xFF) << 8) | SizeNull,
                ((EFI_BUFFER_TOO_SMALL & 0xFF) << 24) | (5u << 16) | ((EFI_BUFFER_TOO_SMALL & 0xFF) << 8) | 5u,
                "buffer-too-small");
}

// Setting a variable with size 0 deletes it. A read must then fail, and so must a second deletion.
// With success as 0 and EFI_NOT_FOUND as 0x0E, the wanted value is 0x0E0E.
CheckResult DeleteVariableWithSizeZero(const CheckContext& C, const void*) {
  EFI_RUNTIME_SERVICES* Rt = C.SystemTable->RuntimeServices;
  const UINT8 Data[3] = {7, 7, 7};
  if (EFI_ERROR(Rt->SetVariable(u"DxeProbeDel", &kProbeVendor, kBsRt, sizeof(Data), Data))) return Fail("set");
  EFI_STATUS Del = Rt->SetVariable(u"DxeProbeDel", &kProbeVendor, kBsRt, 0, nullptr);
  UINT8 Buffer[8];
  UINTN Size = sizeof(Buffer);
  EFI_STATUS Get = Rt->GetVariable(u"DxeProbeDel", &kProbeVendor, nullptr, &Size, Buffer);
  EFI_STATUS DelMissing = Rt->SetVariable(u"DxeProbeDel", &kProbeVendor, kBsRt, 0, nullptr);
  return Expect(((Del & 0xFF) << 16) | ((Get & 0xFF) << 8) | (DelMissing & 0xFF),
                ((EFI_SUCCESS & 0xFF) << 16) | ((EFI_NOT_FOUND & 0xFF) << 8) | (EFI_NOT_FOUND & 0xFF), "delete");
}

// Overwriting with other attributes is refused; runtime access without boot-service
// access is refused; the original value survives.
CheckResult AttributeRulesOnOverwrite(const CheckContext& C, const void*) {
  EFI_RUNTIME_SERVICES* Rt = C.SystemTable->RuntimeServices;
  const UINT8 One = 1, Two = 2;
  if (EFI_ERROR(Rt->SetVariable(u"DxeProbeAttr", &kProbeVendor, kBsRt, 1, &One))) return Fail("set");
  // Writes 2 over the stored 1, so if the change were wrongly accepted the value read back would
  // show it as well as the status.
  EFI_STATUS Change = Rt->SetVariable(u"DxeProbeAttr", &kProbeVendor, kBs, 1, &Two);
  // Uses a name of its own, so the result does not depend on the variable that already exists.
  EFI_STATUS RtOnly = Rt->SetVariable(u"DxeProbeRtOnly", &kProbeVendor, EFI_VARIABLE_RUNTIME_ACCESS, 1, &Two);
  UINT8 Value = 0;
  UINTN Size = 1;
  UINT32 Attributes = 0;
  EFI_STATUS Get = Rt->GetVariable(u"DxeProbeAttr", &kProbeVendor, &Attributes, &Size, &Value);
  Rt->SetVariable(u"DxeProbeAttr", &kProbeVendor, kBsRt, 0, nullptr);
  // Both refusals end in 2, a successful read adds 0, the attributes are 6 and the value is 1,
  // giving 0x02020061.
  return Expect(((Change & 0xFF) << 24) | ((RtOnly & 0xFF) << 16) | ((Get & 0xFF) << 12) | (Attributes << 4) | Value,
                ((EFI_INVALID_PARAMETER & 0xFF) << 24) | ((EFI_INVALID_PARAMETER & 0xFF) << 16) | (kBsRt << 4) | 1,
                "attributes");
}

// QueryVariableInfo answers for valid attributes with consistent sizes and refuses
// attributes without boot-service access.
CheckResult QueryVariableInfoSizes(const CheckContext& C, const void*) {
  EFI_RUNTIME_SERVICES* Rt = C.SystemTable->RuntimeServices;
  UINT64 Max = 0, Remaining = 0, MaxVar = 0;
  EFI_STATUS S = Rt->QueryVariableInfo(kNvBsRt, &Max, &Remaining, &MaxVar);
  // The real sizes differ between platforms, so only their relations are tested and reduced to one
  // bit; the wanted result is 0x102 everywhere.
  bool Consistent = S == EFI_SUCCESS && Max > 0 && Remaining <= Max && MaxVar > 0 && MaxVar <= Max;
  UINT64 Max2 = 0, Remaining2 = 0, MaxVar2 = 0;
  EFI_STATUS Bad = Rt->QueryVariableInfo(0, &Max2, &Remaining2, &MaxVar2);
  return Expect(((UINT64)Consistent << 8) | (Bad & 0xFF), (1u << 8) | (EFI_INVALID_PARAMETER & 0xFF), "query");
}

// The last field is the unused argument of each check. Two checks use kProbeGroup, so each must
// leave no event of that group open, or its notifications would appear in the other's log.
constexpr Check kSemanticsChecks[] = {
    {"semantics", "notify_once_at_creation", NotifyOnceAtCreation, nullptr},
    {"semantics", "register_notify_handles", RegisterNotifyHandles, nullptr},
    {"semantics", "register_notify_existing", RegisterNotifyExistingInterface, nullptr},
    {"semantics", "tpl_order", NotificationsRunInTplOrder, nullptr},
    {"semantics", "higher_tpl_interrupts", HigherTplInterruptsAtRestore, nullptr},
    {"semantics", "group_signal", GroupSignalNotifiesEveryMember, nullptr},
    {"semantics", "close_event_in_notify", CloseEventInsideNotification, nullptr},
    {"semantics", "config_table_replace_delete", ConfigurationTableReplaceAndDelete, nullptr},
    {"semantics", "get_variable_too_small", GetVariableBufferTooSmall, nullptr},
    {"semantics", "delete_variable_size_zero", DeleteVariableWithSizeZero, nullptr},
    {"semantics", "variable_attribute_rules", AttributeRulesOnOverwrite, nullptr},
    {"semantics", "query_variable_info", QueryVariableInfoSizes, nullptr},
};

}  // namespace

CheckSuite SemanticsCheckSuite() {
  // The count is derived from the array, so a new check needs only a row in the table.
  return CheckSuite{kSemanticsChecks, sizeof(kSemanticsChecks) / sizeof(kSemanticsChecks[0])};
}

}  // namespace FirmwareTest
