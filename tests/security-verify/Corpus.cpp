// The test PKI and the signed images, made with openssl, sbsign and osslsigncode the
// first time a test asks for them. CTest runs every test in a process of its own, so
// the corpus is kept in the build tree (never in the sources) and reused while the
// image it was made from is unchanged; a lock file serialises parallel test processes.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

// Name of the file written last, holding kCorpusVersion: finding it with the current version means
// every step before it succeeded.
constexpr const char* kCompleteMarker = "complete";
// Bumped whenever the corpus gains or changes a file, so that an older one is remade.
constexpr const char* kCorpusVersion = "2";

// Runs one shell command inside the corpus directory. The first failure stays in c.error and turns
// each later Step into a no-op, so Make can list its commands without checking results, and the
// message kept is that of the command that really failed.
bool Step(Corpus& c, const std::string& command) {
  if (!c.error.empty()) return false;
  auto r = RunCommand("cd '" + c.dir.string() + "' && " + command);
  if (r.status != 0) c.error = "command failed: " + command + "\n" + r.output;
  return r.status == 0;
}

void Make(Corpus& c) {
  for (const auto& [tool, package] : {std::pair{"openssl", "openssl"}, std::pair{"sbsign", "sbsigntool"},
                                      std::pair{"osslsigncode", "osslsigncode"},
                                      std::pair{"cert-to-efi-sig-list", "efitools"}}) {
    if (!HaveTool(tool)) {
      c.error = std::string(tool) + " not found: install the Debian package " + package +
                " (scripts/test installs it)";
      return;
    }
  }
  const fs::path source = fs::path(DXESIM_EFI_DIR) / "ImageSecurityDriver.efi";
  c.unsigned_image = ReadFile(source);
  if (c.unsigned_image.empty()) {
    c.error = source.string() + ": not built";
    return;
  }
  // The version's bytes without a terminating NUL, since the marker is written with a plain stream
  // insertion and must compare equal byte for byte.
  const Bytes version(kCorpusVersion, kCorpusVersion + std::strlen(kCorpusVersion));
  // Reuse needs both the right version and the same unsigned image: a rebuilt driver changes
  // unsigned.efi, and signatures made over the former one would no longer match it.
  if (ReadFile(c.path(kCompleteMarker)) == version && ReadFile(c.path("unsigned.efi")) == c.unsigned_image) return;
  std::error_code ec;
  // The old marker goes with the rest, so a run that stops halfway cannot pass for a complete one.
  // The lock file must stay: the caller holds its lock, and a new file of that name could be
  // locked by a second process at the same time.
  for (const auto& e : fs::directory_iterator(c.dir, ec)) {
    if (e.path().filename() != ".lock") fs::remove_all(e.path(), ec);
  }
  WriteFile(c.path("unsigned.efi"), c.unsigned_image);
  {
    // Each stream is a temporary that closes at the end of its statement, so the extension files
    // are complete on disk before openssl reads them.
    std::ofstream(c.path("ca.ext")) << "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                       "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
    std::ofstream(c.path("leaf.ext")) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=codeSigning\nsubjectKeyIdentifier=hash\n"
                                         "authorityKeyIdentifier=keyid\n";
    std::ofstream(c.path("tsa.ext")) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                        "extendedKeyUsage=critical,timeStamping\nsubjectKeyIdentifier=hash\n"
                                        "authorityKeyIdentifier=keyid\n";
  }
  // digitalSignature is included because the "other" certificate signs images directly, with no
  // leaf below it.
  const std::string self_signed =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign,digitalSignature ";
  // Makes a key and request, then has the named CA sign it. The CA's .pem and .key must already
  // exist, hence the order root, inter, leaf, and tsaroot before tsa.
  auto issue = [&](const std::string& name, const std::string& cn, const std::string& ca, const std::string& ext) {
    return Step(c, "openssl req -newkey rsa:2048 -nodes -keyout " + name + ".key -out " + name + ".csr -subj '/CN=" +
                       cn + "' && openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                       ".key -CAcreateserial -days 3650 -extfile " + ext + " -out " + name + ".pem");
  };
  Step(c, self_signed + "-keyout root.key -out root.pem -subj '/CN=dxesim Test Root'");
  issue("inter", "dxesim Test Intermediate", "root", "ca.ext");
  issue("leaf", "dxesim Test Signer", "inter", "leaf.ext");
  Step(c, self_signed + "-keyout other.key -out other.pem -subj '/CN=dxesim Other Signer'");
  Step(c, self_signed + "-keyout tsaroot.key -out tsaroot.pem -subj '/CN=dxesim Test TSA Root'");
  issue("tsa", "dxesim Test TSA", "tsaroot", "tsa.ext");
  for (const char* n : {"root", "inter", "leaf", "other", "tsaroot"}) {
    Step(c, std::string("openssl x509 -in ") + n + ".pem -outform der -out " + n + ".der");
  }
  Step(c, "cat leaf.pem inter.pem > leafchain.pem && cat tsa.pem tsaroot.pem > tsachain.pem");
  // Only the intermediate is added beside the signer. The root stays out of the signature, so
  // trust through it depends on the certificate the verifier is given.
  Step(c, "sbsign --key leaf.key --cert leaf.pem --addcert inter.pem --output chain.efi unsigned.efi");
  // Signs the already signed chain.efi, so the result carries two signatures: the leaf's first,
  // then the other signer's.
  Step(c, "sbsign --key other.key --cert other.pem --output twice.efi chain.efi");
  Step(c, "sbsign --key other.key --cert other.pem --output other.efi unsigned.efi");
  Step(c, "osslsigncode sign -h sha384 -certs leafchain.pem -key leaf.key -in unsigned.efi -out sha384.efi");
  // The signing time is a fixed constant instead of the clock, so that tests can compare the time
  // read back with an exact value.
  Step(c, "osslsigncode sign -h sha256 -certs leafchain.pem -key leaf.key -TSA-certs tsachain.pem -TSA-key tsa.key "
          "-TSA-time " + std::to_string(kTimestampTime) + " -in unsigned.efi -out timestamped.efi");
  // Adds a certificate that has no part in the leaf's chain, for the operation that lists
  // unchained certificates.
  Step(c, "osslsigncode sign -h sha256 -certs leafchain.pem -key leaf.key -ac other.pem -in unsigned.efi "
          "-out extra.efi");
  for (const char* n : {"root", "inter", "leaf", "other", "tsaroot"}) {
    Step(c, std::string("cert-to-efi-sig-list ") + n + ".pem " + n + ".esl");
  }
  Step(c, "hash-to-efi-sig-list unsigned.efi unsigned-hash.esl");
  // The to-be-signed part of the signer's certificate and its SHA-256.
  Step(c, "openssl asn1parse -inform DER -in leaf.der -strparse 4 -noout -out leaf-tbs.der && "
          "openssl dgst -sha256 -binary leaf-tbs.der > leaf-tbs.sha256");
  if (!c.error.empty()) return;
  // Written only after all steps succeeded; without it the next process starts over.
  std::ofstream(c.path(kCompleteMarker)) << kCorpusVersion;
}

// Must run while the lock is held, or another process could be replacing the files during the
// reads. The unsigned image is not read here because Make has already set it.
void Load(Corpus& c) {
  c.leaf_tbs_sha256 = ReadFile(c.path("leaf-tbs.sha256"));
  c.root = ReadFile(c.path("root.der"));
  c.intermediate = ReadFile(c.path("inter.der"));
  c.leaf = ReadFile(c.path("leaf.der"));
  c.other = ReadFile(c.path("other.der"));
  c.tsa_root = ReadFile(c.path("tsaroot.der"));
  c.signed_chain = ReadFile(c.path("chain.efi"));
  c.signed_twice = ReadFile(c.path("twice.efi"));
  c.signed_other = ReadFile(c.path("other.efi"));
  c.signed_sha384 = ReadFile(c.path("sha384.efi"));
  c.timestamped = ReadFile(c.path("timestamped.efi"));
  c.extra_cert = ReadFile(c.path("extra.efi"));
}

}  // namespace

// Makes or reuses the corpus on the first call and returns the same object afterwards. A failure
// is kept too and not retried, so callers have to look at error before using the images.
const Corpus& TestCorpus() {
  static Corpus corpus;
  static const bool made = [] {
    corpus.dir = DXESIM_CORPUS_DIR;
    std::error_code ec;
    fs::create_directories(corpus.dir, ec);
    int lock = open((corpus.dir / ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
      corpus.error = corpus.dir.string() + ": cannot lock the corpus directory";
      if (lock >= 0) close(lock);
      return true;
    }
    Make(corpus);
    if (corpus.error.empty()) Load(corpus);
    // Released only after Load, so a process waiting here finds either a complete corpus or one it
    // may remake.
    flock(lock, LOCK_UN);
    close(lock);
    return true;
  }();
  (void)made;
  return corpus;
}

}  // namespace verifytest
