// The Compress core on small files built block by block: the shapes of
// index and leaf chain that take each path of the packing, the progress it
// reports, damaged files and a full disk while the index grows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/compress_fixture.h"
#include "packed_image.h"
#include "base/errors.h"
#include "common/fault_files.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/block_cache.h"
#include "storage/dump.h"
#include "storage/verify.h"

namespace compress_test {
namespace {

struct Report {
  CompressPhase phase;
  std::uint32_t done;
  std::uint32_t total;
};

void Record(void* context, CompressPhase phase, std::uint32_t done, std::uint32_t total) {
  static_cast<std::vector<Report>*>(context)->push_back({phase, done, total});
}

class CompressTest : public CoreTest {
 protected:
  CompressStats Run(const std::string& name) {
    EXPECT_TRUE(DbOpen(1, name));
    return CompressOpenFile(1, CompressProgress{&Record, &reports_});
  }

  std::vector<std::uint32_t> PackingCounts() const {
    std::vector<std::uint32_t> counts;
    for (const Report& r : reports_)
      if (r.phase == CompressPhase::Packing && r.done > 0) counts.push_back(r.done);
    return counts;
  }

  std::vector<Report> reports_;
};

TEST_F(CompressTest, OnlyLeafIsBlockTwo) {
  std::uint8_t key = 'a';
  const BlockData leaf = Leaf(0, 0, {}, Join({Signature(), Values(key, 2, 20), {kEndOfGroup}}));
  WriteBlocks("one.db", {Root(1, 4, 4, Join({FirstChild(2), {kEndOfGroup}})), leaf,
                         Block(0, 0, 7, 1, {1, 2, 3}), Block(0, 3, 0, 1, {})});
  const auto before = packed::LeafStream(packed::ReadImage(Path("one.db")));

  const CompressStats stats = Run("one.db");

  const packed::Image after = packed::ReadImage(Path("one.db"));
  packed::ExpectPacked(after, before);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], Root(1, 0, 2, Join({FirstChild(2), {kEndOfGroup}})));
  EXPECT_EQ(after[1], leaf);
  EXPECT_TRUE(PackingCounts().empty()) << "block 2 is never counted";
  EXPECT_EQ(stats.blocksBefore, 4u);
  EXPECT_EQ(stats.blocksAfter, 2u);
  EXPECT_EQ(stats.leaves, 1u);
}

