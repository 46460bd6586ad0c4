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

}  // namespace
