// EFI_ADAPTER_INFORMATION_PROTOCOL (UEFI 2.10): typed information blocks
// that a device reports about itself.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiAdapterInformationProtocolGuid = {0xE5DD1403, 0xD622, 0xC24E, {0x84, 0x88, 0xC7, 0x1B, 0x17, 0xF5, 0xE8, 0x02}};

struct EFI_ADAPTER_INFORMATION_PROTOCOL;

// The block is allocated from pool by the protocol; the caller frees it.
typedef EFI_STATUS(EFIAPI* EFI_ADAPTER_INFO_GET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                                      const EFI_GUID* InformationType, VOID** InformationBlock,
                                                      UINTN* InformationBlockSize);
typedef EFI_STATUS(EFIAPI* EFI_ADAPTER_INFO_SET_INFO)(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                                      const EFI_GUID* InformationType, VOID* InformationBlock,
                                                      UINTN InformationBlockSize);
// The type array is allocated from pool by the protocol; the caller frees it.
typedef EFI_STATUS(EFIAPI* EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES)(EFI_ADAPTER_INFORMATION_PROTOCOL* This,
                                                                 EFI_GUID** InfoTypesBuffer,
                                                                 UINTN* InfoTypesBufferCount);

struct EFI_ADAPTER_INFORMATION_PROTOCOL {
  EFI_ADAPTER_INFO_GET_INFO GetInformation;
  EFI_ADAPTER_INFO_SET_INFO SetInformation;
  EFI_ADAPTER_INFO_GET_SUPPORTED_TYPES GetSupportedTypes;
};
static_assert(sizeof(EFI_ADAPTER_INFORMATION_PROTOCOL) == 24);
