// The dxesim command: exit status and messages, the JSON document, files written.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// Starts the dxesim binary as a child process through popen and checks what a shell user would
// get: exit status, printed text and files written. Most tests go through Dxesim, which returns
// the status and the merged output together; the JSON test opens its own pipe so that stderr stays
// out of the text it parses. Boards for failing runs are first written to the temp directory and
// then named with --board.
struct RunResult {
  int status;
  std::string out;
};

RunResult Dxesim(const std::string& args) {
  // The shell reads this line, so args must already be split and quoted the way a shell expects.
  // Folding stderr into stdout lets callers search one string for a message, whichever stream it
  // was printed on.
  std::string command = std::string(DXESIM_BINARY) + " " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose returns a wait status, not an exit code, so the code has to be unpacked; a child that
  // did not exit normally has none and becomes -1.
  int status = pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

fs::path WriteBoard(const std::string& name, const std::string& text) {
  fs::path p = fs::temp_directory_path() / name;
  // The temporary stream is closed at the end of this statement, so the bytes are on file before a
  // command is started on the path. An existing file of that name is overwritten.
  std::ofstream(p) << text;
  return p;
}

TEST(Cli, JsonReportIsOneDocumentWithTheRequiredSections) {
  FILE* p = popen((std::string(DXESIM_BINARY) + " boot --json 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  // parse throws on text after the first value, so a second document or a stray line on stdout
  // fails the test here.
  nlohmann::json report = nlohmann::json::parse(out);
  for (const char* key : {"images", "events", "variables", "config_tables", "post_codes", "status_codes", "resets"})
    EXPECT_TRUE(report.contains(key)) << key;
  EXPECT_EQ(report["images"][0]["name"], "SerialFlashDriver");
}

struct BadCase {
  const char* name;
  const char* board;  // nullptr: no file at all
  const char* message;
};

class CliErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(CliErrors, BadBoardFilesGiveOneLineAndAFailureStatus) {
  const BadCase& c = GetParam();
  // The case name is part of the file name, so cases run in parallel do not overwrite each other's
  // board.
  std::string path = c.board ? WriteBoard(std::string("dxesim-cli-") + c.name + ".json", c.board).string()
                             : "/nonexistent/board.json";
  RunResult r = Dxesim("boot --board " + path);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Images"), std::string::npos);  // no report after an error
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliErrors,
    ::testing::Values(BadCase{"NotJson", "{ \"name\": ", "not valid JSON"},
                      BadCase{"UnknownKey", R"({"colour": "red"})", "/colour: unknown key"},
                      BadCase{"WrongType", R"({"variables": 5})", "/variables: expected an array"},
                      BadCase{"MissingFile", nullptr, "/nonexistent/board.json"},
                      BadCase{"OneByteHobList", R"({"config_tables": [{"guid": "EfiHobList", "u8": 1}]})",
                              "/config_tables/0: gEfiHobListGuid configuration table is not a HOB list"},
                      BadCase{"OneByteDevicePath",
                              R"({"protocols": [{"guid": "09576E91-6D3F-11D2-8E39-00A0C969723B", "u8": 1}]})",
                              "/protocols/0: gEfiDevicePathProtocolGuid protocol interface is not a device path"}),
    [](const auto& info) { return std::string(info.param.name); });

// A board too short for a well-known structure is a board error (status 2), not a
// crash of the platform.
TEST(Cli, ABoardTooShortForAKnownStructureIsABoardError) {
  for (const char* board : {R"({"config_tables": [{"guid": "EfiHobList", "u8": 1}]})",
                            R"({"protocols": [{"guid": "09576E91-6D3F-11D2-8E39-00A0C969723B", "u8": 1}]})",
                            R"({"hobs": [{"type": "guid", "guid": "C2D628A1-DD7A-4865-A8EC-8961F357F863", "u8": 1}]})"}) {
    RunResult r = Dxesim("boot --board " + WriteBoard("dxesim-cli-short.json", board).string());
    // Exactly 2 is required, not just nonzero, since a crash would also give a nonzero status.
    EXPECT_EQ(r.status, 2) << board << "\n" << r.out;
    const bool says_why =
        r.out.find("shorter than its structure") != std::string::npos || r.out.find("is not a") != std::string::npos;
    EXPECT_TRUE(says_why) << r.out;
  }
}

TEST(Cli, OutWritesTheStoreAndTheReport) {
  fs::path dir = fs::temp_directory_path() / "dxesim-cli-out";
  // Files left by an earlier run would satisfy the exists checks below even if this run wrote
  // nothing.
  fs::remove_all(dir);
  RunResult r = Dxesim("boot --out " + dir.string());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(dir / "variables.bin"));
  EXPECT_TRUE(fs::exists(dir / "report.json"));
  EXPECT_NE(r.out.find("Images (start order)"), std::string::npos);
  fs::remove_all(dir);
}

}  // namespace
