// Compress on small files built block by block: the shapes of index and leaf
// chain that take each path of the packing, the screen flow, open failures,
// damaged files and a full disk while the index grows.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "packed_image.h"
#include "base/errors.h"
#include "common/fault_files.h"
#include "storage/engine_fixture.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/block_cache.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Report {
  CompressPhase phase;
  std::uint32_t done;
  std::uint32_t total;
};

void Record(void* context, CompressPhase phase, std::uint32_t done, std::uint32_t total) {
  static_cast<std::vector<Report>*>(context)->push_back({phase, done, total});
}

class CompressTest : public EngineTest {
 protected:
  static Bytes Signature() {
    Bytes b{0x00, static_cast<std::uint8_t>(kSignature.size())};
    b.insert(b.end(), kSignature.begin(), kSignature.end());
    return b;
  }
  // An entry with a one-byte key and `total` bytes in all.
  static Bytes Value(std::uint8_t key, std::size_t total) {
    Bytes b{0x01, key, static_cast<std::uint8_t>(total - 3)};
    b.resize(total, key);
    return b;
  }
  static Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  // Entries of `size` bytes with ascending keys from `key`.
  static Bytes Values(std::uint8_t& key, int count, std::size_t size) {
    Bytes all;
    for (int i = 0; i < count; ++i) {
      Bytes v = Value(key++, size);
      all.insert(all.end(), v.begin(), v.end());
    }
    return all;
  }
  // An index entry: a one-byte key whose value is a child block.
  static Bytes Child(std::uint8_t key, std::uint16_t block) {
    return {0x01, key, 0x02, static_cast<std::uint8_t>(block & 0xFF), static_cast<std::uint8_t>(block >> 8)};
  }
  static Bytes FirstChild(std::uint16_t block) {
    return {0x00, 0x02, static_cast<std::uint8_t>(block & 0xFF), static_cast<std::uint8_t>(block >> 8)};
  }
  static BlockData Root(std::uint16_t level, std::uint16_t freeHead, std::uint16_t highest, const Bytes& entries) {
    return Block(level, freeHead, highest, 1, entries);
  }
  static BlockData Leaf(std::uint16_t previous, std::uint16_t next, const Bytes& prefix, const Bytes& own) {
    return Block(0, previous, next, static_cast<std::uint16_t>(prefix.size() + 1), Join({prefix, own}));
  }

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

TEST_F(CompressTest, ScreenShowsTheStatusLinesAndTheCount) {
  std::uint8_t key = 'a';
  Bytes leaves[6];
  leaves[0] = Join({Signature(), Values(key, 1, 30)});
  for (int i = 1; i < 6; ++i) leaves[i] = Values(key, 2, 150 + i);
  leaves[5].push_back(kEndOfGroup);
  std::vector<BlockData> blocks{Root(1, 0, 7, Join({FirstChild(2), {kEndOfGroup}}))};
  for (int i = 0; i < 6; ++i)
    blocks.push_back(Leaf(i == 0 ? 0 : static_cast<std::uint16_t>(i + 1), i == 5 ? 0 : static_cast<std::uint16_t>(i + 3),
                          {}, leaves[i]));
  WriteBlocks("scr.db", blocks);
  ASSERT_TRUE(DbOpen(1, "scr.db"));

  struct Seen {
    std::vector<std::string> row11;
    std::uint8_t attr = 0;
  } seen;
  auto show = [](void* context, CompressPhase phase, std::uint32_t done, std::uint32_t) {
    ShowCompressProgress(phase, done);
    auto* s = static_cast<Seen*>(context);
    if (phase == CompressPhase::Packing && done > 0) {
      s->row11.push_back(RowText(11).substr(10, 23));
      s->attr = AttrAt(11, 28);
    }
  };
  CompressOpenFile(1, CompressProgress{show, &seen});

  EXPECT_EQ(seen.row11, (std::vector<std::string>{"Compressing Block 1    ", "Compressing Block 2    ",
                                                  "Compressing Block 3    ", "Compressing Block 4    ",
                                                  "Compressing Block 5    "}));
  EXPECT_EQ(seen.attr, kAttrNormal);
  EXPECT_EQ(RowText(10).substr(10, 14), "Erasing B-Tree");
  EXPECT_EQ(RowText(12).substr(10, 17), "Rebuilding B-Tree");
  EXPECT_EQ(RowText(13).substr(10, 12), "Writing File");
  ShowCompressProgress(CompressPhase::Packing, 65535);
  EXPECT_EQ(RowText(11).substr(28, 6), "65535 ");
}

TEST_F(CompressTest, ConfirmedRunLeavesTheFinishedMessage) {
  std::uint8_t key = 'a';
  WriteBlocks("run.db", {Root(1, 0, 3, Join({FirstChild(2), {kEndOfGroup}})), Leaf(0, 3, {}, Join({Signature()})),
                         Leaf(2, 0, {}, Join({Values(key, 2, 40), {kEndOfGroup}}))});
  LString name = MakeLString(64, "RUN.DB");
  LString text = MakeLString(80, "old text");
  PushKeys({kKeyEnter});

  Compress(64, name, 80, text);

  EXPECT_EQ(text.view(), "Compress finished.");
  EXPECT_NE(RowUtf8(24).find("To Compress this file, press ◄──┘.  To cancel, press Esc."), std::string::npos);
  for (int row = 10; row <= 13; ++row) EXPECT_EQ(RowText(row).substr(10, 25), std::string(25, ' ')) << row;
  EXPECT_EQ(packed::ReadImage(Path("run.db")).size(), 2u);
  EXPECT_EQ(Hbam().slots[1].kind, kSlotFree);
}

TEST_F(CompressTest, EscAtTheConfirmationOpensNothing) {
  LString name = MakeLString(64, "missing.db");
  LString text = MakeLString(80, "old text");
  PushKeys({kKeyEsc});
  Compress(64, name, 80, text);
  EXPECT_EQ(text.view(), "old text");
  EXPECT_EQ(Hbam().slots[1].kind, kSlotFree);
}

TEST_F(CompressTest, OpenFailuresLeaveTheirMessage) {
  WriteFile("junk.db", std::string(1024, 'x'));
  BlockData old = Leaf(0, 0, {}, Join({Signature(), {kEndOfGroup}}));
  EntryByte(old, 7) = '2';  // HBAM2...
  WriteBlocks("old.db", {Root(1, 0, 2, Join({FirstChild(2), {kEndOfGroup}})), old});
  const std::string junk = ReadFile("junk.db");
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"*.db", "This is not a valid filename.  Type another or press Esc to exit."},
      {"none.db", "This file was not found.  Type another filename or press Esc to exit."},
      {"junk.db", "This is not a Quillbox file.  Type another filename or press Esc to exit."},
      {"old.db", "This file was made by an old version.  Type another, or press Esc to exit."},
  };
  for (const Case& c : cases) {
    LString name = MakeLString(64, c.name);
    LString text = MakeLString(80, "old text");
    PushKeys({kKeyEnter});
    Compress(64, name, 80, text);
    EXPECT_EQ(text.view(), c.text) << c.name;
  }
  EXPECT_EQ(ReadFile("junk.db"), junk);
}

