// The bounds-checked byte view the parsers of untrusted bytes read through: extents that
// are checked without wrapping, little-endian reads at any alignment, and a cursor that
// does not move on a failed read.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/ByteView.h"

namespace {

// Checks ByteView and ByteReader against one ten-byte array in which each byte is its index plus
// one, so an expected value shows which offsets were read and in what order. The extent table puts
// the same offset and length through Has, Sub and At; the other view tests cover null data,
// integer fields, packed structs and From. The reader tests walk the same bytes with a cursor.
// Where a failed read must leave its output alone, the output starts with a recognisable pattern.
constexpr UINT8 kBytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};

struct ExtentCase {
  const char* name;
  UINT64 offset;
  UINT64 length;
  bool inside;
};

class ByteViewExtent : public ::testing::TestWithParam<ExtentCase> {};

TEST_P(ByteViewExtent, HasSubAndAtAgreeOnWhatIsInside) {
  const ExtentCase& c = GetParam();
  const ByteView view(kBytes, sizeof(kBytes));
  EXPECT_EQ(view.Has(c.offset, c.length) != FALSE, c.inside);
  // Sub has no failure result of its own: an extent outside gives an empty view, which looks the
  // same as a valid extent of length 0. Has is what tells the two apart.
  const ByteView sub = view.Sub(c.offset, c.length);
  if (c.inside) {
    EXPECT_EQ(sub.Size(), c.length);
    // An extent of length 0 at offset 10 counts as inside, but only its size is pinned; the
    // pointers from Sub and At are left open.
    if (c.length != 0) {
      EXPECT_EQ(sub.Data(), kBytes + c.offset);
      EXPECT_EQ(view.At(c.offset, c.length), kBytes + c.offset);
    }
  } else {
    EXPECT_TRUE(sub.Empty());
    EXPECT_EQ(view.At(c.offset, c.length), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Extents, ByteViewExtent,
    ::testing::Values(ExtentCase{"Whole", 0, 10, true}, ExtentCase{"LastByte", 9, 1, true},
                      ExtentCase{"EmptyAtTheEnd", 10, 0, true}, ExtentCase{"OneByteLong", 0, 11, false},
                      ExtentCase{"StraddlingTheEnd", 8, 4, false}, ExtentCase{"StartPastTheEnd", 11, 0, false},
                      // Sums that wrap in 64 bits must not pass for small ones.
                      ExtentCase{"LengthWrapsTheSum", 2, ~UINT64(0), false},
                      ExtentCase{"OffsetWrapsTheSum", ~UINT64(0), 2, false},
                      ExtentCase{"OffsetAboveFourGiB", (UINT64(1) << 32) + 1, 1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ByteView, NullDataIsAnEmptyViewWhateverTheSize) {
  const ByteView view(nullptr, 100);
  EXPECT_EQ(view.Size(), 0u);
  EXPECT_TRUE(view.Empty());
  UINT8 value = 0x5A;
  EXPECT_FALSE(view.Read8(0, &value));
  EXPECT_EQ(value, 0x5A);
}

TEST(ByteView, FieldsAreLittleEndianAtAnyOffset) {
  const ByteView view(kBytes, sizeof(kBytes));
  UINT16 v16 = 0;
  UINT32 v32 = 0;
  UINT64 v64 = 0;
  ASSERT_TRUE(view.Read16(1, &v16));
  ASSERT_TRUE(view.Read32(3, &v32));
  ASSERT_TRUE(view.Read64(1, &v64));
  EXPECT_EQ(v16, 0x0302u);
  EXPECT_EQ(v32, 0x07060504u);
  EXPECT_EQ(v64, 0x0908070605040302ull);
  EXPECT_EQ(view.U8(9), 0x0Au);
  EXPECT_EQ(view.U16(8), 0x0A09u);
  EXPECT_EQ(view.U32(6), 0x0A090807u);
  EXPECT_EQ(view.U64(2), 0x0A09080706050403ull);
}

TEST(ByteView, AFieldReachingPastTheEndIsNotReadAndLeavesTheValue) {
  const ByteView view(kBytes, sizeof(kBytes));
  UINT16 v16 = 0xAAAA;
  UINT32 v32 = 0xAAAAAAAA;
  UINT64 v64 = 0xAAAAAAAAAAAAAAAAull;
  // Each offset is the first where the field no longer fits: 9 + 2, 7 + 4 and 3 + 8 all end at 11,
  // one past the ten bytes.
  EXPECT_FALSE(view.Read16(9, &v16));
  EXPECT_FALSE(view.Read32(7, &v32));
  EXPECT_FALSE(view.Read64(3, &v64));
  EXPECT_EQ(v16, 0xAAAAu);
  EXPECT_EQ(v32, 0xAAAAAAAAu);
  EXPECT_EQ(v64, 0xAAAAAAAAAAAAAAAAull);
  // The U forms return the value itself, so a failed read shows only as the fallback argument, or
  // 0 when none is given.
  EXPECT_EQ(view.U16(9, 0x1234), 0x1234u);
  EXPECT_EQ(view.U32(7), 0u);
}

#pragma pack(push, 1)
// Packing makes this 5 bytes with Value at offset 1. With natural alignment Value would sit at
// offset 4 and the expected bytes below would no longer match.
struct Packed {
  UINT8 Kind;
  UINT32 Value;
};
#pragma pack(pop)

TEST(ByteView, StructsAreCopiedOutFromAnyAlignment) {
  const ByteView view(kBytes, sizeof(kBytes));
  Packed p{};
  ASSERT_TRUE(view.ReadStruct(1, &p));
  const UINT32 value = p.Value;  // a packed field is copied out before it is compared
  EXPECT_EQ(p.Kind, 0x02u);
  EXPECT_EQ(value, 0x06050403u);
  Packed untouched{0x77, 0x12345678};
  // 6 + 5 = 11, so the struct misses by one byte, and not even Kind, which would fit, may be
  // written.
  EXPECT_FALSE(view.ReadStruct(6, &untouched));
  const UINT32 kept = untouched.Value;
  EXPECT_EQ(untouched.Kind, 0x77u);
  EXPECT_EQ(kept, 0x12345678u);
}

TEST(ByteView, FromGivesTheRestOrNothing) {
  const ByteView view(kBytes, sizeof(kBytes));
  EXPECT_EQ(view.From(4).Size(), 6u);
  EXPECT_EQ(view.From(4).U8(0), 0x05u);
  EXPECT_EQ(view.From(10).Size(), 0u);
  EXPECT_TRUE(view.From(11).Empty());
  // A sub-view is bounded by its own end, not by the view it came from.
  EXPECT_FALSE(view.Sub(2, 3).Has(2, 2));
  EXPECT_EQ(view.Sub(2, 3).U16(2, 0xFFFF), 0xFFFFu);
}

TEST(ByteReader, ReadsAdvanceInOrderUntilTheEnd) {
  ByteReader reader(ByteView(kBytes, sizeof(kBytes)));
  UINT8 a = 0;
  UINT16 b = 0;
  UINT32 c = 0;
  ASSERT_TRUE(reader.Read8(&a));
  ASSERT_TRUE(reader.Read16(&b));
  ASSERT_TRUE(reader.Read32(&c));
  EXPECT_EQ(a, 0x01u);
  EXPECT_EQ(b, 0x0302u);
  EXPECT_EQ(c, 0x07060504u);
  EXPECT_EQ(reader.Offset(), 7u);
  EXPECT_EQ(reader.Remaining(), 3u);
  ByteView rest;
  ASSERT_TRUE(reader.Take(3, &rest));
  EXPECT_EQ(rest.Data(), kBytes + 7);
  EXPECT_EQ(rest.Size(), 3u);
  EXPECT_TRUE(reader.AtEnd());
}

TEST(ByteReader, AReadThatDoesNotFitFailsAndLeavesTheCursor) {
  ByteReader reader(ByteView(kBytes, sizeof(kBytes)));
  ASSERT_TRUE(reader.Skip(7));
  UINT32 v32 = 0xCCCCCCCC;
  UINT64 v64 = 0;
  // Starts as a one-byte view so that a failed Take that emptied or replaced it would show in the
  // size.
  ByteView taken(kBytes, 1);
  EXPECT_FALSE(reader.Read32(&v32));
  EXPECT_FALSE(reader.Read64(&v64));
  EXPECT_FALSE(reader.Take(4, &taken));
  EXPECT_FALSE(reader.Skip(4));
  EXPECT_EQ(v32, 0xCCCCCCCCu);
  EXPECT_EQ(taken.Size(), 1u);
  EXPECT_EQ(reader.Offset(), 7u);
  // Three bytes are left after the skip, too few for the calls above but enough for this one.
  // Getting bytes 7 and 8 proves that none of the failures moved the cursor.
  UINT16 v16 = 0;
  ASSERT_TRUE(reader.Read16(&v16));
  EXPECT_EQ(v16, 0x0908u);
  EXPECT_EQ(reader.Remaining(), 1u);
}

}  // namespace
