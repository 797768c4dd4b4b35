// The OpenSSL crypto service on its own: region hashing, and each Pkcs7Service
// operation on real Authenticode signatures made at test time.
#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

// Calls the service's protocols directly, without the driver's policy around them. The helpers cut
// the signature out of an image, compute the digest it covers and pass both to one operation;
// SetUp stops a test early when the corpus could not be made.
class CryptoServiceTest : public DriverTest {
 protected:
  void SetUp() override { ASSERT_TRUE(c().error.empty()) << c().error; }
  const Corpus& c() { return TestCorpus(); }
  // Gives an empty blob when the image has no signature at that index, instead of reading past the
  // list.
  Bytes Blob(const Bytes& image, size_t index = 0) {
    auto blobs = SignatureBlobs(image);
    return index < blobs.size() ? blobs[index] : Bytes{};
  }
  // The meaning of in_out and in_out_size depends on op: the image digest going in for VERIFY_DB,
  // a byte coming out for DIGEST_ALGORITHM, an allocated list for the certificate operations, and
  // for VERIFY_DBT a time returned through the size. An empty cert is passed as null.
  EFI_STATUS Op(Bytes blob, const Bytes& cert, UINT8 op, VOID** in_out, UINTN* in_out_size) {
    CRYPTO_SERVICES_PROTOCOL* p = crypto.Protocol();
    return p->Pkcs7Service(p, blob.data(), blob.size(), cert.empty() ? nullptr : const_cast<uint8_t*>(cert.data()),
                           cert.size(), in_out, in_out_size, op, op == 6 ? 1 : 3);
  }
  // The image digest the signature covers, by the driver's hash.
  Bytes Digest(Bytes& image, UINT32 alg) {
    VERIFY_CONTEXT ctx = ImageContext(image);
    EXPECT_TRUE(HashImage(ctx, alg));
    return Bytes(ctx.Digest, ctx.Digest + ctx.DigestSize);
  }
  // With corrupt_digest one bit of the computed digest is flipped, so an intact signature is
  // checked against an image it does not cover.
  EFI_STATUS VerifyDb(Bytes image, const Bytes& cert, UINT32 alg = HASHALG_SHA256, bool corrupt_digest = false) {
    Bytes digest = Digest(image, alg);
    if (corrupt_digest) digest[0] ^= 1;
    VOID* p = digest.data();
    UINTN n = digest.size();
    return Op(Blob(image), cert, CRYPTO_PKCS7_OP_VERIFY_DB, &p, &n);
  }
};

// Splits "abc" into regions of 1 and 2 bytes and expects the digest of the joined string; the
// lengths leave out the terminating NULs.
TEST_F(CryptoServiceTest, HashRegionsConcatenatesInOrder) {
  CRYPTO_SERVICES_PROTOCOL* p = crypto.Protocol();
  char a[] = "a", bc[] = "bc";
  VOID* ptrs[] = {a, bc};
  UINTN lens[] = {1, 2};
  UINT8 digest[64] = {};
  ASSERT_EQ(p->HashRegions(p, &gEfiHashAlgorithmSha256Guid, 2, ptrs, lens, digest), EFI_SUCCESS);
  const Bytes abc_sha256 = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
                            0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_EQ(Bytes(digest, digest + 32), abc_sha256);
  // This GUID names a signature list type, not a hash algorithm, so it is refused even though it
  // also concerns SHA-256.
  EXPECT_EQ(p->HashRegions(p, &gEfiCertSha256Guid, 2, ptrs, lens, digest), EFI_UNSUPPORTED);
  VOID* null_ptrs[] = {nullptr};
  UINTN one[] = {1};
  EXPECT_EQ(p->HashRegions(p, &gEfiHashAlgorithmSha256Guid, 1, null_ptrs, one, digest), EFI_INVALID_PARAMETER);
}

