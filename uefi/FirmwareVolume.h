// Firmware volume, firmware file and section formats (PI 1.8, volume 3).
// Volumes found in flash or in HOBs are untrusted input: read the lengths here only
// after checking them against the volume's size.
#pragma once

#include "uefi/Base.h"

// File systems of a firmware volume (EFI_FIRMWARE_VOLUME_HEADER.FileSystemGuid).
inline constexpr EFI_GUID gEfiFirmwareFileSystem2Guid = {0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3}};
inline constexpr EFI_GUID gEfiFirmwareFileSystem3Guid = {0x5473C07A, 0x3DCB, 0x4DCA, {0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A}};

typedef UINT32 EFI_FVB_ATTRIBUTES_2;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT8 EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8 EFI_FFS_FILE_STATE;
typedef UINT8 EFI_SECTION_TYPE;

// ---- Volume attributes (EFI_FVB_ATTRIBUTES_2) --------------------------------------

#define EFI_FVB2_READ_DISABLED_CAP 0x00000001U
#define EFI_FVB2_READ_ENABLED_CAP 0x00000002U
#define EFI_FVB2_READ_STATUS 0x00000004U
#define EFI_FVB2_WRITE_DISABLED_CAP 0x00000008U
#define EFI_FVB2_WRITE_ENABLED_CAP 0x00000010U
#define EFI_FVB2_WRITE_STATUS 0x00000020U
#define EFI_FVB2_LOCK_CAP 0x00000040U
#define EFI_FVB2_LOCK_STATUS 0x00000080U
#define EFI_FVB2_STICKY_WRITE 0x00000200U
#define EFI_FVB2_MEMORY_MAPPED 0x00000400U
#define EFI_FVB2_ERASE_POLARITY 0x00000800U
#define EFI_FVB2_READ_LOCK_CAP 0x00001000U
#define EFI_FVB2_READ_LOCK_STATUS 0x00002000U
#define EFI_FVB2_WRITE_LOCK_CAP 0x00004000U
#define EFI_FVB2_WRITE_LOCK_STATUS 0x00008000U
#define EFI_FVB2_ALIGNMENT 0x001F0000U
#define EFI_FVB2_WEAK_ALIGNMENT 0x80000000U

// ---- Volume header -----------------------------------------------------------------

#define EFI_FVH_SIGNATURE 0x4856465FU  // "_FVH"
#define EFI_FVH_REVISION 0x02

struct EFI_FV_BLOCK_MAP_ENTRY {
  UINT32 NumBlocks;
  UINT32 Length;
};

// The block map runs until an entry of two zeros.
struct EFI_FIRMWARE_VOLUME_HEADER {
  UINT8 ZeroVector[16];
  EFI_GUID FileSystemGuid;
  UINT64 FvLength;
  UINT32 Signature;
  EFI_FVB_ATTRIBUTES_2 Attributes;
  UINT16 HeaderLength;
  UINT16 Checksum;
  UINT16 ExtHeaderOffset;
  UINT8 Reserved[1];
  UINT8 Revision;
  EFI_FV_BLOCK_MAP_ENTRY BlockMap[1];
};
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 0x20);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature) == 0x28);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 0x30);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset) == 0x34);
static_assert(EFI_OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 0x38);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_HEADER) == 64);

// At ExtHeaderOffset from the volume start, when that is not 0.
struct EFI_FIRMWARE_VOLUME_EXT_HEADER {
  EFI_GUID FvName;
  UINT32 ExtHeaderSize;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20);

struct EFI_FIRMWARE_VOLUME_EXT_ENTRY {
  UINT16 ExtEntrySize;
  UINT16 ExtEntryType;
};
static_assert(sizeof(EFI_FIRMWARE_VOLUME_EXT_ENTRY) == 4);

// ---- Firmware files ----------------------------------------------------------------

#define EFI_FV_FILETYPE_ALL 0x00
#define EFI_FV_FILETYPE_RAW 0x01
#define EFI_FV_FILETYPE_FREEFORM 0x02
#define EFI_FV_FILETYPE_SECURITY_CORE 0x03
#define EFI_FV_FILETYPE_PEI_CORE 0x04
#define EFI_FV_FILETYPE_DXE_CORE 0x05
#define EFI_FV_FILETYPE_PEIM 0x06
#define EFI_FV_FILETYPE_DRIVER 0x07
#define EFI_FV_FILETYPE_COMBINED_PEIM_DRIVER 0x08
#define EFI_FV_FILETYPE_APPLICATION 0x09
#define EFI_FV_FILETYPE_MM 0x0A
#define EFI_FV_FILETYPE_SMM EFI_FV_FILETYPE_MM
#define EFI_FV_FILETYPE_FIRMWARE_VOLUME_IMAGE 0x0B
#define EFI_FV_FILETYPE_COMBINED_MM_DXE 0x0C
#define EFI_FV_FILETYPE_MM_CORE 0x0D
#define EFI_FV_FILETYPE_MM_STANDALONE 0x0E
#define EFI_FV_FILETYPE_MM_CORE_STANDALONE 0x0F
#define EFI_FV_FILETYPE_OEM_MIN 0xC0
#define EFI_FV_FILETYPE_OEM_MAX 0xDF
#define EFI_FV_FILETYPE_DEBUG_MIN 0xE0
#define EFI_FV_FILETYPE_DEBUG_MAX 0xEF
#define EFI_FV_FILETYPE_FFS_MIN 0xF0
#define EFI_FV_FILETYPE_FFS_MAX 0xFF
#define EFI_FV_FILETYPE_FFS_PAD 0xF0

