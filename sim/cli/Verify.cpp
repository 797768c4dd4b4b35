/*
 * Runs one image file through ImageSecurityDriver on a simulated platform, then turns the status
 * it returns into a report and an exit code. Options and input files are checked before the
 * platform is built, so malformed input ends in a UsageError. After that the order of calls
 * matters: variables, crypto service and origin devices are set up before the driver's entry point
 * runs, and the report is read from the platform's configuration tables once authentication has
 * finished. Text and JSON output both come from one JSON object.
 */
#include "sim/cli/Verify.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "sim/board/BoardJson.h"
#include "sim/dxe/Platform.h"
#include "sim/hw/Bus.h"
#include "sim/inspect/DevicePathText.h"
#include "sim/inspect/ExecutionInfoTable.h"
#include "sim/inspect/Guid.h"
#include "sim/loader/HostImage.h"
#include "sim/services/crypto/CryptoService.h"
#include "sim/services/storage/OriginDevices.h"
#include "sim/services/storage/Storage.h"
#include "uefi/GlobalVariable.h"
#include "uefi/Guids.h"
#include "uefi/ImageAuthentication.h"
#include "uefi/Platform/AuthorizingDbEntry.h"
#include "uefi/Platform/VerificationReady.h"
#include "uefi/Protocol/Security2.h"

namespace dxesim {
namespace {

using nlohmann::json;
using Bytes = std::vector<uint8_t>;

constexpr UINT32 kAuthenticatedVariable = 0x27;  // NV | BS | RT | time-based authenticated write

// Thrown for option values and input files that cannot be used, with the path or option in the
// message. Verify turns it into exit status 2.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Opens the file at its end to learn the size, then reads it in one go. An empty file gives an
// empty vector, not an error; `what` only words the messages.
Bytes ReadAll(const std::string& path, const char* what) {
  std::error_code ec;
  // The error_code overload returns false for a missing path instead of throwing a
  // filesystem_error. Directories are refused here too, since opening one as a stream can succeed
  // on Linux.
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw UsageError(path + ": cannot read the " + std::string(what) + " (not a regular file)");
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw UsageError(path + ": cannot read the " + std::string(what));
  const std::streamoff size = in.tellg();
  // tellg() reports failure as -1, which would become a huge size_t below.
  if (size < 0) throw UsageError(path + ": cannot read the " + std::string(what));
  Bytes b(static_cast<size_t>(size));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(b.data()), (std::streamsize)b.size());
  // A short read sets the fail state, so a file that shrank after its size was taken is rejected,
  // not padded with zeros.
  if (!in) throw UsageError(path + ": cannot read the " + std::string(what));
  return b;
}

#ifdef MADV_POPULATE_READ
constexpr int kMadvPopulateRead = MADV_POPULATE_READ;
#else
// Lets the code build against older headers; the running kernel decides whether it knows the
// request.
constexpr int kMadvPopulateRead = 22;  // Linux 5.14
#endif

// The image file, mapped once: every later use reads the mapping, nothing copies it.
// The mapping is private, so the driver sees a writable buffer while the file stays
// untouched.
class MappedImage {
 public:
  // A constructor that throws never gets its destructor run, so the descriptor is closed by hand
  // on each failing path.
  explicit MappedImage(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
      throw UsageError(path + ": cannot read the image (not a regular file)");
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
      if (fd >= 0) close(fd);
      throw UsageError(path + ": cannot read the image");
    }
    size_ = static_cast<size_t>(st.st_size);
    // mmap rejects a length of 0. An empty file therefore leaves data_ null and size_ 0, and
    // Verify turns it away through empty().
    if (size_ != 0) {
      void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        close(fd);
        throw UsageError(path + ": cannot read the image");
      }
      data_ = static_cast<uint8_t*>(p);
      // Maps the file's cached pages in one call, read-only until written. MAP_POPULATE
      // on a writable private mapping would copy every page up front. Without
      // MADV_POPULATE_READ (kernels before 5.14) the pages are faulted in as read.
      madvise(p, size_, kMadvPopulateRead);
    }
    // The mapping stays valid without the descriptor.
    close(fd);
  }
  ~MappedImage() {
    if (data_ != nullptr) munmap(data_, size_);
  }
  // A copy would unmap the same range a second time.
  MappedImage(const MappedImage&) = delete;
  MappedImage& operator=(const MappedImage&) = delete;
  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// Checks that a file is a sequence of whole EFI_SIGNATURE_LIST records.
