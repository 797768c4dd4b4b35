// Lookups in the Secure Boot signature databases db, dbx and dbt, the revocation-time
// rule for certificate-hash entries of dbx, and the variable reader they use.
//
// The databases are untrusted input. A list whose header or sizes do not fit the data
// ends a walk; in dbx such a malformed database counts as listing the image, exactly
// like a dbx that cannot be read, so a damaged forbidden list never lets an image pass.
#include "security/Verification.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"

namespace {

constexpr UINTN kListHeaderSize = sizeof(EFI_SIGNATURE_LIST);
constexpr UINTN kOwnerSize = sizeof(EFI_GUID);

BOOLEAN IsDbx(const CHAR16* Name) {
  const CHAR16* Dbx = EFI_IMAGE_SECURITY_DATABASE1;
  UINTN I = 0;
  for (; Name[I] != 0 && Dbx[I] != 0; I++) {
    if (Name[I] != Dbx[I]) return FALSE;
  }
  return Name[I] == Dbx[I] ? TRUE : FALSE;
}

// One signature list of a database, checked to lie inside the data.
struct ListView {
  EFI_SIGNATURE_LIST Header;  // copy: the data may be unaligned
  const UINT8* Signatures;    // first EFI_SIGNATURE_DATA
  UINTN Count;
};

enum class WalkStep { kList, kEnd, kMalformed };

// Reads the list at Data[Offset]; kEnd when no data remains.
WalkStep ReadList(const UINT8* Data, UINTN DataSize, UINTN Offset, ListView* View) {
  if (Offset >= DataSize) return WalkStep::kEnd;
  const UINTN Remaining = DataSize - Offset;
  if (Remaining < kListHeaderSize) return WalkStep::kMalformed;
  CopyMem(&View->Header, Data + Offset, kListHeaderSize);
  const UINT64 ListSize = View->Header.SignatureListSize;
  const UINT64 HeaderSize = View->Header.SignatureHeaderSize;
  const UINT64 SignatureSize = View->Header.SignatureSize;
  if (ListSize < kListHeaderSize || ListSize > Remaining) return WalkStep::kMalformed;
  if (HeaderSize > ListSize - kListHeaderSize) return WalkStep::kMalformed;
  if (SignatureSize < kOwnerSize) return WalkStep::kMalformed;
  View->Signatures = Data + Offset + kListHeaderSize + HeaderSize;
  View->Count = (UINTN)((ListSize - kListHeaderSize - HeaderSize) / SignatureSize);
  return WalkStep::kList;
}

enum class EntryKind { kCertificate, kImageHash, kCertificateHash, kOther };

EntryKind KindOf(const EFI_SIGNATURE_LIST& List, UINTN* HashSize) {
  const VERIFICATION_STATE& S = gVerification;
  if (CompareGuid(&List.SignatureType, &gEfiCertX509Guid)) return EntryKind::kCertificate;
  if (S.DigestSize >= SHA256_DIGEST_SIZE && CompareGuid(&List.SignatureType, &S.DigestCertType)) {
    return EntryKind::kImageHash;
  }
  if (CompareGuid(&List.SignatureType, &gEfiCertX509Sha256Guid)) {
    *HashSize = SHA256_DIGEST_SIZE;
    return EntryKind::kCertificateHash;
  }
  if (CompareGuid(&List.SignatureType, &gEfiCertX509Sha384Guid)) {
    *HashSize = SHA384_DIGEST_SIZE;
    return EntryKind::kCertificateHash;
  }
  if (CompareGuid(&List.SignatureType, &gEfiCertX509Sha512Guid)) {
    *HashSize = SHA512_DIGEST_SIZE;
    return EntryKind::kCertificateHash;
  }
  return EntryKind::kOther;
}

// The revocation time of a certificate-hash entry in seconds; 0 when the entry is too
// short to hold one or the time is not a valid date.
UINT64 RevocationTimeOf(const UINT8* SignatureData, UINTN DataSize, UINTN HashSize) {
  if (DataSize < HashSize + sizeof(EFI_TIME)) return 0;
  EFI_TIME Time;
  CopyMem(&Time, SignatureData + HashSize, sizeof(Time));
  UINT64 Seconds = 0;
  if (EFI_ERROR(EfiTimeToSeconds(&Time, &Seconds))) return 0;
  return Seconds;
}

}  // namespace

