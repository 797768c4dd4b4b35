// Randomised robustness of the Secure Boot gate: the verification handler, the
// Authenticode hash, the database lookups, device-path text and the execution
// information records, fed with mutated signed and unsigned images, damaged and random
// signature lists, odd SecureBoot/AuditMode variables, random device paths and failing
// allocations. The crypto service sits behind a wrapper that checks every buffer the
// driver hands it lies inside the image (and copies it, so that the sanitizers see each
// byte read). Besides the sanitizers, the tests hold the gate to its invariants: an
// image changed inside its hashed regions is never accepted through a db certificate,
// an image whose hash or signer is in dbx is never accepted, and an entry at the end of
// dbx is reached whatever stands in front of it.
//
// The seed is fixed; DXESIM_ROBUSTNESS_SEED and DXESIM_ROBUSTNESS_ITERATIONS change
// it and the number of rounds for a longer run.
#include <cstdlib>
#include <random>

#include "lib/DevicePathToText.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"
#include "tests/security-verify/VerifyFixture.h"

namespace verifytest {
namespace {

// Base 0 lets strtoull take decimal, 0x-prefixed hexadecimal and 0-prefixed octal, so "0x10" gives
// 16 and "010" gives 8. A variable that is set but holds no number gives 0, not the default.
uint64_t EnvOr(const char* name, uint64_t dflt) {
  const char* v = getenv(name);
  return v ? strtoull(v, nullptr, 0) : dflt;
}

// ---- A checking crypto wrapper --------------------------------------------------

struct Checker {
  CRYPTO_SERVICES_PROTOCOL protocol;
  CRYPTO_SERVICES_PROTOCOL* real;
  // The hash-set companion, checked the same way.
  CRYPTO_HASH_SET_PROTOCOL hash_set;
  CRYPTO_HASH_SET_PROTOCOL* real_hash_set;
  // Findings pile up here as text because the checks run inside calls made by the driver.
  // CheckWrapper turns them into a test failure between rounds and clears the string.
  std::string failure;
  // The image the driver works on, while it does; nullptr when the signed data the
  // driver passes is a copy of the test's.
  const uint8_t* image_base = nullptr;
  size_t image_size = 0;
  // Callers set the image just before they enter the driver and reset to (nullptr, 0) afterwards,
  // before the buffer is freed. With nothing watched, CheckPkcs7 skips its range check, but
  // CheckRegions still reports any region that is not empty.
  void Watch(const uint8_t* base, size_t size) { image_base = base, image_size = size; }
};
Checker gChecker;

// The length is compared with the image size first, so the subtraction at the end cannot wrap, as
// offset plus length could. In a 100-byte image, 4 bytes at offset 96 pass (96 <= 96) and 5 bytes
// there fail (96 <= 95).
bool InsideImage(const void* p, size_t n) {
  auto* b = gChecker.image_base;
  auto* q = static_cast<const uint8_t*>(p);
  return q >= b && n <= gChecker.image_size && (size_t)(q - b) <= gChecker.image_size - n;
}

// Checks a region list and copies the regions (ASan checks the bytes).
void CheckRegions(UINTN count, VOID** ptrs, UINTN* lens, std::vector<std::vector<uint8_t>>& copies, VOID** cp,
                  UINTN* cl) {
  // Three header pieces and 24 sections make 27 regions. Generated() builds signed images with 24
  // and with 25 sections, one on each side of this limit.
  if (count > 27) gChecker.failure += "HashRegions: more than 27 regions\n";
  uint64_t total = 0;
  // The reservation equals the loop bound below, so the outer vector does not reallocate while cp
  // holds pointers into its elements.
  copies.reserve(64);
  // 64 is the size of the cp and cl arrays in both callers, so the cap keeps the writes below
  // inside them.
  for (UINTN i = 0; i < count && i < 64; ++i) {
    if (!InsideImage(ptrs[i], lens[i])) gChecker.failure += "HashRegions: region outside the image\n";
    total += lens[i];
    copies.emplace_back(static_cast<uint8_t*>(ptrs[i]), static_cast<uint8_t*>(ptrs[i]) + lens[i]);
    cp[i] = copies.back().data();
    cl[i] = lens[i];
  }
  // Regions that each lie inside the image can still overlap. A sum above the image size shows
  // that some bytes were handed over more than once.
  if (total > gChecker.image_size) gChecker.failure += "HashRegions: more bytes than the image\n";
}

EFI_STATUS EFIAPI CheckHash(CRYPTO_SERVICES_PROTOCOL*, const EFI_GUID* alg, UINTN count, VOID** ptrs, UINTN* lens,
                            UINT8* digest) {
  // The copies own the bytes cp points at, so they have to stay alive until the real service has
  // returned.
  std::vector<std::vector<uint8_t>> copies;
  VOID* cp[64];
  UINTN cl[64];
  CheckRegions(count, ptrs, lens, copies, cp, cl);
  return gChecker.real->HashRegions(gChecker.real, alg, count, cp, cl, digest);
}

EFI_STATUS EFIAPI CheckHashSet(CRYPTO_HASH_SET_PROTOCOL*, UINTN algs, const EFI_GUID* const* guids, UINTN count,
                               VOID** ptrs, UINTN* lens, UINT8* const* digests) {
  if (algs == 0 || algs > 4) gChecker.failure += "hash set: " + std::to_string(algs) + " algorithms\n";
  std::vector<std::vector<uint8_t>> copies;
  VOID* cp[64];
  UINTN cl[64];
  CheckRegions(count, ptrs, lens, copies, cp, cl);
  return gChecker.real_hash_set->HashRegions(gChecker.real_hash_set, algs, guids, count, cp, cl, digests);
}

// The signed data is range-checked only while an image is watched, whereas the second buffer is
// just copied. A null pointer is passed on as null rather than as an empty copy, so the real
// service sees the same case the driver produced.
EFI_STATUS EFIAPI CheckPkcs7(CRYPTO_SERVICES_PROTOCOL*, UINT8* sd, UINTN sds, UINT8* cd, UINTN cds, VOID** io,
                             UINTN* ios, UINT8 op, UINT32 arg) {
  Bytes s, c;
  if (sd != nullptr) {
    if (gChecker.image_base != nullptr && !InsideImage(sd, sds)) gChecker.failure += "Pkcs7: SignedData outside\n";
    s.assign(sd, sd + sds);  // ASan checks the bytes
  }
  if (cd != nullptr) c.assign(cd, cd + cds);
  return gChecker.real->Pkcs7Service(gChecker.real, sd ? s.data() : nullptr, sds, cd ? c.data() : nullptr, cds, io, ios,
                                     op, arg);
}

// ---- Image layout helpers ------------------------------------------------------

uint32_t Get32(const Bytes& b, size_t at) {
  // A read past the end gives 0 instead of failing, so the layout helpers also work on truncated
  // images. A field that reads 0 may therefore simply be missing.
  if (at + 4 > b.size()) return 0;
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
uint16_t Get16(const Bytes& b, size_t at) {
  if (at + 2 > b.size()) return 0;
  uint16_t v;
  std::memcpy(&v, &b[at], 2);
  return v;
}
// A write that does not fit is dropped without notice, so a mutation aimed beyond a truncated
// image changes nothing although Mutate still logs it. memcpy is used because the offsets need not
// be aligned.
void Set32(Bytes& b, size_t at, uint32_t v) {
  if (at + 4 <= b.size()) std::memcpy(&b[at], &v, 4);
}
void Set16(Bytes& b, size_t at, uint16_t v) {
  if (at + 2 <= b.size()) std::memcpy(&b[at], &v, 2);
}

// File offsets and sizes taken from an image before it is mutated. They are not refreshed
// afterwards, so code that uses them on a mutated image has to compare them with its current size.
struct Layout {
  size_t nt = 0, sections = 0, nsec = 0, headers = 0, cert_va = 0, cert_size = 0;
  std::vector<std::pair<size_t, size_t>> hashed;  // [begin, end)
  bool InHashed(size_t at) const {
    for (auto& [b, e] : hashed)
      if (at >= b && at < e) return true;
    return false;
  }
};

namespace pe = sectest::pe;

// The security directory entry of the image's headers.
size_t SecurityDirectory(const Bytes& img, size_t nt) {
  // PE32 and PE32+ optional headers differ in length before the data directories, so the magic
  // decides the offset. The result is relative to the PE header, not to the file.
  return Get16(img, nt + pe::kMagic) == EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC ? pe::kSecurityEntry32
                                                                          : pe::kSecurityEntry64;
}

// Layout of a well-formed PE32+ image (the corpus images).
Layout LayoutOf(const Bytes& img) {
  Layout l;
  l.nt = Get32(img, pe::kLfanew);
  l.nsec = Get16(img, l.nt + pe::kNumberOfSections);
  l.sections = l.nt + pe::kOptionalHeader + Get16(img, l.nt + pe::kSizeOfOptionalHeader);
  l.headers = Get32(img, l.nt + pe::kSizeOfHeaders);
  const size_t dir = SecurityDirectory(img, l.nt);
  l.cert_va = Get32(img, l.nt + dir);
  l.cert_size = Get32(img, l.nt + dir + pe::kDirectorySize);
  // Authenticode leaves the checksum and the security directory entry out of the digest, since
  // signing changes both. The headers therefore split into three regions: up to the checksum, from
  // there to the directory entry, and from behind that entry to SizeOfHeaders.
  l.hashed.push_back({0, l.nt + pe::kCheckSum});
  l.hashed.push_back({l.nt + pe::kCheckSum + 4, l.nt + dir});
  l.hashed.push_back({l.nt + dir + sizeof(EFI_IMAGE_DATA_DIRECTORY), l.headers});
  size_t sum = l.headers;
  for (size_t i = 0; i < l.nsec; ++i) {
    size_t h = l.sections + pe::kSectionHeaderSize * i;
    size_t raw = Get32(img, h + pe::kSizeOfRawData), ptr = Get32(img, h + pe::kPointerToRawData);
    // Sections without raw data add no region. The others count towards sum, which afterwards
    // tells where data behind the sections begins.
    if (raw) l.hashed.push_back({ptr, ptr + raw}), sum += raw;
  }
  // Data behind the sections is hashed as well, up to a certificate table taken to sit at the end
  // of the file. With headers of 0x400, two sections of 0x200 and a 0x100 table in a 0xA00 file,
  // sum is 0x800 and the region is [0x800, 0x900).
  if (img.size() > sum + l.cert_size) l.hashed.push_back({sum, img.size() - l.cert_size});
  return l;
}

const uint32_t kInteresting32[] = {0,          1,          4,          7,          8,          9,
                                   24,         25,         0x40,       0x7F,       0x80,       0xFF,
                                   0x100,      0x1000,     0x7FFF,     0x8000,     0xFFFF,     0x10000,
                                   0x7FFFFFFF, 0x80000000, 0xFFFFFFF8, 0xFFFFFFFC, 0xFFFFFFFF, 0xFFFFFFF0};

// All random choices of a test come from one generator, so a seed replays its rounds with the same
// build. Adding, removing or reordering a single draw changes every choice after it.
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  // An empty range gives 0 instead of dividing by zero. Callers that use the result as an index
  // still need at least one element.
  uint64_t operator()(uint64_t n) { return n ? g_() % n : 0; }
  // The draw lies in 0 to 99, so Coin(0) never succeeds and Coin(100) always does.
  bool Coin(unsigned percent = 50) { return (*this)(100) < percent; }
  uint8_t Byte() { return uint8_t(g_()); }
  uint32_t U32() { return uint32_t(g_()); }
  // Mixes boundary values, values close to the size, any 32-bit value, and offsets from 0 to 63
  // bytes past the size. The close ones reach 8 either way: for a size of 1000 they run from 992
  // to 1008. For sizes below 8 they can wrap to huge values.
  uint32_t Interesting(uint64_t size) {
    switch ((*this)(4)) {
      case 0:
        return kInteresting32[(*this)(std::size(kInteresting32))];
      case 1:
        return uint32_t(size + (*this)(17) - 8);
      case 2:
        return U32();
      default:
        return uint32_t((*this)(size + 64));
    }
  }
  Bytes Random(size_t n) {
    Bytes b(n);
    for (auto& x : b) x = Byte();
    return b;
  }

 private:
  std::mt19937_64 g_;
};

// Field offsets an image mutation likes to hit.
std::vector<size_t> Fields32(const Bytes& img, const Layout& l) {
  // The PE32 and the PE32+ offsets are both listed whatever the image is, so in a given image some
  // of them hit other header bytes. That is fine for mutation, but the list must not be read as a
  // description of the image.
  std::vector<size_t> f = {pe::kLfanew,
                           l.nt,
                           l.nt + pe::kSizeOfImage,
                           l.nt + pe::kSizeOfHeaders,
                           l.nt + pe::kCheckSum,
                           l.nt + pe::kNumberOfRvaAndSizes32,
                           l.nt + pe::kNumberOfRvaAndSizes64,
                           l.nt + pe::kSecurityEntry32,
                           l.nt + pe::kSecurityEntry32 + pe::kDirectorySize,
                           l.nt + pe::kSecurityEntry64,
                           l.nt + pe::kSecurityEntry64 + pe::kDirectorySize};
  for (size_t i = 0; i < l.nsec; ++i) {
    size_t h = l.sections + pe::kSectionHeaderSize * i;
    f.insert(f.end(), {h + pe::kVirtualSize, h + pe::kVirtualAddress, h + pe::kSizeOfRawData,
                       h + pe::kPointerToRawData});
  }
  // Certificate entries.
  for (uint64_t at = l.cert_va, k = 0; k < 8 && at + 8 <= img.size() && at < l.cert_va + l.cert_size; ++k) {
    f.push_back(at);
    uint64_t len = Get32(img, at);
    // A length below the 8-byte entry header ends the walk; a length of 0 would keep it on the
    // same entry.
    if (len < 8) break;
    // Entries start on 8-byte boundaries, so a length of 1001 moves on by 1008. The 64-bit offset
    // keeps a huge damaged length from wrapping round to the start of the file.
    at += (len + 7) & ~7ull;
  }
  return f;
}

// Applies a few random changes in place and returns a log of them for failure messages. With
// hashed_only the size stays as it is and the bytes touched all lie in l.hashed, which is what
// lets a caller expect the signature to fail. The layout stays that of the image before the first
// change, even when several are applied.
std::string Mutate(Rng& r, Bytes& img, const Layout& l, bool hashed_only) {
  std::string what;
  // In 70 of 100 cases r(1) is 0 and one change is made; otherwise there are one to six.
  const unsigned n = 1 + (unsigned)r(r.Coin(70) ? 1 : 6);
  for (unsigned k = 0; k < n; ++k) {
    if (hashed_only) {
      // A byte changed inside a region the signature's digest covers.
      size_t region = r(l.hashed.size());
      auto [b, e] = l.hashed[region];
      // Skipping an empty region can leave the image unchanged. Two flips of one byte can also
      // cancel out, so callers have to compare the images before they expect a refusal.
      if (e <= b) continue;
      size_t at = b + r(e - b);
      if (r.Coin(30)) {
        // Prefer the header fields that steer the layout.
        auto f = Fields32(img, l);
        // r(4) picks one byte of the 32-bit field. The checksum, the security directory entry and
        // the certificate entries are on the list too but lie outside the hashed regions, and for
        // them the random position drawn above is kept.
        size_t fa = f[r(f.size())] + r(4);
        if (l.InHashed(fa)) at = fa;
      }
      // The mask is 1 to 255, never 0, so each flip really changes its byte.
      uint8_t x = uint8_t(1 + r(255));
      img[at] ^= x;
      what += "flip@" + std::to_string(at) + " ";
      continue;
    }
    auto fields = Fields32(img, l);
    switch (r(11)) {
      case 0:
      case 1: {
        size_t at = r(img.size());
        img[at] ^= uint8_t(1 + r(255));
        what += "flip@" + std::to_string(at) + " ";
        break;
      }
      case 2:
      case 3: {
        size_t at = fields[r(fields.size())];
        uint32_t v = r.Interesting(img.size());
        Set32(img, at, v);
        what += "set32@" + std::to_string(at) + "=" + std::to_string(v) + " ";
        break;
      }
      case 4: {
        // Half of the values stay below 64, which gives plausible section counts and header sizes;
        // the rest can be any 16-bit value.
        size_t at = r.Coin() ? l.nt + pe::kNumberOfSections : l.nt + pe::kSizeOfOptionalHeader;
        uint16_t v = uint16_t(r.Coin() ? r(64) : r.U32());
        Set16(img, at, v);
        what += "set16@" + std::to_string(at) + "=" + std::to_string(v) + " ";
        break;
      }
      case 5: {
        // Half of the cuts fall in or just behind the certificate table, the others anywhere in
        // the file. A length beyond the current end is logged but changes nothing.
        size_t len = r.Coin() ? l.cert_va + r(l.cert_size + 16) : r(img.size() + 1);
        if (len < img.size()) img.resize(len);
        what += "trunc=" + std::to_string(len) + " ";
        break;
      }
      case 6: {
        size_t n2 = r(r.Coin() ? 16 : 600);
        auto extra = r.Random(n2);
        img.insert(img.end(), extra.begin(), extra.end());
        what += "append=" + std::to_string(n2) + " ";
        break;
      }
      case 7: {
        // PKCS#7 bytes: the DER near the start holds lengths and tags.
        if (l.cert_size > 8) {
          // The 8 skipped bytes are the certificate entry's own header. The drawn offset can lie
          // past the end of a small or truncated table, hence the size check below.
          size_t at = l.cert_va + 8 + (r.Coin() ? r(64) : r(l.cert_size - 8));
          if (at < img.size()) {
            img[at] = r.Coin() ? uint8_t(img[at] ^ (1u << r(8))) : r.Byte();
            what += "p7@" + std::to_string(at) + " ";
          }
        }
        break;
      }
      case 8: {
        // Certificate type / revision.
        if (l.cert_va + 8 <= img.size()) {
          const uint16_t types[] = {0x0002, 0x0EF1, 0x0001, 0x0000, 0xFFFF};
          Set16(img, l.cert_va + 6, types[r(5)]);
          what += "certtype ";
        }
        break;
      }
      case 9: {
        // A new certificate table from the image's own signatures, wrapped in the
        // two carrier types, with other entries, junk and odd lengths around them.
        if (l.cert_size == 0 || l.cert_va + l.cert_size > img.size()) break;
        // The old table is copied out first because the image is cut at cert_va before the new
        // table goes in.
        Bytes old(img.begin() + l.cert_va, img.begin() + l.cert_va + l.cert_size);
        std::vector<Bytes> blobs;
        for (size_t at = 0; at + 8 <= old.size();) {
          uint32_t len = Get32(old, at);
          // An entry with nothing behind its header, or one that runs past the table, ends the
          // collection. The signatures found before it are still used.
          if (len <= 8 || at + len > old.size()) break;
          blobs.emplace_back(old.begin() + at + 8, old.begin() + at + len);
          at += (len + 7) & ~size_t(7);
        }
        if (blobs.empty()) break;
        Bytes table;
        for (size_t e = 0, ne = 1 + r(4); e < ne; ++e) {
          Bytes entry;
          const Bytes& blob = blobs[r(blobs.size())];
          auto header = [&](uint32_t len, uint16_t type) {
            Bytes h(8);
            // The entry header holds the length at offset 0, the revision at 4 and the type at 6.
            // The length counts the header itself.
            Set32(h, 0, len), Set16(h, 4, 0x0200), Set16(h, 6, type);
            return h;
          };
          switch (r(6)) {
            case 0:
            case 1:
              entry = Concat({header(uint32_t(8 + blob.size()), 2), blob});
              break;
            case 2:
              // The length is 24 plus the blob because a 16-byte GUID follows the 8-byte header: a
              // 1000-byte signature gives an entry of 1024 bytes.
              entry = Concat({header(uint32_t(24 + blob.size()), 0x0EF1), GuidBytes(gEfiCertPkcs7Guid), blob});
              break;
            case 3:
              // The blob is a real signature, but the GUID does not announce PKCS#7, so the entry
              // is labelled as something other than what it holds.
              entry = Concat({header(uint32_t(24 + blob.size()), 0x0EF1), GuidBytes(gEfiCertX509Guid), blob});
              break;
            case 4: {
              Bytes j = r.Random(r(40));
              entry = Concat({header(uint32_t(8 + j.size()), uint16_t(r.U32())), j});
              break;
            }
            default:
              entry = r.Random(r(16));
              break;
          }
          // The length is damaged only after the entry is complete, so its bytes and its stated
          // length disagree.
          if (r.Coin(15) && entry.size() >= 4) Set32(entry, 0, r.Interesting(entry.size()));
          // Padding goes behind the stated length, as the 8-byte alignment asks. One entry in five
          // stays unpadded, and a reader that rounds up then lands inside the following entry.
          if (r.Coin(80)) entry.resize((entry.size() + 7) & ~size_t(7));
          table.insert(table.end(), entry.begin(), entry.end());
        }
        // This drops everything from the old table to the end of the file, including bytes an
        // earlier change may have appended.
        img.resize(l.cert_va);
        img.insert(img.end(), table.begin(), table.end());
        if (r.Coin(10)) {
          auto x = r.Random(r(24));
          img.insert(img.end(), x.begin(), x.end());
        }
        // The magic is read from the current image, since an earlier change in the same call may
        // have altered it.
        const size_t dir = SecurityDirectory(img, l.nt);
        // Mostly the directory states the exact size; otherwise it is off by -8 to +7 bytes,
        // cutting the last entry short or reaching into whatever follows the table.
        Set32(img, l.nt + dir + pe::kDirectorySize, uint32_t(r.Coin(85) ? table.size() : table.size() + r(16) - 8));
        what += "retable(" + std::to_string(table.size()) + ") ";
        break;
      }
      default: {
        // Move the certificate table or grow its size.
        Set32(img, l.nt + pe::kSecurityEntry64 + pe::kDirectorySize, uint32_t(l.cert_size + r(32) - 16));
        if (r.Coin()) Set32(img, l.nt + pe::kSecurityEntry64, uint32_t(l.cert_va + r(32) - 16));
        what += "certdir ";
        break;
      }
    }
  }
  return what;
}

// ---- Databases -----------------------------------------------------------------

const EFI_GUID* kTypes[] = {&gEfiCertX509Guid,       &gEfiCertSha256Guid,     &gEfiCertSha384Guid,
                            &gEfiCertSha512Guid,     &gEfiCertSha1Guid,       &gEfiCertX509Sha256Guid,
                            &gEfiCertX509Sha384Guid, &gEfiCertX509Sha512Guid, &gEfiImageSecurityDatabaseGuid};

Bytes RandomList(Rng& r, const Corpus& c) {
  const EFI_GUID& type = *kTypes[r(std::size(kTypes))];
  std::vector<Bytes> entries;
  size_t n = r(4);
  // The entry size does not follow the hash type, so lists arise whose entries are too short or
  // too long for the type they claim. 32 bytes, the length of a SHA-256 digest, is drawn about
  // half of the time.
  size_t size = CompareGuid(&type, &gEfiCertX509Guid) ? 0 : (r.Coin() ? r(100) : 32);
  for (size_t i = 0; i < n; ++i) {
    if (CompareGuid(&type, &gEfiCertX509Guid)) {
      const Bytes* certs[] = {&c.root, &c.intermediate, &c.leaf, &c.other, &c.tsa_root};
      entries.push_back(*certs[r(5)]);
      // A signature list has one entry size for all its entries, so later certificates are cut or
      // zero-filled to the length of the first. Only the first is sure to be a whole certificate.
      if (i > 0) entries.back().resize(entries[0].size());
    } else if (CompareGuid(&type, &gEfiCertX509Sha256Guid)) {
      // The entry is a 32-byte hash followed by a 16-byte revocation time. Either half can be
      // genuine or random, independently of the other.
      entries.push_back(
          Concat({r.Coin() ? c.leaf_tbs_sha256 : r.Random(32), r.Coin() ? TimeBytes(2020, 1, 1) : r.Random(16)}));
    } else {
      entries.push_back(r.Random(size));
    }
  }
  return SignatureList(type, entries, r.Coin(20) ? uint32_t(r(40)) : 0);
}

// Damages a list's header fields.
void DamageList(Rng& r, Bytes& b) {
  if (b.empty()) return;
  switch (r(5)) {
    case 0:
      // A list header is 28 bytes: a 16-byte type GUID and three 32-bit sizes at offsets 16, 20
      // and 24. One of the three is overwritten; a shorter buffer stays as it is.
      if (b.size() >= 28) Set32(b, 16 + 4 * r(3), r.Interesting(b.size()));
      break;
    case 1:
      // The new length is below the old one and can be 0, which removes the list altogether.
      b.resize(r(b.size()));
      break;
    case 2:
      b[r(b.size())] ^= uint8_t(1 + r(255));
      break;
    case 3: {
      auto x = r.Random(r(40));
      b.insert(b.end(), x.begin(), x.end());
      break;
    }
    default:
      // Flipping one bit in the first 16 bytes changes the list's type and leaves its sizes
      // intact, so a walk can still step over it.
      if (b.size() >= 16) b[r(16)] ^= 1;
      break;
  }
}

// Joins up to three lists, about half of them holding a known corpus certificate. The result can
// be empty. Because the lists stand back to back, a damaged size in one also shifts where a reader
// looks for those behind it.
Bytes RandomDb(Rng& r, const Corpus& c, bool allow_damage) {
  Bytes out;
  size_t lists = r(4);
  for (size_t i = 0; i < lists; ++i) {
    Bytes l;
    switch (r(4)) {
      case 0:
        l = c.Esl(r.Coin() ? "root" : (r.Coin() ? "leaf" : "other"));
        break;
      case 1:
        l = c.Esl(r.Coin() ? "inter" : "tsaroot");
        break;
      default:
        l = RandomList(r, c);
        break;
    }
    if (allow_damage && r.Coin(15)) DamageList(r, l);
    out.insert(out.end(), l.begin(), l.end());
  }
  return out;
}

Bytes RandomPath(Rng& r);

// ---- The harness ---------------------------------------------------------------

class Robustness : public DriverTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(TestCorpus().error.empty()) << TestCorpus().error;
    gChecker.protocol = {nullptr, CheckPkcs7, CheckHash};
    gChecker.real = crypto.Protocol();
    // The companion's first member points at the wrapper, not at the real service, so code that
    // follows it from the hash set still ends up in the checks.
    gChecker.hash_set = {&gChecker.protocol, CheckHashSet};
    gChecker.real_hash_set = crypto.HashSet();
    gChecker.Watch(nullptr, 0);
    // The driver finds the checking wrapper as the platform's crypto service, with its
    // hash-set companion.
    ReplaceCryptoService(&gChecker.protocol);
    // The companion is swapped on the same handle, so hashing several digests at once goes through
    // CheckHashSet just as single digests go through CheckHash.
    ASSERT_EQ(gBS->ReinstallProtocolInterface(crypto_handle_, &gCryptoHashSetProtocolGuid, crypto.HashSet(),
                                              &gChecker.hash_set),
              EFI_SUCCESS);
  }
  // Brings variables and result tables back to empty between rounds. Each table is removed from
  // the configuration tables before its memory is freed, so no entry is left pointing at freed
  // pool.
  void ResetPlatform() {
    platform.Variables().Clear();
    for (const EFI_GUID* g : {&gEfiImageSecurityDatabaseGuid, &gAuthorizingDbEntryTableGuid}) {
      void* t = platform.Tables().Find(*g);
      if (t) {
        gBS->InstallConfigurationTable(const_cast<EFI_GUID*>(g), nullptr);
        gBS->FreePool(t);
      }
    }
  }
  // The variable: absent, or data of the given bytes.
  void Put(const char16_t* name, const Bytes& data, bool present) {
    // An absent variable is simply not written. This works because ResetPlatform has cleared the
    // store; an earlier value would otherwise stay in place.
    if (present) SetDb(name, data);
  }
  // With force_on the variable is a single byte 1. Otherwise it is absent in 20 of 100 cases, or 0
  // to 3 bytes long with a first byte that is often 0, 1 or 2, so empty and oversized values occur
  // as well.
  void PutGlobal(Rng& r, const char16_t* name, bool force_on) {
    if (force_on) {
      platform.Variables().Preload(name, gEfiGlobalVariableGuid, 6, {1});
      return;
    }
    if (r.Coin(20)) return;  // absent
    Bytes v = r.Random(r(4));
    if (r.Coin(60) && !v.empty()) v[0] = uint8_t(r(3));
    platform.Variables().Preload(name, gEfiGlobalVariableGuid, 6, v);
  }
  // Runs the image in an exact-size heap buffer.
  EFI_STATUS Run(const Bytes& img, bool with_path = true, const Bytes* random_path = nullptr) {
    // The allocation has exactly the image's size, so the address sanitizer catches a read of even
    // one byte past the end. An empty image gets one byte.
    std::unique_ptr<uint8_t[]> buf(new uint8_t[img.size() ? img.size() : 1]);
    if (!img.empty()) std::memcpy(buf.get(), img.data(), img.size());
    static const std::vector<uint8_t> path =
        testpath::PathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1).File(u"\\EFI\\fuzz.efi").Path();
    std::unique_ptr<uint8_t[]> pbuf;
    const EFI_DEVICE_PATH_PROTOCOL* dp = with_path ? testpath::AsPath(path) : nullptr;
    if (random_path != nullptr) {
      // A random path takes precedence, even when with_path is false.
      pbuf.reset(new uint8_t[random_path->size()]);
      std::memcpy(pbuf.get(), random_path->data(), random_path->size());
      dp = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(pbuf.get());
    }
    gChecker.Watch(buf.get(), img.size());
    EFI_STATUS s = VerifyImage(0, dp, buf.get(), img.size(), FALSE);
    gChecker.Watch(nullptr, 0);
    return s;
  }
  // Puts the driver into its state for the round. Callers set SecureBoot and AuditMode before this
  // call; the databases may be written before it or after it.
  void Ready() {
    OnVerificationReady(nullptr, nullptr);
    ReleaseSecurityHandlers();
  }
  // Authenticode digest of img with alg by the driver, empty when it does not hash.
  Bytes DriverDigest(Bytes& img, UINT32 alg) {
    VERIFY_CONTEXT ctx = ImageContext(img, &gChecker.protocol);
    // The ULL suffix makes the sum 64-bit, so a damaged header offset near 4 GiB cannot wrap and
    // pass. An image too short for its headers gives an empty digest, like one the driver declines
    // to hash.
    if (img.size() < 0x40 || ctx.PeHeaderOffset + 248ULL > img.size()) return {};
    gChecker.Watch(img.data(), img.size());
    const BOOLEAN hashed = HashImage(ctx, alg);
    gChecker.Watch(nullptr, 0);
    if (!hashed) return {};
    return Bytes(ctx.Digest, ctx.Digest + ctx.DigestSize);
  }
  // Clearing the text ties a finding to the round that caused it and keeps it from being reported
  // again in later rounds.
  void CheckWrapper(const std::string& ctx) {
    if (!gChecker.failure.empty()) {
      ADD_FAILURE() << ctx << ": " << gChecker.failure;
      gChecker.failure.clear();
    }
  }
  const Corpus& c() { return TestCorpus(); }
};

