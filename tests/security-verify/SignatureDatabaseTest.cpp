// The signature database lookups on their own: EFI_TIME conversion, the image-hash
// lookup's list matching, and the signature lookup's walk (entry kinds, malformed lists,
// the dbx rules and the revocation-time rule) through a crypto service whose answers
// each test sets.
#include <map>

#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

// ---- EfiTimeToSeconds ---------------------------------------------------------------

struct TimeCase {
  EFI_TIME time;
  EFI_STATUS status;
  UINT64 seconds;
};
// The fields not set here stay zero. Month, day and the other values go in unchecked, so the table
// can hold dates that do not exist.
EFI_TIME T(UINT16 y, UINT8 mo, UINT8 d, UINT8 h = 0, UINT8 mi = 0, UINT8 s = 0) {
  EFI_TIME t{};
  t.Year = y, t.Month = mo, t.Day = d, t.Hour = h, t.Minute = mi, t.Second = s;
  return t;
}
// The first three rows fix the leap-year rule for 2000: 29 February 23:59:59 gives 951868799 and 1
// March gives one second more. The row for second 60 gives the same value as midnight on 1 January
// 2000. Rejected times expect 0 seconds.
const TimeCase kTimes[] = {
    {T(1970, 1, 1), EFI_SUCCESS, 0},
    {T(2000, 3, 1), EFI_SUCCESS, 951868800},
    {T(2000, 2, 29, 23, 59, 59), EFI_SUCCESS, 951868799},
    {T(1900, 3, 1), EFI_INVALID_PARAMETER, 0},
    {T(2100, 3, 1), EFI_SUCCESS, 4107542400},  // 2100 is not a leap year
    {T(2038, 1, 19, 3, 14, 8), EFI_SUCCESS, 2147483648ULL},  // past 32 bits signed
    {T(2023, 11, 14, 22, 13, 20), EFI_SUCCESS, 1700000000},
    {T(1999, 12, 31, 23, 59, 60), EFI_SUCCESS, 946684800},  // leap second accepted
    {T(2020, 2, 31), EFI_SUCCESS, 1583107200},              // day not checked: counts as 2 March
    {T(1969, 12, 31), EFI_INVALID_PARAMETER, 0},
    {T(2020, 0, 1), EFI_INVALID_PARAMETER, 0},
    {T(2020, 13, 1), EFI_INVALID_PARAMETER, 0},
    {T(2020, 1, 0), EFI_INVALID_PARAMETER, 0},
    {T(2020, 1, 32), EFI_INVALID_PARAMETER, 0},
    {T(2020, 1, 1, 24), EFI_INVALID_PARAMETER, 0},
    {T(2020, 1, 1, 0, 60), EFI_INVALID_PARAMETER, 0},
    {T(2020, 1, 1, 0, 0, 61), EFI_INVALID_PARAMETER, 0},
};

TEST(EfiTimeToSecondsTest, Table) {
  for (const auto& c : kTimes) {
    // A value that no row expects, so a conversion that fails without writing its output shows up:
    // the rejected rows need 0 here, not an untouched variable.
    UINT64 s = 12345;
    EXPECT_EQ(EfiTimeToSeconds(&c.time, &s), c.status) << c.time.Year << "-" << int(c.time.Month);
    EXPECT_EQ(s, c.seconds) << c.time.Year << "-" << int(c.time.Month) << "-" << int(c.time.Day);
  }
}

// ---- Lookups ----------------------------------------------------------------------

// Pkcs7Service answers by the first byte of the entry data: a match when that byte is
// listed for the operation; operation 16 then reports the listed time.
class ScriptedCrypto {
 public:
  // The service function is a static callback, so it finds the maps through current_. One instance
  // may be alive at a time; a second would take over the calls of the first.
  ScriptedCrypto() { current_ = this; }
  ~ScriptedCrypto() { current_ = nullptr; }
  // Just the Pkcs7 slot is filled. A lookup that went through another slot would call a null
  // pointer.
  CRYPTO_SERVICES_PROTOCOL protocol{nullptr, Pkcs7, nullptr};
  // The time is passed on for CRYPTO_PKCS7_OP_VERIFY_DBT alone. For the db and dbx operations the
  // presence of the key is the whole answer, which is why the tests store 0 there.
  std::map<std::pair<UINT8, UINT8>, UINT64> matches;  // (operation, first data byte) -> time
  // Calls are logged before the match is looked up, so those answered with EFI_NOT_FOUND count as
  // well.
  std::vector<std::pair<UINT8, UINT8>> calls;

