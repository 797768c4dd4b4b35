// Built for the host only: ClassifyImageOrigin exported from the host image, so that the
// virtual platform can report the origin class of each image it loads through this driver.
#include "security/SecurityDriver.h"

extern "C" __attribute__((visibility("default"))) UINT32 ImageSecurityClassifyImageOrigin(
    const EFI_DEVICE_PATH_PROTOCOL* File) {
  return ClassifyImageOrigin(File);
}
