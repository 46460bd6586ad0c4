// Identifiers, the group counter and the skeleton of a new database.
#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"
#include "storage/object_ids.h"
#include "storage/dump.h"
#include "storage/pointer_ops.h"
#include "storage/btree.h"
#include "storage/verify.h"

namespace {

// These tests cover the counting of identifiers, first on bare strings and then through the
// counter kept in a file, and the content of a newly created database. The identifier text begins
// with the count of its number bytes, and the same form is used for path components. P builds such
// strings from byte lists, so zero bytes stay in the text, where a C string literal would end at
// the first one. The fixture resets the engine's state before each test.
std::string P(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

class DbMiscTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    ResetHbsubs();
  }
};

TEST_F(DbMiscTest, NextIdCountsAndGrowsAtTheLengthMarks) {
  // Identifiers as the text of their LString: number-byte count, then bytes.
  struct Case {
    // At a length mark the number grows by a byte and the lead bits change: 7F + 1 = 80 no longer
    // fits one byte and becomes 80 80, 3FFF + 1 = 4000 becomes C0 40 00, and 1FFFFF + 1 = 200000
    // becomes E0 20 00 00. Empty input counts as zero, so the first identifier is 1.
    std::string in, out;
  } cases[] = {
      {"", P({1, 0x01})},
      {P({1, 0x7F}), P({2, 0x80, 0x80})},
      {P({2, 0x80, 0xFF}), P({2, 0x81, 0x00})},
      {P({2, 0xBF, 0xFF}), P({3, 0xC0, 0x40, 0x00})},
      {P({3, 0xDF, 0xFF, 0xFF}), P({4, 0xE0, 0x20, 0x00, 0x00})},
      {P({1, 0x05}), P({1, 0x06})},
  };
  for (const Case& c : cases) {
    LString id = MakeLString(kMaxIdLength, c.in);
    NextId(kMaxIdLength, id);
    EXPECT_EQ(id.text, c.out);
  }
}

TEST_F(DbMiscTest, NextIdBeyondTheMaximumLengthIsAnInternalError) {
  LString id = MakeLString(kMaxIdLength, P({1, 0x7F}));
  // The successor 80 80 has two number bytes but takes three with its count byte, which exceeds
  // the limit of 2.
  EXPECT_THROW(NextId(2, id), ProgramEnd);
}

TEST_F(DbMiscTest, NewIdStartsAtOneAndReadsABareCounter) {
  ASSERT_TRUE(DbCreate(1, "ids.db"));
  LString id = MakeLString(kMaxIdLength);
  NewId(1, 5, id);
  EXPECT_EQ(id.text, P({1, 1}));
  LString counter = MakeLString(255);
  // The counter is the member with the one-byte key 00 and holds the last identifier given out,
  // count byte included.
  ASSERT_TRUE(HbamGet(1, P({1, 0}), 255, counter));
  EXPECT_EQ(counter.text, P({1, 1}));
  NewId(1, 5, id);
  EXPECT_EQ(id.text, P({1, 2}));

  // Read as a counted identifier, 05 would announce five bytes that do not follow; NewId takes it
  // as the number itself and continues with 6.
  HbamPut(1, P({1, 0}), P({5}));  // a counter stored as the bare number 5
  NewId(1, 5, id);
  EXPECT_EQ(id.text, P({1, 6}));
}

TEST_F(DbMiscTest, NewDatabaseHoldsTheSkeletonAndPassesTheChecks) {
  ASSERT_TRUE(DbCreateNew(1, "new.db"));
  ReleaseFilePointer(1);
  EXPECT_TRUE(VerifyDatabase("new.db").ok());
  ASSERT_TRUE(DbOpen(1, "new.db"));
  std::string out;
  DumpDatabase(FileOf(1), DumpFormat::kJsonl, out);
  const std::string sig = "4842414d313230354445433834";
  // The comparison is of the whole text, so a missing, extra or reordered member fails it. The
  // signature's key is empty, which differs from the one-byte key 00 in group 04.
  EXPECT_EQ(out,
            "{\"path\":[\"\"],\"kind\":\"entry\",\"value\":\"" + sig + "\"}\n"
            "{\"path\":[\"01\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"02\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"02\",\"01\"],\"kind\":\"entry\",\"value\":\"0101\"}\n"
            "{\"path\":[\"02\",\"02\"],\"kind\":\"entry\",\"value\":\"0101\"}\n"
            "{\"path\":[\"02\",\"05\"],\"kind\":\"entry\",\"value\":\"582e30\"}\n"
            "{\"path\":[\"02\",\"06\"],\"kind\":\"entry\",\"value\":\"30\"}\n"
            "{\"path\":[\"02\",\"09\"],\"kind\":\"entry\",\"value\":\"582e30\"}\n"
            "{\"path\":[\"03\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"03\",\"05\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"04\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"04\",\"00\"],\"kind\":\"entry\",\"value\":\"0101\"}\n"
            "{\"path\":[\"04\",\"05\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"04\",\"05\",\"01\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"04\",\"05\",\"01\",\"05\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"05\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"06\"],\"kind\":\"group\"}\n"
            "{\"path\":[\"06\",\"05\"],\"kind\":\"group\"}\n");
  // The top level walked with HbamNext: the signature, then groups 01..06.
  LString key = MakeLString(64), value = MakeLString(255);
  ASSERT_TRUE(HbamNext(1, key, 64, value, 255));
  EXPECT_EQ(key.text, P({0}));
  EXPECT_EQ(value.text, kSignature);
  // HbamNext stays on its level: after group 02 it returns 03, not the members of 02.
  for (std::uint8_t k = 1; k <= 6; ++k) {
    ASSERT_TRUE(HbamNext(1, key, 64, value, 255));
    EXPECT_EQ(key.text, P({1, k}));
    EXPECT_EQ(CurrentEntryState(1), kEntryGroupOpen);
  }
  EXPECT_FALSE(HbamNext(1, key, 64, value, 255));
}

}  // namespace
