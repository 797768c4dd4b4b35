// Flash part identification: the start-up step reads the part's JEDEC identifier, finds
// its row and fixes the command set, size, name and erase geometry of the direct record.
#include "flash/PartTable.h"
#include "support/MemoryLib.h"

// What every part-table identifier does: read the identifier, find its row in the
// family, record the size, name, command set and identifier, point Slot and the direct
// record at the part, and set the controller up for it (except for SST 25LF parts).
static BOOLEAN IdentifyFromFamily(const FLASH_PART_FAMILY* Family, FlashDeviceRecord** Slot) {
  const UINT32 JedecId = ReadJedecId();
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
  return IdentifyFromFamily(&kEsmtSst25VfFamily, Slot);
}
BOOLEAN IdentifyGeneralSpiPart(UINTN MapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kGeneralSpiFamily, Slot);
}
BOOLEAN IdentifyAtmelAdestoPart(UINTN MapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kAtmelAdestoFamily, Slot);
}
BOOLEAN IdentifySst25LfPart(UINTN MapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kSst25LfFamily, Slot);
}

constinit const FLASH_IDENTIFIER kPartIdentifiers[4] = {IdentifyEsmtSst25VfPart, IdentifyGeneralSpiPart,
                                                         IdentifyAtmelAdestoPart, IdentifySst25LfPart};

EFI_STATUS IdentifyFlashPart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (IdentifyProtectedFlash(gFlash.FlashMapBase, &gFlash.SelectedFlashDevice)) return EFI_SUCCESS;
  for (FLASH_IDENTIFIER Identifier : kPartIdentifiers) {
    if (Identifier(gFlash.FlashMapBase, &gFlash.SelectedFlashDevice)) break;
  }
  return EFI_SUCCESS;
}
