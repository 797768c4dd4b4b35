// The host build's exports beyond the entry point: the report the virtual platform reads
// (uefi/Platform/SerialFlashHostReport.h) and the tests' table of internals
// (flash/TestExports.h). Nothing of it is in the firmware image.
#include "uefi/Platform/SerialFlashHostReport.h"

#include "flash/SerialFlash.h"

// Copies a snapshot of the identified part out of gFlash into a caller-owned structure, and hands
// tests one constant table of the driver's state and internal functions. A null report is ignored.
// The geometry comes from the direct record even when the protected one is selected, which
// SelectedRecord tells apart as 1 or 2, with 0 for neither. The name is cleared first and copied
// only once a record is selected, its last byte staying zero as terminator.
extern "C" __attribute__((visibility("default"))) VOID SerialFlashHostReport(SERIAL_FLASH_HOST_REPORT* Report) {
  if (Report == nullptr) return;
  Report->JedecId = gFlash.ActivePartInfo.JedecId;
  Report->FlashSize = gFlash.ActivePartInfo.FlashSize;
  Report->ProgramGranularity = gFlash.SpiFlashDevice.ProgramGranularity;
  Report->EraseBlockSize = gFlash.SpiFlashDevice.EraseBlockSize;
  Report->SelectedRecord = gFlash.SelectedFlashDevice == &gFlash.SpiFlashDevice ? 1 : gFlash.SelectedFlashDevice == &gFlash.ProtectedFlashDevice ? 2 : 0;
  Report->GlobalUnlock = gFlash.ActivePartInfo.GlobalUnlock;
  for (UINTN I = 0; I < sizeof(Report->PartName); ++I) Report->PartName[I] = 0;
  if (gFlash.SelectedFlashDevice != nullptr) {
    for (UINTN I = 0; I + 1 < sizeof(Report->PartName) && I < kPartNameBufferSize && gFlash.PartNameBuffer[I] != 0; ++I) {
      Report->PartName[I] = gFlash.PartNameBuffer[I];
    }
  }
}

#include "flash/TestExports.h"

// The entries are positional, so their order must follow the structure's fields. The cast picks
// one overload of TranslateAddress.
static constinit const SERIAL_FLASH_TEST_EXPORTS kTestExports = {
    &gFlash,
    RefreshSpiBar,
    GetFlashRegion,
    ReadDescriptorBytes,
    static_cast<EFI_STATUS (*)(UINTN, UINT32*)>(TranslateAddress),
    ReadFlashChunk,
    CompareFlash,
    ClearBlockProtection,
    CapabilitiesFromDescriptor,
    GlobalUnlock,
    FlashSizeFromDescriptor,
    IdentifyEsmtSst25VfPart,
    IdentifyGeneralSpiPart,
    IdentifyAtmelAdestoPart,
    IdentifySst25LfPart,
};

extern "C" __attribute__((visibility("default"))) const SERIAL_FLASH_TEST_EXPORTS* SerialFlashTestExports() {
  return &kTestExports;
}
