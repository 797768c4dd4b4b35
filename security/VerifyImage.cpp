// The image verification handler: the Secure Boot gate. It decides from the image's
// origin, the Secure Boot and audit state, the image's Authenticode signatures and its
// hashes whether the image may run, records refusals (and, in audit mode, every check)
// in the image execution information table, and publishes which db entry authorised
// an accepted image.
//
// The image and its certificate table are untrusted: every offset is checked against
// the file size in 64-bit arithmetic, and any check that cannot be completed refuses.
#include "lib/DevicePathToText.h"
#include "lib/PeCoffLib.h"
#include "security/Verification.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"
#include "uefi/GlobalVariable.h"
#include "uefi/PeImage.h"

constinit VERIFICATION_STATE gVerification = {1, 0, nullptr, nullptr, 0, 0, nullptr, {}, 0, {}, HASHALG_NONE, {0, 0}, 0,
                                               FALSE};

namespace {

constexpr UINT32 kActionPolicyFailed = EFI_IMAGE_EXECUTION_POLICY_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED;


// The reader PeCoffLoaderGetImageInfo uses: only bytes inside the file buffer.
EFI_STATUS EFIAPI ImageRead(VOID* FileHandle, UINTN FileOffset, UINTN* ReadSize, VOID* Buffer) {
  if (FileHandle == nullptr || ReadSize == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const UINT64 Offset = FileOffset;
  const UINT64 Size = *ReadSize;
  if (Offset > 0xFFFFFFFFULL || 0xFFFFFFFFULL - Offset < Size) return EFI_INVALID_PARAMETER;
  if (Offset >= gVerification.ImageSize || Offset + Size > gVerification.ImageSize) return EFI_INVALID_PARAMETER;
  CopyMem(Buffer, static_cast<UINT8*>(FileHandle) + FileOffset, *ReadSize);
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

VOID PublishAuthorizingEntry() {
  VERIFICATION_STATE& S = gVerification;
  if (S.AuthorizingEntry.EntryOffset != 0 && S.AuthorizingEntry.SignatureSize != 0) {
    VOID* Table = nullptr;
    if (EFI_ERROR(EfiGetSystemConfigurationTable(&gAuthorizingDbEntryTableGuid, &Table)) || Table == nullptr) {
      Table = AllocatePool(sizeof(AUTHORIZING_DB_ENTRY_TABLE));
      if (Table != nullptr &&
          EFI_ERROR(gBS->InstallConfigurationTable(const_cast<EFI_GUID*>(&gAuthorizingDbEntryTableGuid), Table))) {
        FreePool(Table);
        Table = nullptr;
      }
    }
    if (Table != nullptr) CopyMem(Table, &S.AuthorizingEntry, sizeof(S.AuthorizingEntry));
  }
  S.AuthorizingEntry.EntryOffset = 0;
  S.AuthorizingEntry.SignatureSize = 0;
}

VOID FinishSignature() {
  CRYPTO_SERVICES_PROTOCOL* Crypto = gVerification.Crypto;
  (VOID) Crypto->Pkcs7Service(Crypto, nullptr, 0, nullptr, 0, nullptr, nullptr, CRYPTO_PKCS7_OP_FINISH_SIGNATURE, 0);
}

// Audit mode: the certificates of the signature, outside its chain and in it.
VOID RecordSignatureCertificates(UINT8* SignedData, UINTN SignedDataSize, EFI_STATUS Verdict, const CHAR16* Name,
                                 const EFI_DEVICE_PATH_PROTOCOL* File) {
  CRYPTO_SERVICES_PROTOCOL* Crypto = gVerification.Crypto;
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
      const UINT32 Action = (Operations[I] == CRYPTO_PKCS7_OP_CHAINED_CERTS && Verdict == EFI_SUCCESS)
                                ? (EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED | EFI_IMAGE_EXECUTION_INITIALIZED)
                                : (EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED | EFI_IMAGE_EXECUTION_INITIALIZED);
      RecordCertificateList(static_cast<UINT8*>(List), ListSize, Action, Name, File);
    }
    FreePool(List);
  }
}

}  // namespace

