// EFI_SMBIOS_PROTOCOL (PI 1.8, volume 5): adds, updates, removes and walks
// the records of the SMBIOS table.
#pragma once

#include "uefi/IndustryStandard/Smbios.h"
#include "uefi/SystemTable.h"

inline constexpr EFI_GUID gEfiSmbiosProtocolGuid = {0x03583FF6, 0xCB36, 0x4940, {0x94, 0x7E, 0xB9, 0xB3, 0x9F, 0x4A, 0xFA, 0xF7}};

typedef SMBIOS_HANDLE EFI_SMBIOS_HANDLE;
typedef SMBIOS_TYPE EFI_SMBIOS_TYPE;
typedef SMBIOS_STRUCTURE EFI_SMBIOS_TABLE_HEADER;

// Passed to Add to have a handle assigned, and to GetNext to start at the first record.
#define SMBIOS_HANDLE_PI_RESERVED 0xFFFE
// Reserved for the protocol's own use.
#define SMBIOS_HANDLE_RESERVED_BEGIN 0xFF00

// Longest string that UpdateString accepts, terminator excluded.
#define SMBIOS_STRING_MAX_LENGTH 64

struct EFI_SMBIOS_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_SMBIOS_ADD)(const EFI_SMBIOS_PROTOCOL* This, EFI_HANDLE ProducerHandle,
                                           EFI_SMBIOS_HANDLE* SmbiosHandle, EFI_SMBIOS_TABLE_HEADER* Record);
typedef EFI_STATUS(EFIAPI* EFI_SMBIOS_UPDATE_STRING)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                     UINTN* StringNumber, CHAR8* String);
typedef EFI_STATUS(EFIAPI* EFI_SMBIOS_REMOVE)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE SmbiosHandle);
typedef EFI_STATUS(EFIAPI* EFI_SMBIOS_GET_NEXT)(const EFI_SMBIOS_PROTOCOL* This, EFI_SMBIOS_HANDLE* SmbiosHandle,
                                                EFI_SMBIOS_TYPE* Type, EFI_SMBIOS_TABLE_HEADER** Record,
                                                EFI_HANDLE* ProducerHandle);

struct EFI_SMBIOS_PROTOCOL {
  EFI_SMBIOS_ADD Add;
  EFI_SMBIOS_UPDATE_STRING UpdateString;
  EFI_SMBIOS_REMOVE Remove;
  EFI_SMBIOS_GET_NEXT GetNext;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
};
static_assert(EFI_OFFSET_OF(EFI_SMBIOS_PROTOCOL, GetNext) == 24);
static_assert(EFI_OFFSET_OF(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);
static_assert(EFI_OFFSET_OF(EFI_SMBIOS_PROTOCOL, MinorVersion) == 33);