void CheckSignatureLists(const Bytes& data, const std::string& path) {
  // `at` is the start of the current list. Empty input passes, being a sequence of no lists.
  size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < sizeof(EFI_SIGNATURE_LIST)) {
      throw UsageError(path + ": not an EFI signature list (truncated list header at byte " + std::to_string(at) + ")");
    }
    EFI_SIGNATURE_LIST l;
    // Copied out because a list may start at any byte offset, so the struct may not be aligned in
    // the buffer.
    std::memcpy(&l, &data[at], sizeof l);
    // The order of the tests matters: each one keeps the next from wrapping below zero, and the
    // minimum SignatureSize keeps the modulo from dividing by zero. With the 28-byte list header,
    // two 48-byte entries and no extra header give a list size of 124: 124 - 28 - 0 = 96, and 96 %
    // 48 = 0. A size of 125 leaves 1 and is refused. A list with no entries passes.
    if (l.SignatureListSize < sizeof l || l.SignatureListSize > data.size() - at ||
        l.SignatureHeaderSize > l.SignatureListSize - sizeof l || l.SignatureSize < sizeof(EFI_GUID) ||
        (l.SignatureListSize - sizeof l - l.SignatureHeaderSize) % l.SignatureSize != 0) {
      throw UsageError(path + ": not an EFI signature list (bad sizes in the list at byte " + std::to_string(at) + ")");
    }
    // Moves on by at least one header and never past the end, as checked above, so the loop ends
    // exactly at data.size().
    at += l.SignatureListSize;
  }
}

// Each file is checked by itself before it is appended, so a truncated list cannot run on into the
// next file and the byte offset in an error is relative to the file named. No files give an empty
// result, which PreloadVariables treats as an absent database.
Bytes Database(const std::vector<std::string>& files) {
  Bytes all;
  for (const auto& f : files) {
    Bytes b = ReadAll(f, "signature list");
    CheckSignatureLists(b, f);
    all.insert(all.end(), b.begin(), b.end());
  }
  return all;
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  // High nibble first: 0xa5 gives 10 and 5, hence "a5".
  for (size_t i = 0; i < n; ++i) s += {d[p[i] >> 4], d[p[i] & 15]};
  return s;
}

// The low three bits select the name and the initialized flag is tested apart from them: 0x0B
// gives index 3 and the flag, so "signature not found, initialized". Other bits do not show here,
// but the report also carries the raw number.
std::string ActionName(UINT32 action) {
  // The entries "6" and "7" fill the table to eight, so that any value masked with 7 is a valid
  // index.
  static const char* kNames[] = {"untested", "signature failed", "signature passed", "signature not found",
                                 "signature found", "policy failed", "6", "7"};
  std::string s = kNames[action & 7];
  if (action & EFI_IMAGE_EXECUTION_INITIALIZED) s += ", initialized";
  return s;
}

// Returns an empty string for a type not in the list; Records then leaves the name out and the
// GUID text stands alone.
std::string GuidName(const EFI_GUID& g) {
  const std::pair<const EFI_GUID*, const char*> kKnown[] = {
      {&gEfiCertSha1Guid, "EFI_CERT_SHA1_GUID"},     {&gEfiCertSha256Guid, "EFI_CERT_SHA256_GUID"},
      {&gEfiCertSha384Guid, "EFI_CERT_SHA384_GUID"}, {&gEfiCertSha512Guid, "EFI_CERT_SHA512_GUID"},
      {&gEfiCertX509Guid, "EFI_CERT_X509_GUID"}};
  for (const auto& [guid, name] : kKnown) {
    if (*guid == g) return name;
  }
  return "";
}

// The records of the image execution information table.
json Records(sim::Platform& platform) {
  // Starts as an array so that a run without records reports [] and not null.
  json out = json::array();
  for (const sim::ExecutionInfoRecord& rec : sim::ReadExecutionInfoTable(platform.Tables().Find(gEfiImageSecurityDatabaseGuid))) {
    json r = {{"action", rec.action},
              {"action_name", ActionName(rec.action)},
              {"name", sim::board::FromUtf16(rec.name.c_str(), rec.name.size() + 1)},
              {"device_path", sim::DevicePathText(rec.device_path)}};
    if (rec.signature_list) {
      r["signature_type"] = sim::GuidText(rec.signature_list->SignatureType);
      std::string known = GuidName(rec.signature_list->SignatureType);
      if (!known.empty()) r["signature_type_name"] = known;
      // A record with a list but no data gets no signature_data key at all; WriteText falls back
      // to an empty string for it.
      if (rec.signature_data) r["signature_data"] = Hex(rec.signature_data->data(), rec.signature_data->size());
    } else {
      // A null signature_type is what WriteText tests to skip both signature lines.
      r["signature_type"] = nullptr;
      r["signature_data"] = nullptr;
    }
    out.push_back(r);
  }
  return out;
}

