/*
 * Wide and ASCII string helpers built on three shared templates, so both character widths follow
 * the same scanning and comparison rules. The exported functions pick the character type and turn
 * character counts into byte sizes where needed.
 */
#include "lib/BaseStringLib.h"

namespace {

template <typename C>
UINTN Length(const C* String) {
  UINTN N = 0;
  while (String[N] != 0) ++N;
  return N;
}

template <typename C, typename U>
INTN CompareN(const C* First, const C* Second, UINTN Max) {
  for (UINTN I = 0; I < Max; ++I) {
    // Going through the unsigned type U makes ASCII bytes from 0x80 up sort above 0x7F even where
    // CHAR8 is signed: 0xE9 against 0x41 gives 233 - 65 = 168.
    if (First[I] != Second[I]) return (INTN)(U)First[I] - (INTN)(U)Second[I];
    // The characters are equal here, so this one test finds the end of both strings.
    if (First[I] == 0) return 0;
  }
  return 0;
}

template <typename C>
UINTN LengthS(const C* String, UINTN MaxLength) {
  if (String == nullptr) return 0;
  UINTN N = 0;
  while (N < MaxLength && String[N] != 0) ++N;
  return N;
}

}  // namespace

UINTN StrLen(const CHAR16* String) { return Length(String); }
UINTN StrSize(const CHAR16* String) { return (Length(String) + 1) * sizeof(CHAR16); }
INTN StrCmp(const CHAR16* FirstString, const CHAR16* SecondString) {
  return CompareN<CHAR16, UINT16>(FirstString, SecondString, ~(UINTN)0);
}
INTN StrnCmp(const CHAR16* FirstString, const CHAR16* SecondString, UINTN Length) {
  return CompareN<CHAR16, UINT16>(FirstString, SecondString, Length);
}
UINTN StrnLenS(const CHAR16* String, UINTN MaxLength) { return LengthS(String, MaxLength); }
UINTN StrnSizeS(const CHAR16* String, UINTN MaxLength) {
  UINTN N = LengthS(String, MaxLength);
  // N == MaxLength means no terminator was seen: "ab" gives 0 for MaxLength 2, but 6 bytes for 3.
  if (String == nullptr || N == MaxLength) return 0;
  return (N + 1) * sizeof(CHAR16);
}
EFI_STATUS StrCpyS(CHAR16* Destination, UINTN DestMax, const CHAR16* Source) {
  if (Destination == nullptr || Source == nullptr || DestMax == 0) return EFI_INVALID_PARAMETER;
  UINTN N = LengthS(Source, DestMax);
  // The terminator needs a slot too: with DestMax 3, "ab" fits and "abc" is refused.
  if (N == DestMax) {
    Destination[0] = 0;
    return EFI_BUFFER_TOO_SMALL;
  }
  for (UINTN I = 0; I < N; ++I) Destination[I] = Source[I];
  Destination[N] = 0;
  return EFI_SUCCESS;
}

UINTN AsciiStrLen(const CHAR8* String) { return Length(String); }
UINTN AsciiStrSize(const CHAR8* String) { return Length(String) + 1; }
INTN AsciiStrCmp(const CHAR8* FirstString, const CHAR8* SecondString) {
  return CompareN<CHAR8, UINT8>(FirstString, SecondString, ~(UINTN)0);
}
INTN AsciiStrnCmp(const CHAR8* FirstString, const CHAR8* SecondString, UINTN Length) {
  return CompareN<CHAR8, UINT8>(FirstString, SecondString, Length);
}
UINTN AsciiStrnLenS(const CHAR8* String, UINTN MaxLength) { return LengthS(String, MaxLength); }
