// The verification handler end to end, with real signatures: keys made by openssl,
// images signed by sbsign and osslsigncode (one or two signatures, an RFC 3161
// timestamp), databases made by efitools, the OpenSSL crypto service. Also Debian's
// signed shim against the Microsoft certificate that signed it.
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <functional>

#include "sim/services/storage/Storage.h"
#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

// Verify uses this device path unless a test passes another. VerdictAndRecord compares a refusal's
// record with both its bytes and its text form, so a change here also needs a new expected name
// there.
const std::vector<uint8_t> kPath = testpath::PathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1)
                                       .File(u"\\EFI\\test.efi").Path();

// Common ground of the tests below. A test first writes the variables it needs with SetGlobal and
// SetDb, then calls Verify, then looks at what the driver left in the configuration tables:
// refusal records through TableRecords, the accepting db entry through Authorizing. Changes made
// to variables after Verify count for the next call only.
class VerifyTest : public DriverTest {
 protected:
  // Stops a test whose corpus could not be built, showing the reason, before it works with empty
  // images. SecureBoot starts at 1 because with 0 every image would pass without a record; tests
  // that need another value overwrite it.
  void SetUp() override {
    ASSERT_TRUE(TestCorpus().error.empty()) << TestCorpus().error;
    SetGlobal(u"SecureBoot", 1);
  }
  const Corpus& c() { return TestCorpus(); }
  void Ready() { OnVerificationReady(nullptr, nullptr); }
  EFI_STATUS Verify(Bytes image, const std::vector<uint8_t>& path = kPath) {
    // The comma joins both actions under the one condition, so the ready notification runs before
    // the first verification only. A test that calls Ready itself and then Verify sets ready_ as
    // well, or it would run a second time.
    if (!ready_) Ready(), ready_ = true;
    // The bytes move into a member so that the buffer handed to the driver outlives this call. The
    // next Verify replaces it.
    image_bytes_ = std::move(image);
    // An empty path vector stands for an image without a device path and is passed as null.
    return VerifyImage(0, path.empty() ? nullptr : testpath::AsPath(path), image_bytes_.data(), image_bytes_.size(),
                       FALSE);
  }
  // Null when no such table is installed, which is how the tests see that nothing was published.
  const AUTHORIZING_DB_ENTRY_TABLE* Authorizing() {
    return static_cast<const AUTHORIZING_DB_ENTRY_TABLE*>(platform.Tables().Find(gAuthorizingDbEntryTableGuid));
  }
  Bytes image_bytes_;
  bool ready_ = false;
};

// A certificate-hash dbx entry for the signer: its to-be-signed SHA-256 and a
// revocation time.
Bytes LeafHashEntry(const Corpus& c, Bytes time) { return Concat({c.leaf_tbs_sha256, time}); }

// One row of the verdict table. The contents are functions of the corpus, not bytes, so the table
// can be built at program start while the corpus is first used inside the test. Rows that expect
// EFI_SUCCESS leave out action and digest_type; the test returns before it reads them.
struct Case {
  const char* name;
  std::function<Bytes(const Corpus&)> image;
  std::function<Bytes(const Corpus&)> db, dbx, dbt;
  EFI_STATUS status;
  // The one record of a refusal: its action and the type of the digest it carries.
  UINT32 action;
  const EFI_GUID* digest_type;
  // Replaces the row's dbx by a list holding the SHA-384 digest of the row's own image, which only
  // the test body can compute.
  bool dbx_image_sha384 = false;
};

// An empty result means that the test does not write the variable at all, rather than writing an
// empty one.
Bytes None(const Corpus&) { return {}; }

