// Compress over many files: the independent writer's databases and files
// made by random puts and deletes through the file pointer operations
// (nested groups, long and short keys, several index levels, fragmented by
// the deletes). On each: the dump is unchanged, the checker finds nothing,
// the leaf chain is packed and numbered in order, and a second Compress
// changes no byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/codepage.h"
#include "compress/compress.h"
#include "compress/compress_fixture.h"
#include "common/testdata.h"
#include "packed_image.h"
#include "storage/dump.h"
#include "base/errors.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/verify.h"

namespace {

class CompressPropertyTest : public compress_test::CoreTest {
 protected:
  std::string Dump(const std::string& name) {
    EXPECT_TRUE(DbOpen(1, name));
    std::string out;
    DumpDatabase(FileOf(1), DumpFormat::kJsonl, out);
    ReleaseFilePointer(1);
    return out;
  }

  void ExpectSound(const std::string& name, const char* when) {
    const VerifyResult r = VerifyDatabase(name);
    for (const std::string& p : r.problems) ADD_FAILURE() << name << " " << when << ": " << p;
  }

  CompressStats CompressFile(const std::string& name) {
    EXPECT_TRUE(DbOpen(1, name));
    return CompressOpenFile(1);
  }

  // Every property of a packed file, against the file as it was.
  void CompressAndCheck(const std::string& name, const std::string* expectedDump = nullptr) {
    const std::string dumpBefore = Dump(name);
    if (expectedDump != nullptr) {
      ASSERT_TRUE(dumpBefore == *expectedDump);
    }
    const auto streamBefore = packed::LeafStream(packed::ReadImage(Path(name)));

    const CompressStats stats = CompressFile(name);

    const packed::Image after = packed::ReadImage(Path(name));
    packed::ExpectPacked(after, streamBefore);
    EXPECT_TRUE(Dump(name) == dumpBefore) << "the dump changed";
    ExpectSound(name, "after Compress");
    EXPECT_EQ(stats.blocksAfter, after.size());
    EXPECT_EQ(stats.leaves, packed::LeafChain(after).size());
    EXPECT_EQ(stats.leaves + stats.indexBlocks, stats.blocksAfter);

    const std::string bytes = ReadFile(name);
    CompressFile(name);
    EXPECT_TRUE(ReadFile(name) == bytes) << "a second Compress changed the file";
  }
};

TEST_F(CompressPropertyTest, IndependentWritersFiles) {
  for (const char* base : {"empty", "nested", "deep", "objects"}) {
    SCOPED_TRACE(base);
    const std::string db = std::string(base) + ".db";
    qbx_test::CopyTestData(db, Path(db));
    const std::string expected = qbx_test::TestDataBytes(std::string(base) + ".jsonl");
    CompressAndCheck(db, &expected);
  }
}

// A random database: entries and groups nested up to three deep under random
// keys, then a random part of them deleted (entries and whole groups).
struct Shape {
  int puts;
  std::size_t maxKey;    // key length 1 .. maxKey
  std::size_t maxValue;  // value length 0 .. maxValue
  int deletePercent;
  std::size_t cache;     // buffers of the block cache during the run
};

constexpr std::size_t kMaxPath = 255;

void AppendKeyComponentTo(std::string& path, const std::string& key) {
  path += static_cast<char>(key.size());
  path += key;
}

void MakeRandomFile(const std::string& name, std::uint32_t seed, const Shape& shape) {
  std::mt19937 rng(seed);
  auto pick = [&rng](std::size_t lo, std::size_t hi) { return std::uniform_int_distribution<std::size_t>(lo, hi)(rng); };
  auto key = [&](std::size_t maxKey) {
    std::string k(pick(1, maxKey), '\0');
    // A small alphabet, so that paths share groups and keys share prefixes.
    for (char& c : k) c = static_cast<char>(pick(0, 3) == 0 ? pick(0, 255) : 'a' + pick(0, 5));
    return k;
  };
  ASSERT_TRUE(DbCreate(1, name));
  std::vector<std::string> groups{""};
  std::vector<std::string> paths;
  for (int i = 0; i < shape.puts; ++i) {
    const std::string& parent = groups[pick(0, groups.size() - 1)];
    std::string path = parent;
    AppendKeyComponentTo(path, key(shape.maxKey));
    // Groups three deep at most, and only where their members' paths fit.
    const bool roomInside = path.size() + shape.maxKey + 2 <= kMaxPath;
    if (pick(0, 9) == 0 && parent.size() < 3 * (shape.maxKey + 1) && roomInside) {
      groups.push_back(path);
      HbamPut(1, path + std::string(1, '\0'), "");
    } else {
      HbamPut(1, path, std::string(pick(0, shape.maxValue), static_cast<char>(pick(0, 255))));
      paths.push_back(path);
    }
  }
  for (const std::string& path : paths)
    if (static_cast<int>(pick(0, 99)) < shape.deletePercent) HbamDelete(1, path);
  for (std::size_t g = 1; g < groups.size(); ++g)
    if (pick(0, 7) == 0) HbamDelete(1, groups[g] + std::string(1, '\0'));
  ReleaseFilePointer(1);
}

TEST_F(CompressPropertyTest, RandomFilesFragmentedByDeletes) {
  const Shape shapes[] = {
      {400, 4, 40, 50, kSmallCache},     {1500, 12, 60, 60, kSmallCache}, {1500, 40, 20, 50, kSmallCache},
      {3000, 63, 10, 70, 4096},          {2500, 6, 200, 40, kMinCacheBuffers}, {2000, 20, 80, 90, 4096},
  };
  std::uint32_t seed = 1;
  std::uint32_t deepest = 0;
  for (const Shape& shape : shapes) {
    for (int round = 0; round < 4; ++round, ++seed) {
      SCOPED_TRACE("seed " + std::to_string(seed));
      HbamInit(shape.cache);
      const std::string name = "r" + std::to_string(seed) + ".db";
      try {
        MakeRandomFile(name, seed, shape);
        const packed::Image image = packed::ReadImage(Path(name));
        deepest = std::max<std::uint32_t>(deepest, BlockLevel(image.at(0)));
        CompressAndCheck(name);
      } catch (const ProgramEnd&) {
        ADD_FAILURE() << "ended with: " << Cp437ToUtf8(LastFailure().text);
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GE(deepest, 3u) << "the random files should reach several index levels";
}

// Compress packs a file from a copy of its leaf chain when the cache can
// hold the result, else through the cache, block by block: both give the
// same bytes and figures, whatever the shape of the file (groups across
// leaves, several index levels, index blocks and free blocks with low
// numbers, blocks on neither the chain nor the free list). The copy is seen
// taken by the cache's misses: it reads no leaf through the cache.
TEST_F(CompressPropertyTest, PackingFromACopyOfTheChainGivesTheBytesOfPackingThroughTheCache) {
  std::vector<std::string> files;
  for (const char* base : {"empty", "nested", "deep", "objects"}) {
    files.push_back(std::string(base) + ".db");
    qbx_test::CopyTestData(files.back(), Path(files.back()));
  }
  const Shape shapes[] = {{1500, 12, 60, 60, 4096}, {3000, 63, 10, 70, 4096}, {2500, 6, 200, 40, 4096}};
  std::uint32_t seed = 100;
  for (const Shape& shape : shapes) {
    HbamInit(shape.cache);
    files.push_back("r" + std::to_string(seed) + ".db");
    MakeRandomFile(files.back(), seed++, shape);
  }
  // The free list dropped from block 1: its blocks are on neither the chain
  // nor the free list, and their stale links may name live leaves.
  {
    std::string bytes = ReadFile(files.back());
    const BlockData root = packed::ReadImage(Path(files.back())).at(0);
    ASSERT_NE(FreeListHead(root), 0) << "the file should have free blocks";
    bytes[kPreviousOffset] = 0;
    bytes[kPreviousOffset + 1] = 0;
    files.push_back("orphans.db");
    WriteFile(files.back(), bytes);
  }
  struct Outcome {
    CompressStats stats;
    std::string ended;  // the report that ended the run, if one did
    std::string bytes;
    std::uint64_t misses = 0;
  };
  for (const std::string& name : files) {
    SCOPED_TRACE(name);
    const std::string old = ReadFile(name);
    const packed::Image image = packed::ReadImage(Path(name));
    const std::size_t leaves = packed::LeafChain(image).size();
    auto run = [&](std::size_t buffers, CompressJournal journal) {
      WriteFile(name, old);
      HbamInit(buffers);
      ResetCacheStats();
      Outcome o;
      try {
        EXPECT_TRUE(DbOpen(1, name));
        o.stats = CompressOpenFile(1, {}, journal);
      } catch (const ProgramEnd&) {
        o.ended = Cp437ToUtf8(LastFailure().text);
      }
      o.misses = CacheStats().misses;
      o.bytes = ReadFile(name);
      return o;
    };
    const Outcome byCopy = run(kDefaultCacheBuffers, CompressJournal::Kept);
    const Outcome byCache = run(kMinCacheBuffers, CompressJournal::Kept);
    // Without the journal no checker reads the result through the cache.
    const Outcome unchecked = run(kDefaultCacheBuffers, CompressJournal::None);
    EXPECT_EQ(byCopy.ended, byCache.ended);
    EXPECT_EQ(byCopy.stats.refusal, byCache.stats.refusal);
    EXPECT_TRUE(byCopy.bytes == byCache.bytes) << "the two ways give different files";
    EXPECT_EQ(byCopy.stats.blocksAfter, byCache.stats.blocksAfter);
    EXPECT_EQ(byCopy.stats.sourceLeaves, byCache.stats.sourceLeaves);
    EXPECT_EQ(byCopy.stats.indexBlocks, byCache.stats.indexBlocks);
    if (name == "orphans.db") {
      EXPECT_FALSE(byCopy.ended.empty() && byCopy.stats.Done()) << "the stale links should break the packing";
    } else {
      EXPECT_TRUE(byCopy.ended.empty() && byCopy.stats.Done()) << byCopy.ended;
      EXPECT_TRUE(unchecked.bytes == byCopy.bytes);
      // Blocks 1 and 2 read by the open and again under the lock, the other
      // blocks but the leaves once at most.
      EXPECT_LE(unchecked.misses, image.size() - leaves + 3) << "the leaves were read through the cache";
    }
  }
}

}  // namespace
