// The image execution information table: what the verification handler decided about
// an image, for the operating system to read. The table only grows; each record
// replaces the table by a larger copy.
#include "lib/DevicePathLib.h"
#include "security/Verification.h"
#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"

namespace {

constexpr UINTN kRecordHeaderSize = sizeof(EFI_IMAGE_EXECUTION_INFO);
constexpr UINTN kTableHeaderSize = sizeof(EFI_IMAGE_EXECUTION_INFO_TABLE);
constexpr UINTN kMaxNameLength = 0x8000;  // characters
constexpr UINTN kMaxDevicePathSize = 0x10000;

// The table this driver installed last, and its size. A table under the GUID that is
// not this one was installed by someone else: its count and record sizes cannot be
// bounded, so it is neither read nor freed, and the next record starts a table of this
// driver's own in its place.
constinit VOID* mExecutionInfoTable = nullptr;
constinit UINTN mExecutionInfoSize = 0;

UINTN NameSizeOf(const CHAR16* Name) {
  if (Name == nullptr) return sizeof(CHAR16);
  UINTN Length = 0;
  while (Length < kMaxNameLength && Name[Length] != 0) Length++;
  return (Length + 1) * sizeof(CHAR16);
}

// Bytes up to and including the end node. A node whose type is 0 or that is shorter
// than a node header stops the count, without an end node. The view spans the most a
// recorded path may take; the walk reads no node header beyond the end node.
UINTN DevicePathSizeOf(const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  const ByteView Path(DevicePath, kMaxDevicePathSize);
  UINTN Size = 0;
  EFI_DEVICE_PATH_PROTOCOL Node;
  while (Path.ReadStruct(Size, &Node)) {
    const UINTN Length = DevicePathNodeLength(&Node);
    if (Node.Type == 0 || Length < sizeof(Node) || !Path.Has(Size, Length)) break;
    Size += Length;
    if (Node.Type == END_DEVICE_PATH_TYPE && Node.SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE) break;
  }
  return Size;
}


// TRUE when Record carries Name and a signature list equal to Signature. The record
// (InfoSize bytes) and the new list (SignatureSize bytes, at least its header) are
// read through views of their extents.
BOOLEAN IsDuplicate(const UINT8* Record, UINTN InfoSize, const CHAR16* Name, UINTN NameSize,
                    UINTN DevicePathSize, const EFI_SIGNATURE_LIST* Signature, UINTN SignatureSize) {
  const ByteView Old(Record, InfoSize);
  const ByteView New(Signature, SignatureSize);
  if (InfoSize <= kRecordHeaderSize + NameSize) return FALSE;
  if (CompareMem(Old.At(kRecordHeaderSize, NameSize), Name, NameSize) != 0) return FALSE;
  EFI_SIGNATURE_LIST NewList;
  if (!New.ReadStruct(0, &NewList)) return FALSE;
  // The bytes compared must lie inside the list the caller passed.
  const UINT64 NewData = sizeof(EFI_SIGNATURE_LIST) + (UINT64)NewList.SignatureHeaderSize;
  if (!New.Has(NewData, NewList.SignatureSize)) return FALSE;
  const UINT64 ListAt = kRecordHeaderSize + NameSize + DevicePathSize;
  if (!Old.Has(ListAt, sizeof(EFI_SIGNATURE_LIST) + (UINT64)NewList.SignatureSize)) return FALSE;
  EFI_SIGNATURE_LIST OldList;
  if (!Old.ReadStruct(ListAt, &OldList)) return FALSE;
  if (!CompareGuid(&OldList.SignatureType, &NewList.SignatureType) || OldList.SignatureSize != NewList.SignatureSize) {
    return FALSE;
  }
  const UINT64 OldData = ListAt + sizeof(EFI_SIGNATURE_LIST) + OldList.SignatureHeaderSize;
  if (!Old.Has(OldData, OldList.SignatureSize)) return FALSE;
  return CompareMem(Old.At(OldData, OldList.SignatureSize), New.At(NewData, NewList.SignatureSize),
                    NewList.SignatureSize) == 0
             ? TRUE
             : FALSE;
}

}  // namespace

