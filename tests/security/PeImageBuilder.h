// Builds small PE32 / PE32+ images in memory for the tests: a DOS stub (optional), the
// NT headers, a section table and the section bytes. Fields can be patched afterwards
// through the offsets the builder reports.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace sectest {

struct PeImageSpec {
  bool pe32_plus = true;
  bool dos_stub = true;
  uint16_t machine = 0x8664;
  uint16_t subsystem = 11;
  uint64_t image_base = 0x180000000ULL;
  uint32_t section_alignment = 0x1000;
  uint32_t file_alignment = 0x200;
  uint32_t entry_point = 0x1000;
  uint16_t sections = 1;
  uint32_t data_directories = 16;
  uint16_t characteristics = 0x0022;  // executable, large-address aware
};

struct PeImage {
  std::vector<uint8_t> bytes;
  size_t pe_offset;        // "PE\0\0"
  size_t optional_offset;  // optional header
  size_t section_offset;   // section table
  size_t headers_size;     // SizeOfHeaders
};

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

inline PeImage BuildPeImage(const PeImageSpec& s = {}) {
  PeImage img{};
  const size_t fixed = s.pe32_plus ? 112 : 96;
  const size_t opt_size = fixed + size_t(s.data_directories) * 8;
  img.pe_offset = s.dos_stub ? 0x80 : 0;
  img.optional_offset = img.pe_offset + 24;
  img.section_offset = img.optional_offset + opt_size;
  size_t headers_end = img.section_offset + size_t(s.sections) * 40;
  img.headers_size = (headers_end + s.file_alignment - 1) / s.file_alignment * s.file_alignment;
  const size_t file_size = img.headers_size + size_t(s.sections) * s.file_alignment;
  auto& b = img.bytes;
  b.assign(file_size, 0);
  if (s.dos_stub) {
    b[0] = 'M';
    b[1] = 'Z';
    Put32(b, 0x3C, uint32_t(img.pe_offset));
  }
  std::memcpy(&b[img.pe_offset], "PE\0\0", 4);
  const size_t coff = img.pe_offset + 4;
  Put16(b, coff + 0, s.machine);
  Put16(b, coff + 2, s.sections);
  Put16(b, coff + 16, uint16_t(opt_size));
  Put16(b, coff + 18, s.characteristics);
  const size_t o = img.optional_offset;
  Put16(b, o + 0, s.pe32_plus ? 0x20B : 0x10B);
  Put32(b, o + 16, s.entry_point);
  if (s.pe32_plus) {
    Put64(b, o + 24, s.image_base);
  } else {
    Put32(b, o + 28, uint32_t(s.image_base));
  }
  Put32(b, o + 32, s.section_alignment);
  Put32(b, o + 36, s.file_alignment);
  const uint32_t size_of_image = s.section_alignment * (1 + s.sections);
  Put32(b, o + 56, size_of_image);
  Put32(b, o + 60, uint32_t(img.headers_size));
  Put16(b, o + 68, s.subsystem);
  Put32(b, o + (s.pe32_plus ? 108 : 92), s.data_directories);
  for (uint16_t i = 0; i < s.sections; ++i) {
    const size_t sh = img.section_offset + size_t(i) * 40;
    std::memcpy(&b[sh], ".text\0\0\0", 8);
    Put32(b, sh + 8, s.file_alignment);                            // VirtualSize
    Put32(b, sh + 12, s.section_alignment * (i + 1));              // VirtualAddress
    Put32(b, sh + 16, s.file_alignment);                           // SizeOfRawData
    Put32(b, sh + 20, uint32_t(img.headers_size + i * s.file_alignment));  // PointerToRawData
    Put32(b, sh + 36, 0x60000020);
    b[img.headers_size + i * s.file_alignment] = 0xC3;  // ret
  }
  return img;
}

}  // namespace sectest
