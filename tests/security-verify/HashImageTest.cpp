// The Authenticode image hash: the region list for the layouts the rules name (through
// a crypto service that records what it is asked to hash), the limits on untrusted
// header fields, the algorithm choice of a signature, and the SHA-1/2 digests of real
// PE files from installed packages against the digests osslsigncode computes.
#include <regex>

#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

using sectest::BuildPeImage;
using sectest::PeImageSpec;
using sectest::Put16;
using sectest::Put32;

// ---- Region rules --------------------------------------------------------------
//
// The expected regions are written with the literal PE/COFF offsets (CheckSum at 0x58,
// the security entry at 0x98 or 0xA8 from the PE signature), independently of the
// uefi/PeImage.h layouts the driver reads through.

struct Region {
  size_t offset;
  size_t length;
  bool operator==(const Region&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Region& r) { return o << "{" << r.offset << "," << r.length << "}"; }

// Records the regions of each HashRegions call as offsets into the image.
class RecordingCrypto {
 public:
  RecordingCrypto() { current_ = this; }
  ~RecordingCrypto() { current_ = nullptr; }
  CRYPTO_SERVICES_PROTOCOL protocol{nullptr, Pkcs7, Hash};
  const uint8_t* base = nullptr;
  std::vector<Region> regions;
  uint8_t algorithm_byte = CRYPTO_DIGEST_SHA256;
  EFI_STATUS pkcs7_status = EFI_SUCCESS;