// Built images signed by the leaf at run time: 24 and 25 sections (27 and 28 hash
// regions), PE32 with all or only six data directories.
std::vector<Bytes>& Generated() {
  static std::vector<Bytes> out;
  static bool made = false;
  static ScratchDir scratch;
  if (made) return out;
  // Set before the work starts, so a failed signing run is not repeated by later callers. They
  // share whatever images were made the first time.
  made = true;
  const Corpus& c = TestCorpus();
  struct G {
    bool plus;
    uint16_t sections;
    uint32_t dirs;
  };
  // The two PE32+ images have 24 and 25 sections, which with three header regions give 27 and 28
  // hash regions. The last image has only six data directories, which makes its optional header
  // shorter than usual.
  for (G g : {G{true, 24, 16}, G{false, 3, 16}, G{true, 25, 16}, G{false, 23, 6}}) {
    sectest::PeImageSpec spec;
    spec.pe32_plus = g.plus;
    spec.sections = g.sections;
    spec.data_directories = g.dirs;
    if (!g.plus) spec.machine = 0x014C;
    Bytes img = sectest::BuildPeImage(spec).bytes;
    std::string base = (scratch / ("built-" + std::to_string(out.size()))).string();
    WriteFile(base + ".efi", img);
    auto r = RunCommand("osslsigncode sign -h sha256 -certs " + c.path("leafchain.pem").string() + " -key " +
                        c.path("leaf.key").string() + " -in " + base + ".efi -out " + base + "-signed.efi");
    Bytes signed_img = ReadFile(base + "-signed.efi");
    EXPECT_EQ(r.status, 0) << r.output;
    // The failed signing has been reported by the expectation above. The image is left out, and
    // the tests go on with those that were signed.
    if (signed_img.empty()) continue;
    out.push_back(signed_img);
  }
  return out;
}

