// ProtectedFlashServiceProtocol: the protected flash update service in system
// management mode, found in the SMM protocol database (SmmLocateProtocol). A Write or
// Erase only queues the request; Execute carries out what is queued.
#pragma once

#include "uefi/Guids.h"

inline constexpr EFI_GUID gProtectedFlashServiceProtocolGuid = {0x17565311, 0x4B71, 0x4340, {0x88, 0xAA, 0xDC, 0x9F, 0x44, 0x22, 0xE5, 0x3A}};

struct PROTECTED_FLASH_SERVICE_PROTOCOL;

typedef EFI_STATUS(EFIAPI* PROTECTED_FLASH_SERVICE_WRITE)(PROTECTED_FLASH_SERVICE_PROTOCOL* This,
                                                          UINT32 LinearAddress, UINT32 Size, VOID* Data);
typedef EFI_STATUS(EFIAPI* PROTECTED_FLASH_SERVICE_ERASE)(PROTECTED_FLASH_SERVICE_PROTOCOL* This,
                                                          UINT32 LinearAddress);
typedef EFI_STATUS(EFIAPI* PROTECTED_FLASH_SERVICE_EXECUTE)(PROTECTED_FLASH_SERVICE_PROTOCOL* This,
                                                            BOOLEAN Argument);

struct PROTECTED_FLASH_SERVICE_PROTOCOL {
  PROTECTED_FLASH_SERVICE_WRITE Write;
  PROTECTED_FLASH_SERVICE_ERASE Erase;
  PROTECTED_FLASH_SERVICE_EXECUTE Execute;
};
static_assert(EFI_OFFSET_OF(PROTECTED_FLASH_SERVICE_PROTOCOL, Execute) == 16);

// ---- Protected range HOB (gProtectedRangeHobGuid) ----------------------------------

// Offsets within the HOB's data (the bytes after the 24-byte GUID HOB header): the
// count N, then N + 1 range pairs.
#define PROTECTED_RANGE_HOB_COUNT_OFFSET 0xA4
#define PROTECTED_RANGE_HOB_RANGES_OFFSET 0xA8

// A flash linear address range, End exclusive.
struct PROTECTED_RANGE {
  UINT32 Start;
  UINT32 End;
};
static_assert(sizeof(PROTECTED_RANGE) == 8);

