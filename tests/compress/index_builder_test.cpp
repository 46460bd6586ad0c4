// The index built above packed leaves (storage/index_builder.h) against the
// rebuild it replaces: RefreshSeparator for every leaf after block 2, from a
// root that holds only the entry of block 2. The packed leaves come from
// Compress (hence these tests live with it); both ways start from the same
// bytes and must end with the same bytes, tails of the blocks included.
#include "storage/index_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/codepage.h"
#include "base/errors.h"
#include "common/testdata.h"
#include "compress/compress.h"
#include "compress/compress_fixture.h"
#include "storage/block_cache.h"
#include "storage/btree.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/sample.h"
#include "storage/verify.h"

namespace {

class IndexBuilderTest : public compress_test::CoreTest {
 protected:
  // `name` compressed, then cut after its last leaf, its root erased as
  // Compress erases it: the leaves 2 .. lastLeaf without an index.
  std::string LeavesOnly(const std::string& name, std::uint16_t& lastLeaf) {
    HbamInit(kDefaultCacheBuffers);
    EXPECT_TRUE(DbOpen(1, name));
    const CompressStats stats = CompressOpenFile(1);
    EXPECT_TRUE(stats.Done());
    lastLeaf = static_cast<std::uint16_t>(stats.leaves + 1);
    std::string bytes = ReadFile(name).substr(0, std::size_t{lastLeaf} * kBlockSize);
    BlockData root{};
    std::copy(bytes.begin(), bytes.begin() + kBlockSize, root.begin());
    std::fill(root.begin() + EntryOffset(1), root.end(), 0);
    const std::uint8_t entry[] = {0x00, 0x02, 0x02, 0x00, kEndOfGroup};
    std::copy(std::begin(entry), std::end(entry), root.begin() + EntryOffset(1));
    SetBlockLevel(root, 1);
    SetFreeListHead(root, 0);
    SetHighestBlock(root, lastLeaf);
    SetBlockLast(root, sizeof entry);
    std::copy(root.begin(), root.end(), bytes.begin());
    return bytes;
  }

  struct Built {
    std::string bytes;
    // Bytes of index entries shifted for insertions and moved by splits.
    std::uint64_t shifted = 0;
    std::uint64_t split = 0;
    // Where a file pointer left on the top group's end byte (in the root,
    // before the build) stands afterwards: the insertions and splits move it.
    std::uint16_t slotBlock = 0;
    std::uint16_t slotEntry = 0;
    std::uint16_t slotPosition = 0;
  };

  Built Build(const std::string& leaves, std::uint16_t lastLeaf, bool builder, std::size_t cache) {
    WriteFile("b.db", leaves);
    HbamInit(cache);
    EXPECT_TRUE(DbOpen(1, "b.db"));
    Built b;
    BlockFile& file = FileOf(1);
    ResetHbsubs();
    FilePointer& slot = Slot(1);
    slot.currentBlock = kRootBlock;
    slot.currentEntry = 5;  // the root's 00 02 02 00 C0: its end byte
    slot.currentPosition = 6;
    slot.currentState = kEntryGroupEnd;
    if (builder) {
      BuildIndexAboveLeaves(file, lastLeaf);
    } else {
      for (std::uint16_t n = BlockNext(CacheGetBlock(file, kFirstLeafBlock).data); n != 0;) {
        PinnedBuffer leaf(CacheGetBlock(file, n));
        RefreshSeparator(*leaf);
        n = BlockNext(leaf->data);
      }
    }
    b.shifted = Hbsubs().bytesShifted;
    b.split = Hbsubs().bytesSplit;
    b.slotBlock = slot.currentBlock;
    b.slotEntry = slot.currentEntry;
    b.slotPosition = slot.currentPosition;
    ReleaseFilePointer(1);
    b.bytes = ReadFile("b.db");
    return b;
  }

