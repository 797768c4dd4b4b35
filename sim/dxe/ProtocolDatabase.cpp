/*
 * Keeps the handle and protocol database behind the boot services. A handle owns its interfaces,
 * while an entry per GUID holds raw pointers to the same interfaces and to the notify
 * registrations, so both sides must change together. The EFIAPI functions near the end find the
 * database through Platform::Current() and forward to the methods, which check arguments first.
 * Installs, reinstalls and uninstalls then hold a TplGuard, so events signalled by Notify are
 * dispatched after the change. Registrations queue interfaces that the locate calls hand out one
 * at a time, and the connect calls are logged and passed to an optional handler.
 */
#include "sim/dxe/ProtocolDatabase.h"

#include <algorithm>
#include <cstring>

#include "sim/dxe/Platform.h"

namespace sim {

namespace {

// Copies the raw 16 bytes of the GUID into an array, which brings its own comparison and can
// therefore serve as a container key.
std::array<uint8_t, 16> Key(const EFI_GUID& g) {
  std::array<uint8_t, 16> k{};
  std::memcpy(k.data(), &g, 16);
  return k;
}


// Joins the two length bytes, low byte first: 0x04, 0x01 gives 0x0104, or 260. The value covers
// the whole node, including its 4-byte header.
size_t NodeLength(const EFI_DEVICE_PATH_PROTOCOL* n) {
  return static_cast<size_t>(n->Length[0]) | (static_cast<size_t>(n->Length[1]) << 8);
}

// Bounds the walk through a variable argument list whose terminator was forgotten. The NULL GUID
// has to be read before the limit is reached, so at most 1023 pairs are accepted.
constexpr size_t kMaxVarArgPairs = 1024;
// Bounds the read of a driver handle list; entries after the first 256 are not looked at.
constexpr size_t kMaxDriverList = 256;

}  // namespace

// Returns the size of a whole device path, its final end node included, or nullopt for a null,
// malformed or overlong path. End-of-instance nodes are stepped over, so a path with several
// instances is measured to its very end. A 12-byte node followed by a 4-byte end node gives 16.
std::optional<size_t> DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* dp, size_t limit) {
  if (dp == nullptr) return std::nullopt;
  size_t total = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(dp);
  for (;;) {
    // The header must fit below the limit before its length bytes are read. With a limit of 14, a
    // 12-byte node passes, but the next header would end at 16 and the walk stops with nullopt.
    if (total + sizeof(EFI_DEVICE_PATH_PROTOCOL) > limit) return std::nullopt;
    const auto* n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + total);
    size_t len = NodeLength(n);
    // A length below the 4-byte header is refused; a zero length would otherwise keep the loop on
    // the same node forever.
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL) || total + len > limit) return std::nullopt;
    total += len;
    if (n->Type == END_DEVICE_PATH_TYPE && n->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) return total;
  }
}

// Counts the bytes before the first end node of either kind, leaving that node out. For a 12-byte
// node plus end node this gives 12 where DevicePathSize gives 16, and for a path with several
// instances it covers the first one.
std::optional<size_t> DevicePathInstanceBytes(const EFI_DEVICE_PATH_PROTOCOL* dp, size_t limit) {
  if (dp == nullptr) return std::nullopt;
  size_t total = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(dp);
  for (;;) {
    if (total + sizeof(EFI_DEVICE_PATH_PROTOCOL) > limit) return std::nullopt;
    const auto* n = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(p + total);
    size_t len = NodeLength(n);
    if (len < sizeof(EFI_DEVICE_PATH_PROTOCOL) || total + len > limit) return std::nullopt;
    if (n->Type == END_DEVICE_PATH_TYPE) return total;
    total += len;
  }
}

ProtocolDatabase::ProtocolDatabase(Platform& platform) : platform_(platform) {}
ProtocolDatabase::~ProtocolDatabase() = default;

// ---- Lookups -------------------------------------------------------------------------

ProtocolDatabase::Handle* ProtocolDatabase::FindHandle(EFI_HANDLE h) const {
  // The handle is used purely as a lookup key and is not dereferenced until it is found, so a
  // stale or made-up value from a driver just yields null.
  if (h == nullptr) return nullptr;
  auto it = handles_.find(h);
  return it == handles_.end() ? nullptr : it->second.get();
}

bool ProtocolDatabase::IsHandle(EFI_HANDLE h) const { return FindHandle(h) != nullptr; }

ProtocolDatabase::Entry* ProtocolDatabase::FindEntry(const EFI_GUID& g) const {
  auto it = entries_.find(Key(g));
  return it == entries_.end() ? nullptr : it->second.get();
}

// Creates the entry on first use. Nothing here erases an entry again, even when its last interface
// goes, so pointers to it and to its guid stay valid for the life of the database.
ProtocolDatabase::Entry& ProtocolDatabase::GetEntry(const EFI_GUID& g) {
  auto& e = entries_[Key(g)];
  if (!e) {
    e = std::make_unique<Entry>();
    e->guid = g;
  }
  return *e;
}

// Needs a non-null handle. There is at most one match, because InstallOne refuses a GUID that the
// handle already has.
ProtocolDatabase::Iface* ProtocolDatabase::FindInterface(Handle* h, const EFI_GUID& g) const {
  for (auto& itf : h->interfaces)
    if (itf->entry->guid == g) return itf.get();
  return nullptr;
}

