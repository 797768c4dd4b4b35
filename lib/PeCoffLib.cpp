/*
 * Reads the headers of a PE32 or PE32+ image through the caller's ImageRead and turns them into
 * the description in the context. The steps build on each other: the DOS stub gives the place of
 * the NT headers, the file header gives the length of the optional header, and the two together
 * give the start of the section table. Header bytes are copied into fixed stack buffers and
 * decoded by offset. The first failed check records its reason in ImageError and ends the call;
 * the description is filled only after the last check has passed.
 */
#include "lib/PeCoffLib.h"

#include "support/ByteView.h"
#include "support/MemoryLib.h"

namespace {

// The header fields as offsets into the bytes read, so that nothing is read except
// through the caller's reader. The signature and file header are read in one piece.
constexpr UINTN kNtHeaderPrefix = EFI_IMAGE_SIZEOF_NT_SIGNATURE_AND_FILE_HEADER;
// The offsets below count from the signature, so they index the prefix buffer directly.
constexpr UINTN kFileHeader = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, FileHeader);
// One read covers signature and file header only if they are adjacent: 4 + 20 = 24 bytes.
static_assert(kNtHeaderPrefix == kFileHeader + sizeof(EFI_IMAGE_FILE_HEADER));
constexpr UINTN kMachine = kFileHeader + EFI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, Machine);
constexpr UINTN kNumberOfSections = kFileHeader + EFI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, NumberOfSections);
constexpr UINTN kSizeOfOptionalHeader = kFileHeader + EFI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader);
constexpr UINTN kCharacteristics = kFileHeader + EFI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, Characteristics);

// Optional header fields whose place depends on the format, relative to its start.
struct OptionalHeaderLayout {
  // 96 for PE32 and 112 for PE32+, whose wider fields push the directories back.
  UINTN FixedSize;  // bytes before the data directories
  UINTN ImageBase;
  // 4 or 8 bytes; PeCoffLoaderGetImageInfo picks the 32-bit or 64-bit read by it.
  UINTN ImageBaseWidth;
  UINTN NumberOfRvaAndSizes;
};
constexpr OptionalHeaderLayout kPe32Layout = {
    EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory), EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase),
    sizeof(EFI_IMAGE_OPTIONAL_HEADER32::ImageBase), EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes)};
constexpr OptionalHeaderLayout kPe32PlusLayout = {
    EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory), EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase),
    sizeof(EFI_IMAGE_OPTIONAL_HEADER64::ImageBase), EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes)};
// PE32+ has the larger fixed part, so a buffer of this size holds either format and can be
// declared before the magic is known.
constexpr UINTN kMaxFixedSize = kPe32PlusLayout.FixedSize;

// Optional header fields the two formats keep at one offset.
constexpr UINTN kOptMagic = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Magic);
constexpr UINTN kOptAddressOfEntryPoint = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, AddressOfEntryPoint);
constexpr UINTN kOptSectionAlignment = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SectionAlignment);
constexpr UINTN kOptSizeOfImage = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage);
constexpr UINTN kOptSizeOfHeaders = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, SizeOfHeaders);
constexpr UINTN kOptSubsystem = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, Subsystem);
// These fields are read through the PE32 offsets whatever the magic says, so the build must stop
// if the formats differ. They agree because PE32+ drops the 4-byte BaseOfData and widens ImageBase
// by the same 4 bytes.
static_assert(kOptMagic == EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, Magic) &&
              kOptAddressOfEntryPoint == EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint) &&
              kOptSectionAlignment == EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment) &&
              kOptSizeOfImage == EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage) &&
              kOptSizeOfHeaders == EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders) &&
              kOptSubsystem == EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem));

constexpr UINTN kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
constexpr UINTN kSectionVirtualSize = EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, Misc.VirtualSize);
constexpr UINTN kSectionVirtualAddress = EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualAddress);

// One read through the caller's reader; anything but the full length is a failure.
BOOLEAN ReadImage(PE_COFF_LOADER_IMAGE_CONTEXT* Context, UINT64 Offset, UINTN Size, VOID* Buffer) {
  UINTN ReadSize = Size;
  // ReadSize goes in as the length wanted and comes back as the length read, so a reader that
  // reports success at the end of the file with fewer bytes is still caught below.
  EFI_STATUS Status = Context->ImageRead(Context->Handle, (UINTN)Offset, &ReadSize, Buffer);
  return (!EFI_ERROR(Status) && ReadSize == Size) ? TRUE : FALSE;
}

// Refused images share one status, so ImageError is what tells the causes apart.
EFI_STATUS Fail(PE_COFF_LOADER_IMAGE_CONTEXT* Context, UINT32 Error) {
  Context->ImageError = Error;
  return EFI_UNSUPPORTED;
}

