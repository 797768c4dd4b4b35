// PE/COFF image format as UEFI images use it (Microsoft PE/COFF specification, and the
// TE header of PI 1.8, volume 1). Image parsers read untrusted files through these
// layouts only after checking that the bytes they cover lie inside the file.
#pragma once

#include "uefi/Base.h"

// The value is how a little-endian UINT16 read sees the file bytes 4D 5A, so the hex digits look
// reversed against the text.
#define EFI_IMAGE_DOS_SIGNATURE 0x5A4DU      // "MZ"
#define EFI_IMAGE_NT_SIGNATURE 0x00004550U   // "PE\0\0"
#define EFI_TE_IMAGE_HEADER_SIGNATURE 0x5A56U  // "VZ"

// ---- Machine types -----------------------------------------------------------------

#define EFI_IMAGE_MACHINE_IA32 0x014CU
#define EFI_IMAGE_MACHINE_IA64 0x0200U
#define EFI_IMAGE_MACHINE_EBC 0x0EBCU
#define EFI_IMAGE_MACHINE_X64 0x8664U
#define EFI_IMAGE_MACHINE_ARMTHUMB_MIXED 0x01C2U
#define EFI_IMAGE_MACHINE_AARCH64 0xAA64U
#define EFI_IMAGE_MACHINE_RISCV32 0x5032U
#define EFI_IMAGE_MACHINE_RISCV64 0x5064U
#define EFI_IMAGE_MACHINE_RISCV128 0x5128U
#define EFI_IMAGE_MACHINE_LOONGARCH32 0x6232U
#define EFI_IMAGE_MACHINE_LOONGARCH64 0x6264U

// ---- Optional header magic and subsystems ------------------------------------------

#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x10B  // PE32
// Magic is the first field of both optional header layouts, so it can be read before the layout is
// known and then selects EFI_IMAGE_OPTIONAL_HEADER32 or EFI_IMAGE_OPTIONAL_HEADER64.
#define EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC 0x20B  // PE32+

#define EFI_IMAGE_SUBSYSTEM_UNKNOWN 0
#define EFI_IMAGE_SUBSYSTEM_NATIVE 1
#define EFI_IMAGE_SUBSYSTEM_WINDOWS_GUI 2
#define EFI_IMAGE_SUBSYSTEM_WINDOWS_CUI 3
// For UEFI the subsystem also decides the memory type the image is loaded into: runtime drivers
// need runtime memory because their code must outlive ExitBootServices.
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER 11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER 12
#define EFI_IMAGE_SUBSYSTEM_SAL_RUNTIME_DRIVER 13

// ---- File header characteristics ---------------------------------------------------

#define EFI_IMAGE_FILE_RELOCS_STRIPPED 0x0001U
#define EFI_IMAGE_FILE_EXECUTABLE_IMAGE 0x0002U
#define EFI_IMAGE_FILE_LINE_NUMS_STRIPPED 0x0004U
#define EFI_IMAGE_FILE_LOCAL_SYMS_STRIPPED 0x0008U
#define EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE 0x0020U
#define EFI_IMAGE_FILE_32BIT_MACHINE 0x0100U
#define EFI_IMAGE_FILE_DEBUG_STRIPPED 0x0200U
#define EFI_IMAGE_FILE_SYSTEM 0x1000U
#define EFI_IMAGE_FILE_DLL 0x2000U

// ---- DLL characteristics -----------------------------------------------------------

#define EFI_IMAGE_DLLCHARACTERISTICS_HIGH_ENTROPY_VA 0x0020U
#define EFI_IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE 0x0040U
#define EFI_IMAGE_DLLCHARACTERISTICS_FORCE_INTEGRITY 0x0080U
#define EFI_IMAGE_DLLCHARACTERISTICS_NX_COMPAT 0x0100U
#define EFI_IMAGE_DLLCHARACTERISTICS_NO_SEH 0x0400U
#define EFI_IMAGE_DLLCHARACTERISTICS_GUARD_CF 0x4000U

// ---- Data directory indices --------------------------------------------------------

