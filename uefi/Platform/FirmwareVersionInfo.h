// The firmware version information record: an OEM SMBIOS record (type 221) that lists
// the versions of the platform's firmware components, one 7-byte entry per component.
#pragma once

#include "uefi/IndustryStandard/Smbios.h"

#define SMBIOS_TYPE_FIRMWARE_VERSION_INFO 221

// Numbers of a component whose version is not reported.
#define FVI_VERSION_NOT_REPORTED_BYTE 0xFF
#define FVI_VERSION_NOT_REPORTED_BUILD 0xFFFF

#pragma pack(push, 1)

struct FIRMWARE_VERSION_INFO_ENTRY {
  SMBIOS_TABLE_STRING ComponentName;
  SMBIOS_TABLE_STRING VersionString;  // 0 = none
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 Revision;
  UINT16 BuildNumber;
};
static_assert(sizeof(FIRMWARE_VERSION_INFO_ENTRY) == 7);

// The formatted area is this header and Count entries; the string set follows.
struct FIRMWARE_VERSION_INFO_HEADER {
  SMBIOS_STRUCTURE Hdr;
  UINT8 Count;
};
static_assert(sizeof(FIRMWARE_VERSION_INFO_HEADER) == 5);

#pragma pack(pop)

// "PlatformFviSetupDataVar" (namespace gPlatformFviVariableGuid, uefi/Guids.h): 9
// bytes, byte 0 the cached LAN PHY revision (0 = none cached).
#define PLATFORM_FVI_SETUP_DATA_VARIABLE_NAME u"PlatformFviSetupDataVar"
#define PLATFORM_FVI_SETUP_DATA_SIZE 9
