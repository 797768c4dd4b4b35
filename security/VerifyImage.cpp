// The image verification handler: the Secure Boot gate. It decides from the image's
// origin, the Secure Boot and audit state, the image's Authenticode signatures and its
// hashes whether the image may run, records refusals (and, in audit mode, every check)
// in the image execution information table, and publishes which db entry authorised
// an accepted image.
//
// VerifyImage runs a fixed sequence of stages over one VERIFY_CONTEXT on its stack;
// only the verification services (SecureBoot, the crypto service, the last AuditMode)
// outlive a call. The image and its certificate table are untrusted: every offset is
// checked against the file size in 64-bit arithmetic, and any check that cannot be
// completed refuses.
#include "lib/DevicePathToText.h"
#include "lib/PeCoffLib.h"
#include "security/Verification.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"
#include "uefi/GlobalVariable.h"
#include "uefi/PeImage.h"

constinit VERIFICATION_SERVICES gVerificationServices = {1, 0, nullptr, nullptr, FALSE};

namespace {

// Registrations of the verification handler that the handler table had no room for.
constinit UINT32 mPendingVerifyRegistrations = 0;

constexpr UINT32 kActionPolicyFailed = EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED;
constexpr UINT32 kActionPassedRecord = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED | EFI_IMAGE_EXECUTION_INITIALIZED;
constexpr UINT32 kActionFailedRecord = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED;
constexpr UINT64 kMaxCertificateTableOffset = 0xFFFFFFFFULL;

// Where the checks of an image hand over: straight to the refusal, to the decision on
// the verdict, or to the conclusion from the verdict as it stands.
enum class CheckOutcome { kReject, kDecide, kConclude };

// The attribute certificate table as the security directory entry gives it.
struct CertificateTable {
  UINT64 Start;
  UINT64 End;
};

// The reader PeCoffLoaderGetImageInfo uses: only bytes inside the image view of the
// context it is handed as FileHandle.
EFI_STATUS EFIAPI ImageRead(VOID* FileHandle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  if (FileHandle == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const ByteView& Image = static_cast<const VERIFY_CONTEXT*>(FileHandle)->Image;
  const UINT64 Offset = FileOffset;
  const UINT64 Size = *ReadSize;
  if (Offset > 0xFFFFFFFFULL || 0xFFFFFFFFULL - Offset < Size) return EFI_INVALID_PARAMETER;
  if (Offset >= Image.Size() || !Image.Has(Offset, Size)) return EFI_INVALID_PARAMETER;
  CopyMem(Buffer, Image.At(Offset, Size), *ReadSize);
  return EFI_SUCCESS;
}

// The first byte of a global variable, or Default when it cannot be read.
UINT8 ReadGlobalByte(const CHAR16* Name, UINT8 Default) {
  VOID* Data = nullptr;
  UINTN Size = 0;
  if (EFI_ERROR(GetVariable2(Name, &gEfiGlobalVariableGuid, &Data, &Size)) || Data == nullptr) return Default;
  UINT8 Value = Size != 0 ? *static_cast<UINT8*>(Data) : Default;
  FreePool(Data);
  return Value;
}

// Images of the platform firmware always run.
BOOLEAN IsFirmwareImage(const EFI_DEVICE_PATH_PROTOCOL* File) {
  const UINT32 Origin = File != nullptr ? ClassifyImageOrigin(File) : IMAGE_ORIGIN_UNCLASSIFIED;
  return Origin == IMAGE_ORIGIN_FIRMWARE ? TRUE : FALSE;
}

// Only 1 means audit mode; any other value is treated as 0, so that the checks that
// stop at a dbx hit with audit mode off are never skipped.
VOID ReadSecureBootState(VERIFY_CONTEXT& Ctx) {
  gVerificationServices.AuditMode = ReadGlobalByte(EFI_AUDIT_MODE_NAME, 0) == 1 ? 1 : 0;
  Ctx.Audit = gVerificationServices.AuditMode == 1 ? TRUE : FALSE;
}

BOOLEAN IsEnforcementOff(const VERIFY_CONTEXT& Ctx) {
  return (gVerificationServices.SecureBoot == 0 && !Ctx.Audit) ? TRUE : FALSE;
}

// The image must be one PeCoffLoaderGetImageInfo describes, and hold a DOS header.
BOOLEAN CheckImageFormat(VERIFY_CONTEXT& Ctx, VOID* FileBuffer, UINTN FileSize) {
  Ctx.Image = ByteView(FileBuffer, FileSize);
  Ctx.HaveNtHeaders = FALSE;
  PE_COFF_LOADER_IMAGE_CONTEXT Context;
  ZeroMem(&Context, sizeof(Context));
  Context.Handle = &Ctx;
  Context.ImageRead = ImageRead;
  if (EFI_ERROR(PeCoffLoaderGetImageInfo(&Context))) return FALSE;
  return Ctx.Image.Size() < sizeof(EFI_IMAGE_DOS_HEADER) ? FALSE : TRUE;
}

// The NT headers where the DOS header says (at the start without one): a PE32
// header's worth of bytes inside the file, starting with the PE signature.
BOOLEAN LocateNtHeaders(VERIFY_CONTEXT& Ctx) {
  const ByteView& Image = Ctx.Image;
  Ctx.PeHeaderOffset = Image.U16(EFI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_magic)) == EFI_IMAGE_DOS_SIGNATURE
                           ? Image.U32(EFI_OFFSET_OF(EFI_IMAGE_DOS_HEADER, e_lfanew))
                           : 0;
  if (!Image.Has(Ctx.PeHeaderOffset, sizeof(EFI_IMAGE_NT_HEADERS32))) return FALSE;
  if (Image.U32(Ctx.PeHeaderOffset + EFI_OFFSET_OF(EFI_IMAGE_NT_HEADERS32, Signature)) != EFI_IMAGE_NT_SIGNATURE) {
    return FALSE;
  }
  Ctx.HaveNtHeaders = TRUE;
  return TRUE;
}

// The security directory entry; FALSE when the image is unsigned (no such entry, or
// an empty one). Headers of an unknown format are read with the PE32+ layout.
BOOLEAN LocateSecurityDirectory(const VERIFY_CONTEXT& Ctx, CertificateTable* Table) {
  PE_HEADER_LAYOUT Layout;
  (VOID) PeHeaderLayoutOf(Ctx, &Layout);
  const UINT32 NumberOfRvaAndSizes = Ctx.Image.U32(Ctx.PeHeaderOffset + Layout.NumberOfRvaAndSizes);
  EFI_IMAGE_DATA_DIRECTORY Entry = {0, 0};
  (VOID) Ctx.Image.ReadStruct(Ctx.PeHeaderOffset + Layout.SecurityEntry, &Entry);
  if (NumberOfRvaAndSizes <= EFI_IMAGE_DIRECTORY_ENTRY_SECURITY || Entry.Size == 0) return FALSE;
  Table->Start = Entry.VirtualAddress;
  Table->End = (UINT64)Entry.VirtualAddress + Entry.Size;
  return TRUE;
}

VOID FinishSignature(const VERIFY_CONTEXT& Ctx) {
  (VOID) Ctx.Crypto->Pkcs7Service(Ctx.Crypto, nullptr, 0, nullptr, 0, nullptr, nullptr,
                                  CRYPTO_PKCS7_OP_FINISH_SIGNATURE, 0);
}

// Audit mode: the certificates of the signature, outside its chain and in it.
VOID RecordSignatureCertificates(const VERIFY_CONTEXT& Ctx, UINT8* SignedData, UINTN SignedDataSize) {
  CRYPTO_SERVICES_PROTOCOL* Crypto = Ctx.Crypto;
  const UINT8 Operations[2] = {CRYPTO_PKCS7_OP_UNCHAINED_CERTS, CRYPTO_PKCS7_OP_CHAINED_CERTS};
  for (UINTN I = 0; I < 2; I++) {
    VOID* List = nullptr;
    UINTN ListSize = 0;
    if (EFI_ERROR(Crypto->Pkcs7Service(Crypto, SignedData, SignedDataSize, nullptr, 0, &List, &ListSize,
                                       Operations[I], CRYPTO_PKCS7_ARGUMENT_DEFAULT))) {
      continue;
    }
    if (List == nullptr) continue;
    if (ListSize != 0) {
      const UINT32 Action = (Operations[I] == CRYPTO_PKCS7_OP_CHAINED_CERTS && Ctx.Verdict == EFI_SUCCESS)
                                ? kActionPassedRecord
                                : kActionFailedRecord;
      RecordCertificateList(static_cast<UINT8*>(List), ListSize, Action, Ctx.Name, Ctx.File);
    }
    FreePool(List);
  }
}

// Checks one signature against dbx, then db. TRUE when the walk must stop: dbx lists
// the signature and audit mode is off.
BOOLEAN CheckSignature(VERIFY_CONTEXT& Ctx, UINT8* SignedData, UINTN SignedDataSize) {
  if (EFI_ERROR(HashImageForSignature(Ctx, SignedData, SignedDataSize))) return FALSE;
  if (IsSignedDataInDatabase(Ctx, SignedData, SignedDataSize, EFI_IMAGE_SECURITY_DATABASE1,
                             CRYPTO_PKCS7_OP_CHECK_DBX)) {
    Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
    Ctx.Verdict = EFI_ACCESS_DENIED;
    if (!Ctx.Audit) {
      FinishSignature(Ctx);
      return TRUE;
    }
  } else if (EFI_ERROR(Ctx.Verdict) && IsSignedDataInDatabase(Ctx, SignedData, SignedDataSize,
                                                               EFI_IMAGE_SECURITY_DATABASE,
                                                               CRYPTO_PKCS7_OP_VERIFY_DB)) {
    Ctx.Verdict = EFI_SUCCESS;
  }
  if (Ctx.Audit) RecordSignatureCertificates(Ctx, SignedData, SignedDataSize);
  FinishSignature(Ctx);
  return FALSE;
}

// The signed data a certificate carries: nothing for a certificate of another kind
// (skipped); FALSE when the certificate ends the walk. Length is the certificate's
// dwLength, at most Remaining.
BOOLEAN SignedDataOf(const ByteView& Certificate, UINT32 Length, UINT16 Type, ByteView* SignedData) {
  *SignedData = ByteView();
  if (Type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
    if (Length <= sizeof(WIN_CERTIFICATE)) return FALSE;
    *SignedData = Certificate.Sub(sizeof(WIN_CERTIFICATE), Length - sizeof(WIN_CERTIFICATE));
  } else if (Type == WIN_CERT_TYPE_EFI_GUID) {
    constexpr UINT64 kCertData = EFI_OFFSET_OF(WIN_CERTIFICATE_UEFI_GUID, CertData);
    if (Length <= kCertData) return FALSE;
    EFI_GUID CertType;
    if (!Certificate.ReadStruct(EFI_OFFSET_OF(WIN_CERTIFICATE_UEFI_GUID, CertType), &CertType)) return FALSE;
    if (CompareGuid(&CertType, &gEfiCertPkcs7Guid)) *SignedData = Certificate.Sub(kCertData, Length - kCertData);
  } else if (Length < sizeof(WIN_CERTIFICATE)) {
    return FALSE;
  }
  return TRUE;
}

// Walks the attribute certificate table and checks each PKCS#7 signature in it; the
// offset where the walk ended. Entries are 8-byte aligned; a step that would leave the
// 32-bit range ends the walk.
UINT64 WalkCertificateTable(VERIFY_CONTEXT& Ctx, const CertificateTable& Table) {
  UINT64 Offset = Table.Start;
  while (Offset >= Table.Start && Offset < Table.End) {
    const UINT64 Remaining = Table.End - Offset;
    const ByteView Certificate = Ctx.Image.Sub(Offset, Remaining);
    WIN_CERTIFICATE Header;
    if (Remaining <= sizeof(WIN_CERTIFICATE) || !Certificate.ReadStruct(0, &Header)) break;
    if (Remaining < Header.dwLength) break;
    ByteView SignedData;
    if (!SignedDataOf(Certificate, Header.dwLength, Header.wCertificateType, &SignedData)) break;
    if (!SignedData.Empty() &&
        CheckSignature(Ctx, const_cast<UINT8*>(SignedData.Data()), SignedData.Size())) {
      break;
    }
    const UINT64 Next = Offset + (((UINT64)Header.dwLength + 7) & ~7ULL);
    if (Next > kMaxCertificateTableOffset) break;
    Offset = Next;
  }
  return Offset;
}

// The signatures of a signed image. TRUE when the verdict is decided without the image
// hashes: dbx listed a signature and audit mode is off.
BOOLEAN CheckSignatures(VERIFY_CONTEXT& Ctx, const CertificateTable& Table) {
  const UINT64 End = WalkCertificateTable(Ctx, Table);
  if (Ctx.Action == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) return Ctx.Audit ? FALSE : TRUE;
  if (End != Table.End) {
    // The table was not consumed to its end: a db certificate that verified a signature
    // no longer authorises the image, so it must not be published if the image's own
    // hash accepts it below.
    Ctx.Verdict = EFI_ACCESS_DENIED;
    Ctx.AuthorizingEntry.EntryOffset = 0;
    Ctx.AuthorizingEntry.SignatureSize = 0;
  } else {
    Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
  }
  return FALSE;
}

// Audit mode: the image digest just checked, with the action it led to. FALSE when the
// digest cannot be computed.
BOOLEAN RecordImageHash(VERIFY_CONTEXT& Ctx) {
  if (!EnsureDigest(Ctx)) return FALSE;
  EFI_SIGNATURE_LIST* List = nullptr;
  UINTN ListSize = 0;
  if (!EFI_ERROR(CreateSignatureList(Ctx.Digest, Ctx.DigestSize, &Ctx.DigestCertType, &List, &ListSize))) {
    Ctx.Action |= EFI_IMAGE_EXECUTION_INITIALIZED;
    AddImageExecutionInfo(Ctx.Action, Ctx.Name, Ctx.File, List, ListSize);
    FreePool(List);
  }
  return TRUE;
}

// An image digest could not be computed: no dbx check can be made with its algorithm,
// so the image is never accepted unchecked.
CheckOutcome RefuseUnhashed(VERIFY_CONTEXT& Ctx) {
  if (Ctx.Verdict == EFI_SUCCESS) {
    Ctx.Verdict = EFI_ACCESS_DENIED;
    Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  }
  return CheckOutcome::kConclude;
}

// The image's own SHA-256, SHA-384 and SHA-512 hashes against dbx and db. A digest is
// computed only when a lookup or a record reads it: a database without a list of its
// kind answers the same whatever the digest is. The digest of the last signature is
// reused only if that hash succeeded; after a failed one it is all zero.
CheckOutcome CheckImageHashes(VERIFY_CONTEXT& Ctx) {
  Ctx.ImageHashStage = TRUE;
  for (UINT32 Index = HASHALG_SHA256; Index <= HASHALG_SHA512; Index++) {
    const BOOLEAN HaveDigest = (Ctx.HashAlgorithmIndex == Index && Ctx.DigestValid) ? TRUE : FALSE;
    if (!HaveDigest && !SelectImageDigest(Ctx, Index)) return RefuseUnhashed(Ctx);
    const BOOLEAN InDbx = IsImageHashInDatabase(Ctx, EFI_IMAGE_SECURITY_DATABASE1);
    const BOOLEAN InDb = (!InDbx && EFI_ERROR(Ctx.Verdict) && IsImageHashInDatabase(Ctx, EFI_IMAGE_SECURITY_DATABASE))
                             ? TRUE
                             : FALSE;
    if (Ctx.DigestFailed) return RefuseUnhashed(Ctx);
    if (InDbx) {
      Ctx.Verdict = EFI_ACCESS_DENIED;
      Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      if (!Ctx.Audit) return CheckOutcome::kDecide;
    } else if (InDb) {
      Ctx.Verdict = EFI_SUCCESS;
      Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
    } else {
      Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    }
    if (Ctx.Audit && !RecordImageHash(Ctx)) return RefuseUnhashed(Ctx);
  }
  return CheckOutcome::kDecide;
}

// Every check of the image, in order, up to the point where the verdict is decided.
CheckOutcome CheckImage(VERIFY_CONTEXT& Ctx, VOID* FileBuffer, UINTN FileSize) {
  Ctx.Crypto = gVerificationServices.Crypto;
  Ctx.HashSet = gVerificationServices.HashSet;
  Ctx.ForceEveryDigest = gVerificationServices.ForceEveryDigest;
  if (Ctx.Crypto == nullptr || FileBuffer == nullptr) {
    Ctx.Action = kActionPolicyFailed;
    return CheckOutcome::kReject;
  }
  if (!CheckImageFormat(Ctx, FileBuffer, FileSize) || !LocateNtHeaders(Ctx)) return CheckOutcome::kReject;
  CertificateTable Table;
  if (LocateSecurityDirectory(Ctx, &Table)) {
    Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    if (Table.End > Ctx.Image.Size()) return CheckOutcome::kReject;
    if (CheckSignatures(Ctx, Table)) return CheckOutcome::kDecide;
  }
  return CheckImageHashes(Ctx);
}

// A refusal after the checks: a dbx hit is recorded as a failed signature, with the
// last digest computed as the signature list of the record.
VOID DecideRefusal(VERIFY_CONTEXT& Ctx) {
  if (Ctx.Verdict == EFI_SUCCESS) return;
  if ((Ctx.Action & EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) != 0) Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  if (Ctx.DigestSize != 0 && EnsureDigest(Ctx)) {
    (VOID) CreateSignatureList(Ctx.Digest, Ctx.DigestSize, &Ctx.DigestCertType, &Ctx.Pending, &Ctx.PendingSize);
  }
}

// The db entry that authorised an accepted image, in the authorising-entry table
// (installed the first time one is published).
VOID PublishAuthorizingEntry(VERIFY_CONTEXT& Ctx) {
  if (Ctx.AuthorizingEntry.EntryOffset == 0 || Ctx.AuthorizingEntry.SignatureSize == 0) return;
  VOID* Table = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gAuthorizingDbEntryTableGuid, &Table)) || Table == nullptr) {
    Table = AllocatePool(sizeof(AUTHORIZING_DB_ENTRY_TABLE));
    if (Table != nullptr &&
        EFI_ERROR(gBS->InstallConfigurationTable(const_cast<EFI_GUID*>(&gAuthorizingDbEntryTableGuid), Table))) {
      FreePool(Table);
      Table = nullptr;
    }
  }
  if (Table != nullptr) CopyMem(Table, &Ctx.AuthorizingEntry, sizeof(Ctx.AuthorizingEntry));
}