// Picks an image and reports its kind. The order of the array is a contract with the callers: 0 to
// 4 carry a signature by the leaf chain, 5 only one by the other certificate, and 6 none. A new
// image has to keep these ranges or the checks on which must change with it.
const Bytes& Pick(Rng& r, const Corpus& c, int* which) {
  const Bytes* imgs[] = {&c.signed_chain, &c.signed_sha384, &c.timestamped,   &c.extra_cert,
                         &c.signed_twice, &c.signed_other,  &c.unsigned_image};
  auto& gen = Generated();
  if (!gen.empty() && r.Coin(30)) {
    *which = 0;  // signed by the leaf chain
    return gen[r(gen.size())];
  }
  *which = (int)r(std::size(imgs));
  return *imgs[*which];
}

// One counter for the whole process, so the limit of 20 is shared by all tests that use the macro.
// Findings of the crypto wrapper go through CheckWrapper and are not limited.
int gFailures = 0;
// Reports the first failures only: one fault tends to show in many rounds.
#define ROBUST_FAIL(msg)                         \
  do {                                           \
    if (++gFailures <= 20) ADD_FAILURE() << msg; \
  } while (0)

// Each round mutates an image, fills the variables, runs the handler and judges the status. Mode 0
// leaves everything to chance and looks only for odd statuses and wrapper findings. Modes 1 to 3
// can arrange a case with one permitted answer, EFI_ACCESS_DENIED, and record it in expect_refuse
// and why.
TEST_F(Robustness, VerifyImageMutations) {
  const uint64_t seed = EnvOr("DXESIM_ROBUSTNESS_SEED", 20261224);
  const uint64_t iters = EnvOr("DXESIM_ROBUSTNESS_ITERATIONS", 300);
  Rng r(seed);
  unsigned accepted = 0, hashed_checks = 0, dbx_checks = 0, signer_checks = 0;
  for (uint64_t it = 0; it < iters; ++it) {
    ResetPlatform();
    int which;
    const Bytes& base = Pick(r, c(), &which);
    const bool chain_signed = which <= 4;  // signed by leaf (maybe also by other)
    Layout l = LayoutOf(base);
    Bytes img = base;
    const unsigned mode = (unsigned)r(4);  // 0 random, 1 hashed-only, 2 dbx hash, 3 dbx signer
    std::string what;
    // An unsigned image has no signature to break, so in mode 1 it falls through to the general
    // mutations and no refusal is expected of it.
    if (mode == 1 && which != 6) {
      what = Mutate(r, img, l, true);
    } else if (r.Coin(85)) {
      what = Mutate(r, img, l, false);
    }
    // Modes 1 to 3 need enforcement, so SecureBoot is fixed to 1 for them. AuditMode stays random
    // in all modes, which is why the verdict below first looks at the state the driver ended up
    // in.
    PutGlobal(r, u"SecureBoot", mode != 0);
    PutGlobal(r, u"AuditMode", false);
    Ready();
    Bytes db, dbx, dbt;
    bool db_present = r.Coin(90), dbx_present = r.Coin(60), dbt_present = r.Coin(50);
    db = RandomDb(r, c(), mode == 0);
    dbx = RandomDb(r, c(), mode == 0);
    dbt = r.Coin() ? c().Esl("tsaroot") : RandomDb(r, c(), true);
    bool expect_refuse = false;
    std::string why;
    if (mode == 1 && which != 6) {
      // Certificates only in db: the signed digest no longer matches.
      Bytes clean;
      // db receives whole certificates and no hash lists, so a matching image hash cannot admit
      // the changed image.
      for (int k = 0, n = 1 + (int)r(3); k < n; ++k) {
        Bytes e = c().Esl(r.Coin() ? "root" : (r.Coin() ? "inter" : (r.Coin() ? "leaf" : "other")));
        clean.insert(clean.end(), e.begin(), e.end());
      }
      db = clean, db_present = true;
      if (img != base) {
        expect_refuse = true, why = "mutated inside hashed regions", hashed_checks++;
      }
    } else if (mode == 2) {
      UINT32 alg = 1 + (UINT32)r(3);
      Bytes copy = img;
      // The digest is that of the mutated image, computed by the driver itself. If the driver
      // cannot hash the image there is nothing to list, and the round carries no expectation.
      Bytes d = DriverDigest(copy, alg);
      const EFI_GUID* types[] = {nullptr, &gEfiCertSha256Guid, &gEfiCertSha384Guid, &gEfiCertSha512Guid};
      Bytes junk = r.Coin() ? RandomDb(r, c(), false) : Bytes{};
      if (!d.empty()) {
        // The digest is the second entry of its list, behind zeros or random bytes, and further
        // lists may surround it. A lookup that looked only at the first entry would miss it.
        dbx = Concat({junk, SignatureList(*types[alg], {r.Coin() ? Bytes(d.size(), 0) : r.Random(d.size()), d}),
                      r.Coin() ? RandomDb(r, c(), false) : Bytes{}});
        dbx_present = true;
        Bytes d256 = DriverDigest(copy, 1);
        // db trusts both signers and also the image's own SHA-256 digest, so the dbx entry is the
        // one thing meant to cause the refusal.
        db = Concat(
            {c().Esl("root"), c().Esl("other"), d256.empty() ? Bytes{} : SignatureList(gEfiCertSha256Guid, {d256})});
        db_present = true;
        expect_refuse = true, why = "image hash in dbx", dbx_checks++;
      }
    } else if (mode == 3 && chain_signed) {
      // db trusts the leaf chain at some level; dbx holds a certificate between the
      // signer and that anchor.
      const char* anchors[] = {"root", "inter", "leaf"};
      int a = (int)r(3);
      // Indices run from the root (0) to the leaf (2), and x is never above the anchor in the
      // chain. With the intermediate as anchor, a is 1 and x is 1 or 2; with the leaf as anchor
      // both are 2. A dbx entry above the anchor would prove nothing here, so none is made.
      int x = a + (int)r(3 - a);  // a..2
      Bytes junk = r.Coin() ? Concat({SignatureList(gEfiCertSha1Guid, {r.Random(20)}), RandomList(r, c())}) : Bytes{};
      Bytes entry;
      if (x == 2 && r.Coin()) {
        // The signer's to-be-signed hash with a revocation time that revokes.
        // Time 0, a time before the timestamp, or no valid date.
        Bytes t = r.Coin() ? TimeBytes(1970, 1, 1) : (r.Coin() ? TimeBytes(2020, 1, 1) : TimeBytes(2020, 13, 1));
        entry = SignatureList(gEfiCertX509Sha256Guid, {Concat({c().leaf_tbs_sha256, t})});
      } else {
        entry = c().Esl(anchors[x]);
      }
      dbx = Concat({junk, entry});
      dbx_present = true;
      // db holds just this anchor. The twice-signed image therefore cannot be admitted through its
      // second signer or through a hash.
      db = c().Esl(anchors[a]);
      db_present = true;
      expect_refuse = true, why = std::string("dbx signer ") + anchors[x] + " db " + anchors[a], signer_checks++;
    }
    Put(u"db", db, db_present);
    Put(u"dbx", dbx, dbx_present);
    Put(u"dbt", dbt, dbt_present);
    if (r.Coin(15)) {
      // Armed only now, after the setup, so that the failures fall into the verification itself.
      // The expected refusal is not relaxed for these rounds: running out of memory must not let
      // an image through.
      platform.Memory().FailAllocationsAfter(r(40), 1 + r(r.Coin() ? 2 : 50));
      what += " allocfail";
    }
    Bytes rp = RandomPath(r);
    EFI_STATUS s = Run(img, r.Coin(95), r.Coin(20) ? &rp : nullptr);
    // Disarms failures that were not used up, so they do not strike the checks or the setup of the
    // next round.
    platform.Memory().FailNextAllocations(0);
    CheckWrapper("iteration " + std::to_string(it) + " " + what);
    // The state is read from the driver rather than from the variables, whose random contents need
    // not be valid. A refusal is demanded only with SecureBoot on and AuditMode off.
    const bool audit_on = ImageSecurityHostServices().AuditMode == 1;
    const bool sb_on = ImageSecurityHostServices().SecureBoot != 0;
    if (s == EFI_SUCCESS) accepted++;
    if (expect_refuse && !audit_on && sb_on && s != EFI_ACCESS_DENIED) {
      ROBUST_FAIL("fail-open at iteration " << it << " (seed " << seed << "): " << why << "; image " << which
                                            << " mutations: " << what);
    }
    if (s != EFI_SUCCESS && s != EFI_ACCESS_DENIED) ROBUST_FAIL("odd status " << s << " at " << it);
  }
  // The rounds reached the checks they are meant for.
  EXPECT_GT(accepted, 0u);
  // These counters show that the arranged cases did occur. With very few iterations set from
  // outside, one of them can stay at 0 and fail the test although no image was misjudged.
  EXPECT_GT(hashed_checks, 0u);
  EXPECT_GT(dbx_checks, 0u);
  EXPECT_GT(signer_checks, 0u);
}

