// Damaged copies of sound databases: for each kind of damage Recover
// finishes, the output passes verify, and every entry of every intact leaf
// is in the output (the lower block's copy first) unless the repair phases
// or the indexing rewrite it.
#include "recover/recover_fixture.h"

#include <functional>

#include "storage/entry_decoder.h"
#include "storage/verify.h"

namespace recover_test {
namespace {

std::uint16_t Word(const std::string& bytes, std::uint32_t block, int offset) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data() + (block - 1) * kBlockSize);
  return static_cast<std::uint16_t>(b[offset] | (b[offset + 1] << 8));
}
std::uint16_t Level(const std::string& bytes, std::uint32_t block) { return Word(bytes, block, 0); }
std::uint32_t BlockTotal(const std::string& bytes) { return static_cast<std::uint32_t>(bytes.size() / kBlockSize); }

std::vector<std::uint32_t> Leaves(const std::string& bytes) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n = 2; n <= BlockTotal(bytes); ++n)
    if (Level(bytes, n) == 0) out.push_back(n);
  return out;
}

// The leaves whose context prefix begins with the record list [05]: they hold
// record values, which no repair phase rewrites.
std::vector<std::uint32_t> RecordLeaves(const std::string& bytes) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t n : Leaves(bytes)) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data() + (n - 1) * kBlockSize);
    if (Word(bytes, n, 6) > 3 && b[10] == 0xC1 && b[11] == 0x05) out.push_back(n);
  }
  return out;
}

// Paths the repair phases and the indexing write afresh.
bool Rewritten(const std::string& path) {
  static const char* kPrefixes[] = {"01", "02/04", "00", "03/00", "04/00", "0a/00", "04/05/01",
                                    "02/01", "02/02", "02/05", "02/06", "02/09"};
  for (const char* p : kPrefixes) {
    const std::string s(p);
    if (path == s || path.rfind(s + "/", 0) == 0) return true;
  }
  return false;
}

struct Damage {
  const char* what;
  // Damages the bytes; returns the blocks that are no longer intact leaves.
  std::function<std::set<std::uint32_t>(std::string&)> apply;
  std::uint32_t minCutShort = 0;  // leaves whose replay must stop early
};

std::vector<Damage> Damages() {
  return {
      {"block 1 zeroed",
       [](std::string& b) {
         std::fill_n(b.begin(), kBlockSize, '\0');
         return std::set<std::uint32_t>{};
       }},
      {"every index block zeroed",
       [](std::string& b) {
         for (std::uint32_t n = 1; n <= BlockTotal(b); ++n)
           if (Level(b, n) > 0) std::fill_n(b.begin() + (n - 1) * kBlockSize, kBlockSize, '\0');
         return std::set<std::uint32_t>{};
       }},
      {"cut in the middle of a block",
       [](std::string& b) {
         const std::uint32_t keep = BlockTotal(b) / 2;
         b.resize(keep * kBlockSize + kBlockSize / 2);
         return std::set<std::uint32_t>{};
       }},
      {"a leaf overwritten with random bytes",
       [](std::string& b) {
         const std::uint32_t n = RecordLeaves(b).at(1);
         std::mt19937 rng(7);
         for (std::size_t i = 0; i < kBlockSize; ++i) b[(n - 1) * kBlockSize + i] = static_cast<char>(rng());
         return std::set<std::uint32_t>{n};
       }},
      {"two blocks swapped",
       [](std::string& b) {
         const auto leaves = Leaves(b);
         const std::uint32_t x = leaves[1], y = leaves[leaves.size() - 2];
         std::swap_ranges(b.begin() + (x - 1) * kBlockSize, b.begin() + x * kBlockSize, b.begin() + (y - 1) * kBlockSize);
         return std::set<std::uint32_t>{};
       }},
      {"lengths in one leaf corrupted",
       [](std::string& b) {
         // Every value length of the leaf's own entries becomes 255, so the
         // first of them runs past the leaf's end.
         const std::uint32_t n = RecordLeaves(b).at(2);
         BlockData& d = *reinterpret_cast<BlockData*>(b.data() + (n - 1) * kBlockSize);
         const std::uint16_t last = BlockLast(d);
         for (std::uint16_t pos = BlockFirst(d); pos <= last;) {
           const DecodedEntry e = DecodeEntry(d, pos, last, BlockKind::kLeaf);
           if (e.fit == EntryFit::kPastEnd) break;
           pos = e.next;
           if (e.hasValue) EntryByte(d, static_cast<std::uint16_t>(e.valueStart - 1)) = 0xFF;
         }
         return std::set<std::uint32_t>{n};
       },
       1},
      {"an old copy of a leaf holding other values, in a lower block",
       [](std::string& b) {
         // The copy lands on block 1 (the root of the index, which Recover
         // does not need); its record values differ from the live leaf's.
         const std::uint32_t n = RecordLeaves(b).at(3);
         std::string copy = b.substr((n - 1) * kBlockSize, kBlockSize);
         BlockData& d = *reinterpret_cast<BlockData*>(copy.data());
         const std::uint16_t last = BlockLast(d);
         for (std::uint16_t pos = 1; pos <= last;) {
           const DecodedEntry e = DecodeEntry(d, pos, last, BlockKind::kLeaf);
           if (e.fit == EntryFit::kPastEnd) break;
           pos = e.next;
           for (std::uint16_t i = 0; i < e.valueLength; ++i) {
             std::uint8_t& x = EntryByte(d, static_cast<std::uint16_t>(e.valueStart + i));
             x = x == 'x' ? 'y' : 'x';
           }
         }
         b.replace(0, kBlockSize, copy);
         return std::set<std::uint32_t>{};
       }},
  };
}

