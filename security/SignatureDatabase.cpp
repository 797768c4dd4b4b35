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
constexpr UINTN kOwnerSize = EFI_OFFSET_OF(EFI_SIGNATURE_DATA, SignatureData);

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
  ByteView Signatures;        // the EFI_SIGNATURE_DATA entries
  UINTN Count;

  // The data of entry Index (after its owner GUID).
  ByteView EntryData(UINTN Index) const {
    return Signatures.Sub((UINT64)Index * Header.SignatureSize + kOwnerSize, Header.SignatureSize - kOwnerSize);
  }
};

enum class WalkStep { kList, kEnd, kMalformed };

// Reads the list at Offset of the database; kEnd when no data remains.
WalkStep ReadList(const ByteView& Database, UINT64 Offset, ListView* View) {
  if (Offset >= Database.Size()) return WalkStep::kEnd;
  if (!Database.ReadStruct(Offset, &View->Header)) return WalkStep::kMalformed;
  const UINT64 ListSize = View->Header.SignatureListSize;
  const UINT64 HeaderSize = View->Header.SignatureHeaderSize;
  const UINT64 SignatureSize = View->Header.SignatureSize;
  if (ListSize < kListHeaderSize || !Database.Has(Offset, ListSize)) return WalkStep::kMalformed;
  if (HeaderSize > ListSize - kListHeaderSize) return WalkStep::kMalformed;
  if (SignatureSize < kOwnerSize) return WalkStep::kMalformed;
  View->Signatures = Database.Sub(Offset + kListHeaderSize + HeaderSize, ListSize - kListHeaderSize - HeaderSize);
  View->Count = (UINTN)(View->Signatures.Size() / SignatureSize);
  return WalkStep::kList;
}

enum class EntryKind { kCertificate, kImageHash, kCertificateHash, kOther };

