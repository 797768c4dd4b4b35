#include "support/HobLib.h"

#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"

static VOID* mHobList;
// One past the last byte of the list (its end HOB included) when the hand-off HOB at its
// start says where the list ends; 0 when that is not known.
static UINTN mHobListBound;

namespace {

// The bound the hand-off HOB gives: EfiEndOfHobList is the address of the end HOB. Taken
// only from a PHIT that is long enough to hold the field and whose end lies past the
// PHIT itself, with room for the end HOB before the address space ends.
UINTN HandoffBound(const VOID* List) {
  EFI_HOB_GENERIC_HEADER Header;
  ByteView(List, sizeof(Header)).ReadStruct(0, &Header);
  if (Header.HobType != EFI_HOB_TYPE_HANDOFF || Header.HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE)) return 0;
  EFI_HOB_HANDOFF_INFO_TABLE Phit;
  ByteView(List, sizeof(Phit)).ReadStruct(0, &Phit);
  const UINTN Start = (UINTN)List;
  const UINT64 End = Phit.EfiEndOfHobList;
  if (End < (UINT64)Start + Header.HobLength || End > (UINT64)~(UINTN)0 - sizeof(EFI_HOB_GENERIC_HEADER)) return 0;
  return (UINTN)End + sizeof(EFI_HOB_GENERIC_HEADER);
}

}  // namespace

VOID HobLibFindHobList() {
  // EfiGetSystemConfigurationTable leaves List NULL when there is no HOB list.
  VOID* List = nullptr;
  EfiGetSystemConfigurationTable(&gEfiHobListGuid, &List);
  mHobList = List;
  mHobListBound = List != nullptr ? HandoffBound(List) : 0;
}

VOID* GetHobList() { return mHobList; }

VOID* GetNextHob(UINT16 Type, const VOID* HobStart) {
  // A walk that starts inside the bounded list stays inside it.
  const bool Bounded = mHobListBound != 0 && (UINTN)HobStart >= (UINTN)mHobList && (UINTN)HobStart < mHobListBound;
  for (const VOID* Hob = HobStart; Hob != nullptr; Hob = GetNextHobAfter(Hob)) {
    const UINTN Remaining = Bounded ? mHobListBound - (UINTN)Hob : ~(UINTN)0;
    if (Remaining < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    // The header is read through a view: a HOB of odd length leaves the next one
    // unaligned.
    EFI_HOB_GENERIC_HEADER Header;
    ByteView(Hob, sizeof(Header)).ReadStruct(0, &Header);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length below the header size would stall the walk or move it backwards.
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    // A HOB reaching past the end of the list is not part of it.
    if (Header.HobLength > Remaining) return nullptr;
    if (Header.HobType == Type) return const_cast<VOID*>(Hob);
  }
  return nullptr;
}

VOID* GetFirstHob(UINT16 Type) { return GetNextHob(Type, mHobList); }

VOID* GetNextGuidHob(const EFI_GUID* Guid, const VOID* HobStart) {
  for (const VOID* Hob = HobStart; (Hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob)) != nullptr;
       Hob = GetNextHobAfter(Hob)) {
    // A GUID HOB too short to hold its GUID is skipped, never read past its end.
    EFI_HOB_GUID_TYPE GuidHob;
    if (HobBytes(Hob).ReadStruct(0, &GuidHob) && CompareGuid(&GuidHob.Name, Guid)) return const_cast<VOID*>(Hob);
  }
  return nullptr;
}

VOID* GetFirstGuidHob(const EFI_GUID* Guid) { return GetNextGuidHob(Guid, mHobList); }