class DamageTest : public RecoverTest {
 protected:
  void CheckAll(const std::string& sound) {
    const std::string original = ReadFile(sound);
    ASSERT_GT(BlockTotal(original), 20u);
    ASSERT_GE(RecordLeaves(original).size(), 4u);
    for (const Damage& damage : Damages()) {
      std::string bytes = original;
      const std::set<std::uint32_t> broken = damage.apply(bytes);
      WriteFile("damaged.db", bytes);
      // A report would end the run here (the core has no reporter): the run
      // returns only when it finished.
      RecoverReport report = RunRecover("damaged.db", "out.rec");
      EXPECT_EQ(report.replayErrors, 0u) << damage.what;
      EXPECT_EQ(ReadFile("damaged.db"), bytes) << damage.what << ": the damaged file is only read";
      VerifyResult verify = VerifyDatabase("out.rec");
      EXPECT_TRUE(verify.ok()) << damage.what << ": " << (verify.problems.empty() ? "" : verify.problems[0]);
      EntryMap out = Walk("out.rec");
      std::size_t checked = 0, missing = 0;
      for (const auto& [path, value] : IntactLeafEntries(bytes, broken)) {
        if (Rewritten(path)) continue;
        ++checked;
        auto it = out.find(path);
        if (it == out.end() || it->second != value) {
          if (++missing <= 3)
            ADD_FAILURE() << damage.what << ": " << path << " = " << value << ", output "
                          << (it == out.end() ? "(absent)" : it->second);
        }
      }
      EXPECT_GT(checked, 100u) << damage.what;
      EXPECT_GE(report.leavesCutShort, damage.minCutShort) << damage.what;
      EXPECT_EQ(missing, 0u) << damage.what;
      // The record count is that of the records the output holds.
      std::uint32_t records = 0;
      for (const auto& [path, value] : out)
        if (path.size() > 3 && path.rfind("05/", 0) == 0 && path.find('/', 3) == std::string::npos) ++records;
      EXPECT_EQ(report.recordsIndexed, records) << damage.what;
      EXPECT_EQ(out["02/04"], Hex(RecordCountValue(records))) << damage.what;
    }
  }
};

TEST_F(DamageTest, SampleDatabase) {
  BuildSample("sample.db", 500);
  CheckAll("sample.db");
}

TEST_F(DamageTest, ObjectsDatabase) {
  CopyTestData("objects.db", "objects.db");
  CheckAll("objects.db");
}

