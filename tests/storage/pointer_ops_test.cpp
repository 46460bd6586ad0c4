// File pointer operations on new and grown files: put, get, delete, next,
// prev, inner groups, and the bytes they leave in the leaf stream.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "storage/entry_cursor.h"
#include "storage/pointer_ops.h"
#include "storage/btree.h"

namespace {

// These tests put, get, walk and delete entries through file pointer 1 and through pointers opened
// on inner groups, and compare results as well as raw leaf bytes. Each test starts on a new file
// that holds the signature entry. A path is a run of counted keys, and a closing zero byte
// addresses the group itself instead of a member. Gets and walks share the position of their file
// pointer, so the order of calls matters: a next continues from the entry last reached.
std::string P(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

class HbamOpsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ResetHbsubs();
    ASSERT_TRUE(DbCreate(1, "t.db"));
  }
  // Entry bytes of a block from position 1 to its last position.
  static std::string Entries(std::uint16_t block) {
    const BlockData& d = CacheGetBlock(FileOf(1), block).data;
    // Positions count from 1, so the last position is also the number of bytes to copy.
    return std::string(reinterpret_cast<const char*>(d.data() + EntryOffset(1)), BlockLast(d));
  }
};

TEST_F(HbamOpsTest, PutOfAnEntryInsideANewGroupGivesTheExampleBytes) {
  HbamPut(1, P({1, 4, 0}), "");
  HbamPut(1, P({1, 4, 1, 7}), "\x33");
  std::string leaf = Entries(2);
  // The first 15 bytes belong to the signature's entry. Then C1 04 opens group 04, 47 is 40 + key
  // 07, and 01 33 is the value's length and its byte. One C0 closes the group and another ends the
  // stream.
  EXPECT_EQ(leaf.substr(15), P({0xC1, 0x04, 0x47, 0x01, 0x33, 0xC0, 0xC0}));
  LString v = MakeLString(255);
  ASSERT_TRUE(HbamGet(1, P({1, 4, 1, 7}), 255, v));
  EXPECT_EQ(v.text, "\x33");
  ASSERT_TRUE(HbamGet(1, P({1, 4, 0}), 255, v));
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(CurrentEntryState(1), kEntryGroupOpen);
}

TEST_F(HbamOpsTest, FirstNextOfANewFileReturnsTheSignatureThenTheEnd) {
  LString key = MakeLString(64), v = MakeLString(255);
  ASSERT_TRUE(HbamNext(1, key, 64, v, 255));
  EXPECT_EQ(key.text, P({0}));
  EXPECT_EQ(v.text, kSignature);
  EXPECT_FALSE(HbamNext(1, key, 64, v, 255));
  EXPECT_EQ(key.text, P({0}));  // unchanged on false
}

TEST_F(HbamOpsTest, SameLengthValueIsOverwrittenInPlaceOtherLengthsReinserted) {
  for (std::uint8_t k : {0x10, 0x20, 0x30}) HbamPut(1, P({1, k}), "abc");
  const std::string before = Entries(2);
  HbamPut(1, P({1, 0x20}), "xyz");
  std::string expected = before;
  // Key 20 is stored as the byte 60 (40 + 20). Starting the search there skips the equal value
  // "abc" of key 10, so the replacement hits the middle entry.
  expected.replace(before.find("abc", before.find(char(0x60)) ), 3, "xyz");
  EXPECT_EQ(Entries(2), expected);  // only the value bytes changed
  HbamPut(1, P({1, 0x20}), "longer");
  LString v = MakeLString(255), key = MakeLString(64);
  ASSERT_TRUE(HbamGet(1, P({1, 0x20}), 255, v));
  EXPECT_EQ(v.text, "longer");
  // The walk goes on from key 20, where the get above left the pointer, so 30 must come next.
  ASSERT_TRUE(HbamNext(1, key, 64, v, 255));  // order kept after the reinsertion
  EXPECT_EQ(key.text, P({1, 0x30}));
  ASSERT_TRUE(HbamGet(1, P({1, 0x20}), 2, v));  // at most the maximum length
  EXPECT_EQ(v.text, "lo");
}

