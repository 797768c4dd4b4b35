// Data of the GUID HOBs from which the processor and cache SMBIOS records are built
// (gProcessorInfoHobGuid, gCacheInfoHobGuid). Offsets are relative to the HOB data, the
// bytes after the 24-byte GUID HOB header; the HOB's length says how many bytes follow.
#pragma once

#include "uefi/Guids.h"

// HOBs whose socket index is at or above this are ignored.
#define SMBIOS_HOB_MAX_SOCKETS 8

#pragma pack(push, 1)

// One cache; the SMBIOS type 7 fields, then the HOB's string set (HOB length - 51 bytes).
struct CACHE_INFO_HOB_DATA {
  UINT16 SocketIndex;
  UINT8 Reserved[2];
  UINT8 SocketDesignation;    // string number within the HOB's strings
  UINT16 CacheConfiguration;  // bits 2:0 = cache level - 1
  UINT16 MaximumCacheSize;
  UINT16 InstalledSize;
  UINT16 SupportedSRAMType;
  UINT16 CurrentSRAMType;
  UINT8 CacheSpeed;
  UINT8 ErrorCorrectionType;
  UINT8 SystemCacheType;
  UINT8 Associativity;
  UINT32 MaximumCacheSize2;
  UINT32 InstalledSize2;
};
static_assert(EFI_OFFSET_OF(CACHE_INFO_HOB_DATA, SocketDesignation) == 4);
static_assert(EFI_OFFSET_OF(CACHE_INFO_HOB_DATA, CacheConfiguration) == 5);
static_assert(EFI_OFFSET_OF(CACHE_INFO_HOB_DATA, CacheSpeed) == 15);
static_assert(EFI_OFFSET_OF(CACHE_INFO_HOB_DATA, Associativity) == 18);
static_assert(EFI_OFFSET_OF(CACHE_INFO_HOB_DATA, MaximumCacheSize2) == 19);
static_assert(sizeof(CACHE_INFO_HOB_DATA) == 27);

// One socket; up to two NUL-terminated ASCII strings (manufacturer and version, in the
// order the two flags give) follow.
struct PROCESSOR_INFO_HOB_DATA {
  UINT8 Reserved[2];
  UINT16 SocketIndex;
  UINT8 ProcessorType;
  UINT16 ProcessorFamily;     // low byte: Processor Family; whole: Processor Family 2
  UINT8 ManufacturerFirst;    // 1: the first string is the manufacturer
  UINT64 ProcessorId;
  UINT8 VersionFirst;         // 1: the first string is the processor version
  UINT8 Voltage;
  UINT16 ExternalClock;
  UINT16 MaxSpeed;
  UINT16 CurrentSpeed;
  UINT8 Status;
  UINT8 ProcessorUpgrade;
  UINT16 CoreCount;
  UINT16 EnabledCoreCount;
  UINT16 ThreadCount;
  UINT16 ProcessorCharacteristics;
};
static_assert(EFI_OFFSET_OF(PROCESSOR_INFO_HOB_DATA, SocketIndex) == 2);
static_assert(EFI_OFFSET_OF(PROCESSOR_INFO_HOB_DATA, ProcessorFamily) == 5);
static_assert(EFI_OFFSET_OF(PROCESSOR_INFO_HOB_DATA, ManufacturerFirst) == 7);
static_assert(EFI_OFFSET_OF(PROCESSOR_INFO_HOB_DATA, ProcessorId) == 8);
static_assert(EFI_OFFSET_OF(PROCESSOR_INFO_HOB_DATA, VersionFirst) == 16);
static_assert(EFI_OFFSET_OF(PROCESSOR_INFO_HOB_DATA, Status) == 24);
static_assert(EFI_OFFSET_OF(PROCESSOR_INFO_HOB_DATA, CoreCount) == 26);
static_assert(EFI_OFFSET_OF(PROCESSOR_INFO_HOB_DATA, ProcessorCharacteristics) == 32);
static_assert(sizeof(PROCESSOR_INFO_HOB_DATA) == 34);

#pragma pack(pop)
