/*
 * Answers hashing and Authenticode signature requests from drivers, using OpenSSL for the
 * cryptography. Protocol calls enter static callbacks that find the service through the self
 * pointer beside the protocol, count the call, check arguments and pass on to the hash helpers or
 * to Pkcs7. Pkcs7 parses the signature afresh for each operation except the finishing one, then
 * checks it against the single certificate or hash entry supplied by the caller. Certificate lists
 * returned to a caller point into held_, so they stay usable only until the finishing operation
 * clears it.
 */
#include "sim/services/crypto/CryptoService.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>

#include "uefi/ImageAuthentication.h"

namespace sim {
namespace {

constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";
constexpr const char* kRfc3161TimestampOid = "1.3.6.1.4.1.311.3.3.1";
// Upper limit on the certificates in a collected chain, the signer included.
constexpr int kMaxChain = 16;


// Null means that the algorithm is not supported; the hash helpers turn it into an empty result.
const EVP_MD* DigestFor(const EFI_GUID& algorithm) {
  if (algorithm == gEfiHashAlgorithmSha1Guid) return EVP_sha1();
  if (algorithm == gEfiHashAlgorithmSha256Guid) return EVP_sha256();
  if (algorithm == gEfiHashAlgorithmSha384Guid) return EVP_sha384();
  if (algorithm == gEfiHashAlgorithmSha512Guid) return EVP_sha512();
  return nullptr;
}

// ---- RAII for the OpenSSL objects used here ---------------------------------------

struct Pkcs7Free {
  // These deleters let every early return below release its objects. unique_ptr calls them only
  // for a non-null pointer.
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct StoreFree {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
struct StoreCtxFree {
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct SignerInfoFree {
  void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct TsCtxFree {
  void operator()(TS_VERIFY_CTX* p) const { TS_VERIFY_CTX_free(p); }
};
struct TstFree {
  void operator()(TS_TST_INFO* p) const { TS_TST_INFO_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, StoreCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using SignerInfoPtr = std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using TsCtxPtr = std::unique_ptr<TS_VERIFY_CTX, TsCtxFree>;
using TstPtr = std::unique_ptr<TS_TST_INFO, TstFree>;

// ---- A minimal DER reader for the SpcIndirectDataContent ------------------------

struct Tlv {
  uint8_t tag;
  // Points into the caller's buffer, so an element is valid only as long as that buffer.
  const uint8_t* value;
  size_t length;
  const uint8_t* end;  // first byte after the element
};

// Reads one element at p without reading at or past end. Nullopt covers truncated input as well as
// length forms that are not accepted, so callers need only one test.
std::optional<Tlv> ReadTlv(const uint8_t* p, const uint8_t* end) {
  if (end - p < 2) return std::nullopt;
  Tlv t{};
  t.tag = *p++;
  size_t len = *p++;
  if (len & 0x80) {
    // In the long form the low seven bits give the number of length bytes. For example, 82 01 2C
    // has two of them and yields 1 * 256 + 44 = 300. A count of zero would be the indefinite form,
    // which DER does not allow; more than four is refused as well.
    size_t n = len & 0x7F;
    if (n == 0 || n > 4 || (size_t)(end - p) < n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | *p++;
  }
  // Compares with the bytes that remain rather than forming p + len first, which could point
  // outside the buffer.
  if ((size_t)(end - p) < len) return std::nullopt;
  t.value = p;
  t.length = len;
  t.end = p + len;
  return t;
}

// The parts of an Authenticode signature the operations need.
struct Authenticode {
  // Owns the parsed structure that content, signer_info and signer point into. Moving an
  // Authenticode keeps those pointers good because the structure itself stays where it is; the
  // digest is a separate copy.
  Pkcs7Ptr p7;
  const uint8_t* content = nullptr;  // value octets of the SpcIndirectDataContent
  size_t content_size = 0;
  int digest_nid = NID_undef;
  std::vector<uint8_t> digest;       // the image digest the signature covers
  PKCS7_SIGNER_INFO* signer_info = nullptr;
  X509* signer = nullptr;            // owned by p7
};

// Expects only the identifier's value octets, without tag and length. An unknown identifier gives
// NID_undef, which does not make parsing fail.
int DigestNidFromOid(const uint8_t* oid, size_t len) {
  static const struct {
    std::vector<uint8_t> bytes;
    int nid;
  } kOids[] = {
      {{0x2B, 0x0E, 0x03, 0x02, 0x1A}, NID_sha1},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}, NID_sha256},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}, NID_sha384},
      {{0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}, NID_sha512},
  };
  for (const auto& o : kOids) {
    if (o.bytes.size() == len && std::memcmp(o.bytes.data(), oid, len) == 0) return o.nid;
  }
  return NID_undef;
}

bool ObjectIs(const ASN1_OBJECT* obj, const char* dotted) {
  char text[80];
  // The last argument asks for the dotted number even where OpenSSL has a name for the object, so
  // the comparison does not depend on its name table.
  if (obj == nullptr || OBJ_obj2txt(text, sizeof text, obj, 1) <= 0) return false;
  return std::strcmp(text, dotted) == 0;
}

// Collects what the operations share and refuses malformed structures. A missing signer
// certificate or an unknown digest algorithm is not an error here: each operation decides what
// that means for it.
std::optional<Authenticode> ParseAuthenticode(const uint8_t* data, size_t size) {
  // d2i_PKCS7 takes a long, so a larger size must be refused before the cast.
  if (data == nullptr || size == 0 || size > (size_t)LONG_MAX) return std::nullopt;
  Authenticode a;
  const unsigned char* p = data;
  a.p7.reset(d2i_PKCS7(nullptr, &p, (long)size));
  if (!a.p7 || !PKCS7_type_is_signed(a.p7.get())) return std::nullopt;
  PKCS7_SIGNED* sd = a.p7->d.sign;
  if (sd == nullptr || sd->contents == nullptr || !ObjectIs(sd->contents->type, kSpcIndirectDataOid)) {
    return std::nullopt;
  }
  // OpenSSL has no type of its own for this content and keeps it as a generic ASN.1 value, whose
  // sequence data is the complete encoding with its header.
  ASN1_TYPE* other = sd->contents->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr) return std::nullopt;
  const uint8_t* der = other->value.sequence->data;
  const uint8_t* der_end = der + other->value.sequence->length;
  auto outer = ReadTlv(der, der_end);
  if (!outer || outer->tag != 0x30) return std::nullopt;
  // The signature is computed over the value octets without the outer tag and length, so those
  // bounds are kept for the later verification.
  a.content = outer->value;
  a.content_size = outer->length;
  auto attribute = ReadTlv(outer->value, outer->end);
  if (!attribute || attribute->tag != 0x30) return std::nullopt;
  // The walk goes over siblings by starting at the end of the previous element, and into children
  // by starting at a value. The outer sequence holds the attribute and then the digest info, which
  // holds the algorithm and the digest.
  auto digest_info = ReadTlv(attribute->end, outer->end);
  if (!digest_info || digest_info->tag != 0x30) return std::nullopt;
  auto algorithm = ReadTlv(digest_info->value, digest_info->end);
  if (!algorithm || algorithm->tag != 0x30) return std::nullopt;
  auto oid = ReadTlv(algorithm->value, algorithm->end);
  if (!oid || oid->tag != 0x06) return std::nullopt;
  a.digest_nid = DigestNidFromOid(oid->value, oid->length);
  // Starting at the end of the algorithm skips any parameters that follow its identifier.
  auto digest = ReadTlv(algorithm->end, digest_info->end);
  if (!digest || digest->tag != 0x04) return std::nullopt;
  a.digest.assign(digest->value, digest->value + digest->length);

  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(a.p7.get());
  // An Authenticode signature has exactly one signer.
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) != 1) return std::nullopt;
  a.signer_info = sk_PKCS7_SIGNER_INFO_value(infos, 0);
  // The certificate is looked up among those embedded in the signature. If it is absent, signer
  // stays null, the chain is empty and verification against db is refused.
  if (sd->cert != nullptr && a.signer_info->issuer_and_serial != nullptr) {
    a.signer = X509_find_by_issuer_and_serial(sd->cert, a.signer_info->issuer_and_serial->issuer,
                                              a.signer_info->issuer_and_serial->serial);
  }
  return a;
}

// TRUE when every algorithm of the signature's digestAlgorithms set is a digest this
// library provides.
bool DigestAlgorithmsKnown(PKCS7* p7) {
  STACK_OF(X509_ALGOR)* algs = p7->d.sign->md_algs;
  for (int i = 0; algs != nullptr && i < sk_X509_ALGOR_num(algs); ++i) {
    const X509_ALGOR* alg = sk_X509_ALGOR_value(algs, i);
    if (alg == nullptr || EVP_get_digestbyobj(alg->algorithm) == nullptr) return false;
  }
  return true;
}

// The signer and then, as far as the signature's certificates reach, its issuers.
std::vector<X509*> SignerChain(const Authenticode& a) {
  // The collected pointers are borrowed from the parsed signature and must not be freed or outlive
  // it.
  std::vector<X509*> chain;
  if (a.signer == nullptr) return chain;
  chain.push_back(a.signer);
  STACK_OF(X509)* certs = a.p7->d.sign->cert;
  X509* current = a.signer;
  // Ends at a self-issued certificate, at the length limit, or when no embedded issuer is left.
  // With signer A, issuer B and self-issued root C embedded, the result is A, B, C.
  while ((int)chain.size() < kMaxChain && X509_check_issued(current, current) != X509_V_OK) {
    X509* next = nullptr;
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
      X509* c = sk_X509_value(certs, i);
      // Skipping certificates already collected keeps two that issued each other from being added
      // in turn until the limit.
      if (std::find(chain.begin(), chain.end(), c) != chain.end()) continue;
      // This matches names and key identifiers without verifying the signature, so the chain alone
      // proves no trust.
      if (X509_check_issued(c, current) == X509_V_OK) {
        next = c;
        break;
      }
    }
    if (next == nullptr) break;
    chain.push_back(next);
    current = next;
  }
  return chain;
}

// Null also tells the revocation check that an entry is not a certificate, so it can be tried as a
// hash entry.
X509Ptr ParseCertificate(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0 || size > (size_t)LONG_MAX) return nullptr;
  const unsigned char* p = data;
  X509Ptr cert(d2i_X509(nullptr, &p, (long)size));
  // The entry must be exactly one certificate.
  if (cert && p != data + size) cert.reset();
  return cert;
}

