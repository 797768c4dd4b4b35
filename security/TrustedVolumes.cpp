// Trusted firmware volumes: the descriptor table handed over by the earlier boot
// phase, and the set of FIRMWARE_VOLUME2 handles admitted as trusted until ReadyToBoot.
// Everything read here (the table, device paths, FV HOBs, volume headers) comes from
// outside the driver and is bounds-checked before use.
#include "lib/DevicePathLib.h"
#include "security/SecurityDriver.h"
#include "support/Globals.h"
#include "support/HobLib.h"
#include "support/ByteView.h"
#include "support/HwAccess.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"
#include "uefi/DevicePathNodes.h"
#include "uefi/Platform/FvDescriptorTable.h"

namespace {

constexpr UINTN kTableHeaderSize = sizeof(FV_DESCRIPTOR_TABLE_HEADER);

// Largest descriptor table accepted as a configuration table. That form carries no
// size but its own length field, which nothing bounds: a table claiming more than a
// page (84 descriptors at the usual 48-byte stride) is not taken to be one.
constexpr UINTN kMaxConfigurationTableSize = 0x1000;

constexpr UINT32 kTrustedListGrowth = 10;
// Deepest chain of parent volumes followed; a longer chain (or a cycle) is not trusted.
constexpr UINTN kMaxFvNesting = 16;

// A memory-mapped node is read up to its StartingAddress.
constexpr UINTN kMemMapMinLength = EFI_OFFSET_OF(MEMMAP_DEVICE_PATH, StartingAddress) + sizeof(UINT64);
constexpr UINTN kFvNodeLength = sizeof(MEDIA_FW_VOL_DEVICE_PATH);

constinit UINT8* mFvDescriptors = nullptr;
constinit UINTN mFvDescriptorBytes = 0;
constinit UINT32 mFvElementSize = 0;

constinit EFI_HANDLE* mTrustedFvs = nullptr;
constinit UINT32 mTrustedFvCount = 0;
constinit UINT32 mTrustedFvCapacity = 0;

constinit EFI_EVENT mReadyToBootEvent = nullptr;
constinit EFI_EVENT mFvNotifyEvent = nullptr;
constinit VOID* mFvRegistration = nullptr;
constinit BOOLEAN mTrackingStopped = FALSE;
constinit BOOLEAN mInitialScanDone = FALSE;


// A copy of descriptor Offset of the loaded array (each element holds at least one
// FV_DESCRIPTOR).
FV_DESCRIPTOR DescriptorAt(UINTN Offset) {
  FV_DESCRIPTOR Desc;
  ZeroMem(&Desc, sizeof(Desc));
  (VOID) ByteView(mFvDescriptors, mFvDescriptorBytes).ReadStruct(Offset, &Desc);
  return Desc;
}

BOOLEAN FindDescriptorByName(const EFI_GUID* Name, FV_DESCRIPTOR* Found) {
  if (mFvElementSize == 0) return FALSE;
  for (UINTN Offset = 0; Offset < mFvDescriptorBytes; Offset += mFvElementSize) {
    *Found = DescriptorAt(Offset);
    if (CompareMem(&Found->FvName, Name, sizeof(EFI_GUID)) == 0) return TRUE;
  }
  return FALSE;
}

// Both ends of the range are included; a range whose end wraps matches nothing.
BOOLEAN FindDescriptorByAddress(UINT64 Address, FV_DESCRIPTOR* Found) {
  if (mFvElementSize == 0) return FALSE;
  for (UINTN Offset = 0; Offset < mFvDescriptorBytes; Offset += mFvElementSize) {
    *Found = DescriptorAt(Offset);
    const UINT64 Base = Found->BaseAddress;
    const UINT64 Length = Found->Length;
    if (Base > ~0ULL - Length) continue;
    if (Base <= Address && Address <= Base + Length) return TRUE;
  }
  return FALSE;
}

// The descriptor a firmware-volume or memory-mapped node names, if any.
BOOLEAN DescriptorOfNode(const EFI_DEVICE_PATH_PROTOCOL* Node, FV_DESCRIPTOR* Found) {
  const ByteView Bytes(Node, DevicePathNodeLength(Node));
  if (IsDevicePathNodeType(Node, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP) && Bytes.Size() >= kFvNodeLength) {
    EFI_GUID Name;
    if (!Bytes.ReadStruct(EFI_OFFSET_OF(MEDIA_FW_VOL_DEVICE_PATH, FvName), &Name)) return FALSE;
    return FindDescriptorByName(&Name, Found);
  }
  if (IsDevicePathNodeType(Node, HARDWARE_DEVICE_PATH, HW_MEMMAP_DP) && Bytes.Size() >= kMemMapMinLength) {
    return FindDescriptorByAddress(Bytes.U64(EFI_OFFSET_OF(MEMMAP_DEVICE_PATH, StartingAddress)), Found);
  }
  return FALSE;
}

const EFI_DEVICE_PATH_PROTOCOL* ValidDevicePathOf(EFI_HANDLE Handle) {
  VOID* Path = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiDevicePathProtocolGuid, &Path)) || Path == nullptr) return nullptr;
  auto* DevicePath = static_cast<const EFI_DEVICE_PATH_PROTOCOL*>(Path);
  return IsDevicePathValid(DevicePath, 0) ? DevicePath : nullptr;
}

