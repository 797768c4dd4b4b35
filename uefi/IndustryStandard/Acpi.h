// ACPI structures the platform reads or publishes (ACPI 6.5): the description header,
// the root pointer and root tables, the firmware performance data table and the
// platform health assessment table. Tables are byte-packed and read from memory that
// the firmware or an earlier phase filled; check lengths before following them.
#pragma once

#include "uefi/Base.h"

#define EFI_ACPI_RSDP_SIGNATURE 0x2052545020445352ULL  // "RSD PTR "
#define EFI_ACPI_RSDT_SIGNATURE 0x54445352U            // "RSDT"
#define EFI_ACPI_XSDT_SIGNATURE 0x54445358U            // "XSDT"
#define EFI_ACPI_FPDT_SIGNATURE 0x54445046U            // "FPDT"
#define EFI_ACPI_FBPT_SIGNATURE 0x54504246U            // "FBPT"
#define EFI_ACPI_PHAT_SIGNATURE 0x54414850U            // "PHAT"

#pragma pack(push, 1)

// ---- Common header and root tables -------------------------------------------------

struct EFI_ACPI_DESCRIPTION_HEADER {
  UINT32 Signature;
  UINT32 Length;
  UINT8 Revision;
  UINT8 Checksum;  // makes the byte sum of the whole table 0
  UINT8 OemId[6];
  UINT64 OemTableId;
  UINT32 OemRevision;
  UINT32 CreatorId;
  UINT32 CreatorRevision;
};
static_assert(EFI_OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, Checksum) == 9);
static_assert(EFI_OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, OemId) == 10);
static_assert(EFI_OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, OemTableId) == 16);
static_assert(EFI_OFFSET_OF(EFI_ACPI_DESCRIPTION_HEADER, CreatorId) == 28);
static_assert(sizeof(EFI_ACPI_DESCRIPTION_HEADER) == 36);

// Root system description pointer; revision 2 and later carry the XSDT address.
struct EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER {
  UINT64 Signature;
  UINT8 Checksum;
  UINT8 OemId[6];
  UINT8 Revision;
  UINT32 RsdtAddress;
  UINT32 Length;
  UINT64 XsdtAddress;
  UINT8 ExtendedChecksum;
  UINT8 Reserved[3];
};
static_assert(EFI_OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, Revision) == 15);
static_assert(EFI_OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, RsdtAddress) == 16);
static_assert(EFI_OFFSET_OF(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER, XsdtAddress) == 24);
static_assert(sizeof(EFI_ACPI_ROOT_SYSTEM_DESCRIPTION_POINTER) == 36);

// Size of the ACPI 1.0 form of the root pointer (no Length, XSDT or extended checksum).
#define EFI_ACPI_RSDP_1_0_SIZE 20

// The RSDT is followed by 32-bit, the XSDT by 64-bit table addresses up to Length.

// ---- Firmware performance data table -----------------------------------------------

struct EFI_ACPI_FPDT_PERFORMANCE_RECORD_HEADER {
  UINT16 Type;
  UINT8 Length;
  UINT8 Revision;
};
static_assert(sizeof(EFI_ACPI_FPDT_PERFORMANCE_RECORD_HEADER) == 4);

#define EFI_ACPI_FPDT_RECORD_TYPE_FIRMWARE_BASIC_BOOT_POINTER 0x0000
#define EFI_ACPI_FPDT_RECORD_TYPE_S3_PERFORMANCE_TABLE_POINTER 0x0001
#define EFI_ACPI_FPDT_RECORD_TYPE_FIRMWARE_BASIC_BOOT 0x0002

// Record of the FPDT that points to the firmware basic boot performance table.
struct EFI_ACPI_FPDT_BOOT_PERFORMANCE_TABLE_POINTER_RECORD {
  EFI_ACPI_FPDT_PERFORMANCE_RECORD_HEADER Header;
  UINT32 Reserved;
  UINT64 BootPerformanceTablePointer;
};
static_assert(sizeof(EFI_ACPI_FPDT_BOOT_PERFORMANCE_TABLE_POINTER_RECORD) == 16);

struct EFI_ACPI_FIRMWARE_PERFORMANCE_DATA_TABLE {
  EFI_ACPI_DESCRIPTION_HEADER Header;
  EFI_ACPI_FPDT_BOOT_PERFORMANCE_TABLE_POINTER_RECORD BootPointerRecord;
};
static_assert(EFI_OFFSET_OF(EFI_ACPI_FIRMWARE_PERFORMANCE_DATA_TABLE, BootPointerRecord.BootPerformanceTablePointer) ==
              44);

