// The handle and protocol database.
//
// Handles are opaque pointers to records of this database; a handle exists while it
// carries at least one protocol (the core image handle is the one permanent handle).
// LocateHandle(AllHandles) lists handles in creation order, ByProtocol in the order the
// interfaces were installed (a reinstalled interface moves to the end).
//
// A RegisterProtocolNotify registration remembers every interface installed or
// reinstalled after it was made; LocateHandle(ByRegisterNotify) and LocateProtocol with
// the registration hand them out one at a time, oldest first, then report EFI_NOT_FOUND.
//
// Installing raises the TPL to TPL_NOTIFY for the duration, so notifications of the
// registrations run when the installation is complete.
//
// Connect/DisconnectController have no driver model behind them yet: each call is
// recorded, and a handler set by the scenario decides the status.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "uefi/SystemTable.h"

namespace sim {

class Platform;

// Device-path helpers for the host side. Sizes include the end node; a malformed path
// (a node shorter than its header, or no end node within `limit` bytes) gives nullopt.
std::optional<size_t> DevicePathSize(const EFI_DEVICE_PATH_PROTOCOL* dp, size_t limit = 0x10000);
// Bytes of the first instance, without its end node (an end-instance or end-entire node).
std::optional<size_t> DevicePathInstanceBytes(const EFI_DEVICE_PATH_PROTOCOL* dp, size_t limit = 0x10000);

class ProtocolDatabase {
 public:
  struct ControllerCall {
    bool connect;
    EFI_HANDLE controller;
    std::vector<EFI_HANDLE> drivers;  // ConnectController: the DriverImageHandle list
    const EFI_DEVICE_PATH_PROTOCOL* remaining;
    bool recursive;
    EFI_HANDLE driver;  // DisconnectController
    EFI_HANDLE child;
    EFI_STATUS status;
  };
  using ControllerHandler = std::function<EFI_STATUS(const ControllerCall&)>;

  explicit ProtocolDatabase(Platform& platform);
  ~ProtocolDatabase();

  EFI_STATUS InstallProtocolInterface(EFI_HANDLE* handle, const EFI_GUID* protocol, UINT32 interface_type,
                                      VOID* interface);
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE* handle,
                                               const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* interface);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE handle,
                                                 const std::vector<std::pair<const EFI_GUID*, VOID*>>& pairs);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE handle, const EFI_GUID* protocol, VOID* old_interface,
                                        VOID* new_interface);
  EFI_STATUS HandleProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface);
  EFI_STATUS OpenProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface, EFI_HANDLE agent,
                          EFI_HANDLE controller, UINT32 attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent, EFI_HANDLE controller);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE handle, const EFI_GUID* protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY** entries, UINTN* count);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count);
  EFI_STATUS RegisterProtocolNotify(const EFI_GUID* protocol, EFI_EVENT event, VOID** registration);
  EFI_STATUS LocateHandle(UINT32 search_type, const EFI_GUID* protocol, VOID* search_key, UINTN* buffer_size,
                          EFI_HANDLE* buffer);
  EFI_STATUS LocateHandleBuffer(UINT32 search_type, const EFI_GUID* protocol, VOID* search_key, UINTN* count,
                                EFI_HANDLE** buffer);
  EFI_STATUS LocateProtocol(const EFI_GUID* protocol, VOID* registration, VOID** interface);
  EFI_STATUS LocateDevicePath(const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** device_path, EFI_HANDLE* device);
  EFI_STATUS ConnectController(EFI_HANDLE controller, EFI_HANDLE* drivers, EFI_DEVICE_PATH_PROTOCOL* remaining,
                               BOOLEAN recursive);
  EFI_STATUS DisconnectController(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);

  // Platform side.
  bool IsHandle(EFI_HANDLE handle) const;
  EFI_HANDLE CreatePermanentHandle();
  void UnregisterEvent(EFI_EVENT event);  // CloseEvent drops the event's registrations
  std::vector<EFI_HANDLE> Handles() const;
  void* InterfaceOn(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  size_t OpenEntries(EFI_HANDLE handle, const EFI_GUID& protocol) const;
  const std::vector<ControllerCall>& ControllerCalls() const { return controller_calls_; }
  void ClearControllerCalls() { controller_calls_.clear(); }
  void SetControllerHandler(ControllerHandler h) { controller_handler_ = std::move(h); }

  static void FillTable(EFI_BOOT_SERVICES& bs);

 private:
  struct Handle;
  struct Entry;
  struct OpenEntry {
    EFI_HANDLE agent;
    EFI_HANDLE controller;
    UINT32 attributes;
    UINT32 count;
  };
  struct Iface {
    Entry* entry;
    Handle* handle;
    void* iface;
    std::vector<OpenEntry> opens;
  };
  struct Handle {
    std::vector<std::unique_ptr<Iface>> interfaces;
    bool permanent = false;
    unsigned pins = 0;  // kept alive while a multiple-uninstall is undone
  };
  struct Registration {
    Entry* entry;
    EFI_EVENT event;
    std::deque<Iface*> pending;
  };
  struct Entry {
    EFI_GUID guid;
    std::vector<Iface*> interfaces;  // installation order
    std::vector<Registration*> registrations;
  };

  class TplGuard;

  Handle* FindHandle(EFI_HANDLE h) const;
  Entry* FindEntry(const EFI_GUID& g) const;
  Entry& GetEntry(const EFI_GUID& g);
  Iface* FindInterface(Handle* h, const EFI_GUID& g) const;
  void Notify(Iface* itf);
  EFI_STATUS InstallOne(EFI_HANDLE* handle, const EFI_GUID& protocol, void* iface);
  EFI_STATUS UninstallOne(Handle* h, const EFI_GUID& protocol, void* iface);
  void RemoveInterface(Iface* itf);
  void MaybeDeleteHandle(Handle* h);
  Iface* NextForRegistration(Registration* r);
  std::vector<EFI_HANDLE> Search(UINT32 type, const EFI_GUID* protocol, Registration* reg) const;

  Platform& platform_;
  std::map<EFI_HANDLE, std::unique_ptr<Handle>> handles_;
  std::vector<Handle*> handle_order_;
  std::map<std::array<uint8_t, 16>, std::unique_ptr<Entry>> entries_;
  std::map<void*, std::unique_ptr<Registration>> registrations_;
  std::vector<ControllerCall> controller_calls_;
  ControllerHandler controller_handler_;
};

}  // namespace sim
