// Shared pieces of the verification tests: a virtual platform with the driver's service
// tables kept and the OpenSSL crypto service installed, signature-list builders, the
// image execution information table as records, running the signing tools, and a test
// PKI plus signed images made once per test binary in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "security/HostExports.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/inspect/ExecutionInfoTable.h"
#include "sim/services/crypto/CryptoService.h"
#include "support/EntryFrame.h"
#include "support/Globals.h"
#include "tests/common/DevicePathBuilder.h"
#include "tests/security/PeImageBuilder.h"
#include "uefi/GlobalVariable.h"

namespace verifytest {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

inline constexpr UINT32 kAuthVarAttributes = 0x27;  // NV | BS | RT | time-based authenticated write

inline Bytes ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes b(size_t(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), (std::streamsize)b.size());
  return b;
}
inline void WriteFile(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), (std::streamsize)b.size());
}

struct CommandResult {
  int status;
  std::string output;
};
// Runs a shell command, stdout and stderr together.
inline CommandResult RunCommand(const std::string& command) {
  CommandResult r{-1, {}};
  FILE* f = popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.output.append(buf, n);
  int rc = pclose(f);
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return r;
}
// A tool the tests need; the test command installs its package first.
inline bool HaveTool(const std::string& tool) { return RunCommand("command -v " + tool).status == 0; }
#define REQUIRE_TOOL(tool, package)                                                                      \
  ASSERT_TRUE(::verifytest::HaveTool(tool)) << (tool) << " not found: install the Debian package " << (package) \
                                            << " (scripts/test installs it)"

// ---- Signature lists -------------------------------------------------------------

inline Bytes GuidBytes(const EFI_GUID& g) {
  Bytes b(sizeof g);
  std::memcpy(b.data(), &g, sizeof g);
  return b;
}