struct EFI_ACPI_FPDT_PERFORMANCE_TABLE_HEADER {
  UINT32 Signature;
  UINT32 Length;
};
static_assert(sizeof(EFI_ACPI_FPDT_PERFORMANCE_TABLE_HEADER) == 8);

// Times in nanoseconds since the processor's reset.
struct EFI_ACPI_FPDT_FIRMWARE_BASIC_BOOT_RECORD {
  EFI_ACPI_FPDT_PERFORMANCE_RECORD_HEADER Header;
  UINT32 Reserved;
  UINT64 ResetEnd;
  UINT64 OsLoaderLoadImageStart;
  UINT64 OsLoaderStartImageStart;
  UINT64 ExitBootServicesEntry;
  UINT64 ExitBootServicesExit;
};
static_assert(sizeof(EFI_ACPI_FPDT_FIRMWARE_BASIC_BOOT_RECORD) == 48);

struct EFI_ACPI_FIRMWARE_BASIC_BOOT_PERFORMANCE_TABLE {
  EFI_ACPI_FPDT_PERFORMANCE_TABLE_HEADER Header;
  EFI_ACPI_FPDT_FIRMWARE_BASIC_BOOT_RECORD BasicBoot;
};
static_assert(EFI_OFFSET_OF(EFI_ACPI_FIRMWARE_BASIC_BOOT_PERFORMANCE_TABLE, BasicBoot.OsLoaderStartImageStart) == 32);

// ---- Platform health assessment table ----------------------------------------------

// The table is the description header followed by records, each starting with this
// header.
struct EFI_ACPI_PHAT_RECORD_HEADER {
  UINT16 PlatformHealthAssessmentRecordType;
  UINT16 RecordLength;
  UINT8 Revision;
};
static_assert(sizeof(EFI_ACPI_PHAT_RECORD_HEADER) == 5);

#define EFI_ACPI_PHAT_RECORD_TYPE_FIRMWARE_VERSION_DATA 0x0000
#define EFI_ACPI_PHAT_RECORD_TYPE_FIRMWARE_HEALTH_DATA 0x0001

#define EFI_ACPI_PHAT_FIRMWARE_VERSION_DATA_RECORD_REVISION 0x01
#define EFI_ACPI_PHAT_FIRMWARE_HEALTH_DATA_RECORD_REVISION 0x01

// Followed by RecordCount version elements.
struct EFI_ACPI_PHAT_FIRMWARE_VERSION_DATA_RECORD {
  UINT16 PlatformRecordType;
  UINT16 RecordLength;
  UINT8 Revision;
  UINT8 Reserved[3];
  UINT32 RecordCount;
};
static_assert(EFI_OFFSET_OF(EFI_ACPI_PHAT_FIRMWARE_VERSION_DATA_RECORD, RecordCount) == 8);
static_assert(sizeof(EFI_ACPI_PHAT_FIRMWARE_VERSION_DATA_RECORD) == 12);

struct EFI_ACPI_PHAT_VERSION_ELEMENT {
  EFI_GUID ComponentId;
  UINT64 VersionValue;
  UINT32 ProducerId;
};
static_assert(sizeof(EFI_ACPI_PHAT_VERSION_ELEMENT) == 28);

// AmHealthy values.
#define EFI_ACPI_PHAT_HEALTH_ERRORS_FOUND 0x00
#define EFI_ACPI_PHAT_HEALTH_NO_ERRORS 0x01
#define EFI_ACPI_PHAT_HEALTH_UNKNOWN 0x02
#define EFI_ACPI_PHAT_HEALTH_ADVISORY 0x03

// Followed by the device path text (NUL-terminated CHAR16) and, from
// DeviceSpecificDataOffset to RecordLength, the device-specific data.
struct EFI_ACPI_PHAT_FIRMWARE_HEALTH_DATA_RECORD {
  UINT16 PlatformRecordType;
  UINT16 RecordLength;
  UINT8 Revision;
  UINT16 Reserved;
  UINT8 AmHealthy;
  EFI_GUID DeviceSignature;
  UINT32 DeviceSpecificDataOffset;
};
static_assert(EFI_OFFSET_OF(EFI_ACPI_PHAT_FIRMWARE_HEALTH_DATA_RECORD, AmHealthy) == 7);
static_assert(EFI_OFFSET_OF(EFI_ACPI_PHAT_FIRMWARE_HEALTH_DATA_RECORD, DeviceSignature) == 8);
static_assert(EFI_OFFSET_OF(EFI_ACPI_PHAT_FIRMWARE_HEALTH_DATA_RECORD, DeviceSpecificDataOffset) == 24);
static_assert(sizeof(EFI_ACPI_PHAT_FIRMWARE_HEALTH_DATA_RECORD) == 28);

#pragma pack(pop)
