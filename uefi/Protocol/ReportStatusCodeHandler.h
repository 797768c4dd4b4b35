// EFI_RSC_HANDLER_PROTOCOL (PI 1.8, volume 3): registers callbacks that
// the status code router calls for every reported status code.
#pragma once

#include "uefi/StatusCode.h"

inline constexpr EFI_GUID gEfiRscHandlerProtocolGuid = {0x86212936, 0x0E76, 0x41C8, {0xA0, 0x3A, 0x2A, 0xF2, 0xFC, 0x1C, 0x39, 0xE2}};

typedef EFI_STATUS(EFIAPI* EFI_RSC_HANDLER_CALLBACK)(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value,
                                                     UINT32 Instance, const EFI_GUID* CallerId,
                                                     EFI_STATUS_CODE_DATA* Data);

// The callback runs at Tpl; a callback registered twice is refused with
// EFI_ALREADY_STARTED.
typedef EFI_STATUS(EFIAPI* EFI_RSC_HANDLER_REGISTER)(EFI_RSC_HANDLER_CALLBACK Callback, EFI_TPL Tpl);
typedef EFI_STATUS(EFIAPI* EFI_RSC_HANDLER_UNREGISTER)(EFI_RSC_HANDLER_CALLBACK Callback);

struct EFI_RSC_HANDLER_PROTOCOL {
  EFI_RSC_HANDLER_REGISTER Register;
  EFI_RSC_HANDLER_UNREGISTER Unregister;
};
static_assert(sizeof(EFI_RSC_HANDLER_PROTOCOL) == 16);