std::vector<EFI_HANDLE> ProtocolDatabase::Handles() const {
  std::vector<EFI_HANDLE> out;
  // Walks the creation order rather than the handle map, so results do not depend on pointer
  // values. Handles without interfaces are left out, for example a permanent handle that nothing
  // has been installed on.
  for (Handle* h : handle_order_)
    if (!h->interfaces.empty()) out.push_back(h);
  return out;
}

// Null can mean an unknown handle, an absent protocol, or a protocol that was installed with a
// null interface pointer; callers cannot tell these apart.
void* ProtocolDatabase::InterfaceOn(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  Handle* h = FindHandle(handle);
  if (h == nullptr) return nullptr;
  auto* itf = FindInterface(h, protocol);
  return itf ? itf->iface : nullptr;
}

// Counts open records, not opens: a repeated identical open raises the count inside one record and
// leaves this number unchanged.
size_t ProtocolDatabase::OpenEntries(EFI_HANDLE handle, const EFI_GUID& protocol) const {
  Handle* h = FindHandle(handle);
  if (h == nullptr) return 0;
  auto* itf = FindInterface(h, protocol);
  return itf ? itf->opens.size() : 0;
}

// Makes a handle that MaybeDeleteHandle will keep even with no interfaces.
// UninstallProtocolInterface rejects such a handle outright.
EFI_HANDLE ProtocolDatabase::CreatePermanentHandle() {
  auto h = std::make_unique<Handle>();
  h->permanent = true;
  Handle* raw = h.get();
  handles_[raw] = std::move(h);
  handle_order_.push_back(raw);
  return raw;
}

// ---- The protocol lock ---------------------------------------------------------------

// Database changes run at TPL_NOTIFY, so notifications run once the change is whole.
class ProtocolDatabase::TplGuard {
 public:
  // Raises the TPL only when it is below TPL_NOTIFY, because RaiseTPL must not be used to lower
  // it. A caller already above that level is recorded as a fault and the operation still goes
  // ahead.
  TplGuard(Platform& p, const char* service) : p_(p), old_(p.Events().CurrentTpl()) {
    if (old_ < TPL_NOTIFY)
      p_.Events().RaiseTPL(TPL_NOTIFY);
    else if (old_ > TPL_NOTIFY)
      p_.RecordFault(service, "called at TPL " + std::to_string(old_) + ", above TPL_NOTIFY");
  }
  // Not a destructor: dispatching notifications may unwind (ResetSystem).
  void Release() {
    // Restoring the old TPL is what lets the queued notifications run, so it must come after the
    // last access to database pointers that a callback could invalidate. Every normal path after
    // construction has to reach this call, or the TPL stays raised.
    if (old_ < TPL_NOTIFY) p_.Events().RestoreTPL(old_);
  }

 private:
  Platform& p_;
  EFI_TPL old_;
};

// ---- Install / uninstall -------------------------------------------------------------

void ProtocolDatabase::Notify(Iface* itf) {
  // Queues the interface on each registration for its protocol, then signals their events. The
  // events are gathered first so that the signalling loop does not iterate over a registration
  // list that may change meanwhile.
  std::vector<EFI_EVENT> to_signal;
  for (Registration* r : itf->entry->registrations) {
    // Removing an older occurrence first keeps an interface in the queue at most once. A
    // reinstalled interface that was still waiting moves to the back: A, B becomes B, A when A is
    // reinstalled.
    r->pending.erase(std::remove(r->pending.begin(), r->pending.end(), itf), r->pending.end());
    r->pending.push_back(itf);
    to_signal.push_back(r->event);
  }
  // Each event is checked again just before use, since signalling an earlier one may have led to
  // this one being closed.
  for (EFI_EVENT e : to_signal)
    if (platform_.Events().IsEvent(e)) platform_.Events().SignalEvent(e);
}

// Adds one interface to an existing handle, or to a new one when *handle is null, and writes the
// handle back. The caller holds the TplGuard and has checked the pointers. The interface value
// itself may be null and is stored as given.
EFI_STATUS ProtocolDatabase::InstallOne(EFI_HANDLE* handle, const EFI_GUID& protocol, void* iface) {
  Handle* h = nullptr;
  if (*handle != nullptr) {
    h = FindHandle(*handle);
    if (h == nullptr) return EFI_INVALID_PARAMETER;
    if (FindInterface(h, protocol)) return EFI_INVALID_PARAMETER;
  }
  // Injected failure is tested before a handle or entry is created, so a failing install leaves
  // the database and *handle as they were.
  if (platform_.Memory().ShouldFail(MemoryServices::kSiteInternal)) return EFI_OUT_OF_RESOURCES;
  if (h == nullptr) {
    auto nh = std::make_unique<Handle>();
    h = nh.get();
    handles_[h] = std::move(nh);
    handle_order_.push_back(h);
  }
  Entry& entry = GetEntry(protocol);
  // The handle owns the Iface, and the entry and the pending queues point at it. Because it is a
  // separate heap object, those pointers survive growth of the handle's vector.
  auto itf = std::make_unique<Iface>();
  itf->entry = &entry;
  itf->handle = h;
  itf->iface = iface;
  Iface* raw = itf.get();
  h->interfaces.push_back(std::move(itf));
  entry.interfaces.push_back(raw);
  *handle = h;
  Notify(raw);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                      UINT32 interface_type, VOID* interface) {
  // Arguments are checked before the lock is taken, so this early return has no TPL to restore.
  if (handle == nullptr || protocol == nullptr || interface_type != EFI_NATIVE_INTERFACE)
    return EFI_INVALID_PARAMETER;
  TplGuard lock(platform_, "InstallProtocolInterface");
  EFI_STATUS s = InstallOne(handle, *protocol, interface);
  lock.Release();
  return s;
}

