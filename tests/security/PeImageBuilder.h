// Builds small PE32 / PE32+ images in memory for the tests: a DOS stub (optional), the
// NT headers, a section table and the section bytes. Fields can be patched afterwards
// through the offsets the builder reports.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "uefi/PeImage.h"

namespace sectest {

// Header offsets the tests read and patch, from the uefi/PeImage.h layouts.
namespace pe {
// Lays out a PE image from a spec in a zeroed byte vector and reports where its headers landed.
// BuildPeImage first computes the offsets and sizes, since each depends on the one before, then
// allocates the file, writes the headers and finally fills the sections. The offset constants come
// from the header structures and serve both the builder and tests that patch fields with Put16,
// Put32 and Put64. Nothing checks the spec, so inconsistent values go into the image as given.
inline constexpr size_t kLfanew = EFI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew);
// From the PE signature.
inline constexpr size_t kFileHeader = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, FileHeader);
// Measured from the signature: 4 signature bytes plus 2 for Machine give 6. SizeOfOptionalHeader
// is likewise 4 + 16 = 20.
inline constexpr size_t kNumberOfSections = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, FileHeader.NumberOfSections);
inline constexpr size_t kSizeOfOptionalHeader =
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, FileHeader.SizeOfOptionalHeader);
inline constexpr size_t kOptionalHeader = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader);
// This and the next three use the 64-bit layout but hold for PE32 as well. PE32 has BaseOfData and
// a 4-byte ImageBase where PE32+ has an 8-byte ImageBase, so the fields after them line up again.
inline constexpr size_t kMagic = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.Magic);
inline constexpr size_t kSizeOfImage = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfImage);
inline constexpr size_t kSizeOfHeaders = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.SizeOfHeaders);
inline constexpr size_t kCheckSum = EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.CheckSum);
// Needs one constant per format: the stack and heap sizes before it are 4 bytes wide in PE32 and 8
// in PE32+, which moves it by 16 bytes.
inline constexpr size_t kNumberOfRvaAndSizes32 =
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.NumberOfRvaAndSizes);
inline constexpr size_t kNumberOfRvaAndSizes64 =
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.NumberOfRvaAndSizes);
// The security directory is entry 4, 32 bytes into the array. That gives 24 + 96 + 32 = 152 for
// PE32 and 168 for PE32+.
inline constexpr size_t kSecurityEntry32 =
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
inline constexpr size_t kSecurityEntry64 =
    EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_SECURITY]);
// From a data directory entry.
inline constexpr size_t kDirectorySize = EFI_OFFSET_OF(EFI_IMAGE_DATA_DIRECTORY, Size);
// From the optional header.
inline constexpr size_t kOptAddressOfEntryPoint = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, AddressOfEntryPoint);
// ImageBase is at 28 in PE32, behind BaseOfData, and at 24 in PE32+, so both its place and its
// width depend on the format.
inline constexpr size_t kOptImageBase32 = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase);
inline constexpr size_t kOptImageBase64 = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, ImageBase);
inline constexpr size_t kOptSectionAlignment = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SectionAlignment);
inline constexpr size_t kOptFileAlignment = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, FileAlignment);
inline constexpr size_t kOptSizeOfImage = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfImage);
inline constexpr size_t kOptSizeOfHeaders = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, SizeOfHeaders);
inline constexpr size_t kOptSubsystem = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, Subsystem);
inline constexpr size_t kOptNumberOfRvaAndSizes32 = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, NumberOfRvaAndSizes);
inline constexpr size_t kOptNumberOfRvaAndSizes64 = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, NumberOfRvaAndSizes);
// The directory array starts at 96 in PE32 and 112 in PE32+. The builder also uses these as the
// size of the optional header without directories.
inline constexpr size_t kOptDirectories32 = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
inline constexpr size_t kOptDirectories64 = EFI_OFFSET_OF(EFI_IMAGE_OPTIONAL_HEADER64, DataDirectory);
// From a section header.
inline constexpr size_t kSectionHeaderSize = sizeof(EFI_IMAGE_SECTION_HEADER);
inline constexpr size_t kVirtualSize = EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, Misc.VirtualSize);
inline constexpr size_t kVirtualAddress = EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, VirtualAddress);
inline constexpr size_t kSizeOfRawData = EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, SizeOfRawData);
inline constexpr size_t kPointerToRawData = EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, PointerToRawData);
inline constexpr size_t kSectionCharacteristics = EFI_OFFSET_OF(EFI_IMAGE_SECTION_HEADER, Characteristics);
}  // namespace pe

// The defaults describe a one-section x64 boot-service driver with a DOS stub. file_alignment must
// not be zero because sizes are divided by it, and it should not exceed section_alignment, or the
// sections would overlap in memory.
struct PeImageSpec {
  bool pe32_plus = true;
  bool dos_stub = true;
  uint16_t machine = EFI_IMAGE_MACHINE_X64;
  uint16_t subsystem = EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER;
  uint64_t image_base = 0x180000000ULL;
  uint32_t section_alignment = 0x1000;
  uint32_t file_alignment = 0x200;
  // An RVA; the default is the start of the first section, where the builder puts a return
  // instruction.
  uint32_t entry_point = 0x1000;
  uint16_t sections = 1;
  uint32_t data_directories = 16;
  uint16_t characteristics = EFI_IMAGE_FILE_EXECUTABLE_IMAGE | EFI_IMAGE_FILE_LARGE_ADDRESS_AWARE;
};

