// The firmware-volume descriptor table (gFvDescriptorTableGuid): the earlier boot phase
// describes the platform's firmware volumes in it. It has the form of a GUID extension
// HOB, header included, whether it is found in the HOB list or as a configuration table.
#pragma once

#include "uefi/Guids.h"
#include "uefi/Hob.h"

struct FV_DESCRIPTOR_TABLE_HEADER {
  EFI_HOB_GUID_TYPE Hob;  // HobLength is the length of the whole table
  UINT32 Reserved0;
  UINT32 ElementSize;  // bytes of one FV_DESCRIPTOR
  UINT32 Stride;       // distance from one entry to the next
  UINT32 Reserved1;
};
static_assert(EFI_OFFSET_OF(FV_DESCRIPTOR_TABLE_HEADER, ElementSize) == 28);
static_assert(EFI_OFFSET_OF(FV_DESCRIPTOR_TABLE_HEADER, Stride) == 32);
static_assert(sizeof(FV_DESCRIPTOR_TABLE_HEADER) == 40);

// Each entry, Stride bytes apart from the header's end on, is 8 bytes followed by one
// FV_DESCRIPTOR of ElementSize bytes.
#define FV_DESCRIPTOR_ENTRY_PREFIX_SIZE 8

#define FV_DESCRIPTOR_ATTRIBUTE_TRUSTED 0x00000200U

#pragma pack(push, 1)

// The fields of a descriptor that are read; ElementSize may be larger.
struct FV_DESCRIPTOR {
  EFI_GUID FvName;
  UINT64 BaseAddress;
  UINT32 Reserved0;
  UINT32 Length;
  UINT32 Reserved1;
  UINT32 Attributes;
};
static_assert(EFI_OFFSET_OF(FV_DESCRIPTOR, BaseAddress) == 16);
static_assert(EFI_OFFSET_OF(FV_DESCRIPTOR, Length) == 28);
static_assert(EFI_OFFSET_OF(FV_DESCRIPTOR, Attributes) == 36);
static_assert(sizeof(FV_DESCRIPTOR) == 40);

#pragma pack(pop)
