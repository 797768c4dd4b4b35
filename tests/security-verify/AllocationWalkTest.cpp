// The Secure Boot gate with an allocation failing at every place a verification
// allocates: the image name, the section table of the hash, the db, dbx and dbt reads,
// the certificate lists the crypto service hands back in audit mode, the signature
// lists and records of the image execution information table and the authorising db
// entry table. Each case runs on a fresh platform with the k-th allocation failing, for
// every k until a verification makes no more allocations. Whatever fails: no pool block
// or certificate list outlives the call, at most one record is added, and an image that
// memory enough refuses is never accepted (in audit mode: an AuditMode that cannot be
// read counts as off, which only refuses more).
#include <functional>

#include "tests/common/AllocationWalk.h"
#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

const std::vector<uint8_t> kPath = testpath::PathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1)
                                       .File(u"\\EFI\\test.efi").Path();

class World : public DriverTest {
 public:
  void TestBody() override {}
  using DriverTest::platform;
  using DriverTest::SetDb;
  using DriverTest::SetGlobal;
  using DriverTest::TableRecords;

  EFI_STATUS Verify() {
    return VerifyImage(0, testpath::AsPath(kPath), image.data(), image.size(), FALSE);
  }
  Bytes image;
};

struct GateCase {
  const char* name;
  std::function<Bytes(const Corpus&)> image, db, dbx;
  bool audit;
  EFI_STATUS status;  // with memory enough
};

// Failure messages name the case.
void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

Bytes None(const Corpus&) { return {}; }
Bytes Root(const Corpus& c) { return c.Esl("root"); }
Bytes Chain(const Corpus& c) { return c.signed_chain; }

const GateCase kCases[] = {
    {"SignedThroughDb", Chain, Root, None, false, EFI_SUCCESS},
    {"SignedTwiceSecondInDb", [](auto& c) { return c.signed_twice; }, [](auto& c) { return c.Esl("other"); }, None,
     false, EFI_SUCCESS},
    {"SignedByAnother", [](auto& c) { return c.signed_other; }, Root, None, false, EFI_ACCESS_DENIED},
    {"SignerInDbx", Chain, Root, [](auto& c) { return c.Esl("leaf"); }, false, EFI_ACCESS_DENIED},
    {"UnsignedHashInDb", [](auto& c) { return c.unsigned_image; }, [](auto& c) { return c.Esl("unsigned-hash"); },
     None, false, EFI_SUCCESS},
    {"UnsignedHashInDbx", [](auto& c) { return c.unsigned_image; }, [](auto& c) { return c.Esl("unsigned-hash"); },
     [](auto& c) { return c.Esl("unsigned-hash"); }, false, EFI_ACCESS_DENIED},
    {"UnsignedInNeither", [](auto& c) { return c.unsigned_image; }, Root, None, false, EFI_ACCESS_DENIED},
    {"TimestampedRevokedAfterwards", [](auto& c) { return c.timestamped; }, Root,
     [](auto& c) { return SignatureList(gEfiCertX509Sha256Guid, {Concat({c.leaf_tbs_sha256, TimeBytes(2024, 1, 1)})}); },
     false, EFI_SUCCESS},
    {"AuditSignedThroughDb", Chain, Root, None, true, EFI_SUCCESS},
    {"AuditSignerInDbx", Chain, Root, [](auto& c) { return c.Esl("leaf"); }, true, EFI_SUCCESS},
};

// The dbt of the timestamp cases; harmless for the others.
void Prepare(World& w, const GateCase& c) {
  const Corpus& corpus = TestCorpus();
  w.SetGlobal(u"SecureBoot", 1);
  if (c.audit) w.SetGlobal(u"AuditMode", 1);
  if (Bytes db = c.db(corpus); !db.empty()) w.SetDb(u"db", db);
  if (Bytes dbx = c.dbx(corpus); !dbx.empty()) w.SetDb(u"dbx", dbx);
  w.SetDb(u"dbt", corpus.Esl("tsaroot"));
  w.image = c.image(corpus);
  OnVerificationReady(nullptr, nullptr);
}

class GateAllocationWalk : public ::testing::TestWithParam<GateCase> {
 protected:
  void SetUp() override { ASSERT_TRUE(TestCorpus().error.empty()) << TestCorpus().error; }
};

// Pool blocks a verification leaves behind besides the tables it installs (the image
// execution information table, the authorising db entry table: one block each).
long LeftBehind(World& w, size_t before) {
  long tables = 0;
  for (const EFI_GUID* g : {&gEfiImageSecurityDatabaseGuid, &gAuthorizingDbEntryTableGuid}) {
    if (w.platform.Tables().Find(*g) != nullptr) ++tables;
  }
  return long(w.platform.Memory().LivePoolBlocks()) - long(before) - tables;
}

TEST_P(GateAllocationWalk, EveryAllocationFailingLeavesNoLeakAndAcceptsNothingMore) {
  const GateCase& c = GetParam();
  {
    World w;
    Prepare(w, c);
    const size_t before = w.platform.Memory().LivePoolBlocks();
    EFI_STATUS status = EFI_NOT_STARTED;
    allocwalk::RunFailing(w.platform.Memory(), 0, [&] { status = w.Verify(); });
    ASSERT_EQ(status, c.status);
    EXPECT_EQ(LeftBehind(w, before), 0);
  }
  const uint64_t allocations = allocwalk::Walk([&](uint64_t k) {
    World w;
    Prepare(w, c);
    const size_t before = w.platform.Memory().LivePoolBlocks();
    EFI_STATUS status = EFI_NOT_STARTED;
    const bool failed = allocwalk::RunFailing(w.platform.Memory(), k, [&] { status = w.Verify(); });
    if (!failed) return false;
    EXPECT_TRUE(status == EFI_SUCCESS || status == EFI_ACCESS_DENIED) << status;
    if (c.status == EFI_ACCESS_DENIED) EXPECT_EQ(status, EFI_ACCESS_DENIED) << "refused with memory enough";
    if (!c.audit) EXPECT_LE(w.TableRecords().size(), 1u);
    EXPECT_EQ(LeftBehind(w, before), 0) << "pool left allocated";
    return true;
  });
  EXPECT_GT(allocations, 0u);
  RecordProperty("allocations", std::to_string(allocations));
}

INSTANTIATE_TEST_SUITE_P(Cases, GateAllocationWalk, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace verifytest