// The image execution information table and the authorising db entry, as bytes.
Bytes TablesAsBytes(sim::Platform& platform) {
  Bytes out;
  if (const auto* table = static_cast<const uint8_t*>(platform.Tables().Find(gEfiImageSecurityDatabaseGuid))) {
    UINTN count;
    std::memcpy(&count, table, sizeof count);
    // No total size is stored, so the length is summed from the records: the count comes first,
    // then each record with its InfoSize at offset 4. With an 8-byte count and records of 60 and
    // 72 bytes, 140 bytes are copied.
    size_t size = sizeof(UINTN);
    for (UINTN i = 0; i < count; ++i) {
      UINT32 info_size;
      std::memcpy(&info_size, table + size + 4, 4);
      size += info_size;
    }
    out.assign(table, table + size);
  }
  if (const auto* entry = static_cast<const uint8_t*>(platform.Tables().Find(gAuthorizingDbEntryTableGuid))) {
    // The second table has a fixed size and is appended behind the first. When neither table
    // exists the result is empty.
    out.insert(out.end(), entry, entry + sizeof(AUTHORIZING_DB_ENTRY_TABLE));
  }
  return out;
}

// Mutated images against random databases, some holding the image's own digests:
// the one-pass digests decide and record exactly what every digest forced does.
TEST_F(Robustness, OnePassMatchesEveryDigestForced) {
  // Each test adds its own offset to the seed, so the tests do not all run through the same random
  // sequence.
  const uint64_t seed = EnvOr("DXESIM_ROBUSTNESS_SEED", 20261224) + 5;
  const uint64_t iters = EnvOr("DXESIM_ROBUSTNESS_ITERATIONS", 300) / 2;
  Rng r(seed);
  const EFI_GUID* types[] = {nullptr, &gEfiCertSha256Guid, &gEfiCertSha384Guid, &gEfiCertSha512Guid};
  unsigned accepted = 0, refused = 0;
  for (uint64_t it = 0; it < iters; ++it) {
    int which;
    Bytes img = Pick(r, c(), &which);
    if (r.Coin(70)) (void)Mutate(r, img, LayoutOf(img), r.Coin());
    Bytes db = r.Coin(80) ? RandomDb(r, c(), r.Coin(20)) : Bytes{};
    Bytes dbx = r.Coin(60) ? RandomDb(r, c(), r.Coin(20)) : Bytes{};
    // The image's own digest is put into db, dbx, both or neither, alone or behind the random
    // lists, so rounds with a hash match come up regularly.
    for (Bytes* d : {&db, &dbx}) {
      if (!r.Coin(40)) continue;
      const UINT32 alg = 1 + (UINT32)r(3);
      Bytes copy = img;
      Bytes digest = DriverDigest(copy, alg);
      if (!digest.empty()) *d = Concat({r.Coin() ? *d : Bytes{}, SignatureList(*types[alg], {digest})});
    }
    const bool audit = r.Coin(25);
    Bytes outcome[2];
    EFI_STATUS status[2];
    // Both passes start from a cleared platform with the same inputs and differ only in the forced
    // flag. No random draw may be added inside this loop, or the two passes would no longer see
    // the same case.
    for (int forced = 0; forced < 2; ++forced) {
      ResetPlatform();
      platform.Variables().Preload(u"SecureBoot", gEfiGlobalVariableGuid, 6, {1});
      if (audit) platform.Variables().Preload(u"AuditMode", gEfiGlobalVariableGuid, 6, {1});
      Put(u"db", db, !db.empty());
      Put(u"dbx", dbx, !dbx.empty());
      Put(u"dbt", c().Esl("tsaroot"), true);
      ImageSecurityHostForceEveryDigest(forced ? TRUE : FALSE);
      Ready();
      status[forced] = Run(img);
      // The switch belongs to the driver and outlives the round, so it is turned off again before
      // anything else runs.
      ImageSecurityHostForceEveryDigest(FALSE);
      outcome[forced] = TablesAsBytes(platform);
    }
    CheckWrapper("iteration " + std::to_string(it));
    // Equal statuses are not enough: the recorded tables must match byte for byte too, which
    // catches a different reason or digest behind the same decision.
    if (status[0] != status[1] || outcome[0] != outcome[1]) {
      ROBUST_FAIL("one pass differs from every digest at iteration " << it << " (seed " << seed << "), image "
                                                                     << which << (audit ? ", audit" : ""));
    }
    (status[0] == EFI_SUCCESS && !audit ? accepted : refused)++;
  }
  EXPECT_GT(accepted, 0u);
  // The refused counter also takes the audit rounds, whatever their status, so it does not prove
  // by itself that an image was denied.
  EXPECT_GT(refused, 0u);
}

