// Base string helpers and the bounded formatter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/BaseStringLib.h"
#include "lib/PrintLib.h"

namespace {

// Keeps the low byte of each CHAR16, so the result is faithful only for text whose characters fit
// in one byte. The input must be terminated, as the loop has no other bound.
std::string Narrow(const CHAR16* s) {
  std::string out;
  while (*s) out.push_back((char)*s++);
  return out;
}

TEST(StrnCmp, StopsAtLengthFirstDifferenceOrTerminator) {
  struct Case {
    const CHAR16* a;
    const CHAR16* b;
    UINTN n;
    // Expected sign of the result; its magnitude is left open.
    int sign;
  };
  const Case cases[] = {
      {u"VellmoorBoot", u"VellmoorBoot", 12, 0},
      {u"VellmoorBootX", u"VellmoorBoot", 12, 0},   // longer: equal in the first 12
      {u"VellmoorBoo", u"VellmoorBoot", 12, -1},    // shorter: terminator < 't'
      {u"vellmoorBoot", u"VellmoorBoot", 12, 1},    // case matters
      {u"abc", u"abd", 2, 0},
      {u"abc", u"abd", 3, -1},
      {u"", u"", 5, 0},
      {u"x", u"y", 0, 0},
      {u"\xFFFF", u"a", 1, 1},                      // characters compare unsigned
  };
  for (const Case& c : cases) {
    INTN r = StrnCmp(c.a, c.b, c.n);
    // Folds the result to -1, 0 or 1: a difference of -116 and one of -1 both become -1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << Narrow(c.a) << " vs " << Narrow(c.b) << " n=" << c.n;
  }
  EXPECT_EQ(StrCmp(u"abc", u"abc"), 0);
  EXPECT_LT(StrCmp(u"ab", u"abc"), 0);
}

TEST(StrLen, CountsCharactersAndBoundedFormsStopAtTheBound) {
  EXPECT_EQ(StrLen(u"VellmoorBoot"), 12u);
  // Twelve characters plus the terminator, at two bytes each, give 26.
  EXPECT_EQ(StrSize(u"VellmoorBoot"), 26u);
  EXPECT_EQ(StrLen(u""), 0u);
  const CHAR16 unterminated[3] = {u'a', u'b', u'c'};
  EXPECT_EQ(StrnLenS(unterminated, 3), 3u);
  EXPECT_EQ(StrnSizeS(unterminated, 3), 0u);  // no terminator within the bound
  // The terminator is the third character, just inside the bound, so the size is (2 + 1) * 2 = 6.
  EXPECT_EQ(StrnSizeS(u"ab", 3), 6u);
  EXPECT_EQ(StrnLenS(nullptr, 3), 0u);
  CHAR16 dst[4];
  EXPECT_EQ(StrCpyS(dst, 4, u"abc"), EFI_SUCCESS);
  EXPECT_EQ(Narrow(dst), "abc");
  // "abc" needs four characters with its terminator. A refused copy empties the destination
  // instead of cutting the text, and the earlier "abc" in dst makes that visible.
  EXPECT_EQ(StrCpyS(dst, 3, u"abc"), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(AsciiStrLen("abc"), 3u);
  EXPECT_EQ(AsciiStrnCmp("abX", "abY", 2), 0);
}

// Formats through the va_list form and checks that the returned count is in characters without the
// terminator. Narrow gives one char per CHAR16, so the sizes compare directly.
std::string U(const CHAR16* fmt, ...) {
  CHAR16 buf[128];
  va_list ap;
  va_start(ap, fmt);
  UINTN n = UnicodeVSPrint(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::string s = Narrow(buf);
  EXPECT_EQ(n, s.size());
  return s;
}

TEST(UnicodeSPrint, OptionNamesUseFourUpperCaseHexDigits) {
  // Lower-case %x must still print upper-case digits, so 10 becomes 000A.
  EXPECT_EQ(U(u"%s%04x", u"SysPrep", 2), "SysPrep0002");
  EXPECT_EQ(U(u"%s%04x", u"SysPrep", 10), "SysPrep000A");
  EXPECT_EQ(U(u"%s%04x", u"SysPrep", 0xBEEF), "SysPrepBEEF");
  EXPECT_EQ(U(u"%s%04X", u"HwErrRec", 0x1f), "HwErrRec001F");
}

TEST(AsciiSPrint, Conversions) {
  struct Case {
    std::string got, want;
  };
  // Returns a std::string because buf ends with the call, while the table below keeps the results
  // until the final loop.
  auto A = [](const char* fmt, auto... args) {
    char buf[128];
    UINTN n = AsciiSPrint(buf, sizeof buf, fmt, args...);
    EXPECT_EQ(n, strlen(buf));
    return std::string(buf);
  };
  EFI_GUID g = {0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
  // Without a width, %X pads to the full type: 8 digits, or 16 with l. A given width is a minimum,
  // so 0xABC under %2X keeps three digits. An unknown conversion prints its letter without the
  // percent sign.
  const Case cases[] = {
      {A("POSTCODE = <%08x>\n", 0x767F), "POSTCODE = <0000767F>\n"},
      {A("%d|%i|%u", -42, 7, 4000000000u), "-42|7|4000000000"},
      {A("%ld|%lu|%lx", (INT64)-1, (UINT64)18446744073709551615ull, (UINT64)0x123456789Aull),
       "-1|18446744073709551615|123456789A"},
      {A("[%5d][%-5d][%05d][%+d][% d]", 42, 42, -42, 5, 5), "[   42][42   ][-0042][+5][ 5]"},
      {A("[%X][%lX][%2X]", 0xAB, (UINT64)0xAB, 0xABC), "[000000AB][00000000000000AB][ABC]"},
      {A("[%.3d][%*d][%.2a]", 7, 4, 9, "xyz"), "[007][   9][xy]"},
      {A("%a/%s/%c%c", "ascii", u"wide\u00e9", 'o', u'k'), "ascii/wide?/ok"},
      {A("%g", &g), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C"},
      {A("%a|%s|%g", (const char*)nullptr, (const CHAR16*)nullptr, (const EFI_GUID*)nullptr), "<null>|<null>|<null>"},
      {A("%p", (void*)0x1234), "0000000000001234"},
      {A("100%% %q"), "100% q"},
      {A("%d", (int)0x80000000), "-2147483648"},
      {A("%ld", (INT64)0x8000000000000000ll), "-9223372036854775808"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(AsciiSPrint, NeverWritesPastTheBufferAndAlwaysTerminates) {
  for (UINTN size = 1; size <= 12; ++size) {
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    UINTN n = AsciiSPrint(buf, size, "%a-%08x-%s", "abcdef", 0x1234, u"wide");
    // The full text has 6 + 1 + 8 + 1 + 4 = 20 characters, so even size 12 cuts it, and the count
    // is what was stored, not what was wanted.
    EXPECT_EQ(n, size - 1);
    EXPECT_EQ(buf[size - 1], '\0');
    EXPECT_EQ(std::string(buf, size - 1), std::string("abcdef-00001234-wide").substr(0, size - 1));
    for (UINTN i = size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], 'Z') << "size " << size << " byte " << i;
  }
  char one = 'Z';
  // With size 0 there is no room even for a terminator, so the byte must stay as it was.
  EXPECT_EQ(AsciiSPrint(&one, 0, "abc"), 0u);
  EXPECT_EQ(one, 'Z');
  // A huge width is cut off at the buffer, not run out.
  char small[8];
  EXPECT_EQ(AsciiSPrint(small, sizeof small, "%999999999d", 1), 7u);
}

TEST(UnicodeSPrint, BufferSizeIsInBytes) {
  CHAR16 buf[8];
  for (auto& c : buf) c = u'Z';
  // 7 bytes hold three characters and the terminator; the odd byte is not used.
  EXPECT_EQ(UnicodeSPrint(buf, 7, u"%s%04x", u"SysPrep", 1), 2u);
  // Six of the seven bytes are usable: 'S', 'y' and the terminator. buf[3] begins at byte 6, the
  // odd one, and must keep its fill.
  EXPECT_EQ(Narrow(buf), "Sy");
  EXPECT_EQ(buf[3], u'Z');
  // A string without a terminator is read no further than the output can take.
  const CHAR16 unterminated[4] = {u'a', u'b', u'c', u'd'};
  CHAR16 out[3];
  // Three CHAR16 leave room for two characters and the terminator, so the source is never read
  // beyond its four elements.
  EXPECT_EQ(UnicodeSPrint(out, sizeof out, u"%s", unterminated), 2u);
  EXPECT_EQ(Narrow(out), "ab");
}

}  // namespace