VOID RecordRefusal(const VERIFY_CONTEXT& Ctx) {
  AddImageExecutionInfo(Ctx.Action, Ctx.Name, Ctx.File, Ctx.Pending, Ctx.PendingSize);
}

// The hash-set companion of the crypto service Crypto, when its producer installed one.
CRYPTO_HASH_SET_PROTOCOL* LocateHashSet(const CRYPTO_SERVICES_PROTOCOL* Crypto) {
  VOID* Interface = nullptr;
  if (Crypto == nullptr ||
      EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gCryptoHashSetProtocolGuid), nullptr, &Interface)) ||
      Interface == nullptr) {
    return nullptr;
  }
  auto* HashSet = static_cast<CRYPTO_HASH_SET_PROTOCOL*>(Interface);
  return (HashSet->Services == Crypto && HashSet->HashRegions != nullptr) ? HashSet : nullptr;
}

VOID ReleaseContext(VERIFY_CONTEXT& Ctx) {
  if (Ctx.Pending != nullptr) FreePool(Ctx.Pending);
  if (Ctx.Name != nullptr) FreePool(Ctx.Name);
  Ctx.Pending = nullptr;
  Ctx.Name = nullptr;
}

}  // namespace

VOID ResetVerifyContext(VERIFY_CONTEXT& Ctx, const EFI_DEVICE_PATH_PROTOCOL* File) {
  Ctx = VERIFY_CONTEXT{};
  Ctx.HashAlgorithmIndex = HASHALG_NONE;
  Ctx.Action = EFI_IMAGE_EXECUTION_AUTH_UNTESTED;
  Ctx.Verdict = EFI_ACCESS_DENIED;
  Ctx.File = File;
}

