// The signature database lookups of the Secure Boot gate on fuzzed db, dbx and dbt: the
// image-hash lookup and the signed-data lookups of each database, with a crypto service
// whose answers (does this signature verify through this entry, the timestamp time)
// come from the input, so that every branch of the walks is reachable without real
// signatures.
//
// Input: the digest type (SHA-256, SHA-384, SHA-512, SHA-1 by the low bits), 32 answer
// bits of the crypto service (one per call, repeated), a signing time, the digest (64
// bytes), db, dbx and dbt (each a 16-bit length and its bytes) and the signed data (the
// rest).
//
// Oracles: an authorising entry lies inside db, after a list header; the entry data the
// crypto service sees lies inside the database; a dbx that cannot be walked lists every
// image; no pool block outlives a lookup.
#include <algorithm>

#include "fuzz/FuzzInput.h"
#include "security/HostExports.h"
#include "uefi/Guids.h"

namespace {

using fuzz::Bytes;

struct Answers {
  uint32_t bits = 0;
  unsigned call = 0;
  uint64_t signing_time = 0;
  size_t largest_database = 0;
} gAnswers;

EFI_STATUS EFIAPI FakePkcs7(CRYPTO_SERVICES_PROTOCOL*, UINT8* signed_data, UINTN signed_size, UINT8* cert,
                            UINTN cert_size, VOID** in_out, UINTN* in_out_size, UINT8 operation, UINT32) {
  // Copies, so that AddressSanitizer checks every byte handed over.
  std::vector<uint8_t> copy(signed_data, signed_data + signed_size);
  copy.assign(cert, cert + cert_size);
  FUZZ_CHECK(cert_size <= gAnswers.largest_database, "an entry larger than its database");
  if (operation == CRYPTO_PKCS7_OP_FINISH_SIGNATURE) return EFI_SUCCESS;
  const bool yes = ((gAnswers.bits >> (gAnswers.call++ % 32)) & 1) != 0;
  if (!yes) return EFI_SECURITY_VIOLATION;
  if (operation == CRYPTO_PKCS7_OP_VERIFY_DBT && in_out_size != nullptr) *in_out_size = UINTN(gAnswers.signing_time);
  (void)in_out;
  return EFI_SUCCESS;
}

CRYPTO_SERVICES_PROTOCOL gCrypto = {nullptr, FakePkcs7, nullptr};

constexpr UINT32 kAuthenticatedVariable = 0x27;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz::HostPlatform platform;
  fuzz::Input in(data, size);
  const EFI_GUID* kTypes[] = {&gEfiCertSha256Guid, &gEfiCertSha384Guid, &gEfiCertSha512Guid, &gEfiCertSha1Guid};
  const UINTN kSizes[] = {32, 48, 64, 20};
  const unsigned type = in.U8() & 3;
  gAnswers = {};
  gAnswers.bits = in.U32();
  gAnswers.signing_time = in.U32();
  const Bytes digest = in.Take(64);
  const Bytes db = in.Field(), dbx = in.Field(), dbt = in.Field();
  fuzz::Exact signed_data(in.Rest());
  gAnswers.largest_database = std::max({db.size(), dbx.size(), dbt.size()});

  auto& vars = platform->Variables();
  vars.Clear();
  if (!db.empty()) vars.Preload(u"db", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, db);
  if (!dbx.empty()) vars.Preload(u"dbx", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, dbx);
  if (!dbt.empty()) vars.Preload(u"dbt", gEfiImageSecurityDatabaseGuid, kAuthenticatedVariable, dbt);

  Bytes d = digest;
  d.resize(64);
  VERIFY_CONTEXT ctx = ImageSecurityHostDigestContext(kTypes[type], d.data(), kSizes[type], &gCrypto);
  const size_t blocks = platform->Memory().LivePoolBlocks();

  (void)IsImageHashInDatabase(ctx, u"db");
  const bool hash_in_dbx = IsImageHashInDatabase(ctx, u"dbx");
  const bool signed_in_dbx =
      IsSignedDataInDatabase(ctx, signed_data.data(), signed_data.size(), u"dbx", CRYPTO_PKCS7_OP_CHECK_DBX);
  (void)IsSignedDataInDatabase(ctx, signed_data.data(), signed_data.size(), u"dbt", CRYPTO_PKCS7_OP_VERIFY_DBT);
  ctx.AuthorizingEntry = {};
  const bool signed_in_db =
      IsSignedDataInDatabase(ctx, signed_data.data(), signed_data.size(), u"db", CRYPTO_PKCS7_OP_VERIFY_DB);

  if (!dbx.empty() && fuzz::MalformedSignatureLists(dbx)) {
    FUZZ_CHECK(hash_in_dbx, "a dbx that cannot be walked does not list the image hash");
    FUZZ_CHECK(signed_in_dbx, "a dbx that cannot be walked does not list the signature");
  }
  if (signed_in_db && ctx.AuthorizingEntry.SignatureSize != 0) {
    const uint64_t offset = ctx.AuthorizingEntry.EntryOffset, entry = ctx.AuthorizingEntry.SignatureSize;
    FUZZ_CHECK(offset >= sizeof(EFI_SIGNATURE_LIST) && offset + entry <= db.size(),
               "the authorising entry lies outside db");
  }
  FUZZ_CHECK(platform->Memory().LivePoolBlocks() == blocks, "a lookup left a pool block behind");
  return 0;
}
