// Console devices of the virtual platform: graphics outputs with a mode list, simple
// text outputs with modes and attributes, the console-output handle carrying both (set
// as the system table's ConsoleOutHandle/ConOut), and keyboards with the extended simple
// text input protocol, optionally on USB (with a USB I/O protocol on the same handle).
//
//   sim::Consoles consoles(platform);
//   auto& gop  = consoles.AddGraphicsOutput({{1024, 768}, {800, 600}}, 0);
//   auto& text = consoles.AddTextOutput({{80, 25}, {80, 50}, {100, 31}}, 0);
//   consoles.MakeConsoleOut(gop, text);          // same handle; sets gST->ConsoleOutHandle
//   auto& kbd  = consoles.AddKeyboard({.usb = true, .toggle_state = 0x82});
//   consoles.Log();                              // ordered record of mode/attribute/state calls
//
// GraphicsOutput: QueryMode hands out a pool copy of the mode information (the caller
// frees it), EFI_INVALID_PARAMETER for a mode past MaxMode; SetMode of a listed mode makes
// it current (Mode->Mode, Mode->Info), EFI_UNSUPPORTED otherwise or when the mode is
// marked failing. TextOutput: QueryMode gives columns and rows of a listed mode
// (EFI_UNSUPPORTED otherwise); SetMode and SetAttribute update Mode; OutputString
// collects the text. Keyboard: ReadKeyStrokeEx consumes a waiting key and returns
// EFI_SUCCESS, else EFI_NOT_READY; either way it reports the toggle state (unless
// report_state_without_key is false and no key waits: then KeyData is left untouched);
// SetState records the value and makes it the reported state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/dxe/Platform.h"
#include "uefi/Protocol/GraphicsOutput.h"
#include "uefi/Protocol/SimpleTextInEx.h"
#include "uefi/Protocol/SimpleTextOut.h"
#include "uefi/Protocol/UsbIo.h"

namespace sim {

class Consoles;

struct ConsoleEvent {
  std::string device;  // "gop0", "text0", "kbd1", ...
  std::string call;    // "SetMode", "SetAttribute", "SetState"
  UINT64 value;
  EFI_STATUS status;
  EFI_TPL tpl;  // the TPL the caller ran at
};

class GraphicsOutput {
 public:
  struct ModeSize {
    UINT32 width, height;
  };
  EFI_GRAPHICS_OUTPUT_PROTOCOL* Protocol() { return &iface_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  UINT32 CurrentMode() const { return mode_.Mode; }
  ModeSize CurrentSize() const { return sizes_[mode_.Mode]; }
  void FailSetMode(UINT32 mode) { failing_.push_back(mode); }

 private:
  friend class Consoles;
  struct Interface {
    EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
    GraphicsOutput* self;
  };
  static EFI_STATUS EFIAPI QueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber, UINTN* SizeOfInfo,
                                     EFI_GRAPHICS_OUTPUT_MODE_INFORMATION** Info);
  static EFI_STATUS EFIAPI SetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, UINT32 ModeNumber);
  static EFI_STATUS EFIAPI Blt(EFI_GRAPHICS_OUTPUT_PROTOCOL* This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL*,
                               EFI_GRAPHICS_OUTPUT_BLT_OPERATION, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION InfoOf(UINT32 mode) const;

  Consoles* owner_ = nullptr;
  std::string name_;
  std::vector<ModeSize> sizes_;
  std::vector<UINT32> failing_;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info_{};
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode_{};
  Interface iface_{};
  EFI_HANDLE handle_ = nullptr;
};

class TextOutput {
 public:
  struct ModeSize {
    UINTN columns, rows;
  };
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* Protocol() { return &iface_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  INT32 CurrentMode() const { return mode_.Mode; }
  INT32 Attribute() const { return mode_.Attribute; }
  const std::u16string& Text() const { return text_; }

 private:
  friend class Consoles;
  struct Interface {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL protocol;
    TextOutput* self;
  };
  static TextOutput* From(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN);
  static EFI_STATUS EFIAPI OutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  static EFI_STATUS EFIAPI TestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, const CHAR16* String);
  static EFI_STATUS EFIAPI QueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber, UINTN* Columns,
                                     UINTN* Rows);
  static EFI_STATUS EFIAPI SetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN ModeNumber);
  static EFI_STATUS EFIAPI SetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Attribute);
  static EFI_STATUS EFIAPI ClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This);
  static EFI_STATUS EFIAPI SetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, UINTN Column, UINTN Row);
  static EFI_STATUS EFIAPI EnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* This, BOOLEAN Visible);

  Consoles* owner_ = nullptr;
  std::string name_;
  std::vector<ModeSize> sizes_;
  SIMPLE_TEXT_OUTPUT_MODE mode_{};
  std::u16string text_;
  Interface iface_{};
  EFI_HANDLE handle_ = nullptr;
};