VOID EFIAPI OnVerificationReady(EFI_EVENT Event, VOID* Context) {
  VERIFICATION_SERVICES& Services = gVerificationServices;
  VOID* Data = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(GetVariable2(EFI_SECURE_BOOT_MODE_NAME, &gEfiGlobalVariableGuid, &Data, &Size)) &&
      Data != nullptr && Size != 0) {
    Services.SecureBoot = *static_cast<UINT8*>(Data);
  } else {
    Services.SecureBoot = 1;
  }
  if (Data != nullptr) FreePool(Data);

  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gCryptoServicesProtocolGuid), nullptr, &Interface))) {
    Interface = nullptr;
  }
  Services.Crypto = static_cast<CRYPTO_SERVICES_PROTOCOL*>(Interface);
  Services.HashSet = LocateHashSet(Services.Crypto);
  // Without memory for the handler table the registration waits for the next image.
  mPendingVerifyRegistrations++;
  (VOID) RegisterPendingVerification();
}

VOID ForgetPendingVerification() { mPendingVerifyRegistrations = 0; }

BOOLEAN RegisterPendingVerification() {
  while (mPendingVerifyRegistrations != 0) {
    if (EFI_ERROR(RegisterSecurityHandler(VerifyImage, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_VERIFY_IMAGE))) return FALSE;
    mPendingVerifyRegistrations--;
  }
  return TRUE;
}

EFI_STATUS EFIAPI VerifyImage(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                              UINTN FileSize, BOOLEAN BootPolicy) {
  VERIFY_CONTEXT Ctx;
  ResetVerifyContext(Ctx, File);
  if (IsFirmwareImage(File)) return EFI_SUCCESS;
  ReadSecureBootState(Ctx);
  if (IsEnforcementOff(Ctx)) return EFI_SUCCESS;
  Ctx.Name = File != nullptr ? ConvertDevicePathToText(File, FALSE, TRUE) : nullptr;

  const CheckOutcome Outcome = CheckImage(Ctx, FileBuffer, FileSize);
  if (Outcome == CheckOutcome::kDecide) DecideRefusal(Ctx);
  const BOOLEAN Accepted = (Outcome != CheckOutcome::kReject && Ctx.Verdict == EFI_SUCCESS) ? TRUE : FALSE;
  if (Accepted) {
    PublishAuthorizingEntry(Ctx);
  } else {
    RecordRefusal(Ctx);
  }
  ReleaseContext(Ctx);
  if (Ctx.Audit) return EFI_SUCCESS;
  return Accepted ? EFI_SUCCESS : EFI_ACCESS_DENIED;
}