// Small damaged files (a root and one to three leaves) whose output meets
// separators: the links group [0A] that the repair makes opens a leaf, whose
// separator [0A]/[00] is the path of the id counter that the repair then
// deletes; keys above FF FF land before a leaf that begins with their group's
// end byte. Each ends finished, sound, with its keys above FF FF found.
TEST_F(DamageTest, SmallFilesWhoseOutputMeetsSeparators) {
  struct Case {
    std::vector<const char*> leaves;
    bool linksOpenALeaf;
  };
  const Case cases[] = {
      {{"''=13 (02 (01 01=15 ) 02=8 17=4 4f=22 ffff=7 ffff07=3 ff*63=51 ) (06 3e=1 (ffff07 01=32 02=29 ffff01=23 ) ) "
        "ffff01=41 ff*63=24 )"},
       false},
      {{"''=13 (06 05=46 (26 02=32 ) 50=56 6e=34 (ffff 01=6 ffff01=29 ) ff*63=44 ) ffff01=15 ff*63=44 )"}, false},
      // The same two with other value sizes, so that [0A] opens a leaf of
      // the output now that the repair's marks no longer take room there.
      {{"''=13 (02 (01 01=18 ) 02=42 17=21 4f=32 ffff=6 ffff07=18 ff*63=42 ) (06 3e=2 (ffff07 01=59 02=13 ffff01=19 ) ) "
        "ffff01=6 ff*63=25 )"},
       true},
      {{"''=13 (06 05=15 (26 02=21 ) 50=50 6e=49 (ffff 01=51 ffff01=23 ) ff*63=5 ) ffff01=59 ff*63=11 )"}, true},
      {{"''=13 (30 30=53 ffff=36 ) )", "(ffff05 | (01 02=47 ) 02=58 05=40 31=54 52=38 ffff=58 ffff02=19 ) )",
        "(02 | 01=31 ffff=41 ffff0701=30 ff*63=53 ) )"},
       false},
      {{"''=13 (30 00=27 01=59 a9=30 ffff=67 ffff01=56 ffff02=5 ff*63=57 ) )",
        "(02 | (31 00=26 01=55 31=18 ) 7a=6 ffff02=31 ff*63=26 ) )",
        "(02 | 00=56 (02 00=15 30=30 ffff=4 ffff01=43 ) 31=1 ffff01=45 (ffff0701 02=59 65=12 ffff=5 ff*63=28 ) ) )"},
       false},
      {{"''=13 (0b 02=25 ffff=42 ) )", "(02 | 30=41 31=7 ffff01=33 (ffff02 00=26 02=5 31=53 ffff=32 ffff01=29 ) ) )",
        "(02 | (00 30=27 ffff=26 ffff01=46 ff*63=44 ) 31=62 9b=46 ffff=50 ff*63=24 ) )"},
       false},
      {{"''=13 (06 01=23 (05 05=27 ffff0701=32 ) 30=39 ffff=59 ffff02=24 ffff0701=32 ff*63=15 ) )",
        "(30 | 02=38 ff*63=17 ) )", "(02 | 01=17 05=52 30 31=63 ffff=50 ffff02=15 ff*63=17 ) )"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.leaves[0]);
    // Block 1 a root of level 1 naming block 2; Recover reads only the leaves.
    BlockData root = Leaf(P({0x00, 0x02, 0x02, 0x00, kEndOfGroup}));
    SetBlockLevel(root, 1);
    std::vector<BlockData> blocks{root};
    for (const char* leaf : c.leaves) blocks.push_back(LeafOf(leaf));
    const std::string bytes = Bytes(blocks);
    WriteFile("small.db", bytes);
    ResetFilePointerIds();
    const RecoverReport report = RunRecover("small.db", "out.rec");
    EXPECT_EQ(report.replayErrors, 0u);
    const VerifyResult verify = VerifyDatabase("out.rec");
    for (const std::string& p : verify.problems) ADD_FAILURE() << p;
    EntryMap out = Walk("out.rec");
    for (const auto& [path, value] : IntactLeafEntries(bytes, {})) {
      if (path.substr(path.rfind('/') + 1).rfind("ffff", 0) != 0) continue;
      EXPECT_EQ(out.count(path) ? out[path] : "(absent)", value) << path;
    }
    const std::string image = ReadFile("out.rec");
    bool linksOpen = false;
    for (std::uint32_t n : Leaves(image)) {
      const BlockData& d = *reinterpret_cast<const BlockData*>(image.data() + (n - 1) * kBlockSize);
      linksOpen = linksOpen || (BlockFirst(d) == 1 && EntryByte(d, 1) == kTypeGroup + 1 && EntryByte(d, 2) == 0x0A);
    }
    EXPECT_EQ(linksOpen, c.linksOpenALeaf);
  }
}

}  // namespace
}  // namespace recover_test
