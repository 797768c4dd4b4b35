// The Secure Boot gate of ImageSecurityDriver: the long-lived verification services, the
// context one verification works on, the Authenticode image hash, the signature
// database lookups and the image execution information records. VerifyImage
// (VerifyImage.cpp) drives them as a sequence of stages over one context.
#pragma once

#include "security/SecurityDriver.h"
#include "support/ByteView.h"
#include "uefi/ImageAuthentication.h"
#include "uefi/Platform/AuthorizingDbEntry.h"
#include "uefi/Platform/CryptoServices.h"

// HashAlgorithmIndex values; 4 means no digest has been chosen.
#define HASHALG_SHA1 0U
#define HASHALG_SHA256 1U
#define HASHALG_SHA384 2U
#define HASHALG_SHA512 3U
#define HASHALG_NONE 4U

#define MAX_DIGEST_SIZE 64U
#define HASH_ALGORITHM_COUNT 4U
// Regions of one Authenticode hash: three header pieces, the sections, trailing data.
#define MAX_HASH_REGIONS 28U

// One bit per HashAlgorithmIndex, for sets of digests.
#define DIGEST_BIT(Index) (1U << (Index))
#define IMAGE_HASH_DIGESTS (DIGEST_BIT(HASHALG_SHA256) | DIGEST_BIT(HASHALG_SHA384) | DIGEST_BIT(HASHALG_SHA512))

// The regions the Authenticode hash covers, in hash order: pointers into the image.
struct HASH_REGION_LIST {
  VOID* Pointers[MAX_HASH_REGIONS];
  UINTN Lengths[MAX_HASH_REGIONS];
  UINTN Count;
};

// What outlives a verification: SecureBoot and Crypto are refreshed each time the
// verification-ready protocol appears; AuditMode is read afresh by every verification
// and kept as the last one read it.
struct VERIFICATION_SERVICES {
  UINT8 SecureBoot;
  UINT8 AuditMode;
  CRYPTO_SERVICES_PROTOCOL* Crypto;
  // The hash-set companion of Crypto; NULL when its producer offers none.
  CRYPTO_HASH_SET_PROTOCOL* HashSet;
  // Host tests only: compute every image digest a verification may compare, as if
  // every database held hash lists of every algorithm. Never set in firmware.
  BOOLEAN ForceEveryDigest;
};

extern constinit VERIFICATION_SERVICES gVerificationServices;

// Everything one verification shares between its stages; it lives on the stack of the
// call and starts zeroed. AuthorizingEntry names the db entry that verified a signature
// of the image under test.
struct VERIFY_CONTEXT {
  // The crypto service this call uses (and its hash-set companion, if any), and
  // whether audit mode is on for it.
  CRYPTO_SERVICES_PROTOCOL* Crypto;
  CRYPTO_HASH_SET_PROTOCOL* HashSet;
  BOOLEAN Audit;
  BOOLEAN ForceEveryDigest;

  // The image under test (untrusted), and where its NT headers start.
  ByteView Image;
  UINT32 PeHeaderOffset;
  BOOLEAN HaveNtHeaders;

  // The digest state.
  UINT8 Digest[MAX_DIGEST_SIZE];
  UINTN DigestSize;
  EFI_GUID DigestCertType;
  UINT32 HashAlgorithmIndex;
  // TRUE only while Digest holds the image digest for HashAlgorithmIndex: a failed
  // hash leaves the index set but the digest zero, and that digest must never be
  // compared with dbx as if it were the image's.
  BOOLEAN DigestValid;
  // TRUE while the image-hash checks have chosen HashAlgorithmIndex (size and type are
  // set) but its digest has not been computed: it is computed only when something reads
  // it. DigestFailed: such a digest could not be computed when it was read.
  BOOLEAN DigestDeferred;
  BOOLEAN DigestFailed;
  BOOLEAN ImageHashStage;

  // Every digest computed in this call, by HashAlgorithmIndex, and the regions they
  // cover (collected once). HashListKinds: the image-hash digests db and dbx hold lists
  // of, once looked up.
  UINT8 Digests[HASH_ALGORITHM_COUNT][MAX_DIGEST_SIZE];
  UINT32 DigestsComputed;
  HASH_REGION_LIST Regions;
  BOOLEAN RegionsKnown;
  UINT32 HashListKinds;
  BOOLEAN HashListKindsKnown;
  // Seconds since 1970-01-01 of the last trusted timestamp; 0 when there is none.
  UINT64 SigningTime;
  AUTHORIZING_DB_ENTRY_TABLE AuthorizingEntry;