VOID AddImageExecutionInfo(UINT32 Action, const CHAR16* Name, const EFI_DEVICE_PATH_PROTOCOL* DevicePath,
                           const EFI_SIGNATURE_LIST* Signature, UINTN SignatureSize) {
  if (DevicePath == nullptr) return;
  if (Signature == nullptr) SignatureSize = 0;
  const UINTN NameSize = NameSizeOf(Name);
  const UINTN DevicePathSize = DevicePathSizeOf(DevicePath);

  VOID* Existing = nullptr;
  if (EFI_ERROR(EfiGetSystemConfigurationTable(&gEfiImageSecurityDatabaseGuid, &Existing)) ||
      Existing != mExecutionInfoTable) {
    Existing = nullptr;
  }
  if (Existing == nullptr) {
    mExecutionInfoTable = nullptr;
    mExecutionInfoSize = 0;
  }
  UINTN OldSize = 0;
  UINTN OldCount = 0;
  if (Existing != nullptr) {
    const ByteView Table(Existing, mExecutionInfoSize);
    OldCount = Table.ReadStruct(0, &OldCount) ? OldCount : 0;
    OldSize = kTableHeaderSize;
    for (UINTN I = 0; I < OldCount; I++) {
      EFI_IMAGE_EXECUTION_INFO Record;
      if (!Table.ReadStruct(OldSize, &Record) || Record.InfoSize < kRecordHeaderSize ||
          !Table.Has(OldSize, Record.InfoSize)) {
        // Only records this driver wrote are here; stop at anything else.
        OldCount = I;
        break;
      }
      if (Name != nullptr && Signature != nullptr && SignatureSize >= sizeof(EFI_SIGNATURE_LIST) &&
          IsDuplicate(Table.At(OldSize, Record.InfoSize), Record.InfoSize, Name, NameSize, DevicePathSize, Signature,
                      SignatureSize)) {
        return;
      }
      OldSize += Record.InfoSize;
    }
  }

  const UINT64 RecordSize = (UINT64)kRecordHeaderSize + NameSize + DevicePathSize + SignatureSize;
  if (RecordSize > 0xFFFFFFFFULL) return;
  UINT8* NewTable = nullptr;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, OldSize + (UINTN)RecordSize + (OldSize ? 0 : kTableHeaderSize),
                                  reinterpret_cast<VOID**>(&NewTable))) ||
      NewTable == nullptr) {
    return;
  }
  UINTN At = kTableHeaderSize;
  if (OldSize != 0) {
    CopyMem(NewTable, Existing, OldSize);
    At = OldSize;
  }
  const UINTN Count = OldCount + 1;
  CopyMem(NewTable, &Count, sizeof(Count));
  EFI_IMAGE_EXECUTION_INFO Header = {Action, (UINT32)RecordSize};
  CopyMem(NewTable + At, &Header, sizeof(Header));
  At += sizeof(Header);
  if (Name != nullptr) {
    CopyMem(NewTable + At, Name, NameSize - sizeof(CHAR16));
  }
  ZeroMem(NewTable + At + NameSize - sizeof(CHAR16), sizeof(CHAR16));
  At += NameSize;
  CopyMem(NewTable + At, DevicePath, DevicePathSize);
  At += DevicePathSize;
  if (SignatureSize != 0) CopyMem(NewTable + At, Signature, SignatureSize);

  // The old table is freed only once the new one is in place, so the table the
  // configuration table points to is valid at every moment.
  if (EFI_ERROR(gBS->InstallConfigurationTable(const_cast<EFI_GUID*>(&gEfiImageSecurityDatabaseGuid), NewTable))) {
    gBS->FreePool(NewTable);
    return;
  }
  if (Existing != nullptr) gBS->FreePool(Existing);
  mExecutionInfoTable = NewTable;
  mExecutionInfoSize = At + SignatureSize;
}

EFI_STATUS CreateSignatureList(const VOID* Data, UINTN DataSize, const EFI_GUID* Type, EFI_SIGNATURE_LIST** List,
                               UINTN* ListSize) {
  *List = nullptr;
  *ListSize = 0;
  constexpr UINTN kFixed = sizeof(EFI_SIGNATURE_LIST) + sizeof(EFI_GUID);  // 44
  if (DataSize > 0xFFFFFFFFULL - kFixed) return EFI_INVALID_PARAMETER;
  UINT8* Buffer = static_cast<UINT8*>(AllocateZeroPool(kFixed + DataSize));
  if (Buffer == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_SIGNATURE_LIST Header;
  CopyGuid(&Header.SignatureType, Type);
  Header.SignatureListSize = (UINT32)(kFixed + DataSize);
  Header.SignatureHeaderSize = 0;
  Header.SignatureSize = (UINT32)(sizeof(EFI_GUID) + DataSize);
  CopyMem(Buffer, &Header, sizeof(Header));
  if (DataSize != 0) CopyMem(Buffer + kFixed, Data, DataSize);
  *List = reinterpret_cast<EFI_SIGNATURE_LIST*>(Buffer);
  *ListSize = kFixed + DataSize;
  return EFI_SUCCESS;
}

VOID RecordCertificateList(const UINT8* List, UINTN ListSize, UINT32 Action, const CHAR16* Name,
                           const EFI_DEVICE_PATH_PROTOCOL* DevicePath) {
  const ByteView Bytes(List, ListSize);
  if (List == nullptr || ListSize < CRYPTO_CERT_LIST_HEADER_SIZE) return;
  const UINTN Count = Bytes.U8(0);
  for (UINTN I = 0; I < Count; I++) {
    CRYPTO_CERT_LIST_ENTRY Entry;
    if (!Bytes.ReadStruct(CRYPTO_CERT_LIST_HEADER_SIZE + (UINT64)I * sizeof(CRYPTO_CERT_LIST_ENTRY), &Entry)) break;
    if (Entry.Certificate == 0) continue;
    EFI_SIGNATURE_LIST* Signature = nullptr;
    UINTN SignatureSize = 0;
    if (EFI_ERROR(CreateSignatureList(reinterpret_cast<const VOID*>((UINTN)Entry.Certificate), Entry.CertSize,
                                      &gEfiCertX509Guid, &Signature, &SignatureSize))) {
      continue;
    }
    AddImageExecutionInfo(Action, Name, DevicePath, Signature, SignatureSize);
    FreePool(Signature);
  }
}
