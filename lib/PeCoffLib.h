// PE/COFF image information. The image is never touched directly: every byte comes
// through the caller's ImageRead, and every read is checked (status and length), so the
// caller's reader decides what "inside the file" means.
#pragma once

#include "uefi/Base.h"
#include "uefi/PeImage.h"

// Reads *ReadSize bytes at FileOffset of the file behind FileHandle into Buffer. On
// return *ReadSize holds the number of bytes read.
typedef EFI_STATUS(EFIAPI* PE_COFF_LOADER_READ_FILE)(VOID* FileHandle, UINTN FileOffset, UINTN* ReadSize,
                                                     VOID* Buffer);

// Why PeCoffLoaderGetImageInfo refused an image.
#define IMAGE_ERROR_SUCCESS 0
#define IMAGE_ERROR_IMAGE_READ 1
#define IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE 2
#define IMAGE_ERROR_INVALID_MACHINE_TYPE 3
#define IMAGE_ERROR_INVALID_SUBSYSTEM 4
#define IMAGE_ERROR_INVALID_IMAGE_ADDRESS 5
#define IMAGE_ERROR_INVALID_IMAGE_SIZE 6
#define IMAGE_ERROR_INVALID_SECTION_ALIGNMENT 7
#define IMAGE_ERROR_SECTION_NOT_LOADED 8
#define IMAGE_ERROR_UNSUPPORTED 11

// The caller fills Handle and ImageRead (the rest zeroed); PeCoffLoaderGetImageInfo
// fills the image description.
struct PE_COFF_LOADER_IMAGE_CONTEXT {
  UINT64 ImageAddress;       // link-time base (optional header ImageBase)
  UINT64 ImageSize;          // SizeOfImage
  UINT64 DestinationAddress;
  UINT64 EntryPoint;         // AddressOfEntryPoint (an RVA)
  PE_COFF_LOADER_READ_FILE ImageRead;
  VOID* Handle;
  UINT32 SectionAlignment;
  UINT32 PeCoffHeaderOffset;  // offset of the "PE\0\0" signature (0 without a DOS stub)
  UINT32 SizeOfHeaders;
  UINT16 NumberOfSections;
  UINT16 Machine;
  UINT16 ImageType;           // the optional header's Subsystem
  UINT16 Magic;               // EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC or ..._HDR64_MAGIC
  BOOLEAN RelocationsStripped;
  BOOLEAN IsTeImage;          // always FALSE: terse images are not supported
  UINT32 ImageError;          // IMAGE_ERROR_* when the call fails
};

// Describes a PE32 or PE32+ image. EFI_INVALID_PARAMETER for a NULL context or reader;
// EFI_UNSUPPORTED (with ImageError) for anything that is not a well-formed PE32/PE32+
// image: a failed or short read, a bad signature or magic, header sizes that do not
// add up, section headers beyond the headers, a zero image size or an alignment that is
// not a power of two.
EFI_STATUS PeCoffLoaderGetImageInfo(PE_COFF_LOADER_IMAGE_CONTEXT* ImageContext);