 private:
  static EFI_STATUS EFIAPI Hash(CRYPTO_SERVICES_PROTOCOL*, const EFI_GUID*, UINTN count, VOID** p, UINTN* n,
                                UINT8* digest) {
    current_->regions.clear();
    for (UINTN i = 0; i < count; ++i) {
      current_->regions.push_back({size_t(static_cast<uint8_t*>(p[i]) - current_->base), n[i]});
    }
    std::memset(digest, 0x5A, 64);
    return EFI_SUCCESS;
  }
  static EFI_STATUS EFIAPI Pkcs7(CRYPTO_SERVICES_PROTOCOL*, UINT8*, UINTN, UINT8*, UINTN, VOID** in_out, UINTN*,
                                 UINT8 op, UINT32) {
    if (op == CRYPTO_PKCS7_OP_DIGEST_ALGORITHM && !EFI_ERROR(current_->pkcs7_status)) {
      *static_cast<uint8_t*>(*in_out) = current_->algorithm_byte;
    }
    return current_->pkcs7_status;
  }
  static inline RecordingCrypto* current_ = nullptr;
};

struct Layout {
  sectest::PeImage pe;
  size_t nt;
  size_t security_entry;  // offset of the security directory entry
};

Layout Build(uint16_t sections, uint32_t directories = 16, bool pe32_plus = true) {
  PeImageSpec spec;
  spec.sections = sections;
  spec.data_directories = directories;
  spec.pe32_plus = pe32_plus;
  Layout l{BuildPeImage(spec), 0, 0};
  l.nt = l.pe.pe_offset;
  l.security_entry = l.nt + (pe32_plus ? 0xA8 : 0x98);
  return l;
}
size_t SectionHeader(const Layout& l, int i) { return l.pe.section_offset + 40 * size_t(i); }

// The three header regions of an image with a security directory.
std::vector<Region> HeaderRegions(const Layout& l) {
  return {{0, l.nt + 0x58}, {l.nt + 0x5C, l.security_entry - (l.nt + 0x5C)},
          {l.security_entry + 8, l.pe.headers_size - (l.security_entry + 8)}};
}

class HashRegionsTest : public DriverTest {
 protected:
  // HashImage with the recording crypto; the regions, or nullopt when it fails.
  std::optional<std::vector<Region>> Hash(Bytes& image, UINT32 algorithm = HASHALG_SHA256) {
    recorder_.base = image.data();
    recorder_.regions.clear();
    VERIFY_CONTEXT ctx = ImageContext(image, &recorder_.protocol);
    const size_t blocks = platform.Memory().LivePoolBlocks();
    const BOOLEAN hashed = HashImage(ctx, algorithm);
    EXPECT_EQ(platform.Memory().LivePoolBlocks(), blocks) << "the sorted section headers are freed on every path";
    if (!hashed) {
      EXPECT_EQ(Bytes(ctx.Digest, ctx.Digest + 64), Bytes(64, 0)) << "digest left after failure";
      return std::nullopt;
    }
    return recorder_.regions;
  }
  RecordingCrypto recorder_;
};

TEST_F(HashRegionsTest, WithoutSecurityDirectoryTwoHeaderRegions) {
  Layout l = Build(1, 4);
  auto r = Hash(l.pe.bytes);
  ASSERT_TRUE(r);
  std::vector<Region> want = {{0, l.nt + 0x58}, {l.nt + 0x5C, l.pe.headers_size - (l.nt + 0x5C)},
                              {l.pe.headers_size, 0x200}};
  EXPECT_EQ(*r, want);
}

TEST_F(HashRegionsTest, Pe32AndPe32PlusSkipTheirSecurityEntry) {
  for (bool plus : {false, true}) {
    Layout l = Build(1, 16, plus);
    auto r = Hash(l.pe.bytes);
    ASSERT_TRUE(r) << plus;
    auto want = HeaderRegions(l);
    want.push_back({l.pe.headers_size, 0x200});
    EXPECT_EQ(*r, want) << (plus ? "PE32+" : "PE32");
  }
}

TEST_F(HashRegionsTest, SectionsInFileOrderEqualOffsetsKeepTableOrderEmptyOnesSkipped) {
  Layout l = Build(4);
  auto& b = l.pe.bytes;
  const size_t h = l.pe.headers_size;
  // Table order: A at 0x600 (0x200), B at 0x200 (0x100), C at 0x200 (0x80), D empty.
  Put32(b, SectionHeader(l, 0) + 0x14, uint32_t(h + 0x400));
  Put32(b, SectionHeader(l, 1) + 0x14, uint32_t(h));
  Put32(b, SectionHeader(l, 1) + 0x10, 0x100);
  Put32(b, SectionHeader(l, 2) + 0x14, uint32_t(h));
  Put32(b, SectionHeader(l, 2) + 0x10, 0x80);
  Put32(b, SectionHeader(l, 3) + 0x10, 0);
  b.resize(h + 0x600);
  auto r = Hash(b);
  ASSERT_TRUE(r);
  auto want = HeaderRegions(l);
  // ... and what the sections did not cover, as trailing data after the sum of the sizes.
  want.insert(want.end(), {{h, 0x100}, {h, 0x80}, {h + 0x400, 0x200}, {h + 0x380, 0x280}});
  EXPECT_EQ(*r, want);
}

TEST_F(HashRegionsTest, TwentySevenRegionsHashTwentyEightFail) {
  Layout l = Build(24);
  auto r = Hash(l.pe.bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 27u);
  l.pe.bytes.resize(l.pe.bytes.size() + 16, 0xEE);  // trailing bytes: a 28th region
  EXPECT_FALSE(Hash(l.pe.bytes));
}

TEST_F(HashRegionsTest, TrailingDataUpToTheCertificateTableOnly) {
  Layout l = Build(1);
  auto& b = l.pe.bytes;
  const size_t end = b.size();
  // 0x40 bytes of data, a 0x100-byte certificate table, then 0x20 more bytes.
  b.resize(end + 0x40 + 0x100 + 0x20, 0x11);
  Put32(b, l.security_entry, uint32_t(end + 0x40));
  Put32(b, l.security_entry + 4, 0x100);
  auto r = Hash(b);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->back(), (Region{end, b.size() - end - 0x100}));
}