// An optional DOS stub points at the NT headers; their signature and file header.
EFI_STATUS ReadNtHeaderPrefix(PE_COFF_LOADER_IMAGE_CONTEXT* C, UINT64* PeOffset, UINT8 (&Nt)[kNtHeaderPrefix]) {
  // Holds the 2-byte magic first, then the 4-byte e_lfanew over it.
  UINT8 Dos[sizeof(UINT32)];
  *PeOffset = 0;
  if (!ReadImage(C, EFI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_magic), sizeof(UINT16), Dos)) {
    return Fail(C, IMAGE_ERROR_IMAGE_READ);
  }
  // Without the DOS signature the offset stays 0 and the NT signature is expected at the start of
  // the file. With an e_lfanew of 0x80 the NT headers are read from 0x80.
  if (ByteView(Dos, sizeof(UINT16)).U16(0) == EFI_IMAGE_DOS_SIGNATURE) {
    if (!ReadImage(C, EFI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew), sizeof(UINT32), Dos)) {
      return Fail(C, IMAGE_ERROR_IMAGE_READ);
    }
    *PeOffset = ByteView(Dos, sizeof(UINT32)).U32(0);
  }
  // An offset outside the file is refused here, when the reader fails or comes back short.
  if (!ReadImage(C, *PeOffset, sizeof(Nt), Nt)) return Fail(C, IMAGE_ERROR_IMAGE_READ);
  if (ByteView(Nt, sizeof(Nt)).U32(EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, Signature)) != EFI_IMAGE_NT_SIGNATURE) {
    return Fail(C, IMAGE_ERROR_INVALID_PE_HEADER_SIGNATURE);
  }
  return EFI_SUCCESS;
}

// The optional header up to its data directories, whose count must fit in it.
EFI_STATUS ReadOptionalHeader(PE_COFF_LOADER_IMAGE_CONTEXT* C, UINT64 OptOffset, UINT16 SizeOfOptionalHeader,
                              UINT8 (&Opt)[kMaxFixedSize], UINT16* Magic, const OptionalHeaderLayout** Layout) {
  // The magic has to fit before it is read, since it decides how long the rest must be.
  if (SizeOfOptionalHeader < sizeof(UINT16)) return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  if (!ReadImage(C, OptOffset, sizeof(UINT16), Opt)) return Fail(C, IMAGE_ERROR_IMAGE_READ);
  *Magic = ByteView(Opt, sizeof(UINT16)).U16(kOptMagic);
  if (*Magic == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    *Layout = &kPe32Layout;
  } else if (*Magic == EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
    *Layout = &kPe32PlusLayout;
  } else {
    return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  }
  const UINTN FixedSize = (*Layout)->FixedSize;
  if (SizeOfOptionalHeader < FixedSize) return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  // Starts again at the magic, so the layout offsets index Opt from the start of the header.
  if (!ReadImage(C, OptOffset, FixedSize, Opt)) return Fail(C, IMAGE_ERROR_IMAGE_READ);

  const UINT32 NumberOfRvaAndSizes = ByteView(Opt, FixedSize).U32((*Layout)->NumberOfRvaAndSizes);
  // PE32+ with all 16 directories needs 112 + 16 * 8 = 240 bytes. The directories themselves are
  // not read; only the room for them is checked.
  if (NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      FixedSize + (UINTN)NumberOfRvaAndSizes * sizeof(EFI_IMAGE_DATA_DIRECTORY) > SizeOfOptionalHeader) {
    return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  }
  return EFI_SUCCESS;
}

