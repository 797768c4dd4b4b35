// Boot-service and runtime-service semantics the drivers rely on, checked the same way
// on real firmware and on the virtual platform; the two result sets must agree.
#pragma once

#include "firmware-tests/app/Check.h"

namespace FirmwareTest {

CheckSuite SemanticsCheckSuite();

}  // namespace FirmwareTest
