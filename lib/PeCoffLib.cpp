#include "lib/PeCoffLib.h"

#include "support/MemoryLib.h"

namespace {

// Layout of the headers (PE/COFF specification), as offsets so that nothing is read
// except through the caller's reader.
constexpr UINT16 kDosMagic = 0x5A4D;          // "MZ"
constexpr UINTN kDosLfanewOffset = 0x3C;
constexpr UINT32 kPeSignature = 0x00004550;   // "PE\0\0"
constexpr UINTN kCoffHeaderSize = 20;
constexpr UINTN kNtHeaderPrefix = 4 + kCoffHeaderSize;  // signature + COFF header
constexpr UINTN kSectionHeaderSize = 40;
constexpr UINT32 kMaxDataDirectories = 16;
constexpr UINT16 kRelocsStripped = 0x0001;

// COFF header fields, relative to its start.
constexpr UINTN kCoffMachine = 0;
constexpr UINTN kCoffNumberOfSections = 2;
constexpr UINTN kCoffSizeOfOptionalHeader = 16;
constexpr UINTN kCoffCharacteristics = 18;

// Optional header fields, relative to its start; the two formats share most offsets.
struct OptionalHeaderLayout {
  UINTN FixedSize;  // bytes before the data directories
  UINTN ImageBase;
  UINTN ImageBaseWidth;
  UINTN NumberOfRvaAndSizes;
};
constexpr OptionalHeaderLayout kPe32Layout = {96, 28, 4, 92};
constexpr OptionalHeaderLayout kPe32PlusLayout = {112, 24, 8, 108};
constexpr UINTN kOptAddressOfEntryPoint = 16;
constexpr UINTN kOptSectionAlignment = 32;
constexpr UINTN kOptSizeOfImage = 56;
constexpr UINTN kOptSizeOfHeaders = 60;
constexpr UINTN kOptSubsystem = 68;

constexpr UINTN kSectionVirtualSize = 8;
constexpr UINTN kSectionVirtualAddress = 12;


// One read through the caller's reader; anything but the full length is a failure.
BOOLEAN ReadImage(PE_COFF_LOADER_IMAGE_CONTEXT* Context, UINT64 Offset, UINTN Size, VOID* Buffer) {
  UINTN ReadSize = Size;
  EFI_STATUS Status = Context->ImageRead(Context->Handle, (UINTN)Offset, &ReadSize, Buffer);
  return (!EFI_ERROR(Status) && ReadSize == Size) ? TRUE : FALSE;
}

EFI_STATUS Fail(PE_COFF_LOADER_IMAGE_CONTEXT* Context, UINT32 Error) {
  Context->ImageError = Error;
  return EFI_UNSUPPORTED;
}

}  // namespace