// Layouts the hash must refuse: each mutation makes an untrusted field point outside
// the file or makes the pieces not add up.
struct Malformed {
  const char* name;
  void (*mutate)(Layout&);
};
const Malformed kMalformed[] = {
    {"SizeOfHeadersBeyondFile", [](Layout& l) { Put32(l.pe.bytes, l.pe.optional_offset + 60, 0x100000); }},
    {"SizeOfHeadersBeforeSecurityEntry", [](Layout& l) { Put32(l.pe.bytes, l.pe.optional_offset + 60, 0x100); }},
    {"SectionBeyondFile", [](Layout& l) { Put32(l.pe.bytes, SectionHeader(l, 0) + 0x10, 0x400); }},
    {"SectionOffsetWraps",
     [](Layout& l) {
       Put32(l.pe.bytes, SectionHeader(l, 0) + 0x14, 0xFFFFFF00);
       Put32(l.pe.bytes, SectionHeader(l, 0) + 0x10, 0x200);
     }},
    {"SectionsLargerThanFile",
     [](Layout& l) {  // both sections cover the same bytes: more hashed than the file holds
       Put32(l.pe.bytes, SectionHeader(l, 1) + 0x14, uint32_t(l.pe.headers_size));
       Put32(l.pe.bytes, SectionHeader(l, 1) + 0x10, 0x400);
       Put32(l.pe.bytes, SectionHeader(l, 0) + 0x10, 0x400);
     }},
    {"SectionTableBeyondFile", [](Layout& l) { Put16(l.pe.bytes, l.nt + 6, 0xFFFF); }},
    {"CertificateTableLargerThanRest",
     [](Layout& l) {
       l.pe.bytes.resize(l.pe.bytes.size() + 0x10);
       Put32(l.pe.bytes, l.security_entry + 4, 0x10000);
     }},
    {"UnknownMagic", [](Layout& l) { Put16(l.pe.bytes, l.pe.optional_offset, 0x30B); }},
};

class MalformedHashTest : public HashRegionsTest, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedHashTest, FailsWithZeroDigest) {
  Layout l = Build(2);
  GetParam().mutate(l);
  EXPECT_FALSE(Hash(l.pe.bytes));
}
INSTANTIATE_TEST_SUITE_P(Layouts, MalformedHashTest, ::testing::ValuesIn(kMalformed),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HashRegionsTest, SignatureAlgorithmByteSelectsTheHash) {
  Layout l = Build(1);
  recorder_.base = l.pe.bytes.data();
  uint8_t blob[4] = {};
  struct Case {
    uint8_t byte;
    EFI_STATUS status;
    UINTN digest_size;
  };
  for (const Case& c : {Case{0, EFI_SUCCESS, 20}, Case{1, EFI_SUCCESS, 32}, Case{2, EFI_SUCCESS, 48},
                        Case{3, EFI_SUCCESS, 64}, Case{4, EFI_UNSUPPORTED, 0}, Case{0xFF, EFI_UNSUPPORTED, 0}}) {
    VERIFY_CONTEXT ctx = ImageContext(l.pe.bytes, &recorder_.protocol);
    recorder_.algorithm_byte = c.byte;
    EXPECT_EQ(HashImageForSignature(ctx, blob, sizeof blob), c.status) << int(c.byte);
    EXPECT_EQ(ctx.DigestSize, c.digest_size) << int(c.byte);
  }
  VERIFY_CONTEXT ctx = ImageContext(l.pe.bytes, &recorder_.protocol);
  recorder_.pkcs7_status = EFI_SECURITY_VIOLATION;
  EXPECT_EQ(HashImageForSignature(ctx, blob, sizeof blob), EFI_SECURITY_VIOLATION);
  // A signature whose image does not hash.
  recorder_.pkcs7_status = EFI_SUCCESS;
  recorder_.algorithm_byte = 1;
  Put32(l.pe.bytes, l.pe.optional_offset + 60, 0x100000);
  EXPECT_EQ(HashImageForSignature(ctx, blob, sizeof blob), EFI_SECURITY_VIOLATION);
}

// ---- Digests of real PE files against osslsigncode ---------------------------------

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// The digest osslsigncode calculates for a signed file, or "" when it cannot.
std::string OsslsigncodeDigest(const fs::path& file, std::string* algorithm) {
  auto r = RunCommand("osslsigncode verify -in '" + file.string() + "'");
  std::smatch m;
  static const std::regex kDigest("Calculated message digest *: *([0-9A-F]+)");
  static const std::regex kAlg("Message digest algorithm *: *(SHA[0-9]+)");
  if (!std::regex_search(r.output, m, kDigest)) return "";
  std::string digest = m[1];
  if (std::regex_search(r.output, m, kAlg)) *algorithm = m[1];
  return digest;
}