 private:
  static EFI_STATUS EFIAPI Pkcs7(CRYPTO_SERVICES_PROTOCOL*, UINT8*, UINTN, UINT8* cert, UINTN size, VOID**,
                                 UINTN* in_out_size, UINT8 op, UINT32) {
    // For a certificate entry this is the first certificate byte, for a certificate-hash entry the
    // first hash byte. Empty data counts as key 0 instead of reading past the buffer.
    const UINT8 key = size ? cert[0] : 0;
    current_->calls.push_back({op, key});
    auto it = current_->matches.find({op, key});
    if (it == current_->matches.end()) return EFI_NOT_FOUND;
    // The size parameter doubles as the output for the timestamp here; for other operations it is
    // left as the caller set it.
    if (op == CRYPTO_PKCS7_OP_VERIFY_DBT) *in_out_size = it->second;
    return EFI_SUCCESS;
  }
  static inline ScriptedCrypto* current_ = nullptr;
};

// With the 16-byte owner that SignatureList puts in front, the default 40 bytes make a signature
// size of 56.
Bytes Cert(UINT8 key, size_t size = 40) { return Bytes(size, key); }
// The entry data is a 32-byte hash followed by the 16-byte EFI_TIME of the revocation, 48 bytes in
// all.
Bytes CertHash(UINT8 key, Bytes time) {
  Bytes h(32, key);
  h.insert(h.end(), time.begin(), time.end());
  return h;
}

class LookupTest : public DriverTest {
 protected:
  LookupTest() { UseDigest(gEfiCertSha256Guid, Digest()); }
  // The lookups that follow see an image that hashed to digest.
  void UseDigest(const EFI_GUID& type, const Bytes& digest) {
    // The context gets the scripted service, not the one DriverTest installs. Building it anew
    // also drops what an earlier lookup recorded in it.
    ctx_ = ImageSecurityHostDigestContext(&type, digest.data(), digest.size(), &scripted.protocol);
  }
  // The scripted service never looks at the signature, so eight zero bytes will do for the blob.
  // The outcome depends on the database, the digest in ctx_ and the scripted matches.
  bool Signed(const char16_t* db, UINT8 op) {
    return IsSignedDataInDatabase(ctx_, blob_, sizeof blob_, db, op) == TRUE;
  }
  bool Hashed(const char16_t* db) { return IsImageHashInDatabase(ctx_, db) == TRUE; }
  Bytes Digest() const { return Bytes(32, 0x77); }
  ScriptedCrypto scripted;
  UINT8 blob_[8] = {};
  VERIFY_CONTEXT ctx_;
};

TEST_F(LookupTest, ImageHashListsOfOtherTypeOrSizeAreSkipped) {
  // The entry starts with the right 32 bytes but carries one more, so its signature size is 49
  // instead of 48. Comparing just the digest's length would wrongly match it.
  Bytes wrong_size = SignatureList(gEfiCertSha256Guid, {Concat({Digest(), Bytes(1, 0)})});
  Bytes sha1 = SignatureList(gEfiCertSha1Guid, {Bytes(20, 0x77)});
  SetDb(u"db", Concat({wrong_size, sha1}));
  EXPECT_FALSE(Hashed(u"db"));
  // The digest is now the second entry of the third list, so the lookup has to step over both
  // unusable lists and then past a non-matching entry.
  SetDb(u"db", Concat({wrong_size, sha1, SignatureList(gEfiCertSha256Guid, {Bytes(32, 1), Digest()})}));
  EXPECT_TRUE(Hashed(u"db"));
  EXPECT_FALSE(Signed(u"db", CRYPTO_PKCS7_OP_VERIFY_DB)) << "the signature lookup stops at the wrong-size list";
}