#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT 0
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT 1
#define EFI_IMAGE_DIRECTORY_ENTRY_RESOURCE 2
#define EFI_IMAGE_DIRECTORY_ENTRY_EXCEPTION 3
#define EFI_IMAGE_DIRECTORY_ENTRY_SECURITY 4  // attribute certificate table (file offset)
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC 5
#define EFI_IMAGE_DIRECTORY_ENTRY_DEBUG 6
#define EFI_IMAGE_DIRECTORY_ENTRY_ARCHITECTURE 7
#define EFI_IMAGE_DIRECTORY_ENTRY_GLOBALPTR 8
#define EFI_IMAGE_DIRECTORY_ENTRY_TLS 9
#define EFI_IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG 10
#define EFI_IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT 11
#define EFI_IMAGE_DIRECTORY_ENTRY_IAT 12
#define EFI_IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT 13
#define EFI_IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR 14

// Capacity of the DataDirectory arrays below, not the number of entries an image holds; that is
// NumberOfRvaAndSizes.
#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES 16

// ---- Headers -----------------------------------------------------------------------

struct EFI_IMAGE_DOS_HEADER {
  UINT16 e_magic;
  UINT16 e_cblp;
  UINT16 e_cp;
  UINT16 e_crlc;
  UINT16 e_cparhdr;
  UINT16 e_minalloc;
  UINT16 e_maxalloc;
  UINT16 e_ss;
  UINT16 e_sp;
  UINT16 e_csum;
  UINT16 e_ip;
  UINT16 e_cs;
  UINT16 e_lfarlc;
  UINT16 e_ovno;
  UINT16 e_res[4];
  UINT16 e_oemid;
  UINT16 e_oeminfo;
  UINT16 e_res2[10];
  UINT32 e_lfanew;  // file offset of the PE signature
};
// Holds e_lfanew at the offset the format fixes; a field added or resized above it stops the build
// instead of misplacing the PE signature.
static_assert(EFI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew) == 0x3C);
static_assert(sizeof(EFI_IMAGE_DOS_HEADER) == 64);

struct EFI_IMAGE_FILE_HEADER {
  UINT16 Machine;
  UINT16 NumberOfSections;
  UINT32 TimeDateStamp;
  UINT32 PointerToSymbolTable;
  UINT32 NumberOfSymbols;
  // Locates the section table, which starts this many bytes after the file header. With e_lfanew
  // 0x80 and a size of 240 it starts at 0x80 + 24 + 240 = 0x188. Use this field and not sizeof the
  // optional header, since an image may carry fewer directories.
  UINT16 SizeOfOptionalHeader;
  UINT16 Characteristics;
};
static_assert(sizeof(EFI_IMAGE_FILE_HEADER) == 20);

struct EFI_IMAGE_DATA_DIRECTORY {
  UINT32 VirtualAddress;  // for the security directory: a file offset
  UINT32 Size;
};
static_assert(sizeof(EFI_IMAGE_DATA_DIRECTORY) == 8);

struct EFI_IMAGE_OPTIONAL_HEADER32 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  // Present in PE32 only. In PE32+ the wider ImageBase takes over these four bytes, so
  // SectionAlignment is at offset 32 in both layouts.
  UINT32 BaseOfData;
  UINT32 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  // Left out of the Authenticode digest, as are the security directory entry and the certificate
  // table, because signing an image changes them.
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  // This and the next three sizes are 32 bits wide here and 64 in PE32+. The 16 extra bytes move
  // NumberOfRvaAndSizes from offset 92 to 108, so from here on the two layouts can't be read
  // through each other.
  UINT32 SizeOfStackReserve;
  UINT32 SizeOfStackCommit;
  UINT32 SizeOfHeapReserve;
  UINT32 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  // Comes from the file and may be below or above 16. A directory entry exists only if its index
  // is less than this count; the security entry, index 4, needs a count of at least 5.
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders) == 60);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, CheckSum) == 64);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes) == 92);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96);
// 96 bytes of fixed fields plus 16 directories of 8 bytes.
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER32) == 224);