  // The file pointer stands at the same place after both ways: the end
  // byte of the top group, in level 1's last block.
  static void ExpectSamePointer(const Built& old, const Built& built) {
    EXPECT_EQ(old.slotBlock, built.slotBlock);
    EXPECT_EQ(old.slotEntry, built.slotEntry);
    EXPECT_EQ(old.slotPosition, built.slotPosition);
    ASSERT_GE(built.slotBlock, 1);
    ASSERT_LE(std::size_t{built.slotBlock} * kBlockSize, built.bytes.size());
    BlockData d{};
    const auto at = built.bytes.begin() + std::ptrdiff_t{built.slotBlock - 1} * std::ptrdiff_t{kBlockSize};
    std::copy(at, at + kBlockSize, d.begin());
    EXPECT_EQ(BlockLevel(d), 1u);
    EXPECT_EQ(built.slotBlock == kRootBlock ? 0 : BlockNext(d), 0) << "not the level's last block";
    EXPECT_EQ(built.slotEntry, BlockLast(d));
    EXPECT_EQ(EntryByte(d, built.slotEntry), kEndOfGroup);
    EXPECT_EQ(built.slotPosition, built.slotEntry + 1);
  }

  // Both ways on the leaves of `name`; the built file is sound. Returns the
  // built file.
  std::string Compare(const std::string& name, std::size_t cache = kDefaultCacheBuffers) {
    std::uint16_t lastLeaf = 0;
    const std::string leaves = LeavesOnly(name, lastLeaf);
    const Built old = Build(leaves, lastLeaf, false, cache);
    const Built built = Build(leaves, lastLeaf, true, cache);
    EXPECT_TRUE(old.bytes == built.bytes) << name << ": the built index differs from the rebuild's";
    // The same insertions at the same places: the same bytes moved.
    EXPECT_EQ(old.shifted, built.shifted) << name;
    EXPECT_EQ(old.split, built.split) << name;
    ExpectSamePointer(old, built);
    const VerifyResult v = VerifyDatabase("b.db");
    EXPECT_TRUE(v.ok()) << name << ": " << (v.problems.empty() ? "" : v.problems.front());
    return built.bytes;
  }

  static std::uint16_t Levels(const std::string& bytes) {
    BlockData root{};
    std::copy(bytes.begin(), bytes.begin() + kBlockSize, root.begin());
    return BlockLevel(root);
  }

