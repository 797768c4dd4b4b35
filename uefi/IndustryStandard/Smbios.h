// SMBIOS structures the platform reads or publishes (DMTF SMBIOS 3.6): entry points,
// the structure header and the record types 0, 1, 4 and 7. Records are byte-packed;
// each formatted area of Length bytes is followed by its string set (NUL-terminated
// strings, numbered from 1, closed by an extra NUL; two NULs when there is none).
#pragma once

#include "uefi/Base.h"

typedef UINT8 SMBIOS_TYPE;
typedef UINT16 SMBIOS_HANDLE;
typedef UINT8 SMBIOS_TABLE_STRING;  // string number within the record's string set, 0 = none

#define SMBIOS_TYPE_BIOS_INFORMATION 0
#define SMBIOS_TYPE_SYSTEM_INFORMATION 1
#define SMBIOS_TYPE_PROCESSOR_INFORMATION 4
#define SMBIOS_TYPE_CACHE_INFORMATION 7
#define SMBIOS_TYPE_END_OF_TABLE 127
#define SMBIOS_OEM_BEGIN 128
#define SMBIOS_OEM_END 255

#pragma pack(push, 1)

// ---- Entry points ------------------------------------------------------------------

// "_SM_" entry point (SMBIOS 2.1 and later, 32-bit table address).
struct SMBIOS_TABLE_ENTRY_POINT {
  UINT8 AnchorString[4];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT16 MaxStructureSize;
  UINT8 EntryPointRevision;
  UINT8 FormattedArea[5];
  UINT8 IntermediateAnchorString[5];
  UINT8 IntermediateChecksum;
  UINT16 TableLength;
  UINT32 TableAddress;
  UINT16 NumberOfSmbiosStructures;
  UINT8 SmbiosBcdRevision;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableLength) == 22);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_ENTRY_POINT, TableAddress) == 24);
static_assert(sizeof(SMBIOS_TABLE_ENTRY_POINT) == 31);

// "_SM3_" entry point (SMBIOS 3.0 and later, 64-bit table address).
struct SMBIOS_TABLE_3_0_ENTRY_POINT {
  UINT8 AnchorString[5];
  UINT8 EntryPointStructureChecksum;
  UINT8 EntryPointLength;
  UINT8 MajorVersion;
  UINT8 MinorVersion;
  UINT8 DocRev;
  UINT8 EntryPointRevision;
  UINT8 Reserved;
  UINT32 TableMaximumSize;
  UINT64 TableAddress;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableMaximumSize) == 12);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_3_0_ENTRY_POINT, TableAddress) == 16);
static_assert(sizeof(SMBIOS_TABLE_3_0_ENTRY_POINT) == 24);

// ---- Structures --------------------------------------------------------------------

struct SMBIOS_STRUCTURE {
  SMBIOS_TYPE Type;
  UINT8 Length;  // of the formatted area, header included
  SMBIOS_HANDLE Handle;
};
static_assert(sizeof(SMBIOS_STRUCTURE) == 4);

// Type 0, BIOS information.
struct SMBIOS_TABLE_TYPE0 {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_TABLE_STRING Vendor;
  SMBIOS_TABLE_STRING BiosVersion;
  UINT16 BiosSegment;
  SMBIOS_TABLE_STRING BiosReleaseDate;
  UINT8 BiosSize;
  UINT64 BiosCharacteristics;
  UINT8 BIOSCharacteristicsExtensionBytes[2];
  UINT8 SystemBiosMajorRelease;
  UINT8 SystemBiosMinorRelease;
  UINT8 EmbeddedControllerFirmwareMajorRelease;
  UINT8 EmbeddedControllerFirmwareMinorRelease;
  UINT16 ExtendedBiosSize;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE0, BiosCharacteristics) == 0x0A);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE0, EmbeddedControllerFirmwareMajorRelease) == 0x16);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE0, EmbeddedControllerFirmwareMinorRelease) == 0x17);
static_assert(sizeof(SMBIOS_TABLE_TYPE0) == 0x1A);

// Type 1, system information.
struct SMBIOS_TABLE_TYPE1 {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_TABLE_STRING Manufacturer;
  SMBIOS_TABLE_STRING ProductName;
  SMBIOS_TABLE_STRING Version;
  SMBIOS_TABLE_STRING SerialNumber;
  EFI_GUID Uuid;
  UINT8 WakeUpType;
  SMBIOS_TABLE_STRING SKUNumber;
  SMBIOS_TABLE_STRING Family;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE1, Uuid) == 8);
static_assert(sizeof(SMBIOS_TABLE_TYPE1) == 27);

// Type 4, processor information, in its 48-byte (SMBIOS 3.0) form; SMBIOS 3.6 appends
// ThreadEnabled (UINT16) at 0x30.
struct SMBIOS_TABLE_TYPE4 {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_TABLE_STRING Socket;
  UINT8 ProcessorType;
  UINT8 ProcessorFamily;
  SMBIOS_TABLE_STRING ProcessorManufacturer;
  UINT64 ProcessorId;
  SMBIOS_TABLE_STRING ProcessorVersion;
  UINT8 Voltage;
  UINT16 ExternalClock;
  UINT16 MaxSpeed;
  UINT16 CurrentSpeed;
  UINT8 Status;
  UINT8 ProcessorUpgrade;
  UINT16 L1CacheHandle;
  UINT16 L2CacheHandle;
  UINT16 L3CacheHandle;
  SMBIOS_TABLE_STRING SerialNumber;
  SMBIOS_TABLE_STRING AssetTag;
  SMBIOS_TABLE_STRING PartNumber;
  UINT8 CoreCount;
  UINT8 EnabledCoreCount;
  UINT8 ThreadCount;
  UINT16 ProcessorCharacteristics;
  UINT16 ProcessorFamily2;
  UINT16 CoreCount2;
  UINT16 EnabledCoreCount2;
  UINT16 ThreadCount2;
};
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorId) == 0x08);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorVersion) == 0x10);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, Status) == 0x18);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, L1CacheHandle) == 0x1A);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, SerialNumber) == 0x20);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, CoreCount) == 0x23);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorCharacteristics) == 0x26);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, ProcessorFamily2) == 0x28);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE4, ThreadCount2) == 0x2E);
static_assert(sizeof(SMBIOS_TABLE_TYPE4) == 0x30);

// Type 7, cache information, in its 27-byte (SMBIOS 3.1) form; the 19-byte form ends
// before MaximumCacheSize2.
struct SMBIOS_TABLE_TYPE7 {
  SMBIOS_STRUCTURE Hdr;
  SMBIOS_TABLE_STRING SocketDesignation;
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
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE7, CacheConfiguration) == 0x05);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE7, CacheSpeed) == 0x0F);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE7, Associativity) == 0x12);
static_assert(EFI_OFFSET_OF(SMBIOS_TABLE_TYPE7, MaximumCacheSize2) == 0x13);
static_assert(sizeof(SMBIOS_TABLE_TYPE7) == 0x1B);

#define SMBIOS_TABLE_TYPE7_LEGACY_SIZE 0x13

#pragma pack(pop)
