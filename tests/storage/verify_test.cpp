// The dump and the checker against the files of an independent writer, and
// the checker against a table of damaged files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine_fixture.h"
#include "storage/dump.h"
#include "storage/entry_decoder.h"
#include "storage/pointer_ops.h"
#include "storage/btree.h"
#include "storage/sample.h"
#include "storage/verify.h"

namespace {

// Reads the file in binary mode, so no line end is translated and the result can be compared byte
// for byte. A file that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VerifyTest : public EngineTest {
 protected:
  // Copies a fixture database into the test directory.
  void CopyFixture(const std::string& name) { WriteFile(name, Slurp(std::string(QBX_TESTDATA_DIR) + "/" + name)); }
};

TEST_F(VerifyTest, FixturesDumpAsTheirJsonlAndPassTheChecks) {
  for (const char* base : {"empty", "nested", "deep", "objects"}) {
    SCOPED_TRACE(base);
    const std::string db = std::string(base) + ".db";
    CopyFixture(db);
    ASSERT_TRUE(DbOpen(1, db));
    std::string out;
    DumpDatabase(FileOf(1), DumpFormat::kJsonl, out);
    // Compared inside EXPECT_TRUE, so a mismatch does not print both dumps in full.
    EXPECT_TRUE(out == Slurp(std::string(QBX_TESTDATA_DIR) + "/" + base + ".jsonl"));
    ReleaseFilePointer(1);
    VerifyResult r = VerifyDatabase(db);
    for (const std::string& p : r.problems) ADD_FAILURE() << p;
  }
}

// A sound file to damage: the sample database (leaves that begin inside
// record groups, two index levels).
class DamagedFileTest : public VerifyTest {
 protected:
  // The flush must come before ReadFile, since base_ is taken from the bytes on disk. The check at
  // the end proves the undamaged file sound, so a problem reported later comes from the damage.
  void SetUp() override {
    VerifyTest::SetUp();
    ResetHbsubs();
    ASSERT_TRUE(MakeSampleDatabase("base.db", 300));
    HbamFlush();
    base_ = ReadFile("base.db");
    ASSERT_TRUE(VerifyDatabase("base.db").ok());
  }
  // Block numbers count from 1: block 3 starts at 2 * kBlockSize. There is no range check, so n
  // must be a block of the image. The reference points into the string's buffer and must not be
  // used after the image has grown.
  static BlockData& At(std::string& image, std::uint16_t n) {
    return *reinterpret_cast<BlockData*>(image.data() + (n - 1) * kBlockSize);
  }
  // The n-th leaf in chain order (0 = block 2).
  static std::uint16_t Leaf(std::string& image, int n) {
    // Follows the next links as they stand in the image, damage included. The chain must hold more
    // than n leaves, because a next link of 0 ends it and At has no block 0.
    std::uint16_t b = kFirstLeafBlock;
    while (n-- > 0) b = BlockNext(At(image, b));
    return b;
  }
  // Position of the k-th own entry of a block whose type is plain with a
  // value (k counted from 0), stepping over other entries.
  static std::uint16_t ValueEntry(const BlockData& d, int k) {
    // Starts at the first own entry, past the context prefix. A result of 0 means there is no such
    // entry, and the loops in the case table stop on it.
    std::uint16_t p = BlockFirst(d);
    while (p <= BlockLast(d)) {
      const DecodedEntry e = Decode(d, p);
      if (e.fit == EntryFit::kPastEnd) return 0;
      // The order of the two tests matters: k only goes down on entries with a value. With k = 1
      // the first such entry lowers it to 0 and the second is returned.
      if (e.hasValue && k-- == 0) return p;
      p = e.next;
    }
    return 0;
  }
  static DecodedEntry Decode(const BlockData& d, std::uint16_t p) {
    return DecodeEntry(d, p, BlockLast(d), BlockKindOf(d));
  }
  static void AppendBlock(std::string& image, const BlockData& d) {
    image.append(reinterpret_cast<const char*>(d.data()), kBlockSize);
  }
  std::string base_;
};