// Checks the one-pass hash set against the single-algorithm call. The algorithms are deliberately
// not in order of size, so a digest written to the wrong output slot shows up.
TEST_F(CryptoServiceTest, HashSetGivesEachAlgorithmsDigestOfTheConcatenation) {
  CRYPTO_SERVICES_PROTOCOL* p = crypto.Protocol();
  CRYPTO_HASH_SET_PROTOCOL* set = crypto.HashSet();
  EXPECT_EQ(set->Services, p);
  // Regions longer than the pieces the service feeds its contexts, and an empty one.
  Bytes big(200 * 1024 + 7);
  // i * 31 alone repeats every 256 bytes; the shifted term changes the pattern every 512. Byte 0
  // is 0 and byte 512 is 1, so a piece hashed twice or out of order is likely to alter the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31 + (i >> 9));
  char tail[] = "tail";
  VOID* ptrs[] = {big.data(), tail, tail};
  // The middle region has a valid pointer but length 0 and must add nothing: 204807 + 0 + 4 bytes
  // are hashed.
  UINTN lens[] = {big.size(), 0, 4};
  const EFI_GUID* algs[] = {&gEfiHashAlgorithmSha512Guid, &gEfiHashAlgorithmSha1Guid, &gEfiHashAlgorithmSha256Guid,
                            &gEfiHashAlgorithmSha384Guid};
  const size_t sizes[] = {64, 20, 32, 48};
  UINT8 out[4][64] = {};
  UINT8* outs[] = {out[0], out[1], out[2], out[3]};
  ASSERT_EQ(set->HashRegions(set, 4, algs, 3, ptrs, lens, outs), EFI_SUCCESS);
  for (int i = 0; i < 4; ++i) {
    UINT8 one[64] = {};
    ASSERT_EQ(p->HashRegions(p, algs[i], 3, ptrs, lens, one), EFI_SUCCESS);
    EXPECT_EQ(Bytes(out[i], out[i] + sizes[i]), Bytes(one, one + sizes[i])) << i;
  }
  // One unknown algorithm fails the whole call, even after a valid one.
  const EFI_GUID* unknown[] = {&gEfiHashAlgorithmSha256Guid, &gEfiCertSha256Guid};
  EXPECT_EQ(set->HashRegions(set, 2, unknown, 3, ptrs, lens, outs), EFI_UNSUPPORTED);
  EXPECT_EQ(set->HashRegions(set, 0, algs, 3, ptrs, lens, outs), EFI_INVALID_PARAMETER);
  VOID* null_ptrs[] = {nullptr};
  UINTN one_len[] = {1};
  EXPECT_EQ(set->HashRegions(set, 1, algs, 1, null_ptrs, one_len, outs), EFI_INVALID_PARAMETER);
}

// The operation answers with one byte, 1 for the SHA-256 signature and 2 for the SHA-384 one,
// written through the pointer the caller supplies.
TEST_F(CryptoServiceTest, DigestAlgorithmOfTheIndirectData) {
  struct Case {
    Bytes image;
    UINT8 byte;
  };
  for (const Case& k : {Case{c().signed_chain, 1}, Case{c().signed_sha384, 2}}) {
    // Preset to a value neither case expects, so a call that succeeds without writing is noticed.
    UINT8 out = 0xFF;
    VOID* p = &out;
    UINTN n = 0;
    ASSERT_EQ(Op(Blob(k.image), {}, CRYPTO_PKCS7_OP_DIGEST_ALGORITHM, &p, &n), EFI_SUCCESS);
    EXPECT_EQ(out, k.byte);
  }
  UINT8 out = 0xFF;
  VOID* p = &out;
  UINTN n = 0;
  // 0x30 is the DER tag of a SEQUENCE, and as a length it means 48. The input therefore starts
  // plausibly, but the inner sequence needs 50 bytes where only 48 are available.
  EXPECT_TRUE(EFI_ERROR(Op(Bytes(100, 0x30), {}, CRYPTO_PKCS7_OP_DIGEST_ALGORITHM, &p, &n)));
  Bytes blob = Blob(c().signed_chain);
  // Half a blob keeps a valid start, while its outer length promises more bytes than remain.
  blob.resize(blob.size() / 2);
  EXPECT_TRUE(EFI_ERROR(Op(blob, {}, CRYPTO_PKCS7_OP_DIGEST_ALGORITHM, &p, &n)));
}

