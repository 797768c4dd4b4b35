// Checks that real firmware loads and starts the driver images: LoadImage from the
// application's own volume, the memory type the firmware gives a boot-service driver,
// the StartImage status of the drivers that can run on a q35 machine, and the revision
// gate of VellmoorBootDriver against an old system table. Firmware only: these checks
// read the driver images from a FAT volume.
#pragma once

#include "firmware-tests/app/Check.h"

namespace FirmwareTest {

CheckSuite ImageCheckSuite();

}  // namespace FirmwareTest
