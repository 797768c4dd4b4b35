// Writes the seed inputs of the fuzz targets (fuzz/make-seeds runs it): PE images from
// the tests' image builder, device paths from the tests' path builder, HOB lists, load
// options, the default board and hostile SPI controllers, each in the input layout of its
// target. With a
// signing directory (made by make-seeds with the test PKI: small.efi, small-signed.efi,
// root.esl, leaf.esl, other.esl, small-hash.esl) the gate and the lookups get signed
// images and real signature lists as well.
//
// Usage: fuzz_seeds OUTPUT_DIR [SIGNING_DIR]
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "sim/boot/Scenario.h"
#include "tests/common/DevicePathBuilder.h"
#include "tests/security/PeImageBuilder.h"
#include "uefi/Guids.h"
#include "uefi/ImageAuthentication.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path gOut;

void Write(const std::string& target, const std::string& name, const Bytes& b) {
  fs::create_directories(gOut / target);
  std::ofstream out(gOut / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
Bytes Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void Put16(Bytes& b, uint16_t v) { b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8)); }
void Put32(Bytes& b, uint32_t v) { Put16(b, uint16_t(v)), Put16(b, uint16_t(v >> 16)); }
Bytes Field(const Bytes& data) {
  Bytes b;
  Put16(b, uint16_t(data.size()));
  b.insert(b.end(), data.begin(), data.end());
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes GuidBytes(const EFI_GUID& g) {
  Bytes b(sizeof g);
  std::memcpy(b.data(), &g, sizeof g);
  return b;
}
// One signature list of type with entries of data (owner all 0xAB).
Bytes List(const EFI_GUID& type, const std::vector<Bytes>& entries) {
  const uint32_t sig = uint32_t(16 + (entries.empty() ? 0 : entries[0].size()));
  Bytes b = GuidBytes(type);
  Put32(b, uint32_t(28 + sig * entries.size()));
  Put32(b, 0);
  Put32(b, sig);
  for (const auto& e : entries) {
    b.insert(b.end(), 16, 0xAB);
    b.insert(b.end(), e.begin(), e.end());
  }
  return b;
}

void PeSeeds() {
  struct Spec {
    const char* name;
    bool plus, dos;
    uint16_t sections;
    uint32_t dirs;
  };
  for (Spec s : {Spec{"pe32plus", true, true, 2, 16}, Spec{"pe32", false, true, 3, 16},
                 Spec{"no-dos-stub", true, false, 1, 16}, Spec{"six-directories", false, true, 1, 6}}) {
    sectest::PeImageSpec spec;
    spec.pe32_plus = s.plus;
    spec.dos_stub = s.dos;
    spec.sections = s.sections;
    spec.data_directories = s.dirs;
    if (!s.plus) spec.machine = 0x014C;
    Write("pe_coff_hash", s.name, sectest::BuildPeImage(spec).bytes);
  }
}

void PathSeeds() {
  using testpath::PathBuilder;
  const std::pair<const char*, Bytes> paths[] = {
      {"sata-file", PathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1).File(u"\\EFI\\x.efi").Path()},
      {"usb", PathBuilder().PciRoot().Pci(0x14, 0).Usb(3).Path()},
      {"fv-file", PathBuilder().Fv(gFvDescriptorTableGuid).FvFile(gEfiHobListGuid).Path()},
      {"offset-mac", PathBuilder().PciRoot().Pci(3, 0).Offset(0, 0x1FF).EndInstance().Mac().Path()},
      {"memmap-vendor", PathBuilder().MemMap(0x1000, 0x1FFF).VendorMedia(gEfiHobListGuid, {1, 2, 3}).Path()},
  };
  for (const auto& [name, p] : paths) {
    for (uint8_t options : {0, 3}) Write("device_path", std::string(name) + "-" + std::to_string(options), Cat({{options}, p}));
  }
}

void HobSeeds() {
  // Selector 0: the FV descriptor table (GUID added by the target), 3: FV2, 4: FV3.
  Bytes table;
  Put32(table, 0);   // Reserved0
  Put32(table, 40);  // ElementSize
  Put32(table, 48);  // Stride
  Put32(table, 0);   // Reserved1
  for (int i = 0; i < 2; ++i) {
    Bytes entry(48, uint8_t(0x10 + i));
    table.insert(table.end(), entry.begin(), entry.end());
  }
  Write("hob_list", "descriptor-table", Cat({{0, uint8_t(table.size())}, table}));
  Write("hob_list", "fv-hobs", Cat({{3, 40}, Bytes(40, 0x22), {4, 48}, Bytes(48, 0x33), {1, 16}, Bytes(16, 0x44)}));
  Write("hob_list", "raw-type", Cat({{7, 0x34, 0x12, 8}, Bytes(8, 0x55), {5, 16}, Bytes(16, 0x66)}));
}