// TRUE when cert chains to anchor (which may be cert itself or any certificate on the
// way), with the untrusted certificates as helpers. Validity periods are not checked.
bool ChainsTo(X509* cert, X509* anchor, STACK_OF(X509)* untrusted, int purpose) {
  StorePtr store(X509_STORE_new());
  // The store takes its own reference, so the caller keeps ownership of the anchor.
  if (!store || X509_STORE_add_cert(store.get(), anchor) != 1) return false;
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted) != 1) return false;
  // Without the partial-chain flag, OpenSSL would insist on reaching a self-signed root even when
  // the anchor is an intermediate or the signer itself.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  return X509_verify_cert(ctx.get()) == 1;
}

std::vector<uint8_t> Der(X509* cert) {
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer, which has to be released after the
  // copy. An encoding failure gives an empty vector.
  int n = i2d_X509(cert, &der);
  if (n <= 0) return {};
  std::vector<uint8_t> out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// Hashes only the to-be-signed part of the certificate, leaving out its signature. Any failure
// gives an empty vector, which cannot match a hash of the expected size.
std::vector<uint8_t> TbsHash(X509* cert, const EVP_MD* md) {
  unsigned char* der = nullptr;
  int n = i2d_re_X509_tbs(cert, &der);
  if (n <= 0) return {};
  std::vector<uint8_t> out(EVP_MD_get_size(md));
  unsigned int len = 0;
  bool ok = EVP_Digest(der, (size_t)n, out.data(), &len, md, nullptr) == 1;
  OPENSSL_free(der);
  if (!ok) return {};
  out.resize(len);
  return out;
}

std::optional<uint64_t> Seconds(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  // The fields are read as UTC, so the host's time zone has no effect. Results at or before the
  // epoch are refused, so a returned value is positive: 00:01:40 on 1 January 1970 gives 100.
  time_t s = timegm(&tm);
  if (s <= 0) return std::nullopt;
  return (uint64_t)s;
}

// RFC 3161 token over the signer's signature value, verified through the dbt anchor.
std::optional<uint64_t> VerifyRfc3161(const Authenticode& a, const ASN1_TYPE* value, X509* anchor) {
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return std::nullopt;
  const unsigned char* p = value->value.sequence->data;
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
  if (!token) return std::nullopt;
  TsCtxPtr ctx(TS_VERIFY_CTX_new());
  // Held as a raw pointer because ownership passes to ctx below; the exit before that point has to
  // free it by hand.
  X509_STORE* store = X509_STORE_new();
  if (!ctx || store == nullptr) {
    X509_STORE_free(store);
    return std::nullopt;
  }
  X509_STORE_add_cert(store, anchor);
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  TS_VERIFY_CTX_set_store(ctx.get(), store);  // owned by ctx from here
  // The timestamp must cover the signer's signature value, not the image or its digest. This ties
  // the token to this one signature.
  const ASN1_OCTET_STRING* signature = a.signer_info->enc_digest;
  BIO* data = BIO_new_mem_buf(signature->data, signature->length);
  if (data == nullptr) return std::nullopt;
  TS_VERIFY_CTX_set_data(ctx.get(), data);  // owned by ctx
  // Asks for the token's version, its signature with the chain to the store, and a comparison of
  // its imprint with a hash of the data set above.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
  if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) return std::nullopt;
  // The time is read only after verification has succeeded, so an unverified token cannot supply
  // one.
  TstPtr tst(PKCS7_to_TS_TST_INFO(token.get()));
  if (!tst) return std::nullopt;
  return Seconds(TS_TST_INFO_get_time(tst.get()));
}

