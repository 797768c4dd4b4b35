#include "support/HobLib.h"

#include "support/Globals.h"
#include "support/MemoryLib.h"
#include "support/UefiLib.h"

static VOID* mHobList;

VOID HobLibFindHobList() {
  // EfiGetSystemConfigurationTable leaves List NULL when there is no HOB list.
  VOID* List = nullptr;
  EfiGetSystemConfigurationTable(&gEfiHobListGuid, &List);
  mHobList = List;
}

VOID* GetHobList() { return mHobList; }

VOID* GetNextHob(UINT16 Type, const VOID* HobStart) {
  for (const VOID* Hob = HobStart; Hob != nullptr; Hob = GetNextHobAfter(Hob)) {
    // The header is read through a view: a HOB of odd length leaves the next one
    // unaligned.
    EFI_HOB_GENERIC_HEADER Header;
    ByteView(Hob, sizeof(Header)).ReadStruct(0, &Header);
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length below the header size would stall the walk or move it backwards.
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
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
