// The linear pass of Verify against the full check: on the fixtures, on
// sample files (small, several index levels, fragmented by deletes) and on
// a table of damaged files, VerifyDatabase and VerifyDatabaseFully must give
// the same whole result, and the counters must show that every sound sample
// went through the linear pass and every damaged file through the full check.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "storage/btree.h"
#include "storage/entry_decoder.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/sample.h"
#include "storage/verify.h"
#include "storage/verify_results.h"

namespace {

enum class Route { kLinear, kFull };

BlockData& At(std::string& image, std::uint32_t n) {
  return *reinterpret_cast<BlockData*>(image.data() + std::size_t{n - 1} * kBlockSize);
}

DecodedEntry FirstOwn(const BlockData& d) { return DecodeEntry(d, BlockFirst(d), BlockLast(d), BlockKindOf(d)); }

// The first block of `level`, down from the root along the first entries.
std::uint16_t FirstOfLevel(std::string& image, int level) {
  std::uint16_t n = kRootBlock;
  while (BlockLevel(At(image, n)) > level) n = DecodeEntry(At(image, n), 1, BlockLast(At(image, n)), BlockKind::kIndex).child;
  return n;
}

// The k-th block of a level's chain (0 = its first).
std::uint16_t InChain(std::string& image, int level, int k) {
  std::uint16_t n = FirstOfLevel(image, level);
  while (k-- > 0) n = BlockNext(At(image, n));
  return n;
}

class VerifyLinearPassTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ResetVerify();
    ResetHbsubs();
  }

  // Both checks on one file image: the same result, and which one
  // VerifyDatabase went through.
  Route Compare(const std::string& image, const std::string& what, VerifyResult* out = nullptr) {
    WriteFile("f.db", image);
    ResetVerify();
    const VerifyResult quick = VerifyDatabase("f.db");
    const VerifyState counted = VerifyModule();
    const VerifyResult full = VerifyDatabaseFully("f.db");
    EXPECT_EQ(counted.linearPasses + counted.fullChecks, 1u) << what;
    EXPECT_TRUE(Same(quick, full)) << what << ": the results differ\nVerifyDatabase:\n"
                                   << Describe(quick) << "full check:\n" << Describe(full);
    if (out != nullptr) *out = full;
    return counted.linearPasses == 1 ? Route::kLinear : Route::kFull;
  }

  // Whether the sample's record i of n is deleted again once it is built.
  using Deleted = bool (*)(std::size_t i, std::size_t n);

  // A sample of `records` records, those `deleted` names deleted again
  // (part-empty leaves; free blocks where whole leaves empty).
  std::string Sample(std::uint32_t records, Deleted deleted) {
    const std::string name = "s.db";
    EXPECT_TRUE(MakeSampleDatabase(name, records));
    if (deleted != nullptr) {
      EXPECT_TRUE(DbOpen(1, name));
      const int group = OpenGroup(1, std::string("\x01\x05\x00", 3));
      std::vector<std::string> keys;
      LString key = MakeLString(64);
      HbamRewind(group);
      while (HbamNextKey(group, 64, key)) keys.push_back(key.text);
      for (std::size_t i = 0; i < keys.size(); ++i) {
        if (!deleted(i, keys.size())) continue;
        HbamDelete(group, keys[i] + std::string(1, '\0'));  // the key is a component already
      }
      CloseFilePointer(group);
      ReleaseFilePointer(1);
    }
    HbamFlush();
    return ReadFile(name);
  }
};

TEST_F(VerifyLinearPassTest, FixturesGiveTheSameResultAndSoundOnesTakeTheLinearPass) {
  namespace fs = std::filesystem;
  int files = 0;
  for (const auto& e : fs::directory_iterator(fs::path(QBX_SOURCE_DIR) / "tests" / "data")) {
    if (e.path().extension() != ".db") continue;
    ++files;
    VerifyResult full;
    const Route route = Compare(qbx_test::ReadFileBytes(e.path()), e.path().string(), &full);
    EXPECT_TRUE(full.ok()) << e.path();
    EXPECT_EQ(route, Route::kLinear) << e.path();
  }
  EXPECT_GE(files, 4);
}

