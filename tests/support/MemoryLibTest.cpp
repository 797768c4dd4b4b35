// Byte helpers: overlapping copies in both directions and the sign of a comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/MemoryLib.h"

namespace {

// One copy request: len bytes from offset src to offset dst inside a single 16-byte buffer, so src
// + len and dst + len must both stay within 16.
struct CopyCase {
  size_t dst, src, len;
};

TEST(CopyMem, OverlappingRangesCopyAsIfThroughATemporary) {
  const CopyCase cases[] = {{2, 0, 8}, {0, 2, 8}, {0, 0, 10}, {1, 0, 0}, {5, 0, 5}, {0, 5, 5}};
  for (const CopyCase& c : cases) {
    char buf[16] = "0123456789abcde";
    std::string expected(buf, 16);
    // The inner string snapshots the source bytes before CopyMem runs, which makes it the
    // temporary. For {2, 0, 8} the result is "0101234567abcde".
    expected.replace(c.dst, c.len, std::string(buf + c.src, c.len));
    EXPECT_EQ(CopyMem(buf + c.dst, buf + c.src, c.len), buf + c.dst);
    EXPECT_EQ(std::string(buf, 16), expected) << c.dst << "<-" << c.src << " len " << c.len;
  }
}

TEST(CompareMem, ReportsTheFirstDifferenceWithItsSign) {
  const UINT8 a[] = {1, 2, 3, 0xF0};
  const UINT8 b[] = {1, 2, 4, 0x00};
  // Index 2 decides (3 against 4), although the bytes at index 3 differ the other way.
  EXPECT_LT(CompareMem(a, b, 4), 0);
  EXPECT_GT(CompareMem(b, a, 4), 0);
  EXPECT_EQ(CompareMem(a, b, 2), 0);
  EXPECT_EQ(CompareMem(a, b, 0), 0);
  // Bytes compare unsigned: 0xF0 is greater than 0x00.
  EXPECT_GT(CompareMem(a + 3, b + 3, 1), 0);
}

TEST(SetMem, FillsExactlyTheRange) {
  UINT8 buf[8];
  memset(buf, 0xAA, sizeof buf);
  // The length comes before the value here, the reverse of memset.
  SetMem(buf + 2, 4, 0x5C);
  const UINT8 expected[] = {0xAA, 0xAA, 0x5C, 0x5C, 0x5C, 0x5C, 0xAA, 0xAA};
  EXPECT_EQ(memcmp(buf, expected, 8), 0);
  ZeroMem(buf, 3);
  EXPECT_EQ(buf[0] | buf[1] | buf[2], 0);
  EXPECT_EQ(buf[3], 0x5C);
}

}  // namespace