TEST_F(LookupTest, MissingDbxListsNothingDamagedDbxListsEverything) {
  EXPECT_FALSE(Hashed(u"dbx"));
  EXPECT_FALSE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
  struct Damage {
    const char* name;
    Bytes data;
  };
  // An intact list of 28 + 56 = 84 bytes. Nothing is scripted for key 9, so a TRUE answer below
  // comes from the damage and not from a match.
  Bytes good = SignatureList(gEfiCertX509Guid, {Cert(9)});
  Bytes list_size_too_big = good;
  // After the 16-byte type come three 32-bit little-endian fields: list size at 16, header size at
  // 20, signature size at 24. This makes the list claim 92 of 84 bytes.
  list_size_too_big[16] += 8;
  Bytes header_too_big = good;
  // 240 bytes of signature header cannot fit in the 56 bytes that follow the list header.
  header_too_big[20] = 0xF0;
  Bytes signature_size_zero = good;
  std::memset(&signature_size_zero[24], 0, 4);
  Bytes list_size_zero = good;
  // A walk that trusted this size would never move on to the next list.
  std::memset(&list_size_zero[16], 0, 4);
  const Damage kDamage[] = {{"short header", Bytes(good.begin(), good.begin() + 20)},
                            {"list size beyond data", list_size_too_big},
                            {"header size beyond list", header_too_big},
                            {"signature size 0", signature_size_zero},
                            {"list size 0", list_size_zero},
                            {"trailing bytes", Concat({good, Bytes(5, 0)})}};
  for (const auto& d : kDamage) {
    SetDb(u"dbx", d.data);
    EXPECT_TRUE(Hashed(u"dbx")) << d.name;
    EXPECT_TRUE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX)) << d.name;
    // The image's own digest follows the damage, so FALSE means the lookup gave up before reaching
    // it. With the enlarged list size, the first list reaches into the appended one and leaves 64
    // bytes for signatures of 56.
    SetDb(u"db", Concat({d.data, SignatureList(gEfiCertSha256Guid, {Digest()})}));
    EXPECT_FALSE(Signed(u"db", CRYPTO_PKCS7_OP_VERIFY_DB)) << d.name << ": a damaged db trusts nothing";
  }
}

// The list is 28 + 8 = 36 bytes long and still states a signature size of 16, so it differs from
// the damaged lists above, which must count as listing everything.
TEST_F(LookupTest, ListWhoseHeaderFillsItListsNothing) {
  // SignatureHeaderSize takes all the room after the list header: no signatures, and
  // nothing malformed either.
  SetDb(u"dbx", SignatureList(gEfiCertX509Guid, {}, 8));
  EXPECT_FALSE(Hashed(u"dbx"));
  EXPECT_FALSE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
}

TEST_F(LookupTest, UnreadableDbxListsEverything) {
  SetDb(u"dbx", SignatureList(gEfiCertX509Guid, {Cert(9)}));
  // The variable exists, but the allocation for reading it fails. This must not look like an
  // absent dbx, which lists nothing. The failure is set up again before each lookup because it
  // covers one allocation.
  platform.Memory().FailNextAllocations(1);
  EXPECT_TRUE(Hashed(u"dbx"));
  platform.Memory().FailNextAllocations(1);
  EXPECT_TRUE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
  // The digest is listed, so FALSE can come only from the failed read: an unreadable db must not
  // authorise anything.
  SetDb(u"db", SignatureList(gEfiCertSha256Guid, {Digest()}));
  platform.Memory().FailNextAllocations(1);
  EXPECT_FALSE(Hashed(u"db"));
}

TEST_F(LookupTest, UnknownListEndsDbWalkButIsSkippedInDbx) {
  Bytes sha1 = SignatureList(gEfiCertSha1Guid, {Bytes(20, 1)});
  Bytes cert = SignatureList(gEfiCertX509Guid, {Cert(5)});
  // The certificate would match under both operations, so the differing results come from how each
  // walk treats the SHA-1 list in front of it.
  scripted.matches[{CRYPTO_PKCS7_OP_VERIFY_DB, 5}] = 0;
  scripted.matches[{CRYPTO_PKCS7_OP_CHECK_DBX, 5}] = 0;
  SetDb(u"db", Concat({sha1, cert}));
  EXPECT_FALSE(Signed(u"db", CRYPTO_PKCS7_OP_VERIFY_DB));
  SetDb(u"dbx", Concat({sha1, cert}));
  EXPECT_TRUE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
}