  // The blocks of the index whose entries fill the block to the last byte.
  static int FullIndexBlocks(const std::string& bytes) {
    int full = 0;
    for (std::size_t at = 0; at + kBlockSize <= bytes.size(); at += kBlockSize) {
      BlockData d{};
      std::copy(bytes.begin() + at, bytes.begin() + at + kBlockSize, d.begin());
      if (BlockLevel(d) > 0 && BlockLast(d) == kEntrySpace) ++full;
    }
    return full;
  }
};

TEST_F(IndexBuilderTest, TheReferenceDatabasesGetTheRebuildsBytes) {
  for (const char* base : {"empty", "nested", "deep", "objects"}) {
    SCOPED_TRACE(base);
    const std::string db = std::string(base) + ".db";
    qbx_test::CopyTestData(db, Path(db));
    const std::string built = Compare(db);
    if (std::string(base) == "deep") {
      EXPECT_GE(Levels(built), 3u) << "deep.db should give several index levels";
    }
  }
}

// Leaves built by hand, one entry each under the top group, whose first
// keys have the given lengths: separators of known sizes.
TEST_F(IndexBuilderTest, SeparatorsThatFillAnIndexBlockToTheLastByte) {
  // The root holds 5 bytes (the entry of block 2 and the end byte); 35
  // separators of 14 bytes (a key of 10) and one of 7 (a key of 3) fill it
  // to position 502, and the next one grows the root.
  std::vector<std::size_t> lengths(35, 10);
  lengths.push_back(3);
  for (const std::size_t more : {std::size_t{0}, std::size_t{1}, std::size_t{80}}) {
    SCOPED_TRACE(std::to_string(more) + " leaves more");
    std::vector<std::size_t> keys = lengths;
    keys.insert(keys.end(), more, 10);
    std::vector<BlockData> blocks;
    blocks.push_back(Root(1, 0, static_cast<std::uint16_t>(keys.size() + 2),
                          {0x00, 0x02, 0x02, 0x00, kEndOfGroup}));
    blocks.push_back(Leaf(0, 3, {}, Signature()));
    for (std::size_t j = 0; j < keys.size(); ++j) {
      std::string key(keys[j], 'x');
      key[0] = static_cast<char>('A' + j / 40);
      key[1] = static_cast<char>('0' + j % 40);
      compress_test::Bytes entry;
      entry.push_back(static_cast<std::uint8_t>(key.size()));
      for (const char ch : key) entry.push_back(static_cast<std::uint8_t>(ch));
      entry.push_back(100);
      entry.resize(entry.size() + 100, static_cast<std::uint8_t>(j));
      if (j + 1 == keys.size()) entry.push_back(kEndOfGroup);
      const auto n = static_cast<std::uint16_t>(j + 3);
      blocks.push_back(Leaf(static_cast<std::uint16_t>(n - 1),
                            j + 1 == keys.size() ? 0 : static_cast<std::uint16_t>(n + 1), {},
                            entry));
    }
    WriteBlocks("flat.db", blocks);
    const std::string leaves = ReadFile("flat.db");
    const auto lastLeaf = static_cast<std::uint16_t>(blocks.size());
    const Built old = Build(leaves, lastLeaf, false, kDefaultCacheBuffers);
    const Built built = Build(leaves, lastLeaf, true, kDefaultCacheBuffers);
    EXPECT_TRUE(old.bytes == built.bytes) << "the built index differs from the rebuild's";
    EXPECT_EQ(old.shifted, built.shifted);
    EXPECT_EQ(old.split, built.split);
    ExpectSamePointer(old, built);
    const VerifyResult v = VerifyDatabase("b.db");
    EXPECT_TRUE(v.ok()) << (v.problems.empty() ? "" : v.problems.front());
    if (more == 0) {
      EXPECT_EQ(FullIndexBlocks(built.bytes), 1) << "the root should be full to its last byte";
      EXPECT_EQ(Levels(built.bytes), 1u);
    } else {
      EXPECT_GE(Levels(built.bytes), 2u) << "the root should have grown";
    }
  }
}

// Samples of every size from one leaf to two index levels, and small
// caches that write blocks back in the middle of the build.
TEST_F(IndexBuilderTest, SamplesFromOneLeafToSeveralLevels) {
  struct Case {
    std::uint32_t records;
    std::size_t cache;
  };
  const Case cases[] = {{0, kDefaultCacheBuffers},    {1, kDefaultCacheBuffers},
                        {3, kDefaultCacheBuffers},    {40, kDefaultCacheBuffers},
                        {500, kSmallCache},           {2000, kDefaultCacheBuffers},
                        {2000, kMinCacheBuffers + 4}, {20000, kDefaultCacheBuffers}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.records) + " records, " + std::to_string(c.cache) + " buffers");
    ASSERT_TRUE(MakeSampleDatabase("s.db", c.records));
    const std::string built = Compare("s.db", c.cache);
    if (c.records <= 1) {
      EXPECT_EQ(built.size(), 2 * kBlockSize) << "one leaf needs no index block";
    }
  }
}

