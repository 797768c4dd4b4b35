// Common Platform Error Record (UEFI 2.10, appendix N) and the hardware error
// record variables HwErrRec#### that carry them.
#pragma once

#include "uefi/Base.h"

// Namespace of the HwErrRec#### variables.
inline constexpr EFI_GUID gEfiHardwareErrorVariableGuid = {0x414E6BDD, 0xE47B, 0x47CC, {0xB2, 0x44, 0xBB, 0x61, 0x02, 0x0C, 0xF5, 0x16}};

// Notification type of errors found and recorded during boot.
inline constexpr EFI_GUID gEfiEventNotificationTypeBootGuid = {0x3D61A466, 0xAB40, 0x409A, {0xA6, 0x98, 0xF3, 0x62, 0xD4, 0x64, 0xB3, 0x8F}};

// Prefix only: a full variable name adds four hexadecimal digits, as in HwErrRec0001.
#define EFI_HW_ERR_REC_VAR_NAME u"HwErrRec"

// Stored little-endian, so the bytes in memory are 43 50 45 52 and read "CPER" in a dump.
#define EFI_ERROR_RECORD_SIGNATURE_START 0x52455043U  // "CPER"
#define EFI_ERROR_RECORD_SIGNATURE_END 0xFFFFFFFFU
#define EFI_ERROR_RECORD_REVISION 0x0101U
#define EFI_ERROR_SECTION_REVISION 0x0100U

// Error severity (record header and section descriptor).
#define EFI_GENERIC_ERROR_RECOVERABLE 0x00000000U
// Severity values are not ranked by gravity: fatal is 1, between recoverable (0) and corrected
// (2), so compare for equality rather than with less-than or greater-than.
#define EFI_GENERIC_ERROR_FATAL 0x00000001U
#define EFI_GENERIC_ERROR_CORRECTED 0x00000002U
#define EFI_GENERIC_ERROR_INFO 0x00000003U

// Record header ValidationBits.
#define EFI_ERROR_RECORD_HEADER_PLATFORM_ID_VALID 0x00000001U
#define EFI_ERROR_RECORD_HEADER_TIME_STAMP_VALID 0x00000002U
#define EFI_ERROR_RECORD_HEADER_PARTITION_ID_VALID 0x00000004U

// Record header Flags.
#define EFI_HW_ERROR_FLAGS_RECOVERED 0x00000001U
#define EFI_HW_ERROR_FLAGS_PREVERR 0x00000002U
#define EFI_HW_ERROR_FLAGS_SIMULATED 0x00000004U

// Section descriptor SecValidMask.
#define EFI_ERROR_SECTION_FRU_ID_VALID 0x01U
#define EFI_ERROR_SECTION_FRU_STRING_VALID 0x02U

// Section descriptor SectionFlags.
#define EFI_ERROR_SECTION_FLAGS_PRIMARY 0x00000001U
#define EFI_ERROR_SECTION_FLAGS_CONTAINMENT_WARNING 0x00000002U
#define EFI_ERROR_SECTION_FLAGS_RESET 0x00000004U
#define EFI_ERROR_SECTION_FLAGS_ERROR_THRESHOLD_EXCEEDED 0x00000008U
#define EFI_ERROR_SECTION_FLAGS_RESOURCE_NOT_ACCESSIBLE 0x00000010U
#define EFI_ERROR_SECTION_FLAGS_LATENT_ERROR 0x00000020U

// EFI_ERROR_TIME_STAMP.Flag.
#define EFI_ERROR_TIME_STAMP_PRECISE 0x01U

#pragma pack(push, 1)

// Every byte is BCD except Flag.
struct EFI_ERROR_TIME_STAMP {
  // BCD holds one decimal digit per nibble: 0x59 means 59 seconds, not 89, so convert before doing
  // arithmetic.
  UINT8 Seconds;
  UINT8 Minutes;
  UINT8 Hours;
  UINT8 Flag;
  UINT8 Day;
  UINT8 Month;
  UINT8 Year;
  // Pairs with Year to give the full year: 2024 is Century 0x20 and Year 0x24.
  UINT8 Century;
};
static_assert(sizeof(EFI_ERROR_TIME_STAMP) == 8);

// Needs the 1-byte packing: with natural alignment SignatureEnd would move from offset 6 to 8, and
// the later fields would no longer match the record format.
struct EFI_COMMON_ERROR_RECORD_HEADER {
  UINT32 SignatureStart;
  UINT16 Revision;
  UINT32 SignatureEnd;
  // Number of EFI_ERROR_SECTION_DESCRIPTOR entries that directly follow this header. Descriptor i
  // starts at 128 + 72 * i, so with two sections the descriptors end at byte 272.
  UINT16 SectionCount;
  UINT32 ErrorSeverity;
  // Says which of PlatformID, TimeStamp and PartitionID hold data; a field whose bit is clear must
  // be ignored, whatever bytes it contains.
  UINT32 ValidationBits;
  // Size in bytes of the whole record: this header, the descriptors and the section bodies.
  UINT32 RecordLength;
  EFI_ERROR_TIME_STAMP TimeStamp;
  EFI_GUID PlatformID;
  EFI_GUID PartitionID;
  EFI_GUID CreatorID;
  EFI_GUID NotificationType;
  UINT64 RecordID;
  UINT32 Flags;
  UINT64 PersistenceInfo;
  UINT8 Resv1[12];
};
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, SignatureEnd) == 6);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, SectionCount) == 10);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, RecordLength) == 20);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, TimeStamp) == 24);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, PlatformID) == 32);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, CreatorID) == 64);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, NotificationType) == 80);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, RecordID) == 96);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, Flags) == 104);
static_assert(EFI_OFFSET_OF(EFI_COMMON_ERROR_RECORD_HEADER, PersistenceInfo) == 108);
static_assert(sizeof(EFI_COMMON_ERROR_RECORD_HEADER) == 128);

struct EFI_ERROR_SECTION_DESCRIPTOR {
  // Counted from the start of the record header, not from this descriptor.
  UINT32 SectionOffset;
  UINT32 SectionLength;
  UINT16 Revision;
  // Covers FruId (0x01) and FruString (0x02) only; check the bit before using either field.
  UINT8 SecValidMask;
  UINT8 Resv1;
  UINT32 SectionFlags;
  EFI_GUID SectionType;
  EFI_GUID FruId;
  UINT32 Severity;
  CHAR8 FruString[20];
};
static_assert(EFI_OFFSET_OF(EFI_ERROR_SECTION_DESCRIPTOR, SectionFlags) == 12);
static_assert(EFI_OFFSET_OF(EFI_ERROR_SECTION_DESCRIPTOR, SectionType) == 16);
static_assert(EFI_OFFSET_OF(EFI_ERROR_SECTION_DESCRIPTOR, Severity) == 48);
static_assert(sizeof(EFI_ERROR_SECTION_DESCRIPTOR) == 72);

#pragma pack(pop)