TEST_F(LookupTest, DbMatchRecordsTheAuthorizingEntry) {
  Bytes first = SignatureList(gEfiCertX509Guid, {Cert(1), Cert(2)});
  Bytes second = SignatureList(gEfiCertX509Guid, {Cert(3, 60), Cert(4, 60)}, 4);
  scripted.matches[{CRYPTO_PKCS7_OP_VERIFY_DB, 4}] = 0;
  SetDb(u"db", Concat({first, second}));
  EXPECT_TRUE(Signed(u"db", CRYPTO_PKCS7_OP_VERIFY_DB));
  // The offset counts from the start of the variable to the entry's owner field. The first list
  // takes 28 + 2 * 56 = 140 bytes, then come 28 of list header, 4 of signature header and the 76
  // of key 3's entry: 248.
  EXPECT_EQ(ctx_.AuthorizingEntry.EntryOffset, first.size() + 28 + 4 + 76);
  EXPECT_EQ(ctx_.AuthorizingEntry.SignatureSize, 76u);
}

// No match is scripted, so the TRUE below comes from comparing the digest in the context with the
// entry.
TEST_F(LookupTest, ImageHashEntryInDbxSignatureLookup) {
  SetDb(u"dbx", SignatureList(gEfiCertSha256Guid, {Bytes(32, 1), Digest()}));
  EXPECT_TRUE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
  UseDigest(gEfiCertSha1Guid, Bytes(20, 0x77));  // SHA-1 digests are not image-hash entries here
  SetDb(u"dbx", SignatureList(gEfiCertSha1Guid, {Bytes(20, 0x77)}));
  EXPECT_FALSE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
}

// The revocation-time rule: a certificate-hash entry revokes unless a dbt timestamp
// with a time before the revocation time vouches for the signature.
struct RevocationCase {
  const char* name;
  Bytes revocation_time;
  // A value of 0 is not the same as nullopt: the dbt certificate then matches, but reports time
  // zero.
  std::optional<UINT64> dbt_time;  // nullopt: no dbt match
  bool revoked;
};
class RevocationTest : public LookupTest, public ::testing::WithParamInterface<RevocationCase> {};

TEST_P(RevocationTest, Rule) {
  const auto& k = GetParam();
  // The certificate hash matches in all cases, which leaves the decision to the two times.
  scripted.matches[{CRYPTO_PKCS7_OP_CHECK_DBX, 6}] = 0;
  if (k.dbt_time) scripted.matches[{CRYPTO_PKCS7_OP_VERIFY_DBT, 8}] = *k.dbt_time;
  SetDb(u"dbx", SignatureList(gEfiCertX509Sha256Guid, {CertHash(6, k.revocation_time)}));
  SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {Cert(8)}));
  EXPECT_EQ(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX), k.revoked);
}
// Must be the same instant as TimeBytes(2023, 1, 1), because the cases around it differ by one
// second.
const UINT64 k2023 = 1672531200;  // 2023-01-01
// Only a time strictly before the revocation saves the signature; an equal time, time zero or an
// unconvertible date revokes. The last two cases use times above 2147483648: 2040-01-01 is
// 2208988800, after 2200000000, while 2039-01-01 is 2177452800, before 2300000000.
INSTANTIATE_TEST_SUITE_P(
    Times, RevocationTest,
    ::testing::Values(RevocationCase{"TimestampBefore", TimeBytes(2023, 1, 1), k2023 - 1, false},
                      RevocationCase{"TimestampAt", TimeBytes(2023, 1, 1), k2023, true},
                      RevocationCase{"TimestampAfter", TimeBytes(2023, 1, 1), k2023 + 1, true},
                      RevocationCase{"NoTimestamp", TimeBytes(2023, 1, 1), std::nullopt, true},
                      RevocationCase{"TimestampWithTimeZero", TimeBytes(2023, 1, 1), 0, true},
                      RevocationCase{"RevocationAtEpoch", TimeBytes(1970, 1, 1), 1, true},
                      RevocationCase{"InvalidRevocationDate", TimeBytes(2023, 13, 1), 1, true},
                      RevocationCase{"TimesPast2038", TimeBytes(2040, 1, 1), 2200000000ULL, false},
                      RevocationCase{"TimestampPast2038AfterRevocation", TimeBytes(2039, 1, 1), 2300000000ULL,
                                     true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LookupTest, EntryTooShortForItsTimeRevokes) {
  scripted.matches[{CRYPTO_PKCS7_OP_CHECK_DBX, 6}] = 0;
  scripted.matches[{CRYPTO_PKCS7_OP_VERIFY_DBT, 8}] = 1;
  // The data is the hash alone, without the 16 bytes of time. Although dbt offers a very early
  // timestamp, there is no revocation time to compare it with, so the entry revokes.
  SetDb(u"dbx", SignatureList(gEfiCertX509Sha256Guid, {Bytes(32, 6)}));
  SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {Cert(8)}));
  EXPECT_TRUE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
}

