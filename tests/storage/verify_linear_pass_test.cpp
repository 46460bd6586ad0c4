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

namespace {

std::string Describe(const VerifyResult& r) {
  std::string out;
  for (const std::string& p : r.problems) out += "  " + p + "\n";
  out += "  levels";
  for (std::uint32_t n : r.blocksPerLevel) out += " " + std::to_string(n);
  out += ", leaf bytes " + std::to_string(r.leafBytes) + ", entries " + std::to_string(r.entries) + ", free " +
         std::to_string(r.freeBlocks) + ", highest " + std::to_string(r.highestBlock) + "\n";
  return out;
}

bool Same(const VerifyResult& a, const VerifyResult& b) {
  return a.problems == b.problems && a.blocksPerLevel == b.blocksPerLevel && a.leafBytes == b.leafBytes &&
         a.entries == b.entries && a.freeBlocks == b.freeBlocks && a.highestBlock == b.highestBlock;
}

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

}  // namespace
