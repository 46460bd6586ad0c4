// The entry decoder on hand-made blocks: every entry form, index children,
// and every form cut one byte short of its end. Each block lives alone on
// the heap, so that a read past its 512 bytes shows under the sanitizers.
#include "storage/entry_decoder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A block holding `entries` from position `at` on, its last position `last`
// (0: the position of the last entry byte).
std::unique_ptr<BlockData> MakeBlock(const Bytes& entries, std::uint16_t at = 1, std::uint16_t last = 0,
                                     std::uint16_t level = 0) {
  auto d = std::make_unique<BlockData>();
  d->fill(0xEE);
  SetBlockLevel(*d, level);
  SetBlockFirst(*d, 1);
  const std::size_t end = at + entries.size() - 1;
  SetBlockLast(*d, last != 0 ? last : static_cast<std::uint16_t>(end));
  for (std::size_t i = 0; i < entries.size() && at + i <= kEntrySpace; ++i)
    EntryByte(*d, static_cast<std::uint16_t>(at + i)) = entries[i];
  return d;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Repeat(std::size_t n, std::uint8_t b) { return Bytes(n, b); }

struct Expect {
  std::uint8_t state;
  std::string key;
  bool hasValue;
  std::string value;
  std::uint16_t next;  // as a position from the entry's start: start + next - 1
};

struct Case {
  const char* what;
  Bytes bytes;
  Expect want;
};

// Whole entries of a leaf, decoded at positions 1 and 40.
const std::vector<Case>& LeafCases() {
  static const std::vector<Case> cases = {
      {"end of group", {0xC0}, {kEntryGroupEnd, "", false, "", 1}},
      {"key and value", {0x03, 'a', 'b', 'c', 0x02, 'x', 'y'}, {kEntryPlain, "abc", true, "xy", 7}},
      {"key and empty value", {0x01, 'k', 0x00}, {kEntryPlain, "k", true, "", 3}},
      {"empty key and value (a level's first entry)", {0x00, 0x00}, {kEntryPlain, "", true, "", 2}},
      {"63-byte key", Join({{0x3F}, Repeat(63, 'q'), {0x01, 'v'}}), {kEntryPlain, std::string(63, 'q'), true, "v", 66}},
      {"255-byte value", Join({{0x01, 'k', 0xFF}, Repeat(255, 'w')}), {kEntryPlain, "k", true, std::string(255, 'w'), 258}},
      {"one-byte key in the type byte", {0x45, 0x01, 'x'}, {kEntryPlain, "\x05", true, "x", 3}},
      {"one-byte key 00, empty value", {0x40, 0x00}, {kEntryPlain, std::string(1, '\0'), true, "", 2}},
      {"one-byte key 3F", {0x7F, 0x00}, {kEntryPlain, "\x3F", true, "", 2}},
      {"key without value", {0x82, 'a', 'b'}, {kEntryPlain, "ab", false, "", 3}},
      {"empty key without value", {0x80}, {kEntryPlain, "", false, "", 1}},
      {"group opener", {0xC2, 'g', 'h'}, {kEntryGroupOpen, "gh", false, "", 3}},
      {"group opener, 63-byte key", Join({{0xFF}, Repeat(63, 'g')}), {kEntryGroupOpen, std::string(63, 'g'), false, "", 64}},
  };
  return cases;
}

TEST(EntryDecoder, EachEntryFormDecodesWholeAndOneByteShortRunsPastTheEnd) {
  for (const Case& c : LeafCases()) {
    for (std::uint16_t at : {std::uint16_t{1}, std::uint16_t{40}}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(at));
      // Other bytes after the entry: the decoder must stop at its end.
      const auto block = MakeBlock(Join({c.bytes, {0x81, 'z', 0xC0}}), at);
      const DecodedEntry e = DecodeEntry(*block, at, BlockLast(*block), BlockKind::kLeaf);
      ASSERT_EQ(e.fit, EntryFit::kWhole);
      EXPECT_EQ(e.start, at);
      EXPECT_EQ(e.type, c.bytes[0]);
      EXPECT_EQ(e.state, c.want.state);
      EXPECT_EQ(EntryKey(*block, e), c.want.key);
      EXPECT_EQ(e.keyLength, c.want.key.size());
      EXPECT_EQ(e.hasValue, c.want.hasValue);
      EXPECT_EQ(EntryValue(*block, e), c.want.value);
      EXPECT_EQ(e.valueLength, c.want.value.size());
      EXPECT_EQ(e.child, 0u);
      EXPECT_EQ(e.next, at + c.want.next);

      // The same entry with the block ending on its last byte, and one short.
      const auto exact = MakeBlock(c.bytes, at);
      EXPECT_EQ(DecodeEntry(*exact, at, BlockLast(*exact), BlockKind::kLeaf).fit, EntryFit::kWhole);
      const auto cut = static_cast<std::uint16_t>(at + c.want.next - 2);
      EXPECT_EQ(DecodeEntry(*exact, at, cut, BlockKind::kLeaf).fit, EntryFit::kPastEnd) << "last " << cut;
    }
  }
}