  // The verdict so far, and what a refusal records.
  UINT32 Action;
  EFI_STATUS Verdict;
  const EFI_DEVICE_PATH_PROTOCOL* File;
  CHAR16* Name;
  EFI_SIGNATURE_LIST* Pending;
  UINTN PendingSize;
};

// Starts a verification of the image at File: an empty context with no digest chosen,
// no action taken and access denied.
VOID ResetVerifyContext(VERIFY_CONTEXT& Ctx, const EFI_DEVICE_PATH_PROTOCOL* File);

// ---- PE headers of the image under test (AuthenticodeHash.cpp) ------------------------

// Offsets, from the NT headers, of the two fields whose place depends on the optional
// header format.
struct PE_HEADER_LAYOUT {
  UINT32 NumberOfRvaAndSizes;
  UINT32 SecurityEntry;  // the security directory entry
};

// The PE32 layout when Magic is the PE32 magic and Machine is not IA64 (IA64 images
// carry PE32+ headers whatever their magic says), the PE32+ layout for the PE32+ magic.
// FALSE, with the PE32+ layout in *Layout, for any other magic. The caller has checked
// that the NT headers lie inside the image.
BOOLEAN PeHeaderLayoutOf(const VERIFY_CONTEXT& Ctx, PE_HEADER_LAYOUT* Layout);

// ---- Authenticode image hash (AuthenticodeHash.cpp) -----------------------------------

// TRUE when Digest holds the image's Authenticode digest with algorithm Index. The
// first digest a call computes is computed together with every other digest the
// verification is expected to read (one pass over the image, through the hash-set
// companion when there is one); later requests take them from Digests.
BOOLEAN HashImage(VERIFY_CONTEXT& Ctx, UINT32 HashAlgorithmIndex);
// Chooses algorithm Index for the image-hash checks without computing the digest yet
// (unless every digest is forced); FALSE when the image cannot be hashed at all, as
// HashImage would fail.
BOOLEAN SelectImageDigest(VERIFY_CONTEXT& Ctx, UINT32 HashAlgorithmIndex);
// Computes a chosen digest that is still deferred; FALSE, with DigestFailed set, when
// it cannot be computed. TRUE when Digest already holds the digest.
BOOLEAN EnsureDigest(VERIFY_CONTEXT& Ctx);
// Hashes the image with the digest algorithm of this signature.
EFI_STATUS HashImageForSignature(VERIFY_CONTEXT& Ctx, UINT8* SignedData, UINTN SignedDataSize);

// ---- Signature databases (SignatureDatabase.cpp) --------------------------------------

// *Data is NULL on entry; the caller frees the returned buffer.
EFI_STATUS ReadVariableAllocated(const CHAR16* Name, const EFI_GUID* Guid, UINTN* DataSize, VOID** Data);
// Computes a deferred digest when a list of its kind is reached (FALSE, with
// DigestFailed set, if that fails).
BOOLEAN IsImageHashInDatabase(VERIFY_CONTEXT& Ctx, const CHAR16* VariableName);
// DIGEST_BITs of the image-hash digests whose lookups in dbx and db can read them: a
// list of that type in either, and SHA-256 (the digest a refusal then records) when
// dbx lists every image because it cannot be read or walked.
UINT32 ImageHashListKinds(VERIFY_CONTEXT& Ctx);
BOOLEAN IsSignedDataInDatabase(VERIFY_CONTEXT& Ctx, UINT8* SignedData, UINTN SignedDataSize,
                               const CHAR16* VariableName, UINT8 Operation);
EFI_STATUS EfiTimeToSeconds(const EFI_TIME* Time, UINT64* Seconds);

// ---- Image execution information (ExecutionInfo.cpp) ----------------------------------

VOID AddImageExecutionInfo(UINT32 Action, const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                           const EFI_SIGNATURE_LIST* Signature, UINTN SignatureSize);
EFI_STATUS CreateSignatureList(const VOID* Data, UINTN DataSize, const EFI_GUID* Type, EFI_SIGNATURE_LIST** List,
                               UINTN* ListSize);
VOID RecordCertificateList(const UINT8* List, UINTN ListSize, UINT32 Action, const CHAR16* Name,
                           const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