// Random nested groups under long and short keys, fragmented by deletes:
// leaves that begin with an opener, with a group's end byte, inside groups
// that span many leaves, and keys above FF FF.
TEST_F(IndexBuilderTest, RandomGroupsAndKeys) {
  for (std::uint32_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&rng](std::size_t lo, std::size_t hi) {
      return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const std::size_t maxKey = seed % 2 == 0 ? 40 : 6;
    auto key = [&] {
      std::string k(pick(1, maxKey), '\0');
      for (char& ch : k)
        ch = static_cast<char>(pick(0, 3) == 0 ? 0xF8 + pick(0, 7) : 'a' + pick(0, 4));
      return k;
    };
    HbamInit(kDefaultCacheBuffers);
    ASSERT_TRUE(DbCreate(1, "g.db"));
    std::vector<std::string> groups{""}, paths;
    for (int i = 0; i < 2500; ++i) {
      const std::string parent = groups[pick(0, groups.size() - 1)];
      const std::string k = key();
      std::string path = parent + static_cast<char>(k.size()) + k;
      if (pick(0, 7) == 0 && parent.size() < 3 * (maxKey + 1) && path.size() + maxKey + 2 <= 255) {
        groups.push_back(path);
        HbamPut(1, path + std::string(1, '\0'), "");
      } else {
        HbamPut(1, path, std::string(pick(0, 60), static_cast<char>(pick(0, 255))));
        paths.push_back(path);
      }
    }
    for (const std::string& p : paths)
      if (pick(0, 1) == 0) HbamDelete(1, p);
    ReleaseFilePointer(1);
    try {
      Compare("g.db");
    } catch (const ProgramEnd&) {
      ADD_FAILURE() << "ended with: " << Cp437ToUtf8(LastFailure().text);
    }
  }
}

// What an index looks like: its blocks at each level, and the level-1
// blocks whose own entries include a group's opener (separators whose paths
// run through groups of the index).
struct IndexShape {
  std::vector<int> blocksAtLevel;  // [level] for levels 1 and up
  int levelOneWithGroups = 0;
};

IndexShape ShapeOf(const std::string& bytes) {
  IndexShape shape;
  for (std::size_t at = 0; at + kBlockSize <= bytes.size(); at += kBlockSize) {
    BlockData d{};
    std::copy(bytes.begin() + at, bytes.begin() + at + kBlockSize, d.begin());
    const std::uint16_t level = BlockLevel(d);
    if (level == 0 || BlockLast(d) > kEntrySpace) continue;
    if (shape.blocksAtLevel.size() <= level) shape.blocksAtLevel.resize(level + 1u);
    ++shape.blocksAtLevel[level];
    if (level != 1) continue;
    for (std::uint16_t p = BlockFirst(d); p >= 1 && p <= BlockLast(d);) {
      const std::uint8_t type = EntryByte(d, p);
      if (type == kEndOfGroup) {
        ++p;
        continue;
      }
      const std::uint16_t n = type & kLengthMask;
      if ((type & kTypeMask) == kTypeGroup) {
        ++shape.levelOneWithGroups;
        break;
      }
      // A separator: key (none in the type byte of a 0x40 entry), length, child.
      p = static_cast<std::uint16_t>(p + 1 + ((type & kTypeMask) == kTypeShortKey ? 0 : n) + 3);
    }
  }
  return shape;
}

