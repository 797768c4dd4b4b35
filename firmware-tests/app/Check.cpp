/*
 * Runs suites of checks in order and turns each result into one line of text handed to the
 * caller's sink. The runner first totals the planned checks for the BEGIN line, then runs, formats
 * and emits them one at a time, and closes with the number run. Each line is built in a stack
 * buffer of kCheckLineMax bytes, so a sink that keeps the text must copy it.
 */
#include "firmware-tests/app/Check.h"

namespace FirmwareTest {
namespace {

// Appends to a fixed buffer and always keeps room for the NUL; text that does not fit
// is cut, never written past the end.
class LineBuilder {
 public:
  explicit LineBuilder(char* Buffer) : Buffer_(Buffer) { Buffer_[0] = '\0'; }

  void Text(const char* Text) {
    while (Text != nullptr && *Text != '\0') Char(*Text++);
  }

  void Char(char C) {
    if (Length_ + 1 < kCheckLineMax) {
      Buffer_[Length_++] = C;
      Buffer_[Length_] = '\0';
    }
  }

  void Hex(UINT64 Value) {
    Text("0x");
    // Skips leading zero digits but stops at shift 0, so 0 prints as 0x0; 0x1F stops at shift 4
    // and prints 0x1F.
    int Shift = 60;
    while (Shift > 0 && ((Value >> Shift) & 0xF) == 0) Shift -= 4;
    for (; Shift >= 0; Shift -= 4) Char("0123456789ABCDEF"[(Value >> Shift) & 0xF]);
  }

  void Decimal(UINTN Value) {
    // Twenty digits hold the largest 64-bit value; they are produced lowest first and emitted in
    // reverse.
    char Digits[20];
    int Count = 0;
    do {
      Digits[Count++] = static_cast<char>('0' + Value % 10);
      Value /= 10;
    } while (Value != 0);
    while (Count > 0) Char(Digits[--Count]);
  }

  // Reserve the CR LF terminator even when the content was cut.
  void End() {
    // With a limit of 160, content is cut to 157 characters, leaving indexes 157 to 159 for CR, LF
    // and NUL.
    if (Length_ + 3 > kCheckLineMax) Length_ = kCheckLineMax - 3;
    Buffer_[Length_++] = '\r';
    Buffer_[Length_++] = '\n';
    Buffer_[Length_] = '\0';
  }

 private:
  char* Buffer_;
  UINTN Length_ = 0;
};

void EmitCountLine(const char* Word, UINTN Count, LineSink Sink, void* SinkContext) {
  char Line[kCheckLineMax];
  LineBuilder Builder(Line);
  Builder.Text("DXETEST ");
  Builder.Text(Word);
  Builder.Char(' ');
  Builder.Decimal(Count);
  Builder.End();
  Sink(Line, SinkContext);
}

}  // namespace

void FormatResultLine(char* Buffer, const Check& Check, const CheckResult& Result) {
  LineBuilder Builder(Buffer);
  Builder.Text("DXETEST ");
  Builder.Text(Check.Name);
  if (Check.Subject != nullptr) {
    Builder.Char('.');
    Builder.Text(Check.Subject);
  }
  if (Result.Pass) {
    Builder.Text(" PASS");
  } else {
    Builder.Text(" FAIL got=");
    Builder.Hex(Result.Got);
    Builder.Text(" want=");
    Builder.Hex(Result.Want);
    if (Result.Note != nullptr) {
      Builder.Text(" note=");
      Builder.Text(Result.Note);
    }
  }
  Builder.End();
}

CheckReport RunCheckSuites(const CheckSuite* Suites, UINTN SuiteCount, const CheckContext& Context,
                           LineSink Sink, void* SinkContext) {
  UINTN Planned = 0;
  for (UINTN S = 0; S < SuiteCount; ++S) Planned += Suites[S].Count;
  EmitCountLine("BEGIN", Planned, Sink, SinkContext);

  CheckReport Report = {0, 0};
  for (UINTN S = 0; S < SuiteCount; ++S) {
    for (UINTN I = 0; I < Suites[S].Count; ++I) {
      const Check& Current = Suites[S].Checks[I];
      // The result line is emitted only after Run returns, so a check that hangs leaves neither
      // its own line nor DONE.
      const CheckResult Result = Current.Run(Context, Current.Argument);
      char Line[kCheckLineMax];
      FormatResultLine(Line, Current, Result);
      Sink(Line, SinkContext);
      ++Report.Run;
      if (!Result.Pass) ++Report.Failed;
    }
  }
  EmitCountLine("DONE", Report.Run, Sink, SinkContext);
  return Report;
}

}  // namespace FirmwareTest