TEST_F(Robustness, HashImageDirect) {
  const uint64_t seed = EnvOr("DXESIM_ROBUSTNESS_SEED", 20261224) + 1;
  const uint64_t iters = EnvOr("DXESIM_ROBUSTNESS_ITERATIONS", 300) * 5;
  Rng r(seed);
  for (uint64_t it = 0; it < iters; ++it) {
    int which;
    Bytes img;
    if (r.Coin(70)) {
      img = Pick(r, c(), &which);
    } else {
      sectest::PeImageSpec spec;
      spec.pe32_plus = r.Coin();
      spec.dos_stub = r.Coin(80);
      // Up to 29 sections go past the 24 that fit in 27 regions, and 0 to 16 directories include
      // headers too short to hold a security directory entry.
      spec.sections = uint16_t(r(30));
      spec.data_directories = uint32_t(r(17));
      img = sectest::BuildPeImage(spec).bytes;
    }
    Layout l = LayoutOf(img);
    std::string what = Mutate(r, img, l, false);
    std::unique_ptr<uint8_t[]> buf(new uint8_t[img.size() ? img.size() : 1]);
    std::memcpy(buf.get(), img.data(), img.size());
    VERIFY_CONTEXT ctx = ImageSecurityHostImageContext(buf.get(), img.size(), &gChecker.protocol);
    if ((UINT64)ctx.PeHeaderOffset + 248 > img.size()) continue;  // the handler refuses before hashing
    gChecker.Watch(buf.get(), img.size());
    // Draws 0 to 5. Values above 3 name no algorithm HashImage may accept, so success with 4 or 5
    // is an error.
    UINT32 alg = (UINT32)r(6);
    BOOLEAN ok = HashImage(ctx, alg);
    if (ok && alg > 3) ROBUST_FAIL("HashImage accepted algorithm " << alg);
    if (!ok) {
      // All 64 bytes, the length of the longest digest (SHA-512), must be zero after a failure. A
      // partial or stale digest could otherwise be looked up in a database.
      for (int i = 0; i < 64; ++i)
        if (ctx.Digest[i]) {
          ROBUST_FAIL("failed hash left a digest at " << it);
          break;
        }
    }
    // The signature path with the image's own (possibly damaged) PKCS#7 blob.
    if (l.cert_size > 8 && l.cert_va + 8 < img.size()) {
      // The layout dates from before the mutation, so the length is capped by what is left of the
      // buffer. For a 1000-byte image with a 150-byte table at 800, at most 192 bytes remain, and
      // the length is 142 or a value from 0 to 157.
      size_t len = std::min<size_t>(img.size() - l.cert_va - 8, r.Coin() ? l.cert_size - 8 : r(l.cert_size + 8));
      (void)HashImageForSignature(ctx, buf.get() + l.cert_va + 8, len);
    }
    gChecker.Watch(nullptr, 0);
    CheckWrapper("hash iteration " + std::to_string(it) + " " + what);
  }
}