// One list of SignatureType with the given signature data entries (owner all zero).
inline Bytes SignatureList(const EFI_GUID& type, const std::vector<Bytes>& entries, UINT32 header_size = 0) {
  const UINT32 sig_size = entries.empty() ? 16 : UINT32(16 + entries[0].size());
  Bytes out = GuidBytes(type);
  auto put32 = [&](UINT32 v) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
  };
  put32(UINT32(28 + header_size + sig_size * entries.size()));
  put32(header_size);
  put32(sig_size);
  out.insert(out.end(), header_size, 0);
  for (const auto& e : entries) {
    out.insert(out.end(), 16, 0xAB);  // owner
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
inline Bytes TimeBytes(UINT16 year, UINT8 month, UINT8 day, UINT8 hour = 0, UINT8 minute = 0, UINT8 second = 0) {
  EFI_TIME t{};
  t.Year = year;
  t.Month = month;
  t.Day = day;
  t.Hour = hour;
  t.Minute = minute;
  t.Second = second;
  Bytes b(sizeof t);
  std::memcpy(b.data(), &t, sizeof t);
  return b;
}

// ---- The image execution information table ---------------------------------------

struct Record {
  UINT32 action;
  std::u16string name;
  Bytes device_path;
  EFI_GUID signature_type{};
  Bytes signature_data;  // first entry's data
  bool has_signature = false;
};

inline std::vector<Record> Records(sim::Platform& platform) {
  std::vector<Record> out;
  for (sim::ExecutionInfoRecord& rec : sim::ReadExecutionInfoTable(platform.Tables().Find(gEfiImageSecurityDatabaseGuid))) {
    Record r{};
    r.action = rec.action;
    r.name = std::move(rec.name);
    r.device_path = std::move(rec.device_path);
    if (rec.signature_list) {
      r.has_signature = true;
      r.signature_type = rec.signature_list->SignatureType;
      r.signature_data = rec.signature_data.value_or(Bytes{});
    }
    out.push_back(std::move(r));
  }
  return out;
}

// ---- A platform with the driver's tables kept ------------------------------------

class DriverTest : public ::testing::Test {
 protected:
  DriverTest() {
    image_ = platform.Protocols().CreatePermanentHandle();
    scope_ = std::make_unique<sim::Platform::ImageScope>(platform, image_);
    SupportKeepServiceTables(image_, platform.SystemTable());
    crypto_handle_ = crypto.Install();
  }
  ~DriverTest() override { ReleaseSecurityHandlers(); }

  void SetDb(const char16_t* name, const Bytes& data) {
    platform.Variables().Preload(name, gEfiImageSecurityDatabaseGuid, kAuthVarAttributes, data);
  }
  void SetGlobal(const char16_t* name, uint8_t value) {
    platform.Variables().Preload(name, gEfiGlobalVariableGuid, 0x06, {value});
  }
  // A verification context on an image, as the verification handler has it once the
  // image headers are located, with the platform crypto service unless another is given.
  VERIFY_CONTEXT ImageContext(const Bytes& image, CRYPTO_SERVICES_PROTOCOL* service = nullptr) {
    return ImageSecurityHostImageContext(image.data(), image.size(), service ? service : crypto.Protocol());
  }
  // Puts another interface in place of the platform crypto service (none for nullptr);
  // the driver finds it the next time the verification-ready protocol appears.
  void ReplaceCryptoService(CRYPTO_SERVICES_PROTOCOL* service) {
    EFI_STATUS s = service != nullptr
                       ? gBS->ReinstallProtocolInterface(crypto_handle_, &gCryptoServicesProtocolGuid,
                                                         crypto.Protocol(), service)
                       : gBS->UninstallProtocolInterface(crypto_handle_, &gCryptoServicesProtocolGuid,
                                                         crypto.Protocol());
    ASSERT_EQ(s, EFI_SUCCESS);
  }
  // Takes the hash-set companion away from the platform crypto service: the driver
  // then hashes one algorithm per HashRegions call, as with a service that offers none.
  // Call before the verification-ready protocol appears.
  void WithoutHashSet() {
    ASSERT_EQ(gBS->UninstallProtocolInterface(crypto_handle_, &gCryptoHashSetProtocolGuid, crypto.HashSet()),
              EFI_SUCCESS);
  }
  std::vector<Record> TableRecords() { return Records(platform); }

  sim::Platform platform;
  sim::Bus bus{platform.Clock()};
  sim::ScopedBusAttach attach{&bus};
  sim::CryptoService crypto{platform};
  EFI_HANDLE image_ = nullptr;
  EFI_HANDLE crypto_handle_ = nullptr;
  std::unique_ptr<sim::Platform::ImageScope> scope_;
};

// ---- Test PKI and signed images, made once per test binary -------------------------

struct Corpus {
  fs::path dir;
  std::string error;  // why the corpus could not be made; empty when it is complete
  Bytes unsigned_image;
  Bytes root, intermediate, leaf, other, tsa_root;  // DER certificates
  Bytes signed_chain;     // leaf signs, intermediate attached
  Bytes signed_twice;     // a second signature by "other" after the first
  Bytes signed_other;     // signed by "other" only
  Bytes signed_sha384;    // leaf, SHA-384 digest (osslsigncode)
  Bytes timestamped;      // leaf + RFC 3161 timestamp at kTimestampTime
  Bytes extra_cert;       // leaf, with "other" added as an extra certificate
  Bytes leaf_tbs_sha256;  // SHA-256 of the signer certificate's to-be-signed part
  // efitools signature lists: <name>.esl for root, inter, leaf, other, tsaroot, and
  // unsigned-hash.esl (the unsigned image's SHA-256).
  Bytes Esl(const std::string& name) const { return ReadFile(dir / (name + ".esl")); }
  fs::path path(const std::string& name) const { return dir / name; }
};

// A private directory for one test's own outputs, removed when the test ends (test
// processes run in parallel and share the corpus).
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "dxesim-verify-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  bool ok() const { return !path_.empty(); }

 private:
  fs::path path_;
};

// The PKCS#7 blobs of an image's WIN_CERT_TYPE_PKCS_SIGNED_DATA certificates (PE32+).
inline std::vector<Bytes> SignatureBlobs(const Bytes& image) {
  std::vector<Bytes> out;
  UINT32 lfanew, va, size;
  std::memcpy(&lfanew, &image[sectest::pe::kLfanew], 4);
  std::memcpy(&va, &image[lfanew + sectest::pe::kSecurityEntry64], 4);
  std::memcpy(&size, &image[lfanew + sectest::pe::kSecurityEntry64 + sectest::pe::kDirectorySize], 4);
  for (size_t at = va; at + 8 < size_t(va) + size && at + 8 < image.size();) {
    UINT32 len;
    std::memcpy(&len, &image[at], 4);
    if (len <= 8 || at + len > image.size()) break;
    UINT16 type;
    std::memcpy(&type, &image[at + EFI_OFFSET_OF(WIN_CERTIFICATE, wCertificateType)], 2);
    if (type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) out.emplace_back(image.begin() + at + 8, image.begin() + at + len);
    at += (len + 7) & ~7u;
  }
  return out;
}

inline constexpr uint64_t kTimestampTime = 1700000000;  // 2023-11-14 22:13:20 UTC

const Corpus& TestCorpus();

}  // namespace verifytest
