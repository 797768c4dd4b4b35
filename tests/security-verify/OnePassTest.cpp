// The one-pass image digests change nothing that a verification decides or writes:
// every image of the test corpus and Debian's signed shim and GRUB, against a matrix
// of db, dbx and audit settings, is verified once the way the driver does it (digests
// computed only when read, the expected ones together through the crypto service's
// hash set) and once with every image digest forced, each on a fresh platform. Verdict,
// image execution information table and authorising db entry must be byte-identical.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <functional>

#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

const std::vector<uint8_t> kPath = testpath::PathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1)
                                       .File(u"\\EFI\\onepass.efi").Path();

struct Settings {
  std::string name;
  Bytes db, dbx;
  bool audit;
};

// What a verification leaves: its status, the image execution information table and
// the authorising db entry table, as bytes.
struct Outcome {
  EFI_STATUS status;
  Bytes table;
  Bytes authorizing;
};

class World : public DriverTest {
 public:
  void TestBody() override {}

  Outcome Run(const Bytes& image, const Settings& s, bool force_every_digest) {
    SetGlobal(u"SecureBoot", 1);
    if (s.audit) SetGlobal(u"AuditMode", 1);
    if (!s.db.empty()) SetDb(u"db", s.db);
    if (!s.dbx.empty()) SetDb(u"dbx", s.dbx);
    SetDb(u"dbt", TestCorpus().Esl("tsaroot"));
    ImageSecurityHostForceEveryDigest(force_every_digest ? TRUE : FALSE);
    OnVerificationReady(nullptr, nullptr);
    Bytes buffer = image;
    Outcome o{};
    o.status = VerifyImage(0, testpath::AsPath(kPath), buffer.data(), buffer.size(), FALSE);
    ImageSecurityHostForceEveryDigest(FALSE);
    o.table = TableBytes();
    if (const void* entry = platform.Tables().Find(gAuthorizingDbEntryTableGuid)) {
      o.authorizing.assign(static_cast<const uint8_t*>(entry),
                           static_cast<const uint8_t*>(entry) + sizeof(AUTHORIZING_DB_ENTRY_TABLE));
    }
    return o;
  }

  // The image's Authenticode digest with alg, by the driver, one algorithm per call.
  Bytes Digest(const Bytes& image, UINT32 alg) {
    VERIFY_CONTEXT ctx = ImageContext(image);
    if (!HashImage(ctx, alg)) return {};
    return Bytes(ctx.Digest, ctx.Digest + ctx.DigestSize);
  }

 private:
  Bytes TableBytes() {
    const auto* table = static_cast<const uint8_t*>(platform.Tables().Find(gEfiImageSecurityDatabaseGuid));
    if (table == nullptr) return {};
    UINTN count;
    std::memcpy(&count, table, sizeof count);
    size_t size = sizeof(UINTN);
    for (UINTN i = 0; i < count; ++i) {
      UINT32 info_size;
      std::memcpy(&info_size, table + size + 4, 4);
      size += info_size;
    }
    return Bytes(table, table + size);
  }
};

// The certificates of the image's signatures, one X.509 list each: a db that trusts
// whoever signed the image.
Bytes SignerCertificates(const Bytes& image) {
  Bytes out;
  for (const Bytes& blob : SignatureBlobs(image)) {
    const unsigned char* p = blob.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, (long)blob.size());
    if (p7 != nullptr && PKCS7_type_is_signed(p7)) {
      STACK_OF(X509)* certs = p7->d.sign->cert;
      for (int i = 0; i < sk_X509_num(certs); ++i) {
        unsigned char* der = nullptr;
        const int n = i2d_X509(sk_X509_value(certs, i), &der);
        if (n > 0) out = Concat({out, SignatureList(gEfiCertX509Guid, {Bytes(der, der + n)})});
        OPENSSL_free(der);
      }
    }
    PKCS7_free(p7);
  }
  return out;
}