EFI_STATUS ProtocolDatabase::InstallMultipleProtocolInterfaces(
    EFI_HANDLE* handle, const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs) {
  // Installs the pairs in order, all or none. With a null *handle the first InstallOne stores the
  // new handle there, and the later pairs then join it.
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard lock(platform_, "InstallMultipleProtocolInterfaces");
  // Kept so that a failed call can give the caller back the original value, usually null, instead
  // of a handle that the rollback has deleted.
  const EFI_HANDLE old_handle = *handle;
  EFI_STATUS s = EFI_SUCCESS;
  // Equals the number of pairs installed so far, since the loop breaks before the increment on
  // failure. If the third of three pairs fails, done is 2 and the rollback removes pair 1, then
  // pair 0.
  size_t done = 0;
  for (; done < pairs.size(); ++done) {
    const EFI_GUID& g = *pairs[done].first;
    void* iface = pairs[done].second;
    if (g == gEfiDevicePathProtocolGuid) {
      // A device path that is already on some handle may not be installed again.
      auto* dp = static_cast<EFI_DEVICE_PATH_PROTOCOL*>(iface);
      EFI_HANDLE existing = nullptr;
      // LocateDevicePath advances the local dp past the longest installed prefix; the caller's
      // interface pointer is unaffected. If dp then rests on an end node, the whole path is
      // already present. With a 12-byte node installed, the same path stops at its end node and is
      // refused, while a longer path stops at its next real node and goes on.
      if (dp != nullptr && LocateDevicePath(&gEfiDevicePathProtocolGuid, &dp, &existing) == EFI_SUCCESS &&
          existing != nullptr && dp->Type == END_DEVICE_PATH_TYPE) {
        s = EFI_ALREADY_STARTED;
        break;
      }
    }
    s = InstallOne(handle, g, iface);
    if (s != EFI_SUCCESS) break;
  }
  if (s != EFI_SUCCESS) {
    // Take back what was installed, newest first.
    if (Handle* h = FindHandle(*handle)) {
      // The pin keeps the handle alive while its interfaces go. Without it, removing the last one
      // would delete the handle inside UninstallOne, and both the loop and the unpinning would use
      // freed memory.
      ++h->pins;
      for (size_t i = done; i-- > 0;) UninstallOne(h, *pairs[i].first, pairs[i].second);
      --h->pins;
      // Once unpinned, a handle this call created is deleted here if it is empty; one that still
      // has other interfaces remains.
      MaybeDeleteHandle(h);
    }
    *handle = old_handle;
  }
  lock.Release();
  return s;
}

// Unlinks the interface from its entry and from every pending queue before the handle drops it.
// The order matters: the last erase destroys the Iface, so nothing may read itf afterwards and no
// raw pointer to it may be left behind.
void ProtocolDatabase::RemoveInterface(Iface* itf) {
  Entry* e = itf->entry;
  e->interfaces.erase(std::remove(e->interfaces.begin(), e->interfaces.end(), itf), e->interfaces.end());
  for (Registration* r : e->registrations)
    r->pending.erase(std::remove(r->pending.begin(), r->pending.end(), itf), r->pending.end());
  Handle* h = itf->handle;
  h->interfaces.erase(std::remove_if(h->interfaces.begin(), h->interfaces.end(),
                                     [itf](const std::unique_ptr<Iface>& p) { return p.get() == itf; }),
                      h->interfaces.end());
}

// Deletes a handle that has no interfaces, is not permanent and is not pinned. It leaves the order
// list first, because erasing the map entry frees it; callers must treat h as dangling afterwards
// unless they hold a pin.
void ProtocolDatabase::MaybeDeleteHandle(Handle* h) {
  if (!h->interfaces.empty() || h->permanent || h->pins > 0) return;
  handle_order_.erase(std::remove(handle_order_.begin(), handle_order_.end(), h), handle_order_.end());
  handles_.erase(h);
}

// Removes the interface only if the stored pointer equals iface, so a caller cannot remove a
// replacement it does not know about. The handle may be deleted on success. Opens made by
// HandleProtocol or GET_PROTOCOL do not block removal; their records vanish with the interface.
EFI_STATUS ProtocolDatabase::UninstallOne(Handle* h, const EFI_GUID& protocol, void* iface) {
  Iface* itf = FindInterface(h, protocol);
  if (itf == nullptr || itf->iface != iface) return EFI_NOT_FOUND;
  // Drivers managing the interface would have to be stopped first; there is no driver
  // model here, so such an open refuses the removal.
  for (const auto& o : itf->opens)
    if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE |
                        EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER))
      return EFI_ACCESS_DENIED;
  RemoveInterface(itf);
  MaybeDeleteHandle(h);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                        VOID* interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = FindHandle(handle);
  if (h == nullptr || h->permanent) return EFI_INVALID_PARAMETER;
  TplGuard lock(platform_, "UninstallProtocolInterface");
  EFI_STATUS s = UninstallOne(h, *protocol, interface);
  lock.Release();
  return s;
}

