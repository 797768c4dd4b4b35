// Secure Boot data formats (UEFI 2.10): signature databases,
// attribute certificates, hash algorithm identifiers and the image execution
// information table.
#pragma once

#include "uefi/DevicePath.h"

// ---- Signature databases -----------------------------------------------------------

// Namespace of "db", "dbx" and "dbt", and the configuration-table GUID of the image
// execution information table.
inline constexpr EFI_GUID gEfiImageSecurityDatabaseGuid = {0xD719B2CB, 0x3D3A, 0x4596, {0xA3, 0xBC, 0xDA, 0xD0, 0x0E, 0x67, 0x65, 0x6F}};

#define EFI_IMAGE_SECURITY_DATABASE u"db"
#define EFI_IMAGE_SECURITY_DATABASE1 u"dbx"
#define EFI_IMAGE_SECURITY_DATABASE2 u"dbt"
#define EFI_IMAGE_SECURITY_DATABASE3 u"dbr"

// Signature types (EFI_SIGNATURE_LIST.SignatureType).
inline constexpr EFI_GUID gEfiCertSha1Guid = {0x826CA512, 0xCF10, 0x4AC9, {0xB1, 0x87, 0xBE, 0x01, 0x49, 0x66, 0x31, 0xBD}};
inline constexpr EFI_GUID gEfiCertSha224Guid = {0x0B6E5233, 0xA65C, 0x44C9, {0x94, 0x07, 0xD9, 0xAB, 0x83, 0xBF, 0xC8, 0xBD}};
inline constexpr EFI_GUID gEfiCertSha256Guid = {0xC1C41626, 0x504C, 0x4092, {0xAC, 0xA9, 0x41, 0xF9, 0x36, 0x93, 0x43, 0x28}};
inline constexpr EFI_GUID gEfiCertSha384Guid = {0xFF3E5307, 0x9FD0, 0x48C9, {0x85, 0xF1, 0x8A, 0xD5, 0x6C, 0x70, 0x1E, 0x01}};
inline constexpr EFI_GUID gEfiCertSha512Guid = {0x093E0FAE, 0xA6C4, 0x4F50, {0x9F, 0x1B, 0xD4, 0x1E, 0x2B, 0x89, 0xC1, 0x9A}};
inline constexpr EFI_GUID gEfiCertRsa2048Guid = {0x3C5766E8, 0x269C, 0x4E34, {0xAA, 0x14, 0xED, 0x77, 0x6E, 0x85, 0xB3, 0xB6}};
inline constexpr EFI_GUID gEfiCertX509Guid = {0xA5C059A1, 0x94E4, 0x4AA7, {0x87, 0xB5, 0xAB, 0x15, 0x5C, 0x2B, 0xF0, 0x72}};
inline constexpr EFI_GUID gEfiCertX509Sha256Guid = {0x3BD2A492, 0x96C0, 0x4079, {0xB4, 0x20, 0xFC, 0xF9, 0x8E, 0xF1, 0x03, 0xED}};
inline constexpr EFI_GUID gEfiCertX509Sha384Guid = {0x7076876E, 0x80C2, 0x4EE6, {0xAA, 0xD2, 0x28, 0xB3, 0x49, 0xA6, 0x86, 0x5B}};
inline constexpr EFI_GUID gEfiCertX509Sha512Guid = {0x446DBF63, 0x2502, 0x4CDA, {0xBC, 0xFA, 0x24, 0x65, 0xD2, 0xB0, 0xFE, 0x9D}};

// Certificate types of WIN_CERTIFICATE_UEFI_GUID.CertType.
inline constexpr EFI_GUID gEfiCertPkcs7Guid = {0x4AAFD29D, 0x68DF, 0x49EE, {0x8A, 0xA9, 0x34, 0x7D, 0x37, 0x56, 0x65, 0xA7}};
inline constexpr EFI_GUID gEfiCertTypeRsa2048Sha256Guid = {0xA7717414, 0xC616, 0x4977, {0x94, 0x20, 0x84, 0x47, 0x12, 0xA7, 0x35, 0xBF}};

