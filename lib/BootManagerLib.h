// Boot-manager load options: the in-memory record and its stored form, the UEFI
// EFI_LOAD_OPTION layout in a "<Prefix>####" variable listed in "<Prefix>Order"
// (namespace gEfiGlobalVariableGuid, attributes NV|BS|RT).
//
// Stored layout (UEFI 2.10, 3.1.3), little-endian, packed: the EFI_LOAD_OPTION header
// (Attributes, FilePathListLength), the terminated CHAR16 description, FilePathListLength
// bytes of device paths (one or more, each with its end node) and the optional data up
// to the end of the variable.
//
// Everything read back from a variable is read through a byte view of the variable's
// size: an option variable that does not parse, or an order whose size is odd (the odd
// byte is ignored), never leads to a read past the data.
#pragma once

#include "uefi/DevicePath.h"
#include "uefi/GlobalVariable.h"
#include "uefi/SystemTable.h"

typedef enum {
  LoadOptionTypeDriver,
  LoadOptionTypeSysPrep,
  LoadOptionTypeBoot,
  LoadOptionTypePlatformRecovery,
  LoadOptionTypeMax
} EFI_BOOT_MANAGER_LOAD_OPTION_TYPE;

#define LoadOptionNumberMax 0x10000
#define LoadOptionNumberUnassigned LoadOptionNumberMax

struct EFI_BOOT_MANAGER_LOAD_OPTION {
  UINTN OptionNumber;  // #### of the variable, or LoadOptionNumberUnassigned
  EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType;
  UINT32 Attributes;
  CHAR16* Description;                 // pool
  EFI_DEVICE_PATH_PROTOCOL* FilePath;  // pool, the whole FilePathList
  UINT8* OptionalData;                 // pool, NULL when OptionalDataSize is 0
  UINT32 OptionalDataSize;
  EFI_GUID VendorGuid;
  EFI_STATUS Status;
  CHAR16* ExitData;
  UINTN ExitDataSize;
};

// Fills Option with pool copies of Description, FilePath and OptionalData.
// EFI_INVALID_PARAMETER for a NULL Option, Description or FilePath, a FilePath that is
// not a valid device path, an OptionNumber above LoadOptionNumberUnassigned, a type
// out of range, or optional data announced without a buffer; EFI_OUT_OF_RESOURCES
// (nothing held) when a copy cannot be made.
EFI_STATUS EfiBootManagerInitializeLoadOption(EFI_BOOT_MANAGER_LOAD_OPTION* Option, UINTN OptionNumber,
                                              EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType, UINT32 Attributes,
                                              const CHAR16* Description,
                                              const EFI_DEVICE_PATH_PROTOCOL* FilePath,
                                              const UINT8* OptionalData, UINT32 OptionalDataSize);

// Stores Option. An unassigned number becomes the lowest number not in the order
// variable (EFI_OUT_OF_RESOURCES when none is free) and is written back to
// Option->OptionNumber. The number is inserted into the order at Position (past the end:
// appended; a number already listed is moved there), then the option variable is
// written; when that write fails, the order variable is put back as it was and the
// number returned to unassigned. An order variable that exists but cannot be read
// gives that error and nothing is written.
EFI_STATUS EfiBootManagerAddLoadOptionVariable(EFI_BOOT_MANAGER_LOAD_OPTION* Option, UINTN Position);

// Writes the option variable of an option with an assigned number (the order is left
// alone).
EFI_STATUS EfiBootManagerLoadOptionToVariable(const EFI_BOOT_MANAGER_LOAD_OPTION* Option);

// Reads "<Prefix>####" for OptionNumber into Option. EFI_NOT_FOUND when it is missing,
// EFI_INVALID_PARAMETER when it does not parse; EFI_OUT_OF_RESOURCES and other read
// errors are passed on.
EFI_STATUS EfiBootManagerVariableToLoadOption(UINTN OptionNumber, EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType,
                                              EFI_BOOT_MANAGER_LOAD_OPTION* Option);

// Parses a stored option of Size bytes into Option (pool copies). FALSE when the bytes
// are not a valid EFI_LOAD_OPTION or a copy cannot be made.
BOOLEAN EfiBootManagerParseLoadOption(const VOID* Data, UINTN Size, EFI_BOOT_MANAGER_LOAD_OPTION* Option);

// The options listed in the order variable, in order. A listed number whose variable is
// missing or does not parse is removed from the order and its variable deleted; one
// that could not be read for another reason (memory, device) stays listed. NULL
// and *OptionCount 0 when there is no order variable or no valid option. Free with
// EfiBootManagerFreeLoadOptions.
EFI_BOOT_MANAGER_LOAD_OPTION* EfiBootManagerGetLoadOptions(UINTN* OptionCount,
                                                           EFI_BOOT_MANAGER_LOAD_OPTION_TYPE LoadOptionType);

// Removes OptionNumber from the order (every occurrence; an order left empty is
// deleted) and deletes "<Prefix>####"; returns the status of that deletion.
EFI_STATUS EfiBootManagerDeleteLoadOptionVariable(UINTN OptionNumber, EFI_BOOT_MANAGER_LOAD_OPTION_TYPE OptionType);

EFI_STATUS EfiBootManagerFreeLoadOption(EFI_BOOT_MANAGER_LOAD_OPTION* LoadOption);
EFI_STATUS EfiBootManagerFreeLoadOptions(EFI_BOOT_MANAGER_LOAD_OPTION* LoadOptions, UINTN LoadOptionCount);