TEST_F(Robustness, DatabaseLookups) {
  const uint64_t seed = EnvOr("DXESIM_ROBUSTNESS_SEED", 20261224) + 2;
  const uint64_t iters = EnvOr("DXESIM_ROBUSTNESS_ITERATIONS", 300) * 2;
  Rng r(seed);
  // The image stays the same through all rounds; the databases, the algorithm, the signature bytes
  // and the failing allocation change.
  Bytes img = c().signed_chain;
  auto blobs = SignatureBlobs(img);
  ASSERT_FALSE(blobs.empty());
  for (uint64_t it = 0; it < iters; ++it) {
    ResetPlatform();
    UINT32 alg = (UINT32)r(5);
    // A fresh context: with algorithm 4 no digest is chosen.
    VERIFY_CONTEXT ctx = ImageContext(img, &gChecker.protocol);
    gChecker.Watch(img.data(), img.size());
    HashImage(ctx, alg);
    gChecker.Watch(nullptr, 0);  // SignedData below is a copy
    for (const char16_t* n : {u"db", u"dbx", u"dbt"}) {
      Bytes d = RandomDb(r, c(), true);
      // Occasionally the database is plain noise of up to 99 bytes, with no list structure to rely
      // on.
      if (r.Coin(10)) d = r.Random(r(100));
      // Exact-size pool data: GetVariable copies into a buffer of DataSize.
      if (r.Coin(85)) SetDb(n, d);
    }
    Bytes blob = blobs[0];
    // Remembered because a damaged signature may no longer lead to its certificates. The checks on
    // the signature lookup below apply only when the blob is whole.
    const bool blob_intact = !r.Coin(30);
    if (!blob_intact) blob[r(blob.size())] ^= uint8_t(1 + r(255));
    // Whatever stands in front of them, entries at the end of dbx are reached.
    Bytes listed_hash, listed_cert;
    if (ctx.DigestSize != 0 && r.Coin(40)) {
      const Bytes* dbx = nullptr;
      if (auto* v = platform.Variables().Find(u"dbx", gEfiImageSecurityDatabaseGuid)) dbx = &v->data;
      Bytes front = dbx ? *dbx : Bytes{};
      // Also serves as the mark that this round placed an entry: the checks further down run only
      // if listed_hash is not empty.
      listed_hash = SignatureList(ctx.DigestCertType, {Bytes(ctx.Digest, ctx.Digest + ctx.DigestSize)});
      listed_cert = c().Esl(r.Coin() ? "leaf" : "inter");
      // Either the hash or the certificate is added, not both, behind whatever was in dbx before.
      // Half of the time further, possibly damaged, lists follow it.
      SetDb(u"dbx", Concat({front, r.Coin() ? listed_hash : listed_cert, r.Coin() ? RandomDb(r, c(), true) : Bytes{}}));
    }
    if (r.Coin(10)) platform.Memory().FailAllocationsAfter(r(4), 1);
    bool h1 = IsImageHashInDatabase(ctx, u"dbx");
    bool h2 = IsImageHashInDatabase(ctx, u"db");
    bool s1 = IsSignedDataInDatabase(ctx, blob.data(), blob.size(), u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX);
    bool s2 = IsSignedDataInDatabase(ctx, blob.data(), blob.size(), u"db", CRYPTO_PKCS7_OP_VERIFY_DB);
    bool s3 = IsSignedDataInDatabase(ctx, blob.data(), blob.size(), u"dbt", CRYPTO_PKCS7_OP_VERIFY_DBT);
    (void)h2, (void)s2, (void)s3;
    if (!listed_hash.empty()) {
      const Bytes& d = platform.Variables().Find(u"dbx", gEfiImageSecurityDatabaseGuid)->data;
      // Which of the two entries was placed is not stored, so the variable is searched for the
      // bytes of the hash list. If they are missing, the certificate was placed.
      const bool has_hash = std::search(d.begin(), d.end(), listed_hash.begin(), listed_hash.end()) != d.end();
      // The demand also holds in rounds with a failing allocation, so a dbx lookup that cannot
      // finish has to answer "found" rather than "not found".
      if (has_hash && !h1) ROBUST_FAIL("dbx image hash hidden at " << it);
      // Digests under 32 bytes, such as the 20 bytes of SHA-1, are left out of this check. For the
      // others the signature lookup has to report the listed image hash as well.
      if (has_hash && ctx.DigestSize >= 32 && !s1 && blob_intact)
        ROBUST_FAIL("dbx image hash missed by the signature lookup at " << it);
      if (!has_hash && !s1 && blob_intact) ROBUST_FAIL("dbx certificate hidden at " << it);
    }
    platform.Memory().FailNextAllocations(0);
    CheckWrapper("db iteration " + std::to_string(it));
  }
}