// The offsets index into bytes and describe the image as built. Patching a header field does not
// update them.
struct PeImage {
  std::vector<uint8_t> bytes;
  size_t pe_offset;        // "PE\0\0"
  size_t optional_offset;  // optional header
  size_t section_offset;   // section table
  size_t headers_size;     // SizeOfHeaders
};

// Stores the low byte first, as PE fields require. There is no range check, so at + 1 must lie
// inside the vector.
inline void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, uint16_t(v));
  Put16(b, at + 2, uint16_t(v >> 16));
}
inline void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
  Put32(b, at, uint32_t(v));
  Put32(b, at + 4, uint32_t(v >> 32));
}

// With the defaults the signature is at 0x80, the optional header at 0x98, the section table at
// 0x188 and the table's end at 0x1B0. The headers are padded to 0x200 and one 0x200-byte section
// follows, so the file is 0x400 bytes long.
inline PeImage BuildPeImage(const PeImageSpec& s = {}) {
  PeImage img{};
  const size_t fixed = s.pe32_plus ? pe::kOptDirectories64 : pe::kOptDirectories32;
  // For PE32+ with 16 directories: 112 + 16 * 8 = 240 bytes.
  const size_t opt_size = fixed + size_t(s.data_directories) * sizeof(EFI_IMAGE_DATA_DIRECTORY);
  img.pe_offset = s.dos_stub ? 0x80 : 0;
  img.optional_offset = img.pe_offset + pe::kOptionalHeader;
  img.section_offset = img.optional_offset + opt_size;
  size_t headers_end = img.section_offset + size_t(s.sections) * pe::kSectionHeaderSize;
  // Rounds up to the next multiple of file_alignment: 0x1B0 becomes 0x200, and an exact multiple
  // stays as it is.
  img.headers_size = (headers_end + s.file_alignment - 1) / s.file_alignment * s.file_alignment;
  const size_t file_size = img.headers_size + size_t(s.sections) * s.file_alignment;
  auto& b = img.bytes;
  // Sized once before any field is written, because the Put helpers do not grow the vector. Fields
  // not set below, such as the checksum and the directory entries, stay zero.
  b.assign(file_size, 0);
  if (s.dos_stub) {
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, pe::kLfanew, uint32_t(img.pe_offset));
  }
  std::memcpy(&b[img.pe_offset], "PE\0\0", 4);
  const size_t coff = img.pe_offset + pe::kFileHeader;
  Put16(b, coff + EFI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, Machine), s.machine);
  Put16(b, coff + EFI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, NumberOfSections), s.sections);
  // The field has 16 bits, so a PE32+ spec with more than 8177 directories would no longer fit its
  // real size here.
  Put16(b, coff + EFI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, SizeOfOptionalHeader), uint16_t(opt_size));
  Put16(b, coff + EFI_OFFSET_OF(EFI_IMAGE_FILE_HEADER, Characteristics), s.characteristics);
  const size_t o = img.optional_offset;
  Put16(b, o + 0, s.pe32_plus ? EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC : EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC);
  Put32(b, o + pe::kOptAddressOfEntryPoint, s.entry_point);
  if (s.pe32_plus) {
    Put64(b, o + pe::kOptImageBase64, s.image_base);
  } else {
    // PE32 stores just 32 bits of the base; higher bits of the spec's value are dropped.
    Put32(b, o + pe::kOptImageBase32, uint32_t(s.image_base));
  }
  Put32(b, o + pe::kOptSectionAlignment, s.section_alignment);
  Put32(b, o + pe::kOptFileAlignment, s.file_alignment);
  // One alignment unit for the headers plus one per section, in step with the virtual addresses
  // assigned in the loop below.
  const uint32_t size_of_image = s.section_alignment * (1 + s.sections);
  Put32(b, o + pe::kOptSizeOfImage, size_of_image);
  Put32(b, o + pe::kOptSizeOfHeaders, uint32_t(img.headers_size));
  Put16(b, o + pe::kOptSubsystem, s.subsystem);
  Put32(b, o + (s.pe32_plus ? pe::kOptNumberOfRvaAndSizes64 : pe::kOptNumberOfRvaAndSizes32), s.data_directories);
  for (uint16_t i = 0; i < s.sections; ++i) {
    const size_t sh = img.section_offset + size_t(i) * pe::kSectionHeaderSize;
    std::memcpy(&b[sh], ".text\0\0\0", 8);
    Put32(b, sh + pe::kVirtualSize, s.file_alignment);
    // Section 0 goes to one alignment unit, 0x1000 by default, because the headers occupy the unit
    // at RVA 0.
    Put32(b, sh + pe::kVirtualAddress, s.section_alignment * (i + 1));
    Put32(b, sh + pe::kSizeOfRawData, s.file_alignment);
    // Raw data follows the padded headers, one file_alignment block per section, which is the room
    // file_size reserved.
    Put32(b, sh + pe::kPointerToRawData, uint32_t(img.headers_size + i * s.file_alignment));
    Put32(b, sh + pe::kSectionCharacteristics,
          EFI_IMAGE_SCN_CNT_CODE | EFI_IMAGE_SCN_MEM_EXECUTE | EFI_IMAGE_SCN_MEM_READ);
    b[img.headers_size + i * s.file_alignment] = 0xC3;  // ret
  }
  return img;
}

}  // namespace sectest