// Removes all pairs or, if one is refused, puts the earlier ones back. Any refusal is reported as
// EFI_INVALID_PARAMETER, whether the interface was not found or was held open.
EFI_STATUS ProtocolDatabase::UninstallMultipleProtocolInterfaces(
    EFI_HANDLE handle, const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs) {
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard lock(platform_, "UninstallMultipleProtocolInterfaces");
  // Holds the handle through the loop and a possible rollback, so the same handle value is still
  // valid when interfaces are put back on it.
  ++h->pins;
  EFI_STATUS s = EFI_SUCCESS;
  size_t done = 0;
  for (; done < pairs.size(); ++done) {
    if (UninstallOne(h, *pairs[done].first, pairs[done].second) != EFI_SUCCESS) {
      s = EFI_INVALID_PARAMETER;
      break;
    }
  }
  if (s != EFI_SUCCESS) {
    // Put back what was removed.
    for (size_t i = 0; i < done; ++i) {
      // InstallOne takes a pointer to a handle and writes through it, so it gets a local copy.
      // Going through InstallOne also means that the restored interfaces are announced to
      // registrations again.
      EFI_HANDLE hh = h;
      InstallOne(&hh, *pairs[i].first, pairs[i].second);
    }
  }
  --h->pins;
  MaybeDeleteHandle(h);
  lock.Release();
  return s;
}

// Swaps the interface pointer inside the existing Iface, so the handle stays and remaining open
// records are kept. Driver and exclusive opens refuse the swap; child-controller opens, which do
// block an uninstall, do not.
EFI_STATUS ProtocolDatabase::ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                        VOID* old_interface, VOID* new_interface) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  TplGuard lock(platform_, "ReinstallProtocolInterface");
  EFI_STATUS s = EFI_SUCCESS;
  Iface* itf = FindInterface(h, *protocol);
  if (itf == nullptr || itf->iface != old_interface) {
    s = EFI_NOT_FOUND;
  } else if (std::any_of(itf->opens.begin(), itf->opens.end(), [](const OpenEntry& o) {
               return (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) != 0;
             })) {
    s = EFI_ACCESS_DENIED;
  } else {
    itf->iface = new_interface;
    auto& list = itf->entry->interfaces;
    // Moves the interface to the end of its protocol's list, as if it had just been installed. A
    // keyless LocateProtocol, which takes the front, may therefore return a different instance
    // afterwards.
    list.erase(std::remove(list.begin(), list.end(), itf), list.end());
    list.push_back(itf);
    Notify(itf);
  }
  lock.Release();
  return s;
}

// ---- Open / close --------------------------------------------------------------------

