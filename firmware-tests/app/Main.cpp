// The firmware test application: runs the check suites against the firmware it was
// booted by, reports one DXETEST line per check on the console, and powers the machine
// off so that the run ends by itself.

#include "firmware-tests/app/Check.h"
#include "firmware-tests/app/FirmwareTestProtocols.h"
#include "firmware-tests/app/ImageChecks.h"
#include "firmware-tests/app/SemanticsChecks.h"
#include "firmware-tests/app/VellmoorChecks.h"
#include "firmware-tests/app/SecurityChecks.h"
#include "firmware-tests/app/SecureBootChecks.h"

namespace FirmwareTest {
namespace {

// Writes an ASCII line to ConOut (which OVMF mirrors to the serial port).
void ConsoleLine(const char* Line, void* SinkContext) {
  auto* ConOut = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(SinkContext);
  if (ConOut == nullptr) return;
  CHAR16 Wide[kCheckLineMax];
  UINTN I = 0;
  for (; I + 1 < kCheckLineMax && Line[I] != '\0'; ++I) Wide[I] = static_cast<CHAR16>(static_cast<UINT8>(Line[I]));
  Wide[I] = u'\0';
  ConOut->OutputString(ConOut, Wide);
}

EFI_STATUS RunFirmwareTests(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  auto* ConOut = reinterpret_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*>(SystemTable->ConOut);
  // Start on a fresh line, whatever the firmware printed before.
  ConsoleLine("\r\n", ConOut);

  // The semantics checks run first, on firmware no driver of ours has touched yet.
  const CheckSuite Suites[] = {SemanticsCheckSuite(), ImageCheckSuite(), VellmoorCheckSuite(), SecurityCheckSuite(),
                               SecureBootCheckSuite()};
  const CheckContext Context = {ImageHandle, SystemTable};
  const CheckReport Report =
      RunCheckSuites(Suites, sizeof(Suites) / sizeof(Suites[0]), Context, ConsoleLine, ConOut);

  const EFI_STATUS Result = Report.Failed == 0 ? EFI_SUCCESS : EFI_ABORTED;
  SystemTable->RuntimeServices->ResetSystem(EfiResetShutdown, Result, 0, nullptr);
  // Only reached if the platform cannot power off; the runner then times out.
  return Result;
}

}  // namespace
}  // namespace FirmwareTest

extern "C" EFI_STATUS EFIAPI _ModuleEntryPoint(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  return FirmwareTest::RunFirmwareTests(ImageHandle, SystemTable);
}
