/*
 * Walks the firmware's variable list and reduces each variable to a fixed-size record, so two
 * walks can be compared without keeping any variable data. TakeVariableSnapshot fetches one name
 * at a time into the static buffer gName, and RecordVariable reads the variable of that name
 * before the walk moves on. CompareVariableSnapshots works on the records alone. Walks must not
 * overlap, because they share gName.
 */
#include "firmware-tests/app/VariableSnapshot.h"

namespace FirmwareTest {
namespace {

// Longest variable name the walk accepts, in characters with the terminator.
constexpr UINTN kNameChars = 1024;

// The walk's name buffer: GetNextVariableName reads the previous name from it.
constinit CHAR16 gName[kNameChars] = {};

bool SameGuid(const EFI_GUID& A, const EFI_GUID& B) {
  const UINT8* X = reinterpret_cast<const UINT8*>(&A);
  const UINT8* Y = reinterpret_cast<const UINT8*>(&B);
  for (UINTN I = 0; I < sizeof(EFI_GUID); ++I)
    if (X[I] != Y[I]) return false;
  return true;
}

bool SameVariable(const VariableRecord& A, const VariableRecord& B) {
  return A.NameBytes == B.NameBytes && A.NameCrc == B.NameCrc && SameGuid(A.Guid, B.Guid);
}

// Reads the variable gName in Guid into Record.
EFI_STATUS RecordVariable(EFI_SYSTEM_TABLE* SystemTable, const EFI_GUID& Guid, VariableRecord& Record) {
  EFI_BOOT_SERVICES* Bs = SystemTable->BootServices;
  EFI_RUNTIME_SERVICES* Rt = SystemTable->RuntimeServices;
  UINTN NameChars = 0;
  while (NameChars < kNameChars && gName[NameChars] != u'\0') ++NameChars;
  if (NameChars == kNameChars) return EFI_INVALID_PARAMETER;

  Record = {};
  Record.Guid = Guid;
  Record.NameBytes = static_cast<UINT32>(NameChars * sizeof(CHAR16));
  // An empty name keeps the CRC of 0 set by the reset above, as CalculateCrc32 rejects a size of
  // zero.
  if (NameChars != 0 && EFI_ERROR(Bs->CalculateCrc32(gName, Record.NameBytes, &Record.NameCrc)))
    return EFI_DEVICE_ERROR;

  UINT32 Attributes = 0;
  UINTN Size = 0;
  EFI_STATUS Status = Rt->GetVariable(gName, &Guid, &Attributes, &Size, nullptr);
  // The probe with size 0 has to fail this way to deliver the needed size; a success becomes an
  // error, so an unfilled record is never reported as good.
  if (Status != EFI_BUFFER_TOO_SMALL) return EFI_ERROR(Status) ? Status : EFI_DEVICE_ERROR;
  VOID* Data = nullptr;
  if (EFI_ERROR(Bs->AllocatePool(EfiBootServicesData, Size, &Data))) return EFI_OUT_OF_RESOURCES;
  UINTN Read = Size;
  Status = Rt->GetVariable(gName, &Guid, &Attributes, &Read, Data);
  UINT32 Crc = 0;
  // A size that differs between probe and read means the variable changed in between.
  if (!EFI_ERROR(Status) && Read != Size) Status = EFI_DEVICE_ERROR;
  if (!EFI_ERROR(Status) && EFI_ERROR(Bs->CalculateCrc32(Data, Read, &Crc))) Status = EFI_DEVICE_ERROR;
  Bs->FreePool(Data);
  if (EFI_ERROR(Status)) return Status;
  Record.Attributes = Attributes;
  Record.DataSize = Read;
  Record.DataCrc = Crc;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS TakeVariableSnapshot(EFI_SYSTEM_TABLE* SystemTable, VariableSnapshot& Out) {
  EFI_RUNTIME_SERVICES* Rt = SystemTable->RuntimeServices;
  Out.Count = 0;
  // An empty name starts the walk; afterwards gName and Guid must stay as returned, since they
  // mark the position.
  gName[0] = u'\0';
  EFI_GUID Guid = {};
  for (;;) {
    UINTN NameSize = sizeof(gName);
    const EFI_STATUS Status = Rt->GetNextVariableName(&NameSize, gName, &Guid);
    if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
    if (EFI_ERROR(Status)) return Status;
    // Tested only once a further name has arrived, so exactly 256 variables still succeed and the
    // 257th fails.
    if (Out.Count == kVariableSnapshotMax) return EFI_OUT_OF_RESOURCES;
    const EFI_STATUS Recorded = RecordVariable(SystemTable, Guid, Out.Records[Out.Count]);
    if (EFI_ERROR(Recorded)) return Recorded;
    ++Out.Count;
  }
}

VariableDifference CompareVariableSnapshots(const VariableSnapshot& Before, const VariableSnapshot& After) {
  VariableDifference Difference = {0, 0, 0};
  for (UINTN B = 0; B < Before.Count; ++B) {
    const VariableRecord& Old = Before.Records[B];
    const VariableRecord* New = nullptr;
    for (UINTN A = 0; A < After.Count && New == nullptr; ++A)
      if (SameVariable(Old, After.Records[A])) New = &After.Records[A];
    if (New == nullptr) {
      ++Difference.Removed;
    } else if (New->Attributes != Old.Attributes || New->DataSize != Old.DataSize || New->DataCrc != Old.DataCrc) {
      ++Difference.Changed;
    }
  }
  // The first pass cannot see additions: with A, B before and B, C after, it counts A as removed,
  // and this one counts C as added.
  for (UINTN A = 0; A < After.Count; ++A) {
    bool Known = false;
    for (UINTN B = 0; B < Before.Count && !Known; ++B) Known = SameVariable(After.Records[A], Before.Records[B]);
    if (!Known) ++Difference.Added;
  }
  return Difference;
}

}  // namespace FirmwareTest
