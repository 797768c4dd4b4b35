/*
 * Models graphics outputs, text outputs and keyboards as protocol instances backed by ordinary C++
 * objects. An Add method fills in a device, publishes its protocol through Install and keeps the
 * object in a vector; later calls from drivers enter the static callbacks, which get from the
 * protocol pointer back to the object through the self pointer stored beside it. Mode, attribute
 * and toggle-state changes are also written to one shared log in call order. Each installation is
 * remembered so that the destructor can undo it.
 */
#include "sim/services/consoles/Consoles.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {
namespace {

// One template gives a refusing function for each signature, so the calling convention and the
// parameter list match the slot it fills.
template <typename... A>
EFI_STATUS EFIAPI Unsupported(A...) {
  return EFI_UNSUPPORTED;
}
// The argument types are deduced from the member itself, so a call needs to name only the slot.
template <typename... A>
void Refuse(EFI_STATUS(EFIAPI*& member)(A...)) {
  member = &Unsupported<A...>;
}

// The USB I/O interface of a modelled keyboard: every member refuses.
struct UsbIoStandIn {
  // The protocol has no initialiser here, so a slot without its own Refuse line would hold an
  // indeterminate pointer.
  EFI_USB_IO_PROTOCOL protocol;
  UsbIoStandIn() {
    Refuse(protocol.UsbControlTransfer);
    Refuse(protocol.UsbBulkTransfer);
    Refuse(protocol.UsbAsyncInterruptTransfer);
    Refuse(protocol.UsbSyncInterruptTransfer);
    Refuse(protocol.UsbIsochronousTransfer);
    Refuse(protocol.UsbAsyncIsochronousTransfer);
    Refuse(protocol.UsbGetDeviceDescriptor);
    Refuse(protocol.UsbGetConfigDescriptor);
    Refuse(protocol.UsbGetInterfaceDescriptor);
    Refuse(protocol.UsbGetEndpointDescriptor);
    Refuse(protocol.UsbGetStringDescriptor);
    Refuse(protocol.UsbGetSupportedLanguages);
    Refuse(protocol.UsbPortReset);
  }
};

}  // namespace

// ---- GraphicsOutput --------------------------------------------------------------------

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION GraphicsOutput::InfoOf(UINT32 mode) const {
  // The mode indexes sizes_ without a check; every caller has to test the range first.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info{};
  info.Version = 0;
  info.HorizontalResolution = sizes_[mode].width;
  info.VerticalResolution = sizes_[mode].height;
  info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
  // Scan lines carry no padding: a 1024 by 768 mode reports 1024 pixels per line.
  info.PixelsPerScanLine = sizes_[mode].width;
  return info;
}

EFI_STATUS EFIAPI GraphicsOutput::QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber,
                                            UINTN* SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info) {
  if (This == nullptr || SizeOfInfo == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  // The protocol is the first member of Interface, so its address is also the address of the
  // Interface that holds self. Moving the member would break this cast in every callback.
  auto* self = reinterpret_cast<Interface*>(This)->self;
  // Only the range counts here: a mode marked as failing for SetMode can still be queried.
  if (ModeNumber >= self->sizes_.size()) return EFI_INVALID_PARAMETER;
  VOID* out = nullptr;
  if (EFI_ERROR(self->owner_->platform_.BootServices()->AllocatePool(
          EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), &out))) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Info and SizeOfInfo are written only after the allocation has succeeded, so on an error the
  // caller's variables keep their values.
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = self->InfoOf(ModeNumber);
  std::memcpy(out, &info, sizeof info);
  *Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION*>(out);
  *SizeOfInfo = sizeof info;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsOutput::SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  auto* self = reinterpret_cast<Interface*>(This)->self;
  EFI_STATUS status = EFI_SUCCESS;
  // A refused mode leaves mode_ and info_ as they were, so the previous mode stays current.
  if (ModeNumber >= self->sizes_.size() ||
      std::find(self->failing_.begin(), self->failing_.end(), ModeNumber) != self->failing_.end()) {
    status = EFI_UNSUPPORTED;
  } else {
    self->mode_.Mode = ModeNumber;
    // The information is overwritten in place because mode_.Info points at info_; a driver that
    // kept the pointer sees the new resolution.
    self->info_ = self->InfoOf(ModeNumber);
  }
  // Refused calls are logged too, with their status. Only a null This returns before this point.
  self->owner_->Record(self->name_, "SetMode", ModeNumber, status);
  return status;
}

