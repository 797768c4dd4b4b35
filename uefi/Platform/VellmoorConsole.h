// VELLMOOR_CONSOLE_PROTOCOL: console services for the Vellmoor application, installed
// by a launch of VELLMOOR_CONTROL_PROTOCOL. The members take no arguments.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gVellmoorConsoleProtocolGuid = {0x855A45B1, 0x36B7, 0x42C5, {0x89, 0x97, 0xEC, 0xEC, 0xF8, 0x1A, 0x47, 0x9C}};

#define VELLMOOR_CONSOLE_PROTOCOL_REVISION 3

typedef BOOLEAN(EFIAPI* VELLMOOR_CONSOLE_IS_AVAILABLE)(VOID);
typedef BOOLEAN(EFIAPI* VELLMOOR_CONSOLE_GET_LAUNCH_FLAG)(VOID);
typedef EFI_STATUS(EFIAPI* VELLMOOR_CONSOLE_RESTORE_CONSOLE_INPUT)(VOID);
typedef EFI_STATUS(EFIAPI* VELLMOOR_CONSOLE_DISABLE_CONSOLE_INPUT)(VOID);
typedef EFI_STATUS(EFIAPI* VELLMOOR_CONSOLE_SET_SETUP_CONSOLE_MODE)(VOID);

struct VELLMOOR_CONSOLE_PROTOCOL {
  UINT64 Revision;
  VELLMOOR_CONSOLE_IS_AVAILABLE IsAvailable;
  VELLMOOR_CONSOLE_GET_LAUNCH_FLAG GetLaunchFlag;
  VELLMOOR_CONSOLE_RESTORE_CONSOLE_INPUT RestoreConsoleInput;
  VELLMOOR_CONSOLE_DISABLE_CONSOLE_INPUT DisableConsoleInput;
  VELLMOOR_CONSOLE_SET_SETUP_CONSOLE_MODE SetSetupConsoleMode;
};
static_assert(EFI_OFFSET_OF(VELLMOOR_CONSOLE_PROTOCOL, RestoreConsoleInput) == 24);
static_assert(EFI_OFFSET_OF(VELLMOOR_CONSOLE_PROTOCOL, SetSetupConsoleMode) == 40);
static_assert(sizeof(VELLMOOR_CONSOLE_PROTOCOL) == 48);

// "VlmToggleState" (namespace gVlmToggleStateGuid, uefi/Guids.h): one
// EFI_KEY_TOGGLE_STATE byte, boot-service access only.
#define VLM_TOGGLE_STATE_VARIABLE_NAME u"VlmToggleState"