BOOLEAN IsTrustedFvAt(EFI_HANDLE FvHandle, EFI_HANDLE* Chain, UINTN Depth);

// Follows a parent volume, unless that would revisit a volume of the chain.
BOOLEAN IsTrustedParent(EFI_HANDLE Parent, EFI_HANDLE* Chain, UINTN Depth) {
  if (Depth >= kMaxFvNesting) return FALSE;
  for (UINTN Index = 0; Index < Depth; ++Index) {
    if (Chain[Index] == Parent) return FALSE;
  }
  return IsTrustedFvAt(Parent, Chain, Depth);
}

BOOLEAN IsTrustedFvAt(EFI_HANDLE FvHandle, EFI_HANDLE* Chain, UINTN Depth) {
  if (IsInTrustedVolumeList(FvHandle)) return TRUE;
  Chain[Depth++] = FvHandle;

  const EFI_DEVICE_PATH_PROTOCOL* Path = ValidDevicePathOf(FvHandle);
  if (Path == nullptr) return FALSE;

  if (!IsDevicePathEndType(Path)) {
    BOOLEAN LastHadDescriptor = FALSE;
    for (const EFI_DEVICE_PATH_PROTOCOL* Node = Path; !IsDevicePathEndType(Node); Node = NextDevicePathNode(Node)) {
      FV_DESCRIPTOR Desc;
      LastHadDescriptor = DescriptorOfNode(Node, &Desc);
      if (LastHadDescriptor && (Desc.Attributes & FV_DESCRIPTOR_ATTRIBUTE_TRUSTED) != 0) return TRUE;
    }
    if (LastHadDescriptor) return FALSE;
  }

  VOID* Interface = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(FvHandle, &gEfiFirmwareVolumeBlock2ProtocolGuid, &Interface)) ||
      Interface == nullptr) {
    return FALSE;
  }
  auto* Fvb = static_cast<EFI_FIRMWARE_VOLUME_BLOCK2_PROTOCOL*>(Interface);
  if (Fvb->ParentHandle != nullptr) return IsTrustedParent(Fvb->ParentHandle, Chain, Depth);

  EFI_PHYSICAL_ADDRESS Address = 0;
  if (EFI_ERROR(Fvb->GetPhysicalAddress(Fvb, &Address))) return FALSE;
  if (Address > ~0ULL - (EFI_FV_HEADER_FV_LENGTH_OFFSET + 8)) return FALSE;
  // The volume may sit in memory-mapped flash: read its header through the access layer.
  UINT64 FvLength = MmioRead64(Address + EFI_FV_HEADER_FV_LENGTH_OFFSET);

  for (VOID* Hob = GetFirstHob(EFI_HOB_TYPE_FV3); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_FV3, GetNextHobAfter(Hob))) {
    // HOBs behind an odd-length HOB are unaligned: read a copy.
    EFI_HOB_FIRMWARE_VOLUME3 Fv3;
    if (!HobBytes(Hob).ReadStruct(0, &Fv3)) continue;
    if (Fv3.BaseAddress != Address || Fv3.Length != FvLength || Fv3.ExtractedFv == 0) continue;
    EFI_HANDLE Parent = FindFvHandleByName(&Fv3.FvName);
    if (Parent != nullptr) return IsTrustedParent(Parent, Chain, Depth);
  }
  for (VOID* Hob = GetFirstHob(EFI_HOB_TYPE_FV2); Hob != nullptr;
       Hob = GetNextHob(EFI_HOB_TYPE_FV2, GetNextHobAfter(Hob))) {
    EFI_HOB_FIRMWARE_VOLUME2 Fv2;
    if (!HobBytes(Hob).ReadStruct(0, &Fv2)) continue;
    if (Fv2.BaseAddress != Address || Fv2.Length != FvLength) continue;
    EFI_HANDLE Parent = FindFvHandleByName(&Fv2.FvName);
    if (Parent != nullptr) return IsTrustedParent(Parent, Chain, Depth);
  }
  return FALSE;
}

