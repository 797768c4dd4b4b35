// Platform health sources and records: the adapter information types through which
// components report their firmware versions and health, the version HOB, the
// board-health fields and the firmware update-time list. The ACPI table itself is in
// uefi/IndustryStandard/Acpi.h.
#pragma once

#include "uefi/Guids.h"
#include "uefi/IndustryStandard/Acpi.h"

// Adapter information type of a firmware version block.
inline constexpr EFI_GUID gPhatVersionInfoTypeGuid = {0x3FA018A3, 0xCDAE, 0xA0F9, {0xA0, 0x1F, 0xE5, 0xAA, 0x33, 0x1B, 0xBF, 0xC3}};

// Adapter information types of health blocks, in the order their records are built.
inline constexpr EFI_GUID gBoardHealthInfoTypeGuid = {0x93A41C2F, 0xA09F, 0xE7C2, {0xAC, 0x1F, 0xF2, 0x48, 0x8F, 0x03, 0xEE, 0xC3}};
inline constexpr EFI_GUID gHealthInfoType2Guid = {0xA30DFF09, 0x56BF, 0x4622, {0xA9, 0xE7, 0x39, 0x9B, 0x0A, 0x79, 0xE7, 0xC7}};
inline constexpr EFI_GUID gHealthInfoType3Guid = {0x46B29808, 0x06F0, 0x4CA0, {0x9F, 0x92, 0x5C, 0x49, 0x67, 0x82, 0x92, 0x78}};
inline constexpr EFI_GUID gHealthInfoType4Guid = {0x24721FC5, 0x2760, 0x4391, {0xAA, 0x5A, 0x5C, 0x03, 0x24, 0xBE, 0x94, 0x19}};

#pragma pack(push, 1)

// ---- Version sources ---------------------------------------------------------------

// Data of a gPhatVersionHobGuid HOB: when Length is above 27, the Length - 27 bytes
// from data byte 27 on are version elements (EFI_ACPI_PHAT_VERSION_ELEMENT).
struct PHAT_VERSION_HOB_DATA {
  UINT16 Reserved0;
  UINT16 Length;
  UINT8 Reserved1[23];
};
static_assert(EFI_OFFSET_OF(PHAT_VERSION_HOB_DATA, Length) == 2);
static_assert(sizeof(PHAT_VERSION_HOB_DATA) == 27);

// Header of a gPhatVersionInfoTypeGuid information block; ElementCount version
// elements follow it.
struct PHAT_VERSION_INFO_BLOCK_HEADER {
  UINT8 Reserved0[8];
  UINT16 ElementCount;
  UINT8 Reserved1[6];
};
static_assert(EFI_OFFSET_OF(PHAT_VERSION_INFO_BLOCK_HEADER, ElementCount) == 8);
static_assert(sizeof(PHAT_VERSION_INFO_BLOCK_HEADER) == 16);

// ---- Health sources ----------------------------------------------------------------

// Start of a health information block (at least 28 bytes); the device-specific data
// runs from byte 28 to the end of the block.
struct PHAT_HEALTH_INFO_BLOCK_HEADER {
  UINT8 Reserved0[3];
  UINT8 AmHealthy;
  EFI_GUID DeviceSignature;
  UINT8 Reserved1[8];
};
static_assert(EFI_OFFSET_OF(PHAT_HEALTH_INFO_BLOCK_HEADER, AmHealthy) == 3);
static_assert(EFI_OFFSET_OF(PHAT_HEALTH_INFO_BLOCK_HEADER, DeviceSignature) == 4);
static_assert(sizeof(PHAT_HEALTH_INFO_BLOCK_HEADER) == 28);

// Boot-time fields at the start of the board health record's device-specific data.
struct BOARD_HEALTH_BOOT_TIME_DATA {
  UINT8 Reserved;
  UINT64 AverageBootTime;
  UINT64 CurrentBootTime;
  UINT16 BootCount;
};
static_assert(EFI_OFFSET_OF(BOARD_HEALTH_BOOT_TIME_DATA, AverageBootTime) == 1);
static_assert(EFI_OFFSET_OF(BOARD_HEALTH_BOOT_TIME_DATA, CurrentBootTime) == 9);
static_assert(EFI_OFFSET_OF(BOARD_HEALTH_BOOT_TIME_DATA, BootCount) == 17);
static_assert(sizeof(BOARD_HEALTH_BOOT_TIME_DATA) == 19);

#pragma pack(pop)

// ---- Firmware update times ---------------------------------------------------------

// One entry per firmware management protocol instance; LastUpdateTime is all zero when
// no update time is recorded.
struct FIRMWARE_UPDATE_TIME_ENTRY {
  EFI_TIME LastUpdateTime;
  EFI_GUID ImageTypeId;
};
static_assert(EFI_OFFSET_OF(FIRMWARE_UPDATE_TIME_ENTRY, ImageTypeId) == 16);
static_assert(sizeof(FIRMWARE_UPDATE_TIME_ENTRY) == 32);

// "LastUpdateTime" lives in the namespace of the component's image type GUID and holds
// one EFI_TIME.
#define LAST_UPDATE_TIME_VARIABLE_NAME u"LastUpdateTime"

// ---- Boot duration -----------------------------------------------------------------

// "MotherBoardHealth" (namespace gMotherBoardHealthGuid).
#define MOTHER_BOARD_HEALTH_VARIABLE_NAME u"MotherBoardHealth"

struct MOTHER_BOARD_HEALTH_RECORD {
  UINT64 AverageBootTime;  // nanoseconds, the unit of the firmware performance table
  UINT16 BootCount;
  UINT8 Reserved[6];
};
static_assert(EFI_OFFSET_OF(MOTHER_BOARD_HEALTH_RECORD, BootCount) == 8);
static_assert(sizeof(MOTHER_BOARD_HEALTH_RECORD) == 16);
