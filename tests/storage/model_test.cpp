// The engine against its in-memory model (model.h): short keys in a small
// cache, long keys and values over three index levels, and the keys that
// meet separators (00, FF FF and above, 63 x FF) in groups that open and
// close leaves, with the leaf chain packed in place between batches.
#include "model.h"

namespace {

using model_test::ModelTest;

TEST_F(ModelTest, ShortKeysSmallValuesSmallCache) {
  for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    Run({seed, 12, 600, seed == 4 ? kMinCacheBuffers : 16, 5, 5, 45, 10, 15, 18, 50, 50});
    if (HasFailure()) return;
    ReleaseFilePointer(1);
  }
}

TEST_F(ModelTest, LongKeysAndValuesGrowThreeIndexLevels) {
  Run({7, 10, 2200, 24, 35, 30, 76, 3, 6, 10, 5, 15});
  EXPECT_GE(levels_, 3u);
  EXPECT_GE(blocks_, 2000u);
}

// Packing merges leaves in place: their separators go, and a leaf that
// begins with an opener or an end byte may follow a different block.
class PackingModelTest : public ModelTest {
 protected:
  bool BetweenBatches(int batch) override {
    if (batch % 2 == 0) return false;
    PackLeafChain(FileOf(1));
    HbamFlush();
    return true;
  }
};

TEST_F(PackingModelTest, KeysThatMeetSeparatorsInGroupsThatOpenLeaves) {
  Meetings met;
  for (std::uint32_t seed : {11u, 12u, 13u}) {
    SCOPED_TRACE(seed);
    // Many group puts, so that groups open and close leaves; a quarter of the
    // new keys are 00, FF FF, above FF FF or 63 x FF.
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

TEST_F(PackingModelTest, KeysThatMeetSeparatorsOverFourLevels) {
  Run({21, 8, 2500, 24, 40, 30, 62, 12, 14, 6, 10, 25, 20});
  EXPECT_GE(levels_, 4u);  // four index levels above the leaves
  const Meetings m = CountMeetings();
  EXPECT_GT(m.openers, 0u);
  EXPECT_GT(m.ends, 0u);
}

}  // namespace
