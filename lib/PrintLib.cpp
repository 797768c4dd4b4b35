/*
 * Formats printf-like text into a caller's CHAR16 or CHAR8 buffer, cutting off what does not fit.
 * Format serves both widths: it copies plain characters, parses each % specification into a Field,
 * fetches the argument and passes most kinds on to a Put function. Output goes through a Sink,
 * which counts and bounds it, so the Put functions may emit more than fits. Arguments are taken in
 * the order width, precision, value, and their types must match the specification, since nothing
 * here can check them.
 */
#include "lib/PrintLib.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Code unit of a CHAR8 or CHAR16 character, without sign extension.
template <typename C>
constexpr UINT32 Unit(C Ch) {
  if constexpr (sizeof(C) == 1) {
    return (UINT8)Ch;
  } else {
    return (UINT16)Ch;
  }
}

// Collects output characters; never writes past Max characters (the terminator's slot is
// kept apart).
template <typename Out>
struct Sink {
  Out* Buffer;
  // Excludes the terminator: a 20-byte CHAR16 buffer gives 20 / 2 - 1 = 9.
  UINTN Max;
  UINTN Count;

  bool Full() const { return Count >= Max; }
  void Put(UINT32 Ch) {
    if (Count >= Max) return;
    // Byte output is kept to ASCII: 0xE9 becomes '?'.
    if (sizeof(Out) == 1 && Ch > 0x7F) Ch = '?';
    Buffer[Count++] = (Out)Ch;
  }
  // Stops once the sink is full, so a huge width costs no more than the buffer's length.
  void Repeat(UINT32 Ch, UINTN N) {
    while (N-- > 0 && !Full()) Put(Ch);
  }
};

// One parsed % specification. The Has flags tell a given 0 from an absent value: precision 0
// prints the number 0 as no digits, no precision prints it as "0".
struct Field {
  bool Left = false;
  bool Plus = false;
  bool Space = false;
  bool Zero = false;
  bool Long = false;
  bool HasWidth = false;
  UINTN Width = 0;
  bool HasPrecision = false;
  UINTN Precision = 0;
};

// Digits of Value in Base, most significant first, into Digits; returns their count.
UINTN ToDigits(UINT64 Value, UINT32 Base, char* Digits) {
  // Enough for the bases used, 10 and 16: the largest 64-bit value has 20 decimal digits.
  char Reverse[24];
  UINTN N = 0;
  // Tests after the first digit, so that 0 still gives "0".
  do {
    Reverse[N++] = kHexDigits[Value % Base];
    Value /= Base;
  } while (Value != 0);
  for (UINTN I = 0; I < N; ++I) Digits[I] = Reverse[N - 1 - I];
  return N;
}

template <typename Out>
void PutNumber(Sink<Out>& S, const Field& F, UINT64 Magnitude, bool Negative, bool Signed, UINT32 Base) {
  char Digits[24];
  UINTN DigitCount = ToDigits(Magnitude, Base, Digits);
  if (F.HasPrecision && F.Precision == 0 && Magnitude == 0) DigitCount = 0;
  char Sign = 0;
  if (Negative) {
    Sign = '-';
  } else if (Signed && F.Plus) {
    Sign = '+';
  } else if (Signed && F.Space) {
    Sign = ' ';
  }
  // Precision is a minimum digit count: 7 with "%6.3d" gets 2 zeros, a body of 3 and a pad of 3,
  // printing "   007".
  UINTN Zeros = (F.HasPrecision && F.Precision > DigitCount) ? F.Precision - DigitCount : 0;
  UINTN Body = (Sign ? 1 : 0) + Zeros + DigitCount;
  UINTN Pad = (F.Width > Body) ? F.Width - Body : 0;
  // Turning the pad into zeros puts them after the sign: -5 with "%08d" prints "-0000005". Left
  // alignment or a precision switches this off.
  if (F.Zero && !F.Left && !F.HasPrecision) {
    Zeros += Pad;
    Pad = 0;
  }
  if (!F.Left) S.Repeat(' ', Pad);
  if (Sign) S.Put((UINT32)Sign);
  S.Repeat('0', Zeros);
  for (UINTN I = 0; I < DigitCount; ++I) S.Put((UINT32)(unsigned char)Digits[I]);
  if (F.Left) S.Repeat(' ', Pad);
}