// Random, length-consistent device paths in exact-size buffers.
Bytes RandomPath(Rng& r) {
  Bytes p;
  const uint8_t kinds[][2] = {{1, 1},  {1, 2},  {1, 3},  {1, 4},  {1, 5},    {2, 1}, {2, 3}, {3, 2}, {3, 5},
                              {3, 10}, {3, 11}, {3, 18}, {3, 23}, {4, 1},    {4, 2}, {4, 3}, {4, 4}, {4, 5},
                              {4, 6},  {4, 7},  {4, 8},  {5, 1},  {0x7F, 1}, {0, 0}, {9, 9}};
  size_t nodes = r(6);
  for (size_t i = 0; i < nodes; ++i) {
    const auto& k = kinds[r(std::size(kinds))];
    // Most nodes are 4 to 63 bytes long. The others are either shorter than the 4-byte node header
    // or up to 399 bytes, which makes the high length byte matter.
    size_t len = r.Coin(80) ? 4 + r(60) : r(r.Coin() ? 4 : 400);
    if (len < 4 && r.Coin(50)) len = 4;
    // Even a node with a stated length of 0 to 3 gets its four header bytes, so a reader can fetch
    // the type and length before it rejects the node.
    Bytes node(std::max<size_t>(len, 4));
    node[0] = k[0], node[1] = k[1];
    node[2] = uint8_t(len), node[3] = uint8_t(len >> 8);
    for (size_t j = 4; j < node.size(); ++j) node[j] = r.Coin(30) ? 0 : r.Byte();
    p.insert(p.end(), node.begin(), node.end());
    if (len < 4) return p;  // a short node ends any walk
  }
  // The end node closes the path. A path that stopped at a short node has none, so a walker must
  // not read on past such a node.
  p.insert(p.end(), {0x7F, 0xFF, 4, 0});
  return p;
}

