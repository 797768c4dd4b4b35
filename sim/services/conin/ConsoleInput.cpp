/*
 * Hands scripted keys to drivers through a simple text input protocol. Press appends to a queue,
 * ReadKeyStroke takes from its front and Reset empties it. The static callbacks reach the queue
 * through the owner pointer kept beside the protocol in Instance.
 */
#include "sim/services/conin/ConsoleInput.h"

namespace sim {

ConsoleInput::ConsoleInput(Platform& platform) : platform_(platform) {
  instance_ = static_cast<Instance*>(platform.Memory().AllocateInternal(EfiBootServicesData, sizeof(Instance)));
  instance_->owner = this;
  instance_->protocol.Reset = Reset;
  instance_->protocol.ReadKeyStroke = ReadKeyStroke;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  // The event is created before installation because WaitForKey is part of the interface being
  // published.
  bs->CreateEvent(EVT_NOTIFY_WAIT, TPL_NOTIFY, WaitForKeyNotify, instance_, &instance_->protocol.WaitForKey);
  bs->InstallProtocolInterface(&handle_, &gEfiSimpleTextInProtocolGuid, EFI_NATIVE_INTERFACE, &instance_->protocol);
  EFI_SYSTEM_TABLE* st = platform.SystemTable();
  st->ConsoleInHandle = handle_;
  st->ConIn = &instance_->protocol;
  platform.UpdateTableCrcs();
}

// The instance is not freed here, so a caller still holding it gets EFI_DEVICE_ERROR instead of
// reaching a destroyed queue.
ConsoleInput::~ConsoleInput() { instance_->owner = nullptr; }

void ConsoleInput::Press(CHAR16 unicode, UINT16 scan) { keys_.push_back(EFI_INPUT_KEY{scan, unicode}); }

EFI_STATUS EFIAPI ConsoleInput::Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN) {
  // The cast relies on protocol being Instance's first member.
  auto* self = reinterpret_cast<Instance*>(This)->owner;
  if (self == nullptr) return EFI_DEVICE_ERROR;
  self->keys_.clear();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleInput::ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key) {
  auto* self = reinterpret_cast<Instance*>(This)->owner;
  if (self == nullptr) return EFI_DEVICE_ERROR;
  if (Key == nullptr) return EFI_INVALID_PARAMETER;
  if (self->keys_.empty()) return EFI_NOT_READY;
  *Key = self->keys_.front();
  self->keys_.pop_front();
  ++self->read_;
  return EFI_SUCCESS;
}

VOID EFIAPI ConsoleInput::WaitForKeyNotify(EFI_EVENT Event, VOID* Context) {
  auto* self = static_cast<Instance*>(Context)->owner;
  if (self != nullptr && !self->keys_.empty()) self->platform_.BootServices()->SignalEvent(Event);
}

}  // namespace sim
