// The field indexes and the record count, built from the records.
#include "recover/recover_fixture.h"

#include "storage/verify.h"

namespace recover_test {
namespace {

EntryMap IndexPart(const EntryMap& all) {
  EntryMap out;
  for (const auto& [path, value] : all)
    if (path == "01" || path.rfind("01/", 0) == 0 || path == "02/04") out[path] = value;
  return out;
}

// objects.db was indexed by an independent writer of the format: indexing its
// records again must give the same [01] and [02]/[04], byte for byte.
TEST_F(RecoverTest, RebuiltIndexesMatchTheIndependentWriter) {
  CopyTestData("objects.db", "objects.db");
  const EntryMap before = IndexPart(Walk("objects.db"));
  ASSERT_GT(before.size(), 3000u);
  ASSERT_TRUE(DbOpen(1, "objects.db"));
  // Start from an empty index so that nothing of the old one can survive.
  HbamPutKey(1, P({1, 1, 0}));
  HbamPut(1, P({1, 2, 1, 4}), "x");
  EXPECT_EQ(IndexRecords(1), 300u);
  HbamFlush();
  ReleaseFilePointer(1);
  EXPECT_EQ(IndexPart(Walk("objects.db")), before);
  EXPECT_TRUE(VerifyDatabase("objects.db").ok());
}

TEST_F(RecoverTest, RepeatedValuesReadAsOneStream) {
  ASSERT_TRUE(DbCreateNew(1, "r.db"));
  HbamPut(1, P({1, 3, 1, 5, 1, 1, 1, 2}), P({1}));        // field 01: text
  HbamPut(1, P({1, 3, 1, 5, 1, 2, 1, 2}), P({2}));        // field 02: number
  HbamPut(1, P({1, 5, 1, 7, 1, 1, 2, 0, 1}), "ab");       // record 07: "ab" + "cd"
  HbamPut(1, P({1, 5, 1, 7, 1, 1, 2, 0, 2}), "cd");
  HbamPut(1, P({1, 5, 1, 7, 1, 2}), "10...20");
  HbamPut(1, P({1, 5, 1, 9, 1, 2}), "abc");               // record 09: no number
  EXPECT_EQ(IndexRecords(1), 2u);
  HbamFlush();
  ReleaseFilePointer(1);
  const EntryMap expected = {
      {"01", kGroupMark},
      {"01/01", kGroupMark},
      {"01/01/" + Hex("Abcd"), kGroupMark},
      {"01/01/" + Hex("Abcd") + "/07", ""},
      {"01/02", kGroupMark},
      {"01/02/8221", kGroupMark},
      {"01/02/8221/07", ""},
      {"01/02/8231", kGroupMark},
      {"01/02/8231/07", ""},
      {"02/04", "0002000000"},
  };
  EXPECT_EQ(IndexPart(Walk("r.db")), expected);
}

}  // namespace
}  // namespace recover_test