TEST_F(Robustness, DevicePathText) {
  const uint64_t seed = EnvOr("DXESIM_ROBUSTNESS_SEED", 20261224) + 3;
  const uint64_t iters = EnvOr("DXESIM_ROBUSTNESS_ITERATIONS", 300) * 20;
  Rng r(seed);
  const std::vector<Bytes> real = {
      testpath::PathBuilder().PciRoot().Pci(0x1F, 2).Sata(0).HardDrive(1).File(u"\\EFI\\x.efi").Path(),
      testpath::PathBuilder().PciRoot().Pci(0x14, 0).Path(),
  };
  for (uint64_t it = 0; it < iters; ++it) {
    Bytes p = RandomPath(r);
    if (r.Coin(30)) {
      // A real path with bytes other than the node lengths changed.
      p = real[r(real.size())];
      for (size_t k = 0, n = 1 + r(4); k < n; ++k) {
        size_t at = r(p.size() - 4);  // the end node stays: the path must end
        size_t node = 0;
        bool length_byte = false;
        while (node + 4 <= p.size()) {
          size_t len = p[node + 2] | (p[node + 3] << 8);
          // The walk finds the node that contains the chosen byte and notes whether it is one of
          // the two length bytes. Behind a 12-byte first node, byte 15 is the high length byte of
          // the second, so at moves to 14, the low one. A random length could send readers past
          // the buffer, so length bytes are treated apart below.
          if (at == node + 2 || at == node + 3) length_byte = true, at = node + 2;
          if (len < 4 || at < node + len) break;
          node += len;
        }
        if (!length_byte)
          p[at] = r.Byte();
        else if (r.Coin(20))
          p[at] = uint8_t(r(4)), p[at + 1] = 0;  // a short node
      }
    }
    std::unique_ptr<uint8_t[]> buf(new uint8_t[p.size()]);
    std::memcpy(buf.get(), p.data(), p.size());
    auto* dp = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(buf.get());
    BOOLEAN d = r.Coin(), s = r.Coin();
    std::u16string whole;
    bool have_whole = false;
    if (CHAR16* t = ConvertDevicePathToText(dp, d, s)) {
      // The text is copied so that the driver's buffer can be freed at once. A null result leaves
      // have_whole false, and the comparison is skipped.
      whole = reinterpret_cast<const char16_t*>(t), have_whole = true;
      FreePool(t);
    }
    // Every node on its own (in a buffer of exactly its length); a single-instance
    // path reads as its nodes joined by '/'.
    std::u16string joined;
    bool comparable = true;
    for (size_t at = 0; at + 4 <= p.size();) {
      size_t len = p[at + 2] | (p[at + 3] << 8);
      if (len < 4) {
        comparable = false;
        break;
      }
      if (p[at] == 0x7F && p[at + 1] == 0xFF) break;
      // Type 0x7F with a subtype other than 0xFF separates instances, which the join by '/' does
      // not model. The nodes are still converted, but the texts are no longer compared.
      if (p[at] == 0x7F) comparable = false;
      std::unique_ptr<uint8_t[]> node(new uint8_t[len]);
      std::memcpy(node.get(), &p[at], len);
      if (CHAR16* t = ConvertDeviceNodeToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(node.get()), d, s)) {
        // The separator depends on the position as well as on the text so far: a first node whose
        // text is empty is still followed by '/'.
        if (!joined.empty() || at != 0) joined += u"/";
        joined += reinterpret_cast<const char16_t*>(t);
        FreePool(t);
      } else {
        comparable = false;
      }
      at += len;
    }
    if (comparable && have_whole && whole != joined) ROBUST_FAIL("path text differs from its node texts at " << it);
  }
}

TEST_F(Robustness, ExecutionInfoRecords) {
  const uint64_t seed = EnvOr("DXESIM_ROBUSTNESS_SEED", 20261224) + 4;
  const uint64_t iters = EnvOr("DXESIM_ROBUSTNESS_ITERATIONS", 300) * 2;
  Rng r(seed);
  // Two real certificates, three bytes that are none, and an empty one. The vector lives for the
  // whole test because the lists built below hold raw pointers into it.
  std::vector<Bytes> certs = {c().root, c().leaf, r.Random(3), {}};
  for (uint64_t it = 0; it < iters; ++it) {
    // Records pile up for 50 rounds before the table is dropped, so adding to a table that already
    // has entries is exercised too.
    if (it % 50 == 0) ResetPlatform();
    Bytes p = RandomPath(r);
    std::unique_ptr<uint8_t[]> pbuf(new uint8_t[p.size()]);
    std::memcpy(pbuf.get(), p.data(), p.size());
    std::u16string name;
    for (size_t i = 0, n = r(20); i < n; ++i) name.push_back(char16_t('a' + r(3)));
    const CHAR16* nm = r.Coin(20) ? nullptr : reinterpret_cast<const CHAR16*>(name.c_str());
    Bytes sig;
    if (r.Coin(70)) {
      Bytes data = r.Random(r(70));
      // r(3) picks among the first three entries of kTypes. The data has 0 to 69 bytes whatever
      // the type, so its length often does not fit.
      sig = SignatureList(*kTypes[r(3)], {data});
      if (r.Coin(30)) DamageList(r, sig);
    }
    std::unique_ptr<uint8_t[]> sbuf(new uint8_t[sig.size() + 1]);
    if (!sig.empty()) std::memcpy(sbuf.get(), sig.data(), sig.size());
    // No signature means a null list together with size 0. The spare byte in sbuf is not counted
    // in the size passed on.
    auto* list = sig.empty() ? nullptr : reinterpret_cast<EFI_SIGNATURE_LIST*>(sbuf.get());
    AddImageExecutionInfo((UINT32)r(16), nm,
                          r.Coin(95) ? reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(pbuf.get()) : nullptr, list,
                          sig.size());
    // A certificate list with a random count byte and size.
    size_t entries = r(4);
    // The list is one count byte followed by 12 bytes per certificate: a 4-byte size and an 8-byte
    // address. The second entry thus has its size at offset 13 and its address at 17, neither
    // aligned.
    Bytes cl(1 + 12 * entries);
    cl[0] = uint8_t(r.Coin() ? entries : r(256));
    for (size_t i = 0; i < entries; ++i) {
      const Bytes& cert = certs[r(certs.size())];
      UINT32 sz = (UINT32)cert.size();
      UINT64 ptr = cert.empty() ? 0 : (UINT64)(uintptr_t)cert.data();
      std::memcpy(&cl[1 + 12 * i], &sz, 4);
      std::memcpy(&cl[5 + 12 * i], &ptr, 8);
    }
    // Half of the time the stated size is drawn freely and can cut an entry in two or be 0. With
    // the random count byte above, count and size can contradict each other, and the driver has to
    // keep to the size.
    size_t clsize = r.Coin() ? cl.size() : r(cl.size() + 1);
    std::unique_ptr<uint8_t[]> cbuf(new uint8_t[cl.size()]);
    std::memcpy(cbuf.get(), cl.data(), cl.size());
    RecordCertificateList(cbuf.get(), clsize, (UINT32)r(16), nm,
                          reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(pbuf.get()));
    // The table stays walkable: every record's InfoSize covers its header.
    auto* table = static_cast<const uint8_t*>(platform.Tables().Find(gEfiImageSecurityDatabaseGuid));
    if (table) {
      UINT64 count;
      std::memcpy(&count, table, 8);
      const uint8_t* q = table + 8;
      for (UINT64 i = 0; i < count; ++i) {
        UINT32 info;
        std::memcpy(&info, q + 4, 4);
        // The action and InfoSize fields alone take 8 bytes. A smaller value would put the next
        // record inside this one, and with 0 the walk would stand still, so it stops here.
        if (info < 8) {
          ROBUST_FAIL("record " << i << " InfoSize " << info);
          break;
        }
        q += info;
      }
    }
  }
}

}  // namespace
}  // namespace verifytest
