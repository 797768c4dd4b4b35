// The host image's report export (see uefi/Platform/SerialFlashHostReport.h); built for
// the host only.
#include "uefi/Platform/SerialFlashHostReport.h"

#include "flash/SerialFlash.h"

extern "C" __attribute__((visibility("default"))) VOID SerialFlashHostReport(SERIAL_FLASH_HOST_REPORT* Report) {
  if (Report == nullptr) return;
  Report->JedecId = ActivePartInfo.JedecId;
  Report->FlashSize = ActivePartInfo.FlashSize;
  Report->ProgramGranularity = SpiFlashDevice.ProgramGranularity;
  Report->EraseBlockSize = SpiFlashDevice.EraseBlockSize;
  Report->SelectedRecord = SelectedFlashDevice == &SpiFlashDevice ? 1 : SelectedFlashDevice == &ProtectedFlashDevice ? 2 : 0;
  Report->GlobalUnlock = ActivePartInfo.GlobalUnlock;
  for (UINTN I = 0; I < sizeof(Report->PartName); ++I) Report->PartName[I] = 0;
  if (SelectedFlashDevice != nullptr) {
    for (UINTN I = 0; I + 1 < sizeof(Report->PartName) && I < kPartNameBufferSize && PartNameBuffer[I] != 0; ++I) {
      Report->PartName[I] = PartNameBuffer[I];
    }
  }
}
