// The Secure Boot gate of ImageSecurityDriver: the state one verification works on,
// the Authenticode image hash, the signature database lookups and the image execution
// information records. VerifyImage (VerifyImage.cpp) drives them.
#pragma once

#include "security/SecurityDriver.h"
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
// Regions of one Authenticode hash: three header pieces, the sections, trailing data.
#define MAX_HASH_REGIONS 28U

// Everything one verification shares between its steps. The image fields and the
// digest state belong to the call in progress; SecureBoot and Crypto are refreshed each
// time the verification-ready protocol appears; AuthorizingEntry names the db entry
// that verified a signature of the image under test.
struct VERIFICATION_STATE {
  UINT8 SecureBoot;
  UINT8 AuditMode;
  CRYPTO_SERVICES_PROTOCOL* Crypto;
  UINT8* ImageBase;
  UINTN ImageSize;
  UINT32 PeHeaderOffset;
  UINT8* NtHeaders;
  UINT8 Digest[MAX_DIGEST_SIZE];
  UINTN DigestSize;
  EFI_GUID DigestCertType;
  UINT32 HashAlgorithmIndex;
  AUTHORIZING_DB_ENTRY_TABLE AuthorizingEntry;
  // Seconds since 1970-01-01 of the last trusted timestamp; 0 when there is none.
  UINT64 SigningTime;
  // TRUE only while Digest holds the image digest for HashAlgorithmIndex: a failed
  // hash leaves the index set but the digest zero, and that digest must never be
  // compared with dbx as if it were the image's.
  BOOLEAN DigestValid;
};

extern constinit VERIFICATION_STATE gVerification;

// ---- Authenticode image hash (AuthenticodeHash.cpp) -----------------------------------

// TRUE when Digest holds the image's Authenticode digest with algorithm Index.
BOOLEAN HashImage(UINT32 HashAlgorithmIndex);
// Hashes the image with the digest algorithm of this signature.
EFI_STATUS HashImageForSignature(UINT8* SignedData, UINTN SignedDataSize);

// ---- Signature databases (SignatureDatabase.cpp) --------------------------------------

// *Data is NULL on entry; the caller frees the returned buffer.
EFI_STATUS ReadVariableAllocated(const CHAR16* Name, const EFI_GUID* Guid, UINTN* DataSize, VOID** Data);
BOOLEAN IsImageHashInDatabase(const CHAR16* VariableName);
BOOLEAN IsSignedDataInDatabase(UINT8* SignedData, UINTN SignedDataSize, const CHAR16* VariableName,
                               UINT8 Operation);
EFI_STATUS EfiTimeToSeconds(const EFI_TIME* Time, UINT64* Seconds);

// ---- Image execution information (ExecutionInfo.cpp) ----------------------------------

VOID AddImageExecutionInfo(UINT32 Action, const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                           const EFI_SIGNATURE_LIST* Signature, UINTN SignatureSize);
EFI_STATUS CreateSignatureList(const VOID* Data, UINTN DataSize, const EFI_GUID* Type, EFI_SIGNATURE_LIST** List,
                               UINTN* ListSize);
VOID RecordCertificateList(const UINT8* List, UINTN ListSize, UINT32 Action, const CHAR16* Name,
                           const EFI_DEVICE_PATH_PROTOCOL* DevicePath);