// Accepts any operation without looking at the buffer or the coordinates, and keeps no pixels.
EFI_STATUS EFIAPI GraphicsOutput::Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                                      EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN,
                                      UINTN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
}

// ---- TextOutput ------------------------------------------------------------------------

TextOutput* TextOutput::From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  // Maps the protocol pointer back to its object for the text callbacks; null stays null, which
  // they report as EFI_INVALID_PARAMETER.
  return This == nullptr ? nullptr : reinterpret_cast<Interface*>(This)->self;
}

EFI_STATUS EFIAPI TextOutput::Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN) {
  return From(This) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI TextOutput::OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  TextOutput* self = From(This);
  if (self == nullptr || String == nullptr) return EFI_INVALID_PARAMETER;
  // The string must be null-terminated. Text from successive calls is joined without a separator,
  // and the cursor position in mode_ does not move.
  self->text_ += String;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String) {
  return (From(This) && String) ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI TextOutput::QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns,
                                        UINTN* Rows) {
  TextOutput* self = From(This);
  if (self == nullptr || Columns == nullptr || Rows == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= self->sizes_.size()) return EFI_UNSUPPORTED;
  *Columns = self->sizes_[ModeNumber].columns;
  *Rows = self->sizes_[ModeNumber].rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Starts out as a refusal, so that a mode past the list changes nothing but is still recorded.
  EFI_STATUS status = EFI_UNSUPPORTED;
  if (ModeNumber < self->sizes_.size()) {
    self->mode_.Mode = (INT32)ModeNumber;
    // A mode change homes the cursor; the collected text is kept.
    self->mode_.CursorColumn = 0;
    self->mode_.CursorRow = 0;
    status = EFI_SUCCESS;
  }
  self->owner_->Record(self->name_, "SetMode", ModeNumber, status);
  return status;
}

EFI_STATUS EFIAPI TextOutput::SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Foreground in bits 0-3, background in bits 4-6.
  EFI_STATUS status = Attribute > 0x7F ? EFI_UNSUPPORTED : EFI_SUCCESS;
  // For example, 0x1F is stored as foreground 15 on background 1, while 0x80 is refused and the
  // old attribute stays.
  if (!EFI_ERROR(status)) self->mode_.Attribute = (INT32)Attribute;
  self->owner_->Record(self->name_, "SetAttribute", Attribute, status);
  return status;
}

// Only homes the cursor. The text collected so far stays readable through Text, and the call is
// not logged.
EFI_STATUS EFIAPI TextOutput::ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->mode_.CursorColumn = 0;
  self->mode_.CursorRow = 0;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // The current mode is a valid index because AddTextOutput and SetMode both check it before
  // storing it.
  const ModeSize& size = self->sizes_[(size_t)self->mode_.Mode];
  // Positions count from zero: an 80 by 25 mode accepts column 79 and row 24 but refuses column
  // 80.
  if (Column >= size.columns || Row >= size.rows) return EFI_UNSUPPORTED;
  self->mode_.CursorColumn = (INT32)Column;
  self->mode_.CursorRow = (INT32)Row;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI TextOutput::EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible) {
  TextOutput* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  self->mode_.CursorVisible = Visible;
  return EFI_SUCCESS;
}

// ---- Keyboard --------------------------------------------------------------------------

Keyboard* Keyboard::From(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This) {
  return This == nullptr ? nullptr : reinterpret_cast<Interface*>(This)->self;
}