TEST_F(DamagedFileTest, EachFaultIsNamed) {
  using Damage = void (*)(std::string&);
  // The damage changes the image in place; its lambdas capture nothing, so they convert to plain
  // function pointers. The last field is a part of the message expected from the checker, not the
  // whole of it.
  struct Case {
    const char* fault;
    Damage damage;
    const char* named;
  } cases[] = {
      {"broken next link", [](std::string& f) { SetBlockNext(At(f, Leaf(f, 3)), 0); },
       "neither in use nor on the free list"},
      {"wrong previous link", [](std::string& f) { SetBlockPrevious(At(f, Leaf(f, 3)), 7); }, "previous link is 7"},
      {"wrong level word", [](std::string& f) { SetBlockLevel(At(f, Leaf(f, 4)), 1); }, "level word is 1"},
      {"last position past 502", [](std::string& f) { SetBlockLast(At(f, Leaf(f, 5)), 503); }, "is beyond 502"},
      {"entry running past its block",
       [](std::string& f) {
         BlockData& d = At(f, Leaf(f, 6));
         std::uint16_t p = 0;
         for (int k = 0; ValueEntry(d, k) != 0; ++k) p = ValueEntry(d, k);  // the last one
         // The length byte stands just before the value. With it at 190 and the block's last
         // position at 200, 10 bytes remain and 11 is stored. The last value entry is used because
         // far from the end the length needed would not fit in one byte.
         const std::uint16_t l = static_cast<std::uint16_t>(Decode(d, p).valueStart - 1);  // its length byte
         EntryByte(d, l) = static_cast<std::uint8_t>(BlockLast(d) - l + 1);  // one byte past the end
       },
       "runs past the block's last position"},
      {"context prefix not the open groups", [](std::string& f) { EntryByte(At(f, Leaf(f, 7)), 2) ^= 0x01; },
       "context prefix"},
      {"keys out of order",
       [](std::string& f) {
         // A one-byte key after a sibling entry becomes 00, below that sibling.
         BlockData& d = At(f, Leaf(f, 8));
         // Starts at 1 because each entry is compared with the value entry before it. Requiring
         // before.next == p means no group opens or ends between the two, so they are true
         // siblings.
         for (int k = 1; ValueEntry(d, k) != 0; ++k) {
           const std::uint16_t p = ValueEntry(d, k);
           const DecodedEntry e = Decode(d, p), before = Decode(d, ValueEntry(d, k - 1));
           if ((e.type & kTypeMask) == kTypeShortKey && (before.type & kTypeMask) == kTypeShortKey && before.next == p) {
             // A short key shares its byte with the type, so the bare type is key 00. Siblings 05,
             // 06 become 05, 00; even after a sibling 00 the key would not sort higher.
             EntryByte(d, p) = kTypeShortKey;
             return;
           }
         }
       },
       "does not sort after"},
      {"separator naming the wrong block",
       [](std::string& f) {
         BlockData& d = At(f, kRootBlock);
         // The child number is stored low byte first. The high byte is set to 0 below, so the
         // leaf's number has to be under 256.
         const std::uint16_t v = Decode(d, ValueEntry(d, 3)).valueStart;  // its child block number
         EntryByte(d, v) = static_cast<std::uint8_t>(Leaf(f, 1));
         EntryByte(d, v + 1) = 0;
       },
       "separators instead of one"},
      {"separator path unlike its block's first entry",
       [](std::string& f) {
         BlockData& d = At(f, kRootBlock);
         std::uint16_t p = ValueEntry(d, 5);
         // Adding 1 to the byte raises the key without changing the entry's length, so the rest of
         // the block still decodes as before.
         EntryByte(d, p) = static_cast<std::uint8_t>(EntryByte(d, p) + 1);  // a one-byte key one higher
       },
       "whose first own entry is"},
      {"free list running into a block in use", [](std::string& f) { SetFreeListHead(At(f, kRootBlock), Leaf(f, 2)); },
       "is on the free list and in use"},
      {"free list loop",
       [](std::string& f) {
         // Free blocks are chained through their previous links. With h = 20, block 21 points to
         // 22 and 22 back to 21, and the list head is set to 21. The highest block is raised to 22
         // to match the longer file. At is called anew after the appends, since they can move the
         // buffer.
         std::uint16_t h = HighestBlock(At(f, kRootBlock));
         BlockData a{}, b{};
         SetBlockPrevious(a, static_cast<std::uint16_t>(h + 2));
         SetBlockPrevious(b, static_cast<std::uint16_t>(h + 1));
         AppendBlock(f, a);
         AppendBlock(f, b);
         SetHighestBlock(At(f, kRootBlock), static_cast<std::uint16_t>(h + 2));
         SetFreeListHead(At(f, kRootBlock), static_cast<std::uint16_t>(h + 1));
       },
       "free list loops back"},
      {"block neither used nor free",
       [](std::string& f) {
         AppendBlock(f, BlockData{});
         // Raised along with the append so that the file length still agrees with the highest
         // block; only the block's missing use is left to report.
         SetHighestBlock(At(f, kRootBlock), static_cast<std::uint16_t>(HighestBlock(At(f, kRootBlock)) + 1));
       },
       "is neither in use nor on the free list"},
      {"file longer than the highest block", [](std::string& f) { AppendBlock(f, BlockData{}); }, "as the highest"},
      {"signature of another kind of file", [](std::string& f) { At(f, 2)[kHeaderSize + 2] = 'X'; }, "signature"},
      {"root at level 0", [](std::string& f) { SetBlockLevel(At(f, kRootBlock), 0); }, "the root must lie above"},
      {"root above what the blocks can hold",
       [](std::string& f) { SetBlockLevel(At(f, kRootBlock), static_cast<std::uint16_t>(f.size() / kBlockSize)); },
       "needs more levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    // A fresh copy for each case, so damages do not add up.
    std::string image = base_;
    c.damage(image);
    WriteFile("bad.db", image);
    VerifyResult r = VerifyDatabase("bad.db");
    bool named = false;
    // One damage can cause several problems, so it is enough that one of them holds the expected
    // text.
    for (const std::string& p : r.problems) named = named || p.find(c.named) != std::string::npos;
    EXPECT_TRUE(named) << (r.problems.empty() ? std::string("no problem found") : r.problems.front());
  }
}

// A root of level 110 over a chain of index blocks of one entry each: as
// sound as any file, and searched through all its levels.
TEST_F(VerifyTest, RootOfLevel110IsSound) {
  constexpr std::uint16_t kRootLevel = 110;
  // Body of an index block with a single entry. The child number goes in low byte first: block 111
  // is 6F 00.
  auto child = [](std::uint16_t n) {
    return std::vector<std::uint8_t>{0x00, 0x02, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8),
                                     kEndOfGroup};
  };
  // Block 1 names block 3; blocks 3 .. 111 are the levels 109 .. 1, the last naming leaf 2.
  const std::uint16_t highest = kRootLevel + 1;
  // The vector is in block order, its first element being block 1, so the leaf must be pushed
  // second to become block 2 and the index blocks after it from 3 on.
  std::vector<BlockData> blocks{Block(kRootLevel, 0, highest, 1, child(3))};
  std::vector<std::uint8_t> leaf{0x00, 13};
  leaf.insert(leaf.end(), kSignature.begin(), kSignature.end());
  // 45 holds the type and key 05 in one byte, 01 is the length of the value and 78 the value
  // itself.
  for (std::uint8_t b : {0x45, 0x01, 0x78, 0xC0}) leaf.push_back(b);  // entry 05 = "x", then the end
  blocks.push_back(Block(0, 0, 0, 1, leaf));
  for (std::uint16_t n = 3; n <= highest; ++n)
    blocks.push_back(Block(static_cast<std::uint16_t>(highest + 1 - n), 0, 0, 1, child(n == highest ? 2 : n + 1)));
  WriteBlocks("tall.db", blocks);
  const VerifyResult r = VerifyDatabase("tall.db");
  for (const std::string& p : r.problems) ADD_FAILURE() << p;
  // Levels 0 to 110 are counted, which makes 111.
  EXPECT_EQ(r.blocksPerLevel.size(), kRootLevel + 1u);
  ASSERT_TRUE(DbOpen(1, "tall.db"));
  LString v = MakeLString(255);
  // The path is a length byte and the key byte. The lookup has to pass through all the index
  // levels to reach leaf 2.
  ASSERT_TRUE(HbamGet(1, std::string("\x01\x05"), 255, v));
  EXPECT_EQ(v.text, "x");
  ReleaseFilePointer(1);
}

TEST_F(DamagedFileTest, SampleDatabaseOpensAndHoldsItsRecords) {
  ASSERT_TRUE(DbOpen(1, "base.db"));
  // The path ends in a zero byte, so the length 3 is given; without it the string would stop after
  // 05.
  const int records = OpenGroup(1, std::string("\x01\x05\x00", 3));
  LString key = MakeLString(64);
  int count = 0;
  HbamRewind(records);
  while (HbamNextKey(records, 64, key)) ++count;
  // The number of records SetUp asked MakeSampleDatabase for.
  EXPECT_EQ(count, 300);
  CloseFilePointer(records);
}

}  // namespace
