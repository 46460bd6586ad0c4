// Stats: the figures of files whose shape the test built, and the Compress
// estimate against a real Compress of a copy.
#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>
#include <string>

#include "compress/compress.h"
#include "export/dry_run.h"
#include "export/export_fixture.h"
#include "export/stats.h"
#include "storage/dump.h"
#include "storage/sample.h"

namespace export_test {
namespace {

class StatsTest : public ExportTest {
 protected:
  void TearDown() override {
    ResetDryRun();
    ExportTest::TearDown();
  }
  DatabaseStats Stats(const std::string& db) {
    DatabaseStats s;
    std::string error;
    EXPECT_TRUE(ReadDatabaseStats(kDb, db, s, error)) << error;
    return s;
  }
  std::uint32_t RealCompress(const std::string& db) {
    EXPECT_TRUE(DbOpen(kDb, db));
    return CompressOpenFile(kDb).blocksAfter;
  }
};

TEST_F(StatsTest, FiguresOfTheSampleAndCompressEstimateEqualARealCompress) {
  for (std::uint32_t records : {0u, 1u, 40u, 700u}) {
    SCOPED_TRACE(records);
    ASSERT_TRUE(MakeSampleDatabase("s.db", records));
    const std::string before = ReadFile("s.db");
    const DatabaseStats s = Stats("s.db");
    EXPECT_EQ(ReadFile("s.db"), before);  // the dry run changed nothing
    EXPECT_EQ(s.blocks * 512ull, before.size());
    EXPECT_EQ(s.records, records);
    EXPECT_EQ(s.fields, 6u);
    EXPECT_EQ(s.layouts, 2u);
    EXPECT_EQ(s.links, 1u);
    EXPECT_EQ(std::accumulate(s.blocksPerLevel.begin(), s.blocksPerLevel.end(), 0u) + s.freeBlocks, s.blocks);
    EXPECT_EQ(s.unaccounted, 0u);
    EXPECT_LE(s.leafFillMin, s.leafFillMean);
    EXPECT_LE(s.leafFillMean, s.leafFillMax);
    EXPECT_LE(s.leafFillMax, 502u);
    // Entries and groups as the dump lists them.
    ASSERT_TRUE(DbOpen(kDb, "s.db"));
    std::string dump;
    DumpDatabase(FileOf(kDb), DumpFormat::kJsonl, dump);
    ReleaseFilePointer(kDb);
    std::uint64_t groups = 0, entries = 0;
    for (std::size_t at = 0; (at = dump.find("\"kind\":\"", at)) != std::string::npos; ++at)
      (dump.compare(at + 8, 5, "group") == 0 ? groups : entries)++;
    EXPECT_EQ(s.groups, groups);
    EXPECT_EQ(s.entries, entries);
    EXPECT_EQ(s.blocksAfterCompress, RealCompress("s.db"));
    EXPECT_EQ(Stats("s.db").CompressSaves(), 0);  // a packed file gains nothing more
  }
}

TEST_F(StatsTest, KnownRecordsAndIndexEntriesAndFreeBlocks) {
  // Two records; field 1 of record 1 yields two words, that of record 2 one:
  // three index entries once the file is indexed.
  MakeDatabase("k.db", {{1, "Name", 1}}, {{1, {{1, {"red fox"}}}}, {2, {{1, {"owl"}}}}});
  ASSERT_TRUE(DbOpen(kDb, "k.db"));
  for (const char* k : {"Red", "Fox"}) HbamPutKey(kDb, B({1, 1}) + IdKey(1) + B({3}) + k + IdKey(1));
  HbamPutKey(kDb, B({1, 1}) + IdKey(1) + B({3}) + "Owl" + IdKey(2));
  // Many records then removed: blocks go to the free list.
  for (std::uint64_t id = 10; id < 400; ++id) HbamPut(kDb, B({1, 5}) + IdKey(id) + IdKey(1), std::string(200, 'x'));
  for (std::uint64_t id = 10; id < 400; ++id) HbamDelete(kDb, B({1, 5}) + IdKey(id) + B({0}));
  ReleaseFilePointer(kDb);
  const DatabaseStats s = Stats("k.db");
  EXPECT_EQ(s.records, 2u);
  EXPECT_EQ(s.fields, 1u);
  EXPECT_EQ(s.indexEntries, 3u);
  EXPECT_GT(s.freeBlocks, 0u);
  EXPECT_EQ(std::accumulate(s.blocksPerLevel.begin(), s.blocksPerLevel.end(), 0u) + s.freeBlocks, s.blocks);
  EXPECT_GT(s.CompressSaves(), 0);
  EXPECT_EQ(s.blocksAfterCompress, RealCompress("k.db"));
}

TEST_F(StatsTest, DryRunWritesNothingAndCreatesNothing) {
  ASSERT_TRUE(MakeSampleDatabase("s.db", 50));
  const std::string before = ReadFile("s.db");
  {
    DryRunScope scope;
    ASSERT_TRUE(DbOpen(kDb, "s.db"));
    HbamPut(kDb, B({1, 0x20}), "changed");
    ReleaseFilePointer(kDb);  // flushed: into memory only
    EXPECT_FALSE(DbCreate(kDb, "new.db"));
  }
  EXPECT_EQ(ReadFile("s.db"), before);
  EXPECT_FALSE(std::filesystem::exists(Path("new.db")));
}

}  // namespace
}  // namespace export_test
