// GUIDs that belong to no protocol header of their own: variable namespaces, GUID HOB
// names, event groups, configuration tables and firmware file names. Standard UEFI
// values come from the UEFI 2.10 specification; the rest are this platform's.
#pragma once

#include "uefi/Base.h"

// ---- Variable namespaces -----------------------------------------------------------

// "Setup" and "VarEq": the platform setup utility's packed configuration record.
inline constexpr EFI_GUID gSetupVariableGuid = {0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
// "SaSetup": the system-agent part of the setup configuration.
inline constexpr EFI_GUID gSaSetupVariableGuid = {0x72C5E28C, 0x7783, 0x43A1, {0x87, 0x67, 0xFA, 0xD7, 0x3F, 0xCC, 0xAF, 0xA4}};
// "PlatformFviSetupDataVar": cached LAN PHY revision for the firmware version record.
inline constexpr EFI_GUID gPlatformFviVariableGuid = {0xF375CC65, 0x6065, 0x48F3, {0x83, 0x70, 0x6C, 0x65, 0x33, 0x74, 0x1D, 0x3F}};
// "MotherBoardHealth": running average of the boot duration.
inline constexpr EFI_GUID gMotherBoardHealthGuid = {0xEA1FCAEE, 0x3A77, 0x4BB8, {0x9B, 0x98, 0x51, 0x8E, 0x75, 0xD2, 0x9A, 0x99}};
// "VlmToggleState": keyboard toggle state handed on by the Vellmoor console.
inline constexpr EFI_GUID gVlmToggleStateGuid = {0x1D5E9BBE, 0x47BD, 0x4C80, {0x99, 0x56, 0x93, 0x8A, 0xAD, 0x65, 0xDC, 0x7E}};

// ---- GUID extension HOBs -----------------------------------------------------------

// Each HOB holds one complete SMBIOS record (formatted area and string set).
inline constexpr EFI_GUID gSmbiosRecordHobGuid = {0x798E722E, 0x15B2, 0x4E13, {0x8A, 0xE9, 0x6B, 0xA3, 0x0F, 0xF7, 0xF1, 0x67}};
// Its presence asks for the "Setup" variable to be written back unchanged.
inline constexpr EFI_GUID gSetupWriteBackHobGuid = {0x74A81EAA, 0x033C, 0x4783, {0xBE, 0x2B, 0x84, 0x85, 0x74, 0xA6, 0x97, 0xB7}};
// SMBIOS type 7 source data, one HOB per cache (uefi/Platform/SmbiosHobs.h).
inline constexpr EFI_GUID gCacheInfoHobGuid = {0xD805B74E, 0x1460, 0x4755, {0xBB, 0x36, 0x1E, 0x8C, 0x8A, 0xD6, 0x78, 0xD7}};
// SMBIOS type 4 source data, one HOB per socket (uefi/Platform/SmbiosHobs.h).
inline constexpr EFI_GUID gProcessorInfoHobGuid = {0xE6D73D92, 0xFF56, 0x4146, {0xAF, 0xAC, 0x1C, 0x18, 0x81, 0x7D, 0x68, 0x71}};
// Discrete Thunderbolt controllers (uefi/Platform/ThunderboltConfigHob.h).
inline constexpr EFI_GUID gThunderboltConfigHobGuid = {0xC2D628A1, 0xDD7A, 0x4865, {0xA8, 0xEC, 0x89, 0x61, 0xF3, 0x57, 0xF8, 0x63}};
// Data byte 0 = 1: MMIO above 4 GiB is in use (aperture length, UC range 256-512 GiB).
inline constexpr EFI_GUID gAbove4GbMmioHobGuid = {0x3B682D57, 0xD402, 0x40A6, {0xB1, 0x34, 0xA0, 0xC4, 0xF6, 0x31, 0x1D, 0x09}};
// Firmware version elements for the platform health table (uefi/Platform/PlatformHealth.h).
inline constexpr EFI_GUID gPhatVersionHobGuid = {0x02700400, 0x7D50, 0x493B, {0x86, 0x37, 0xB6, 0x80, 0x1E, 0xEE, 0xE3, 0x05}};
// Flash ranges that the protected update service may write (uefi/Platform/ProtectedFlashService.h).
inline constexpr EFI_GUID gProtectedRangeHobGuid = {0x66F0C42D, 0x0D0E, 0x4C23, {0x93, 0xC0, 0x2D, 0x52, 0x95, 0xDC, 0x5E, 0x21}};

// ---- Event groups ------------------------------------------------------------------

// Signalled by the platform to have the platform health table rebuilt.
inline constexpr EFI_GUID gPhatRefreshEventGroupGuid = {0x9D9F8319, 0x31B9, 0x1328, {0xDB, 0x8F, 0x69, 0x8D, 0xB2, 0x15, 0xC6, 0x7C}};

// ---- Configuration tables ----------------------------------------------------------

inline constexpr EFI_GUID gEfiAcpi20TableGuid = {0x8868E871, 0xE4F1, 0x11D3, {0xBC, 0x22, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};
inline constexpr EFI_GUID gEfiAcpiTableGuid = {0xEB9D2D30, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gEfiSmbiosTableGuid = {0xEB9D2D31, 0x2D88, 0x11D3, {0x9A, 0x16, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
inline constexpr EFI_GUID gEfiSmbios3TableGuid = {0xF2FD1544, 0x9794, 0x4A2C, {0x99, 0x2E, 0xE5, 0xBB, 0xCF, 0x20, 0xE3, 0x94}};
// Firmware-volume descriptor table, as a GUID HOB or a configuration table
// (uefi/Platform/FvDescriptorTable.h).
inline constexpr EFI_GUID gFvDescriptorTableGuid = {0x00781CA1, 0x5DE3, 0x405F, {0xAB, 0xB8, 0x37, 0x9C, 0x3C, 0x07, 0x69, 0x84}};
// Which "db" entry authorised the last accepted image (uefi/Platform/AuthorizingDbEntry.h).
inline constexpr EFI_GUID gAuthorizingDbEntryTableGuid = {0x6683D10C, 0xCF6E, 0x4914, {0xB5, 0xB4, 0xAB, 0x8E, 0xD7, 0x37, 0x0E, 0xD7}};

// ---- PCD token spaces --------------------------------------------------------------

// Token space of the PCI Express window length (token 0x200001).
inline constexpr EFI_GUID gPlatformPcdTokenSpaceGuid = {0x977C97C1, 0x47E1, 0x4B6B, {0x96, 0x69, 0x43, 0x66, 0x99, 0xCB, 0xE4, 0x5B}};

// ---- Firmware files and other names ------------------------------------------------

// Origin GUID of the debug text messages sent through the trace hub.
inline constexpr EFI_GUID gDebugTraceOriginGuid = {0xC5046EFD, 0x7BC3, 0x4206, {0x98, 0x7C, 0x32, 0xDA, 0x45, 0x02, 0x6E, 0x6D}};
// Firmware-volume file of the network UNDI driver.
inline constexpr EFI_GUID gUndiDriverFileGuid = {0xC358B1F8, 0x8A88, 0x40B6, {0x89, 0xBB, 0x28, 0xEC, 0xD6, 0xED, 0xDB, 0x24}};
// Firmware-volume file of the Vellmoor application.
inline constexpr EFI_GUID gVellmoorAppFileGuid = {0x658D56F0, 0x4364, 0x4721, {0xB7, 0x0E, 0x73, 0x2D, 0xDC, 0x8A, 0x27, 0x71}};
// File GUID of ImageSecurityDriver, the caller ID of its status codes.
inline constexpr EFI_GUID gImageSecurityDriverFileGuid = {0xF80697E9, 0x7FD6, 0x4665, {0x86, 0x46, 0x88, 0xE3, 0x3E, 0xF7, 0x1D, 0xFC}};
// Vendor media node GUID that marks a device path served by the firmware's load-file
// protocol.
inline constexpr EFI_GUID gFirmwareLoadFileNodeGuid = {0x5023B95C, 0xDB26, 0x429B, {0xA6, 0x48, 0xBD, 0x47, 0x66, 0x4C, 0x80, 0x12}};