struct KeyboardConfig {
  bool usb = false;
  EFI_KEY_TOGGLE_STATE toggle_state = EFI_TOGGLE_STATE_VALID;
  std::optional<EFI_INPUT_KEY> waiting_key;
  bool report_state_without_key = true;
};

class Keyboard {
 public:
  EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* Protocol() { return &iface_.protocol; }
  EFI_HANDLE Handle() const { return handle_; }
  const std::string& Name() const { return name_; }
  bool Usb() const { return config_.usb; }
  EFI_KEY_TOGGLE_STATE ToggleState() const { return config_.toggle_state; }
  bool KeyWaiting() const { return config_.waiting_key.has_value(); }
  void PressKey(EFI_INPUT_KEY key) { config_.waiting_key = key; }
  const std::vector<EFI_KEY_TOGGLE_STATE>& SetStateCalls() const { return set_state_; }
  unsigned ReadCalls() const { return reads_; }

 private:
  friend class Consoles;
  struct Interface {
    EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL protocol;
    Keyboard* self;
  };
  static Keyboard* From(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This);
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, BOOLEAN);
  static EFI_STATUS EFIAPI ReadKeyStrokeEx(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA* KeyData);
  static EFI_STATUS EFIAPI SetState(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_TOGGLE_STATE* State);
  static EFI_STATUS EFIAPI RegisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, EFI_KEY_DATA*,
                                             EFI_KEY_NOTIFY_FUNCTION, VOID** NotifyHandle);
  static EFI_STATUS EFIAPI UnregisterKeyNotify(EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL* This, VOID*);

  Consoles* owner_ = nullptr;
  std::string name_;
  KeyboardConfig config_;
  std::vector<EFI_KEY_TOGGLE_STATE> set_state_;
  unsigned reads_ = 0;
  Interface iface_{};
  EFI_HANDLE handle_ = nullptr;
};

class Consoles {
 public:
  explicit Consoles(Platform& platform);
  ~Consoles();  // uninstalls everything it installed
  Consoles(const Consoles&) = delete;
  Consoles& operator=(const Consoles&) = delete;

  // handle: install on that handle (nullptr: a new one).
  GraphicsOutput& AddGraphicsOutput(std::vector<GraphicsOutput::ModeSize> modes, UINT32 current,
                                    EFI_HANDLE handle = nullptr);
  TextOutput& AddTextOutput(std::vector<TextOutput::ModeSize> modes, INT32 current, INT32 attribute = 0x07,
                            EFI_HANDLE handle = nullptr);
  // Puts the text output on the graphics output's handle (when it is not there yet) and
  // makes that handle the system table's ConsoleOutHandle with ConOut.
  void MakeConsoleOut(GraphicsOutput& gop, TextOutput& text);
  Keyboard& AddKeyboard(const KeyboardConfig& config);

  const std::vector<ConsoleEvent>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  const std::vector<std::unique_ptr<GraphicsOutput>>& GraphicsOutputs() const { return gops_; }
  const std::vector<std::unique_ptr<TextOutput>>& TextOutputs() const { return texts_; }
  const std::vector<std::unique_ptr<Keyboard>>& Keyboards() const { return keyboards_; }
  Platform& platform() { return platform_; }

 private:
  friend class GraphicsOutput;
  friend class TextOutput;
  friend class Keyboard;
  void Record(const std::string& device, const std::string& call, UINT64 value, EFI_STATUS status) {
    log_.push_back({device, call, value, status, platform_.Events().CurrentTpl()});
  }
  EFI_HANDLE Install(EFI_HANDLE handle, const EFI_GUID& guid, void* iface);

  struct Installed {
    EFI_HANDLE handle;
    const EFI_GUID* guid;
    void* iface;
  };
  Platform& platform_;
  std::vector<std::unique_ptr<GraphicsOutput>> gops_;
  std::vector<std::unique_ptr<TextOutput>> texts_;
  std::vector<std::unique_ptr<Keyboard>> keyboards_;
  std::vector<ConsoleEvent> log_;
  std::vector<Installed> installed_;
  // The USB I/O interfaces of USB keyboards (every member refuses).
  std::vector<void*> usb_io_;
};

}  // namespace sim