// Works from the report alone. The report is const, and operator[] on a const object needs the key
// to exist, so keys that Records may leave out are reached through contains() or value().
void WriteText(const json& report, std::ostream& out) {
  out << "image: " << report["image"].get<std::string>() << "\n";
  out << "origin: " << report["origin"].get<std::string>() << " (" << report["device_path"].get<std::string>()
      << ")\n";
  out << "verdict: " << (report["allowed"].get<bool>() ? "allowed" : "refused") << " ("
      << report["status"].get<std::string>() << ")\n";
  out << "image execution information records: " << report["records"].size() << "\n";
  for (const auto& r : report["records"]) {
    out << "  action " << r["action"].get<UINT32>() << " (" << r["action_name"].get<std::string>() << ")\n"
        << "    name: " << r["name"].get<std::string>() << "\n"
        << "    device path: " << r["device_path"].get<std::string>() << "\n";
    if (!r["signature_type"].is_null()) {
      out << "    signature type: " << r["signature_type"].get<std::string>();
      if (r.contains("signature_type_name")) out << " (" << r["signature_type_name"].get<std::string>() << ")";
      out << "\n    signature data: " << r.value("signature_data", std::string()) << "\n";
    }
  }
  if (report["authorizing_entry"].is_null()) {
    out << "authorizing db entry: none\n";
  } else {
    out << "authorizing db entry: offset " << report["authorizing_entry"]["entry_offset"].get<UINT32>()
        << ", signature size " << report["authorizing_entry"]["signature_size"].get<UINT32>() << "\n";
  }
}

// Runs before anything is opened. MakeOrigin depends on it: its last branch takes any unmatched
// origin as "none".
void CheckOptions(const VerifyOptions& o) {
  if (o.secure_boot != 0 && o.secure_boot != 1) throw UsageError("--secure-boot takes 0 or 1");
  static const char* kOrigins[] = {"fv", "option-rom", "removable", "fixed", "none"};
  if (std::find(std::begin(kOrigins), std::end(kOrigins), o.origin) == std::end(kOrigins)) {
    throw UsageError("--origin takes fv, option-rom, removable, fixed or none");
  }
}

// The Secure Boot variables of the run: the modes and the databases given.
void PreloadVariables(sim::Platform& platform, const VerifyOptions& o, const Bytes& db, const Bytes& dbx,
                      const Bytes& dbt) {
  auto& vars = platform.Variables();
  // Both modes are single bytes and are stored even when 0, unlike the databases below, which may
  // be left out.
  vars.Preload(EFI_SECURE_BOOT_MODE_NAME, gEfiGlobalVariableGuid, 0x06, {uint8_t(o.secure_boot)});
  vars.Preload(EFI_AUDIT_MODE_NAME, gEfiGlobalVariableGuid, 0x06, {uint8_t(o.audit ? 1 : 0)});
  // A variable cannot be empty: a database without any list is an absent one.
  if (!db.empty()) vars.Preload(u"db", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, db);
  if (!dbx.empty()) vars.Preload(u"dbx", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, dbx);
  if (!dbt.empty()) vars.Preload(u"dbt", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, dbt);
}

// The devices the origin classification looks at, and the image's device path on them.
sim::OriginDevices MakeOrigin(sim::Platform& platform, const VerifyOptions& o, const MappedImage& image) {
  // Only the last component of the host path is kept: "/tmp/a/boot.efi" becomes "\EFI\boot.efi" on
  // the simulated device.
  const std::string file_name = std::filesystem::path(o.image).filename().string();
  const std::u16string file16 = u"\\EFI\\" + sim::board::ToUtf16(file_name);
  const sim::OriginKind kind = o.origin == "fv"           ? sim::OriginKind::kFirmwareVolume
                               : o.origin == "option-rom" ? sim::OriginKind::kOptionRom
                               : o.origin == "removable"  ? sim::OriginKind::kRemovable
                               : o.origin == "fixed"      ? sim::OriginKind::kFixed
                                                          : sim::OriginKind::kNone;
  // The span points into the mapping, so the image has to outlive whatever uses these devices.
  return sim::MakeOriginDevices(platform, kind, std::span<const uint8_t>(image.data(), image.size()), file16);
}

