// Separators whose paths meet real entries: a leaf that begins with a group's
// opener (separator G/00) beside a real entry 00 in that group, and a leaf
// that begins with a group's end byte beside keys from FF FF on. Each case
// is a file of a few blocks; after the operations every entry must still be
// found from the root and the file must pass the checker.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "storage/dump.h"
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
}

TEST_F(SeparatorTest, PutOfKeysFromFFFFInAGroupBeforeALeafOpenedByItsEndByte) {
  LeafOpenedByEndByte(0x30);
  ExpectSound();
  for (std::string k : {P({2, 0xFF, 0xFF}), P({3, 0xFF, 0xFF, 0x01}), P({63}) + std::string(63, '\xFF')}) {
    HbamPut(1, P({1, 0x30}) + k, "x");
    ExpectSound();
    EXPECT_TRUE(HbamExists(1, P({1, 0x30}) + k));
  }
}

}  // namespace