class DigestCrossCheckTest : public DriverTest {
 protected:
  std::string OurDigest(Bytes& image, UINT32 algorithm) {
    VERIFY_CONTEXT ctx = ImageContext(image);
    if (!HashImage(ctx, algorithm)) return "<hash failed>";
    return Hex(ctx.Digest, ctx.DigestSize);
  }
};

TEST_F(DigestCrossCheckTest, Sha256OfPackagedPeFilesMatchesOsslsigncode) {
  REQUIRE_TOOL("osslsigncode", "osslsigncode");
  const Corpus& c = TestCorpus();
  ASSERT_TRUE(c.error.empty()) << c.error;
  // EFI loaders and stubs, and Windows DLLs (PE32 and PE32+) as nsis-common ships them.
  constexpr const char* kWindowsDirs[] = {"/usr/share/nsis/Plugins/x86-unicode", "/usr/share/nsis/Plugins/amd64-unicode"};
  std::vector<fs::path> files;
  size_t windows = 0;
  for (const char* dir : {"/usr/lib/shim", "/usr/lib/grub/x86_64-efi-signed", "/usr/lib/efitools/x86_64-linux-gnu",
                          "/usr/lib/systemd/boot/efi", kWindowsDirs[0], kWindowsDirs[1]}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      Bytes head = ReadFile(e.path());
      if (e.is_regular_file() && head.size() > 2 && head[0] == 'M' && head[1] == 'Z') {
        files.push_back(e.path());
        if (dir == kWindowsDirs[0] || dir == kWindowsDirs[1]) windows++;
      }
    }
  }
  ASSERT_GE(files.size() - windows, 6u) << "too few EFI files: install shim-signed, grub-efi-amd64-signed and efitools";
  ASSERT_GE(windows, 8u) << "too few Windows PE files: install nsis-common";
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  size_t checked = 0, checked_windows = 0;
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    fs::path verified = file;
    std::string algorithm = "SHA256";
    std::string want = OsslsigncodeDigest(file, &algorithm);
    if (want.empty() || algorithm != "SHA256") {
      // Unsigned, or a table osslsigncode cannot read: sign a copy with the test key.
      verified = scratch / ("xcheck-" + file.filename().string());
      auto r = RunCommand("osslsigncode sign -h sha256 -certs '" + c.path("leafchain.pem").string() + "' -key '" +
                   c.path("leaf.key").string() + "' -in '" + file.string() + "' -out '" + verified.string() + "'");
      if (r.status != 0) continue;  // osslsigncode refuses a table with several signatures
      want = OsslsigncodeDigest(verified, &algorithm);
    }
    ASSERT_FALSE(want.empty());
    Bytes image = ReadFile(verified);
    EXPECT_EQ(OurDigest(image, HASHALG_SHA256), want);
    checked++;
    if (file.parent_path() == kWindowsDirs[0] || file.parent_path() == kWindowsDirs[1]) checked_windows++;
  }
  EXPECT_GE(checked - checked_windows, 6u);
  EXPECT_GE(checked_windows, 8u);
}

TEST_F(DigestCrossCheckTest, EveryAlgorithmMatchesOsslsigncode) {
  REQUIRE_TOOL("osslsigncode", "osslsigncode");
  const Corpus& c = TestCorpus();
  ASSERT_TRUE(c.error.empty()) << c.error;
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::pair<const char*, UINT32> kAlgorithms[] = {
      {"sha1", HASHALG_SHA1}, {"sha256", HASHALG_SHA256}, {"sha384", HASHALG_SHA384}, {"sha512", HASHALG_SHA512}};
  for (const auto& [name, index] : kAlgorithms) {
    SCOPED_TRACE(name);
    fs::path out = scratch / (std::string("alg-") + name + ".efi");
    auto r = RunCommand("osslsigncode sign -h " + std::string(name) + " -certs '" + c.path("leafchain.pem").string() +
                 "' -key '" + c.path("leaf.key").string() + "' -in '" + c.path("unsigned.efi").string() + "' -out '" +
                 out.string() + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    std::string algorithm;
    std::string want = OsslsigncodeDigest(out, &algorithm);
    ASSERT_FALSE(want.empty());
    Bytes image = ReadFile(out);
    EXPECT_EQ(OurDigest(image, index), want);
  }
}

}  // namespace
}  // namespace verifytest
