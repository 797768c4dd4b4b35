// Runs the firmware test application's semantics checks on the virtual platform and
// prints the same DXETEST lines the application prints on real firmware.
#include <cstdio>

#include "firmware-tests/app/Check.h"
#include "firmware-tests/app/SemanticsChecks.h"
#include "sim/dxe/Platform.h"

int main() {
  sim::Platform platform;
  const FirmwareTest::CheckSuite suites[] = {FirmwareTest::SemanticsCheckSuite()};
  const FirmwareTest::CheckContext context = {platform.CoreImageHandle(), platform.SystemTable()};
  FirmwareTest::CheckReport report = FirmwareTest::RunCheckSuites(
      suites, 1, context, [](const char* line, void*) { std::fputs(line, stdout); }, nullptr);
  return report.Failed == 0 ? 0 : 1;
}