// The digest type in a refusing row tells which check refused. When nothing in db matches, the
// record carries SHA-512, the last image hash tried. When dbx names a certificate, it carries the
// signature's own digest type, SHA-256 here. When dbx names an image hash, it carries the type of
// that hash.
const Case kCases[] = {
    {"DbRootAcceptsChain", [](auto& c) { return c.signed_chain; }, [](auto& c) { return c.Esl("root"); }, None,
     None, EFI_SUCCESS},
    {"DbIntermediateAcceptsChain", [](auto& c) { return c.signed_chain; }, [](auto& c) { return c.Esl("inter"); },
     None, None, EFI_SUCCESS},
    {"DbSignerAcceptsChain", [](auto& c) { return c.signed_chain; }, [](auto& c) { return c.Esl("leaf"); }, None,
     None, EFI_SUCCESS},
    {"DbOfAnotherAuthorityRefuses", [](auto& c) { return c.signed_chain; }, [](auto& c) { return c.Esl("other"); },
     None, None, EFI_ACCESS_DENIED, 1, &gEfiCertSha512Guid},
    {"SignedByAnotherRefused", [](auto& c) { return c.signed_other; }, [](auto& c) { return c.Esl("root"); }, None,
     None, EFI_ACCESS_DENIED, 1, &gEfiCertSha512Guid},
    {"OsslsigncodeSha384Accepted", [](auto& c) { return c.signed_sha384; }, [](auto& c) { return c.Esl("root"); },
     None, None, EFI_SUCCESS},
    {"DbxSignerRefusesWithSignatureDigest", [](auto& c) { return c.signed_chain; },
     [](auto& c) { return c.Esl("root"); }, [](auto& c) { return c.Esl("leaf"); }, None, EFI_ACCESS_DENIED, 1,
     &gEfiCertSha256Guid},
    {"DbxIntermediateRefuses", [](auto& c) { return c.signed_chain; }, [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return c.Esl("inter"); }, None, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    {"DbxRootOutsideTheSignatureRefuses", [](auto& c) { return c.signed_chain; },
     [](auto& c) { return c.Esl("inter"); }, [](auto& c) { return c.Esl("root"); }, None, EFI_ACCESS_DENIED, 1,
     &gEfiCertSha256Guid},
    // dbx: the image's own SHA-384 digest (filled in by the test).
    {"DbxSha384ImageHashRefusesDbSigned", [](auto& c) { return c.signed_chain; },
     [](auto& c) { return c.Esl("root"); }, None, None, EFI_ACCESS_DENIED, 1, &gEfiCertSha384Guid, true},
    {"SecondSignatureAccepted", [](auto& c) { return c.signed_twice; }, [](auto& c) { return c.Esl("other"); },
     None, None, EFI_SUCCESS},
    {"EitherSignatureInDbxRefuses", [](auto& c) { return c.signed_twice; }, [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return c.Esl("other"); }, None, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    {"UnsignedHashInDbAccepted", [](auto& c) { return c.unsigned_image; },
     [](auto& c) { return c.Esl("unsigned-hash"); }, None, None, EFI_SUCCESS},
    {"UnsignedHashInDbxRefused", [](auto& c) { return c.unsigned_image; },
     [](auto& c) { return c.Esl("unsigned-hash"); }, [](auto& c) { return c.Esl("unsigned-hash"); }, None,
     EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    {"UnsignedInNeitherRefusedWithSha512", [](auto& c) { return c.unsigned_image; },
     [](auto& c) { return c.Esl("root"); }, None, None, EFI_ACCESS_DENIED, 1, &gEfiCertSha512Guid},
    // Certificate-hash revocations of the signer with a trusted timestamp (2023-11-14).
    {"RevokedAtTimeZeroRefusesDespiteTimestamp", [](auto& c) { return c.timestamped; },
     [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return SignatureList(gEfiCertX509Sha256Guid, {LeafHashEntry(c, TimeBytes(1970, 1, 1))}); },
     [](auto& c) { return c.Esl("tsaroot"); }, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    {"RevokedAfterTheTimestampAccepted", [](auto& c) { return c.timestamped; },
     [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return SignatureList(gEfiCertX509Sha256Guid, {LeafHashEntry(c, TimeBytes(2024, 1, 1))}); },
     [](auto& c) { return c.Esl("tsaroot"); }, EFI_SUCCESS},
    {"RevokedBeforeTheTimestampRefused", [](auto& c) { return c.timestamped; },
     [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return SignatureList(gEfiCertX509Sha256Guid, {LeafHashEntry(c, TimeBytes(2023, 1, 1))}); },
     [](auto& c) { return c.Esl("tsaroot"); }, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    {"RevokedAtTheTimestampRefused", [](auto& c) { return c.timestamped; }, [](auto& c) { return c.Esl("root"); },
     [](auto& c) {
       // The boundary between the two rows above: revoked in the very second of the timestamp
       // still refuses. A signature survives a revocation only if its timestamp is earlier than
       // the revocation time.
       return SignatureList(gEfiCertX509Sha256Guid, {LeafHashEntry(c, TimeBytes(2023, 11, 14, 22, 13, 20))});
     },
     [](auto& c) { return c.Esl("tsaroot"); }, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    {"TimestampByAnUntrustedAuthorityRefused", [](auto& c) { return c.timestamped; },
     [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return SignatureList(gEfiCertX509Sha256Guid, {LeafHashEntry(c, TimeBytes(2024, 1, 1))}); },
     [](auto& c) { return c.Esl("other"); }, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    {"NoTimestampRefused", [](auto& c) { return c.signed_chain; }, [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return SignatureList(gEfiCertX509Sha256Guid, {LeafHashEntry(c, TimeBytes(2024, 1, 1))}); },
     [](auto& c) { return c.Esl("tsaroot"); }, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    {"DbtImageHashIsNoTimestamp", [](auto& c) { return c.timestamped; }, [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return SignatureList(gEfiCertX509Sha256Guid, {LeafHashEntry(c, TimeBytes(2024, 1, 1))}); },
     [](auto& c) { return c.Esl("unsigned-hash"); }, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    // dbx lists the signer behind a list of another kind: the list must not hide it.
    {"DbxCertificateBehindSha1ListRefuses", [](auto& c) { return c.signed_chain; },
     [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return Concat({SignatureList(gEfiCertSha1Guid, {Bytes(20, 0x33)}), c.Esl("leaf")}); }, None,
     EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
    // A damaged dbx counts as listing every image.
    {"TruncatedDbxRefusesEverything", [](auto& c) { return c.unsigned_image; },
     [](auto& c) { return c.Esl("unsigned-hash"); },
     [](auto& c) {
       // Five bytes are cut from the end while the list's header still states the full length, so
       // the list claims more than the variable holds. The image is unsigned and db lists its
       // hash, so an intact list with this certificate would not touch it; the refusal comes from
       // the damage alone.
       Bytes l = c.Esl("leaf");
       l.resize(l.size() - 5);
       return l;
     },
     None, EFI_ACCESS_DENIED, 1, &gEfiCertSha256Guid},
};

class VerifyCaseTest : public VerifyTest, public ::testing::WithParamInterface<Case> {};

// Runs one row: writes only the databases the row fills, verifies, and then checks that an
// accepted image left no record or that a refused one left exactly one with the expected contents.
TEST_P(VerifyCaseTest, VerdictAndRecord) {
  const Case& k = GetParam();
  Bytes image = k.image(c());
  if (Bytes db = k.db(c()); !db.empty()) SetDb(u"db", db);
  Bytes dbx = k.dbx(c());
  if (k.dbx_image_sha384) {
    // The SHA-384 Authenticode digest, from the driver's own hash (cross-checked
    // against osslsigncode elsewhere).
    VERIFY_CONTEXT image_hash = ImageContext(image);
    // HashImage leaves its result in the context's Digest, of which SHA-384 fills the first 48
    // bytes. This context belongs to the test and is separate from the verification below.
    ASSERT_TRUE(HashImage(image_hash, HASHALG_SHA384));
    dbx = SignatureList(gEfiCertSha384Guid, {Bytes(image_hash.Digest, image_hash.Digest + 48)});
  }
  if (!dbx.empty()) SetDb(u"dbx", dbx);
  if (Bytes dbt = k.dbt(c()); !dbt.empty()) SetDb(u"dbt", dbt);

  // EXPECT, not ASSERT, so that the records are still compared when the status is wrong.
  EXPECT_EQ(Verify(image), k.status);
  auto records = TableRecords();
  if (k.status == EFI_SUCCESS) {
    EXPECT_TRUE(records.empty());
    return;
  }
  // ASSERT, because the lines below index the first record.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, k.action);
  ASSERT_TRUE(records[0].has_signature);
  EXPECT_TRUE(std::memcmp(&records[0].signature_type, k.digest_type, 16) == 0);
  EXPECT_EQ(records[0].device_path, kPath);
  // The text form of kPath. Values that kPath does not spell out, such as the 0xFFFF in the Sata
  // node and the partition's GUID, start and size, are what PathBuilder fills in, so a change of
  // its defaults shows up here.
  EXPECT_EQ(records[0].name, u"PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)/HD(1,GPT,00000001-0000-0000-0000-000000000000,0x800,0x10000)/\\EFI\\test.efi");
}
INSTANTIATE_TEST_SUITE_P(Signatures, VerifyCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Places the matching list second in db, so that an offset counted from the start of its own list
// instead of the start of the variable would be noticed.
TEST_F(VerifyTest, AcceptancePublishesTheAuthorizingDbEntry) {
  Bytes first = c().Esl("other");
  SetDb(u"db", Concat({first, c().Esl("root")}));
  EXPECT_EQ(Verify(c().signed_chain), EFI_SUCCESS);
  const auto* entry = Authorizing();
  ASSERT_NE(entry, nullptr);
  // A signature list starts with a 28-byte header: a 16-byte type GUID and three 32-bit sizes.
  // With no extra header behind it, the first entry of the second list lies at the length of the
  // first list plus 28.
  EXPECT_EQ(entry->EntryOffset, first.size() + 28);
  UINT32 sig_size;
  // The entry size is the last of the header's three sizes, at 16 + 4 + 4 = 24.
  std::memcpy(&sig_size, c().Esl("root").data() + 24, 4);
  EXPECT_EQ(entry->SignatureSize, sig_size);
}

// Verifies two images in a row. The first finds its certificate in db and is then refused by its
// hash; if the driver kept that db entry after the refusal, accepting the second image would
// publish it.
TEST_F(VerifyTest, RefusedImageLeavesNoAuthorizingEntryForTheNext) {
  // The chain verifies through db, but its SHA-512 hash is in dbx: refused.
  Bytes image = c().signed_chain;
  VERIFY_CONTEXT image_hash = ImageContext(image);
  ASSERT_TRUE(HashImage(image_hash, HASHALG_SHA512));
  // SHA-512 fills 64 bytes of the digest buffer.
  SetDb(u"dbx", SignatureList(gEfiCertSha512Guid, {Bytes(image_hash.Digest, image_hash.Digest + 64)}));
  // Another image, unsigned, whose SHA-256 is in db.
  Bytes next = c().unsigned_image;
  // An Authenticode digest leaves out the certificate table, so an unsigned image and a signed
  // copy of it can share one. The changed byte gives this image a digest of its own, which the dbx
  // entry made from the first image does not match.
  next[next.size() / 2] ^= 0x55;
  VERIFY_CONTEXT next_hash = ImageContext(next);
  ASSERT_TRUE(HashImage(next_hash, HASHALG_SHA256));
  SetDb(u"db", Concat({c().Esl("root"),
                       SignatureList(gEfiCertSha256Guid, {Bytes(next_hash.Digest, next_hash.Digest + 32)})}));
  // The refused image must come first: the test is about what it leaves behind for the next one.
  EXPECT_EQ(Verify(image), EFI_ACCESS_DENIED);
  // The next image is accepted by its hash alone: nothing to publish.
  EXPECT_EQ(Verify(next), EFI_SUCCESS);
  EXPECT_EQ(Authorizing(), nullptr);
}

// Goes through ExecuteSecurityHandlers instead of calling VerifyImage, because the number of
// registered handlers shows only there. The hash calls serve as the count of handler runs.
TEST_F(VerifyTest, EachReadyInstallationRegistersTheHandlerAgain) {
  SetDb(u"db", c().Esl("unsigned-hash"));
  Bytes image = c().unsigned_image;
  auto dispatch = [&] {
    return ExecuteSecurityHandlers(AUTH_OP_VERIFY_IMAGE, 0, testpath::AsPath(kPath), image.data(), image.size(),
                                   FALSE);
  };
  Ready();
  EXPECT_EQ(dispatch(), EFI_SUCCESS);
  const unsigned once = crypto.HashCalls();
  // With zero calls per run the sum below would hold for any number of handlers.
  ASSERT_GT(once, 0u);
  Ready();
  EXPECT_EQ(dispatch(), EFI_SUCCESS);
  // The first dispatch ran one handler. After the second Ready two are registered and the second
  // dispatch runs both, so with one hash call per run the total is 1 + 2 = 3.
  EXPECT_EQ(crypto.HashCalls(), once + 2 * once);
}

// Counts the driver's variable reads, through the runtime services table it keeps.
unsigned gVariableReads = 0;
EFI_GET_VARIABLE gRealGetVariable = nullptr;
// Counts the read and passes it on unchanged. gRealGetVariable must hold the original service
// before this one goes into the table.
EFI_STATUS EFIAPI CountingGetVariable(const CHAR16* name, const EFI_GUID* guid, UINT32* attributes, UINTN* size,
                                      VOID* data) {
  gVariableReads++;
  return gRealGetVariable(name, guid, attributes, size, data);
}

// Verifies the same unsigned bytes under two paths: a file of a firmware volume, which passes
// without a variable read, and the disk path kPath, which is checked and refused.
TEST_F(VerifyTest, FirmwareImageRunsWithoutAnyCheck) {
  // Ready runs before the counter is put in place, so whatever the driver reads at that point is
  // not counted; setting ready_ keeps Verify from running it again in the middle of the count.
  Ready();
  ready_ = true;
  const std::vector<uint8_t> volume = testpath::PathBuilder().VendorMedia(gFirmwareLoadFileNodeGuid).Path();
  sim::LoadFileDevice load_file(platform, volume, c().unsigned_image);
  // The file's path starts with the device path of load_file and adds the file node. The GUID
  // given to FvFile serves only as a file name here.
  const std::vector<uint8_t> firmware =
      testpath::PathBuilder().VendorMedia(gFirmwareLoadFileNodeGuid).FvFile(gEfiCertSha256Guid).Path();
  gRealGetVariable = gRT->GetVariable;
  gRT->GetVariable = CountingGetVariable;
  gVariableReads = 0;
  const EFI_STATUS trusted = Verify(c().unsigned_image, firmware);
  const unsigned trusted_reads = gVariableReads;
  gVariableReads = 0;
  const EFI_STATUS fixed = Verify(c().unsigned_image);
  const unsigned fixed_reads = gVariableReads;
  // The counts are already in locals, so the original service goes back before the results are
  // judged.
  gRT->GetVariable = gRealGetVariable;
  EXPECT_EQ(trusted, EFI_SUCCESS);
  EXPECT_EQ(trusted_reads, 0u);
  EXPECT_EQ(fixed, EFI_ACCESS_DENIED);
  // The counterpart to the zero above: the same counter does see reads for the disk image, so zero
  // means that none were made and not that the counter was bypassed.
  EXPECT_GT(fixed_reads, 0u);
  EXPECT_EQ(TableRecords().size(), 1u) << "only the disk image's refusal";
}

TEST_F(VerifyTest, SecureBootOffAcceptsEverythingUnrecorded) {
  SetGlobal(u"SecureBoot", 0);
  EXPECT_EQ(Verify(c().unsigned_image), EFI_SUCCESS);
  EXPECT_TRUE(TableRecords().empty());
}

TEST_F(VerifyTest, MissingSecureBootCountsAsOn) {
  // Removes every variable, including the SecureBoot value that SetUp wrote. With db gone too, an
  // image that is checked has nothing to accept it.
  platform.Variables().Clear();
  EXPECT_EQ(Verify(c().unsigned_image), EFI_ACCESS_DENIED);
}

// The service is taken away before Ready, so the driver starts without one. The image is one that
// db could accept, but no signature or digest can be computed; the refusal is recorded with an
// action of its own and without a signature.
TEST_F(VerifyTest, WithoutCryptoServiceRefusedAsPolicyFailure) {
  ReplaceCryptoService(nullptr);
  Ready();
  ready_ = true;
  EXPECT_EQ(Verify(c().signed_chain), EFI_ACCESS_DENIED);
  auto r = TableRecords();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].action, 0x0Du);
  EXPECT_FALSE(r[0].has_signature);
}

// db accepts the chain and dbx lists its signer, which refuses the image in normal operation.
// Audit mode lets it pass and records the checks instead: two certificates and three image hashes
// make five records, in that order.
TEST_F(VerifyTest, AuditModeRecordsEveryCheckAndPasses) {
  SetGlobal(u"AuditMode", 1);
  SetDb(u"db", c().Esl("root"));
  SetDb(u"dbx", c().Esl("leaf"));
  EXPECT_EQ(Verify(c().signed_chain), EFI_SUCCESS);
  auto r = TableRecords();
  // The signer's chain (signer and intermediate), then the three image hashes.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_EQ(r[0].action, 0x9u);
  EXPECT_EQ(r[0].signature_data, c().leaf);
  EXPECT_EQ(r[1].signature_data, c().intermediate);
  const EFI_GUID* types[] = {&gEfiCertSha256Guid, &gEfiCertSha384Guid, &gEfiCertSha512Guid};
  for (int i = 0; i < 3; ++i) {
    // Looks at the bit of value 8 only and leaves the rest of the action open. The signer's record
    // above is compared whole: 0x9 is that bit plus the 1 of an ordinary refusal.
    EXPECT_EQ(r[2 + i].action & 8u, 8u);
    EXPECT_TRUE(std::memcmp(&r[2 + i].signature_type, types[i], 16) == 0) << i;
  }
  EXPECT_EQ(crypto.HeldCertificates(), 0u) << "operation 0 releases the certificate lists";
}

// db holds the root that accepts this chain, so the refusal comes from the signer in dbx. Any
// reading of AuditMode as "not zero" would let the image pass.
TEST_F(VerifyTest, AuditModeOtherThanOneCountsAsOff) {
  SetGlobal(u"AuditMode", 2);
  SetDb(u"db", Concat({c().Esl("root"), c().Esl("unsigned-hash")}));
  SetDb(u"dbx", c().Esl("leaf"));
  EXPECT_EQ(Verify(c().signed_chain), EFI_ACCESS_DENIED);
}

// The installed service's own hash, and a stand-in that fails SHA-384 only.
CRYPTO_SERVICES_HASH_REGIONS gRealHash = nullptr;
// Fails before the real service is reached; other algorithms are passed on through gRealHash,
// which must be set before this function is installed.
EFI_STATUS EFIAPI FailSha384(CRYPTO_SERVICES_PROTOCOL* This, const EFI_GUID* alg, UINTN n, VOID** p, UINTN* l,
                             UINT8* d) {
  if (std::memcmp(alg, &gEfiHashAlgorithmSha384Guid, 16) == 0) return EFI_DEVICE_ERROR;
  return gRealHash(This, alg, n, p, l, d);
}

TEST_F(VerifyTest, UncheckableDbxHashRefusesASignedImage) {
  SetDb(u"db", c().Esl("root"));
  // A SHA-384 list in dbx (of another image) makes the SHA-384 check one to make.
  SetDb(u"dbx", SignatureList(gEfiCertSha384Guid, {Bytes(48, 0x5A)}));
  WithoutHashSet();
  CRYPTO_SERVICES_PROTOCOL* p = crypto.Protocol();
  gRealHash = p->HashRegions;
  p->HashRegions = FailSha384;
  // The signature verifies through db, but the SHA-384 dbx check cannot be made.
  EFI_STATUS status = Verify(c().signed_chain);
  p->HashRegions = gRealHash;
  EXPECT_EQ(status, EFI_ACCESS_DENIED);
  auto r = TableRecords();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].action, 1u);
}

// The reverse of the test above: the same failing SHA-384, but without a list that needs it, must
// not affect the verdict.
TEST_F(VerifyTest, DigestNoDatabaseListsIsNotComputed) {
  SetDb(u"db", c().Esl("root"));
  WithoutHashSet();
  CRYPTO_SERVICES_PROTOCOL* p = crypto.Protocol();
  gRealHash = p->HashRegions;
  p->HashRegions = FailSha384;
  // Neither db nor dbx holds a SHA-384 list: the SHA-384 lookups answer no whatever
  // the digest, so it is not asked for and its failure cannot refuse.
  EFI_STATUS status = Verify(c().signed_chain);
  p->HashRegions = gRealHash;
  EXPECT_EQ(status, EFI_SUCCESS);
  EXPECT_TRUE(TableRecords().empty());
  EXPECT_EQ(crypto.HashCalls(), 1u) << "only the signature's SHA-256 digest";
}

// How often a verification reads the image through the crypto service.
struct PassCase {
  const char* name;
  std::function<Bytes(const Corpus&)> image, db, dbx;
  bool audit;
  EFI_STATUS status;
  unsigned hash_calls;
};

const PassCase kPassCases[] = {
    // The signature's SHA-256 digest is all the checks read.
    {"DbSignedWithoutDbx", [](auto& c) { return c.signed_chain; }, [](auto& c) { return c.Esl("root"); }, None,
     false, EFI_SUCCESS, 1},
    // SHA-256 for dbx's hash list, with SHA-512 (what a refusal after all three
    // checks records) beside it.
    {"UnsignedInDbx", [](auto& c) { return c.unsigned_image; }, [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return c.Esl("unsigned-hash"); }, false, EFI_ACCESS_DENIED, 1},
    // Only the SHA-512 digest the refusal records.
    {"UnsignedInNeither", [](auto& c) { return c.unsigned_image; }, [](auto& c) { return c.Esl("root"); }, None,
     false, EFI_ACCESS_DENIED, 1},
    {"UnsignedInDb", [](auto& c) { return c.unsigned_image; }, [](auto& c) { return c.Esl("unsigned-hash"); }, None,
     false, EFI_SUCCESS, 1},
    // The signature's digest and the three recorded image digests, together.
    {"AuditSigned", [](auto& c) { return c.signed_chain; }, [](auto& c) { return c.Esl("root"); },
     [](auto& c) { return c.Esl("leaf"); }, true, EFI_SUCCESS, 1},
};

class OnePassReadTest : public VerifyTest, public ::testing::WithParamInterface<PassCase> {};

// Expects all the digests of a verification to come from one call. In the audit row that call
// delivers the signature's digest together with the three image digests.
TEST_P(OnePassReadTest, ExpectedDigestsInOneRead) {
  const PassCase& k = GetParam();
  if (Bytes db = k.db(c()); !db.empty()) SetDb(u"db", db);
  if (Bytes dbx = k.dbx(c()); !dbx.empty()) SetDb(u"dbx", dbx);
  if (k.audit) SetGlobal(u"AuditMode", 1);
  EXPECT_EQ(Verify(k.image(c())), k.status);
  EXPECT_EQ(crypto.HashCalls(), k.hash_calls);
  // HashCalls counts both kinds of call, HashSetCalls only those for several digests at once.
  // Equal numbers mean that no digest was fetched by a separate call.
  EXPECT_EQ(crypto.HashSetCalls(), k.hash_calls);
}
INSTANTIATE_TEST_SUITE_P(Cases, OnePassReadTest, ::testing::ValuesIn(kPassCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in that fails the first SHA-256 hash only.
unsigned gSha256Calls = 0;
// The counter moves only for SHA-256, since the right side of && is not evaluated for other
// algorithms. The first such call sees 0 and fails, later ones see 1 or more and reach the real
// service. A test must set the counter to 0 first.
EFI_STATUS EFIAPI FailFirstSha256(CRYPTO_SERVICES_PROTOCOL* This, const EFI_GUID* alg, UINTN n, VOID** p, UINTN* l,
                                  UINT8* d) {
  if (std::memcmp(alg, &gEfiHashAlgorithmSha256Guid, 16) == 0 && gSha256Calls++ == 0) return EFI_DEVICE_ERROR;
  return gRealHash(This, alg, n, p, l, d);
}

// The image is verified twice with the same databases, first with every hash working and then with
// the first SHA-256 failing. The verdict must be the same both times.
TEST_F(VerifyTest, FailedSignatureHashIsNotTakenForTheImageDigest) {
  REQUIRE_TOOL("sbsign", "sbsigntool");
  // First signature SHA-384 (verifies through db), second SHA-256 by another signer.
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  // Signs the image that already carries a SHA-384 signature, so sbsign adds its own behind it.
  // The order matters: the SHA-256 signature has to come second, after db has already accepted the
  // first.
  auto r = RunCommand("sbsign --key '" + c().path("other.key").string() + "' --cert '" +
                      c().path("other.pem").string() + "' --output '" + (scratch / "two.efi").string() + "' '" +
                      c().path("sha384.efi").string() + "'");
  ASSERT_EQ(r.status, 0) << r.output;
  Bytes image = ReadFile(scratch / "two.efi");
  // Makes sure that the existing signature was kept; with only one left, the failing hash would
  // not be the one this test is about.
  ASSERT_EQ(SignatureBlobs(image).size(), 2u);
  WithoutHashSet();
  // dbx lists the image's SHA-256 digest.
  VERIFY_CONTEXT image_hash = ImageContext(image);
  // Computed while the real service is still installed, so the digest in dbx is the true one and
  // the call does not use up the single failure.
  ASSERT_TRUE(HashImage(image_hash, HASHALG_SHA256));
  SetDb(u"dbx", SignatureList(gEfiCertSha256Guid, {Bytes(image_hash.Digest, image_hash.Digest + 32)}));
  SetDb(u"db", c().Esl("root"));
  ASSERT_EQ(Verify(image), EFI_ACCESS_DENIED) << "the dbx hash is found with every hash working";

  // The second signature's SHA-256 hash fails: the SHA-256 dbx check must hash again,
  // not compare the zero digest that failure left behind.
  platform.Tables().InstallConfigurationTable(&gEfiImageSecurityDatabaseGuid, nullptr);
  CRYPTO_SERVICES_PROTOCOL* p = crypto.Protocol();
  gRealHash = p->HashRegions;
  // Must be 0 here, or no call would fail and the test would pass without testing anything.
  gSha256Calls = 0;
  p->HashRegions = FailFirstSha256;
  EFI_STATUS status = Verify(image);
  p->HashRegions = gRealHash;
  // Call one is for the second signature and fails; call two is the dbx check hashing again. A
  // count of 1 would mean that the check used the digest left by the failed call.
  EXPECT_EQ(gSha256Calls, 2u);
  EXPECT_EQ(status, EFI_ACCESS_DENIED);
  auto records = TableRecords();
  // The record of the first run went away with the table deleted above, so this one is from the
  // second run.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action, 1u);
  EXPECT_TRUE(std::memcmp(&records[0].signature_type, &gEfiCertSha256Guid, 16) == 0);
}

// ---- Malformed certificate tables ---------------------------------------------------

size_t SecurityEntry(const Bytes& image) {
  UINT32 lfanew;
  std::memcpy(&lfanew, &image[sectest::pe::kLfanew], 4);
  return lfanew + sectest::pe::kSecurityEntry64;
}

// Appends an entry to the end of the image's certificate table.
void AppendToTable(Bytes& b, size_t e, const Bytes& entry) {
  UINT32 va, size;
  std::memcpy(&va, &b[e], 4);
  std::memcpy(&size, &b[e + 4], 4);
  // Cuts off anything behind the table, so the new entry starts exactly where the old table ended.
  b.resize(va + size);
  b.insert(b.end(), entry.begin(), entry.end());
  UINT32 grown = size + UINT32(entry.size());
  // Without the larger size the new entry would lie behind the table and not be walked. A table of
  // 1000 bytes with an 8-byte entry added becomes 1008.
  std::memcpy(&b[e + 4], &grown, 4);
}

// One way to break the certificate table. The damage function gets the offset of the directory
// entry, taken from the image while it is still intact.
struct TableDamage {
  const char* name;
  void (*damage)(Bytes& image, size_t entry);
};
const TableDamage kDamage[] = {
    {"TableBeyondFile",
     [](Bytes& b, size_t e) {
       UINT32 size;
       std::memcpy(&size, &b[e + 4], 4);
       size += 8;
       std::memcpy(&b[e + 4], &size, 4);
     }},
    {"TableTruncated", [](Bytes& b, size_t e) { b.resize(b.size() - 16); }},
    {"EntryLengthWraps",
     [](Bytes& b, size_t e) {
       // The first field of a table entry is its length. Added to the entry's position in 32 bits,
       // 0xFFFFFFF8 wraps and gives a position 8 bytes before the entry, so a walk that trusts the
       // sum would go backwards.
       UINT32 va;
       std::memcpy(&va, &b[e], 4);
       UINT32 huge = 0xFFFFFFF8;
       std::memcpy(&b[va], &huge, 4);
     }},
    {"TableEndWraps",
     [](Bytes& b, size_t e) {
       // VirtualAddress + Size wraps to a small value in 32 bits.
       UINT32 va = 0xFFFFFFF8, size = 0x10;
       // 0xFFFFFFF8 + 0x10 is 0x100000008, which leaves 8 in 32 bits: an end that seems to lie
       // inside the file.
       std::memcpy(&b[e], &va, 4);
       std::memcpy(&b[e + 4], &size, 4);
     }},
    {"GarbageAfterTheSignature",
     [](Bytes& b, size_t e) {
       // A second entry of 8 bytes or less stops the walk before the table's end.
       UINT32 size;
       std::memcpy(&size, &b[e + 4], 4);
       UINT32 va;
       std::memcpy(&va, &b[e], 4);
       // The file has to grow before the new entry is written, since that entry starts where the
       // old table ended.
       b.resize(va + size + 16, 0);
       UINT32 grown = size + 16;
       std::memcpy(&b[e + 4], &grown, 4);
       // A length of 4 is smaller than the 8-byte entry header itself.
       UINT32 len = 4;
       std::memcpy(&b[va + size], &len, 4);
     }},
    {"EightBytesAfterTheSignature",
     [](Bytes& b, size_t e) {
       // An entry of 8 bytes (a header of another type) at the end: too short to walk.
       AppendToTable(b, e, {8, 0, 0, 0, 0x00, 0x02, 0x00, 0x00});
     }},
    {"EmptyGuidEntryAfterTheSignature",
     [](Bytes& b, size_t e) {
       // A WIN_CERTIFICATE_UEFI_GUID of 24 bytes: a GUID and no data.
       Bytes entry(24, 0);
       // The header in little-endian bytes: length 24, revision 0x0200, type 0x0EF1. The 8 header
       // bytes and the 16 of the GUID use up the whole length.
       entry[0] = 24, entry[5] = 0x02, entry[6] = 0xF1, entry[7] = 0x0E;
       AppendToTable(b, e, entry);
     }},
};

class DamagedTableTest : public VerifyTest, public ::testing::WithParamInterface<TableDamage> {};

// The same image with the same db is accepted when intact, as DbRootAcceptsChain shows, so the
// refusal is due to the damage. A valid signature in front of the damaged part must not save the
// image.
TEST_P(DamagedTableTest, RefusedWithSignatureFailed) {
  SetDb(u"db", c().Esl("root"));
  Bytes image = c().signed_chain;
  GetParam().damage(image, SecurityEntry(image));
  EXPECT_EQ(Verify(image), EFI_ACCESS_DENIED);
  auto r = TableRecords();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].action, 1u);
}
INSTANTIATE_TEST_SUITE_P(Tables, DamagedTableTest, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifyTest, AcceptedByItsHashAfterATableOverrulePublishesNoCertificateEntry) {
  // The certificate verifies the signature, but the entry behind it stops the walk short
  // of the table's end and overrules that; the image's own hash in db then accepts it,
  // and only that hash authorised it.
  const auto* garbage = std::find_if(std::begin(kDamage), std::end(kDamage), [](const TableDamage& d) {
    return std::string(d.name) == "GarbageAfterTheSignature";
  });
  ASSERT_NE(garbage, std::end(kDamage));
  Bytes image = c().signed_chain;
  garbage->damage(image, SecurityEntry(image));
  VERIFY_CONTEXT image_hash = ImageContext(image);
  // Hashed after the damage, so that db lists the image exactly as Verify receives it.
  ASSERT_TRUE(HashImage(image_hash, HASHALG_SHA256));
  SetDb(u"db", Concat({c().Esl("root"),
                       SignatureList(gEfiCertSha256Guid, {Bytes(image_hash.Digest, image_hash.Digest + 32)})}));
  EXPECT_EQ(Verify(image), EFI_SUCCESS);
  EXPECT_EQ(Authorizing(), nullptr);
}


// Images whose headers do not hold: refused before any signature is looked at, with
// action 0 (untested) and no signature list.
struct HeaderDamage {
  const char* name;
  void (*damage)(Bytes& image);
};
// The first and last rows leave no usable DOS header: 63 bytes are one short of its 64, and a file
// of equal bytes has neither the right start nor a header offset inside its 4096 bytes.
const HeaderDamage kHeaderDamage[] = {
    {"UnderSixtyFourBytes", [](Bytes& b) { b.resize(63); }},
    {"PeHeaderOffsetBeyondFile",
     [](Bytes& b) {
       // The offset itself lies inside the file, but the 100 bytes behind it are too few for the
       // 64-bit NT headers, which take 264. Checking only the offset would not be enough.
       UINT32 lfanew = UINT32(b.size() - 100);
       std::memcpy(&b[sectest::pe::kLfanew], &lfanew, 4);
     }},
    {"PeHeaderOffsetWraps",
     [](Bytes& b) {
       // 0xFFFFFF80 plus the 264 bytes of the headers wraps to 0x88 in 32 bits, so a sum made in
       // that width would seem to fit.
       UINT32 lfanew = 0xFFFFFF80;
       std::memcpy(&b[sectest::pe::kLfanew], &lfanew, 4);
     }},
    {"WrongPeSignature",
     [](Bytes& b) {
       UINT32 lfanew;
       std::memcpy(&lfanew, &b[sectest::pe::kLfanew], 4);
       // Changes the third of the four signature bytes and leaves the leading "PE" in place, so a
       // comparison of two bytes only would miss it.
       b[lfanew + 2] = 'X';
     }},
    {"NotAnImage", [](Bytes& b) { b.assign(4096, 0x4D); }},
};

class DamagedHeaderTest : public VerifyTest, public ::testing::WithParamInterface<HeaderDamage> {};

TEST_P(DamagedHeaderTest, RefusedUntested) {
  SetDb(u"db", c().Esl("root"));
  Bytes image = c().signed_chain;
  GetParam().damage(image);
  EXPECT_EQ(Verify(image), EFI_ACCESS_DENIED);
  auto r = TableRecords();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].action, 0u);
  EXPECT_FALSE(r[0].has_signature);
  // The refusal comes before the image is read for any digest, even though db could accept the
  // undamaged image.
  EXPECT_EQ(crypto.HashCalls(), 0u);
}
INSTANTIATE_TEST_SUITE_P(Headers, DamagedHeaderTest, ::testing::ValuesIn(kHeaderDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// Covers the smallest case of the bounds checks: headers that end exactly at the end of the file
// must be accepted, which a comparison off by one would refuse.
TEST_F(VerifyTest, Pe32ImageEndingWithItsDataDirectoriesIsHashed) {
  // The file ends right after the PE32 NT headers: no sections, nothing behind them.
  sectest::PeImageSpec spec;
  spec.pe32_plus = false;
  spec.machine = EFI_IMAGE_MACHINE_IA32;
  spec.sections = 0;
  spec.entry_point = 0;
  sectest::PeImage pe = sectest::BuildPeImage(spec);
  Bytes image = pe.bytes;
  image.resize(pe.pe_offset + sizeof(EFI_IMAGE_NT_HEADERS32));
  // The headers' stated size must follow the cut. With the builder's value it could reach past the
  // end of the shortened file.
  sectest::Put32(image, pe.optional_offset + sectest::pe::kOptSizeOfHeaders, uint32_t(image.size()));
  VERIFY_CONTEXT ctx = ImageContext(image);
  ASSERT_TRUE(HashImage(ctx, HASHALG_SHA256));
  SetDb(u"db", SignatureList(gEfiCertSha256Guid, {Bytes(ctx.Digest, ctx.Digest + 32)}));
  EXPECT_EQ(Verify(image), EFI_SUCCESS);
  EXPECT_TRUE(TableRecords().empty());
}

// An entry of another kind in front must neither stop the walk nor decide the verdict; the
// signature behind it does.
TEST_F(VerifyTest, OtherGuidCertificateSkippedThenPkcs7Verified) {
  // Rebuild the table as [WIN_CERTIFICATE_UEFI_GUID of another type][the signature].
  Bytes image = c().signed_chain;
  const size_t e = SecurityEntry(image);
  UINT32 va, size;
  std::memcpy(&va, &image[e], 4);
  std::memcpy(&size, &image[e + 4], 4);
  Bytes table(image.begin() + va, image.begin() + va + size);
  // 8 header bytes, 16 for the GUID and 8 of data. As 32 is a multiple of 8, the signature behind
  // it keeps its alignment.
  Bytes guid_cert(32, 0);
  UINT32 len = 32;
  std::memcpy(&guid_cert[0], &len, 4);
  guid_cert[4] = 0x00, guid_cert[5] = 0x02, guid_cert[6] = 0xF1, guid_cert[7] = 0x0E;
  std::memcpy(&guid_cert[8], &gEfiCertTypeRsa2048Sha256Guid, 16);
  // The table is rebuilt from its old position, so only the size in the directory entry has to
  // change.
  image.resize(va);
  image.insert(image.end(), guid_cert.begin(), guid_cert.end());
  image.insert(image.end(), table.begin(), table.end());
  UINT32 grown = size + 32;
  std::memcpy(&image[e + 4], &grown, 4);
  SetDb(u"db", c().Esl("root"));
  EXPECT_EQ(Verify(image), EFI_SUCCESS);
  // With an authority in db that did not sign the image, the same bytes are refused: the first
  // result came from checking the signature, not from the skipped entry.
  SetDb(u"db", c().Esl("other"));
  EXPECT_EQ(Verify(image), EFI_ACCESS_DENIED);
}

// ---- Debian's signed shim ----------------------------------------------------------

// The DER certificate named CommonName among the certificates of the image's
// signatures.
Bytes CertificateFromSignatures(const Bytes& image, const std::string& common_name) {
  const size_t e = SecurityEntry(image);
  UINT32 va, size;
  std::memcpy(&va, &image[e], 4);
  std::memcpy(&size, &image[e + 4], 4);
  // The position is a size_t, so adding to it does not wrap as 32-bit sums would. The loop goes on
  // only while more than a header is left in both the table and the file.
  for (size_t at = va; at + 8 < size_t(va) + size && at + 8 < image.size();) {
    UINT32 len;
    std::memcpy(&len, &image[at], 4);
    // A length of 8 or less has no data behind the header, and a length of 0 would keep the loop
    // in place forever.
    if (len <= 8 || at + len > image.size()) break;
    const unsigned char* p = &image[at + 8];
    // Returns null for data that does not parse, and the entry is then passed over. The call moves
    // p forward, which is why p is set anew for each entry.
    PKCS7* p7 = d2i_PKCS7(nullptr, &p, len - 8);
    if (p7 != nullptr && PKCS7_type_is_signed(p7)) {
      // The stack and its certificates belong to p7 and are not freed by themselves. The match is
      // therefore copied out before p7 is freed.
      STACK_OF(X509)* certs = p7->d.sign->cert;
      for (int i = 0; i < sk_X509_num(certs); ++i) {
        X509* x = sk_X509_value(certs, i);
        char cn[256] = {};
        // If the subject has no common name, the zeroed buffer stays an empty string and does not
        // match the name looked for.
        X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
        if (common_name == cn) {
          unsigned char* der = nullptr;
          // With a null pointer passed in, OpenSSL allocates the output buffer, and the caller
          // frees it.
          int n = i2d_X509(x, &der);
          Bytes out(der, der + n);
          OPENSSL_free(der);
          PKCS7_free(p7);
          return out;
        }
      }
    }
    PKCS7_free(p7);
    // Entries start at multiples of 8, so the length is rounded up: 1234 + 7 = 1241, with the low
    // three bits cleared 1240.
    at += (len + 7) & ~7u;
  }
  return {};
}

// Takes the expected certificate from the shim's own signatures, so no copy of it has to be kept
// with the tests. The same image is refused with the test root in db and accepted once that
// certificate replaces it.
TEST_F(VerifyTest, DebianShimAcceptedOnlyWithTheCertificateThatSignedIt) {
  const fs::path shim = "/usr/lib/shim/shimx64.efi.signed";
  ASSERT_TRUE(fs::exists(shim)) << shim << " missing: install the Debian package shim-signed";
  Bytes image = ReadFile(shim);
  Bytes ca = CertificateFromSignatures(image, "Microsoft Corporation UEFI CA 2011");
  ASSERT_FALSE(ca.empty());
  SetDb(u"db", c().Esl("root"));
  EXPECT_EQ(Verify(image), EFI_ACCESS_DENIED);
  SetDb(u"db", SignatureList(gEfiCertX509Guid, {ca}));
  EXPECT_EQ(Verify(image), EFI_SUCCESS);
}

}  // namespace
}  // namespace verifytest