// Appends a trusted volume to the list (once); a volume the list cannot grow for is
// left out.
VOID AdmitIfTrusted(EFI_HANDLE Handle) {
  if (Handle == nullptr || IsInTrustedVolumeList(Handle) || !IsTrustedFv(Handle)) return;
  if (mTrustedFvCount == mTrustedFvCapacity) {
    UINT32 NewCapacity = mTrustedFvCapacity + kTrustedListGrowth;
    auto* Grown = static_cast<EFI_HANDLE*>(AllocateZeroPool(NewCapacity * sizeof(EFI_HANDLE)));
    if (Grown == nullptr) return;
    if (mTrustedFvs != nullptr) {
      CopyMem(Grown, mTrustedFvs, mTrustedFvCount * sizeof(EFI_HANDLE));
      FreePool(mTrustedFvs);
    }
    mTrustedFvs = Grown;
    mTrustedFvCapacity = NewCapacity;
  }
  mTrustedFvs[mTrustedFvCount++] = Handle;
}

// Copies the descriptors of the table into one array of ElementSize-byte elements. An
// element too small for the fields read, or one that does not fit in its stride, carries
// no descriptors. FALSE only when the array cannot be allocated.
BOOLEAN CopyDescriptors(const ByteView& Table, const FV_DESCRIPTOR_TABLE_HEADER& Header) {
  const UINT32 ElementSize = Header.ElementSize;
  const UINT32 Stride = Header.Stride;
  UINT32 Count = 0;
  if (ElementSize >= sizeof(FV_DESCRIPTOR) && Stride != 0 &&
      (UINT64)ElementSize + FV_DESCRIPTOR_ENTRY_PREFIX_SIZE <= Stride) {
    Count = (UINT32)((Table.Size() - kTableHeaderSize) / Stride);
  }
  if (Count == 0) return TRUE;
  const UINTN Bytes = (UINTN)Count * ElementSize;
  auto* Array = static_cast<UINT8*>(AllocatePool(Bytes));
  if (Array == nullptr) return FALSE;
  for (UINT32 Index = 0; Index < Count; ++Index) {
    const UINT64 Entry = kTableHeaderSize + (UINT64)Index * Stride + FV_DESCRIPTOR_ENTRY_PREFIX_SIZE;
    CopyMem(Array + (UINTN)Index * ElementSize, Table.At(Entry, ElementSize), ElementSize);
  }
  mFvDescriptors = Array;
  mFvDescriptorBytes = Bytes;
  mFvElementSize = ElementSize;
  return TRUE;
}

}  // namespace

VOID LoadFvDescriptorTable() {
  // As a HOB the table is the HOB itself: its length field is the HOB's, so the entries
  // counted from it lie inside the HOB. As a configuration table the same field is the
  // only bound there is: one claiming more than a plausible table counts as no table.
  VOID* Found = nullptr;
  ByteView Table;
  BOOLEAN Accepted = FALSE;
  if (!EFI_ERROR(EfiGetSystemConfigurationTable(&gFvDescriptorTableGuid, &Found)) && Found != nullptr) {
    Table = HobBytes(Found);
    Accepted = Table.Size() <= kMaxConfigurationTableSize ? TRUE : FALSE;
  }
  BOOLEAN FromHob = FALSE;
  if (!Accepted) {
    Found = GetFirstGuidHob(&gFvDescriptorTableGuid);
    if (Found == nullptr) return;
    Table = HobBytes(Found);
    FromHob = TRUE;
  }

  FV_DESCRIPTOR_TABLE_HEADER Header;
  if (Table.ReadStruct(0, &Header) && !CopyDescriptors(Table, Header)) return;

  if (FromHob && !Table.Empty()) {
    VOID* Copy = nullptr;
    if (!EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, Table.Size(), &Copy)) && Copy != nullptr) {
      CopyMem(Copy, Table.Data(), Table.Size());
      (VOID) gBS->InstallConfigurationTable(&gFvDescriptorTableGuid, Copy);
    }
  }
}