template <typename Out, typename Str>
void PutString(Sink<Out>& S, const Field& F, const Str* String) {
  static constexpr char kNull[] = "<null>";
  // The limit is tested before a character is read, so with a precision of 4 the string needs no
  // terminator within its first 4 characters.
  UINTN Limit = F.HasPrecision ? F.Precision : ~(UINTN)0;
  UINTN Length = 0;
  if (String == nullptr) {
    while (Length < Limit && kNull[Length] != 0) ++Length;
  } else {
    // Looks no further than the output can take: a longer string is cut off anyway.
    UINTN Bound = S.Max - S.Count;
    if (Bound < Limit) Limit = Bound;
    while (Length < Limit && String[Length] != 0) ++Length;
  }
  UINTN Pad = (F.Width > Length) ? F.Width - Length : 0;
  if (!F.Left) S.Repeat(' ', Pad);
  for (UINTN I = 0; I < Length && !S.Full(); ++I) {
    S.Put(String == nullptr ? Unit(kNull[I]) : Unit(String[I]));
  }
  if (F.Left) S.Repeat(' ', Pad);
}

// Fixed width with leading zeros, highest digit first: 4 digits of 0x1A2B are taken at shifts 12,
// 8, 4 and 0.
template <typename Out>
void PutHex(Sink<Out>& S, UINT64 Value, UINTN Digits) {
  while (Digits-- > 0) S.Put((UINT32)(unsigned char)kHexDigits[(Value >> (4 * Digits)) & 0xF]);
}

template <typename Out>
void PutGuid(Sink<Out>& S, const Field& F, const EFI_GUID* Guid) {
  // Prints "<null>" under the same width and precision rules as a string.
  if (Guid == nullptr) {
    PutString<Out, char>(S, F, nullptr);
    return;
  }
  // A GUID is always 36 characters, 32 digits and 4 hyphens; precision has no effect on it.
  UINTN Pad = (F.Width > 36) ? F.Width - 36 : 0;
  if (!F.Left) S.Repeat(' ', Pad);
  PutHex(S, Guid->Data1, 8);
  S.Put('-');
  PutHex(S, Guid->Data2, 4);
  S.Put('-');
  PutHex(S, Guid->Data3, 4);
  S.Put('-');
  for (UINTN I = 0; I < 8; ++I) {
    if (I == 2) S.Put('-');
    PutHex(S, Guid->Data4[I], 2);
  }
  if (F.Left) S.Repeat(' ', Pad);
}