#define FFS_ATTRIB_LARGE_FILE 0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2 0x02
#define FFS_ATTRIB_FIXED 0x04
#define FFS_ATTRIB_DATA_ALIGNMENT 0x38
#define FFS_ATTRIB_CHECKSUM 0x40

// State bits; in a volume with erase polarity 1 they are stored inverted.
#define EFI_FILE_HEADER_CONSTRUCTION 0x01
#define EFI_FILE_HEADER_VALID 0x02
#define EFI_FILE_DATA_VALID 0x04
#define EFI_FILE_MARKED_FOR_UPDATE 0x08
#define EFI_FILE_DELETED 0x10
#define EFI_FILE_HEADER_INVALID 0x20

#define FFS_FIXED_CHECKSUM 0xAA

union EFI_FFS_INTEGRITY_CHECK {
  struct {
    UINT8 Header;
    UINT8 File;
  } Checksum;
  UINT16 Checksum16;
};

// Files are 8-byte aligned within the volume. Size is a 24-bit little-endian length
// including the header; a large file (FFS_ATTRIB_LARGE_FILE) has Size 0 and the
// length in EFI_FFS_FILE_HEADER2.ExtendedSize.
struct EFI_FFS_FILE_HEADER {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
};
static_assert(EFI_OFFSET_OF(EFI_FFS_FILE_HEADER, Type) == 18);
static_assert(EFI_OFFSET_OF(EFI_FFS_FILE_HEADER, Size) == 20);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

struct EFI_FFS_FILE_HEADER2 {
  EFI_GUID Name;
  EFI_FFS_INTEGRITY_CHECK IntegrityCheck;
  EFI_FV_FILETYPE Type;
  EFI_FFS_FILE_ATTRIBUTES Attributes;
  UINT8 Size[3];
  EFI_FFS_FILE_STATE State;
  UINT64 ExtendedSize;
};
static_assert(EFI_OFFSET_OF(EFI_FFS_FILE_HEADER2, ExtendedSize) == 24);
static_assert(sizeof(EFI_FFS_FILE_HEADER2) == 32);

// ---- Sections ----------------------------------------------------------------------

#define EFI_SECTION_ALL 0x00
#define EFI_SECTION_COMPRESSION 0x01
#define EFI_SECTION_GUID_DEFINED 0x02
#define EFI_SECTION_DISPOSABLE 0x03
#define EFI_SECTION_PE32 0x10
#define EFI_SECTION_PIC 0x11
#define EFI_SECTION_TE 0x12
#define EFI_SECTION_DXE_DEPEX 0x13
#define EFI_SECTION_VERSION 0x14
#define EFI_SECTION_USER_INTERFACE 0x15
#define EFI_SECTION_COMPATIBILITY16 0x16
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE 0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID 0x18
#define EFI_SECTION_RAW 0x19
#define EFI_SECTION_PEI_DEPEX 0x1B
#define EFI_SECTION_MM_DEPEX 0x1C
#define EFI_SECTION_SMM_DEPEX EFI_SECTION_MM_DEPEX

// Sections are 4-byte aligned within a file. Size is a 24-bit little-endian length
// including the header; 0xFFFFFF means the length is in
// EFI_COMMON_SECTION_HEADER2.ExtendedSize.
struct EFI_COMMON_SECTION_HEADER {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);

struct EFI_COMMON_SECTION_HEADER2 {
  UINT8 Size[3];
  EFI_SECTION_TYPE Type;
  UINT32 ExtendedSize;
};
static_assert(sizeof(EFI_COMMON_SECTION_HEADER2) == 8);

#define EFI_SECTION_SIZE_EXTENDED 0x00FFFFFFU

// Body of an EFI_SECTION_GUID_DEFINED section, after the common header.
struct EFI_GUID_DEFINED_SECTION {
  EFI_COMMON_SECTION_HEADER CommonHeader;
  EFI_GUID SectionDefinitionGuid;
  UINT16 DataOffset;
  UINT16 Attributes;
};
static_assert(sizeof(EFI_GUID_DEFINED_SECTION) == 24);

#define EFI_GUIDED_SECTION_PROCESSING_REQUIRED 0x01
#define EFI_GUIDED_SECTION_AUTH_STATUS_VALID 0x02

// Authentication status bits reported by section extraction.
#define EFI_AUTH_STATUS_PLATFORM_OVERRIDE 0x01U
#define EFI_AUTH_STATUS_IMAGE_SIGNED 0x02U
#define EFI_AUTH_STATUS_NOT_TESTED 0x04U
#define EFI_AUTH_STATUS_TEST_FAILED 0x08U
#define EFI_AUTH_STATUS_ALL 0x0FU
