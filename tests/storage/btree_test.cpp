// The B-tree's byte-level behaviour: appends and the first split, splits
// inside open groups, the first growth of the root, searches that meet a
// separator, file pointers around an insertion point, removal of a group
// over three blocks, packing of the leaf chain, an entry too large for any
// block, and the disk-full dialog packing the file during an insertion.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "engine_fixture.h"
#include "common/fault_files.h"
#include "storage/dump.h"
#include "storage/entry_cursor.h"
#include "storage/pointer_ops.h"
#include "storage/btree.h"
#include "storage/verify.h"

namespace {

std::string P(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string Key2(int i) { return P({2, static_cast<std::uint8_t>(0x10 + i / 200), static_cast<std::uint8_t>(i % 200)}); }

class HbsubsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ResetHbsubs();
    ASSERT_TRUE(DbCreate(1, "t.db"));
  }
  BlockData& Data(std::uint16_t block) { return CacheGetBlock(FileOf(1), block).data; }
  std::string Entries(std::uint16_t block, std::uint16_t from = 1) {
    const BlockData& d = Data(block);
    return std::string(reinterpret_cast<const char*>(d.data() + EntryOffset(from)), BlockLast(d) + 1 - from);
  }
  std::string Dump() {
    std::string out;
    DumpDatabase(FileOf(1), DumpFormat::kJsonl, out);
    return out;
  }
  VerifyResult FlushAndVerify() {
    HbamFlush();
    return VerifyDatabase("t.db");
  }
  // Appends entries 2-byte key i with a 20-byte value, in key order, until
  // block 2 has just too little room for the next one.
  int FillBlock2() {
    int i = 0;
    while (kEntrySpace - BlockLast(Data(2)) >= 1 + 2 + 1 + 20) HbamPut(1, Key2(i++), std::string(20, 'v'));
    return i;
  }
};

TEST_F(HbsubsTest, FirstEntryGoesIntoBlockTwoWithoutASplit) {
  HbamPut(1, P({1, 5}), "x");
  EXPECT_EQ(Entries(2).substr(15), P({0x45, 0x01, 'x', 0xC0}));
  EXPECT_EQ(BlockNext(Data(2)), 0);
  EXPECT_EQ(HighestBlock(Data(1)), 2);
}

TEST_F(HbsubsTest, FirstSplitOfBlockTwoMovesOnlyTheEndByte) {
  const int n = FillBlock2();
  const std::string block2 = Entries(2);
  HbamPut(1, Key2(n), std::string(20, 'w'));
  // Block 2 keeps every entry, only the top group's end byte left it.
  EXPECT_EQ(Entries(2), block2.substr(0, block2.size() - 1));
  const BlockData& b3 = Data(3);
  EXPECT_EQ(BlockFirst(b3), 1);  // empty context prefix
  EXPECT_EQ(BlockPrevious(b3), 2);
  EXPECT_EQ(BlockNext(Data(2)), 3);
  EXPECT_EQ(Entries(3), P({2}) + Key2(n).substr(1) + P({20}) + std::string(20, 'w') + P({0xC0}));
  // Block 1: the empty key naming block 2, then the separator for block 3.
  EXPECT_EQ(Entries(1), P({0, 2, 2, 0}) + P({2}) + Key2(n).substr(1) + P({2, 3, 0}) + P({0xC0}));
  EXPECT_TRUE(FlushAndVerify().ok());
}

TEST_F(HbsubsTest, SearchForASeparatorPathStopsAtTheIndexUnlessTheLeafIsWanted) {
  const int n = FillBlock2();
  HbamPut(1, Key2(n), std::string(20, 'w'));
  EntryCursor c;
  PathIterator it;
  PlaceCursor(c, FileOf(1), kRootBlock, 1);
  ASSERT_TRUE(SearchPath(-1, c, Key2(n), it));
  EXPECT_EQ(c.block, kRootBlock);
  PlaceCursor(c, FileOf(1), kRootBlock, 1);
  it = PathIterator{};
  ASSERT_TRUE(SearchPath(0, c, Key2(n), it));
  EXPECT_EQ(c.block, 3);
  EXPECT_EQ(c.entryStart, 1);
}

TEST_F(HbsubsTest, SplitInsideThreeOpenGroupsRestatesTheirOpeners) {
  const std::string groups = P({1, 'A', 1, 'B', 1, 'C'});
  HbamPut(1, groups + P({0}), "");
  int i = 0;
  while (BlockNext(Data(2)) == 0) HbamPut(1, groups + Key2(i++), std::string(30, 'v'));
  const std::uint16_t fresh = BlockNext(Data(2));
  EXPECT_EQ(BlockFirst(Data(fresh)), 7);
  EXPECT_EQ(Entries(fresh).substr(0, 6), P({0xC1, 'A', 0xC1, 'B', 0xC1, 'C'}));
  // Block 2 keeps no end bytes for the groups that go on.
  EXPECT_NE(Entries(2).back(), '\xC0');
  EXPECT_TRUE(FlushAndVerify().ok());
}