template <typename Out, typename Fmt>
UINTN Format(Out* Buffer, UINTN BufferSize, const Fmt* FormatString, va_list Marker) {
  // Without room for even a terminator the buffer is left untouched.
  if (Buffer == nullptr || FormatString == nullptr || BufferSize < sizeof(Out)) return 0;
  Sink<Out> S{Buffer, BufferSize / sizeof(Out) - 1, 0};

  const Fmt* P = FormatString;
  while (*P != 0 && !S.Full()) {
    if (*P != '%') {
      S.Put(Unit(*P++));
      continue;
    }
    ++P;
    Field F;
    // Flags come in any order and may repeat. In "%08d" the 0 is taken here and the 8 is left for
    // the width.
    for (;; ++P) {
      if (*P == '-') {
        F.Left = true;
      } else if (*P == '+') {
        F.Plus = true;
      } else if (*P == ' ') {
        F.Space = true;
      } else if (*P == '0') {
        F.Zero = true;
      } else {
        break;
      }
    }
    if (*P == '*') {
      int W = va_arg(Marker, int);
      if (W < 0) {
        F.Left = true;
        W = -W;
      }
      F.Width = (UINTN)W;
      F.HasWidth = true;
      ++P;
    } else {
      while (*P >= '0' && *P <= '9') {
        // Widths beyond what any buffer can hold are clipped, never overflowed.
        if (F.Width < 0x10000000) F.Width = F.Width * 10 + (UINTN)(*P - '0');
        F.HasWidth = true;
        ++P;
      }
    }
    if (*P == '.') {
      ++P;
      F.HasPrecision = true;
      if (*P == '*') {
        int Pr = va_arg(Marker, int);
        // A negative precision argument counts as none given.
        if (Pr < 0) {
          F.HasPrecision = false;
        } else {
          F.Precision = (UINTN)Pr;
        }
        ++P;
      } else {
        while (*P >= '0' && *P <= '9') {
          if (F.Precision < 0x10000000) F.Precision = F.Precision * 10 + (UINTN)(*P - '0');
          ++P;
        }
      }
    }
    // One l or several mean the same: a 64-bit argument for the integer conversions.
    while (*P == 'l' || *P == 'L') {
      F.Long = true;
      ++P;
    }
    const Fmt Conversion = *P;
    // The format ended inside a specification; leaving here keeps P from passing the terminator.
    if (Conversion == 0) break;
    ++P;
    switch (Conversion) {
      case 'd':
      case 'i': {
        INT64 V = F.Long ? va_arg(Marker, INT64) : (INT64)va_arg(Marker, int);
        // Negated as unsigned, because the lowest INT64 has no positive counterpart.
        UINT64 Magnitude = V < 0 ? (UINT64)0 - (UINT64)V : (UINT64)V;
        PutNumber(S, F, Magnitude, V < 0, true, 10);
        break;
      }
      case 'u': {
        UINT64 V = F.Long ? va_arg(Marker, UINT64) : (UINT64)va_arg(Marker, unsigned int);
        PutNumber(S, F, V, false, false, 10);
        break;
      }
      case 'X':
        // Upper-case X fills with zeros, to 8 digits or 16 with l unless a width is given: 0x1A
        // prints as "0000001A". Lower-case x uses the same digits A to F but adds no padding of
        // its own.
        F.Zero = true;
        if (!F.HasWidth) F.Width = F.Long ? 16 : 8;
        [[fallthrough]];
      case 'x': {
        UINT64 V = F.Long ? va_arg(Marker, UINT64) : (UINT64)va_arg(Marker, unsigned int);
        PutNumber(S, F, V, false, false, 16);
        break;
      }
      case 'p': {
        // The copy forces zero fill to 16 digits by default and drops any precision, which would
        // switch the fill off.
        Field Pointer = F;
        Pointer.Zero = true;
        Pointer.HasPrecision = false;
        if (!Pointer.HasWidth) Pointer.Width = 16;
        PutNumber(S, Pointer, (UINT64)(UINTN)va_arg(Marker, VOID*), false, false, 16);
        break;
      }
      case 'c': {
        UINT32 Ch = (UINT32)va_arg(Marker, int) & 0xFFFF;
        UINTN Pad = (F.Width > 1) ? F.Width - 1 : 0;
        if (!F.Left) S.Repeat(' ', Pad);
        S.Put(Ch);
        if (F.Left) S.Repeat(' ', Pad);
        break;
      }
      case 's':
        // The argument's character width follows the conversion, not the output: s takes CHAR16
        // and a takes CHAR8 in both printers.
        PutString(S, F, va_arg(Marker, const CHAR16*));
        break;
      case 'a':
        PutString(S, F, va_arg(Marker, const CHAR8*));
        break;
      case 'g':
        PutGuid(S, F, va_arg(Marker, const EFI_GUID*));
        break;
      default:
        // An unknown conversion prints its own character and takes no value argument; this is also
        // how "%%" gives "%".
        S.Put(Unit(Conversion));
        break;
    }
  }
  // Count never exceeds Max, so the slot kept back for the terminator is free.
  Buffer[S.Count] = 0;
  // Characters actually stored, without the terminator; cut-off text is not counted.
  return S.Count;
}

}  // namespace

// BufferSize is in bytes, not characters.
UINTN UnicodeVSPrint(CHAR16* StartOfBuffer, UINTN BufferSize, const CHAR16* FormatString, va_list Marker) {
  return Format(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN UnicodeSPrint(CHAR16* StartOfBuffer, UINTN BufferSize, const CHAR16* FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN N = UnicodeVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return N;
}

UINTN AsciiVSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, va_list Marker) {
  return Format(StartOfBuffer, BufferSize, FormatString, Marker);
}

UINTN AsciiSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, ...) {
  va_list Marker;
  va_start(Marker, FormatString);
  UINTN N = AsciiVSPrint(StartOfBuffer, BufferSize, FormatString, Marker);
  va_end(Marker);
  return N;
}