// Every combination of a db and a dbx below, with audit mode off and on.
std::vector<Settings> Matrix(World& w, const Bytes& image) {
  const Corpus& c = TestCorpus();
  const Bytes d256 = w.Digest(image, HASHALG_SHA256), d384 = w.Digest(image, HASHALG_SHA384),
              d512 = w.Digest(image, HASHALG_SHA512);
  auto list = [](const EFI_GUID& type, const Bytes& digest) {
    return digest.empty() ? Bytes{} : SignatureList(type, {digest});
  };
  Bytes truncated = c.Esl("leaf");
  truncated.resize(truncated.size() - 5);
  const std::vector<std::pair<std::string, Bytes>> dbs = {
      {"none", {}},
      {"root", c.Esl("root")},
      {"other", c.Esl("other")},
      {"signers", SignerCertificates(image)},
      {"sha256", list(gEfiCertSha256Guid, d256)},
      {"sha384", list(gEfiCertSha384Guid, d384)},
      {"sha512", list(gEfiCertSha512Guid, d512)},
      {"root+sha512", Concat({c.Esl("root"), list(gEfiCertSha512Guid, d512)})},
  };
  const std::vector<std::pair<std::string, Bytes>> dbxs = {
      {"none", {}},
      {"leaf", c.Esl("leaf")},
      {"sha256", list(gEfiCertSha256Guid, d256)},
      {"sha384", list(gEfiCertSha384Guid, d384)},
      {"sha512", list(gEfiCertSha512Guid, d512)},
      {"othersha384", SignatureList(gEfiCertSha384Guid, {Bytes(48, 0x5A)})},
      {"truncated", truncated},
      {"sha1+leaf", Concat({SignatureList(gEfiCertSha1Guid, {Bytes(20, 0x33)}), c.Esl("leaf")})},
      {"leafhash", SignatureList(gEfiCertX509Sha256Guid, {Concat({c.leaf_tbs_sha256, TimeBytes(2024, 1, 1)})})},
  };
  std::vector<Settings> out;
  for (const auto& [db_name, db] : dbs) {
    for (const auto& [dbx_name, dbx] : dbxs) {
      for (bool audit : {false, true}) {
        out.push_back({"db " + db_name + ", dbx " + dbx_name + (audit ? ", audit" : ""), db, dbx, audit});
      }
    }
  }
  return out;
}

struct ImageCase {
  const char* name;
  std::function<Bytes(const Corpus&)> image;
};

Bytes Flipped(Bytes image) {
  image[image.size() / 3] ^= 0x40;  // inside a section: no signature's digest matches
  return image;
}

const ImageCase kImages[] = {
    {"Unsigned", [](auto& c) { return c.unsigned_image; }},
    {"SignedChain", [](auto& c) { return c.signed_chain; }},
    {"SignedTwice", [](auto& c) { return c.signed_twice; }},
    {"SignedByOther", [](auto& c) { return c.signed_other; }},
    {"SignedSha384", [](auto& c) { return c.signed_sha384; }},
    {"Timestamped", [](auto& c) { return c.timestamped; }},
    {"ExtraCertificate", [](auto& c) { return c.extra_cert; }},
    {"SignedChainAltered", [](auto& c) { return Flipped(c.signed_chain); }},
    {"DebianShim", [](auto&) { return ReadFile("/usr/lib/shim/shimx64.efi.signed"); }},
    {"DebianGrub", [](auto&) { return ReadFile("/usr/lib/grub/x86_64-efi-signed/grubx64.efi.signed"); }},
};

void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.name; }

class OnePass : public ::testing::TestWithParam<ImageCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(TestCorpus().error.empty()) << TestCorpus().error; }
};

TEST_P(OnePass, SameVerdictRecordsAndAuthorizingEntryAsEveryDigest) {
  const Bytes image = GetParam().image(TestCorpus());
  ASSERT_FALSE(image.empty()) << "missing: install shim-signed and grub-efi-amd64-signed";
  std::vector<Settings> matrix;
  {
    World w;
    matrix = Matrix(w, image);
  }
  unsigned accepted = 0, refused = 0;
  for (const Settings& s : matrix) {
    Outcome one_pass, every;
    {
      World w;
      one_pass = w.Run(image, s, false);
    }
    {
      World w;
      every = w.Run(image, s, true);
    }
    EXPECT_EQ(one_pass.status, every.status) << s.name;
    EXPECT_EQ(one_pass.table, every.table) << s.name;
    EXPECT_EQ(one_pass.authorizing, every.authorizing) << s.name;
    (one_pass.status == EFI_SUCCESS ? accepted : refused)++;
  }
  // The matrix reaches both verdicts for every image (audit mode accepts all).
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Images, OnePass, ::testing::ValuesIn(kImages),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace verifytest