EntryKind KindOf(const VERIFY_CONTEXT& Ctx, const EFI_SIGNATURE_LIST& List, UINTN* HashSize) {
  if (CompareGuid(&List.SignatureType, &gEfiCertX509Guid)) return EntryKind::kCertificate;
  if (Ctx.DigestSize >= SHA256_DIGEST_SIZE && CompareGuid(&List.SignatureType, &Ctx.DigestCertType)) {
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
UINT64 RevocationTimeOf(const ByteView& EntryData, UINTN HashSize) {
  EFI_TIME Time;
  if (!EntryData.ReadStruct(HashSize, &Time)) return 0;
  UINT64 Seconds = 0;
  if (EFI_ERROR(EfiTimeToSeconds(&Time, &Seconds))) return 0;
  return Seconds;
}

// Reads a signature database into Data. *Listed is the answer of the lookup when the
// database cannot be walked: a dbx that exists but cannot be read lists every image.
BOOLEAN ReadDatabase(const CHAR16* VariableName, PoolBuffer* Data, ByteView* Database, BOOLEAN* Listed) {
  UINTN DataSize = 0;
  EFI_STATUS Status = ReadVariableAllocated(VariableName, &gEfiImageSecurityDatabaseGuid, &DataSize, Data->Out());
  if (EFI_ERROR(Status)) {
    *Listed = (Status != EFI_NOT_FOUND && IsDbx(VariableName)) ? TRUE : FALSE;
    return FALSE;
  }
  *Listed = FALSE;
  if (!*Data || DataSize == 0) return FALSE;
  *Database = ByteView(Data->As<UINT8>(), DataSize);
  return TRUE;
}

// One signature lookup in progress.
struct SignatureLookup {
  VERIFY_CONTEXT& Ctx;
  UINT8* SignedData;
  UINTN SignedDataSize;
  UINT8 Operation;
  ByteView Database;
  // Evaluated once per lookup, the first time a certificate-hash entry matches.
  BOOLEAN TimestampChecked;
  UINT64 TrustedSigningTime;
};

// A certificate hash in dbx: revoked unless a trusted timestamp shows the signature
// was made before the revocation time.
BOOLEAN IsRevoked(SignatureLookup& Lookup, const ByteView& EntryData, UINTN HashSize) {
  const UINT64 RevocationTime = RevocationTimeOf(EntryData, HashSize);
  if (RevocationTime == 0) return TRUE;
  if (!Lookup.TimestampChecked) {
    Lookup.TimestampChecked = TRUE;
    if (IsSignedDataInDatabase(Lookup.Ctx, Lookup.SignedData, Lookup.SignedDataSize, EFI_IMAGE_SECURITY_DATABASE2,
                               CRYPTO_PKCS7_OP_VERIFY_DBT)) {
      Lookup.TrustedSigningTime = Lookup.Ctx.SigningTime;
    }
  }
  if (Lookup.TrustedSigningTime == 0) return TRUE;
  return Lookup.TrustedSigningTime >= RevocationTime ? TRUE : FALSE;
}

// TRUE when entry Index of the list answers the lookup.
BOOLEAN EntryMatches(SignatureLookup& Lookup, const ListView& List, EntryKind Kind, UINTN HashSize, UINTN Index) {
  VERIFY_CONTEXT& Ctx = Lookup.Ctx;
  const ByteView EntryData = List.EntryData(Index);
  if (Kind == EntryKind::kImageHash) {
    // A dbt image-hash entry carries no signing time, so it cannot vouch for a
    // timestamp.
    if (Lookup.Operation == CRYPTO_PKCS7_OP_VERIFY_DBT) return FALSE;
    return (EntryData.Size() == Ctx.DigestSize && CompareMem(EntryData.Data(), Ctx.Digest, Ctx.DigestSize) == 0)
               ? TRUE
               : FALSE;
  }

  VOID* InOut = Ctx.Digest;
  UINTN InOutSize = Ctx.DigestSize;
  EFI_STATUS Status = Ctx.Crypto->Pkcs7Service(Ctx.Crypto, Lookup.SignedData, Lookup.SignedDataSize,
                                               const_cast<UINT8*>(EntryData.Data()), EntryData.Size(), &InOut,
                                               &InOutSize, Lookup.Operation, CRYPTO_PKCS7_ARGUMENT_DEFAULT);
  if (EFI_ERROR(Status)) return FALSE;

  if (Lookup.Operation == CRYPTO_PKCS7_OP_VERIFY_DB) {
    Ctx.AuthorizingEntry.EntryOffset = (UINT32)(EntryData.Data() - kOwnerSize - Lookup.Database.Data());
    Ctx.AuthorizingEntry.SignatureSize = List.Header.SignatureSize;
    return TRUE;
  }
  if (Lookup.Operation == CRYPTO_PKCS7_OP_VERIFY_DBT) {
    // Only a timestamp with a time counts; time 0 would precede every revocation.
    if (InOutSize == 0) return FALSE;
    Ctx.SigningTime = InOutSize;
    return TRUE;
  }
  if (Kind == EntryKind::kCertificate) return TRUE;
  return IsRevoked(Lookup, EntryData, HashSize);
}

// The image-hash digests the lists of one database are of, as DIGEST_BITs; SHA-256 when
// the database lists every image (a dbx that cannot be read or walked). The walk is
// the one IsImageHashInDatabase makes, so no list it would read is missed.
UINT32 HashListKindsOf(const CHAR16* VariableName) {
  static constexpr const EFI_GUID* kTypes[] = {&gEfiCertSha256Guid, &gEfiCertSha384Guid, &gEfiCertSha512Guid};
  static constexpr UINT32 kBits[] = {DIGEST_BIT(HASHALG_SHA256), DIGEST_BIT(HASHALG_SHA384),
                                     DIGEST_BIT(HASHALG_SHA512)};
  const UINT32 ListsEverything = IsDbx(VariableName) ? DIGEST_BIT(HASHALG_SHA256) : 0;
  PoolBuffer Data;
  ByteView Database;
  BOOLEAN Listed = FALSE;
  if (!ReadDatabase(VariableName, &Data, &Database, &Listed)) return Listed ? ListsEverything : 0;
  UINT32 Kinds = 0;
  UINT64 Offset = 0;
  for (;;) {
    ListView List;
    const WalkStep Step = ReadList(Database, Offset, &List);
    if (Step == WalkStep::kEnd) return Kinds;
    if (Step == WalkStep::kMalformed) return Kinds | ListsEverything;
    for (UINTN I = 0; I < 3; I++) {
      if (CompareGuid(&List.Header.SignatureType, kTypes[I])) Kinds |= kBits[I];
    }
    Offset += List.Header.SignatureListSize;
  }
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

BOOLEAN IsImageHashInDatabase(VERIFY_CONTEXT& Ctx, const CHAR16* VariableName) {
  const BOOLEAN Forbidden = IsDbx(VariableName);
  PoolBuffer Data;
  ByteView Database;
  BOOLEAN Listed = FALSE;
  if (!ReadDatabase(VariableName, &Data, &Database, &Listed)) return Listed;

  UINT64 Offset = 0;
  for (;;) {
    ListView List;
    WalkStep Step = ReadList(Database, Offset, &List);
    if (Step == WalkStep::kEnd) return FALSE;
    if (Step == WalkStep::kMalformed) return Forbidden;
    if (Ctx.DigestSize != 0 && CompareGuid(&List.Header.SignatureType, &Ctx.DigestCertType) &&
        List.Header.SignatureSize == Ctx.DigestSize + kOwnerSize) {
      if (List.Count != 0 && !EnsureDigest(Ctx)) return Forbidden;
      for (UINTN I = 0; I < List.Count; I++) {
        if (CompareMem(List.EntryData(I).Data(), Ctx.Digest, Ctx.DigestSize) == 0) return TRUE;
      }
    }
    Offset += List.Header.SignatureListSize;
  }
}

UINT32 ImageHashListKinds(VERIFY_CONTEXT& Ctx) {
  if (!Ctx.HashListKindsKnown) {
    Ctx.HashListKinds = HashListKindsOf(EFI_IMAGE_SECURITY_DATABASE1) | HashListKindsOf(EFI_IMAGE_SECURITY_DATABASE);
    Ctx.HashListKindsKnown = TRUE;
  }
  return Ctx.HashListKinds;
}

BOOLEAN IsSignedDataInDatabase(VERIFY_CONTEXT& Ctx, UINT8* SignedData, UINTN SignedDataSize,
                               const CHAR16* VariableName, UINT8 Operation) {
  const BOOLEAN Forbidden = IsDbx(VariableName);
  Ctx.SigningTime = 0;
  PoolBuffer Data;
  SignatureLookup Lookup = {Ctx, SignedData, SignedDataSize, Operation, ByteView(), FALSE, 0};
  BOOLEAN Listed = FALSE;
  if (!ReadDatabase(VariableName, &Data, &Lookup.Database, &Listed)) return Listed;
  if (Ctx.Crypto == nullptr) return Forbidden;

  UINT64 Offset = 0;
  for (;;) {
    ListView List;
    WalkStep Step = ReadList(Lookup.Database, Offset, &List);
    if (Step == WalkStep::kEnd) return FALSE;
    if (Step == WalkStep::kMalformed) return Forbidden;

    UINTN HashSize = 0;
    const EntryKind Kind = KindOf(Ctx, List.Header, &HashSize);
    // In db and dbt an unknown list only ends the search (it can only refuse more); in
    // dbx it must not hide the entries behind it.
    if (Kind == EntryKind::kOther && !Forbidden) return FALSE;
    if (Kind != EntryKind::kOther) {
      for (UINTN I = 0; I < List.Count; I++) {
        if (EntryMatches(Lookup, List, Kind, HashSize, I)) return TRUE;
      }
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