// Hash algorithms (EFI_HASH_PROTOCOL identifiers).
inline constexpr EFI_GUID gEfiHashAlgorithmSha1Guid = {0x2AE9D80F, 0x3FB2, 0x4095, {0xB7, 0xB1, 0xE9, 0x31, 0x57, 0xB9, 0x46, 0xB6}};
inline constexpr EFI_GUID gEfiHashAlgorithmSha256Guid = {0x51AA59DE, 0xFDF2, 0x4EA3, {0xBC, 0x63, 0x87, 0x5F, 0xB7, 0x84, 0x2E, 0xE9}};
inline constexpr EFI_GUID gEfiHashAlgorithmSha384Guid = {0xEFA96432, 0xDE33, 0x4DD2, {0xAE, 0xE6, 0x32, 0x8C, 0x33, 0xDF, 0x77, 0x7A}};
inline constexpr EFI_GUID gEfiHashAlgorithmSha512Guid = {0xCAA4381E, 0x750C, 0x4770, {0xB8, 0x70, 0x7A, 0x23, 0xB4, 0xE4, 0x21, 0x30}};

// The UEFI specification's names for the GUIDs above.
#define EFI_IMAGE_SECURITY_DATABASE_GUID gEfiImageSecurityDatabaseGuid
#define EFI_CERT_SHA1_GUID gEfiCertSha1Guid
#define EFI_CERT_SHA224_GUID gEfiCertSha224Guid
#define EFI_CERT_SHA256_GUID gEfiCertSha256Guid
#define EFI_CERT_SHA384_GUID gEfiCertSha384Guid
#define EFI_CERT_SHA512_GUID gEfiCertSha512Guid
#define EFI_CERT_RSA2048_GUID gEfiCertRsa2048Guid
#define EFI_CERT_X509_GUID gEfiCertX509Guid
#define EFI_CERT_X509_SHA256_GUID gEfiCertX509Sha256Guid
#define EFI_CERT_X509_SHA384_GUID gEfiCertX509Sha384Guid
#define EFI_CERT_X509_SHA512_GUID gEfiCertX509Sha512Guid
#define EFI_CERT_TYPE_PKCS7_GUID gEfiCertPkcs7Guid
#define EFI_CERT_TYPE_RSA2048_SHA256_GUID gEfiCertTypeRsa2048Sha256Guid
#define EFI_HASH_ALGORITHM_SHA1_GUID gEfiHashAlgorithmSha1Guid
#define EFI_HASH_ALGORITHM_SHA256_GUID gEfiHashAlgorithmSha256Guid
#define EFI_HASH_ALGORITHM_SHA384_GUID gEfiHashAlgorithmSha384Guid
#define EFI_HASH_ALGORITHM_SHA512_GUID gEfiHashAlgorithmSha512Guid

#define SHA1_DIGEST_SIZE 20
#define SHA256_DIGEST_SIZE 32
#define SHA384_DIGEST_SIZE 48
#define SHA512_DIGEST_SIZE 64

typedef UINT8 EFI_SHA1_HASH[SHA1_DIGEST_SIZE];
typedef UINT8 EFI_SHA256_HASH[SHA256_DIGEST_SIZE];
typedef UINT8 EFI_SHA384_HASH[SHA384_DIGEST_SIZE];
typedef UINT8 EFI_SHA512_HASH[SHA512_DIGEST_SIZE];

#pragma pack(push, 1)

// One signature: its owner, then SignatureSize - 16 bytes of data.
struct EFI_SIGNATURE_DATA {
  EFI_GUID SignatureOwner;
  UINT8 SignatureData[1];
};
static_assert(EFI_OFFSET_OF(EFI_SIGNATURE_DATA, SignatureData) == 16);

// A list of signatures of one type and size: this header, SignatureHeaderSize bytes of
// type-specific header, then (SignatureListSize - SignatureHeaderSize - 28) /
// SignatureSize signatures.
struct EFI_SIGNATURE_LIST {
  EFI_GUID SignatureType;
  UINT32 SignatureListSize;
  UINT32 SignatureHeaderSize;
  UINT32 SignatureSize;
};
static_assert(EFI_OFFSET_OF(EFI_SIGNATURE_LIST, SignatureListSize) == 16);
static_assert(sizeof(EFI_SIGNATURE_LIST) == 28);

