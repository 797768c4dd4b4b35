#include "firmware-tests/app/SecureBootChecks.h"

#include "firmware-tests/app/FirmwareTestProtocols.h"
#include "firmware-tests/ImageDigests.h"  // generated at build time (authenticode-digest)
#include "firmware-tests/app/Sha2.h"
#include "firmware-tests/app/VolumePaths.h"
#include "uefi/GlobalVariable.h"
#include "uefi/ImageAuthentication.h"
#include "uefi/Platform/CryptoServices.h"
#include "uefi/Platform/VerificationReady.h"
#include "uefi/Protocol/DevicePathToText.h"

namespace FirmwareTest {
namespace {

// Test images of the application's volume (loaded, never started). The allowed one's
// SHA-256 digest is the db entry. The refused one must not be PlatformPolicyDriver.efi:
// the device-path policy of the security checks refuses that path before the
// verification handler is asked.
constexpr const CHAR16* kListedFile = u"VellmoorBootDriver.efi";
constexpr const CHAR16* kUnlistedFile = u"SerialFlashDriver.efi";

// Bounds for walking the firmware's image execution information table.
constexpr UINTN kMaxRecords = 4096;
constexpr UINT32 kMaxRecordSize = 0x10000;
constexpr UINTN kMaxNameChars = 512;

// ---- Small helpers ---------------------------------------------------------------------

bool SameName(const CHAR16* A, const CHAR16* B) {
  if (A == nullptr) return false;
  UINTN I = 0;
  for (; A[I] != u'\0' && B[I] != u'\0'; ++I)
    if (A[I] != B[I]) return false;
  return A[I] == B[I];
}

// ---- The image execution information table, read with bounds ---------------------------

struct ExecutionInfoView {
  bool Valid;           // the table is absent or every record is well-formed
  UINTN Count;          // NumberOfImages, 0 when absent
  const UINT8* Last;    // the last record, nullptr when there is none
  UINT32 LastSize;      // its InfoSize
};

ExecutionInfoView ReadExecutionInfo(const CheckContext& Context) {
  ExecutionInfoView View = {true, 0, nullptr, 0};
  const EFI_SYSTEM_TABLE* System = Context.SystemTable;
  const UINT8* Table = nullptr;
  for (UINTN I = 0; I < System->NumberOfTableEntries; ++I) {
    if (SameGuid(&System->ConfigurationTable[I].VendorGuid, gEfiImageSecurityDatabaseGuid)) {
      Table = static_cast<const UINT8*>(System->ConfigurationTable[I].VendorTable);
      break;
    }
  }
  if (Table == nullptr) return View;
  UINT64 Count = 0;
  for (unsigned B = 0; B < 8; ++B) Count |= (UINT64)Table[B] << (8 * B);
  if (Count > kMaxRecords) return ExecutionInfoView{false, 0, nullptr, 0};
  const UINT8* Record = Table + sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
  for (UINT64 N = 0; N < Count; ++N) {
    const UINT32 InfoSize = Read32(Record + 4);
    if (InfoSize < sizeof(EFI_IMAGE_EXECUTION_INFO) || InfoSize > kMaxRecordSize)
      return ExecutionInfoView{false, 0, nullptr, 0};
    View.Last = Record;
    View.LastSize = InfoSize;
    Record += InfoSize;
  }
  View.Count = static_cast<UINTN>(Count);
  return View;
}

// The parts of one record; every offset lies inside the record's InfoSize.
struct RecordView {
  bool Valid;
  UINT32 Action;
  const UINT8* Name;  // NUL-terminated CHAR16 text (possibly unaligned)
  UINTN NameChars;
  const UINT8* Path;
  UINTN PathSize;
  const UINT8* List;  // EFI_SIGNATURE_LIST, nullptr when absent
  UINTN ListSize;     // bytes after the device path
};

RecordView ParseRecord(const UINT8* Record, UINT32 InfoSize) {
  RecordView View = {};
  if (Record == nullptr || InfoSize < sizeof(EFI_IMAGE_EXECUTION_INFO)) return View;
  View.Action = Read32(Record);
  UINTN At = sizeof(EFI_IMAGE_EXECUTION_INFO);
  View.Name = Record + At;
  for (;;) {
    if (At + 2 > InfoSize || View.NameChars > kMaxNameChars) return View;
    const UINT16 C = Read16(Record + At);
    At += 2;
    if (C == 0) break;
    ++View.NameChars;
  }
  View.Path = Record + At;
  View.PathSize = PathSize(View.Path, InfoSize - At);
  if (View.PathSize == 0) return View;
  At += View.PathSize;
  View.ListSize = InfoSize - At;
  View.List = View.ListSize != 0 ? Record + At : nullptr;
  View.Valid = true;
  return View;
}

// ---- The harness's crypto service: hashing only -------------------------------------------

struct HashCounts {
  UINTN Sha256;
  UINTN Sha384;
  UINTN Sha512;
  UINTN Refused;  // calls answered with an error
};
constinit HashCounts gHashCalls = {};

EFI_STATUS EFIAPI CryptoReserved(CRYPTO_SERVICES_PROTOCOL* This) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI CryptoPkcs7(CRYPTO_SERVICES_PROTOCOL* This, UINT8* SignedData, UINTN SignedDataSize, UINT8* CertData,
                              UINTN CertSize, VOID** InOut, UINTN* InOutSize, UINT8 Operation, UINT32 Argument) {
  return EFI_UNSUPPORTED;
}

constexpr UINTN kMaxRegions = 64;

EFI_STATUS EFIAPI CryptoHashRegions(CRYPTO_SERVICES_PROTOCOL* This, const EFI_GUID* HashAlgorithm, UINTN RegionCount,
                                    VOID** RegionPointers, UINTN* RegionLengths, UINT8* Digest) {
  if (HashAlgorithm == nullptr || Digest == nullptr || RegionCount > kMaxRegions ||
      (RegionCount != 0 && (RegionPointers == nullptr || RegionLengths == nullptr))) {
    ++gHashCalls.Refused;
    return EFI_INVALID_PARAMETER;
  }
  for (UINTN I = 0; I < RegionCount; ++I) {
    if (RegionLengths[I] != 0 && RegionPointers[I] == nullptr) {
      ++gHashCalls.Refused;
      return EFI_INVALID_PARAMETER;
    }
  }
  if (SameGuid(HashAlgorithm, gEfiHashAlgorithmSha256Guid)) {
    Sha256Context Context;
    Sha256Init(Context);
    for (UINTN I = 0; I < RegionCount; ++I) Sha256Update(Context, RegionPointers[I], RegionLengths[I]);
    Sha256Final(Context, Digest);
    ++gHashCalls.Sha256;
    return EFI_SUCCESS;
  }
  const bool Is384 = SameGuid(HashAlgorithm, gEfiHashAlgorithmSha384Guid);
  if (Is384 || SameGuid(HashAlgorithm, gEfiHashAlgorithmSha512Guid)) {
    Sha512Context Context;
    if (Is384) {
      Sha384Init(Context);
    } else {
      Sha512Init(Context);
    }
    for (UINTN I = 0; I < RegionCount; ++I) Sha512Update(Context, RegionPointers[I], RegionLengths[I]);
    Sha512Final(Context, Digest);
    ++(Is384 ? gHashCalls.Sha384 : gHashCalls.Sha512);
    return EFI_SUCCESS;
  }
  ++gHashCalls.Refused;
  return EFI_UNSUPPORTED;  // SHA-1 and anything else
}

constinit CRYPTO_SERVICES_PROTOCOL gCrypto = {CryptoReserved, CryptoPkcs7, CryptoHashRegions};
// Only the installation of the verification-ready protocol matters; its interface is
// a placeholder.
constinit UINT8 gVerificationReady = 0;

// ---- The presented variables: GetVariable interposed in the runtime services table -----

#pragma pack(push, 1)
struct DbImage {
  EFI_SIGNATURE_LIST Header;
  EFI_GUID Owner;
  UINT8 Digest[32];
};
#pragma pack(pop)
static_assert(sizeof(DbImage) == 76);

// The owner of the harness's db entry (any GUID will do).
constexpr EFI_GUID kDbOwner = {0x6B3D1C7E, 0x52A4, 0x4F1D, {0x9C, 0x0B, 0x7E, 0x21, 0x44, 0x8A, 0x3D, 0x5F}};

constinit DbImage gDb = {};
constinit UINT8 gSecureBootOn = 1;

struct VariableReads {
  UINTN SecureBoot;
  UINTN Db;
  UINTN OtherDatabases;  // dbx, dbt
  UINTN AuditMode;
};
constinit VariableReads gReads = {};

constinit EFI_RUNTIME_SERVICES* gRuntime = nullptr;
constinit EFI_GET_VARIABLE gOriginalGetVariable = nullptr;
constinit UINT32 gOriginalCrc = 0;
constinit EFI_BOOT_SERVICES* gBoot = nullptr;

EFI_STATUS Answer(const VOID* Value, UINTN Size, UINT32 Attributes, UINT32* AttributesOut, UINTN* DataSize,
                  VOID* Data) {
  if (DataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*DataSize < Size) {
    *DataSize = Size;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (Data == nullptr) return EFI_INVALID_PARAMETER;
  gBoot->CopyMem(Data, const_cast<VOID*>(Value), Size);
  *DataSize = Size;
  if (AttributesOut != nullptr) *AttributesOut = Attributes;
  return EFI_SUCCESS;
}

constexpr UINT32 kAuthenticatedStore = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
                                       EFI_VARIABLE_RUNTIME_ACCESS | 0x20;  // time-based authenticated write

EFI_STATUS EFIAPI HarnessGetVariable(const CHAR16* Name, const EFI_GUID* Guid, UINT32* Attributes, UINTN* DataSize,
                                     VOID* Data) {
  if (Name != nullptr && Guid != nullptr) {
    if (SameGuid(Guid, gEfiGlobalVariableGuid)) {
      if (SameName(Name, EFI_SECURE_BOOT_MODE_NAME)) {
        ++gReads.SecureBoot;
        return Answer(&gSecureBootOn, 1, EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS, Attributes,
                      DataSize, Data);
      }
      if (SameName(Name, EFI_AUDIT_MODE_NAME)) {
        // As on this firmware: no AuditMode variable.
        ++gReads.AuditMode;
        return EFI_NOT_FOUND;
      }
    } else if (SameGuid(Guid, gEfiImageSecurityDatabaseGuid)) {
      if (SameName(Name, EFI_IMAGE_SECURITY_DATABASE)) {
        ++gReads.Db;
        return Answer(&gDb, sizeof(gDb), kAuthenticatedStore, Attributes, DataSize, Data);
      }
      if (SameName(Name, EFI_IMAGE_SECURITY_DATABASE1) || SameName(Name, EFI_IMAGE_SECURITY_DATABASE2)) {
        ++gReads.OtherDatabases;
        return EFI_NOT_FOUND;
      }
    }
  }
  return gOriginalGetVariable(Name, Guid, Attributes, DataSize, Data);
}

UINT32 TableCrc(EFI_RUNTIME_SERVICES* Table) {
  const UINT32 Saved = Table->Hdr.CRC32;
  Table->Hdr.CRC32 = 0;
  UINT32 Crc = 0;
  gBoot->CalculateCrc32(Table, Table->Hdr.HeaderSize, &Crc);
  Table->Hdr.CRC32 = Saved;
  return Crc;
}

void SetGetVariable(EFI_GET_VARIABLE Function) {
  const EFI_TPL Old = gBoot->RaiseTPL(TPL_HIGH_LEVEL);
  gRuntime->GetVariable = Function;
  gRuntime->Hdr.CRC32 = TableCrc(gRuntime);
  gBoot->RestoreTPL(Old);
}

// ---- Shared state of the checks ---------------------------------------------------------

constinit FilePath gListed = {};
constinit FilePath gUnlisted = {};
constinit EFI_HANDLE gCryptoHandle = nullptr;
constinit EFI_HANDLE gReadyHandle = nullptr;
constinit bool gArmed = false;  // the harness is the platform: interposed and installed
constinit ExecutionInfoView gBefore = {};
constinit ExecutionInfoView gAfter = {};
constinit RecordView gRecord = {};

// Known answers of FIPS 180-4's examples for "abc", hashed through the harness's
// service in two regions ("a", "bc") so that region concatenation is covered too.
constexpr UINT8 kAbc256[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                               0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                               0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
constexpr UINT8 kAbc384[48] = {0xcb, 0x00, 0x75, 0x3f, 0x45, 0xa3, 0x5e, 0x8b, 0xb5, 0xa0, 0x3d, 0x69,
                               0x9a, 0xc6, 0x50, 0x07, 0x27, 0x2c, 0x32, 0xab, 0x0e, 0xde, 0xd1, 0x63,
                               0x1a, 0x8b, 0x60, 0x5a, 0x43, 0xff, 0x5b, 0xed, 0x80, 0x86, 0x07, 0x2b,
                               0xa1, 0xe7, 0xcc, 0x23, 0x58, 0xba, 0xec, 0xa1, 0x34, 0xc8, 0x25, 0xa7};
constexpr UINT8 kAbc512[64] = {0xdd, 0xaf, 0x35, 0xa1, 0x93, 0x61, 0x7a, 0xba, 0xcc, 0x41, 0x73, 0x49, 0xae,
                               0x20, 0x41, 0x31, 0x12, 0xe6, 0xfa, 0x4e, 0x89, 0xa9, 0x7e, 0xa2, 0x0a, 0x9e,
                               0xee, 0xe6, 0x4b, 0x55, 0xd3, 0x9a, 0x21, 0x92, 0x99, 0x2a, 0x27, 0x4f, 0xc1,
                               0xa8, 0x36, 0xba, 0x3c, 0x23, 0xa3, 0xfe, 0xeb, 0xbd, 0x45, 0x4d, 0x44, 0x23,
                               0x64, 0x3c, 0xe8, 0x0e, 0x2a, 0x9a, 0xc9, 0x4f, 0xa5, 0x4c, 0xa4, 0x9f};

// One bit per algorithm whose known answer came out right, bit 3 for SHA-1 being
// refused. Long, multi-block input is covered by the image digests the driver has
// hashed through the service (listed_by_hash, record_signature).
CheckResult CheckHashKnownAnswers(const CheckContext& Context, const void*) {
  gBoot = Context.SystemTable->BootServices;
  static UINT8 A[] = {'a'};
  static UINT8 Bc[] = {'b', 'c'};
  VOID* Pointers[2] = {A, Bc};
  UINTN Lengths[2] = {1, 2};
  UINT8 Digest[64];
  UINT64 Right = 0;
  if (CryptoHashRegions(&gCrypto, &gEfiHashAlgorithmSha256Guid, 2, Pointers, Lengths, Digest) == EFI_SUCCESS &&
      SameBytes(Digest, kAbc256, 32))
    Right |= 1;
  if (CryptoHashRegions(&gCrypto, &gEfiHashAlgorithmSha384Guid, 2, Pointers, Lengths, Digest) == EFI_SUCCESS &&
      SameBytes(Digest, kAbc384, 48))
    Right |= 2;
  if (CryptoHashRegions(&gCrypto, &gEfiHashAlgorithmSha512Guid, 2, Pointers, Lengths, Digest) == EFI_SUCCESS &&
      SameBytes(Digest, kAbc512, 64))
    Right |= 4;
  // SHA-1 is not offered.
  if (CryptoHashRegions(&gCrypto, &gEfiHashAlgorithmSha1Guid, 2, Pointers, Lengths, Digest) == EFI_UNSUPPORTED)
    Right |= 8;
  gHashCalls = {};
  return Expect(Right, 0xF, "known-answer");
}

// The harness becomes the platform: variables presented, crypto service installed,
// verification announced. Got: one bit per step that worked.
CheckResult CheckArm(const CheckContext& Context, const void*) {
  EFI_BOOT_SERVICES* BootServices = Context.SystemTable->BootServices;
  gBoot = BootServices;
  gRuntime = Context.SystemTable->RuntimeServices;
  if (!BuildFilePath(Context, kListedFile, gListed) || !BuildFilePath(Context, kUnlistedFile, gUnlisted))
    return Fail("no-path");

  gDb.Header.SignatureType = gEfiCertSha256Guid;
  gDb.Header.SignatureListSize = sizeof(DbImage);
  gDb.Header.SignatureHeaderSize = 0;
  gDb.Header.SignatureSize = sizeof(EFI_GUID) + sizeof(gDb.Digest);
  gDb.Owner = kDbOwner;
  BootServices->CopyMem(gDb.Digest, const_cast<UINT8*>(kListedImageSha256), sizeof(gDb.Digest));

  UINT64 Done = 0;
  gOriginalGetVariable = gRuntime->GetVariable;
  gOriginalCrc = gRuntime->Hdr.CRC32;
  if (TableCrc(gRuntime) == gOriginalCrc) Done |= 1;  // the firmware's table was consistent
  SetGetVariable(HarnessGetVariable);
  gArmed = true;

  UINT8 Value = 0xFF;
  UINTN Size = sizeof(Value);
  if (gRuntime->GetVariable(EFI_SECURE_BOOT_MODE_NAME, &gEfiGlobalVariableGuid, nullptr, &Size, &Value) ==
          EFI_SUCCESS &&
      Size == 1 && Value == 1 && TableCrc(gRuntime) == gRuntime->Hdr.CRC32)
    Done |= 2;

  if (BootServices->InstallProtocolInterface(&gCryptoHandle, const_cast<EFI_GUID*>(&gCryptoServicesProtocolGuid),
                                             EFI_NATIVE_INTERFACE, &gCrypto) == EFI_SUCCESS)
    Done |= 4;
  gReads = {};
  if (BootServices->InstallProtocolInterface(&gReadyHandle, const_cast<EFI_GUID*>(&gVerificationReadyProtocolGuid),
                                             EFI_NATIVE_INTERFACE, &gVerificationReady) == EFI_SUCCESS)
    Done |= 8;
  // The driver's notification read SecureBoot through the interposed service.
  if (gReads.SecureBoot != 0) Done |= 0x10;
  gBefore = ReadExecutionInfo(Context);
  if (gBefore.Valid) Done |= 0x20;
  return Expect(Done, 0x3F, "arm");
}

// The image whose Authenticode SHA-256 digest is db's entry loads.
CheckResult CheckListedAllowed(const CheckContext& Context, const void*) {
  if (!gArmed) return Fail("not-armed");
  gHashCalls = {};
  gReads = {};
  return Expect(LoadFrom(Context, gListed), EFI_SUCCESS, "load-status");
}

// ... because the driver hashed it through the harness's service and found the digest
// in the presented db, and it left no record. Got: bit 0 SHA-256 hashed, bit 1 db read,
// bit 2 dbx read, records added from bit 8 on.
CheckResult CheckListedByHash(const CheckContext& Context, const void*) {
  if (!gArmed) return Fail("not-armed");
  const ExecutionInfoView Now = ReadExecutionInfo(Context);
  if (!Now.Valid) return Fail("table-malformed");
  const UINT64 Got = (gHashCalls.Sha256 != 0 ? 1 : 0) | (gReads.Db != 0 ? 2 : 0) |
                     (gReads.OtherDatabases != 0 ? 4 : 0) | ((UINT64)(Now.Count - gBefore.Count) << 8);
  return Expect(Got, 0x7, "hash-path");
}

// An image whose digest is in no database is refused: EFI_ACCESS_DENIED, not loaded.
CheckResult CheckUnlistedRefused(const CheckContext& Context, const void*) {
  if (!gArmed) return Fail("not-armed");
  gBefore = ReadExecutionInfo(Context);
  gHashCalls = {};
  const EFI_STATUS Status = LoadFrom(Context, gUnlisted);
  gAfter = ReadExecutionInfo(Context);
  gRecord = ParseRecord(gAfter.Last, gAfter.LastSize);
  return Expect(Status, EFI_ACCESS_DENIED, "load-status");
}

// Exactly one record was added for the refusal.
CheckResult CheckOneRecord(const CheckContext& Context, const void*) {
  if (!gArmed) return Fail("not-armed");
  if (!gBefore.Valid || !gAfter.Valid) return Fail("table-malformed");
  return Expect(gAfter.Count - gBefore.Count, 1, "records-added");
}

// The record says the signature check failed (the image is unsigned and its hash is
// listed nowhere): action EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED.
CheckResult CheckRecordAction(const CheckContext& Context, const void*) {
  if (gAfter.Count != gBefore.Count + 1 || !gRecord.Valid) return Fail("no-record");
  return Expect(gRecord.Action, EFI_IMAGE_EXECUTION_AUTH_SIG_FAILED, "action");
}

// The record carries the device path the image was loaded from.
CheckResult CheckRecordDevicePath(const CheckContext& Context, const void*) {
  if (gAfter.Count != gBefore.Count + 1 || !gRecord.Valid) return Fail("no-record");
  if (gRecord.PathSize != gUnlisted.Size) return Fail("path-size", gRecord.PathSize, gUnlisted.Size);
  return Expect(SameBytes(gRecord.Path, gUnlisted.Bytes, gUnlisted.Size) ? 1 : 0, 1, "path-bytes");
}

// The record's signature list is the last digest the driver computed: one SHA-512
// entry (owner zero) holding the image's Authenticode SHA-512 digest, computed on the
// build host. Got: one bit per fault.
CheckResult CheckRecordSignature(const CheckContext& Context, const void*) {
  if (gAfter.Count != gBefore.Count + 1 || !gRecord.Valid) return Fail("no-record");
  constexpr UINTN kListSize = sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_GUID) + 64;
  if (gRecord.ListSize != kListSize) return Fail("list-size", gRecord.ListSize, kListSize);
  const UINT8* List = gRecord.List;
  static const UINT8 kZeroOwner[16] = {};
  UINT64 Faults = 0;
  if (!SameBytes(List, &gEfiCertSha512Guid, sizeof(EFI_GUID))) Faults |= 1;
  if (Read32(List + 16) != kListSize) Faults |= 2;
  if (Read32(List + 20) != 0) Faults |= 4;
  if (Read32(List + 24) != sizeof(EFI_GUID) + 64) Faults |= 8;
  if (!SameBytes(List + 28, kZeroOwner, 16)) Faults |= 0x10;
  if (!SameBytes(List + 44, kUnlistedImageSha512, 64)) Faults |= 0x20;
  return Expect(Faults, 0, "signature-list");
}

void PrintInfo(const CheckContext& Context, const CHAR16* Label, const UINT8* Text, UINTN Chars) {
  auto* ConOut = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(Context.SystemTable->ConOut);
  if (ConOut == nullptr) return;
  CHAR16 Line[kMaxNameChars + 64];
  UINTN N = 0;
  for (const CHAR16* P = u"DXEINFO secureboot.record_name "; *P != u'\0'; ++P) Line[N++] = *P;
  for (; *Label != u'\0'; ++Label) Line[N++] = *Label;
  Line[N++] = u'=';
  for (UINTN I = 0; I < Chars && I < kMaxNameChars; ++I) Line[N++] = Read16(Text + 2 * I);
  Line[N++] = u'\r';
  Line[N++] = u'\n';
  Line[N] = u'\0';
  ConOut->OutputString(ConOut, Line);
}

// The record's name is our text of its device path; the firmware's own
// EFI_DEVICE_PATH_TO_TEXT_PROTOCOL, with the driver's options (DisplayOnly FALSE,
// AllowShortcuts TRUE), must give the same text. Both are printed as DXEINFO lines.
// Got on a mismatch: the index of the first differing character.
CheckResult CheckRecordNameMatchesFirmware(const CheckContext& Context, const void*) {
  if (gAfter.Count != gBefore.Count + 1 || !gRecord.Valid) return Fail("no-record");
  EFI_BOOT_SERVICES* BootServices = Context.SystemTable->BootServices;
  VOID* Interface = nullptr;
  if (EFI_ERROR(BootServices->LocateProtocol(const_cast<EFI_GUID*>(&gEfiDevicePathToTextProtocolGuid), nullptr,
                                             &Interface)) ||
      Interface == nullptr)
    return Fail("no-protocol");
  auto* ToText = static_cast<EFI_DEVICE_PATH_TO_TEXT_PROTOCOL*>(Interface);
  // The record's path is packed after the name: copy it to an aligned buffer first.
  static UINT8 Path[kMaxPathBytes] __attribute__((aligned(8)));
  if (gRecord.PathSize > sizeof(Path)) return Fail("path-size", gRecord.PathSize);
  BootServices->CopyMem(Path, const_cast<UINT8*>(gRecord.Path), gRecord.PathSize);
  CHAR16* Firmware = ToText->ConvertDevicePathToText(reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(Path), FALSE, TRUE);
  if (Firmware == nullptr) return Fail("no-text");
  UINTN FirmwareChars = 0;
  while (FirmwareChars < kMaxNameChars && Firmware[FirmwareChars] != u'\0') ++FirmwareChars;
  PrintInfo(Context, u"ours", gRecord.Name, gRecord.NameChars);
  PrintInfo(Context, u"firmware", reinterpret_cast<const UINT8*>(Firmware), FirmwareChars);
  UINTN First = 0;
  while (First < gRecord.NameChars && First < FirmwareChars && Read16(gRecord.Name + 2 * First) == Firmware[First])
    ++First;
  const bool Same = First == gRecord.NameChars && First == FirmwareChars && Firmware[FirmwareChars] == u'\0';
  BootServices->FreePool(Firmware);
  return Same ? Expect(0, 0) : Fail("text-differs", First, gRecord.NameChars);
}

// The harness stops being the platform: crypto service uninstalled, the firmware's
// GetVariable and the table's CRC back as they were, and verification announced once
// more so that the driver takes the firmware's real state (SecureBoot 0, no crypto
// service). The refused image then loads and adds no record. Got: one bit per fault.
CheckResult CheckRestored(const CheckContext& Context, const void*) {
  if (!gArmed) return Fail("not-armed");
  EFI_BOOT_SERVICES* BootServices = Context.SystemTable->BootServices;
  UINT64 Faults = 0;
  if (BootServices->UninstallProtocolInterface(gCryptoHandle, const_cast<EFI_GUID*>(&gCryptoServicesProtocolGuid),
                                               &gCrypto) != EFI_SUCCESS)
    Faults |= 1;
  SetGetVariable(gOriginalGetVariable);
  gArmed = false;
  if (gRuntime->GetVariable != gOriginalGetVariable || gRuntime->Hdr.CRC32 != gOriginalCrc) Faults |= 2;
  EFI_HANDLE Again = nullptr;
  if (BootServices->InstallProtocolInterface(&Again, const_cast<EFI_GUID*>(&gVerificationReadyProtocolGuid),
                                             EFI_NATIVE_INTERFACE, &gVerificationReady) != EFI_SUCCESS)
    Faults |= 4;
  const ExecutionInfoView Before = ReadExecutionInfo(Context);
  if (LoadFrom(Context, gUnlisted) != EFI_SUCCESS) Faults |= 8;
  const ExecutionInfoView After = ReadExecutionInfo(Context);
  if (!After.Valid || After.Count != Before.Count) Faults |= 0x10;
  if (Again != nullptr &&
      BootServices->UninstallProtocolInterface(Again, const_cast<EFI_GUID*>(&gVerificationReadyProtocolGuid),
                                               &gVerificationReady) != EFI_SUCCESS)
    Faults |= 0x20;
  if (BootServices->UninstallProtocolInterface(gReadyHandle, const_cast<EFI_GUID*>(&gVerificationReadyProtocolGuid),
                                               &gVerificationReady) != EFI_SUCCESS)
    Faults |= 0x40;
  return Expect(Faults, 0, "restore");
}

constexpr Check kSecureBootChecks[] = {
    {"secureboot", "hash_known_answers", CheckHashKnownAnswers, nullptr},
    {"secureboot", "platform_armed", CheckArm, nullptr},
    {"secureboot", "listed_image_allowed", CheckListedAllowed, nullptr},
    {"secureboot", "listed_by_hash", CheckListedByHash, nullptr},
    {"secureboot", "unlisted_image_refused", CheckUnlistedRefused, nullptr},
    {"secureboot", "one_record", CheckOneRecord, nullptr},
    {"secureboot", "record_action", CheckRecordAction, nullptr},
    {"secureboot", "record_device_path", CheckRecordDevicePath, nullptr},
    {"secureboot", "record_signature", CheckRecordSignature, nullptr},
    {"secureboot", "record_name_matches_firmware", CheckRecordNameMatchesFirmware, nullptr},
    {"secureboot", "restored", CheckRestored, nullptr},
};

}  // namespace

CheckSuite SecureBootCheckSuite() {
  return CheckSuite{kSecureBootChecks, sizeof(kSecureBootChecks) / sizeof(kSecureBootChecks[0])};
}

}  // namespace FirmwareTest