TEST_F(LookupTest, NotRevokedEntryLetsTheWalkContinue) {
  scripted.matches[{CRYPTO_PKCS7_OP_CHECK_DBX, 6}] = 0;
  scripted.matches[{CRYPTO_PKCS7_OP_VERIFY_DBT, 8}] = 100;
  SetDb(u"dbt", SignatureList(gEfiCertX509Guid, {Cert(8)}));
  // Two entries that match but were revoked after the timestamp, then a certificate.
  SetDb(u"dbx", Concat({SignatureList(gEfiCertX509Sha256Guid,
                                      {CertHash(6, TimeBytes(2020, 1, 1)), CertHash(6, TimeBytes(2021, 1, 1))}),
                        SignatureList(gEfiCertX509Guid, {Cert(7)})}));
  // Time 100 lies before both revocations, and key 7 has no scripted match yet, so nothing in dbx
  // applies.
  EXPECT_FALSE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
  // The dbt lookup ran once for both entries.
  size_t dbt_calls = 0;
  // Counted before the next lookup, which would add calls of its own.
  for (auto& c : scripted.calls) dbt_calls += c.first == CRYPTO_PKCS7_OP_VERIFY_DBT;
  EXPECT_EQ(dbt_calls, 1u);
  // Changing just this answer turns the result to TRUE, which proves that the walk got past the
  // two excused entries to the certificate behind them.
  scripted.matches[{CRYPTO_PKCS7_OP_CHECK_DBX, 7}] = 0;
  EXPECT_TRUE(Signed(u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX));
}

TEST(ReadVariableAllocatedTest, SizesAllocatesAndReads) {
  sim::Platform platform;
  EFI_HANDLE image = platform.Protocols().CreatePermanentHandle();
  sim::Platform::ImageScope scope(platform, image);
  SupportKeepServiceTables(image, platform.SystemTable());
  platform.Variables().Preload(u"db", gEfiImageSecurityDatabaseGuid, kAuthVarAttributes, {1, 2, 3});
  // A stale size on entry must not be taken for the size of a buffer; the call has to replace it
  // with 3.
  UINTN size = 99;
  VOID* data = nullptr;
  ASSERT_EQ(ReadVariableAllocated(u"db", &gEfiImageSecurityDatabaseGuid, &size, &data), EFI_SUCCESS);
  ASSERT_EQ(size, 3u);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + 3), (Bytes{1, 2, 3}));
  // The buffer belongs to the caller, who returns it to the pool.
  gBS->FreePool(data);
  data = nullptr;
  EXPECT_EQ(ReadVariableAllocated(u"dbx", &gEfiImageSecurityDatabaseGuid, &size, &data), EFI_NOT_FOUND);
  EXPECT_EQ(data, nullptr);
  platform.Memory().FailNextAllocations(1);
  // A status of its own, apart from EFI_NOT_FOUND: the dbx tests above expect opposite answers for
  // a missing and an unreadable variable.
  EXPECT_EQ(ReadVariableAllocated(u"db", &gEfiImageSecurityDatabaseGuid, &size, &data), EFI_OUT_OF_RESOURCES);
}

}  // namespace
}  // namespace verifytest
