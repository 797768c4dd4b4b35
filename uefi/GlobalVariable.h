// The UEFI global variable namespace (gEfiGlobalVariableGuid, uefi/SystemTable.h):
// variable names, load options and OS indications (UEFI 2.10).
#pragma once

#include "uefi/DevicePath.h"

// ---- Variable names ----------------------------------------------------------------

#define EFI_BOOT_ORDER_VARIABLE_NAME u"BootOrder"
#define EFI_BOOT_NEXT_VARIABLE_NAME u"BootNext"
#define EFI_BOOT_CURRENT_VARIABLE_NAME u"BootCurrent"
#define EFI_SYS_PREP_ORDER_VARIABLE_NAME u"SysPrepOrder"
#define EFI_DRIVER_ORDER_VARIABLE_NAME u"DriverOrder"
#define EFI_CON_IN_VARIABLE_NAME u"ConIn"
#define EFI_CON_OUT_VARIABLE_NAME u"ConOut"
#define EFI_ERR_OUT_VARIABLE_NAME u"ErrOut"
#define EFI_OS_INDICATIONS_VARIABLE_NAME u"OsIndications"
#define EFI_OS_INDICATIONS_SUPPORT_VARIABLE_NAME u"OsIndicationsSupported"
#define EFI_SECURE_BOOT_MODE_NAME u"SecureBoot"
#define EFI_SETUP_MODE_NAME u"SetupMode"
#define EFI_AUDIT_MODE_NAME u"AuditMode"
#define EFI_DEPLOYED_MODE_NAME u"DeployedMode"
#define EFI_PLATFORM_KEY_NAME u"PK"
#define EFI_KEY_EXCHANGE_KEY_NAME u"KEK"

// Attributes of the variables that the firmware and the OS share: non-volatile,
// boot-service and runtime access.
#define EFI_VARIABLE_NV_BS_RT \
  (EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS)

// ---- Load options (Boot####, Driver####, SysPrep####, ...) --------------------------

#define LOAD_OPTION_ACTIVE 0x00000001U
#define LOAD_OPTION_FORCE_RECONNECT 0x00000002U
#define LOAD_OPTION_HIDDEN 0x00000008U
#define LOAD_OPTION_CATEGORY 0x00001F00U
#define LOAD_OPTION_CATEGORY_BOOT 0x00000000U
#define LOAD_OPTION_CATEGORY_APP 0x00000100U

#pragma pack(push, 1)

// Header of a load option variable. It is followed, packed, by the description
// (NUL-terminated CHAR16 text), FilePathListLength bytes of device paths and the
// optional data up to the end of the variable.
struct EFI_LOAD_OPTION {
  UINT32 Attributes;
  UINT16 FilePathListLength;
};
static_assert(sizeof(EFI_LOAD_OPTION) == 6);

#pragma pack(pop)

// Number of a load option as the four hexadecimal digits of its variable name.
typedef UINT16 EFI_LOAD_OPTION_NUMBER;

// ---- OS indications ----------------------------------------------------------------

#define EFI_OS_INDICATIONS_BOOT_TO_FW_UI 0x0000000000000001ULL
#define EFI_OS_INDICATIONS_TIMESTAMP_REVOCATION 0x0000000000000002ULL
#define EFI_OS_INDICATIONS_FILE_CAPSULE_DELIVERY_SUPPORTED 0x0000000000000004ULL
#define EFI_OS_INDICATIONS_FMP_CAPSULE_SUPPORTED 0x0000000000000008ULL
#define EFI_OS_INDICATIONS_CAPSULE_RESULT_VAR_SUPPORTED 0x0000000000000010ULL
#define EFI_OS_INDICATIONS_START_OS_RECOVERY 0x0000000000000020ULL
#define EFI_OS_INDICATIONS_START_PLATFORM_RECOVERY 0x0000000000000040ULL
#define EFI_OS_INDICATIONS_JSON_CONFIG_DATA_REFRESH 0x0000000000000080ULL