// Databases whose packed leaves begin in many places of nested groups, so
// that the separators appended at the end of level 1 enter groups of the
// index, close them and open new ones, fill blocks at every level (a split
// there, its separator pushed up, the root growing again) and carry keys of
// every length: the largest that fit in a path, one byte in the type byte
// (up to 3F) or not (40 and up), and keys above FF FF that a leaf beginning
// with a group's end byte takes over.
TEST_F(IndexBuilderTest, AppendedSeparatorsThroughGroupsSplitsAndLongKeys) {
  struct Case {
    const char* what;
    std::size_t keyLength;  // of group and entry keys (1: keys of one byte)
    int depth;              // groups nested below the top group
    int fanout;             // members of each group
    std::size_t value;      // bytes of each entry's value
    bool highKeys;          // every group also holds keys FF FF 01 and FF FF 02
    std::size_t minLevels;  // index levels the shape must reach
    std::size_t cache;
  };
  const Case cases[] = {
      {"63-byte keys two groups deep", 63, 2, 24, 100, false, 4, kDefaultCacheBuffers},
      {"one-byte keys three groups deep", 1, 3, 12, 150, false, 2, kDefaultCacheBuffers},
      {"short keys, groups at every leaf", 3, 3, 6, 200, true, 2, kDefaultCacheBuffers},
      {"long keys, small cache", 40, 3, 5, 60, true, 3, kMinCacheBuffers + 2},
      {"flat, many leaves", 20, 0, 3000, 150, false, 3, kDefaultCacheBuffers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HbamInit(kDefaultCacheBuffers);
    ASSERT_TRUE(DbCreate(1, "a.db"));
    int serial = 0;
    // Keys in order of `i` at one depth: one byte from 01 (both sides of
    // 3F when there are enough), else a run of the length.
    auto keyOf = [&c](int i, int depth) {
      if (c.keyLength == 1) return std::string(1, static_cast<char>(1 + (i * 0x31 + depth) % 0xF0));
      std::string k(c.keyLength, static_cast<char>('a' + depth));
      k[0] = static_cast<char>('A' + i / 26);
      k[1] = static_cast<char>('a' + i % 26);
      return k;
    };
    auto component = [](const std::string& k) { return std::string(1, static_cast<char>(k.size())) + k; };
    auto fill = [&](auto& self, const std::string& parent, int depth) -> void {
      std::vector<std::string> keys;
      for (int i = 0; i < c.fanout; ++i) keys.push_back(keyOf(i, depth));
      if (c.keyLength == 1) std::sort(keys.begin(), keys.end());
      keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
      if (c.highKeys) {
        keys.push_back("\xFF\xFF\x01");
        keys.push_back("\xFF\xFF\x02");
      }
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string path = parent + component(keys[i]);
        if (depth < c.depth && i % 2 == 0 && path.size() + 2 * (c.keyLength + 1) <= 255) {
          HbamPut(1, path + std::string(1, '\0'), "");
          self(self, path, depth + 1);
        } else {
          HbamPut(1, path, std::string(c.value, static_cast<char>(++serial)));
        }
      }
    };
    fill(fill, "", 0);
    ReleaseFilePointer(1);
    std::string built;
    try {
      built = Compare("a.db", c.cache);
    } catch (const ProgramEnd&) {
      ADD_FAILURE() << "ended with: " << Cp437ToUtf8(LastFailure().text);
      continue;
    }
    const IndexShape shape = ShapeOf(built);
    EXPECT_GE(shape.blocksAtLevel.size(), c.minLevels + 1) << "too few index levels";
    // Every level below the root was split, more than once.
    for (std::size_t level = 1; level + 1 < shape.blocksAtLevel.size(); ++level)
      EXPECT_GE(shape.blocksAtLevel[level], 2) << "level " << level;
    if (c.depth > 0) {
      EXPECT_GT(shape.levelOneWithGroups, 0) << "no separator went into a group";
    }
  }
}

// A link that leaves the packed leaves is the damaged-file report, before
// any separator is put in for it.
TEST_F(IndexBuilderTest, ALinkPastTheLastLeafIsDamage) {
  ASSERT_TRUE(MakeSampleDatabase("s.db", 300));
  std::uint16_t lastLeaf = 0;
  std::string leaves = LeavesOnly("s.db", lastLeaf);
  ASSERT_GT(lastLeaf, 4);
  const std::size_t link = std::size_t{2} * kBlockSize + kNextOffset;  // block 3's next
  leaves[link] = static_cast<char>((lastLeaf + 1) & 0xFF);
  leaves[link + 1] = static_cast<char>((lastLeaf + 1) >> 8);
  WriteFile("b.db", leaves);
  HbamInit(kDefaultCacheBuffers);
  ASSERT_TRUE(DbOpen(1, "b.db"));
  EXPECT_THROW(BuildIndexAboveLeaves(FileOf(1), lastLeaf), ProgramEnd);
  EXPECT_NE(LastFailure().text.find("damaged"), std::string::npos)
      << Cp437ToUtf8(LastFailure().text);
}

}  // namespace
