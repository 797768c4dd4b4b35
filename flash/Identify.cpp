// Flash part identification: the start-up step reads the part's JEDEC identifier, finds
// its row and fixes the command set, size, name and erase geometry of the direct record.
#include "flash/PartTable.h"
#include "support/MemoryLib.h"

constinit ACTIVE_PART_INFO ActivePartInfo = {{}, kDefaultFlashSize, 0, FALSE};
constinit CHAR8 PartNameBuffer[kPartNameBufferSize] = {};
constinit FlashDeviceRecord* SelectedFlashDevice = nullptr;

// Steps 1 to 9 of every part-table identifier.
static BOOLEAN IdentifyFromFamily(const FLASH_PART_FAMILY* Family, FlashDeviceRecord** Slot) {
  const UINT32 JedecId = ReadJedecId();
  FLASH_PART_MATCH Match;
  if (!MatchFlashPart(Family, JedecId, &Match)) return FALSE;

  ActivePartInfo.FlashSize = Match.FlashSize;

  UINTN Length = 0;
  while (Match.Name[Length] != '\0' && Length < kPartNameBufferSize - 1) ++Length;
  ZeroMem(PartNameBuffer, sizeof(PartNameBuffer));
  CopyMem(PartNameBuffer, Match.Name, Length);

  if (Slot != nullptr) *Slot = &SpiFlashDevice;

  ActivePartInfo.CommandSet = Match.CommandSet;
  ActivePartInfo.JedecId = JedecId;
  if (Match.GlobalUnlock) ActivePartInfo.GlobalUnlock = TRUE;

  SpiFlashDevice.ProgramGranularity = Match.CommandSet.ProgramGranularity;
  SpiFlashDevice.EraseBlockSize = Match.CommandSet.EraseBlockSize;
  SpiFlashDevice.PartName = PartNameBuffer;

  if (Match.ConfigureController) ConfigureControllerForPart(&ActivePartInfo.CommandSet);
  return TRUE;
}

BOOLEAN IdentifyEsmtSst25VfPart(UINTN FlashMapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kEsmtSst25VfFamily, Slot);
}
BOOLEAN IdentifyGeneralSpiPart(UINTN FlashMapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kGeneralSpiFamily, Slot);
}
BOOLEAN IdentifyAtmelAdestoPart(UINTN FlashMapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kAtmelAdestoFamily, Slot);
}
BOOLEAN IdentifySst25LfPart(UINTN FlashMapBase, FlashDeviceRecord** Slot) {
  return IdentifyFromFamily(&kSst25LfFamily, Slot);
}

constinit const FLASH_IDENTIFIER kPartIdentifiers[4] = {IdentifyEsmtSst25VfPart, IdentifyGeneralSpiPart,
                                                         IdentifyAtmelAdestoPart, IdentifySst25LfPart};

EFI_STATUS IdentifyFlashPart(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  if (IdentifyProtectedFlash(FlashMapBase, &SelectedFlashDevice)) return EFI_SUCCESS;
  for (FLASH_IDENTIFIER Identifier : kPartIdentifiers) {
    if (Identifier(FlashMapBase, &SelectedFlashDevice)) break;
  }
  return EFI_SUCCESS;
}
