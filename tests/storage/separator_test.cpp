// Separators whose paths meet real entries: a leaf that begins with a group's
// opener (separator G/00) beside a real entry 00 in that group, and a leaf
// that begins with a group's end byte beside keys from FF FF on; and the
// same separators where a group keyed 00 or 63 x FF stands at their path.
// Each case is a file of a few blocks; after the operations every entry
// must still be found from the root and the file must pass the checker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "storage/entry_cursor.h"
#include "storage/pointer_ops.h"
#include "storage/btree.h"
#include "storage/verify.h"

namespace {

std::string P(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

class SeparatorTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ResetHbsubs();
    ASSERT_TRUE(DbCreate(1, "t.db"));
  }
  BlockData& Data(std::uint16_t block) { return CacheGetBlock(FileOf(1), block).data; }
  void ExpectSound() {
    HbamFlush();
    VerifyResult r = VerifyDatabase("t.db");
    for (const std::string& p : r.problems) ADD_FAILURE() << p;
  }
  // Top-level entries with 2-byte keys k, 0, 1, ... until block 2 has
  // exactly `room` bytes left.
  void FillBlock2(std::uint8_t k, int room) {
    std::uint8_t i = 0;
    for (;;) {
      const int left = kEntrySpace - BlockLast(Data(2));
      if (left == room) return;
      // An entry is 4 bytes and its value; the last ones never leave 1..4.
      const int size = left - room >= 24 + 5 ? 24 : left - room;
      ASSERT_GE(size, 5);
      HbamPut(1, P({2, k, i++}), std::string(size - 4, 'v'));
    }
  }
  // Block 2 filled with top-level entries, then group G put: the split
  // makes G's opener the first own entry of block 3 (separator G/00).
  void LeafOpenedByGroup(std::uint8_t g) {
    FillBlock2(0x01, 2);
    HbamPut(1, P({1, g, 0}), "");
    ASSERT_EQ(BlockNext(Data(2)), 3);
    ASSERT_EQ(BlockFirst(Data(3)), 1);
    ASSERT_EQ(EntryByte(Data(3), 1), 0xC1);
  }
  // Group G near the start of block 2, many entries after it; a member put
  // at G's end splits block 2 there, and as block 2 keeps the smaller part
  // the member stays in it while block 3 begins with G's end byte.
  void LeafOpenedByEndByte(std::uint8_t g) {
    HbamPut(1, P({1, g, 1, 0x10}), "m");
    int i = 0;
    while (kEntrySpace - BlockLast(Data(2)) >= 24) HbamPut(1, P({2, 0x70, static_cast<std::uint8_t>(i++)}), std::string(20, 'v'));
    HbamPut(1, P({1, g, 1, 0x20}), std::string(20, 'w'));
    ASSERT_EQ(BlockNext(Data(2)), 3);
    ASSERT_EQ(EntryByte(Data(3), BlockFirst(Data(3))), 0xC0);
  }
};

// True when a search of level 1 for `path` finds a plain entry naming `block`.
bool NamesBlock(const std::string& path, std::uint16_t block) {
  EntryCursor c;
  PlaceCursor(c, FileOf(1), kRootBlock, 1);
  PathIterator it;
  return SearchPath(1, c, path, it) && c.state == kEntryPlain && c.currentChild == block;
}

// The entry 00 is put, replaced, deleted and deleted again where nothing is:
// the separator [0A]/[00] of block 3 stays through all of it.
TEST_F(SeparatorTest, PutAndDeleteOfKey00InAGroupThatOpensALeaf) {
  LeafOpenedByGroup(0x0A);
  ExpectSound();
  HbamPut(1, P({1, 0x0A, 1, 0x00}), "counter");
  ExpectSound();
  LString v = MakeLString(255);
  ASSERT_TRUE(HbamGet(1, P({1, 0x0A, 1, 0x00}), 255, v));
  EXPECT_EQ(v.text, "counter");
  HbamPut(1, P({1, 0x0A, 1, 0x00}), "counter2");
  ExpectSound();
  HbamDelete(1, P({1, 0x0A, 1, 0x00}));
  ExpectSound();
  EXPECT_FALSE(HbamExists(1, P({1, 0x0A, 1, 0x00})));
  HbamDelete(1, P({1, 0x0A, 1, 0x00}));  // nothing there: the separator stays
  ExpectSound();
  EXPECT_TRUE(NamesBlock(P({1, 0x0A, 1, 0x00}), 3));
}