TEST_F(VerifyLinearPassTest, SoundSamplesTakeTheLinearPassWithTheFullChecksFigures) {
  struct Case {
    const char* what;
    std::uint32_t records;
    Deleted deleted;
    std::size_t minLevels;  // blocksPerLevel.size() at least
    bool free;              // free blocks expected
  } cases[] = {
      {"no records", 0, nullptr, 2, false},
      {"one record", 1, nullptr, 2, false},
      {"small", 40, nullptr, 2, false},
      {"several index levels", 20000, nullptr, 4, false},
      {"every second record deleted", 3000, [](std::size_t i, std::size_t) { return i % 2 == 1; }, 3, false},
      {"four records in five deleted", 3000, [](std::size_t i, std::size_t) { return i % 5 != 0; }, 3, false},
      {"a run of records deleted, a few kept inside it", 3000,
       [](std::size_t i, std::size_t n) { return i > n / 5 && i < n - n / 5 && i % 97 != 0; }, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetHbsubs();
    const std::string image = Sample(c.records, c.deleted);
    VerifyResult full;
    EXPECT_EQ(Compare(image, c.what, &full), Route::kLinear);
    EXPECT_TRUE(full.ok()) << Describe(full);
    EXPECT_GE(full.blocksPerLevel.size(), c.minLevels) << Describe(full);
    EXPECT_EQ(full.freeBlocks > 0, c.free) << Describe(full);
    EXPECT_EQ(full.highestBlock, image.size() / kBlockSize);
  }
}

// Three leaves under a root of level 1: block 2 opens group g, block 3
// holds g's member FF FF, block 4 begins with g's end byte. Block 4's
// separator would be the root's entry g/FF FF that serves block 3, so it
// shares that one and has none of its own. With `key` other than FF FF in
// block 3 (and in its separator) block 4 is served by no separator.
std::vector<BlockData> SharedSeparatorFile(std::uint8_t key) {
  std::vector<std::uint8_t> root{0x00, 0x02, 0x02, 0x00,                 // the empty key: leaf 2
                                 0xC1, 'g',                              // group g
                                 0x02, 0xFF, key, 0x02, 0x03, 0x00,      // g/FF key: leaf 3
                                 kEndOfGroup, kEndOfGroup};
  std::vector<std::uint8_t> first{0x00, static_cast<std::uint8_t>(kSignature.size())};
  first.insert(first.end(), kSignature.begin(), kSignature.end());
  for (std::uint8_t b : std::initializer_list<std::uint8_t>{0xC1, 'g', 0x81, 'a'}) first.push_back(b);  // group g, member a
  return {EngineTest::Block(1, 0, 4, 1, root),  // free list empty, highest block 4
          EngineTest::Block(0, 0, 3, 1, first),
          EngineTest::Block(0, 2, 4, 3, {0xC1, 'g', 0x82, 0xFF, key}),
          EngineTest::Block(0, 3, 0, 3, {0xC1, 'g', kEndOfGroup, 0x81, 'h', kEndOfGroup})};
}

TEST_F(VerifyLinearPassTest, ABlockSharingTheSeparatorOfTheBlockBeforeItTakesTheLinearPass) {
  struct Case {
    std::uint8_t key;
    Route route;
    bool sound;
  } cases[] = {{0xFF, Route::kLinear, true}, {0xFE, Route::kFull, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    WriteBlocks("shared.db", SharedSeparatorFile(c.key));
    VerifyResult full;
    EXPECT_EQ(Compare(ReadFile("shared.db"), "shared separator", &full), c.route);
    EXPECT_EQ(full.ok(), c.sound) << Describe(full);
    EXPECT_EQ(full.blocksPerLevel, (std::vector<std::uint32_t>{3, 1}));
    EXPECT_EQ(full.entries, 5u) << Describe(full);  // the signature, g, a, FF key, h
  }
}

// Damaged copies of a sound sample with several index levels and a free
// list: each is damaged (the full check finds a problem), VerifyDatabase
// gives exactly the full check's findings, and it got them from the full
// check.
TEST_F(VerifyLinearPassTest, DamagedFilesGetTheFullChecksFindings) {
  const std::string base =
      Sample(6000, [](std::size_t i, std::size_t n) { return i > n / 3 && i < n / 2 && i % 50 != 0; });
  {
    VerifyResult full;
    ASSERT_EQ(Compare(base, "the sound file", &full), Route::kLinear);
    ASSERT_TRUE(full.ok()) << Describe(full);
    ASSERT_GE(full.blocksPerLevel.size(), 3u) << Describe(full);
    ASSERT_GE(full.freeBlocks, 2u) << Describe(full);
  }
  using Damage = void (*)(std::string&);
  struct Case {
    const char* what;
    Damage damage;
  } cases[] = {
      {"leaf: type byte of its first own entry flipped",
       [](std::string& f) { EntryByte(At(f, InChain(f, 0, 9)), BlockFirst(At(f, InChain(f, 0, 9)))) ^= 0xFF; }},
      {"leaf: a byte of its context prefix flipped", [](std::string& f) { EntryByte(At(f, InChain(f, 0, 12)), 2) ^= 0x01; }},
      {"leaf: its first own key one higher",
       [](std::string& f) {
         BlockData& d = At(f, InChain(f, 0, 20));
         const DecodedEntry e = FirstOwn(d);
         EntryByte(d, e.keyStart != 0 ? e.keyStart : e.start) += 1;
       }},
      {"leaf: last position beyond its block", [](std::string& f) { SetBlockLast(At(f, InChain(f, 0, 3)), 503); }},
      {"leaf: zeroed", [](std::string& f) { At(f, InChain(f, 0, 30)) = BlockData{}; }},
      {"index: the child of a separator flipped",
       [](std::string& f) {
         BlockData& d = At(f, InChain(f, 1, 1));
         EntryByte(d, FirstOwn(d).valueStart) ^= 0x01;
       }},
      {"index: a separator naming a block of its own level",
       [](std::string& f) {
         BlockData& d = At(f, InChain(f, 1, 0));
         const std::uint16_t other = InChain(f, 1, 2);
         const DecodedEntry e = DecodeEntry(d, FirstOwn(d).next, BlockLast(d), BlockKind::kIndex);
         EntryByte(d, e.valueStart) = static_cast<std::uint8_t>(other & 0xFF);
         EntryByte(d, e.valueStart + 1) = static_cast<std::uint8_t>(other >> 8);
       }},
      {"index: a separator's key one higher",
       [](std::string& f) {
         BlockData& d = At(f, InChain(f, 1, 2));
         const DecodedEntry e = FirstOwn(d);
         EntryByte(d, e.keyStart != 0 ? e.keyStart : e.start) += 1;
       }},
      {"index: level word of a level-1 block", [](std::string& f) { SetBlockLevel(At(f, InChain(f, 1, 1)), 0); }},
      {"header: root level 0", [](std::string& f) { SetBlockLevel(At(f, kRootBlock), 0); }},
      {"header: highest block one less",
       [](std::string& f) { SetHighestBlock(At(f, kRootBlock), HighestBlock(At(f, kRootBlock)) - 1); }},
      {"header: signature byte flipped", [](std::string& f) { At(f, kFirstLeafBlock)[kHeaderSize + 3] ^= 0x20; }},
      {"header: block 2's first position", [](std::string& f) { SetBlockFirst(At(f, kFirstLeafBlock), 2); }},
      {"chain: a leaf's next link 0", [](std::string& f) { SetBlockNext(At(f, InChain(f, 0, 40)), 0); }},
      {"chain: a leaf's previous link wrong",
       [](std::string& f) { SetBlockPrevious(At(f, InChain(f, 0, 41)), InChain(f, 0, 39)); }},
      {"chain: a leaf's next link back to an earlier leaf (a loop)",
       [](std::string& f) { SetBlockNext(At(f, InChain(f, 0, 50)), InChain(f, 0, 45)); }},
      {"chain: an index block's next link to itself",
       [](std::string& f) { SetBlockNext(At(f, InChain(f, 1, 1)), InChain(f, 1, 1)); }},
      {"chain: the last leaf's next link to block 2",
       [](std::string& f) {
         std::uint16_t n = kFirstLeafBlock;
         while (BlockNext(At(f, n)) != 0) n = BlockNext(At(f, n));
         SetBlockNext(At(f, n), kFirstLeafBlock);
       }},
      {"range: a leaf's next link beyond the file", [](std::string& f) { SetBlockNext(At(f, InChain(f, 0, 60)), 60000); }},
      {"range: a separator's child beyond the file",
       [](std::string& f) {
         BlockData& d = At(f, InChain(f, 1, 0));
         const DecodedEntry e = DecodeEntry(d, FirstOwn(d).next, BlockLast(d), BlockKind::kIndex);
         EntryByte(d, e.valueStart) = 0xFF;
         EntryByte(d, e.valueStart + 1) = 0xFF;
       }},
      {"range: the root's first child beyond the file",
       [](std::string& f) {
         BlockData& d = At(f, kRootBlock);
         EntryByte(d, FirstOwn(d).valueStart + 1) = 0xF0;
       }},
      {"range: the free list head beyond the file", [](std::string& f) { SetFreeListHead(At(f, kRootBlock), 65535); }},
      {"free list: its last block leading back to its head (a loop through every free block)",
       [](std::string& f) {
         const std::uint16_t head = FreeListHead(At(f, kRootBlock));
         std::uint16_t n = head;
         for (int steps = 0; BlockPrevious(At(f, n)) != 0 && steps < 65535; ++steps) n = BlockPrevious(At(f, n));
         SetBlockPrevious(At(f, n), head);
       }},
      {"free list: its head a block in use", [](std::string& f) { SetFreeListHead(At(f, kRootBlock), InChain(f, 0, 5)); }},
      {"length: the last block cut off", [](std::string& f) { f.resize(f.size() - kBlockSize); }},
      {"length: half a block cut off", [](std::string& f) { f.resize(f.size() - kBlockSize / 2); }},
      {"length: a block more", [](std::string& f) { f.append(kBlockSize, '\0'); }},
      {"length: only blocks 1 and 2", [](std::string& f) { f.resize(2 * kBlockSize); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string image = base;
    c.damage(image);
    ASSERT_NE(image, base);
    VerifyResult full;
    EXPECT_EQ(Compare(image, c.what, &full), Route::kFull);
    EXPECT_FALSE(full.ok()) << "the damage was not found";
  }
}

// The pass over the first blocks of a longer file, as Compress checks its
// packed file before the cut: blocks past the count are never read (here
// they are garbage), and the result is the full check's on the file cut
// there. A count that is not the root's highest block, one past the file's
// end, or a damage inside the counted blocks is not taken.
TEST_F(VerifyLinearPassTest, TheFirstBlocksOfALongerFileAreCheckedAsTheFileCutThere) {
  const std::string base = Sample(3000, [](std::size_t i, std::size_t n) { return i > n / 3 && i < n / 2 && i % 50 != 0; });
  const auto blocks = static_cast<std::uint32_t>(base.size() / kBlockSize);
  WriteFile("cut.db", base);
  const VerifyResult full = VerifyDatabaseFully("cut.db");
  ASSERT_TRUE(full.ok()) << Describe(full);
  ASSERT_GT(full.freeBlocks, 0u) << Describe(full);
  std::string damaged = base;
  SetBlockLevel(At(damaged, InChain(damaged, 0, 5)), 1);
  const std::string garbage(7 * kBlockSize, static_cast<char>(0xA5));
  struct Case {
    const char* what;
    std::string image;
    std::uint32_t count;
    bool taken;
  } cases[] = {
      {"exactly the file", base, blocks, true},
      {"garbage past the counted blocks", base + garbage, blocks, true},
      {"the count one block short", base + garbage, blocks - 1, false},
      {"the count one block long", base + garbage, blocks + 1, false},
      {"the count past the end of the file", base, blocks + 1, false},
      {"no blocks", base, 0, false},
      {"a damaged leaf inside the counted blocks", damaged + garbage, blocks, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("long.db", c.image);
    BlockFile file;
    ASSERT_TRUE(OpenBlockFile(file, "long.db"));
    VerifyResult r;
    r.freeBlocks = 12345;  // left alone when not taken
    const bool taken = VerifyFirstBlocksInOnePass(file, c.count, r);
    CloseBlockFile(file);
    EXPECT_EQ(taken, c.taken);
    if (taken) {
      EXPECT_TRUE(Same(r, full)) << "the pass:\n" << Describe(r) << "full check:\n" << Describe(full);
    } else {
      EXPECT_EQ(r.freeBlocks, 12345u);
    }
  }
}

// Single byte flips anywhere in a sample with several levels and free
// blocks: most leave the structure damaged, some (in values) leave it
// sound. Whatever the flip, both checks give the same result, and a file
// is taken from the linear pass only when it is sound.
TEST_F(VerifyLinearPassTest, RandomByteFlipsGiveTheSameResult) {
  const std::string base = Sample(3000, [](std::size_t i, std::size_t n) { return i > n / 2 && i % 40 != 0; });
  std::mt19937 random(20270103);
  int linear = 0, full = 0;
  for (int run = 0; run < 400; ++run) {
    std::string image = base;
    const std::size_t at = random() % image.size();
    image[at] = static_cast<char>(image[at] ^ (1 + random() % 255));
    VerifyResult result;
    const Route route = Compare(image, "byte " + std::to_string(at) + " changed", &result);
    if (route == Route::kLinear) {
      ++linear;
      EXPECT_TRUE(result.ok());
    } else {
      ++full;
    }
  }
  std::printf("%d files through the linear pass, %d through the full check\n", linear, full);
  EXPECT_GT(linear, 20);
  EXPECT_GT(full, 20);
}

}  // namespace
