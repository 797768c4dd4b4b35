// PI hand-off blocks (PI 1.8, volume 3). The drivers walk the list through the support
// layer and never trust a HOB's length without checking it against its header.
#pragma once

#include "uefi/Base.h"

// HobType selects the structure to cast to. A walker can step over a type it doesn't know, since
// the generic header alone gives the length.
#define EFI_HOB_TYPE_HANDOFF 0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION 0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR 0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION 0x0004
#define EFI_HOB_TYPE_FV 0x0005
#define EFI_HOB_TYPE_CPU 0x0006
#define EFI_HOB_TYPE_MEMORY_POOL 0x0007
#define EFI_HOB_TYPE_FV2 0x0009
#define EFI_HOB_TYPE_LOAD_PEIM_UNUSED 0x000A
#define EFI_HOB_TYPE_UEFI_CAPSULE 0x000B
#define EFI_HOB_TYPE_FV3 0x000C
// Marks a HOB to be ignored; its HobLength still counts when stepping to the next one.
#define EFI_HOB_TYPE_UNUSED 0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST 0xFFFF

// Common start of the HOB structures below. The next HOB lies HobLength bytes after this one,
// header included, so a length below 8 can't be valid and 0 would keep a walk in place.
struct EFI_HOB_GENERIC_HEADER {
  UINT16 HobType;
  UINT16 HobLength;
  UINT32 Reserved;
};
static_assert(sizeof(EFI_HOB_GENERIC_HEADER) == 8);

typedef UINT32 EFI_BOOT_MODE;

struct EFI_HOB_HANDOFF_INFO_TABLE {
  EFI_HOB_GENERIC_HEADER Header;
  UINT32 Version;
  EFI_BOOT_MODE BootMode;
  EFI_PHYSICAL_ADDRESS EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS EfiEndOfHobList;
};
static_assert(sizeof(EFI_HOB_HANDOFF_INFO_TABLE) == 56);

struct EFI_HOB_MEMORY_ALLOCATION_HEADER {
  EFI_GUID Name;
  EFI_PHYSICAL_ADDRESS MemoryBaseAddress;
  UINT64 MemoryLength;
  EFI_MEMORY_TYPE MemoryType;
  // Fills the descriptor to 40 bytes, which with the 8-byte header gives the 48 asserted below.
  UINT8 Reserved[4];
};

struct EFI_HOB_MEMORY_ALLOCATION {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER AllocDescriptor;
};
static_assert(sizeof(EFI_HOB_MEMORY_ALLOCATION) == 48);

typedef UINT32 EFI_RESOURCE_TYPE;
typedef UINT32 EFI_RESOURCE_ATTRIBUTE_TYPE;

#define EFI_RESOURCE_SYSTEM_MEMORY 0x00000000
#define EFI_RESOURCE_MEMORY_MAPPED_IO 0x00000001
#define EFI_RESOURCE_IO 0x00000002
#define EFI_RESOURCE_FIRMWARE_DEVICE 0x00000003
#define EFI_RESOURCE_MEMORY_MAPPED_IO_PORT 0x00000004
#define EFI_RESOURCE_MEMORY_RESERVED 0x00000005
#define EFI_RESOURCE_IO_RESERVED 0x00000006

// Describes the range from PhysicalStart up to, but not including, PhysicalStart + ResourceLength;
// for the I/O types these are port numbers.
struct EFI_HOB_RESOURCE_DESCRIPTOR {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_GUID Owner;
  EFI_RESOURCE_TYPE ResourceType;
  EFI_RESOURCE_ATTRIBUTE_TYPE ResourceAttribute;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  UINT64 ResourceLength;
};
static_assert(sizeof(EFI_HOB_RESOURCE_DESCRIPTOR) == 48);

// A GUID extension HOB: the GUID follows the header, the data follows the GUID.
struct EFI_HOB_GUID_TYPE {
  EFI_HOB_GENERIC_HEADER Header;
  // Many HOBs share the GUID extension type, so a search has to match this as well as HobType.
  EFI_GUID Name;
};
static_assert(sizeof(EFI_HOB_GUID_TYPE) == 24);

struct EFI_HOB_FIRMWARE_VOLUME {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME) == 24);

// Repeats the layout of EFI_HOB_FIRMWARE_VOLUME for its first 24 bytes, then adds the two names.
struct EFI_HOB_FIRMWARE_VOLUME2 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME2) == 56);

struct EFI_HOB_FIRMWARE_VOLUME3 {
  EFI_HOB_GENERIC_HEADER Header;
  EFI_PHYSICAL_ADDRESS BaseAddress;
  UINT64 Length;
  UINT32 AuthenticationStatus;
  // Ends at offset 29; natural alignment adds three bytes so that FvName starts at 32. Packing
  // this structure would move both GUIDs.
  BOOLEAN ExtractedFv;
  EFI_GUID FvName;
  EFI_GUID FileName;
};
static_assert(EFI_OFFSET_OF(EFI_HOB_FIRMWARE_VOLUME3, FvName) == 32);
static_assert(sizeof(EFI_HOB_FIRMWARE_VOLUME3) == 64);

struct EFI_HOB_CPU {
  EFI_HOB_GENERIC_HEADER Header;
  // An address width in bits, not a byte count: 39 means 2^39 bytes, or 512 GiB, so the shift
  // needs a 64-bit operand.
  UINT8 SizeOfMemorySpace;
  UINT8 SizeOfIoSpace;
  UINT8 Reserved[6];
};
static_assert(sizeof(EFI_HOB_CPU) == 16);

// Data of a GUID extension HOB (the bytes after the GUID) and its size.
#define GET_GUID_HOB_DATA(hob) ((VOID*)((UINT8*)(hob) + sizeof(EFI_HOB_GUID_TYPE)))
// Requires HobLength of at least 24: 40 gives 16 data bytes, but 16 would wrap to 65528 in the
// UINT16 cast. HOB lengths are rounded up to 8, so the result can exceed the real payload: 5 bytes
// of data make a 32-byte HOB and yield 8.
#define GET_GUID_HOB_DATA_SIZE(hob) \
  ((UINT16)(((const EFI_HOB_GENERIC_HEADER*)(hob))->HobLength - sizeof(EFI_HOB_GUID_TYPE)))