// Keys from FF FF on go before block 3 in either order; the first one above
// FF FF makes block 3's separator FF FF the group's greatest key.
TEST_F(SeparatorTest, PutOfKeysFromFFFFInAGroupBeforeALeafOpenedByItsEndByte) {
  const std::string high = P({63}) + std::string(63, '\xFF');
  const std::vector<std::vector<std::string>> orders = {
      {P({2, 0xFF, 0xFF}), P({3, 0xFF, 0xFF, 0x01}), high},
      {P({3, 0xFF, 0xFF, 0x01}), P({2, 0xFF, 0xFF}), high, P({4, 0xFF, 0xFF, 0x00, 0x07})},
      {high, P({3, 0xFF, 0xFF, 0x01})},
  };
  for (const auto& keys : orders) {
    SCOPED_TRACE(keys.front().size());
    ReleaseFilePointer(1);
    ASSERT_TRUE(DbCreate(1, "t.db"));  // afresh
    LeafOpenedByEndByte(0x30);
    ExpectSound();
    EXPECT_EQ(SeparatorPath(FileOf(1), 3).text, P({1, 0x30, 2, 0xFF, 0xFF}));
    bool above = false;
    for (const std::string& k : keys) {
      HbamPut(1, P({1, 0x30}) + k, "x");
      ExpectSound();  // the separator stored fits the one expected
      above = above || k != P({2, 0xFF, 0xFF});
      EXPECT_EQ(SeparatorPath(FileOf(1), 3).text, P({1, 0x30}) + (above ? high : P({2, 0xFF, 0xFF})));
    }
    for (const std::string& k : keys) EXPECT_TRUE(HbamExists(1, P({1, 0x30}) + k));
  }
}

// A group keyed 00 that reaches past the leaf its parent's opener begins:
// that leaf's separator [0A]/[00] goes into the group of the index of that
// key, as its first member, and back when the group goes.
TEST_F(SeparatorTest, GroupKeyed00ThatReachesPastTheLeafItsParentOpens) {
  LeafOpenedByGroup(0x0A);
  const std::string inner = P({1, 0x0A, 1, 0x00});
  auto member = [&](int i) { return inner + P({1, static_cast<std::uint8_t>(0x10 + i)}); };
  HbamPut(1, member(0), std::string(30, 'g'));
  // The group opens at its path, which is also that of block 3's separator.
  const int fp = OpenGroup(1, inner + P({0}));
  LString key = MakeLString(64), value = MakeLString(255);
  ASSERT_TRUE(HbamNext(fp, key, 64, value, 255));
  EXPECT_EQ(key.text, P({1, 0x10}));
  int n = 1;
  while (BlockNext(Data(3)) == 0) HbamPut(fp, P({1, static_cast<std::uint8_t>(0x10 + n++)}), std::string(30, 'g'));
  CloseFilePointer(fp);
  ExpectSound();
  EXPECT_TRUE(NamesBlock(inner + P({1, 0x00}), 3));
  for (int i = 0; i < n; ++i) EXPECT_TRUE(HbamExists(1, member(i))) << i;
  LString v = MakeLString(255);
  HbamDelete(1, inner + P({0}));
  ExpectSound();
  EXPECT_TRUE(NamesBlock(inner, 3));
  HbamPut(1, inner, "counter");  // the key 00 once more, as an entry
  ExpectSound();
  ASSERT_TRUE(HbamGet(1, inner, 255, v));
  EXPECT_EQ(v.text, "counter");
}

// The greatest key as a group before a leaf that begins with its parent's
// end byte: that leaf's separator goes into the group of the index of that
// key once the group reaches past a leaf, as its last member; and a search
// inside the group, which meets that separator first where the group is in
// no block of the index, still finds the members.
TEST_F(SeparatorTest, GroupOfTheGreatestKeyBeforeALeafThatBeginsWithItsParentsEndByte) {
  LeafOpenedByEndByte(0x30);
  const std::string g = P({1, 0x30, 63}) + std::string(63, '\xFF');
  HbamPut(1, g + P({0}), "");
  HbamPut(1, g + P({1, 0x01}), "first");
  ExpectSound();
  EXPECT_TRUE(NamesBlock(g, 3));
  LString v = MakeLString(255);
  ASSERT_TRUE(HbamGet(1, g + P({1, 0x01}), 255, v));
  int i = 0;
  while (BlockNext(Data(2)) == 3) HbamPut(1, g + P({1, static_cast<std::uint8_t>(0x10 + i++)}), std::string(40, 'g'));
  ExpectSound();
  EXPECT_TRUE(NamesBlock(g + P({63}) + std::string(63, '\xFF'), 3));
  for (int k = 0; k < i; ++k) EXPECT_TRUE(HbamExists(1, g + P({1, static_cast<std::uint8_t>(0x10 + k)})));
  HbamDelete(1, g + P({0}));
  ExpectSound();
  EXPECT_FALSE(HbamExists(1, g + P({1, 0x01})));
}

}  // namespace