// SignatureData of the certificate-hash types: the to-be-signed hash of a certificate
// and the time from which signatures under it count as revoked.
struct EFI_CERT_X509_SHA256 {
  EFI_SHA256_HASH ToBeSignedHash;
  EFI_TIME TimeOfRevocation;
};
static_assert(sizeof(EFI_CERT_X509_SHA256) == 48);

struct EFI_CERT_X509_SHA384 {
  EFI_SHA384_HASH ToBeSignedHash;
  EFI_TIME TimeOfRevocation;
};
static_assert(sizeof(EFI_CERT_X509_SHA384) == 64);

struct EFI_CERT_X509_SHA512 {
  EFI_SHA512_HASH ToBeSignedHash;
  EFI_TIME TimeOfRevocation;
};
static_assert(sizeof(EFI_CERT_X509_SHA512) == 80);

// ---- Attribute certificates (PE/COFF security directory, variable authentication) --

#define WIN_CERT_REVISION_1_0 0x0100U
#define WIN_CERT_REVISION_2_0 0x0200U

#define WIN_CERT_TYPE_PKCS_SIGNED_DATA 0x0002U
#define WIN_CERT_TYPE_EFI_PKCS115 0x0EF0U
#define WIN_CERT_TYPE_EFI_GUID 0x0EF1U

// dwLength covers this header and the certificate data; entries of the PE attribute
// certificate table are 8-byte aligned.
struct WIN_CERTIFICATE {
  UINT32 dwLength;
  UINT16 wRevision;
  UINT16 wCertificateType;
};
static_assert(sizeof(WIN_CERTIFICATE) == 8);

struct WIN_CERTIFICATE_UEFI_GUID {
  WIN_CERTIFICATE Hdr;
  EFI_GUID CertType;
  UINT8 CertData[1];
};
static_assert(EFI_OFFSET_OF(WIN_CERTIFICATE_UEFI_GUID, CertType) == 8);
static_assert(EFI_OFFSET_OF(WIN_CERTIFICATE_UEFI_GUID, CertData) == 24);

struct WIN_CERTIFICATE_EFI_PKCS1_15 {
  WIN_CERTIFICATE Hdr;
  EFI_GUID HashAlgorithm;
  UINT8 Signature[1];
};
static_assert(EFI_OFFSET_OF(WIN_CERTIFICATE_EFI_PKCS1_15, Signature) == 24);

// Authentication descriptor of a time-based authenticated variable write.
struct EFI_VARIABLE_AUTHENTICATION_2 {
  EFI_TIME TimeStamp;
  WIN_CERTIFICATE_UEFI_GUID AuthInfo;
};
static_assert(EFI_OFFSET_OF(EFI_VARIABLE_AUTHENTICATION_2, AuthInfo) == 16);

// ---- Image execution information table ---------------------------------------------

typedef UINT32 EFI_IMAGE_EXECUTION_ACTION;

#define EFI_IMAGE_EXECUTION_AUTHENTICATION 0x00000007U
#define EFI_IMAGE_EXECUTION_AUTH_UNTESTED 0x00000000U
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED 0x00000001U
#define EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED 0x00000002U
#define EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND 0x00000003U
#define EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND 0x00000004U
#define EFI_IMAGE_EXECUTION_POLICY_FAILED 0x00000005U
#define EFI_IMAGE_EXECUTION_INITIALIZED 0x00000008U

// One record; InfoSize covers the whole record. The header is followed, packed, by the
// image name (NUL-terminated CHAR16 text), the image's device path with its end node,
// and optionally one EFI_SIGNATURE_LIST.
struct EFI_IMAGE_EXECUTION_INFO {
  EFI_IMAGE_EXECUTION_ACTION Action;
  UINT32 InfoSize;
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO) == 8);

// The configuration table: the record count, then that many packed records.
struct EFI_IMAGE_EXECUTION_INFO_TABLE {
  UINTN NumberOfImages;
};
static_assert(sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE) == 8);

#pragma pack(pop)