Bytes StoredOption(uint32_t attributes, const std::u16string& description, const Bytes& path, const Bytes& data) {
  Bytes b;
  Put32(b, attributes);
  Put16(b, uint16_t(path.size()));
  for (char16_t c : description) Put16(b, uint16_t(c));
  Put16(b, 0);
  b.insert(b.end(), path.begin(), path.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

void LoadOptionSeeds() {
  const Bytes path = testpath::PathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1).File(u"\\EFI\\a.efi").Path();
  const Bytes two = testpath::PathBuilder().Fv(gEfiHobListGuid).End().Append(path).Path();
  const Bytes a = StoredOption(1, u"VellmoorBoot", path, {});
  const Bytes b = StoredOption(0x0B, u"Other", two, {1, 2, 3, 4});
  Bytes order;
  Put16(order, 1), Put16(order, 2), Put16(order, 7);
  for (uint8_t type : {0, 1}) {
    const std::string suffix = type ? "-boot" : "-sysprep";
    Write("load_options", "parse" + suffix, Cat({{type}, Field(a), {0}}));
    Write("load_options", "order" + suffix,
          Cat({{type}, Field(b), {3, 1}, Field(a), {2}, Field(b), {7}, Field({1, 0}), Field(order), {1}}));
  }
}

void BoardSeeds() {
  const std::string board = sim::Scenario::DefaultBoard().dump(1);
  Write("board_loader", "default", Bytes(board.begin(), board.end()));
  for (const char* small : {"{}", R"({"name":"x","script":[]})"}) {
    const std::string s = small;
    Write("board_loader", s == "{}" ? "empty" : "named", Bytes(s.begin(), s.end()));
  }
}

// Gate input: flags, allocation failure plan, db, dbx, dbt, image.
Bytes Gate(uint8_t flags, const Bytes& db, const Bytes& dbx, const Bytes& dbt, const Bytes& image) {
  return Cat({{flags, 4, 2}, Field(db), Field(dbx), Field(dbt), image});
}

void SignedSeeds(const fs::path& dir) {
  const Bytes unsigned_image = Read(dir / "small.efi"), signed_image = Read(dir / "small-signed.efi");
  const Bytes root = Read(dir / "root.esl"), leaf = Read(dir / "leaf.esl"), other = Read(dir / "other.esl");
  const Bytes hash = Read(dir / "small-hash.esl");
  if (signed_image.empty() || root.empty() || hash.empty()) {
    std::cerr << dir.string() << ": signing directory incomplete\n";
    return;
  }
  Write("pe_coff_hash", "signed", signed_image);
  // Origins: removable (8), fixed (12), fv (0), none (16); audit is bit 0, failures bit 5.
  Write("secure_boot_gate", "signed-root-in-db", Gate(12, root, {}, {}, signed_image));
  Write("secure_boot_gate", "signed-leaf-in-dbx", Gate(8, root, leaf, {}, signed_image));
  Write("secure_boot_gate", "signed-audit", Gate(13, other, hash, root, signed_image));
  Write("secure_boot_gate", "unsigned-hash-in-db", Gate(16, hash, {}, {}, unsigned_image));
  Write("secure_boot_gate", "unsigned-failing-allocations", Gate(12 | 0x20, hash, other, {}, unsigned_image));
  Write("secure_boot_gate", "firmware-volume", Gate(0, {}, {}, {}, unsigned_image));
  // Lookup input: digest type, answers, signing time, digest, db, dbx, dbt, signed data.
  Bytes digest(hash.begin() + 28 + 16, hash.end());
  digest.resize(64);
  Bytes head = {0};
  Put32(head, 0x5A5A5A5A);
  Put32(head, 1700000000);
  const Bytes cert_hash = List(gEfiCertX509Sha256Guid, {Bytes(48, 0x11)});
  Write("signature_lookup", "certificates", Cat({head, digest, Field(Cat({root, hash})), Field(Cat({leaf, cert_hash})),
                                                 Field(root), {0x30, 0x82, 0x01, 0x00}}));
  Write("signature_lookup", "hash-in-dbx", Cat({head, digest, Field(other), Field(hash), Field({}), {}}));
}

// The hostile SPI controller: the mode byte (what the device answers once its answers run
// out; the top bit turns the protection feature on with a protected-range HOB), BAR0, the
// BIOS control byte, the answers, then record operations. The answers start as a
// controller that completes the identifier cycle with a Winbond part's identifier.
void FlashControllerSeeds() {
  const Bytes identify = {0x01, 0xEF, 0x40, 0x18, 0x00};
  // Erase 4 KiB at a mapped address, program erased data, read, list the erase sizes.
  const Bytes operations = {0x10, 0x01, 0x00, 0x00, 0xA0, 0x00, 0x21, 0x10, 0x00, 0x00, 0xA0, 0x00,
                            0x12, 0x40, 0x00, 0x00, 0x00, 0xA0, 0x00, 0x03, 0x00, 0x00, 0xA0, 0x00};
  const char* modes[] = {"zeros", "stuck-in-progress", "all-ones", "part-busy-for-ever"};
  for (uint8_t mode = 0; mode < 4; ++mode) {
    Write("flash_controller", std::string("made-") + modes[mode], Cat({{mode, 2, 0}, Field(identify), operations}));
  }
  Bytes hidden = {0, 0};
  Put32(hidden, 0xFFFFFFFF);
  Write("flash_controller", "made-hidden-controller", Cat({hidden, {0}, Field({}), operations}));
  Write("flash_controller", "made-no-register-block", Cat({{0, 1, 0}, Field({}), operations}));
  // Protected-range HOB data: the count N at 0xA4, N + 1 start/end pairs from 0xA8.
  auto ranges = [](uint8_t count, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
    Bytes d(0xA8, 0);
    d[0xA4] = count;
    for (const auto& [start, end] : pairs) Put32(d, start), Put32(d, end);
    return d;
  };
  Write("flash_controller", "made-protected-ranges",
        Cat({{0x80, 2, 0}, Field(ranges(1, {{0x1000, 0x2000}, {0x8000, 0x9000}})), Field(identify), operations}));
  Write("flash_controller", "made-protected-count-past-data",
        Cat({{0x80, 2, 0}, Field(ranges(200, {{0x1000, 0x2000}})), Field(identify), operations}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fuzz_seeds OUTPUT_DIR [SIGNING_DIR]\n";
    return 2;
  }
  gOut = argv[1];
  PeSeeds();
  PathSeeds();
  HobSeeds();
  LoadOptionSeeds();
  BoardSeeds();
  FlashControllerSeeds();
  if (argc > 2) SignedSeeds(argv[2]);
  return 0;
}