VOID EFIAPI OnVerificationReady(EFI_EVENT Event, VOID* Context) {
  VERIFICATION_STATE& S = gVerification;
  VOID* Data = nullptr;
  UINTN Size = 0;
  if (!EFI_ERROR(GetVariable2(EFI_SECURE_BOOT_MODE_NAME, &gEfiGlobalVariableGuid, &Data, &Size)) &&
      Data != nullptr && Size != 0) {
    S.SecureBoot = *static_cast<UINT8*>(Data);
  } else {
    S.SecureBoot = 1;
  }
  if (Data != nullptr) FreePool(Data);

  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(const_cast<EFI_GUID*>(&gCryptoServicesProtocolGuid), nullptr, &Interface))) {
    Interface = nullptr;
  }
  S.Crypto = static_cast<CRYPTO_SERVICES_PROTOCOL*>(Interface);
  (VOID) RegisterSecurityHandler(VerifyImage, AUTH_OP_IMAGE_REQUIRED | AUTH_OP_VERIFY_IMAGE);
}

EFI_STATUS EFIAPI VerifyImage(UINT32 AuthenticationStatus, const EFI_DEVICE_PATH_PROTOCOL* File, VOID* FileBuffer,
                              UINTN FileSize, BOOLEAN BootPolicy) {
  VERIFICATION_STATE& S = gVerification;
  // 1. Reset. The authorising entry belongs to this image only.
  S.HashAlgorithmIndex = HASHALG_NONE;
  S.DigestSize = 0;
  S.DigestValid = FALSE;
  S.AuthorizingEntry.EntryOffset = 0;
  S.AuthorizingEntry.SignatureSize = 0;
  EFI_SIGNATURE_LIST* Pending = nullptr;
  UINTN PendingSize = 0;
  UINT32 Action = EFI_IMAGE_EXECUTION_AUTH_UNTESTED;
  EFI_STATUS Verdict = EFI_ACCESS_DENIED;
  EFI_STATUS Result = EFI_ACCESS_DENIED;

  // 2. Images of the platform firmware always run.
  const UINT32 Origin = File != nullptr ? ClassifyImageOrigin(File) : IMAGE_ORIGIN_UNCLASSIFIED;
  if (Origin == IMAGE_ORIGIN_FIRMWARE) return EFI_SUCCESS;

  // 3. Only 1 means audit mode; any other value is treated as 0, so that the checks
  // that stop at a dbx hit with audit mode off are never skipped.
  S.AuditMode = ReadGlobalByte(EFI_AUDIT_MODE_NAME, 0) == 1 ? 1 : 0;
  const BOOLEAN Audit = S.AuditMode == 1 ? TRUE : FALSE;

  // 4.
  if (S.SecureBoot == 0 && !Audit) return EFI_SUCCESS;

  // 5.
  CHAR16* Name = File != nullptr ? ConvertDevicePathToText(File, FALSE, TRUE) : nullptr;

  UINT8* Image = static_cast<UINT8*>(FileBuffer);
  UINT64 CertStart = 0;
  UINT64 CertEnd = 0;
  UINT64 Offset = 0;

  // 6.
  if (S.Crypto == nullptr || FileBuffer == nullptr) {
    Action = kActionPolicyFailed;
    goto Reject;
  }

  // 7.
  S.ImageBase = Image;
  S.ImageSize = FileSize;
  S.NtHeaders = nullptr;
  {
    PE_COFF_LOADER_IMAGE_CONTEXT Context;
    ZeroMem(&Context, sizeof(Context));
    Context.Handle = FileBuffer;
    Context.ImageRead = ImageRead;
    if (EFI_ERROR(PeCoffLoaderGetImageInfo(&Context)) || FileSize < 64) goto Reject;
  }

  // 8.
  S.PeHeaderOffset = ReadLe16(Image) == EFI_IMAGE_DOS_SIGNATURE ? ReadLe32(Image + 0x3C) : 0;
  if ((UINT64)S.PeHeaderOffset + 248 > FileSize) goto Reject;
  if (ReadLe32(Image + S.PeHeaderOffset) != EFI_IMAGE_NT_SIGNATURE) goto Reject;
  S.NtHeaders = Image + S.PeHeaderOffset;

  // 9. The security directory entry.
  {
    const UINT16 Magic = ReadLe16(S.NtHeaders + 0x18);
    const UINT16 Machine = ReadLe16(S.NtHeaders + 4);
    const BOOLEAN Pe32 = (Magic == 0x10B && Machine != 0x0200) ? TRUE : FALSE;
    const UINT32 NumberOfRvaAndSizes = ReadLe32(S.NtHeaders + (Pe32 ? 0x74 : 0x84));
    const UINT8* Entry = S.NtHeaders + (Pe32 ? 0x98 : 0xA8);
    const UINT32 VirtualAddress = ReadLe32(Entry);
    const UINT32 Size = ReadLe32(Entry + 4);
    if (NumberOfRvaAndSizes <= 4 || Size == 0) goto ImageHashes;
    CertStart = VirtualAddress;
    CertEnd = (UINT64)VirtualAddress + Size;
  }

  // 10. Signed image: the attribute certificate table.
  Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  if (CertEnd > FileSize) goto Reject;
  for (Offset = CertStart; Offset >= CertStart && Offset < CertEnd;) {
    const UINT64 Remaining = CertEnd - Offset;
    if (Remaining <= sizeof(WIN_CERTIFICATE)) break;
    const UINT8* Cert = Image + Offset;
    const UINT32 Length = ReadLe32(Cert);
    const UINT16 Type = ReadLe16(Cert + 6);
    if (Remaining < Length) break;
    UINT8* SignedData = nullptr;
    UINTN SignedDataSize = 0;
    if (Type == WIN_CERT_TYPE_PKCS_SIGNED_DATA) {
      if (Length <= sizeof(WIN_CERTIFICATE)) break;
      SignedData = const_cast<UINT8*>(Cert) + sizeof(WIN_CERTIFICATE);
      SignedDataSize = Length - sizeof(WIN_CERTIFICATE);
    } else if (Type == WIN_CERT_TYPE_EFI_GUID) {
      if (Length <= EFI_OFFSET_OF(WIN_CERTIFICATE_UEFI_GUID, CertData)) break;
      EFI_GUID CertType;
      CopyMem(&CertType, Cert + EFI_OFFSET_OF(WIN_CERTIFICATE_UEFI_GUID, CertType), sizeof(CertType));
      if (CompareGuid(&CertType, &gEfiCertPkcs7Guid)) {
        SignedData = const_cast<UINT8*>(Cert) + EFI_OFFSET_OF(WIN_CERTIFICATE_UEFI_GUID, CertData);
        SignedDataSize = Length - EFI_OFFSET_OF(WIN_CERTIFICATE_UEFI_GUID, CertData);
      }
    } else if (Length < sizeof(WIN_CERTIFICATE)) {
      break;
    }

    if (SignedData != nullptr && !EFI_ERROR(HashImageForSignature(SignedData, SignedDataSize))) {
      if (IsSignedDataInDatabase(SignedData, SignedDataSize, EFI_IMAGE_SECURITY_DATABASE1, CRYPTO_PKCS7_OP_CHECK_DBX)) {
        Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
        Verdict = EFI_ACCESS_DENIED;
        if (!Audit) {
          FinishSignature();
          break;
        }
      } else if (EFI_ERROR(Verdict) &&
                 IsSignedDataInDatabase(SignedData, SignedDataSize, EFI_IMAGE_SECURITY_DATABASE,
                                        CRYPTO_PKCS7_OP_VERIFY_DB)) {
        Verdict = EFI_SUCCESS;
      }
      if (Audit) RecordSignatureCertificates(SignedData, SignedDataSize, Verdict, Name, File);
      FinishSignature();
    }

    // 10.7. Entries are 8-byte aligned; a wrapping step ends the walk.
    const UINT64 Next = Offset + (((UINT64)Length + 7) & ~7ULL);
    if (Next > 0xFFFFFFFFULL) break;
    Offset = Next;
  }

  // 11.
  if (Action == EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) {
    if (!Audit) goto Decide;
  } else if (Offset != CertEnd) {
    // The table was not consumed to its end: a db certificate that verified a signature
    // no longer authorises the image, so it must not be published if the image's own
    // hash accepts it below.
    Verdict = EFI_ACCESS_DENIED;
    S.AuthorizingEntry.EntryOffset = 0;
    S.AuthorizingEntry.SignatureSize = 0;
  } else {
    Action = EFI_IMAGE_EXECUTION_AUTH_SIG_NOT_FOUND;
  }

ImageHashes:
  // 12. The image's own hashes against dbx and db. The digest of the last signature is
  // reused only if that hash succeeded; after a failed one it is all zero.
  for (UINT32 Index = HASHALG_SHA256; Index <= HASHALG_SHA512; Index++) {
    const BOOLEAN HaveDigest = (S.HashAlgorithmIndex == Index && S.DigestValid) ? TRUE : FALSE;
    if (!HaveDigest && !HashImage(Index)) {
      // No dbx check can be made with this algorithm: never accept unchecked.
      if (Verdict == EFI_SUCCESS) {
        Verdict = EFI_ACCESS_DENIED;
        Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
      }
      goto Conclude;
    }
    if (IsImageHashInDatabase(EFI_IMAGE_SECURITY_DATABASE1)) {
      Verdict = EFI_ACCESS_DENIED;
      Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND;
      if (!Audit) goto Decide;
    } else if (EFI_ERROR(Verdict) && IsImageHashInDatabase(EFI_IMAGE_SECURITY_DATABASE)) {
      Verdict = EFI_SUCCESS;
      Action = EFI_IMAGE_EXECUTION_AUTH_SIG_PASSED;
    } else {
      Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
    }
    if (Audit) {
      EFI_SIGNATURE_LIST* List = nullptr;
      UINTN ListSize = 0;
      if (!EFI_ERROR(CreateSignatureList(S.Digest, S.DigestSize, &S.DigestCertType, &List, &ListSize))) {
        Action |= EFI_IMAGE_EXECUTION_INITIALIZED;
        AddImageExecutionInfo(Action, Name, File, List, ListSize);
        FreePool(List);
      }
    }
  }

Decide:
  // 13.
  if (Verdict == EFI_SUCCESS) goto Accept;
  if ((Action & EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND) != 0) Action = EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED;
  if (S.DigestSize != 0) {
    (VOID) CreateSignatureList(S.Digest, S.DigestSize, &S.DigestCertType, &Pending, &PendingSize);
  }

Conclude:
  // 14.
  if (Verdict == EFI_SUCCESS) goto Accept;
  goto Reject;

Accept:
  // 15.
  PublishAuthorizingEntry();
  Result = EFI_SUCCESS;
  goto Done;

Reject:
  // 16.
  AddImageExecutionInfo(Action, Name, File, Pending, PendingSize);
  Result = EFI_ACCESS_DENIED;

Done:
  // 17.
  if (Pending != nullptr) FreePool(Pending);
  if (Name != nullptr) FreePool(Name);
  // A refused image must not leave an entry behind for the next accepted one.
  S.AuthorizingEntry.EntryOffset = 0;
  S.AuthorizingEntry.SignatureSize = 0;
  return Audit ? EFI_SUCCESS : Result;
}
