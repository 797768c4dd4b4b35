// Capsule processing results (UEFI 2.10): the Capsule#### and
// CapsuleLast variables in the gEfiCapsuleReportGuid namespace.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gEfiCapsuleReportGuid = {0x39B68C46, 0xF7FB, 0x441B, {0xB6, 0xEC, 0x16, 0xB0, 0xF6, 0x98, 0x21, 0xF3}};

#define CAPSULE_FLAGS_PERSIST_ACROSS_RESET 0x00010000U
#define CAPSULE_FLAGS_POPULATE_SYSTEM_TABLE 0x00020000U
#define CAPSULE_FLAGS_INITIATE_RESET 0x00040000U

#define EFI_CAPSULE_LAST_VARIABLE_NAME u"CapsuleLast"
#define EFI_CAPSULE_MAX_VARIABLE_NAME u"CapsuleMax"

// Start of every Capsule#### variable.
struct EFI_CAPSULE_RESULT_VARIABLE_HEADER {
  UINT32 VariableTotalSize;
  UINT32 Reserved;
  EFI_GUID CapsuleGuid;
  EFI_TIME CapsuleProcessed;
  EFI_STATUS CapsuleStatus;
};
static_assert(EFI_OFFSET_OF(EFI_CAPSULE_RESULT_VARIABLE_HEADER, CapsuleProcessed) == 24);
static_assert(EFI_OFFSET_OF(EFI_CAPSULE_RESULT_VARIABLE_HEADER, CapsuleStatus) == 40);
static_assert(sizeof(EFI_CAPSULE_RESULT_VARIABLE_HEADER) == 48);

// Follows the header for a firmware management capsule; the NUL-terminated CHAR16
// capsule file name and capsule target follow it.
struct EFI_CAPSULE_RESULT_VARIABLE_FMP {
  UINT16 Version;
  UINT8 PayloadIndex;
  UINT8 UpdateImageIndex;
  EFI_GUID UpdateImageTypeId;
};
static_assert(EFI_OFFSET_OF(EFI_CAPSULE_RESULT_VARIABLE_FMP, UpdateImageTypeId) == 4);
static_assert(sizeof(EFI_CAPSULE_RESULT_VARIABLE_FMP) == 20);

// Bytes of a Capsule#### variable up to the end of UpdateImageTypeId.
#define EFI_CAPSULE_RESULT_FMP_MIN_SIZE \
  (sizeof(EFI_CAPSULE_RESULT_VARIABLE_HEADER) + sizeof(EFI_CAPSULE_RESULT_VARIABLE_FMP))
static_assert(EFI_CAPSULE_RESULT_FMP_MIN_SIZE == 68);