EFI_STATUS EFIAPI Keyboard::Reset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, BOOLEAN) {
  Keyboard* self = From(This);
  if (self == nullptr) return EFI_INVALID_PARAMETER;
  // Drops the waiting key only; the toggle state and the call records survive a reset.
  self->config_.waiting_key.reset();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Keyboard::ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData) {
  Keyboard* self = From(This);
  if (self == nullptr || KeyData == nullptr) return EFI_INVALID_PARAMETER;
  // Counts polls that find no key as well, but not calls with a null argument.
  ++self->reads_;
  if (self->config_.waiting_key) {
    KeyData->Key = *self->config_.waiting_key;
    KeyData->KeyState.KeyShiftState = 0;
    KeyData->KeyState.KeyToggleState = self->config_.toggle_state;
    // There is a single key slot, so a second PressKey before this read replaces the first key.
    self->config_.waiting_key.reset();
    return EFI_SUCCESS;
  }
  if (self->config_.report_state_without_key) {
    // The status is still EFI_NOT_READY: the zeroed key goes with a valid toggle state, so a
    // caller can learn the state without a key press.
    KeyData->Key = {0, 0};
    KeyData->KeyState.KeyShiftState = 0;
    KeyData->KeyState.KeyToggleState = self->config_.toggle_state;
  }
  return EFI_NOT_READY;
}

EFI_STATUS EFIAPI Keyboard::SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_TOGGLE_STATE* State) {
  Keyboard* self = From(This);
  if (self == nullptr || State == nullptr) return EFI_INVALID_PARAMETER;
  // The value is stored unchecked. set_state_ keeps the history of this keyboard, while the shared
  // log places the call among those of the other devices.
  self->set_state_.push_back(*State);
  self->config_.toggle_state = *State;
  self->owner_->Record(self->name_, "SetState", *State, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Keyboard::RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA*,
                                              EFI_KEY_NOTIFY_FUNCTION, VOID** NotifyHandle) {
  return EFI_UNSUPPORTED;
}

// RegisterKeyNotify never hands out a handle, so no handle passed here can be valid.
EFI_STATUS EFIAPI Keyboard::UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, VOID*) {
  return EFI_INVALID_PARAMETER;
}

// ---- Consoles --------------------------------------------------------------------------

Consoles::Consoles(Platform& platform) : platform_(platform) {}

Consoles::~Consoles() {
  // Touches the protocol database only while this platform is still the current one. Going
  // backwards removes the newest interface first, for instance a USB keyboard's text input before
  // its USB I/O. The device objects outlive this loop because members are destroyed after the
  // destructor body.
  if (Platform::CurrentOrNull() == &platform_) {
    for (auto it = installed_.rbegin(); it != installed_.rend(); ++it) {
      platform_.Protocols().UninstallProtocolInterface(it->handle, it->guid, it->iface);
    }
  }
  // The type is local to this source file, hence the void pointers; the cast back is needed for a
  // correct delete.
  for (void* p : usb_io_) delete static_cast<UsbIoStandIn*>(p);
}

EFI_HANDLE Consoles::Install(EFI_HANDLE handle, const EFI_GUID& guid, void* iface) {
  // A null handle is replaced with the newly created one through the address of the local
  // parameter, which is why the result is returned.
  EFI_STATUS status = platform_.Protocols().InstallProtocolInterface(&handle, &guid, EFI_NATIVE_INTERFACE, iface);
  if (EFI_ERROR(status)) throw std::runtime_error("console model: protocol installation failed");
  // Only the GUID's address is kept, so callers must pass an object that lives at least as long as
  // this one, such as the global protocol GUIDs.
  installed_.push_back({handle, &guid, iface});
  return handle;
}

GraphicsOutput& Consoles::AddGraphicsOutput(std::vector<GraphicsOutput::ModeSize> modes, UINT32 current,
                                            EFI_HANDLE handle) {
  if (modes.empty() || current >= modes.size()) throw std::invalid_argument("graphics output: bad mode list");
  // The protocol, mode_.Info and self hold addresses inside the object. It therefore lives on the
  // heap, where growth of the vector moves only the owning pointer.
  auto gop = std::make_unique<GraphicsOutput>();
  gop->owner_ = this;
  // The number is taken before the object is added, so the first output is gop0.
  gop->name_ = "gop" + std::to_string(gops_.size());
  gop->sizes_ = std::move(modes);
  gop->info_ = gop->InfoOf(current);
  gop->mode_.MaxMode = (UINT32)gop->sizes_.size();
  gop->mode_.Mode = current;
  gop->mode_.Info = &gop->info_;
  gop->mode_.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  gop->iface_.protocol = {GraphicsOutput::QueryMode, GraphicsOutput::SetMode, GraphicsOutput::Blt, &gop->mode_};
  gop->iface_.self = gop.get();
  // Installed before being stored: if Install throws, the object is freed and no record of it
  // remains.
  gop->handle_ = Install(handle, gEfiGraphicsOutputProtocolGuid, &gop->iface_.protocol);
  gops_.push_back(std::move(gop));
  return *gops_.back();
}