// Any certificate on the signer's path is enough as trust anchor, the leaf and intermediate
// included, without the root being supplied. An unrelated certificate is not.
TEST_F(CryptoServiceTest, DbTrustThroughSignerIntermediateOrRootOnly) {
  EXPECT_EQ(VerifyDb(c().signed_chain, c().root), EFI_SUCCESS);
  EXPECT_EQ(VerifyDb(c().signed_chain, c().intermediate), EFI_SUCCESS);
  EXPECT_EQ(VerifyDb(c().signed_chain, c().leaf), EFI_SUCCESS);
  EXPECT_EQ(VerifyDb(c().signed_sha384, c().root, HASHALG_SHA384), EFI_SUCCESS);
  EXPECT_TRUE(EFI_ERROR(VerifyDb(c().signed_chain, c().other)));
  EXPECT_TRUE(EFI_ERROR(VerifyDb(c().signed_chain, c().root, HASHALG_SHA256, true))) << "digest of another image";
  EXPECT_TRUE(EFI_ERROR(VerifyDb(c().signed_chain, Bytes(64, 0x30)))) << "not a certificate";
  // A signature whose signed content was altered after signing.
  Bytes image = c().signed_chain;
  Bytes blob = Blob(image);
  Bytes digest = Digest(image, HASHALG_SHA256);
  auto at = std::search(blob.begin(), blob.end(), digest.begin(), digest.end());
  ASSERT_NE(at, blob.end());
  *at ^= 1;
  // The caller's digest gets the same bit flip as the one inside the signed content. The two agree
  // again, so only the check of the signature over that content can refuse; with the original
  // digest the mismatch alone would explain the error.
  Bytes altered = digest;
  altered[0] ^= 1;
  VOID* p = altered.data();
  UINTN n = altered.size();
  EXPECT_TRUE(EFI_ERROR(Op(blob, c().root, CRYPTO_PKCS7_OP_VERIFY_DB, &p, &n)));
}

// A signature whose digestAlgorithms set names an algorithm no one knows: refused, and
// the refusal leaves nothing allocated (the process's leak check fails the test otherwise).
TEST_F(CryptoServiceTest, UnknownSignatureDigestAlgorithmRefusedWithoutLeak) {
  Bytes image = c().signed_chain;
  Bytes digest = Digest(image, HASHALG_SHA256);
  Bytes blob = Blob(image);
  const Bytes sha256_oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};
  auto at = std::search(blob.begin(), blob.end(), sha256_oid.begin(), sha256_oid.end());
  ASSERT_NE(at, blob.end());
  ASSERT_LT(at - blob.begin(), 48) << "the first SHA-256 OID is the one of the digestAlgorithms set";
  // Index 10 is the last of the nine OID bytes after tag and length. 0x7F still fits a single-byte
  // component, so the encoding stays well formed and only the algorithm is unknown.
  at[10] = 0x7F;  // 2.16.840.1.101.3.4.2.127
  for (const Bytes* cert : {&c().root, &c().leaf}) {
    VOID* p = digest.data();
    UINTN n = digest.size();
    EXPECT_EQ(Op(blob, *cert, CRYPTO_PKCS7_OP_VERIFY_DB, &p, &n), EFI_SECURITY_VIOLATION);
  }
}