TEST_F(HbsubsTest, FirstGrowthOfTheRootKeepsBlockOneOnTop) {
  int i = 0;
  while (BlockLevel(Data(1)) == 1) HbamPut(1, P({40}) + std::string(38, 'k') + Key2(i++).substr(1), "v");
  const BlockData& root = Data(1);
  EXPECT_EQ(BlockLevel(root), 2);
  // The root's one entry names the block that took its former contents;
  // the split of that block then put the new block's separator beside it.
  const std::uint16_t child = static_cast<std::uint16_t>(EntryByte(root, 3) | EntryByte(root, 4) << 8);
  const std::uint16_t split = BlockNext(Data(child));
  EXPECT_EQ(Entries(1).substr(0, 4), P({0, 2, static_cast<std::uint8_t>(child & 0xFF), static_cast<std::uint8_t>(child >> 8)}));
  EXPECT_EQ(Entries(1).substr(Entries(1).size() - 4),
            P({2, static_cast<std::uint8_t>(split & 0xFF), static_cast<std::uint8_t>(split >> 8), 0xC0}));
  EXPECT_EQ(BlockLevel(Data(child)), 1);
  EXPECT_EQ(BlockLevel(Data(split)), 1);
  EXPECT_EQ(Entries(child).substr(0, 4), P({0, 2, 2, 0}));  // the former root's contents
  EXPECT_EQ(FreeListHead(root), 0);
  EXPECT_TRUE(FlushAndVerify().ok());
}

TEST_F(HbsubsTest, FilePointersAfterTheInsertionPointMoveThoseAtItStay) {
  for (std::uint8_t k : {0x10, 0x30}) HbamPut(1, P({1, k}), "abc");
  LString v = MakeLString(255), key = MakeLString(64);
  const int after = NewDuplicate(1);
  ASSERT_TRUE(HbamGet(after, P({1, 0x10}), 255, v));  // stands after entry 10
  const int at = NewDuplicate(1);
  ASSERT_FALSE(HbamGet(at, P({1, 0x20}), 255, v));    // stands at the place for 20
  const std::uint16_t atPosition = Slot(at).currentPosition;
  const std::uint16_t afterPosition = Slot(after).currentPosition;
  HbamPut(1, P({1, 0x20}), "xyz");
  EXPECT_EQ(Slot(at).currentPosition, atPosition);
  EXPECT_EQ(Slot(after).currentPosition, afterPosition);  // its entry lies before the insertion
  ASSERT_TRUE(HbamNext(at, key, 64, v, 255));
  EXPECT_EQ(key.text, P({1, 0x20}));
  // A pointer after entry 20 moves with it when 15 goes in before.
  ASSERT_TRUE(HbamGet(after, P({1, 0x20}), 255, v));
  const std::uint16_t moved = Slot(after).currentPosition;
  HbamPut(1, P({1, 0x15}), "q");
  EXPECT_EQ(Slot(after).currentPosition, moved + 3);
  ASSERT_TRUE(HbamNext(after, key, 64, v, 255));
  EXPECT_EQ(key.text, P({1, 0x30}));
}

TEST_F(HbsubsTest, RemovingAGroupOverThreeBlocksFreesTheMiddleOne) {
  HbamPut(1, P({1, 0x01}), std::string(100, 'a'));
  HbamPut(1, P({1, 0x40, 0}), "");
  int i = 0;
  // Members of group 40 until they reach a fourth leaf.
  while (HighestBlock(Data(1)) < 4) HbamPut(1, P({1, 0x40}) + Key2(i++), std::string(60, 'm'));
  HbamPut(1, P({1, 0x50}), "after");
  ASSERT_TRUE(FlushAndVerify().ok());
  std::uint16_t first = 2, middle = BlockNext(Data(2)), third = BlockNext(Data(middle));
  const std::uint16_t openerAt = 15 + 2 + 100 + 1;  // after the signature and entry 01
  ASSERT_EQ(Entries(third).substr(0, 2), P({0xC1, 0x40}));

  HbamDelete(1, P({1, 0x40, 0}));
  EXPECT_EQ(BlockLast(Data(first)), openerAt - 1);  // cut after the group's former place
  EXPECT_EQ(FreeListHead(Data(1)), middle);
  EXPECT_EQ(BlockNext(Data(first)), third);
  EXPECT_EQ(BlockFirst(Data(third)), 1);  // the restated opener is gone with the rest of the group
  LString v = MakeLString(255);
  for (int k = 0; k < i; k += 7) EXPECT_FALSE(HbamExists(1, P({1, 0x40}) + Key2(k)));
  EXPECT_TRUE(HbamGet(1, P({1, 0x50}), 255, v));
  EXPECT_EQ(v.text, "after");
  VerifyResult r = FlushAndVerify();
  for (auto& p : r.problems) ADD_FAILURE() << p;
}