// Authenticode countersignature: a signer info over the signer's signature value, by a
// certificate of the signature that chains to the dbt anchor.
std::optional<uint64_t> VerifyCountersignature(const Authenticode& a, const ASN1_TYPE* value, X509* anchor) {
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return std::nullopt;
  const unsigned char* p = value->value.sequence->data;
  SignerInfoPtr cs(d2i_PKCS7_SIGNER_INFO(nullptr, &p, value->value.sequence->length));
  if (!cs || cs->issuer_and_serial == nullptr || cs->digest_alg == nullptr) return std::nullopt;
  STACK_OF(X509)* certs = a.p7->d.sign->cert;
  if (certs == nullptr) return std::nullopt;
  // The countersigner's certificate must be embedded in the main signature; the countersignature
  // itself only names it by issuer and serial number.
  X509* tsa = X509_find_by_issuer_and_serial(certs, cs->issuer_and_serial->issuer, cs->issuer_and_serial->serial);
  if (tsa == nullptr) return std::nullopt;
  const EVP_MD* md = EVP_get_digestbyobj(cs->digest_alg->algorithm);
  if (md == nullptr) return std::nullopt;
  // The signed attributes carry a hash of the countersigned data. Comparing it with a fresh hash
  // of the signer's signature value shows that the countersignature belongs to this signature.
  ASN1_OCTET_STRING* message_digest = PKCS7_digest_from_attributes(cs->auth_attr);
  if (message_digest == nullptr) return std::nullopt;
  unsigned char expect[EVP_MAX_MD_SIZE];
  unsigned int expect_len = 0;
  const ASN1_OCTET_STRING* signature = a.signer_info->enc_digest;
  if (EVP_Digest(signature->data, (size_t)signature->length, expect, &expect_len, md, nullptr) != 1) {
    return std::nullopt;
  }
  if ((unsigned)message_digest->length != expect_len || std::memcmp(message_digest->data, expect, expect_len) != 0) {
    return std::nullopt;
  }
  unsigned char* attrs = nullptr;
  // The signature covers the attributes encoded as a plain SET, while inside the signer info they
  // carry a different tag. They are therefore encoded again with the template meant for
  // verification.
  int attrs_len = ASN1_item_i2d((ASN1_VALUE*)cs->auth_attr, &attrs, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (attrs_len <= 0) return std::nullopt;
  MdCtxPtr mctx(EVP_MD_CTX_new());
  bool ok = mctx && EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, X509_get0_pubkey(tsa)) == 1 &&
            EVP_DigestVerify(mctx.get(), cs->enc_digest->data, (size_t)cs->enc_digest->length, attrs,
                             (size_t)attrs_len) == 1;
  // Freed before the result is examined, so that both outcomes release the buffer.
  OPENSSL_free(attrs);
  if (!ok || !ChainsTo(tsa, anchor, certs, X509_PURPOSE_ANY)) return std::nullopt;
  // The time comes from the signed attributes, so the signature just verified covers it.
  ASN1_TYPE* when = PKCS7_get_signed_attribute(cs.get(), NID_pkcs9_signingTime);
  if (when == nullptr || (when->type != V_ASN1_UTCTIME && when->type != V_ASN1_GENERALIZEDTIME)) {
    return std::nullopt;
  }
  // Both time types are pointers in the same union, and the conversion reads the kind from the
  // string's own type, so one member serves for both.
  return Seconds(when->value.utctime);
}

}  // namespace