EFI_STATUS ProtocolDatabase::HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface) {
  // Opens on behalf of the core image with no controller, so repeated calls for the same interface
  // share one open record and only raise its count.
  return OpenProtocol(handle, protocol, interface, platform_.CoreImageHandle(), nullptr,
                      EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS ProtocolDatabase::OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                                          EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  // A TEST_PROTOCOL open neither needs nor writes the interface pointer. For the other modes it is
  // cleared up front, so later error returns leave null there, except EFI_ALREADY_STARTED, which
  // fills it in.
  if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (interface == nullptr) return EFI_INVALID_PARAMETER;
    *interface = nullptr;
  }
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  // The attributes are compared as a whole value, not bit by bit, so BY_DRIVER combined with
  // EXCLUSIVE is the one accepted combination. The ownership modes require real agent handles, and
  // the driver and child modes a real controller as well.
  switch (attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child open ties the handle to a controller below it, so the handle cannot be its own
      // child.
      if (!IsHandle(agent) || !IsHandle(controller) || handle == controller) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent) || !IsHandle(controller)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (!IsHandle(agent)) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  Iface* itf = FindInterface(h, *protocol);
  if (itf == nullptr) return EFI_UNSUPPORTED;
  // Returns before the open list is touched, so a test leaves no record and succeeds even while
  // another agent holds the protocol exclusively.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) return EFI_SUCCESS;

  bool by_driver = false, exclusive = false;
  for (const auto& o : itf->opens) {
    if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) {
      by_driver = true;
      // The same agent asking again with the same exclusivity gets EFI_ALREADY_STARTED together
      // with the interface. If it holds BY_DRIVER and now asks for BY_DRIVER with EXCLUSIVE, this
      // test fails and the request is denied below.
      if ((attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) && o.agent == agent &&
          (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) == (attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE)) {
        *interface = itf->iface;
        return EFI_ALREADY_STARTED;
      }
    }
    if (o.attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) exclusive = true;
  }
  // Any driver or exclusive holder blocks a new driver or exclusive open. The other modes pass
  // this test, so HandleProtocol still works on an exclusively opened protocol.
  if ((attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE)) && (exclusive || by_driver))
    return EFI_ACCESS_DENIED;  // no driver model to stop the current owner

  // An open with the same agent, controller and attributes is counted in its existing record:
  // three equal GET_PROTOCOL calls leave one record with count 3.
  for (auto& o : itf->opens) {
    if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
      ++o.count;
      *interface = itf->iface;
      return EFI_SUCCESS;
    }
  }
  itf->opens.push_back({agent, controller, attributes, 1});
  *interface = itf->iface;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                                           EFI_HANDLE controller) {
  if (protocol == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = FindHandle(handle);
  if (h == nullptr || !IsHandle(agent)) return EFI_INVALID_PARAMETER;
  if (controller != nullptr && !IsHandle(controller)) return EFI_INVALID_PARAMETER;
  Iface* itf = FindInterface(h, *protocol);
  if (itf == nullptr) return EFI_NOT_FOUND;
  auto& v = itf->opens;
  // Drops every record of this agent and controller, whatever its attributes or count, so one
  // close ends three equal opens. If nothing matches, remove_if returns the end and the list is
  // unchanged.
  auto it = std::remove_if(v.begin(), v.end(),
                           [&](const OpenEntry& o) { return o.agent == agent && o.controller == controller; });
  if (it == v.end()) return EFI_NOT_FOUND;
  v.erase(it, v.end());
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count) {
  if (protocol == nullptr || entries == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = FindHandle(handle);
  if (h == nullptr) return EFI_INVALID_PARAMETER;
  Iface* itf = FindInterface(h, *protocol);
  if (itf == nullptr) return EFI_NOT_FOUND;
  void* buf = nullptr;
  const size_t n = itf->opens.size();
  // The snapshot goes into pool memory that the caller has to free. Later opens and closes do not
  // change it.
  EFI_STATUS s = platform_.Memory().AllocatePool(EfiBootServicesData, n * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY),
                                                 &buf, MemoryServices::kSiteCallerBuffers);
  if (s != EFI_SUCCESS) return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY*>(buf);
  for (size_t i = 0; i < n; ++i)
    out[i] = {itf->opens[i].agent, itf->opens[i].controller, itf->opens[i].attributes, itf->opens[i].count};
  *entries = out;
  *count = n;
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) {
  if (buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  Handle* h = FindHandle(handle);
  if (h == nullptr || h->interfaces.empty()) return EFI_INVALID_PARAMETER;
  void* buf = nullptr;
  const size_t n = h->interfaces.size();
  if (platform_.Memory().AllocatePool(EfiBootServicesData, n * sizeof(EFI_GUID*), &buf,
                                      MemoryServices::kSiteCallerBuffers) != EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  auto* out = static_cast<EFI_GUID**>(buf);
  // The array belongs to the caller, but its elements point at the GUIDs inside the database
  // entries. Those are not freed when the protocol is uninstalled, so the pointers outlast the
  // interface.
  for (size_t i = 0; i < n; ++i) out[i] = &h->interfaces[i]->entry->guid;
  *buffer = out;
  *count = n;
  return EFI_SUCCESS;
}

// ---- Notification registrations ------------------------------------------------------

EFI_STATUS ProtocolDatabase::RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event,
                                                    VOID** registration) {
  if (protocol == nullptr || registration == nullptr || !platform_.Events().IsEvent(event))
    return EFI_INVALID_PARAMETER;
  if (platform_.Memory().ShouldFail(MemoryServices::kSiteInternal)) return EFI_OUT_OF_RESOURCES;
  Entry& e = GetEntry(*protocol);
  auto r = std::make_unique<Registration>();
  r->entry = &e;
  r->event = event;
  // As real firmware does, a new registration starts at the front of the protocol's
  // interface list: LocateHandle(ByRegisterNotify) and LocateProtocol with the key also
  // hand out the interfaces installed before the registration, one at a time.
  for (Iface* itf : e.interfaces) r->pending.push_back(itf);
  // The raw address doubles as the key handed to the caller. Later calls look it up in
  // registrations_ before using it, so an unknown key is recognised without being dereferenced.
  Registration* raw = r.get();
  registrations_[raw] = std::move(r);
  e.registrations.push_back(raw);
  *registration = raw;
  return EFI_SUCCESS;
}

// Drops all registrations tied to the event. Each one leaves its entry's list before the map
// erases it, otherwise the next Notify for that protocol would follow a freed pointer.
void ProtocolDatabase::UnregisterEvent(EFI_EVENT event) {
  for (auto it = registrations_.begin(); it != registrations_.end();) {
    Registration* r = it->second.get();
    if (r->event == event) {
      auto& regs = r->entry->registrations;
      regs.erase(std::remove(regs.begin(), regs.end(), r), regs.end());
      it = registrations_.erase(it);
    } else {
      ++it;
    }
  }
}

// Takes the oldest waiting interface off the queue, or returns null when none is left. Each queued
// interface is thus delivered once per registration.
ProtocolDatabase::Iface* ProtocolDatabase::NextForRegistration(Registration* r) {
  if (r->pending.empty()) return nullptr;
  Iface* itf = r->pending.front();
  r->pending.pop_front();
  return itf;
}

// ---- Locate --------------------------------------------------------------------------

std::vector<EFI_HANDLE> ProtocolDatabase::Search(UINT32 type, const EFI_GUID* protocol, Registration* reg) const {
  // Collects matches without consuming anything, so LocateHandle can still report a buffer that is
  // too small. A notify search yields at most one handle, the front of the queue. It needs a
  // non-null reg, and a protocol search a non-null GUID; LocateHandle ensures both.
  std::vector<EFI_HANDLE> out;
  if (type == AllHandles) return Handles();
  if (type == ByRegisterNotify) {
    if (!reg->pending.empty()) out.push_back(reg->pending.front()->handle);
    return out;
  }
  if (Entry* e = FindEntry(*protocol))
    for (Iface* itf : e->interfaces) out.push_back(itf->handle);
  return out;
}

EFI_STATUS ProtocolDatabase::LocateHandle(UINT32 search_type, const EFI_GUID* protocol, VOID* search_key,
                                          UINTN* buffer_size, EFI_HANDLE* buffer) {
  if (buffer_size == nullptr) return EFI_INVALID_PARAMETER;
  // A null buffer is allowed with a size of 0, which is how a caller asks for the needed size.
  if (*buffer_size > 0 && buffer == nullptr) return EFI_INVALID_PARAMETER;
  Registration* reg = nullptr;
  switch (search_type) {
    case AllHandles:
      break;
    case ByRegisterNotify: {
      auto it = registrations_.find(search_key);
      if (search_key == nullptr || it == registrations_.end()) return EFI_INVALID_PARAMETER;
      reg = it->second.get();
      break;
    }
    case ByProtocol:
      if (protocol == nullptr) return EFI_INVALID_PARAMETER;
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  std::vector<EFI_HANDLE> found = Search(search_type, protocol, reg);
  if (found.empty()) {
    *buffer_size = 0;
    return EFI_NOT_FOUND;
  }
  // Sizes are in bytes. With 8-byte handles, three matches need 24; a caller offering 16 gets
  // EFI_BUFFER_TOO_SMALL and 24 in *buffer_size.
  const UINTN needed = found.size() * sizeof(EFI_HANDLE);
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, found.data(), needed);
  *buffer_size = needed;
  // The queue advances only after the handle has been copied out, so a size query followed by the
  // real call sees the same interface.
  if (reg) NextForRegistration(reg);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateHandleBuffer(UINT32 search_type, const EFI_GUID* protocol, VOID* search_key,
                                                UINTN* count, EFI_HANDLE** buffer) {
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  UINTN size = 0;
  // The first pass has no room for any handle, so a match shows up as EFI_BUFFER_TOO_SMALL with
  // the size filled in. Other errors are passed on, and a notify search has not used up its queue
  // entry yet.
  EFI_STATUS s = LocateHandle(search_type, protocol, search_key, &size, nullptr);
  if (s != EFI_BUFFER_TOO_SMALL) return s == EFI_SUCCESS ? EFI_NOT_FOUND : s;
  void* buf = nullptr;
  if (platform_.Memory().AllocatePool(EfiBootServicesData, size, &buf, MemoryServices::kSiteCallerBuffers) !=
      EFI_SUCCESS)
    return EFI_OUT_OF_RESOURCES;
  // The second pass fills the buffer and, for a notify search, takes the interface off the queue.
  // If it fails, the pool block is given back and the caller's outputs stay at 0 and null.
  s = LocateHandle(search_type, protocol, search_key, &size, static_cast<EFI_HANDLE*>(buf));
  if (s != EFI_SUCCESS) {
    platform_.Memory().FreePool(buf);
    return s;
  }
  *buffer = static_cast<EFI_HANDLE*>(buf);
  *count = size / sizeof(EFI_HANDLE);
  return EFI_SUCCESS;
}

EFI_STATUS ProtocolDatabase::LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface) {
  if (protocol == nullptr || interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (registration == nullptr) {
    Entry* e = FindEntry(*protocol);
    // An entry can exist without interfaces, because registering a notification creates it and
    // uninstalling does not remove it.
    if (e == nullptr || e->interfaces.empty()) return EFI_NOT_FOUND;
    *interface = e->interfaces.front()->iface;
    return EFI_SUCCESS;
  }
  auto it = registrations_.find(registration);
  if (it == registrations_.end()) {
    platform_.RecordFault("LocateProtocol", "unknown registration key");
    return EFI_NOT_FOUND;
  }
  Registration* r = it->second.get();
  // A key registered for another protocol is refused before the queue is touched, so the mismatch
  // does not use up an interface.
  if (r->entry->guid != *protocol) return EFI_NOT_FOUND;
  Iface* itf = NextForRegistration(r);
  if (itf == nullptr) return EFI_NOT_FOUND;
  *interface = itf->iface;
  return EFI_SUCCESS;
}

// Finds the handle with the given protocol whose own device path is the longest prefix of
// *device_path. On success *device_path is moved to the first unmatched node, still inside the
// caller's path rather than a copy.
EFI_STATUS ProtocolDatabase::LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path,
                                              EFI_HANDLE* device) {
  if (protocol == nullptr || device_path == nullptr || *device_path == nullptr || device == nullptr)
    return EFI_INVALID_PARAMETER;
  // Only the first instance of the source is matched, and its end node is not counted, so a match
  // can never run past that instance.
  auto source_bytes = DevicePathInstanceBytes(*device_path);
  if (!source_bytes) return EFI_INVALID_PARAMETER;
  Entry* e = FindEntry(*protocol);
  if (e == nullptr) return EFI_NOT_FOUND;
  const auto* src = reinterpret_cast<const uint8_t*>(*device_path);
  // Optional rather than 0, because a path made of just an end node matches with 0 bytes and is
  // still a valid, if weakest, result.
  std::optional<size_t> best;
  EFI_HANDLE best_handle = nullptr;
  for (Iface* itf : e->interfaces) {
    auto* dp = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(InterfaceOn(itf->handle, gEfiDevicePathProtocolGuid));
    if (dp == nullptr) continue;
    auto size = DevicePathSize(dp);
    if (!size) continue;
    // Leaves the 4-byte end node out of the comparison, since a prefix need not end where the
    // source does: a 16-byte path is compared over 12 bytes.
    const size_t bytes = *size - sizeof(EFI_DEVICE_PATH_PROTOCOL);
    // The length test comes first so that memcmp reads no further than the source instance.
    if (bytes > *source_bytes || std::memcmp(src, dp, bytes) != 0) continue;
    // Two prefixes of equal length are the same bytes, so the paths are duplicates. This is
    // recorded as a fault and the handle found first is kept.
    if (best && bytes == *best) {
      platform_.RecordFault("LocateDevicePath", "two handles carry the same device path");
      continue;
    }
    if (!best || bytes > *best) {
      best = bytes;
      best_handle = itf->handle;
    }
  }
  if (!best) return EFI_NOT_FOUND;
  *device = best_handle;
  *device_path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(const_cast<uint8_t*>(src) + *best);
  return EFI_SUCCESS;
}

// ---- Connect / disconnect ------------------------------------------------------------

EFI_STATUS ProtocolDatabase::ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers,
                                               EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive) {
  if (!IsHandle(controller)) return EFI_INVALID_PARAMETER;
  // The status starts as EFI_NOT_FOUND, which is also the result when no handler is set, and is
  // what the log keeps if the handler unwinds instead of returning.
  ControllerCall call{true, controller, {}, remaining, recursive != 0, nullptr, nullptr, EFI_NOT_FOUND};
  if (drivers != nullptr)
    for (size_t i = 0; i < kMaxDriverList && drivers[i] != nullptr; ++i) call.drivers.push_back(drivers[i]);
  // The record is found again by index after the handler runs. The handler may itself connect or
  // disconnect controllers, which appends to the vector and can move its elements.
  const size_t index = controller_calls_.size();
  controller_calls_.push_back(call);
  EFI_STATUS s = controller_handler_ ? controller_handler_(call) : EFI_NOT_FOUND;
  controller_calls_[index].status = s;
  return s;
}

EFI_STATUS ProtocolDatabase::DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
  if (!IsHandle(controller)) return EFI_INVALID_PARAMETER;
  if (driver != nullptr && !IsHandle(driver)) return EFI_INVALID_PARAMETER;
  if (child != nullptr && !IsHandle(child)) return EFI_INVALID_PARAMETER;
  // Without a handler a disconnect counts as successful, unlike a connect, which then reports
  // EFI_NOT_FOUND. Driver and child may be null, but a non-null value must be a known handle.
  ControllerCall call{false, controller, {}, nullptr, false, driver, child, EFI_SUCCESS};
  const size_t index = controller_calls_.size();
  controller_calls_.push_back(call);
  EFI_STATUS s = controller_handler_ ? controller_handler_(call) : EFI_SUCCESS;
  controller_calls_[index].status = s;
  return s;
}

