// The engine's randomized test against its model (storage/model.h) with
// Compress between batches: after each Compress the file is checked and
// dumped again, and the batches after it go on with the rebuilt index.
// Keys include those that meet separators (00 in groups that open leaves,
// keys from FF FF on in groups that close them), over files of five levels
// (four of them index levels).
#include "compress/compress.h"
#include "storage/model.h"

namespace {

class CompressModelTest : public model_test::ModelTest {
 protected:
  bool BetweenBatches(int /*batch*/) override {
    // File pointer 1 owns the file, as Compress requires; it is released.
    const CompressStats stats = CompressOpenFile(1);
    EXPECT_GT(stats.leaves, 0u);
    EXPECT_TRUE(DbOpen(1, "m.db"));
    ++compressed_;
    return true;
  }
  int compressed_ = 0;
};

TEST_F(CompressModelTest, KeysThatMeetSeparatorsOverFourLevels) {
  Run({31, 8, 2500, 24, 40, 30, 62, 12, 14, 6, 10, 25, 20});
  EXPECT_EQ(compressed_, 8);
  EXPECT_GE(levels_, 4u);  // four index levels above the leaves
  const Meetings m = CountMeetings();
  EXPECT_GT(m.openers, 0u);
  EXPECT_GT(m.ends, 0u);
}

TEST_F(CompressModelTest, KeysThatMeetSeparatorsInGroupsThatOpenLeaves) {
  Meetings met;
  for (std::uint32_t seed : {32u, 33u, 34u}) {
    SCOPED_TRACE(seed);
    Run({seed, 10, 800, 16, 20, 10, 40, 20, 20, 12, 40, 45, 25});
    if (HasFailure()) return;
    const Meetings m = CountMeetings();
    met.openers += m.openers;
    met.ends += m.ends;
    ReleaseFilePointer(1);
  }
  EXPECT_GT(met.openers, 0u);
  EXPECT_GT(met.ends, 0u);
}

}  // namespace