TEST_F(HbsubsTest, PackingHalvesAChainOfHalfFullLeaves) {
  // Ten 48-byte entries fill a leaf; removing every other one leaves each
  // leaf about half full.
  int n = 0;
  while (HighestBlock(Data(1)) < 12) HbamPut(1, Key2(n++), std::string(44, 'p'));
  for (int i = 1; i < n; i += 2) HbamDelete(1, Key2(i));
  ASSERT_TRUE(FlushAndVerify().ok());
  const std::string before = Dump();
  std::vector<std::uint16_t> chain;
  for (std::uint16_t b = 2; b != 0; b = BlockNext(Data(b))) chain.push_back(b);
  for (std::uint16_t b : chain) ASSERT_LE(BlockLast(Data(b)), kEntrySpace / 2 + 30);

  PackLeafChain(FileOf(1));
  std::vector<std::uint16_t> after;
  for (std::uint16_t b = 2; b != 0; b = BlockNext(Data(b))) after.push_back(b);
  EXPECT_EQ(after.size(), (chain.size() + 1) / 2);
  // Every second leaf was merged into the one before; the last freed heads the list.
  std::uint16_t lastFreed = 0;
  for (std::size_t k = 1; k < chain.size(); k += 2) lastFreed = chain[k];
  EXPECT_EQ(FreeListHead(Data(1)), lastFreed);
  EXPECT_EQ(Dump(), before);
  VerifyResult r = FlushAndVerify();
  for (auto& p : r.problems) ADD_FAILURE() << p;
}

TEST_F(HbsubsTest, AnEntryTooLargeForAnyBlockIsRefusedAndTheFileKept) {
  // Three groups with 63-byte keys open 192 bytes of openers; a 60-byte key
  // with a 255-byte value needs 317 more: no block can hold both.
  const std::string g = P({63}) + std::string(63, 'g');
  const std::string path = g + g + g + P({60}) + std::string(60, 'e');
  HbamPut(1, P({1, 0x20}), "keep");
  HbamFlush();
  const std::string bytes = ReadFile("t.db");
  PushKeys({kKeyEnter});
  const int beeps = Screen().beeps;
  HbamPut(1, path, std::string(255, 'v'));
  EXPECT_EQ(Screen().beeps, beeps + 3);  // the error signal of "Error in file"
  EXPECT_EQ(PendingScriptedKeys(), 0u);  // Enter answered it
  HbamFlush();
  EXPECT_EQ(ReadFile("t.db"), bytes);
  EXPECT_FALSE(HbamExists(1, g + P({0})));
  // The same entry with a shorter value fits.
  HbamPut(1, path, std::string(180, 'v'));
  EXPECT_TRUE(HbamExists(1, path));
  EXPECT_TRUE(FlushAndVerify().ok());
}

TEST_F(HbsubsTest, DiskFullDuringASplitPacksTheLeavesAndTheInsertGoesOn) {
  int n = 0;
  while (HighestBlock(Data(1)) < 10) HbamPut(1, Key2(n++), std::string(44, 'p'));
  for (int i = 1; i < n; i += 2) HbamDelete(1, Key2(i));
  // Fill the last leaf so that the next append splits it, on a full disk.
  while (kEntrySpace - BlockLast(Data(HighestBlock(Data(1)))) >= 60) HbamPut(1, Key2(n++), std::string(44, 'p'));
  const std::string keyLast = Key2(n);
  auto leaves = [&] {
    std::size_t count = 0;
    for (std::uint16_t b = 2; b != 0; b = BlockNext(Data(b))) ++count;
    return count;
  };
  const std::size_t before = leaves();
  const std::uint16_t highest = HighestBlock(Data(1));
  const int beeps = Screen().beeps;
  {
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, 1, ENOSPC);
    PushKeys({kKeyEnter});
    HbamPut(1, keyLast, std::string(44, 'z'));
    EXPECT_EQ(disk.Failures(qbx_test::HostCall::Write), 1);
  }
  EXPECT_EQ(Screen().beeps, beeps + 3);          // the disk-full question was asked
  EXPECT_LT(leaves(), before);                    // packing merged leaves
  EXPECT_EQ(HighestBlock(Data(1)), highest);      // the split took a freed block
  LString v = MakeLString(255);
  EXPECT_TRUE(HbamGet(1, keyLast, 255, v));
  VerifyResult r = FlushAndVerify();
  for (auto& p : r.problems) ADD_FAILURE() << p;
}

}  // namespace