struct EFI_IMAGE_OPTIONAL_HEADER64 {
  UINT16 Magic;
  UINT8 MajorLinkerVersion;
  UINT8 MinorLinkerVersion;
  UINT32 SizeOfCode;
  UINT32 SizeOfInitializedData;
  UINT32 SizeOfUninitializedData;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  UINT32 SectionAlignment;
  UINT32 FileAlignment;
  UINT16 MajorOperatingSystemVersion;
  UINT16 MinorOperatingSystemVersion;
  UINT16 MajorImageVersion;
  UINT16 MinorImageVersion;
  UINT16 MajorSubsystemVersion;
  UINT16 MinorSubsystemVersion;
  UINT32 Win32VersionValue;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 CheckSum;
  UINT16 Subsystem;
  UINT16 DllCharacteristics;
  UINT64 SizeOfStackReserve;
  UINT64 SizeOfStackCommit;
  UINT64 SizeOfHeapReserve;
  UINT64 SizeOfHeapCommit;
  UINT32 LoaderFlags;
  UINT32 NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
};
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase) == 24);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) == 60);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, CheckSum) == 64);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem) == 68);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes) == 108);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory) == 112);
static_assert(sizeof(EFI_IMAGE_OPTIONAL_HEADER64) == 240);

// The PE signature, file header and optional header, at e_lfanew of the DOS header.
struct EFI_IMAGE_NT_HEADERS32 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32 OptionalHeader;
};
static_assert(EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader) == 24);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.CheckSum) == 0x58);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes) == 0x74);
// 24 bytes of signature and file header, 96 up to DataDirectory and 4 * 8 for the entries before
// this one make 152, or 0x98. In PE32+ DataDirectory starts 16 bytes later, which gives 0xA8.
static_assert(EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]) ==
              0x98);
static_assert(sizeof(EFI_IMAGE_NT_HEADERS32) == 248);

struct EFI_IMAGE_NT_HEADERS64 {
  UINT32 Signature;
  EFI_IMAGE_FILE_HEADER FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
// Same offset as in EFI_IMAGE_NT_HEADERS32, so the checksum can be found without knowing which
// layout the image has.
static_assert(EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum) == 0x58);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes) == 0x84);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]) ==
              0xA8);
static_assert(sizeof(EFI_IMAGE_NT_HEADERS64) == 264);

// Bytes from the PE signature to the first optional header byte.
#define EFI_IMAGE_SIZEOF_NT_SIGNATURE_AND_FILE_HEADER 24

// ---- Section headers ---------------------------------------------------------------

#define EFI_IMAGE_SIZEOF_SHORT_NAME 8

struct EFI_IMAGE_SECTION_HEADER {
  // Padded with zeros when shorter, but a name of exactly 8 characters, such as ".textbss", has no
  // terminator. Compare it with a length limit, not as a C string.
  UINT8 Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  union {
    UINT32 PhysicalAddress;
    // Size in memory. Where it exceeds SizeOfRawData the loader zero-fills the rest: 0x1234
    // against 0x1000 raw bytes leaves 0x234 zero bytes.
    UINT32 VirtualSize;
  } Misc;
  UINT32 VirtualAddress;
  UINT32 SizeOfRawData;
  // File offset, unlike VirtualAddress, which is relative to the image base. Add SizeOfRawData in
  // 64 bits when checking the end: 0xFFFFFF00 + 0x200 wraps to 0x100 in 32 bits and would seem to
  // fit.
  UINT32 PointerToRawData;
  UINT32 PointerToRelocations;
  UINT32 PointerToLinenumbers;
  UINT16 NumberOfRelocations;
  UINT16 NumberOfLinenumbers;
  UINT32 Characteristics;
};
static_assert(EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData) == 0x10);
static_assert(EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData) == 0x14);
static_assert(sizeof(EFI_IMAGE_SECTION_HEADER) == 40);

#define EFI_IMAGE_SIZEOF_SECTION_HEADER 40

