// Checks of VellmoorBootDriver on real firmware, run after the image checks have
// started it: an unlocked launch through its control protocol, with a platform feature
// record and a firmware volume holding the application supplied by the harness; the
// system-preparation load option it leaves in the firmware's variable store; and the
// removal of that option when the ReadyToBoot group is signalled. Firmware only: the
// checks need the driver running in the firmware they are given.
#pragma once

#include "firmware-tests/app/Check.h"

namespace FirmwareTest {

CheckSuite VellmoorCheckSuite();

}  // namespace FirmwareTest