// ---- EFIAPI entries ------------------------------------------------------------------

namespace {

// The table entries are plain functions without a context argument, so each looks up the live
// platform at call time; Current() aborts if there is none.
ProtocolDatabase& Db() { return Platform::Current().Protocols(); }

SIM_ENUM_ARGS EFI_STATUS EFIAPI BsInstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol,
                                                           EFI_INTERFACE_TYPE type, VOID* interface) {
  return Db().InstallProtocolInterface(handle, protocol, static_cast<UINT32>(type), interface);
}
EFI_STATUS EFIAPI BsReinstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* p, VOID* o, VOID* n) {
  return Db().ReinstallProtocolInterface(h, p, o, n);
}
EFI_STATUS EFIAPI BsUninstallProtocolInterface(EFI_HANDLE h, const EFI_GUID* p, VOID* i) {
  return Db().UninstallProtocolInterface(h, p, i);
}
EFI_STATUS EFIAPI BsHandleProtocol(EFI_HANDLE h, const EFI_GUID* p, VOID** i) { return Db().HandleProtocol(h, p, i); }
EFI_STATUS EFIAPI BsRegisterProtocolNotify(const EFI_GUID* p, EFI_EVENT e, VOID** r) {
  return Db().RegisterProtocolNotify(p, e, r);
}
SIM_ENUM_ARGS EFI_STATUS EFIAPI BsLocateHandle(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* p, VOID* k, UINTN* size,
                                               EFI_HANDLE* buf) {
  return Db().LocateHandle(static_cast<UINT32>(t), p, k, size, buf);
}
EFI_STATUS EFIAPI BsLocateDevicePath(const EFI_GUID* p, EFI_DEVICE_PATH_PROTOCOL** dp, EFI_HANDLE* d) {
  return Db().LocateDevicePath(p, dp, d);
}
EFI_STATUS EFIAPI BsConnectController(EFI_HANDLE c, EFI_HANDLE* d, EFI_DEVICE_PATH_PROTOCOL* r, BOOLEAN rec) {
  return Db().ConnectController(c, d, r, rec);
}
EFI_STATUS EFIAPI BsDisconnectController(EFI_HANDLE c, EFI_HANDLE d, EFI_HANDLE ch) {
  return Db().DisconnectController(c, d, ch);
}
EFI_STATUS EFIAPI BsOpenProtocol(EFI_HANDLE h, const EFI_GUID* p, VOID** i, EFI_HANDLE a, EFI_HANDLE c, UINT32 at) {
  return Db().OpenProtocol(h, p, i, a, c, at);
}
EFI_STATUS EFIAPI BsCloseProtocol(EFI_HANDLE h, const EFI_GUID* p, EFI_HANDLE a, EFI_HANDLE c) {
  return Db().CloseProtocol(h, p, a, c);
}
EFI_STATUS EFIAPI BsOpenProtocolInformation(EFI_HANDLE h, const EFI_GUID* p, EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** e,
                                            UINTN* n) {
  return Db().OpenProtocolInformation(h, p, e, n);
}
EFI_STATUS EFIAPI BsProtocolsPerHandle(EFI_HANDLE h, EFI_GUID*** b, UINTN* n) {
  return Db().ProtocolsPerHandle(h, b, n);
}
SIM_ENUM_ARGS EFI_STATUS EFIAPI BsLocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE t, const EFI_GUID* p, VOID* k, UINTN* n,
                                                     EFI_HANDLE** b) {
  return Db().LocateHandleBuffer(static_cast<UINT32>(t), p, k, n, b);
}
EFI_STATUS EFIAPI BsLocateProtocol(const EFI_GUID* p, VOID* r, VOID** i) { return Db().LocateProtocol(p, r, i); }

