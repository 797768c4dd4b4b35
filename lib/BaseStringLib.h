// Wide (CHAR16) and ASCII string helpers. The plain forms expect terminated strings; the
// bounded forms (…S suffix) never look past MaxLength characters, for strings that come
// from variables, load options or other outside data.
#pragma once

#include "uefi/Base.h"

// Characters before the terminator.
UINTN StrLen(const CHAR16* String);
// Bytes including the terminator.
UINTN StrSize(const CHAR16* String);
// Difference of the first unequal characters (First minus Second), 0 when equal.
INTN StrCmp(const CHAR16* FirstString, const CHAR16* SecondString);
// As StrCmp over at most Length characters; stops at the first difference or
// terminator. 0 for Length 0.
INTN StrnCmp(const CHAR16* FirstString, const CHAR16* SecondString, UINTN Length);

// Characters before the terminator, looking at no more than MaxLength characters:
// MaxLength when none of them is the terminator, 0 for NULL.
UINTN StrnLenS(const CHAR16* String, UINTN MaxLength);
// Bytes including the terminator within MaxLength characters; 0 for NULL or when no
// terminator lies within them.
UINTN StrnSizeS(const CHAR16* String, UINTN MaxLength);
// Copies Source with its terminator into Destination of DestMax characters.
// EFI_INVALID_PARAMETER for NULL or DestMax 0, EFI_BUFFER_TOO_SMALL when it does not fit
// (Destination is then an empty string).
EFI_STATUS StrCpyS(CHAR16* Destination, UINTN DestMax, const CHAR16* Source);

UINTN AsciiStrLen(const CHAR8* String);
UINTN AsciiStrSize(const CHAR8* String);
INTN AsciiStrCmp(const CHAR8* FirstString, const CHAR8* SecondString);
INTN AsciiStrnCmp(const CHAR8* FirstString, const CHAR8* SecondString, UINTN Length);
UINTN AsciiStrnLenS(const CHAR8* String, UINTN MaxLength);
