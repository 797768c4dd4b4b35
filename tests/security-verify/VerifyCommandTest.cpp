// dxesim verify, run as a command: verdicts, records and the authorising entry for
// signed, unsigned, revoked, time-stamped and malformed images, and the exit status 2
// with a clear message for bad input.
#include <nlohmann/json.hpp>

#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

using nlohmann::json;

struct Outcome {
  int status;
  // Stays null when the exit status is neither 0 nor 1.
  json report;
  std::string output;
};

Outcome Dxesim(const std::string& args) {
  auto r = RunCommand(std::string(DXESIM_BINARY) + " verify " + args + " --json");
  Outcome o{r.status, json(), r.output};
  // Exit status 0 is an allowed image and 1 a refused one, both with a JSON report. Parsing does
  // not throw: bad text gives a discarded value, which fails the later is_object check. RunCommand
  // merges stderr into the output, so a stray message there would spoil the report too.
  if (r.status == 0 || r.status == 1) o.report = json::parse(r.output, nullptr, false);
  return o;
}

class VerifyCommandTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a corpus that could not be made is
  // reported with its reason.
  void SetUp() override { ASSERT_TRUE(c().error.empty()) << c().error; }
  const Corpus& c() { return TestCorpus(); }
  // Quoted for the shell, since the result goes straight into a command line.
  std::string P(const std::string& name) { return "'" + c().path(name).string() + "'"; }
  // Returns the quoted path for direct use in the arguments. Writing the same name again in one
  // test replaces the earlier file.
  std::string Write(const std::string& name, const Bytes& data) {
    WriteFile(scratch_ / name, data);
    return "'" + (scratch_ / name).string() + "'";
  }
  ScratchDir scratch_;
};

struct CommandCase {
  const char* name;
  const char* args;  // {name} is the corpus file
  int status;
  size_t records;
};

// Several rows differ in one respect from another: leaf.esl in dbx overrides the root in db,
// --audit turns that refusal into a pass that still leaves records, and the unsigned image passes
// without any db when its origin is fv but not when it is removable.
const CommandCase kCommandCases[] = {
    {"SignedThroughDbRoot", "chain.efi --db root.esl", 0, 0},
    {"SignedUnknownAuthority", "chain.efi --db other.esl", 1, 1},
    {"SignerInDbx", "chain.efi --db root.esl --dbx leaf.esl", 1, 1},
    {"SecondSignatureThroughDb", "twice.efi --db other.esl", 0, 0},
    {"UnsignedHashInDb", "unsigned.efi --db unsigned-hash.esl", 0, 0},
    {"UnsignedNotListed", "unsigned.efi --db root.esl", 1, 1},
    {"SecureBootOff", "unsigned.efi --secure-boot 0", 0, 0},
    {"AuditModePassesAndRecords", "chain.efi --db root.esl --dbx leaf.esl --audit", 0, 5},
    {"FirmwareOriginUnchecked", "unsigned.efi --origin fv", 0, 0},
    {"RemovableVerified", "unsigned.efi --origin removable", 1, 1},
    {"OptionRomVerified", "chain.efi --origin option-rom --db root.esl", 0, 0},
};

class VerifyCommandCases : public VerifyCommandTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(VerifyCommandCases, VerdictAndRecords) {
  const auto& k = GetParam();
  std::string args;
  std::istringstream words(k.args);
  // A word with a dot is taken as a corpus file and becomes a quoted path; other words pass
  // unchanged. In "chain.efi --db root.esl" the first and last are replaced. An option or value
  // containing a dot could therefore not be used in the table.
  for (std::string w; words >> w;) args += (w.find('.') != std::string::npos ? P(w) : w) + " ";
  Outcome o = Dxesim(args);
  ASSERT_EQ(o.status, k.status) << o.output;
  ASSERT_TRUE(o.report.is_object()) << o.output;
  EXPECT_EQ(o.report["status"], k.status == 0 ? "EFI_SUCCESS" : "EFI_ACCESS_DENIED");
  EXPECT_EQ(o.report["records"].size(), k.records) << o.output;
}
INSTANTIATE_TEST_SUITE_P(Images, VerifyCommandCases, ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VerifyCommandTest, RecordCarriesTypeAndDigestAndEntryIsReported) {
  Outcome refused = Dxesim(P("unsigned.efi") + " --db " + P("root.esl"));
  ASSERT_EQ(refused.status, 1) << refused.output;
  const json& r = refused.report["records"][0];
  EXPECT_EQ(r["action"], 1);
  // This is the SHA-512 signature type, and the data is text with two characters per byte, so 128
  // characters are a 64-byte digest.
  EXPECT_EQ(r["signature_type"], "093E0FAE-A6C4-4F50-9F1B-D41E2B89C19A");
  EXPECT_EQ(r["signature_data"].get<std::string>().size(), 128u);
  EXPECT_NE(r["name"].get<std::string>().find("\\EFI\\unsigned.efi"), std::string::npos);
  EXPECT_TRUE(refused.report["authorizing_entry"].is_null());

  // Two db files are concatenated: the entry lies in the second.
  Outcome allowed = Dxesim(P("chain.efi") + " --db " + P("other.esl") + " --db " + P("root.esl"));
  ASSERT_EQ(allowed.status, 0) << allowed.output;
  // The offset counts across the joined files: all of other.esl, then the 28-byte list header of
  // root.esl, which leads to its first entry.
  EXPECT_EQ(allowed.report["authorizing_entry"]["entry_offset"], c().Esl("other").size() + 28);
}