// (GUID pointer, interface) pairs up to a NULL GUID pointer; nullopt when the list runs
// on without a terminator.
using Pairs = std::vector<std::pair<const EFI_GUID*, VOID*>>;

// Reads the pairs; false when no terminator comes within kMaxVarArgPairs.
bool ReadPairs(__builtin_ms_va_list& ap, Pairs& pairs) {
  // The GUID is read first and its interface only if the GUID is not null, so nothing after the
  // terminator is touched. After 1024 pairs the loop gives up without looking for a terminator.
  while (pairs.size() < kMaxVarArgPairs) {
    auto* g = __builtin_va_arg(ap, const EFI_GUID*);
    if (g == nullptr) return true;
    VOID* i = __builtin_va_arg(ap, VOID*);
    pairs.emplace_back(g, i);
  }
  return false;
}

EFI_STATUS EFIAPI BsInstallMultipleProtocolInterfaces(EFI_HANDLE* handle, ...) {
  // EFIAPI functions use the Microsoft calling convention, so their variable arguments need the
  // ms_va builtins; the ordinary va_list of a System V target has a different layout.
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  Pairs pairs;
  const bool terminated = ReadPairs(ap, pairs);
  __builtin_ms_va_end(ap);
  // An unterminated list is rejected before the database is called, so none of the pairs already
  // read is installed.
  if (!terminated) return EFI_INVALID_PARAMETER;
  return Db().InstallMultipleProtocolInterfaces(handle, pairs);
}

