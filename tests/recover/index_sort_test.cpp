// The triples of the field indexes come back in the order of the indexes
// whether they stayed in memory or were merged from spilled runs: field,
// then key bytes (unsigned, a prefix first) with every tie of the first 8
// bytes, then the order of adding; each says whether it begins a new key and
// whether it repeats the record before. A triple the contract rules out is
// refused.
#include "recover/recover_fixture.h"

#include <tuple>

#include "recover/index_sort.h"

namespace recover_test {
namespace {

struct Added {
  std::uint32_t field;
  std::string key;
  std::string record;
};

// Records in ascending order, each with a few triples whose keys are alike
// in their first bytes: bytes from a small alphabet holding 0x00 and bytes
// above 0x7F, lengths around 8 and some up to 63, the same key in other
// fields, and now and then the triple before once more (a record that
// yields a key twice).
std::vector<Added> MakeTriples(unsigned seed, int records) {
  std::mt19937 rng(seed);
  const char alphabet[] = {'\x00', '\x01', 'A', 'B', '\x7F', '\x80', '\xFF'};
  auto key = [&] {
    std::size_t length = 1 + rng() % 12;
    if (rng() % 10 == 0) length = 56 + rng() % 8;
    std::string k = rng() % 3 == 0 ? std::string("ABCDEFGH").substr(0, std::min<std::size_t>(length, 8)) : "";
    while (k.size() < length) k.push_back(alphabet[rng() % std::size(alphabet)]);
    return k;
  };
  std::vector<Added> out;
  for (int r = 1; r <= records; ++r) {
    // Ids of one to three bytes, ascending as keys.
    std::string id;
    if (r < 0x80) id = P({r});
    else if (r < 0x4000) id = P({0x80 | (r >> 8), r & 0xFF});
    else id = P({0xC0 | (r >> 16), (r >> 8) & 0xFF, r & 0xFF});
    const int n = static_cast<int>(rng() % 7);
    for (int i = 0; i < n; ++i) {
      if (!out.empty() && out.back().record == id && rng() % 4 == 0) {
        out.push_back(out.back());
        continue;
      }
      out.push_back(Added{static_cast<std::uint32_t>(rng() % 4), key(), id});
    }
  }
  return out;
}

class IndexSortTest : public RecoverTest {
 protected:
  IndexSpill Spill(std::size_t limit) const {
    IndexSpill spill;
    spill.directory = dir_.string();
    spill.memoryLimit = limit;
    return spill;
  }
};

// The order expected of `added`: field, key bytes unsigned, then the order
// of adding.
std::vector<std::size_t> ExpectedOrder(const std::vector<Added>& added) {
  std::vector<std::size_t> expected(added.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  auto unsignedLess = [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
  };
  std::stable_sort(expected.begin(), expected.end(), [&](std::size_t a, std::size_t b) {
    if (added[a].field != added[b].field) return added[a].field < added[b].field;
    return unsignedLess(added[a].key, added[b].key);
  });
  return expected;
}

// Every triple of `added` comes back from t (finished) in the order
// expected, with its new-key and repeat marks, and then nothing.
void ExpectGivenInOrder(IndexTriples& t, const std::vector<Added>& added, const std::vector<std::size_t>& expected) {
  IndexTriple got;
  std::size_t i = 0;
  for (; NextTriple(t, got); ++i) {
    ASSERT_LT(i, expected.size());
    const Added& want = added[expected[i]];
    ASSERT_EQ(std::tie(got.field, got.key, got.record),
              std::tie(want.field, std::as_const(want.key), std::as_const(want.record)))
        << "triple " << i;
    const Added* before = i == 0 ? nullptr : &added[expected[i - 1]];
    const bool newKey = before == nullptr || before->field != want.field || before->key != want.key;
    EXPECT_EQ(got.newKey, newKey) << "triple " << i;
    EXPECT_EQ(got.repeat, !newKey && before->record == want.record) << "triple " << i;
  }
  EXPECT_EQ(i, expected.size());
  EXPECT_FALSE(NextTriple(t, got));
}

TEST_F(IndexSortTest, InKeyOrderFromMemoryAndFromSpilledRuns) {
  const std::vector<Added> added = MakeTriples(7, 3000);
  ASSERT_GT(added.size(), 8000u);
  const std::vector<std::size_t> expected = ExpectedOrder(added);
  struct Case {
    std::size_t limit;
    bool spills;
  };
  for (const Case c : {Case{std::size_t{64} << 20, false}, Case{std::size_t{64} << 10, true}, Case{1024, true}}) {
    SCOPED_TRACE(c.limit);
    IndexTriples t = MakeIndexTriples(Spill(c.limit));
    for (const Added& a : added) AddTriple(t, a.field, a.key, a.record);
    FinishTriples(t);
    EXPECT_EQ(t.runs.empty(), !c.spills);
    if (c.spills) {
      EXPECT_GT(t.runs.size(), 1u);
    }
    EXPECT_EQ(t.added, added.size());
    ExpectGivenInOrder(t, added, expected);
  }
}

// The triples added in contiguous pieces, each to an IndexTriples of its
// own (cut anywhere, also between a record's triples and between a triple
// and its repeat), each piece spilled whole: their runs taken over in the
// order of the pieces, as they are or first merged a few pieces at a time,
// come back exactly as from one IndexTriples.
TEST_F(IndexSortTest, RunsOfPiecesTakenOverOrMergedInOrder) {
  const std::vector<Added> added = MakeTriples(11, 2000);
  const std::vector<std::size_t> expected = ExpectedOrder(added);
  constexpr std::size_t kPieces = 7;
  struct Case {
    std::size_t limit;      // of each piece
    std::size_t mergeBy;    // pieces merged into one run; 0: none
  };
  for (const Case c : {Case{std::size_t{1} << 20, 0}, Case{4096, 0}, Case{4096, 2}, Case{1024, 3}, Case{4096, kPieces}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " bytes, merged by " + std::to_string(c.mergeBy));
    std::vector<IndexTriples> pieces;
    std::vector<std::vector<SpillRun>> runs(kPieces);
    for (std::size_t p = 0; p < kPieces; ++p) {
      pieces.push_back(MakeIndexTriples(Spill(c.limit)));
      // Uneven pieces: the first cut early, the others at sevenths.
      const std::size_t from = p == 0 ? 0 : p * added.size() / kPieces - 3;
      const std::size_t to = p + 1 == kPieces ? added.size() : (p + 1) * added.size() / kPieces - 3;
      for (std::size_t i = from; i < to; ++i) AddTriple(pieces[p], added[i].field, added[i].key, added[i].record);
      SpillPart(pieces[p]);
      runs[p] = pieces[p].runs;
      ASSERT_FALSE(runs[p].empty());
    }
    IndexTriples all = MakeIndexTriples(Spill(std::size_t{1} << 20));
    for (std::size_t p = 0; p < kPieces;) {
      if (c.mergeBy == 0) {
        TakeRuns(all, pieces[p], runs[p], false);
        ++p;
        continue;
      }
      std::vector<SpillRun> group;
      const std::size_t end = std::min(kPieces, p + c.mergeBy);
      for (; p < end; ++p) group.insert(group.end(), runs[p].begin(), runs[p].end());
      // Written into the spill file of the last piece of the group.
      const SpillRun merged = MergeRuns(pieces[end - 1], group, 64 << 10);
      EXPECT_GT(merged.size, 0u);
      TakeRuns(all, pieces[end - 1], {merged}, false);
    }
    for (IndexTriples& piece : pieces) TakeRuns(all, piece, {}, true);
    if (c.mergeBy != 0) {
      EXPECT_EQ(all.runs.size(), (kPieces + c.mergeBy - 1) / c.mergeBy);
    }
    pieces.clear();  // the runs stay readable: their files were taken
    FinishTriples(all);
    EXPECT_EQ(all.added, added.size());
    ExpectGivenInOrder(all, added, expected);
  }
}

// Nothing added: nothing given, with or without a spill file.
TEST_F(IndexSortTest, NoTriples) {
  IndexTriples t = MakeIndexTriples(Spill(1024));
  FinishTriples(t);
  IndexTriple got;
  EXPECT_FALSE(NextTriple(t, got));
  EXPECT_TRUE(t.runs.empty());
}

TEST_F(IndexSortTest, ATripleTheContractRulesOutIsRefused) {
  const std::string tooLong(64, 'k');
  const std::string fine = "k";
  struct Case {
    const char* what;
    std::string_view key;
    std::string_view record;
  };
  const Case cases[] = {{"empty key", {}, "r"}, {"key of 64 bytes", tooLong, "r"}, {"record of 64 bytes", fine, tooLong}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    IndexTriples t = MakeIndexTriples(Spill(1024));
    EXPECT_THROW(AddTriple(t, 0, c.key, c.record), ProgramEnd);
  }
  IndexTriples t = MakeIndexTriples(Spill(1024));
  AddTriple(t, 0, std::string(63, 'k'), std::string(63, 'r'));
  FinishTriples(t);
  EXPECT_THROW(AddTriple(t, 0, fine, "r"), ProgramEnd);
  IndexTriple got;
  ASSERT_TRUE(NextTriple(t, got));
  EXPECT_EQ(got.key, std::string(63, 'k'));
  EXPECT_EQ(got.record, std::string(63, 'r'));
}

}  // namespace
}  // namespace recover_test
