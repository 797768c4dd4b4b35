// Host build only: ClassifyImageOrigin exported from the host image, so that the virtual
// platform can report the origin class of each image it loads through this driver.
#if !defined(DXE_EFI_BUILD)
#include "security/SecurityDriver.h"

extern "C" __attribute__((visibility("default"))) UINT32 ImageSecurityClassifyImageOrigin(
    const EFI_DEVICE_PATH_PROTOCOL* File) {
  return ClassifyImageOrigin(File);
}
#endif
