// Flash part identification: the start-up step reads the part's JEDEC identifier, finds
// its row and fixes the command set, size, name and erase geometry of the direct record.
#include "flash/PartTable.h"
#include "support/MemoryLib.h"

// What every part-table identifier does with the identifier read: find its row in the
// family, record the size, name, command set and identifier, point Slot and the direct
// record at the part, and set the controller up for it (except for SST 25LF parts).
static BOOLEAN IdentifyFromFamily(const FLASH_PART_FAMILY* Family, UINT32 JedecId, FlashDeviceRecord** Slot) {
  FLASH_PART_MATCH Match;
  if (!MatchFlashPart(Family, JedecId, &Match)) return FALSE;

  gFlash.ActivePartInfo.FlashSize = Match.FlashSize;

  UINTN Length = 0;
  while (Match.Name[Length] != '\0' && Length < kPartNameBufferSize - 1) ++Length;
  ZeroMem(gFlash.PartNameBuffer, sizeof(gFlash.PartNameBuffer));
  CopyMem(gFlash.PartNameBuffer, Match.Name, Length);

  if (Slot != nullptr) *Slot = &gFlash.SpiFlashDevice;

  gFlash.ActivePartInfo.CommandSet = Match.CommandSet;
  gFlash.ActivePartInfo.JedecId = JedecId;
  if (Match.GlobalUnlock) gFlash.ActivePartInfo.GlobalUnlock = TRUE;

  gFlash.SpiFlashDevice.ProgramGranularity = Match.CommandSet.ProgramGranularity;
  gFlash.SpiFlashDevice.EraseBlockSize = Match.CommandSet.EraseBlockSize;
  gFlash.SpiFlashDevice.PartName = gFlash.PartNameBuffer;

  if (Match.ConfigureController) ConfigureControllerForPart(&gFlash.ActivePartInfo.CommandSet);
  return TRUE;
}

BOOLEAN IdentifyEsmtSst25VfPart(UINTN MapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kEsmtSst25VfFamily, ReadJedecId(), Slot);
}
BOOLEAN IdentifyGeneralSpiPart(UINTN MapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kGeneralSpiFamily, ReadJedecId(), Slot);
}
BOOLEAN IdentifyAtmelAdestoPart(UINTN MapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kAtmelAdestoFamily, ReadJedecId(), Slot);
}
BOOLEAN IdentifySst25LfPart(UINTN MapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kSst25LfFamily, ReadJedecId(), Slot);
}

// The families in the order of their identifiers. No two share an identifier, so one
// read answers for all of them: a controller that fails the read costs one wait, not
// one per family.
static constexpr const FLASH_PART_FAMILY* kPartFamilies[] = {&kEsmtSst25VfFamily, &kGeneralSpiFamily,
                                                             &kAtmelAdestoFamily, &kSst25LfFamily};

BOOLEAN IdentifyFromPartTable(UINTN MapBase, FlashDeviceRecord** Slot) {
  const UINT32 JedecId = ReadJedecId();
  for (const FLASH_PART_FAMILY* Family : kPartFamilies) {
    if (IdentifyFromFamily(Family, JedecId, Slot)) return TRUE;
  }
  return FALSE;
}

EFI_STATUS IdentifyFlashPart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (IdentifyProtectedFlash(gFlash.FlashMapBase, &gFlash.SelectedFlashDevice)) return EFI_SUCCESS;
  (VOID) IdentifyFromPartTable(gFlash.FlashMapBase, &gFlash.SelectedFlashDevice);
  return EFI_SUCCESS;
}