// Starts ImageSecurityDriver and has it authenticate the image as a boot option would
// be: after EndOfDxe, once the platform's verification services are ready. nullopt
// when the driver installed no Security2 protocol.
std::optional<EFI_STATUS> Authenticate(sim::Platform& platform, sim::Bus& bus, sim::HostImage& driver,
                                       const Bytes& path, const MappedImage& image) {
  driver.AttachBus(&bus);
  EFI_HANDLE driver_handle = platform.Protocols().CreatePermanentHandle();
  {
    // Makes the driver the current image while its entry point runs, so events it creates are
    // recorded as its own. The scope ends before the platform signals anything itself.
    sim::Platform::ImageScope scope(platform, driver_handle);
    driver.Entry()(driver_handle, platform.SystemTable());
  }
  // SignalGroup dispatches down to the caller's TPL before it returns, so callbacks above that
  // level have run by the time the ready protocol is installed.
  platform.Events().SignalGroup(gEfiEndOfDxeEventGroupGuid);
  // Static because the protocol database keeps this address after the function has returned.
  static UINT8 ready = 0;
  // A null handle asks for a new one to be created.
  EFI_HANDLE ready_handle = nullptr;
  platform.Protocols().InstallProtocolInterface(&ready_handle, &gVerificationReadyProtocolGuid, EFI_NATIVE_INTERFACE,
                                                &ready);
  VOID* iface = nullptr;
  // Reported as nullopt and not as a status, which the caller would take for a refusal of the
  // image.
  if (EFI_ERROR(platform.Protocols().LocateProtocol(&gEfiSecurity2ArchProtocolGuid, nullptr, &iface)))
    return std::nullopt;
  auto* security2 = static_cast<EFI_SECURITY2_ARCH_PROTOCOL*>(iface);
  // The request is made as the core image, not as the driver, just as firmware core code would
  // call it.
  sim::Platform::ImageScope scope(platform, platform.CoreImageHandle());
  // The final TRUE is the BootPolicy argument: the request comes from boot selection.
  return security2->FileAuthentication(security2, reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(path.data()),
                                       image.data(), image.size(), TRUE);
}

// Must follow Authenticate, since the records and the authorizing entry are read from tables found
// on the platform at this point. `allowed` uses EFI_ERROR, so a warning status counts as allowed,
// in line with the exit code.
json MakeReport(sim::Platform& platform, const VerifyOptions& o, const Bytes& path, EFI_STATUS status) {
  json report = {{"image", o.image},
                 {"origin", o.origin},
                 {"device_path", sim::DevicePathText(path)},
                 {"secure_boot", o.secure_boot},
                 {"audit_mode", o.audit},
                 {"status", sim::board::StatusName(status)},
                 {"allowed", !EFI_ERROR(status)},
                 {"records", Records(platform)},
                 {"authorizing_entry", nullptr}};
  // Find returns null when no table has this GUID; authorizing_entry then stays null and prints as
  // "none".
  if (auto* entry = static_cast<const AUTHORIZING_DB_ENTRY_TABLE*>(platform.Tables().Find(gAuthorizingDbEntryTableGuid))) {
    report["authorizing_entry"] = {{"entry_offset", entry->EntryOffset}, {"signature_size", entry->SignatureSize}};
  }
  return report;
}

}  // namespace

int Verify(const VerifyOptions& o, std::ostream& out, std::ostream& err) {
  try {
    CheckOptions(o);
    // Declared ahead of the platform and therefore destroyed after it, so pointers into the
    // mapping stay valid for the platform's whole life.
    const MappedImage image(o.image);
    if (image.empty()) throw UsageError(o.image + ": the image file is empty");
    Bytes db = Database(o.db), dbx = Database(o.dbx), dbt = Database(o.dbt);

    sim::Platform platform;
    sim::Bus bus(platform.Clock());
    // Has to come before the driver starts, so that its entry point already finds the modes and
    // databases.
    PreloadVariables(platform, o, db, dbx, dbt);
    sim::CryptoService crypto(platform);
    crypto.Install();
    sim::OriginDevices origin = MakeOrigin(platform, o, image);

    sim::HostImage driver(sim::HostImage::PathOf("ImageSecurityDriver"));
    std::optional<EFI_STATUS> status = Authenticate(platform, bus, driver, origin.path, image);
    if (!status) {
      err << "dxesim: ImageSecurityDriver installed no Security2 protocol\n";
      return 2;
    }
    json report = MakeReport(platform, o, origin.path, *status);
    if (o.json) {
      // dump() throws on a string that is not valid UTF-8, which an image path can be. The handler
      // below then returns 2 with no partial report written.
      out << report.dump(2) << "\n";
    } else {
      WriteText(report, out);
    }
    return EFI_ERROR(*status) ? 1 : 0;
  } catch (const UsageError& e) {
    err << "dxesim verify: " << e.what() << "\n";
    return 2;
  } catch (const std::exception& e) {
    // Catches the rest, such as failures from the platform, the driver loader or the JSON library,
    // so that exit status 1 keeps meaning a refused image.
    err << "dxesim verify: " << e.what() << "\n";
    return 2;
  }
}

}  // namespace dxesim