TEST(EntryDecoder, PositionsOutsideTheEntriesAreNotRead) {
  const auto block = MakeBlock({0x81, 'a', 0xC0});
  struct {
    std::uint16_t pos, last;
  } cases[] = {{0, 3}, {4, 3}, {1, 0}, {503, 600}, {kMaxBlockNumber, kMaxBlockNumber}};
  for (auto c : cases) {
    const DecodedEntry e = DecodeEntry(*block, c.pos, c.last, BlockKind::kLeaf);
    EXPECT_EQ(e.fit, EntryFit::kPastEnd) << c.pos << " of " << c.last;
    EXPECT_EQ(e.start, c.pos);
    EXPECT_EQ(EntryKey(*block, e), "");
    EXPECT_EQ(EntryValue(*block, e), "");
  }
}

TEST(EntryDecoder, ALastPositionPastTheEntrySpaceEndsAtItsEnd) {
  struct {
    const char* what;
    Bytes bytes;
    std::uint16_t at;
    EntryFit fit;
  } cases[] = {
      {"value ending on position 502", {0x01, 'a', 0x02, 'x', 'y'}, 498, EntryFit::kWhole},
      {"value one byte past 502", {0x01, 'a', 0x03, 'x', 'y', 'z'}, 498, EntryFit::kPastEnd},
      {"length byte past 502", {0x01, 'a', 0x00}, 501, EntryFit::kPastEnd},
      {"key past 502", {0x85, 'a', 'b', 'c', 'd', 'e'}, 500, EntryFit::kPastEnd},
      {"end byte on 502", {0xC0}, 502, EntryFit::kWhole},
  };
  for (const auto& c : cases) {
    const auto block = MakeBlock(c.bytes, c.at, 600);
    EXPECT_EQ(DecodeEntry(*block, c.at, BlockLast(*block), BlockKind::kLeaf).fit, c.fit) << c.what;
  }
}

TEST(EntryDecoder, IndexValuesBeginWithAChildBlockNumber) {
  struct {
    const char* what;
    Bytes bytes;
    EntryFit fit;
    std::uint16_t child;
    std::uint16_t next;
  } cases[] = {
      {"the first entry: empty key, child 2", {0x00, 0x02, 0x02, 0x00}, EntryFit::kWhole, 2, 5},
      {"child 0x1234 and more value bytes", {0x01, 'k', 0x03, 0x34, 0x12, 'x'}, EntryFit::kWhole, 0x1234, 7},
      {"one-byte key, child 7", {0x41, 0x02, 0x07, 0x00}, EntryFit::kWhole, 7, 5},
      {"one value byte", {0x01, 'k', 0x01, 0x07}, EntryFit::kNoChild, 0, 5},
      {"empty value", {0x01, 'k', 0x00}, EntryFit::kNoChild, 0, 4},
      {"no value needs no child", {0x81, 'k'}, EntryFit::kWhole, 0, 3},
      {"an opener needs no child", {0xC1, 'g'}, EntryFit::kWhole, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto block = MakeBlock(c.bytes, 1, 0, 1);
    ASSERT_EQ(BlockKindOf(*block), BlockKind::kIndex);
    const DecodedEntry e = DecodeEntry(*block, 1, BlockLast(*block), BlockKind::kIndex);
    EXPECT_EQ(e.fit, c.fit);
    EXPECT_EQ(e.child, c.child);
    EXPECT_EQ(e.next, c.next);
    // In a leaf the same bytes are whole and carry no child.
    const DecodedEntry leaf = DecodeEntry(*block, 1, BlockLast(*block), BlockKind::kLeaf);
    EXPECT_EQ(leaf.fit, EntryFit::kWhole);
    EXPECT_EQ(leaf.child, 0u);
    EXPECT_EQ(leaf.next, c.next);
  }
  // A child whose bytes run past the end is past the end, not a missing child.
  const auto cut = MakeBlock({0x01, 'k', 0x02, 0x07});
  EXPECT_EQ(DecodeEntry(*cut, 1, BlockLast(*cut), BlockKind::kIndex).fit, EntryFit::kPastEnd);
}

// The insertion path builds entries from EntryHeaderLength and TypeHasValue:
// for every type byte they must place the length byte where the decoder
// reads it.
TEST(EntryDecoder, HeaderLengthAndValueTypeAgreeWithTheDecoderForEveryTypeByte) {
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    const auto type = static_cast<std::uint8_t>(b);
    // The type byte, then 01 'v' where a value's length byte and value go.
    Bytes bytes = Join({{type}, Repeat(63, 0x01), {0x01, 'v'}});
    bytes[EntryHeaderLength(type)] = 0x01;
    bytes[EntryHeaderLength(type) + 1u] = 'v';
    const auto block = MakeBlock(bytes);
    const DecodedEntry e = DecodeEntry(*block, 1, BlockLast(*block), BlockKind::kLeaf);
    ASSERT_EQ(e.fit, EntryFit::kWhole);
    if (type == kEndOfGroup) {
      EXPECT_EQ(e.state, kEntryGroupEnd);
      EXPECT_FALSE(TypeHasValue(type));
      continue;
    }
    EXPECT_EQ(e.hasValue, TypeHasValue(type));
    if (e.hasValue) {
      EXPECT_EQ(e.valueStart, 1 + EntryHeaderLength(type) + 1);
      EXPECT_EQ(EntryValue(*block, e), "v");
    } else {
      EXPECT_EQ(e.next, 1 + EntryHeaderLength(type));
    }
  }
}

}  // namespace
