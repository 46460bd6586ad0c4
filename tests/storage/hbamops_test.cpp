// File pointer operations on new and grown files: put, get, delete, next,
// prev, inner groups, and the bytes they leave in the leaf stream.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "storage/entries.h"
#include "storage/hbamops.h"
#include "storage/hbsubs.h"

namespace {

std::string P(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

class HbamOpsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ResetHbsubs();
    ASSERT_TRUE(DbCreate(1, "t.db"));
  }
  // Entry bytes of a block from position 1 to its last position.
  static std::string Entries(std::uint16_t block) {
    const BlockData& d = CacheGetBlock(FileOf(1), block).data;
    return std::string(reinterpret_cast<const char*>(d.data() + EntryOffset(1)), BlockLast(d));
  }
};

TEST_F(HbamOpsTest, PutOfAnEntryInsideANewGroupGivesTheExampleBytes) {
  HbamPut(1, P({1, 4, 0}), "");
  HbamPut(1, P({1, 4, 1, 7}), "\x33");
  std::string leaf = Entries(2);
  EXPECT_EQ(leaf.substr(15), P({0xC1, 0x04, 0x47, 0x01, 0x33, 0xC0, 0xC0}));
  LString v = MakeLString(255);
  ASSERT_TRUE(HbamGet(1, P({1, 4, 1, 7}), 255, v));
  EXPECT_EQ(v.text, "\x33");
  ASSERT_TRUE(HbamGet(1, P({1, 4, 0}), 255, v));
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(CurrentEntryState(1), kEntryGroupOpen);
}

}  // namespace