TextOutput& Consoles::AddTextOutput(std::vector<TextOutput::ModeSize> modes, INT32 current, INT32 attribute,
                                    EFI_HANDLE handle) {
  // The sign is tested before the cast, which would turn a negative mode into a huge index.
  if (modes.empty() || current < 0 || (size_t)current >= modes.size()) {
    throw std::invalid_argument("text output: bad mode list");
  }
  auto text = std::make_unique<TextOutput>();
  text->owner_ = this;
  text->name_ = "text" + std::to_string(texts_.size());
  text->sizes_ = std::move(modes);
  text->mode_.MaxMode = (INT32)text->sizes_.size();
  text->mode_.Mode = current;
  text->mode_.Attribute = attribute;
  text->mode_.CursorVisible = TRUE;
  text->iface_.protocol = {TextOutput::Reset,       TextOutput::OutputString,      TextOutput::TestString,
                           TextOutput::QueryMode,   TextOutput::SetMode,           TextOutput::SetAttribute,
                           TextOutput::ClearScreen, TextOutput::SetCursorPosition, TextOutput::EnableCursor,
                           &text->mode_};
  text->iface_.self = text.get();
  text->handle_ = Install(handle, gEfiSimpleTextOutProtocolGuid, &text->iface_.protocol);
  texts_.push_back(std::move(text));
  return *texts_.back();
}

void Consoles::MakeConsoleOut(GraphicsOutput& gop, TextOutput& text) {
  if (text.handle_ != gop.handle_) {
    // Move the text output onto the graphics output's handle.
    for (auto it = installed_.begin(); it != installed_.end(); ++it) {
      if (it->iface == &text.iface_.protocol) {
        platform_.Protocols().UninstallProtocolInterface(it->handle, it->guid, it->iface);
        // Erasing invalidates the iterator, so the loop has to end right after it.
        installed_.erase(it);
        break;
      }
    }
    // Install adds a fresh record with the new handle, so the destructor later uninstalls from the
    // right place.
    text.handle_ = Install(gop.handle_, gEfiSimpleTextOutProtocolGuid, &text.iface_.protocol);
  }
  EFI_SYSTEM_TABLE* st = platform_.SystemTable();
  st->ConsoleOutHandle = gop.handle_;
  st->ConOut = text.Protocol();
  // The checksums cover the fields just changed, so this has to come last.
  platform_.UpdateTableCrcs();
}

Keyboard& Consoles::AddKeyboard(const KeyboardConfig& config) {
  auto kbd = std::make_unique<Keyboard>();
  kbd->owner_ = this;
  kbd->name_ = "kbd" + std::to_string(keyboards_.size());
  kbd->config_ = config;
  kbd->iface_.protocol = {Keyboard::Reset,    Keyboard::ReadKeyStrokeEx,   nullptr,
                          Keyboard::SetState, Keyboard::RegisterKeyNotify, Keyboard::UnregisterKeyNotify};
  kbd->iface_.self = kbd.get();
  EFI_HANDLE handle = nullptr;
  if (config.usb) {
    auto* usb = new UsbIoStandIn;
    // Stored before installation, so the destructor frees it even when Install throws.
    usb_io_.push_back(usb);
    handle = Install(nullptr, gEfiUsbIoProtocolGuid, &usb->protocol);
  }
  // With USB the handle already carries the USB I/O protocol and gains a second one; otherwise it
  // is still null and a new handle is made.
  kbd->handle_ = Install(handle, gEfiSimpleTextInputExProtocolGuid, &kbd->iface_.protocol);
  keyboards_.push_back(std::move(kbd));
  return *keyboards_.back();
}

}  // namespace sim