TEST_F(HbamOpsTest, PutThroughAPlainEntryReplacesItWithTheGroup) {
  HbamPut(1, P({1, 0x05}), "plain");
  HbamPut(1, P({1, 0x07}), "next");
  // The path leads through 05, which is a plain entry so far; its value "plain" gives way to a
  // group holding 09.
  HbamPut(1, P({1, 0x05, 1, 0x09}), "inner");
  LString v = MakeLString(255);
  ASSERT_TRUE(HbamGet(1, P({1, 0x05, 0}), 255, v));
  EXPECT_EQ(CurrentEntryState(1), kEntryGroupOpen);
  ASSERT_TRUE(HbamGet(1, P({1, 0x05, 1, 0x09}), 255, v));
  EXPECT_EQ(v.text, "inner");
  ASSERT_TRUE(HbamGet(1, P({1, 0x07}), 255, v));  // still found: order kept
  EXPECT_EQ(v.text, "next");
}

TEST_F(HbamOpsTest, InnerFilePointersWalkTheirGroupBothWays) {
  const int g = CreateGroupAndOpen(1, P({1, 0x04, 0}));
  // The keys go in as 03, 01, 02, so the walks below prove sorting and not just insertion order.
  // They are relative to group 04, on which g is open.
  for (std::uint8_t k : {0x03, 0x01, 0x02}) HbamPut(g, P({1, k}), std::string(1, char('a' + k)));
  HbamPutKey(g, P({1, 0x02, 0}));  // member 02 becomes an empty group
  LString key = MakeLString(64), v = MakeLString(255);
  HbamRewind(g);
  std::string seen;
  while (HbamNextKey(g, 64, key)) seen += key.text.substr(1);
  EXPECT_EQ(seen, P({1, 2, 3}));
  // The forward walk has used up the position; HbamPrev needs the pointer set behind the last
  // member before it can return 03 first.
  HbamSeekEnd(g);
  seen.clear();
  while (HbamPrev(g, key, 64, v, 255)) seen += key.text.substr(1);
  EXPECT_EQ(seen, P({3, 2, 1}));
  // HbamOpenInner on the group member just reached.
  ASSERT_TRUE(HbamGet(g, P({1, 0x02, 0}), 255, v));
  // OpenInner takes no path: it opens the group at which g stands, so the get just before it is
  // required.
  const int inner = OpenInner(g);
  HbamPut(inner, P({1, 0x0A}), "deep");
  ASSERT_TRUE(HbamGet(1, P({1, 0x04, 1, 0x02, 1, 0x0A}), 255, v));
  EXPECT_EQ(v.text, "deep");
  CloseFilePointer(inner);
  CloseFilePointer(g);
}

TEST_F(HbamOpsTest, DeleteInGroupRemovesTheGroupWithItsLastMember) {
  HbamPut(1, P({1, 0x06, 1, 0x01}), "a");
  HbamPut(1, P({1, 0x06, 1, 0x02}), "b");
  // Member 02 is still there after this call, so the group stays; the next call removes the last
  // member and the group with it.
  DeleteInGroup(1, P({1, 0x06, 0}), P({1, 0x01}));
  EXPECT_TRUE(HbamExists(1, P({1, 0x06, 0})));
  DeleteInGroup(1, P({1, 0x06, 0}), P({1, 0x02}));
  EXPECT_FALSE(HbamExists(1, P({1, 0x06, 0})));
  DeleteInGroup(1, P({1, 0x06, 0}), P({1, 0x02}));  // a missing group is no error
  EXPECT_EQ(Hbam().highestSlot, 1);                  // the pool pointer was given back
}

TEST_F(HbamOpsTest, RewindOfAGroupHoldingKeyZeroIsAnErrorInFile) {
  const int g = CreateGroupAndOpen(1, P({1, 0x04, 0}));
  HbamPut(g, P({1, 0x00}), "counter");
  // The key has to be queued beforehand, because the rewind finds key 00 in the group and leaves
  // by ProgramEnd instead of returning.
  PushKeys({kKeyEsc});
  EXPECT_THROW(HbamRewind(g), ProgramEnd);
}

}  // namespace
