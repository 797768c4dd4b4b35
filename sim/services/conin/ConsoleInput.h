// The system table's console input: a simple text input protocol on the console-in
// handle whose keys come from the board script ("press_key"). WaitForKey is signalled
// while a key is waiting.
#pragma once

#include <deque>

#include "sim/dxe/Platform.h"
#include "uefi/Protocol/SimpleTextIn.h"

namespace sim {

class ConsoleInput {
 public:
  // Installs the protocol and puts it into the system table (ConsoleInHandle, ConIn).
  explicit ConsoleInput(Platform& platform);
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  void Press(CHAR16 unicode, UINT16 scan = 0);
  size_t Pending() const { return keys_.size(); }
  size_t KeysRead() const { return read_; }
  EFI_HANDLE Handle() const { return handle_; }

 private:
  struct Instance {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL protocol;
    ConsoleInput* owner;
  };
  static EFI_STATUS EFIAPI Reset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, BOOLEAN Extended);
  static EFI_STATUS EFIAPI ReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* This, EFI_INPUT_KEY* Key);
  static VOID EFIAPI WaitForKeyNotify(EFI_EVENT Event, VOID* Context);

  Platform& platform_;
  Instance* instance_ = nullptr;
  EFI_HANDLE handle_ = nullptr;
  std::deque<EFI_INPUT_KEY> keys_;
  size_t read_ = 0;
};

}  // namespace sim
