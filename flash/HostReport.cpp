// The host build's report export (see HostReport.h); nothing in the firmware image.
#include "uefi/Platform/SerialFlashHostReport.h"

#if !defined(DXE_EFI_BUILD)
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
#endif
