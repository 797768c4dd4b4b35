// HOB list lookups. A HOB whose length is shorter than its own header ends the walk as
// if the list ended there. When the list starts with a plausible hand-off (PHIT) HOB, its
// EfiEndOfHobList bounds every walk that starts inside the list: a HOB that would reach
// past the end HOB ends the walk. Without that bound a walk relies on the lengths it
// reads and on the end HOB.
#pragma once

#include "support/ByteView.h"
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

// The bytes of Hob, as long as its header says (header included).
inline ByteView HobBytes(const VOID* Hob) {
  const ByteView Header(Hob, sizeof(EFI_HOB_GENERIC_HEADER));
  return ByteView(Hob, Header.U16(EFI_OFFSET_OF(EFI_HOB_GENERIC_HEADER, HobLength)));
}

// The HOB following Hob; callers advance past a found HOB with it.
inline VOID* GetNextHobAfter(const VOID* Hob) { return (UINT8*)Hob + HobBytes(Hob).Size(); }