EFI_STATUS ReadVariableAllocated(const CHAR16* Name, const EFI_GUID* Guid, UINTN* DataSize, VOID** Data) {
  if (*Data == nullptr) *DataSize = 0;
  EFI_STATUS Status = gRT->GetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), nullptr, DataSize,
                                       *Data);
  if (Status == EFI_BUFFER_TOO_SMALL) {
    if (*Data != nullptr) FreePool(*Data);
    *Data = AllocatePool(*DataSize);
    if (*Data == nullptr) return EFI_OUT_OF_RESOURCES;
    Status = gRT->GetVariable(const_cast<CHAR16*>(Name), const_cast<EFI_GUID*>(Guid), nullptr, DataSize, *Data);
  }
  return Status;
}

BOOLEAN IsImageHashInDatabase(const CHAR16* VariableName) {
  const VERIFICATION_STATE& S = gVerification;
  const BOOLEAN Forbidden = IsDbx(VariableName);
  UINTN DataSize = 0;
  PoolBuffer Data;
  EFI_STATUS Status = ReadVariableAllocated(VariableName, &gEfiImageSecurityDatabaseGuid, &DataSize, Data.Out());
  if (EFI_ERROR(Status)) {
    return (Status != EFI_NOT_FOUND && Forbidden) ? TRUE : FALSE;
  }
  if (!Data || DataSize == 0) return FALSE;

  const UINT8* Bytes = Data.As<UINT8>();
  UINTN Offset = 0;
  for (;;) {
    ListView List;
    WalkStep Step = ReadList(Bytes, DataSize, Offset, &List);
    if (Step == WalkStep::kEnd) return FALSE;
    if (Step == WalkStep::kMalformed) return Forbidden;
    if (S.DigestSize != 0 && CompareGuid(&List.Header.SignatureType, &S.DigestCertType) &&
        List.Header.SignatureSize == S.DigestSize + kOwnerSize) {
      for (UINTN I = 0; I < List.Count; I++) {
        const UINT8* SignatureData = List.Signatures + I * List.Header.SignatureSize + kOwnerSize;
        if (CompareMem(SignatureData, S.Digest, S.DigestSize) == 0) return TRUE;
      }
    }
    Offset += List.Header.SignatureListSize;
  }
}

