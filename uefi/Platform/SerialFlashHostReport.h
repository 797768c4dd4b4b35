// What the virtual platform's boot report shows of SerialFlashDriver: the identified part
// and the selected record. Exported from the host build of the driver only.
#pragma once

#include "uefi/Base.h"

struct SERIAL_FLASH_HOST_REPORT {
  UINT32 JedecId;
  UINT32 FlashSize;
  UINT32 ProgramGranularity;
  UINT32 EraseBlockSize;
  UINT8 SelectedRecord;  // 0 none, 1 direct, 2 protected
  BOOLEAN GlobalUnlock;
  CHAR8 PartName[40];  // empty when no row matched
};

#define SERIAL_FLASH_HOST_REPORT_SYMBOL "SerialFlashHostReport"
typedef VOID (*SERIAL_FLASH_HOST_REPORT_FN)(SERIAL_FLASH_HOST_REPORT* Report);
