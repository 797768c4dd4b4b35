// Checks of ImageSecurityDriver on real firmware, run after it has been started: the
// firmware's image loader asks the driver's Security2 protocol, an image from the disk
// is deferred (refused and listed by EFI_DEFERRED_IMAGE_LOAD_PROTOCOL) because the
// driver has not seen end of DXE, and after a second end-of-DXE signal a device-path
// policy installed by the test refuses exactly the path it names.
#pragma once

#include "firmware-tests/app/Check.h"

namespace FirmwareTest {

CheckSuite SecurityCheckSuite();

}  // namespace FirmwareTest