BOOLEAN IsSignedDataInDatabase(UINT8* SignedData, UINTN SignedDataSize, const CHAR16* VariableName,
                               UINT8 Operation) {
  VERIFICATION_STATE& S = gVerification;
  const BOOLEAN Forbidden = IsDbx(VariableName);
  S.SigningTime = 0;
  UINTN DataSize = 0;
  PoolBuffer Data;
  EFI_STATUS Status = ReadVariableAllocated(VariableName, &gEfiImageSecurityDatabaseGuid, &DataSize, Data.Out());
  if (EFI_ERROR(Status)) {
    return (Status != EFI_NOT_FOUND && Forbidden) ? TRUE : FALSE;
  }
  if (!Data || DataSize == 0) return FALSE;
  if (S.Crypto == nullptr) return Forbidden;

  // Evaluated once per lookup, the first time a certificate-hash entry matches.
  BOOLEAN TimestampChecked = FALSE;
  UINT64 TrustedSigningTime = 0;

  const UINT8* Bytes = Data.As<UINT8>();
  UINTN Offset = 0;
  for (;;) {
    ListView List;
    WalkStep Step = ReadList(Bytes, DataSize, Offset, &List);
    if (Step == WalkStep::kEnd) return FALSE;
    if (Step == WalkStep::kMalformed) return Forbidden;

    UINTN HashSize = 0;
    const EntryKind Kind = KindOf(List.Header, &HashSize);
    if (Kind == EntryKind::kOther) {
      // In db and dbt an unknown list only ends the search (it can only refuse more);
      // in dbx it must not hide the entries behind it.
      if (!Forbidden) return FALSE;
      Offset += List.Header.SignatureListSize;
      continue;
    }

    const UINTN DataLength = List.Header.SignatureSize - kOwnerSize;
    for (UINTN I = 0; I < List.Count; I++) {
      const UINT8* Entry = List.Signatures + I * List.Header.SignatureSize;
      UINT8* SignatureData = const_cast<UINT8*>(Entry) + kOwnerSize;
      if (Kind == EntryKind::kImageHash) {
        // A dbt image-hash entry carries no signing time, so it cannot vouch for a
        // timestamp.
        if (Operation == CRYPTO_PKCS7_OP_VERIFY_DBT) continue;
        if (DataLength == S.DigestSize && CompareMem(SignatureData, S.Digest, S.DigestSize) == 0) return TRUE;
        continue;
      }

      VOID* InOut = S.Digest;
      UINTN InOutSize = S.DigestSize;
      Status = S.Crypto->Pkcs7Service(S.Crypto, SignedData, SignedDataSize, SignatureData, DataLength, &InOut,
                                      &InOutSize, Operation, CRYPTO_PKCS7_ARGUMENT_DEFAULT);
      if (EFI_ERROR(Status)) continue;

      if (Operation == CRYPTO_PKCS7_OP_VERIFY_DB) {
        S.AuthorizingEntry.EntryOffset = (UINT32)(Entry - Bytes);
        S.AuthorizingEntry.SignatureSize = List.Header.SignatureSize;
        return TRUE;
      }
      if (Operation == CRYPTO_PKCS7_OP_VERIFY_DBT) {
        // Only a timestamp with a time counts; time 0 would precede every revocation.
        if (InOutSize == 0) continue;
        S.SigningTime = InOutSize;
        return TRUE;
      }
      if (Kind == EntryKind::kCertificate) return TRUE;

      // Certificate hash in dbx: revoked unless a trusted timestamp shows the
      // signature was made before the revocation time.
      const UINT64 RevocationTime = RevocationTimeOf(SignatureData, DataLength, HashSize);
      if (RevocationTime == 0) return TRUE;
      if (!TimestampChecked) {
        TimestampChecked = TRUE;
        if (IsSignedDataInDatabase(SignedData, SignedDataSize, EFI_IMAGE_SECURITY_DATABASE2,
                                   CRYPTO_PKCS7_OP_VERIFY_DBT)) {
          TrustedSigningTime = S.SigningTime;
        }
      }
      if (TrustedSigningTime == 0) return TRUE;
      if (TrustedSigningTime >= RevocationTime) return TRUE;
    }
    Offset += List.Header.SignatureListSize;
  }
}

EFI_STATUS EfiTimeToSeconds(const EFI_TIME* Time, UINT64* Seconds) {
  static constexpr UINT32 kDaysBeforeMonth[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  *Seconds = 0;
  if (Time->Year < 1970 || Time->Month < 1 || Time->Month > 12 || Time->Day < 1 || Time->Day > 31 ||
      Time->Hour > 23 || Time->Minute > 59 || Time->Second > 60) {
    return EFI_INVALID_PARAMETER;
  }
  auto IsLeap = [](UINT32 Year) { return (Year % 4 == 0 && (Year % 100 != 0 || Year % 400 == 0)) ? TRUE : FALSE; };
  UINT64 Total = 0;
  for (UINT32 Year = 1970; Year < Time->Year; Year++) Total += IsLeap(Year) ? 31622400ULL : 31536000ULL;
  UINT64 Days = kDaysBeforeMonth[Time->Month - 1];
  if (Time->Month > 2 && IsLeap(Time->Year)) Days++;
  Total += 86400ULL * Days + 86400ULL * (Time->Day - 1) + 3600ULL * Time->Hour + 60ULL * Time->Minute + Time->Second;
  *Seconds = Total;
  return EFI_SUCCESS;
}