VOID StartTrustedVolumeTracking() {
  if (mFvNotifyEvent != nullptr) return;
  (VOID) gBS->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnReadyToBoot, nullptr, &gEfiEventReadyToBootGuid,
                            &mReadyToBootEvent);
  mFvNotifyEvent = EfiCreateProtocolNotifyEvent(&gEfiFirmwareVolume2ProtocolGuid, TPL_CALLBACK,
                                                OnFirmwareVolumeInstalled, nullptr, &mFvRegistration);
}

VOID EFIAPI OnFirmwareVolumeInstalled(EFI_EVENT Event, VOID* Context) {
  if (mTrackingStopped) return;
  // The first run, from the creation-time signal, also examines the volumes installed
  // before the registration: not every platform hands those out by registration.
  if (!mInitialScanDone) {
    mInitialScanDone = TRUE;
    UINTN Count = 0;
    EFI_HANDLE* Handles = nullptr;
    if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles))) {
      for (UINTN Index = 0; Index < Count; ++Index) AdmitIfTrusted(Handles[Index]);
      FreePool(Handles);
    }
  }
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, mFvRegistration, &Size, &Handle))) break;
    AdmitIfTrusted(Handle);
  }
}

VOID EFIAPI OnReadyToBoot(EFI_EVENT Event, VOID* Context) {
  mTrackingStopped = TRUE;
  if (mFvNotifyEvent != nullptr) gBS->CloseEvent(mFvNotifyEvent);
  mFvNotifyEvent = nullptr;
  gBS->CloseEvent(Event);
  if (Event == mReadyToBootEvent) mReadyToBootEvent = nullptr;
}

BOOLEAN IsInTrustedVolumeList(EFI_HANDLE FvHandle) {
  for (UINT32 Index = 0; Index < mTrustedFvCount; ++Index) {
    if (mTrustedFvs[Index] == FvHandle) return TRUE;
  }
  return FALSE;
}

BOOLEAN IsTrustedFv(EFI_HANDLE FvHandle) {
  EFI_HANDLE Chain[kMaxFvNesting];
  return IsTrustedFvAt(FvHandle, Chain, 0);
}

EFI_HANDLE FindFvHandleByName(const EFI_GUID* FvName) {
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiFirmwareVolume2ProtocolGuid, nullptr, &Count, &Handles))) {
    return nullptr;
  }
  EFI_HANDLE Found = nullptr;
  for (UINTN Index = 0; Index < Count && Found == nullptr; ++Index) {
    const EFI_DEVICE_PATH_PROTOCOL* Path = ValidDevicePathOf(Handles[Index]);
    if (Path == nullptr) continue;
    const EFI_DEVICE_PATH_PROTOCOL* Last = GetLastDevicePathNode(Path);
    if (Last == nullptr || !IsDevicePathNodeType(Last, MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP)) continue;
    const ByteView Bytes(Last, DevicePathNodeLength(Last));
    EFI_GUID Name;
    if (!Bytes.ReadStruct(EFI_OFFSET_OF(MEDIA_FW_VOL_DEVICE_PATH, FvName), &Name)) continue;
    if (CompareMem(&Name, FvName, sizeof(EFI_GUID)) == 0) Found = Handles[Index];
  }
  FreePool(Handles);
  return Found;
}

VOID ReleaseTrustedVolumeTracking() {
  if (mFvNotifyEvent != nullptr) gBS->CloseEvent(mFvNotifyEvent);
  if (mReadyToBootEvent != nullptr) gBS->CloseEvent(mReadyToBootEvent);
  mFvNotifyEvent = nullptr;
  mReadyToBootEvent = nullptr;
  mFvRegistration = nullptr;
  FreePool(mTrustedFvs);
  mTrustedFvs = nullptr;
  mTrustedFvCount = 0;
  mTrustedFvCapacity = 0;
  FreePool(mFvDescriptors);
  mFvDescriptors = nullptr;
  mFvDescriptorBytes = 0;
  mFvElementSize = 0;
  mTrackingStopped = FALSE;
  mInitialScanDone = FALSE;
}