// Success here means the entry matches the signature, that is, the signer counts as revoked; an
// error means no match. The entry is either a whole certificate or the hash of its to-be-signed
// part followed by a time.
TEST_F(CryptoServiceTest, DbxByCertificateOrToBeSignedHash) {
  Bytes blob = Blob(c().signed_chain);
  UINTN n = 0;
  for (const Bytes* cert : {&c().leaf, &c().intermediate, &c().root}) {
    EXPECT_EQ(Op(blob, *cert, CRYPTO_PKCS7_OP_CHECK_DBX, nullptr, &n), EFI_SUCCESS);
  }
  EXPECT_TRUE(EFI_ERROR(Op(blob, c().other, CRYPTO_PKCS7_OP_CHECK_DBX, nullptr, &n)));
  EXPECT_EQ(Op(blob, Concat({c().leaf_tbs_sha256, TimeBytes(2020, 1, 1)}), CRYPTO_PKCS7_OP_CHECK_DBX, nullptr, &n),
            EFI_SUCCESS);
  Bytes wrong = c().leaf_tbs_sha256;
  // Changes the last byte of the hash, which a comparison that stops short would miss.
  wrong[31] ^= 1;
  EXPECT_TRUE(EFI_ERROR(Op(blob, Concat({wrong, TimeBytes(2020, 1, 1)}), CRYPTO_PKCS7_OP_CHECK_DBX, nullptr, &n)));
}

// The signing time comes back through the size argument. Both refusals matter: a timestamp under
// an untrusted root, and a signature with no timestamp even though the root is right.
TEST_F(CryptoServiceTest, TimestampThroughDbtGivesTheSigningTime) {
  UINTN when = 0;
  EXPECT_EQ(Op(Blob(c().timestamped), c().tsa_root, CRYPTO_PKCS7_OP_VERIFY_DBT, nullptr, &when), EFI_SUCCESS);
  EXPECT_EQ(when, kTimestampTime);
  EXPECT_TRUE(EFI_ERROR(Op(Blob(c().timestamped), c().other, CRYPTO_PKCS7_OP_VERIFY_DBT, nullptr, &when)));
  EXPECT_TRUE(EFI_ERROR(Op(Blob(c().signed_chain), c().tsa_root, CRYPTO_PKCS7_OP_VERIFY_DBT, nullptr, &when)));
}

TEST_F(CryptoServiceTest, CertificateListsChainAndTheRest) {
  auto list = [&](const Bytes& image, UINT8 op) {
    VOID* out = nullptr;
    UINTN size = 0;
    std::vector<Bytes> certs;
    if (EFI_ERROR(Op(Blob(image), {}, op, &out, &size)) || out == nullptr) return certs;
    auto* b = static_cast<uint8_t*>(out);
    // The list is a count byte followed by 12-byte entries, so two certificates take 1 + 24 = 25
    // bytes. Entries start at offset 1 and are unaligned, hence the memcpy.
    EXPECT_EQ(size, 1u + 12u * b[0]);
    for (int i = 0; i < b[0]; ++i) {
      CRYPTO_CERT_LIST_ENTRY e;
      std::memcpy(&e, b + 1 + 12 * i, 12);
      auto* der = reinterpret_cast<const uint8_t*>(uintptr_t(e.Certificate));
      certs.emplace_back(der, der + e.CertSize);
    }
    // The caller frees the list itself. The certificates it points to belong to the service, so
    // they are copied out above and not freed here.
    gBS->FreePool(out);
    return certs;
  };
  // Signer first, then its issuer; the root is absent because the signature does not carry it.
  EXPECT_EQ(list(c().signed_chain, CRYPTO_PKCS7_OP_CHAINED_CERTS), (std::vector<Bytes>{c().leaf, c().intermediate}));
  EXPECT_TRUE(list(c().signed_chain, CRYPTO_PKCS7_OP_UNCHAINED_CERTS).empty());
  EXPECT_EQ(list(c().extra_cert, CRYPTO_PKCS7_OP_UNCHAINED_CERTS), (std::vector<Bytes>{c().other}));
  EXPECT_GT(crypto.HeldCertificates(), 0u);
  CRYPTO_SERVICES_PROTOCOL* p = crypto.Protocol();
  // Freeing the lists did not release the certificates; this operation does, and it needs no
  // signature or output buffers.
  p->Pkcs7Service(p, nullptr, 0, nullptr, 0, nullptr, nullptr, CRYPTO_PKCS7_OP_FINISH_SIGNATURE, 0);
  EXPECT_EQ(crypto.HeldCertificates(), 0u);
}

}  // namespace
}  // namespace verifytest