// Hashes the regions in order as one message, so "ab" followed by "c" gives the digest of "abc".
// No regions give the digest of the empty message, while an empty vector means failure or an
// unknown algorithm.
std::vector<uint8_t> HashWith(const EFI_GUID& algorithm, const std::vector<std::pair<const void*, size_t>>& regions) {
  const EVP_MD* md = DigestFor(algorithm);
  if (md == nullptr) return {};
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
  for (const auto& [p, n] : regions) {
    // Skipping empty regions means that a null pointer with length zero never reaches OpenSSL.
    if (n != 0 && EVP_DigestUpdate(ctx.get(), p, n) != 1) return {};
  }
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &len) != 1) return {};
  // The buffer starts at OpenSSL's largest digest size and is cut to the real one, for example 32
  // bytes for SHA-256.
  out.resize(len);
  return out;
}

// Computes several digests in one pass over the data, returned in the order of the algorithms. It
// is all or nothing: one unknown or null algorithm, or one failing step, gives an empty result.
std::vector<std::vector<uint8_t>> HashWithEach(const std::vector<const EFI_GUID*>& algorithms,
                                               const std::vector<std::pair<const void*, size_t>>& regions) {
  std::vector<MdCtxPtr> contexts;
  for (const EFI_GUID* algorithm : algorithms) {
    const EVP_MD* md = algorithm != nullptr ? DigestFor(*algorithm) : nullptr;
    if (md == nullptr) return {};
    contexts.emplace_back(EVP_MD_CTX_new());
    if (!contexts.back() || EVP_DigestInit_ex(contexts.back().get(), md, nullptr) != 1) return {};
  }
  // Each piece of the data is fed to every context while it is still in the cache.
  constexpr size_t kPiece = 64 * 1024;
  for (const auto& [p, n] : regions) {
    const auto* bytes = static_cast<const uint8_t*>(p);
    for (size_t at = 0; at < n; at += kPiece) {
      // The last piece may be shorter: 150000 bytes are fed as 65536, 65536 and 18928.
      const size_t piece = std::min(kPiece, n - at);
      for (auto& ctx : contexts) {
        if (EVP_DigestUpdate(ctx.get(), bytes + at, piece) != 1) return {};
      }
    }
  }
  std::vector<std::vector<uint8_t>> out;
  for (auto& ctx : contexts) {
    out.emplace_back(EVP_MAX_MD_SIZE);
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.back().data(), &len) != 1) return {};
    out.back().resize(len);
  }
  return out;
}