TEST_F(VerifyCommandTest, TimestampOutlivesALaterRevocation) {
  auto revocation = [&](Bytes time) {
    // Each call overwrites dbx.esl, so the command has to run before the next revocation time is
    // written.
    return Write("dbx.esl", SignatureList(gEfiCertX509Sha256Guid, {Concat({c().leaf_tbs_sha256, time})}));
  };
  std::string base = P("timestamped.efi") + " --db " + P("root.esl") + " --dbt " + P("tsaroot.esl") + " --dbx ";
  // The timestamp is from 14 November 2023. A revocation in June 2024 comes after it and the image
  // still passes; one in June 2022 comes before it and the image is refused.
  EXPECT_EQ(Dxesim(base + revocation(TimeBytes(2024, 6, 1))).status, 0);
  EXPECT_EQ(Dxesim(base + revocation(TimeBytes(2022, 6, 1))).status, 1);
}

TEST_F(VerifyCommandTest, MalformedImageRefused) {
  Bytes image = c().signed_chain;
  image.resize(image.size() - 16);  // cuts into the certificate table
  Outcome o = Dxesim(Write("cut.efi", image) + " --db " + P("root.esl"));
  EXPECT_EQ(o.status, 1) << o.output;
  // A file that is no image at all is still a verdict, exit status 1, and not the status 2 kept
  // for bad input. Its first two bytes are "MM", not the "MZ" of an executable.
  Outcome junk = Dxesim(Write("junk.efi", Bytes(300, 0x4D)));
  EXPECT_EQ(junk.status, 1) << junk.output;
}

TEST_F(VerifyCommandTest, ListFileWithoutListsIsAnAbsentDatabase) {
  const std::string empty = Write("empty.esl", {});
  Outcome o = Dxesim(P("chain.efi") + " --db " + P("root.esl") + " --dbx " + empty + " --dbt " + empty);
  EXPECT_EQ(o.status, 0) << o.output;
  // An empty db authorises nothing, so the signed image is refused, but the file itself is not
  // reported as bad input.
  EXPECT_EQ(Dxesim(P("chain.efi") + " --db " + empty).status, 1);
}

TEST_F(VerifyCommandTest, BadInputExitsTwoWithAMessage) {
  struct Bad {
    std::string args;
    std::string message;
  };
  Bytes cut = c().Esl("root");
  // The list header still states the full length, so the data ends 3 bytes too early.
  cut.resize(cut.size() - 3);
  // Built inside the test because the paths come from the fixture's helpers. For the wrong option
  // values the message need only name the option, and for the missing image the IMAGE argument.
  const Bad kBad[] = {
      {"'/nonexistent/image.efi'", "cannot read the image"},
      {P("chain.efi") + " --db '/nonexistent/db.esl'", "cannot read the signature list"},
      {P("chain.efi") + " --db " + P("root.der"), "not an EFI signature list"},
      {P("chain.efi") + " --dbx " + Write("cut.esl", cut), "not an EFI signature list"},
      {"'" + c().dir.string() + "'", "not a regular file"},
      {P("chain.efi") + " --db '" + c().dir.string() + "'", "not a regular file"},
      {P("chain.efi") + " --origin network", "--origin"},
      {P("chain.efi") + " --secure-boot 2", "--secure-boot"},
      {"", "IMAGE"},
  };
  for (const auto& b : kBad) {
    // Run directly and without --json, since the message is looked for in the plain output, which
    // includes stderr.
    auto r = RunCommand(std::string(DXESIM_BINARY) + " verify " + b.args);
    EXPECT_EQ(r.status, 2) << b.args << "\n" << r.output;
    EXPECT_NE(r.output.find(b.message), std::string::npos) << r.output;
  }
}

}  // namespace
}  // namespace verifytest