// The section table lies inside the headers; each entry must be readable and place its
// section without wrapping the 32-bit address space.
EFI_STATUS CheckSectionTable(PE_COFF_LOADER_IMAGE_CONTEXT* C, UINT64 SectionOffset, UINT16 NumberOfSections,
                             UINT32 SizeOfHeaders) {
  // Summed in 64 bits, so a large offset cannot wrap to a small one. Five sections from 0x188 end
  // at 0x188 + 5 * 40 = 0x250, which fits headers of 0x400 bytes.
  if (SectionOffset + (UINT64)NumberOfSections * kSectionHeaderSize > SizeOfHeaders) {
    return Fail(C, IMAGE_ERROR_UNSUPPORTED);
  }
  for (UINT16 Index = 0; Index < NumberOfSections; ++Index) {
    UINT8 Section[kSectionHeaderSize];
    if (!ReadImage(C, SectionOffset + (UINT64)Index * kSectionHeaderSize, sizeof(Section), Section)) {
      return Fail(C, IMAGE_ERROR_IMAGE_READ);
    }
    const ByteView Header(Section, sizeof(Section));
    // Widened before adding: 0xFFFFF000 + 0x2000 gives 0x100001000 and is refused, where a 32-bit
    // sum would wrap to 0x1000.
    UINT64 End = (UINT64)Header.U32(kSectionVirtualAddress) + Header.U32(kSectionVirtualSize);
    if (End > 0xFFFFFFFFULL) return Fail(C, IMAGE_ERROR_SECTION_NOT_LOADED);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS PeCoffLoaderGetImageInfo(PE_COFF_LOADER_IMAGE_CONTEXT* ImageContext) {
  if (ImageContext == nullptr || ImageContext->ImageRead == nullptr) return EFI_INVALID_PARAMETER;
  PE_COFF_LOADER_IMAGE_CONTEXT* C = ImageContext;
  // Cleared first, so that an error left by an earlier call on the same context does not outlive a
  // success.
  C->ImageError = IMAGE_ERROR_SUCCESS;
  C->IsTeImage = FALSE;

  UINT64 PeOffset = 0;
  UINT8 NtBytes[kNtHeaderPrefix];
  EFI_STATUS Status = ReadNtHeaderPrefix(C, &PeOffset, NtBytes);
  if (EFI_ERROR(Status)) return Status;
  const ByteView Nt(NtBytes, sizeof(NtBytes));
  const UINT16 SizeOfOptionalHeader = Nt.U16(kSizeOfOptionalHeader);
  const UINT16 NumberOfSections = Nt.U16(kNumberOfSections);
  // With the NT headers at 0x80 this is 0x80 + 24 = 0x98.
  const UINT64 OptOffset = PeOffset + kNtHeaderPrefix;

  UINT8 OptBytes[kMaxFixedSize];
  UINT16 Magic = 0;
  const OptionalHeaderLayout* Layout = nullptr;
  Status = ReadOptionalHeader(C, OptOffset, SizeOfOptionalHeader, OptBytes, &Magic, &Layout);
  if (EFI_ERROR(Status)) return Status;
  // The view covers just the bytes read for this format; for PE32 the last 16 bytes of OptBytes
  // stay unset.
  const ByteView Opt(OptBytes, Layout->FixedSize);

  UINT32 SizeOfImage = Opt.U32(kOptSizeOfImage);
  UINT32 SizeOfHeaders = Opt.U32(kOptSizeOfHeaders);
  UINT32 SectionAlignment = Opt.U32(kOptSectionAlignment);
  UINT32 EntryPoint = Opt.U32(kOptAddressOfEntryPoint);
  // The entry point is an offset into the image and must lie below its size; 0 passes.
  if (SizeOfImage == 0 || SizeOfHeaders > SizeOfImage || EntryPoint >= SizeOfImage) {
    return Fail(C, IMAGE_ERROR_INVALID_IMAGE_SIZE);
  }
  // A power of two shares no bit with the number below it: 0x1000 & 0xFFF is 0, but 0x1800 &
  // 0x17FF is 0x1000. Zero would pass that test, so it is refused separately.
  if (SectionAlignment == 0 || (SectionAlignment & (SectionAlignment - 1)) != 0) {
    return Fail(C, IMAGE_ERROR_INVALID_SECTION_ALIGNMENT);
  }
  // The table follows the declared length of the optional header, not the last directory counted
  // in it: 0x98 + 240 = 0x188.
  Status = CheckSectionTable(C, OptOffset + SizeOfOptionalHeader, NumberOfSections, SizeOfHeaders);
  if (EFI_ERROR(Status)) return Status;

  // Nothing can fail from here on, so a refused image leaves these fields as they were. A 32-bit
  // ImageBase is zero-extended.
  C->ImageAddress = Layout->ImageBaseWidth == sizeof(UINT64) ? Opt.U64(Layout->ImageBase) : Opt.U32(Layout->ImageBase);
  C->ImageSize = SizeOfImage;
  C->EntryPoint = EntryPoint;
  C->SectionAlignment = SectionAlignment;
  C->PeCoffHeaderOffset = (UINT32)PeOffset;
  C->SizeOfHeaders = SizeOfHeaders;
  C->NumberOfSections = NumberOfSections;
  // Machine and Subsystem are passed on as found; the caller decides which values it accepts.
  C->Machine = Nt.U16(kMachine);
  C->ImageType = Opt.U16(kOptSubsystem);
  C->Magic = Magic;
  C->RelocationsStripped = (Nt.U16(kCharacteristics) & EFI_IMAGE_FILE_RELOCS_STRIPPED) ? TRUE : FALSE;
  return EFI_SUCCESS;
}