CryptoService::CryptoService(Platform& platform) : platform_(platform) {
  // The protocols and their self pointers refer to members of this object, so it must keep its
  // address while they are installed. The hash-set protocol also carries a pointer to the main
  // one.
  instance_.protocol = {Reserved, Pkcs7Service, HashRegions};
  instance_.self = this;
  hash_set_.protocol = {&instance_.protocol, HashSetRegions};
  hash_set_.self = this;
}

CryptoService::~CryptoService() = default;

EFI_HANDLE CryptoService::Install() {
  // A repeated call returns the existing handle without installing again. The first installation
  // fills in handle_, and the second then adds its protocol to the same handle.
  if (handle_ == nullptr) {
    platform_.Protocols().InstallProtocolInterface(&handle_, &gCryptoServicesProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &instance_.protocol);
    platform_.Protocols().InstallProtocolInterface(&handle_, &gCryptoHashSetProtocolGuid, EFI_NATIVE_INTERFACE,
                                                   &hash_set_.protocol);
  }
  return handle_;
}

EFI_STATUS EFIAPI CryptoService::Reserved(CRYPTO_SERVICES_PROTOCOL*) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI CryptoService::HashRegions(CRYPTO_SERVICES_PROTOCOL* This, const EFI_GUID* HashAlgorithm,
                                             UINTN RegionCount, VOID** RegionPointers, UINTN* RegionLengths,
                                             UINT8* Digest) {
  auto* self = reinterpret_cast<Instance*>(This)->self;
  // Counted before the arguments are checked, so rejected calls are included.
  self->hash_calls_++;
  if (HashAlgorithm == nullptr || Digest == nullptr || (RegionCount != 0 && (!RegionPointers || !RegionLengths))) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<std::pair<const void*, size_t>> regions;
  for (UINTN i = 0; i < RegionCount; ++i) {
    // A null region is accepted only with length zero.
    if (RegionPointers[i] == nullptr && RegionLengths[i] != 0) return EFI_INVALID_PARAMETER;
    regions.emplace_back(RegionPointers[i], RegionLengths[i]);
  }
  auto digest = HashWith(*HashAlgorithm, regions);
  // Digest is written only on success and must have room for the chosen algorithm, for example 64
  // bytes for SHA-512; its size is not passed in.
  if (digest.empty()) return EFI_UNSUPPORTED;
  std::memcpy(Digest, digest.data(), digest.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CryptoService::HashSetRegions(CRYPTO_HASH_SET_PROTOCOL* This, UINTN AlgorithmCount,
                                                const EFI_GUID* const* HashAlgorithms, UINTN RegionCount,
                                                VOID** RegionPointers, UINTN* RegionLengths, UINT8* const* Digests) {
  auto* self = reinterpret_cast<HashSetInstance*>(This)->self;
  // A call for several digests raises the general counter by one, whatever the number of
  // algorithms, and the hash-set counter as well.
  self->hash_calls_++;
  self->hash_set_calls_++;
  if (AlgorithmCount == 0 || HashAlgorithms == nullptr || Digests == nullptr ||
      (RegionCount != 0 && (!RegionPointers || !RegionLengths))) {
    return EFI_INVALID_PARAMETER;
  }
  std::vector<const EFI_GUID*> algorithms(HashAlgorithms, HashAlgorithms + AlgorithmCount);
  for (UINTN i = 0; i < AlgorithmCount; ++i) {
    // A null output is an invalid parameter, whereas a null algorithm pointer makes HashWithEach
    // fail and ends as EFI_UNSUPPORTED.
    if (Digests[i] == nullptr) return EFI_INVALID_PARAMETER;
  }
  std::vector<std::pair<const void*, size_t>> regions;
  for (UINTN i = 0; i < RegionCount; ++i) {
    if (RegionPointers[i] == nullptr && RegionLengths[i] != 0) return EFI_INVALID_PARAMETER;
    regions.emplace_back(RegionPointers[i], RegionLengths[i]);
  }
  auto digests = HashWithEach(algorithms, regions);
  // The count is at least one here, so the empty result of a failure can never match it. No output
  // buffer has been touched by then.
  if (digests.size() != AlgorithmCount) return EFI_UNSUPPORTED;
  for (UINTN i = 0; i < AlgorithmCount; ++i) std::memcpy(Digests[i], digests[i].data(), digests[i].size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI CryptoService::Pkcs7Service(CRYPTO_SERVICES_PROTOCOL* This, UINT8* SignedData,
                                              UINTN SignedDataSize, UINT8* CertData, UINTN CertSize, VOID** InOut,
                                              UINTN* InOutSize, UINT8 Operation, UINT32 Argument) {
  auto* self = reinterpret_cast<Instance*>(This)->self;
  // The bound protects the counter array; an operation beyond it goes uncounted but is still
  // passed on.
  if (Operation < self->pkcs7_calls_.size()) self->pkcs7_calls_[Operation]++;
  return self->Pkcs7(SignedData, SignedDataSize, CertData, CertSize, InOut, InOutSize, Operation);
}

EFI_STATUS CryptoService::CertificateList(const std::vector<std::vector<uint8_t>>& certs, VOID** in_out,
                                          UINTN* in_out_size) {
  // The list stores its count in one byte, so certificates after the 255th are left out.
  const size_t count = std::min<size_t>(certs.size(), 255);
  const size_t size = CRYPTO_CERT_LIST_HEADER_SIZE + count * sizeof(CRYPTO_CERT_LIST_ENTRY);
  VOID* list = nullptr;
  if (EFI_ERROR(platform_.BootServices()->AllocatePool(EfiBootServicesData, size, &list)) || list == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto* bytes = static_cast<uint8_t*>(list);
  bytes[0] = (uint8_t)count;
  for (size_t i = 0; i < count; ++i) {
    // The entries carry raw addresses of the certificate bytes. Each copy has its own heap object,
    // so those addresses stay good while held_ grows.
    held_.push_back(std::make_unique<std::vector<uint8_t>>(certs[i]));
    CRYPTO_CERT_LIST_ENTRY e{(UINT32)held_.back()->size(), (UINT64)(uintptr_t)held_.back()->data()};
    // Copied bytewise so that an entry needs no particular alignment after the header.
    std::memcpy(bytes + CRYPTO_CERT_LIST_HEADER_SIZE + i * sizeof e, &e, sizeof e);
  }
  *in_out = list;
  *in_out_size = size;
  return EFI_SUCCESS;
}

EFI_STATUS CryptoService::Pkcs7(const UINT8* signed_data, size_t signed_size, const UINT8* cert, size_t cert_size,
                                VOID** in_out, UINTN* in_out_size, UINT8 operation) {
  // Handled before parsing because it needs no signature. It frees the certificate bytes behind
  // all lists handed out so far, so their entries must not be followed afterwards.
  if (operation == CRYPTO_PKCS7_OP_FINISH_SIGNATURE) {
    held_.clear();
    return EFI_SUCCESS;
  }
  auto a = ParseAuthenticode(signed_data, signed_size);
  if (!a) return EFI_SECURITY_VIOLATION;

  switch (operation) {
    case CRYPTO_PKCS7_OP_DIGEST_ALGORITHM: {
      // The caller supplies the byte that receives the index: in_out points to the buffer's
      // address, and no memory is allocated.
      if (in_out == nullptr || *in_out == nullptr) return EFI_INVALID_PARAMETER;
      uint8_t index;
      switch (a->digest_nid) {
        case NID_sha1: index = CRYPTO_DIGEST_SHA1; break;
        case NID_sha256: index = CRYPTO_DIGEST_SHA256; break;
        case NID_sha384: index = CRYPTO_DIGEST_SHA384; break;
        case NID_sha512: index = CRYPTO_DIGEST_SHA512; break;
        default: return EFI_UNSUPPORTED;
      }
      *static_cast<uint8_t*>(*in_out) = index;
      return EFI_SUCCESS;
    }

    case CRYPTO_PKCS7_OP_VERIFY_DB: {
      if (in_out == nullptr || *in_out == nullptr || in_out_size == nullptr) return EFI_INVALID_PARAMETER;
      if (a->signer == nullptr) return EFI_SECURITY_VIOLATION;
      // Compares the caller's image digest with the signed one. The check is needed because the
      // signature below covers only the indirect data, not the image itself.
      if (a->digest.size() != *in_out_size || std::memcmp(a->digest.data(), *in_out, *in_out_size) != 0) {
        return EFI_SECURITY_VIOLATION;
      }
      X509Ptr anchor = ParseCertificate(cert, cert_size);
      if (!anchor) return EFI_SECURITY_VIOLATION;
      // PKCS7_verify fails on a digest algorithm it cannot set up, but on that path
      // OpenSSL 3.0 leaks the copy it makes of a memory BIO; such a signature is
      // refused here before it gets there.
      if (!DigestAlgorithmsKnown(a->p7.get())) return EFI_SECURITY_VIOLATION;
      // The BIO reads the octets in place, so the parsed signature has to outlive it.
      BioPtr content(BIO_new_mem_buf(a->content, (int)a->content_size));
      if (!content) return EFI_OUT_OF_RESOURCES;
      // The signature over the indirect data (the signer's chain is checked below,
      // against the db certificate only).
      if (PKCS7_verify(a->p7.get(), nullptr, nullptr, content.get(), nullptr, PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
        return EFI_SECURITY_VIOLATION;
      }
      if (!ChainsTo(a->signer, anchor.get(), a->p7->d.sign->cert, X509_PURPOSE_ANY)) return EFI_SECURITY_VIOLATION;
      return EFI_SUCCESS;
    }

    case CRYPTO_PKCS7_OP_CHECK_DBX: {
      // Success means that the entry revokes the signature, and EFI_NOT_FOUND that it does not
      // match.
      auto chain = SignerChain(*a);
      if (chain.empty()) return EFI_NOT_FOUND;
      if (X509Ptr revoked = ParseCertificate(cert, cert_size)) {
        for (X509* c : chain) {
          if (X509_cmp(c, revoked.get()) == 0) return EFI_SUCCESS;
          EVP_PKEY* key = X509_get0_pubkey(revoked.get());
          // Finds a revoked issuer that is not embedded in the signature. Matching names are not
          // enough for that, so the certificate's signature is also verified with the revoked key.
          if (key != nullptr && X509_check_issued(revoked.get(), c) == X509_V_OK && X509_verify(c, key) == 1) {
            return EFI_SUCCESS;
          }
        }
        return EFI_NOT_FOUND;
      }
      const EVP_MD* md = nullptr;
      size_t hash_size = 0;
      // An entry that is no certificate is recognised by its exact size alone. The hash is
      // compared from the start of the entry, and the rest of it is not evaluated.
      if (cert_size == sizeof(EFI_CERT_X509_SHA256)) {
        md = EVP_sha256(), hash_size = SHA256_DIGEST_SIZE;
      } else if (cert_size == sizeof(EFI_CERT_X509_SHA384)) {
        md = EVP_sha384(), hash_size = SHA384_DIGEST_SIZE;
      } else if (cert_size == sizeof(EFI_CERT_X509_SHA512)) {
        md = EVP_sha512(), hash_size = SHA512_DIGEST_SIZE;
      } else {
        return EFI_NOT_FOUND;
      }
      for (X509* c : chain) {
        auto h = TbsHash(c, md);
        if (h.size() == hash_size && std::memcmp(h.data(), cert, hash_size) == 0) return EFI_SUCCESS;
      }
      return EFI_NOT_FOUND;
    }

    case CRYPTO_PKCS7_OP_VERIFY_DBT: {
      if (in_out_size == nullptr) return EFI_INVALID_PARAMETER;
      X509Ptr anchor = ParseCertificate(cert, cert_size);
      if (!anchor) return EFI_NOT_FOUND;
      // Timestamps are attached after signing, so they sit among the unauthenticated attributes
      // and each must prove itself. Attributes are tried in order, and one that fails does not
      // stop the search.
      STACK_OF(X509_ATTRIBUTE)* attrs = a->signer_info->unauth_attr;
      for (int i = 0; attrs != nullptr && i < sk_X509_ATTRIBUTE_num(attrs); ++i) {
        X509_ATTRIBUTE* attr = sk_X509_ATTRIBUTE_value(attrs, i);
        const ASN1_OBJECT* obj = X509_ATTRIBUTE_get0_object(attr);
        std::optional<uint64_t> when;
        if (ObjectIs(obj, kRfc3161TimestampOid)) {
          when = VerifyRfc3161(*a, X509_ATTRIBUTE_get0_type(attr, 0), anchor.get());
        } else if (OBJ_obj2nid(obj) == NID_pkcs9_countersignature) {
          when = VerifyCountersignature(*a, X509_ATTRIBUTE_get0_type(attr, 0), anchor.get());
        }
        // The first verified time wins and is returned through the size argument, as seconds since
        // 1970.
        if (when && *when > 0) {
          *in_out_size = (UINTN)*when;
          return EFI_SUCCESS;
        }
      }
      return EFI_NOT_FOUND;
    }

    case CRYPTO_PKCS7_OP_CHAINED_CERTS:
    case CRYPTO_PKCS7_OP_UNCHAINED_CERTS: {
      if (in_out == nullptr || in_out_size == nullptr) return EFI_INVALID_PARAMETER;
      auto chain = SignerChain(*a);
      std::vector<std::vector<uint8_t>> out;
      // Splits the embedded certificates in two: with A, B and X embedded and A issued by B, the
      // chained list is A, B and the unchained one is X. Comparing pointers is enough because both
      // sides come from the same parsed signature.
      if (operation == CRYPTO_PKCS7_OP_CHAINED_CERTS) {
        for (X509* c : chain) out.push_back(Der(c));
      } else {
        STACK_OF(X509)* certs = a->p7->d.sign->cert;
        for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
          X509* c = sk_X509_value(certs, i);
          if (std::find(chain.begin(), chain.end(), c) == chain.end()) out.push_back(Der(c));
        }
      }
      // An empty result clears both outputs, so the caller has nothing to free.
      if (out.empty()) {
        *in_out = nullptr;
        *in_out_size = 0;
        return EFI_NOT_FOUND;
      }
      return CertificateList(out, in_out, in_out_size);
    }
  }
  // An unknown operation gets here only with a well-formed signature; otherwise the parse above
  // has already returned EFI_SECURITY_VIOLATION.
  return EFI_UNSUPPORTED;
}

}  // namespace sim
