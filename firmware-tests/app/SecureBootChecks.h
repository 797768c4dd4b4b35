// One hash-based Secure Boot decision of ImageSecurityDriver on real firmware, run
// after the security checks. The harness plays the platform: it offers a crypto
// service of its own (hashing only), announces verification as ready, and presents
// SecureBoot = 1 and a db holding the Authenticode SHA-256 digest of one test image by
// interposing its own GetVariable in the runtime services table. The listed image
// loads, another is refused with one record in the image execution information table,
// and the record's name is compared with the firmware's own device-path text. The
// firmware's variable store is never written.
#pragma once

#include "firmware-tests/app/Check.h"

namespace FirmwareTest {

CheckSuite SecureBootCheckSuite();

}  // namespace FirmwareTest