// Damaged files: each ends in the damaged-file report, never in a loop, and
// nothing is written past the file's blocks.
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
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    WriteBlocks("bad.db", k.blocks);
    const std::size_t size = ReadFile("bad.db").size();
    ASSERT_TRUE(DbOpen(1, "bad.db"));
    PushKeys({kKeyEsc});
    EXPECT_THROW(CompressOpenFile(1), ProgramEnd);
    EXPECT_NE(MessageLine().find(kDamagedFileMessage), std::string::npos) << MessageLine();
    EXPECT_LE(ReadFile("bad.db").size(), size);
    HbamInit(kSmallCache);
    ResetErrors();
  }
}

// The index needs new blocks once the root fills; with the disk full they
// cannot be had, the leaves are already packed, so the disk-full dialog ends
// in "The file could not be compressed."
TEST_F(CompressTest, FullDiskWhileTheIndexGrows) {
  ASSERT_TRUE(DbCreate(1, "full.db"));
  for (int i = 0; i < 40; ++i) {
    std::string path(1, static_cast<char>(63));
    path += std::string(62, 'k') + static_cast<char>('A' + i);
    HbamPut(1, path, std::string(150, 'v'));
  }
  ReleaseFilePointer(1);
  HbamInit(1024);  // no buffer is reused, so the first write is the new block
  ASSERT_TRUE(DbOpen(1, "full.db"));
  qbx_test::FaultFiles disk;
  disk.Fail(qbx_test::HostCall::Write, 1, ENOSPC, qbx_test::kAllLater);
  PushKeys({kKeyEnter, kKeyEsc});
  EXPECT_THROW(CompressOpenFile(1), ProgramEnd);
  EXPECT_NE(MessageLine().find(kNotCompressedMessage), std::string::npos) << MessageLine();
}

}  // namespace
