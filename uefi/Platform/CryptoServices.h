// CryptoServicesProtocol: the platform's crypto service. It does the PKCS#7 and hash
// work of image verification; every member takes the interface pointer first.
#pragma once

#include "uefi/Base.h"

inline constexpr EFI_GUID gCryptoServicesProtocolGuid = {0x5F87BA17, 0x957D, 0x433D, {0x9E, 0x15, 0xC0, 0xE7, 0xC8, 0x79, 0x88, 0x99}};

// Pkcs7Service operations (Operation argument) and the Argument each is called with.
#define CRYPTO_PKCS7_OP_FINISH_SIGNATURE 0  // Argument 0; after each processed signature
#define CRYPTO_PKCS7_OP_VERIFY_DB 1        // Argument 3; CertData = one "db" entry
#define CRYPTO_PKCS7_OP_DIGEST_ALGORITHM 6  // Argument 1; *InOut points to one byte (below)
#define CRYPTO_PKCS7_OP_CHECK_DBX 12       // Argument 3; CertData = one "dbx" entry
#define CRYPTO_PKCS7_OP_VERIFY_DBT 16      // Argument 3; CertData = one "dbt" entry
#define CRYPTO_PKCS7_OP_CHAINED_CERTS 17    // Argument 3; the signer's certificate chain
#define CRYPTO_PKCS7_OP_UNCHAINED_CERTS 18  // Argument 3; the certificates outside that chain

#define CRYPTO_PKCS7_ARGUMENT_DIGEST_ALGORITHM 1
#define CRYPTO_PKCS7_ARGUMENT_DEFAULT 3

// Digest algorithm byte returned by CRYPTO_PKCS7_OP_DIGEST_ALGORITHM.
#define CRYPTO_DIGEST_SHA1 0
#define CRYPTO_DIGEST_SHA256 1
#define CRYPTO_DIGEST_SHA384 2
#define CRYPTO_DIGEST_SHA512 3

struct CRYPTO_SERVICES_PROTOCOL;

// Member 0; not called by this platform's drivers.
typedef EFI_STATUS(EFIAPI* CRYPTO_SERVICES_RESERVED)(CRYPTO_SERVICES_PROTOCOL* This);

// SignedData is the PKCS#7 blob of one image signature. For the database operations
// (1, 12, 16) *InOut points to the image digest and *InOutSize holds its size; success
// means the entry matches, and operation 16 then leaves the signing time (seconds since
// 1970-01-01) in *InOutSize. The certificate-list operations (17, 18) allocate a certificate list
// (CRYPTO_CERT_LIST_ENTRY) from pool into *InOut, its size into *InOutSize; the caller
// frees the list but not the certificates it points to.
typedef EFI_STATUS(EFIAPI* CRYPTO_SERVICES_PKCS7)(CRYPTO_SERVICES_PROTOCOL* This, UINT8* SignedData,
                                                  UINTN SignedDataSize, UINT8* CertData, UINTN CertSize,
                                                  VOID** InOut, UINTN* InOutSize, UINT8 Operation,
                                                  UINT32 Argument);

// Digest of the concatenation of the regions, in list order, with the algorithm named
// by an EFI_HASH_ALGORITHM_*_GUID (uefi/ImageAuthentication.h); Digest receives 20, 32,
// 48 or 64 bytes.
typedef EFI_STATUS(EFIAPI* CRYPTO_SERVICES_HASH_REGIONS)(CRYPTO_SERVICES_PROTOCOL* This,
                                                         const EFI_GUID* HashAlgorithm, UINTN RegionCount,
                                                         VOID** RegionPointers, UINTN* RegionLengths,
                                                         UINT8* Digest);

struct CRYPTO_SERVICES_PROTOCOL {
  CRYPTO_SERVICES_RESERVED Reserved;
  CRYPTO_SERVICES_PKCS7 Pkcs7Service;
  CRYPTO_SERVICES_HASH_REGIONS HashRegions;
};
static_assert(EFI_OFFSET_OF(CRYPTO_SERVICES_PROTOCOL, Pkcs7Service) == 8);
static_assert(EFI_OFFSET_OF(CRYPTO_SERVICES_PROTOCOL, HashRegions) == 16);
static_assert(sizeof(CRYPTO_SERVICES_PROTOCOL) == 24);

// CryptoHashSetProtocol: an optional companion of CryptoServicesProtocol, installed by
// the same producer, that hashes one region list with several algorithms in a single
// pass over the data. Services names the CryptoServicesProtocol interface it belongs
// to; a consumer uses the companion only together with that interface and falls back
// to HashRegions of CryptoServicesProtocol, one algorithm per call, without it.
inline constexpr EFI_GUID gCryptoHashSetProtocolGuid = {0x3C1F6E42, 0x8B0D, 0x4A57, {0xA1, 0x6E, 0x52, 0xD9, 0x0B, 0x7C, 0x34, 0xE8}};

struct CRYPTO_HASH_SET_PROTOCOL;

// The digests of the concatenation of the regions, in list order, with each of the
// AlgorithmCount algorithms named by an EFI_HASH_ALGORITHM_*_GUID; Digests[i] receives
// the 20, 32, 48 or 64 bytes of HashAlgorithms[i]. An error means no digest was written
// that can be relied on.
typedef EFI_STATUS(EFIAPI* CRYPTO_HASH_SET_HASH_REGIONS)(CRYPTO_HASH_SET_PROTOCOL* This, UINTN AlgorithmCount,
                                                         const EFI_GUID* const* HashAlgorithms, UINTN RegionCount,
                                                         VOID** RegionPointers, UINTN* RegionLengths,
                                                         UINT8* const* Digests);

struct CRYPTO_HASH_SET_PROTOCOL {
  CRYPTO_SERVICES_PROTOCOL* Services;
  CRYPTO_HASH_SET_HASH_REGIONS HashRegions;
};
static_assert(EFI_OFFSET_OF(CRYPTO_HASH_SET_PROTOCOL, HashRegions) == 8);
static_assert(sizeof(CRYPTO_HASH_SET_PROTOCOL) == 16);

#pragma pack(push, 1)

// A certificate list: one count byte, then that many packed entries, each naming one
// DER certificate by size and address.
struct CRYPTO_CERT_LIST_ENTRY {
  UINT32 CertSize;
  UINT64 Certificate;  // address of the DER certificate
};
static_assert(sizeof(CRYPTO_CERT_LIST_ENTRY) == 12);

#pragma pack(pop)

#define CRYPTO_CERT_LIST_HEADER_SIZE 1