EFI_STATUS PeCoffLoaderGetImageInfo(PE_COFF_LOADER_IMAGE_CONTEXT* ImageContext) {
  if (ImageContext == nullptr || ImageContext->ImageRead == nullptr) return EFI_INVALID_PARAMETER;
  PE_COFF_LOADER_IMAGE_CONTEXT* C = ImageContext;
  C->ImageError = IMAGE_ERROR_SUCCESS;
  C->IsTeImage = FALSE;

  // An optional DOS stub points at the NT headers.
  UINT8 Dos[4];
  UINT64 PeOffset = 0;
  if (!ReadImage(C, 0, 2, Dos)) return Fail(C, IMAGE_ERROR_IMAGE_READ);
  if (ReadLe16(Dos) == kDosMagic) {
    if (!ReadImage(C, kDosLfanewOffset, 4, Dos)) return Fail(C, IMAGE_ERROR_IMAGE_READ);
    PeOffset = ReadLe32(Dos);
  }

  UINT8 Nt[kNtHeaderPrefix];
  if (!ReadImage(C, PeOffset, sizeof(Nt), Nt)) return Fail(C, IMAGE_ERROR_IMAGE_READ);
  if (ReadLe32(Nt) != kPeSignature) return Fail(C, IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE);
  const UINT8* Coff = Nt + 4;
  UINT16 SizeOfOptionalHeader = ReadLe16(Coff + kCoffSizeOfOptionalHeader);
  UINT16 NumberOfSections = ReadLe16(Coff + kCoffNumberOfSections);
  UINT64 OptOffset = PeOffset + kNtHeaderPrefix;

  UINT8 Opt[112];
  if (SizeOfOptionalHeader < 2) return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  if (!ReadImage(C, OptOffset, 2, Opt)) return Fail(C, IMAGE_ERROR_IMAGE_READ);
  UINT16 Magic = ReadLe16(Opt);
  const OptionalHeaderLayout* Layout;
  if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    Layout = &kPe32Layout;
  } else if (Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    Layout = &kPe32PlusLayout;
  } else {
    return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  }
  if (SizeOfOptionalHeader < Layout->FixedSize) return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  if (!ReadImage(C, OptOffset, Layout->FixedSize, Opt)) return Fail(C, IMAGE_ERROR_IMAGE_READ);

  UINT32 NumberOfRvaAndSizes = ReadLe32(Opt + Layout->NumberOfRvaAndSizes);
  if (NumberOfRvaAndSizes > kMaxDataDirectories ||
      Layout->FixedSize + (UINTN)NumberOfRvaAndSizes * 8 > SizeOfOptionalHeader) {
    return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  }

  UINT32 SizeOfImage = ReadLe32(Opt + kOptSizeOfImage);
  UINT32 SizeOfHeaders = ReadLe32(Opt + kOptSizeOfHeaders);
  UINT32 SectionAlignment = ReadLe32(Opt + kOptSectionAlignment);
  UINT32 EntryPoint = ReadLe32(Opt + kOptAddressOfEntryPoint);
  if (SizeOfImage == 0 || SizeOfHeaders > SizeOfImage || EntryPoint >= SizeOfImage) {
    return Fail(C, IMAGE_ERROR_INVALID_IMAGE_SIZE);
  }
  if (SectionAlignment == 0 || (SectionAlignment & (SectionAlignment - 1)) != 0) {
    return Fail(C, IMAGE_ERROR_INVALID_SECTION_ALIGNMENT);
  }

  // The section table lies inside the headers; each entry must be readable and place
  // its section without wrapping the 32-bit address space.
  UINT64 SectionOffset = OptOffset + SizeOfOptionalHeader;
  if (SectionOffset + (UINT64)NumberOfSections * kSectionHeaderSize > SizeOfHeaders) {
    return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  }
  for (UINT16 Index = 0; Index < NumberOfSections; ++Index) {
    UINT8 Section[kSectionHeaderSize];
    if (!ReadImage(C, SectionOffset + (UINT64)Index * kSectionHeaderSize, sizeof(Section), Section)) {
      return Fail(C, IMAGE_ERROR_IMAGE_READ);
    }
    UINT64 End = (UINT64)ReadLe32(Section + kSectionVirtualAddress) + ReadLe32(Section + kSectionVirtualSize);
    if (End > 0xFFFFFFFFULL) return Fail(C, IMAGE_ERROR_SECTION_NOT_LOADED);
  }

  C->ImageAddress = Layout->ImageBaseWidth == 8 ? ReadLe64(Opt + Layout->ImageBase) : ReadLe32(Opt + Layout->ImageBase);
  C->ImageSize = SizeOfImage;
  C->EntryPoint = EntryPoint;
  C->SectionAlignment = SectionAlignment;
  C->PeCoffHeaderOffset = (UINT32)PeOffset;
  C->SizeOfHeaders = SizeOfHeaders;
  C->NumberOfSections = NumberOfSections;
  C->Machine = ReadLe16(Coff + kCoffMachine);
  C->ImageType = ReadLe16(Opt + kOptSubsystem);
  C->Magic = Magic;
  C->RelocationsStripped = (ReadLe16(Coff + kCoffCharacteristics) & kRelocsStripped) ? TRUE : FALSE;
  return EFI_SUCCESS;
}
