// HOB list lookups. The walk trusts nothing in the list: a HOB whose length is shorter
// than its own header ends the walk as if the list ended there.
#pragma once

#include "uefi/Hob.h"

// Looks the list up in the configuration table and caches it (start-up only).
VOID HobLibFindHobList();

VOID* GetHobList();
// First HOB of the given type at or after HobStart; NULL at the end of the list.
VOID* GetNextHob(UINT16 Type, const VOID* HobStart);
VOID* GetFirstHob(UINT16 Type);
// First GUID extension HOB with the GUID at or after HobStart (inclusive).
VOID* GetNextGuidHob(const EFI_GUID* Guid, const VOID* HobStart);
VOID* GetFirstGuidHob(const EFI_GUID* Guid);

// The HOB following Hob; callers advance past a found HOB with it.
inline VOID* GetNextHobAfter(const VOID* Hob) {
  UINT16 Length;
  __builtin_memcpy(&Length, (const UINT8*)Hob + 2, sizeof(Length));
  return (UINT8*)Hob + Length;
}
