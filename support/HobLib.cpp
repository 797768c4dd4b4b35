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
  const auto* Hob = static_cast<const UINT8*>(HobStart);
  while (Hob != nullptr) {
    // The header is copied out: a HOB of odd length leaves the next one unaligned.
    EFI_HOB_GENERIC_HEADER Header;
    CopyMem(&Header, Hob, sizeof(Header));
    if (Header.HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return nullptr;
    // A length below the header size would stall the walk or move it backwards.
    if (Header.HobLength < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
    if (Header.HobType == Type) return const_cast<UINT8*>(Hob);
    Hob += Header.HobLength;
  }
  return nullptr;
}

VOID* GetFirstHob(UINT16 Type) { return GetNextHob(Type, mHobList); }

VOID* GetNextGuidHob(const EFI_GUID* Guid, const VOID* HobStart) {
  const VOID* Hob = HobStart;
  while ((Hob = GetNextHob(EFI_HOB_TYPE_GUID_EXTENSION, Hob)) != nullptr) {
    EFI_HOB_GUID_TYPE GuidHob;
    CopyMem(&GuidHob.Header, Hob, sizeof(GuidHob.Header));
    // A GUID HOB too short to hold its GUID is skipped, never read past its end.
    if (GuidHob.Header.HobLength >= sizeof(EFI_HOB_GUID_TYPE)) {
      CopyMem(&GuidHob.Name, static_cast<const UINT8*>(Hob) + sizeof(GuidHob.Header), sizeof(EFI_GUID));
      if (CompareGuid(&GuidHob.Name, Guid)) return const_cast<VOID*>(Hob);
    }
    Hob = static_cast<const UINT8*>(Hob) + GuidHob.Header.HobLength;
  }
  return nullptr;
}

VOID* GetFirstGuidHob(const EFI_GUID* Guid) { return GetNextGuidHob(Guid, mHobList); }