// Content and access flags are combined: a typical code section has 0x60000020, which is code,
// execute and read.
#define EFI_IMAGE_SCN_CNT_CODE 0x00000020U
#define EFI_IMAGE_SCN_CNT_INITIALIZED_DATA 0x00000040U
#define EFI_IMAGE_SCN_CNT_UNINITIALIZED_DATA 0x00000080U
#define EFI_IMAGE_SCN_MEM_DISCARDABLE 0x02000000U
#define EFI_IMAGE_SCN_MEM_NOT_CACHED 0x04000000U
#define EFI_IMAGE_SCN_MEM_NOT_PAGED 0x08000000U
#define EFI_IMAGE_SCN_MEM_SHARED 0x10000000U
#define EFI_IMAGE_SCN_MEM_EXECUTE 0x20000000U
#define EFI_IMAGE_SCN_MEM_READ 0x40000000U
#define EFI_IMAGE_SCN_MEM_WRITE 0x80000000U

// ---- Base relocations --------------------------------------------------------------

// A block of relocations for one 4 KiB page; SizeOfBlock includes this header and is
// followed by UINT16 entries (type in bits 15:12, page offset in bits 11:0).
struct EFI_IMAGE_BASE_RELOCATION {
  // RVA of the page. With 0x2000 here, the entry 0xA123 has type 10 (DIR64) and offset 0x123, so
  // it patches the value at RVA 0x2123.
  UINT32 VirtualAddress;
  // Gives both the entry count, (SizeOfBlock - 8) / 2, and the step to the next block; 12 means
  // two entries. A walker must reject values below 8: the subtraction would wrap, and 0 would not
  // advance.
  UINT32 SizeOfBlock;
};
static_assert(sizeof(EFI_IMAGE_BASE_RELOCATION) == 8);

// Padding that fills a block up to a 4-byte boundary; it patches nothing and is skipped.
#define EFI_IMAGE_REL_BASED_ABSOLUTE 0
#define EFI_IMAGE_REL_BASED_HIGH 1
#define EFI_IMAGE_REL_BASED_LOW 2
#define EFI_IMAGE_REL_BASED_HIGHLOW 3
// Takes two entries: the one after it holds the low 16 bits of the address and must not be decoded
// as a relocation of its own.
#define EFI_IMAGE_REL_BASED_HIGHADJ 4
#define EFI_IMAGE_REL_BASED_DIR64 10

// ---- Debug directory ---------------------------------------------------------------

struct EFI_IMAGE_DEBUG_DIRECTORY_ENTRY {
  UINT32 Characteristics;
  UINT32 TimeDateStamp;
  UINT16 MajorVersion;
  UINT16 MinorVersion;
  UINT32 Type;
  UINT32 SizeOfData;
  // The same debug data has two positions: RVA applies to the loaded image, FileOffset to the file
  // as stored.
  UINT32 RVA;
  UINT32 FileOffset;
};
// The debug directory's Size is in bytes, so dividing by 28 gives the number of entries; 56 means
// two.
static_assert(sizeof(EFI_IMAGE_DEBUG_DIRECTORY_ENTRY) == 28);

#define EFI_IMAGE_DEBUG_TYPE_CODEVIEW 2

// ---- Terse executable header (PI) --------------------------------------------------

// Replaces the DOS, PE and optional headers of a TE image; StrippedSize bytes of the
// original headers were removed. DataDirectory[0] is the relocation directory,
// DataDirectory[1] the debug directory.
struct EFI_TE_IMAGE_HEADER {
  UINT16 Signature;
  UINT16 Machine;
  // One byte here against two in EFI_IMAGE_FILE_HEADER, so a TE image has at most 255 sections.
  UINT8 NumberOfSections;
  UINT8 Subsystem;
  // Offsets and RVAs keep their original values, so each must be lowered by StrippedSize and
  // raised by the 40 bytes of this header. With StrippedSize 0x1B8, original offset 0x400 is found
  // at 0x400 - 0x1B8 + 0x28 = 0x270.
  UINT16 StrippedSize;
  UINT32 AddressOfEntryPoint;
  UINT32 BaseOfCode;
  UINT64 ImageBase;
  EFI_IMAGE_DATA_DIRECTORY DataDirectory[2];
};
static_assert(sizeof(EFI_TE_IMAGE_HEADER) == 40);

// TE images have their own numbering. The PE indices for the same directories, 5 and 6, would run
// past the two-entry array.
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_BASERELOC 0
#define EFI_TE_IMAGE_DIRECTORY_ENTRY_DEBUG 1
