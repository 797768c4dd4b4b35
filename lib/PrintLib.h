// Bounded text formatting into a caller's buffer, wide (CHAR16) or ASCII.
//
// BufferSize is in bytes. The output is always terminated when the buffer holds at least
// one character, and nothing is written past BufferSize: text that does not fit is cut
// off. The result is the number of characters written, the terminator not counted. A
// NULL buffer, a buffer smaller than one character or a NULL format gives 0.
//
// Format: %[flags][width][.precision][size]conversion
//   flags      '-' left-justify, '+' sign on positive numbers, ' ' space for the sign,
//              '0' pad numbers with zeros up to the width
//   width      decimal digits, or '*' taking an int argument
//   precision  strings: at most that many characters; numbers: at least that many digits
//   size       'l' or 'L' (also "ll"): the number argument is 64 bits (INT64/UINT64/UINTN);
//              without it a number argument is 32 bits (int/UINT32)
//   d i        signed decimal             u   unsigned decimal
//   x          hexadecimal, digits 0-9 and A-F
//   X          as x, zero-padded; width 8 (16 with 'l') unless a width is given
//   c          one character (int argument)
//   s          a CHAR16 string            a   a CHAR8 string (NULL prints "<null>")
//   p          a pointer, 16 hexadecimal digits
//   g          an EFI_GUID pointer in registry form, e.g. 8BE4DF61-93CA-11D2-AA0D-00E098032B8C
//   %          a percent sign
// An unknown conversion character is printed as it stands. CHAR16 characters above 0x7F
// print as '?' in ASCII output.
#pragma once

#include <stdarg.h>

#include "uefi/Base.h"

UINTN UnicodeVSPrint(CHAR16* StartOfBuffer, UINTN BufferSize, const CHAR16* FormatString, va_list Marker);
UINTN UnicodeSPrint(CHAR16* StartOfBuffer, UINTN BufferSize, const CHAR16* FormatString, ...);
UINTN AsciiVSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, va_list Marker);
UINTN AsciiSPrint(CHAR8* StartOfBuffer, UINTN BufferSize, const CHAR8* FormatString, ...);