// Chain 2 -> 5 -> 3 -> 4 under a root of level 1: block 5 fits into block 2
// whole, block 3 only in part; its rest goes to the emptied block 5, which is
// renumbered 3 while the source takes its number.
TEST_F(CompressTest, ShuffledLeavesUnderARootOfLevelOne) {
  std::uint8_t key = 'a';
  const Bytes b2 = Join({Signature(), Values(key, 2, 50)});
  const std::uint8_t k5 = key;
  const Bytes b5 = Values(key, 3, 50);
  const std::uint8_t k3 = key;
  const Bytes b3 = Values(key, 6, 50);
  const std::uint8_t k4 = key;
  const Bytes b4 = Join({Values(key, 3, 50), {kEndOfGroup}});
  WriteBlocks("shuf.db", {Root(1, 0, 5, Join({FirstChild(2), Child(k5, 5), Child(k3, 3), Child(k4, 4), {kEndOfGroup}})),
                          Leaf(0, 5, {}, b2), Leaf(5, 4, {}, b3), Leaf(3, 0, {}, b4), Leaf(2, 3, {}, b5)});
  const auto before = packed::LeafStream(packed::ReadImage(Path("shuf.db")));

  const CompressStats stats = Run("shuf.db");

  const packed::Image after = packed::ReadImage(Path("shuf.db"));
  packed::ExpectPacked(after, before);
  EXPECT_EQ(stats.leaves, 2u);
  EXPECT_EQ(BlockLast(after[1]), b2.size() + b5.size() + 4 * 50);
  EXPECT_EQ(PackingCounts(), (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(reports_.back().phase, CompressPhase::Writing);
}

// A group opened in block 2 continues in block 3. Part of block 3 moves up;
// block 3 is then the next destination itself: its rest slides down behind
// the opener of the group.
TEST_F(CompressTest, DestinationBecomesTheSourceLeafItself) {
  const Bytes opener{0xC1, 'g'};
  std::uint8_t key = 'a';
  const Bytes b2 = Join({Signature(), opener, Value(key++, 62)});
  const std::uint8_t k3 = key;
  const Bytes b3 = Join({Values(key, 7, 62), {kEndOfGroup, kEndOfGroup}});
  // The separator of block 3 is g / k3: the index repeats the group.
  WriteBlocks("grp.db", {Root(1, 0, 3, Join({FirstChild(2), opener, Child(k3, 3), {kEndOfGroup, kEndOfGroup}})),
                         Leaf(0, 3, {}, b2), Leaf(2, 0, opener, b3)});
  const auto before = packed::LeafStream(packed::ReadImage(Path("grp.db")));

  Run("grp.db");

  const packed::Image after = packed::ReadImage(Path("grp.db"));
  packed::ExpectPacked(after, before);
  EXPECT_EQ(BlockLast(after[1]), b2.size() + 6 * 62);
  const BlockData& third = after.at(2);
  EXPECT_EQ(BlockFirst(third), 3u);
  EXPECT_EQ(BlockLast(third), 2u + 62u + 2u);
  EXPECT_EQ(EntryByte(third, 1), 0xC1);
  EXPECT_EQ(EntryByte(third, 2), 'g');
  EXPECT_EQ(PackingCounts(), (std::vector<std::uint32_t>{1}));
}

// A root of level 3 whose index blocks have the low numbers 4, 5 and 6, and
// a free block 3 whose stale next link names a live leaf. The index levels
// go onto the free list; the leaves take the numbers of free blocks, whose
// neighbours are relinked: right only when the free list was normalised.
TEST_F(CompressTest, RootOfLevelThreeWithLowIndexBlocks) {
  std::uint8_t key = 'a';
  const Bytes l2 = Join({Signature(), Values(key, 3, 60)});
  const std::uint8_t k9 = key;
  const Bytes l9 = Values(key, 4, 60);
  const std::uint8_t k7 = key;
  const Bytes l7 = Values(key, 2, 60);
  const std::uint8_t k10 = key;
  const Bytes l10 = Values(key, 5, 60);
  const std::uint8_t k8 = key;
  const Bytes l8 = Join({Values(key, 3, 60), {kEndOfGroup}});
  WriteBlocks("deep.db", {
      Root(3, 3, 10, Join({FirstChild(4), {kEndOfGroup}})),
      Leaf(0, 9, {}, l2),
      Block(0, 0, 8, 1, {0x01, 'z', 0x00}),  // free, a leaf once
      Block(2, 0, 0, 1, Join({FirstChild(5), Child(k10, 6), {kEndOfGroup}})),
      Block(1, 0, 6, 1, Join({FirstChild(2), Child(k9, 9), Child(k7, 7)})),
      Block(1, 5, 0, 1, Join({Child(k10, 10), Child(k8, 8), {kEndOfGroup}})),
      Leaf(9, 10, {}, l7), Leaf(10, 0, {}, l8), Leaf(2, 7, {}, l9), Leaf(7, 8, {}, l10),
  });
  const auto before = packed::LeafStream(packed::ReadImage(Path("deep.db")));

  const CompressStats stats = Run("deep.db");

  const packed::Image after = packed::ReadImage(Path("deep.db"));
  packed::ExpectPacked(after, before);
  EXPECT_EQ(stats.leaves, 3u);  // 17 entries of 60 bytes and the signature
  EXPECT_EQ(after.size(), 4u) << "every old index block lies beyond the new end";
  EXPECT_EQ(BlockLevel(after[0]), 1u);
}

// Leaves already full and in order: none is relabelled and no leaf byte
// changes, though the index is rebuilt.
TEST_F(CompressTest, LeavesAlreadyInPlaceKeepTheirBytes) {
  std::uint8_t key = 'a';
  const BlockData l2 = Leaf(0, 3, {}, Join({Signature(), Values(key, 8, 60)}));
  const std::uint8_t k3 = key;
  const BlockData l3 = Leaf(2, 0, {}, Join({Values(key, 2, 60), {kEndOfGroup}}));
  WriteBlocks("done.db", {Root(1, 0, 3, Join({FirstChild(2), Child(k3, 3), {kEndOfGroup}})), l2, l3});

  Run("done.db");

  const packed::Image after = packed::ReadImage(Path("done.db"));
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[1], l2);
  EXPECT_EQ(after[2], l3);
}

// Damaged files: each ends in the damaged-file report, never in a loop, and
// the file is left as it was, byte for byte, with no journal beside it: the
// leaf chain's damage is found before anything changes, the index's in the
// middle of the run (the file is then rolled back from the journal).
TEST_F(CompressTest, DamagedFilesGiveTheDamagedFileReport) {
  const BlockData root = Root(1, 0, 4, Join({FirstChild(2), {kEndOfGroup}}));
  std::uint8_t key = 'a';
  const Bytes a = Join({Signature(), Values(key, 2, 200)});
  const Bytes b = Values(key, 2, 200);
  const Bytes c = Join({Values(key, 2, 200), {kEndOfGroup}});
  BlockData overlong = Leaf(2, 4, {}, b);
  SetBlockLast(overlong, kEntrySpace + 1);
  struct Case {
    const char* what;
    std::vector<BlockData> blocks;
  } cases[] = {
      {"leaf link past the end", {root, Leaf(0, 3, {}, a), Leaf(2, 9, {}, b), Leaf(3, 0, {}, c)}},
      {"leaf chain that loops", {root, Leaf(0, 3, {}, a), Leaf(2, 4, {}, b), Leaf(3, 3, {}, c)}},
      {"leaf chain into the root", {root, Leaf(0, 3, {}, a), Leaf(2, 1, {}, b), Leaf(3, 0, {}, c)}},
      {"index block in the leaf chain", {root, Leaf(0, 3, {}, a), Block(1, 2, 4, 1, b), Leaf(3, 0, {}, c)}},
      {"last position past the block", {root, Leaf(0, 3, {}, a), overlong, Leaf(3, 0, {}, c)}},
      {"free list that loops", {Root(1, 4, 5, Join({FirstChild(2), {kEndOfGroup}})), Leaf(0, 3, {}, a),
                                Leaf(2, 0, {}, c), Block(0, 5, 0, 1, {}), Block(0, 4, 0, 1, {})}},
      {"free list holding a leaf", {Root(1, 4, 4, Join({FirstChild(2), {kEndOfGroup}})), Leaf(0, 3, {}, a),
                                    Leaf(2, 0, {}, c), Block(0, 3, 0, 1, {})}},
      {"highest block past the file", {Root(1, 0, 6, Join({FirstChild(2), {kEndOfGroup}})), Leaf(0, 3, {}, a),
                                       Leaf(2, 6, {}, b), Leaf(3, 0, {}, c)}},
      {"index child of the wrong level", {Root(3, 0, 4, Join({FirstChild(3), {kEndOfGroup}})), Leaf(0, 4, {}, a),
                                          Block(1, 0, 0, 1, Join({FirstChild(2), {kEndOfGroup}})), Leaf(2, 0, {}, c)}},
      {"index that names itself", {Root(9, 0, 4, Join({FirstChild(3), {kEndOfGroup}})), Leaf(0, 4, {}, a),
                                   Block(8, 0, 0, 1, Join({FirstChild(3), {kEndOfGroup}})), Leaf(2, 0, {}, c)}},
      {"previous link that is not the leaf before", {root, Leaf(0, 3, {}, a), Leaf(4, 4, {}, b), Leaf(3, 0, {}, c)}},
      {"entry running past the last position", {root, Leaf(0, 3, {}, a), Leaf(2, 4, {}, Join({b, {0x01, 'z', 9}})),
                                                 Leaf(3, 0, {}, c)}},
      {"context prefix of a group that is not open", {root, Leaf(0, 3, {}, a), Leaf(2, 4, {0xC1, 'g'}, b),
                                                      Leaf(3, 0, {}, c)}},
      {"entries after the end of the top group", {root, Leaf(0, 3, {}, a), Leaf(2, 4, {}, Join({{kEndOfGroup}, b})),
                                                  Leaf(3, 0, {}, c)}},
      {"top group with no end byte", {root, Leaf(0, 3, {}, a), Leaf(2, 4, {}, b), Leaf(3, 0, {}, b)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WriteBlocks("bad.db", k.blocks);
    const std::string before = ReadFile("bad.db");
    ASSERT_TRUE(DbOpen(1, "bad.db"));
    EXPECT_THROW(CompressOpenFile(1), ProgramEnd);
    EXPECT_EQ(LastFailure().kind, FailureKind::DamagedFile);
    EXPECT_EQ(LastFailure().fileName, "bad.db");
    EXPECT_EQ(ReadFile("bad.db"), before);
    EXPECT_FALSE(std::filesystem::exists(Path("bad.qbj")));
    HbamInit(kSmallCache);
    ResetErrors();
  }
}

// Damage no walk of the run sees (keys out of order) packs into a file that
// does not verify: it is not kept, the file is rolled back and the run says
// the file is damaged.
TEST_F(CompressTest, PackedFileThatDoesNotVerifyIsRolledBack) {
  std::uint8_t high = 'p';
  std::uint8_t low = 'c';
  WriteBlocks("order.db", {Root(1, 0, 4, Join({FirstChild(2), {kEndOfGroup}})),
                           Leaf(0, 4, {}, Join({Signature(), Values(high, 2, 100)})), Block(0, 0, 0, 1, {}),
                           Leaf(2, 0, {}, Join({Values(low, 2, 100), {kEndOfGroup}}))});
  const std::string before = ReadFile("order.db");
  ASSERT_FALSE(VerifyDatabase(Path("order.db")).ok());
  const CompressStats stats = Run("order.db");
  EXPECT_EQ(stats.refusal, CompressRefusal::Damaged);
  EXPECT_EQ(ReadFile("order.db"), before);
  EXPECT_FALSE(std::filesystem::exists(Path("order.qbj")));
}

// A full disk. From the first write: no room for the journal, refused,
// nothing changed. From the first write after the journal: the new index
// blocks lie within the file's old length and take no room, so the disk is
// met when the rewrite is flushed; the rollback's own writes meet it too, so
// the journal is left, and the next open puts the old file back.
TEST_F(CompressTest, FullDiskBeforeAndAfterTheJournal) {
  ASSERT_TRUE(DbCreate(1, "full.db"));
  for (int i = 0; i < 40; ++i) {
    std::string path(1, static_cast<char>(63));
    path += std::string(62, 'k') + static_cast<char>('A' + i);
    HbamPut(1, path, std::string(150, 'v'));
  }
  ReleaseFilePointer(1);
  const std::string original = ReadFile("full.db");
  HbamInit(1024);  // no buffer is reused, so the first write after the journal is the new block
  {
    ASSERT_TRUE(DbOpen(1, "full.db"));
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, 1, ENOSPC, qbx_test::kAllLater);
    const CompressStats stats = CompressOpenFile(1);
    EXPECT_EQ(stats.refusal, CompressRefusal::NoRoom);
    EXPECT_EQ(stats.error, ENOSPC);
  }
  EXPECT_EQ(ReadFile("full.db"), original);
  EXPECT_FALSE(std::filesystem::exists(Path("full.qbj")));
  {
    ASSERT_TRUE(DbOpen(1, "full.db"));
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, 3, ENOSPC, qbx_test::kAllLater);  // after header and records
    const CompressStats stats = CompressOpenFile(1);
    EXPECT_EQ(stats.refusal, CompressRefusal::JournalLeft);
    EXPECT_EQ(stats.error, ENOSPC);
  }
  EXPECT_TRUE(std::filesystem::exists(Path("full.qbj")));
  HbamInit(1024);
  ASSERT_TRUE(DbOpen(1, "full.db"));
  ReleaseFilePointer(1);
  EXPECT_EQ(ReadFile("full.db"), original);
  EXPECT_FALSE(std::filesystem::exists(Path("full.qbj")));
}

// Packing can end a leaf just before a group's end byte: the next leaf then
// begins with it. Keys above FF FF put into that group afterwards go before
// that leaf (at the end of the leaf before, or in a leaf split off between),
// and a search from the root must still find them.
TEST_F(CompressTest, LeafThatBeginsWithAnEndByteThenKeysAboveFFFF) {
  ASSERT_TRUE(DbCreate(1, "end.db"));
  // Block 2: the signature (15 bytes), the opener of group 30 (2) and members
  // of 485 bytes, exactly full; group 30's end byte and more entries follow.
  const std::string g = "\x01\x30";
  for (int i = 0; i < 20; ++i)
    HbamPut(1, g + std::string("\x02\x10") + static_cast<char>(i), std::string(i < 19 ? 21 : 6, 'm'));
  for (int i = 0; i < 8; ++i) HbamPut(1, std::string("\x01") + static_cast<char>(0x50 + i), std::string(40, 'a'));
  HbamFlush();
  ReleaseFilePointer(1);
  Run("end.db");
  ASSERT_TRUE(DbOpen(1, "end.db"));
  const BlockData& leaf = CacheGetBlock(FileOf(1), BlockNext(CacheGetBlock(FileOf(1), 2).data)).data;
  ASSERT_EQ(BlockLast(CacheGetBlock(FileOf(1), 2).data), kEntrySpace);
  ASSERT_EQ(BlockFirst(leaf), 3);  // the restated opener of group 30
  ASSERT_EQ(EntryByte(leaf, 3), kEndOfGroup);
  const std::string keys[] = {"\xFF\xFF\x01", "\xFF\xFF", std::string(63, '\xFF'), "\xFF\xFF\x00\x07"};
  for (const std::string& k : keys) {
    HbamPut(1, g + static_cast<char>(k.size()) + k, "x");
    HbamFlush();
    const VerifyResult r = VerifyDatabase("end.db");
    for (const std::string& p : r.problems) ADD_FAILURE() << HexBytes(k) << ": " << p;
  }
  for (const std::string& k : keys) EXPECT_TRUE(HbamExists(1, g + static_cast<char>(k.size()) + k)) << HexBytes(k);
  ReleaseFilePointer(1);
}

}  // namespace
}  // namespace compress_test
