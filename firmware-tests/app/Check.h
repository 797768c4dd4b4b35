// Named checks and the runner that reports them as DXETEST lines.
//
// A check is a plain function over the UEFI tables it is given; it returns what it
// observed and what it expected. The same check functions can be compiled into the
// firmware test application (real firmware) and into a host test (virtual platform),
// so both report the same names and values. This file and Check.cpp use nothing but
// the UEFI base types: no console, no C library.
//
// Result lines, one per check, each terminated by CR LF:
//   DXETEST BEGIN <n>                      n checks follow
//   DXETEST <name> PASS
//   DXETEST <name> FAIL got=0x<hex> want=0x<hex>[ note=<word>]
//   DXETEST DONE <n>                       n checks were run
#pragma once

#include "uefi/SystemTable.h"

namespace FirmwareTest {

struct CheckContext {
  EFI_HANDLE ImageHandle;         // the image running the checks (parent of loaded images)
  EFI_SYSTEM_TABLE* SystemTable;  // the tables under test
};

struct CheckResult {
  bool Pass;
  UINT64 Got;
  UINT64 Want;
  const char* Note;  // one word saying why a check failed, or nullptr
};

// Pass exactly when Got equals Want.
constexpr CheckResult Expect(UINT64 Got, UINT64 Want, const char* Note = nullptr) {
  return CheckResult{Got == Want, Got, Want, Got == Want ? nullptr : Note};
}

// A failure that has no meaningful observed value (a precondition did not hold).
constexpr CheckResult Fail(const char* Note, UINT64 Got = 0, UINT64 Want = 0) {
  return CheckResult{false, Got, Want, Note};
}

typedef CheckResult (*CheckFunction)(const CheckContext& Context, const void* Argument);

// The printed name is "<Name>.<Subject>", or just "<Name>" without a subject.
struct Check {
  const char* Name;
  const char* Subject;
  CheckFunction Run;
  const void* Argument;
};

struct CheckSuite {
  const Check* Checks;
  UINTN Count;
};

typedef void (*LineSink)(const char* Line, void* SinkContext);

struct CheckReport {
  UINTN Run;
  UINTN Failed;
};

// Longest line the runner produces, terminator included.
inline constexpr UINTN kCheckLineMax = 160;

// Writes "DXETEST <name> PASS|FAIL ..." with CR LF and NUL into Buffer (kCheckLineMax).
void FormatResultLine(char* Buffer, const Check& Check, const CheckResult& Result);

// Runs every check of every suite in order and reports BEGIN, one line per check, DONE.
CheckReport RunCheckSuites(const CheckSuite* Suites, UINTN SuiteCount, const CheckContext& Context,
                           LineSink Sink, void* SinkContext);

}  // namespace FirmwareTest