EFI_STATUS EFIAPI BsUninstallMultipleProtocolInterfaces(EFI_HANDLE handle, ...) {
  __builtin_ms_va_list ap;
  __builtin_ms_va_start(ap, handle);
  Pairs pairs;
  const bool terminated = ReadPairs(ap, pairs);
  __builtin_ms_va_end(ap);
  if (!terminated) return EFI_INVALID_PARAMETER;
  return Db().UninstallMultipleProtocolInterfaces(handle, pairs);
}

}  // namespace

// Fills in just the handle and protocol slots of the boot services table. The table's CRC32 is not
// updated here, so it has to be computed after this call.
void ProtocolDatabase::FillTable(EFI_BOOT_SERVICES& bs) {
  bs.InstallProtocolInterface = BsInstallProtocolInterface;
  bs.ReinstallProtocolInterface = BsReinstallProtocolInterface;
  bs.UninstallProtocolInterface = BsUninstallProtocolInterface;
  bs.HandleProtocol = BsHandleProtocol;
  bs.RegisterProtocolNotify = BsRegisterProtocolNotify;
  bs.LocateHandle = BsLocateHandle;
  bs.LocateDevicePath = BsLocateDevicePath;
  bs.ConnectController = BsConnectController;
  bs.DisconnectController = BsDisconnectController;
  bs.OpenProtocol = BsOpenProtocol;
  bs.CloseProtocol = BsCloseProtocol;
  bs.OpenProtocolInformation = BsOpenProtocolInformation;
  bs.ProtocolsPerHandle = BsProtocolsPerHandle;
  bs.LocateHandleBuffer = BsLocateHandleBuffer;
  bs.LocateProtocol = BsLocateProtocol;
  bs.InstallMultipleProtocolInterfaces = BsInstallMultipleProtocolInterfaces;
  bs.UninstallMultipleProtocolInterfaces = BsUninstallMultipleProtocolInterfaces;
}

}  // namespace sim
