// PeCoffLoaderGetImageInfo: what it reports for PE32 and PE32+ images, and that every
// byte it looks at comes through the caller's reader, checked, so a truncated or
// malformed image fails cleanly instead of being read past its end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/PeCoffLib.h"
#include "tests/security/PeImageBuilder.h"

namespace {

// Feeds images to PeCoffLoaderGetImageInfo through a reader that enforces a size limit, counts
// calls and can return short reads. Describe prepares the loader context around such a view and
// runs the loader, so a test only picks the bytes and the view and then looks at the status and
// context fields. Built images cover the accepted formats, single bad header fields and file
// truncation; one test uses a real driver image read from disk.
struct FileView {
  const std::vector<uint8_t>* bytes;
  size_t limit;          // bytes the reader admits to having
  bool short_reads = false;  // succeed but return one byte less than asked
  unsigned reads = 0;
};

EFI_STATUS EFIAPI ViewRead(VOID* FileHandle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  auto* v = static_cast<FileView*>(FileHandle);
  ++v->reads;
  // The offset is compared first so that the subtraction cannot wrap. With a limit of 100, a read
  // of 20 bytes at offset 90 fails because 20 > 10.
  if (FileOffset > v->limit || *ReadSize > v->limit - FileOffset) return EFI_INVALID_PARAMETER;
  UINTN n = *ReadSize;
  // Drops one byte but still reports success, with the smaller count in ReadSize. A zero-byte
  // request stays zero instead of wrapping.
  if (v->short_reads && n > 0) --n;
  std::memcpy(Buffer, v->bytes->data() + FileOffset, n);
  *ReadSize = n;
  return EFI_SUCCESS;
}

// Without a view the whole vector is readable through a local one that lives just for this call. A
// test that limits the file, shortens reads or wants the read count passes its own view.
EFI_STATUS Describe(const std::vector<uint8_t>& bytes, PE_COFF_LOADER_IMAGE_CONTEXT& ctx, FileView* view = nullptr) {
  FileView local{&bytes, bytes.size()};
  if (view == nullptr) view = &local;
  // Callers declare the context uninitialised, so this reset makes the values they check come from
  // this run.
  ctx = {};
  ctx.Handle = view;
  ctx.ImageRead = ViewRead;
  return PeCoffLoaderGetImageInfo(&ctx);
}

struct FormatCase {
  const char* name;
  sectest::PeImageSpec spec;
  // Expected optional header magic, given apart from the spec so that the builder's own choice is
  // checked too.
  uint16_t magic;
};

class PeCoffImageInfo : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PeCoffImageInfo, ReportsAddressTypeAndLayout) {
  const FormatCase& c = GetParam();
  sectest::PeImage img = sectest::BuildPeImage(c.spec);
  PE_COFF_LOADER_IMAGE_CONTEXT ctx;
  ASSERT_EQ(Describe(img.bytes, ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.ImageAddress, c.spec.image_base);
  EXPECT_EQ(ctx.ImageType, c.spec.subsystem);
  EXPECT_EQ(ctx.Machine, c.spec.machine);
  EXPECT_EQ(ctx.Magic, c.magic);
  EXPECT_EQ(ctx.PeCoffHeaderOffset, img.pe_offset);
  EXPECT_EQ(ctx.SizeOfHeaders, img.headers_size);
  EXPECT_EQ(ctx.EntryPoint, c.spec.entry_point);
  EXPECT_EQ(ctx.SectionAlignment, c.spec.section_alignment);
  // The headers take up one alignment unit and each section another. With 0x1000 and one section
  // this is 0x2000, matching what the builder writes as SizeOfImage.
  EXPECT_EQ(ctx.ImageSize, uint64_t(c.spec.section_alignment) * (1 + c.spec.sections));
  EXPECT_EQ(ctx.ImageError, uint32_t(IMAGE_ERROR_SUCCESS));
  EXPECT_FALSE(ctx.IsTeImage);
}

// Sets what the format cases vary. Alignments, entry point, section count and directory count keep
// the builder's defaults.
sectest::PeImageSpec Spec(bool plus, bool stub, uint16_t subsystem, uint64_t base, uint16_t machine) {
  sectest::PeImageSpec s;
  s.pe32_plus = plus;
  s.dos_stub = stub;
  s.subsystem = subsystem;
  s.image_base = base;
  s.machine = machine;
  return s;
}

// Covers both magics, each with and without a DOS stub. Without the stub the PE signature is at
// offset 0, so the loader must find the headers without following e_lfanew.
INSTANTIATE_TEST_SUITE_P(
    Formats, PeCoffImageInfo,
    ::testing::Values(FormatCase{"Pe32PlusDriver", Spec(true, true, 11, 0x180000000ULL, 0x8664), 0x20B},
                      FormatCase{"Pe32PlusWithoutDosStub", Spec(true, false, 10, 0x10000, 0x8664), 0x20B},
                      FormatCase{"Pe32Application", Spec(false, true, 10, 0x00400000, 0x014C), 0x10B},
                      FormatCase{"Pe32RuntimeDriver", Spec(false, false, 12, 0x10000000, 0x014C), 0x10B}),
    [](const auto& info) { return std::string(info.param.name); });

// A header field patched into a bad value makes the image unsupported.
struct BadHeaderCase {
  const char* name;
  // A plain function pointer, so the lambdas used here cannot capture anything.
  void (*patch)(sectest::PeImage&);
};

class PeCoffMalformed : public ::testing::TestWithParam<BadHeaderCase> {};

TEST_P(PeCoffMalformed, IsRefusedWithoutReadingOutsideTheFile) {
  sectest::PeImage img = sectest::BuildPeImage();
  GetParam().patch(img);
  PE_COFF_LOADER_IMAGE_CONTEXT ctx;
  EXPECT_EQ(Describe(img.bytes, ctx), EFI_UNSUPPORTED);
  EXPECT_NE(ctx.ImageError, uint32_t(IMAGE_ERROR_SUCCESS));
}

// Each patch breaks one field of the default PE32+ image. From the PE signature, 4 + 16 is
// SizeOfOptionalHeader and 4 + 2 is NumberOfSections. From the optional header, 16 is the entry
// point, 56 SizeOfImage and 108 the directory count. A size of 112 + 8 * 4 has room for four
// directories while the count still says 16. Two hundred 40-byte section headers need 8000 bytes,
// far beyond the 0x200 bytes of headers. A section at 0xFFFFFF00 with 0x200 bytes passes 4 GiB and
// wraps to 0x100.
INSTANTIATE_TEST_SUITE_P(
    Headers, PeCoffMalformed,
    ::testing::Values(
        BadHeaderCase{"BadSignature", [](sectest::PeImage& i) { i.bytes[i.pe_offset + 1] = 'X'; }},
        BadHeaderCase{"BadMagic", [](sectest::PeImage& i) { sectest::Put16(i.bytes, i.optional_offset, 0x107); }},
        BadHeaderCase{"LfanewBeyondFile", [](sectest::PeImage& i) { sectest::Put32(i.bytes, sectest::pe::kLfanew, 0xFFFFFFF0u); }},
        BadHeaderCase{"OptionalHeaderTooSmall",
                      [](sectest::PeImage& i) { sectest::Put16(i.bytes, i.pe_offset + 4 + 16, 0x40); }},
        BadHeaderCase{"TooManyDataDirectories",
                      [](sectest::PeImage& i) { sectest::Put32(i.bytes, i.optional_offset + 108, 17); }},
        BadHeaderCase{"DirectoriesBeyondOptionalHeader",
                      [](sectest::PeImage& i) { sectest::Put16(i.bytes, i.pe_offset + 4 + 16, 112 + 8 * 4); }},
        BadHeaderCase{"ZeroSizeOfImage", [](sectest::PeImage& i) { sectest::Put32(i.bytes, i.optional_offset + 56, 0); }},
        BadHeaderCase{"EntryPointBeyondImage",
                      [](sectest::PeImage& i) { sectest::Put32(i.bytes, i.optional_offset + 16, 0x10000); }},
        BadHeaderCase{"AlignmentNotPowerOfTwo",
                      [](sectest::PeImage& i) { sectest::Put32(i.bytes, i.optional_offset + sectest::pe::kOptSectionAlignment, 0x1800); }},
        BadHeaderCase{"SectionTableBeyondHeaders",
                      [](sectest::PeImage& i) { sectest::Put16(i.bytes, i.pe_offset + 4 + 2, 200); }},
        BadHeaderCase{"SectionWrapsAddressSpace",
                      [](sectest::PeImage& i) { sectest::Put32(i.bytes, i.section_offset + 12, 0xFFFFFF00u); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PeCoffReads, EveryTruncationOfTheHeadersIsRefused) {
  sectest::PeImage img = sectest::BuildPeImage();
  // End of the single 40-byte section header. For the default image this is 0x188 + 0x28 = 0x1B0,
  // so cuts from 0 to 431 bytes are tried.
  const size_t headers_end = img.section_offset + 40;
  for (size_t limit = 0; limit < headers_end; ++limit) {
    FileView view{&img.bytes, limit};
    PE_COFF_LOADER_IMAGE_CONTEXT ctx;
    EXPECT_EQ(Describe(img.bytes, ctx, &view), EFI_UNSUPPORTED) << "file cut at " << limit;
    EXPECT_EQ(ctx.ImageError, uint32_t(IMAGE_ERROR_IMAGE_READ)) << "file cut at " << limit;
  }
  // Exactly this many bytes must be enough, although SizeOfHeaders is rounded up to 0x200: the
  // padding need not be readable.
  FileView whole{&img.bytes, headers_end};
  PE_COFF_LOADER_IMAGE_CONTEXT ctx;
  EXPECT_EQ(Describe(img.bytes, ctx, &whole), EFI_SUCCESS);
  EXPECT_GT(whole.reads, 0u);
}

// The reader returns success with one byte missing, so the loader has to compare the returned
// ReadSize with what it asked for.
TEST(PeCoffReads, ShortReadIsAFailure) {
  sectest::PeImage img = sectest::BuildPeImage();
  FileView view{&img.bytes, img.bytes.size(), true};
  PE_COFF_LOADER_IMAGE_CONTEXT ctx;
  EXPECT_EQ(Describe(img.bytes, ctx, &view), EFI_UNSUPPORTED);
  EXPECT_EQ(ctx.ImageError, uint32_t(IMAGE_ERROR_IMAGE_READ));
}

TEST(PeCoffReads, MissingReaderOrContextIsInvalid) {
  EXPECT_EQ(PeCoffLoaderGetImageInfo(nullptr), EFI_INVALID_PARAMETER);
  // Zeroing the context leaves ImageRead null, which has to be refused before any attempt to read.
  PE_COFF_LOADER_IMAGE_CONTEXT ctx{};
  EXPECT_EQ(PeCoffLoaderGetImageInfo(&ctx), EFI_INVALID_PARAMETER);
}

// Our own firmware images, as lld-link wrote them.
TEST(PeCoffRealImage, DescribesTheBuiltDriver) {
  std::ifstream f(std::string(DXESIM_EFI_DIR) + "/ImageSecurityDriver.efi", std::ios::binary);
  ASSERT_TRUE(f) << "build/efi/ImageSecurityDriver.efi missing";
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  PE_COFF_LOADER_IMAGE_CONTEXT ctx;
  ASSERT_EQ(Describe(bytes, ctx), EFI_SUCCESS);
  EXPECT_EQ(ctx.ImageType, 11);  // boot-service driver
  EXPECT_EQ(ctx.Machine, 0x8664);
  EXPECT_EQ(ctx.Magic, EFI_IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_FALSE(ctx.RelocationsStripped);
}

}  // namespace
