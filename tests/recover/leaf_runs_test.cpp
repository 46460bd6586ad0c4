// The leaf walk with the replay's rules, the runs and their merge, and the
// tree builder that writes a file from entries in key order.
#include <string>
#include <utility>
#include <vector>

#include "recover/leaf_runs.h"
#include "recover_fixture.h"
#include "storage/block_cache.h"
#include "storage/entry_cursor.h"
#include "storage/tree_builder.h"
#include "storage/verify.h"

namespace recover_test {
namespace {

// A path as the walk names it, its components in hex joined by "/".
std::string PathText(std::string_view path) {
  std::string out;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t n = static_cast<std::uint8_t>(path[i]);
    if (!out.empty()) out += "/";
    out += Hex(path.substr(i + 1, n));
    i += 1 + n;
  }
  return out;
}

struct Seen {
  std::string path;
  bool opener = false;
  std::string value;
  bool prefix = false;
  std::uint16_t parentLength = 0;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> Events(const BlockData& block, LeafWalk& walk) {
  std::vector<Seen> out;
  StartLeafWalk(walk, block);
  LeafEvent e;
  while (NextLeafEvent(walk, e))
    out.push_back(Seen{PathText(e.path), e.opener, Hex(e.value), e.prefix, e.parentLength});
  return out;
}

class LeafRunsTest : public RecoverTest {
 protected:
  // The file of pointer fp, its index written, checked and walked.
  EntryMap SoundEntries(int fp, const std::string& name, std::uint16_t lastLeaf) {
    BlockFile& file = FileOf(fp);
    EXPECT_TRUE(CacheFlushAll());
    const std::uint32_t highest = HighestBlock(CacheGetBlock(file, kRootBlock).data);
    EXPECT_GT(highest, lastLeaf) << "index blocks above the leaves";
    EXPECT_TRUE(SetBlockCount(file, highest));
    ReleaseFilePointer(fp);
    const VerifyResult v = VerifyDatabase(name);
    EXPECT_TRUE(v.ok()) << name;
    EntryMap got = Walk(name);
    got.erase("");  // the signature
    return got;
  }
};

TEST_F(LeafRunsTest, PathsSortAGroupBeforeItsMembersAndKeyByKey) {
  const std::string a = P({1, 5});
  const std::string aInner = P({1, 5, 1, 0x0B});
  const std::string b = P({1, 6});
  const std::string longer = P({2, 5, 0});
  EXPECT_LT(ComparePaths(a, aInner), 0);
  EXPECT_LT(ComparePaths(aInner, b), 0);
  EXPECT_LT(ComparePaths(a, longer), 0) << "a key before the longer key it begins";
  EXPECT_LT(ComparePaths(aInner, longer), 0) << "members of [05] before the key [05 00]";
  EXPECT_EQ(ComparePaths(aInner, aInner), 0);
  EXPECT_EQ(LastKey(aInner), P({0x0B}));
  EXPECT_EQ(ParentPath(aInner), a);
}

// Pairs of paths that share long runs of bytes and then differ in a key
// byte, a length byte or their end (components cut short by the path's end
// among them): ComparePaths orders each pair as a comparison component by
// component, key by key, does.
TEST_F(LeafRunsTest, PathsThatShareTheirFirstBytesCompareAsComponentByComponent) {
  const auto byComponents = [](std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
      const std::size_t na = std::min<std::size_t>(static_cast<std::uint8_t>(a[i]), a.size() - i - 1);
      const std::size_t nb = std::min<std::size_t>(static_cast<std::uint8_t>(b[j]), b.size() - j - 1);
      const int c = CompareKeys(a.substr(i + 1, na), b.substr(j + 1, nb));
      if (c != 0) return c;
      i += 1 + na;
      j += 1 + nb;
    }
    return i < a.size() ? 1 : (j < b.size() ? -1 : 0);
  };
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t below) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % below;
  };
  int orders[3] = {0, 0, 0};
  for (int round = 0; round < 20000; ++round) {
    std::string a;
    const int components = 1 + static_cast<int>(next(6));
    for (int c = 0; c < components; ++c) {
      const std::size_t length = next(4) == 0 ? next(64) : 1 + next(12);
      a.push_back(static_cast<char>(length));
      for (std::size_t k = 0; k < length; ++k) a.push_back(static_cast<char>("ab\x00\xFF"[next(4)]));
    }
    std::string b = a;
    switch (next(5)) {
      case 0: b[next(static_cast<std::uint32_t>(b.size()))] ^= static_cast<char>(1 + next(255)); break;
      case 1: b.resize(next(static_cast<std::uint32_t>(b.size()) + 1)); break;
      case 2: b.push_back(static_cast<char>(next(3))); b.push_back('a'); break;
      case 3: a.resize(next(static_cast<std::uint32_t>(a.size()) + 1)); break;
      default: break;
    }
    const int want = byComponents(a, b);
    const int got = ComparePaths(a, b);
    ASSERT_EQ((got > 0) - (got < 0), want) << Hex(a) << " against " << Hex(b);
    const int back = ComparePaths(b, a);
    ASSERT_EQ((back < 0) - (back > 0), want) << Hex(b) << " against " << Hex(a);
    ++orders[want + 1];
  }
  EXPECT_GT(orders[0], 1000);
  EXPECT_GT(orders[1], 1000);
  EXPECT_GT(orders[2], 1000);
}

// Each leaf walked from position 1: the context prefix's openers are events
// marked as such; the root's [01] and the empty key give none; the walk
// stops at an entry past the block's end, a closer below the root or
// nesting past the limit.
TEST_F(LeafRunsTest, TheWalkFollowsTheReplaysRules) {
  std::string tooDeep;
  for (int i = 0; i < kMaxLeafDepth; ++i) tooDeep += "\xC1\x10";
  const struct {
    const char* what;
    BlockData block;
    std::vector<Seen> events;
    LeafStop stop;
    std::uint32_t indexEntries;
  } cases[] = {
      {"a prefix, its member, a closer, a root member",
       Leaf("\xC1\x05" "\x4B\x01" "a" "\xC0" "\x4C\x01" "b", 3),
       {{"05", true, "", true, 0}, {"05/0b", false, "61", false, 2}, {"0c", false, "62", false, 0}},
       LeafStop::End, 0},
      {"the old index and the empty key left out",
       Leaf(P({0xC1, 0x01, 0x41, 0x01, 'x', 0x81, 0x07, 0xC0, 0x00, 0x02, 'h', 'i', 0x4B, 0x01, 'a'})),
       {{"0b", false, "61", false, 0}}, LeafStop::End, 2},
      {"the old index nested, with every kind of entry, then a root member",
       Leaf(P({0xC1, 0x01, 0xC2, 'a', 'b', 0x02, 'k', '1', 0x01, 'v', 0x41, 0x00, 0x83, 'x', 'y', 'z', 0xC0,
               0x00, 0x00, 0xC0, 0x4B, 0x01, 'a'})),
       {{"0b", false, "61", false, 0}}, LeafStop::End, 4},
      {"the block ends inside the old index", Leaf(P({0xC1, 0x01, 0x81, 'z'})), {}, LeafStop::End, 1},
      {"an old index entry's key past the end", Leaf(P({0xC1, 0x01, 0x45, 0x01, 'q', 0x05, 'a', 'b'})), {},
       LeafStop::CutShort, 1},
      {"an old index entry without its length byte", Leaf(P({0xC1, 0x01, 0x02, 'a', 'b'})), {}, LeafStop::CutShort,
       0},
      {"an old index entry's value past the end", Leaf(P({0xC1, 0x01, 0x81, 'z', 0x41, 0x03, 'a'})), {},
       LeafStop::CutShort, 1},
      {"an entry past the end", Leaf("\x4B\x01" "a" "\x4C\x05" "ab"), {{"0b", false, "61", false, 0}},
       LeafStop::CutShort, 0},
      {"a closer below the root", Leaf("\x4B\x01" "a" "\xC0" "\x4C\x01" "b"), {{"0b", false, "61", false, 0}},
       LeafStop::CutShort, 0},
      {"nesting past the limit", Leaf(tooDeep + "\x41\x01" "z"), {}, LeafStop::TooDeep, 0},
  };
  for (const auto& c : cases) {
    LeafWalk walk;
    std::vector<Seen> got = Events(c.block, walk);
    if (c.stop == LeafStop::TooDeep) {
      ASSERT_EQ(got.size(), static_cast<std::size_t>(kMaxLeafDepth - 1)) << c.what;
      got.clear();
    }
    EXPECT_EQ(got, c.events) << c.what;
    EXPECT_EQ(walk.stop, c.stop) << c.what;
    EXPECT_EQ(walk.indexEntries, c.indexEntries) << c.what;
  }
}

// Five leaves, two of them out of order and one beginning inside a group:
// the merge gives every event by (path, block, position); a block that
// changed after the scan gives nothing and is counted.
TEST_F(LeafRunsTest, TheMergeOrdersByPathThenBlockAndDropsAChangedBlock) {
  const std::vector<BlockData> blocks = {
      Leaf("\x4C\x01" "b" "\x4E\x01" "d"),
      Leaf("\x4B\x01" "a" "\x4C\x01" "x" "\x4D\x01" "c"),
      Leaf("\x4F\x01" "e" "\x4A\x01" "z"),
      Leaf("\xC1\x05" "\x4B\x01" "q" "\xC0", 3),
      // A plain entry after the group of its own key: its path sorts before
      // the group's member met just before.
      Leaf("\xC1\x07" "\x41\x01" "x" "\xC0" "\x47\x01" "y"),
  };
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "block 2 changed" : "as scanned");
    WriteFile("in.db", Bytes(blocks));
    BlockFile file;
    ASSERT_TRUE(OpenBlockFile(file, "in.db"));
    LeafRuns runs;
    LeafWalk walk;
    for (std::uint16_t n = 1; n <= blocks.size(); ++n) {
      BlockData d{};
      ASSERT_TRUE(ReadBlock(file, n, d));
      BeginLeafRuns(runs, n, BlockHash(d));
      StartLeafWalk(walk, d);
      LeafEvent e;
      while (NextLeafEvent(walk, e)) AddLeafEvent(runs, e);
      EndLeafRuns(runs);
    }
    if (changed) {
      std::string bytes = Bytes(blocks);
      BlockAt(bytes, 2) = Leaf("\x4B\x01" "A" "\x4C\x01" "X" "\x4D\x01" "C");
      WriteFile("in.db", bytes);
    }
    StartMerge(runs, file);
    std::vector<std::pair<std::string, std::uint16_t>> got;
    LeafEvent e;
    std::uint16_t block = 0;
    while (NextMergedEvent(runs, e, block)) got.emplace_back(PathText(e.path) + "=" + Hex(e.value), block);
    CloseBlockFile(file);
    std::vector<std::pair<std::string, std::uint16_t>> expected = {
        {"05=", 4}, {"05/0b=71", 4}, {"07=", 5}, {"07=79", 5}, {"07/01=78", 5}, {"0a=7a", 3}, {"0b=61", 2}, {"0c=62", 1},
        {"0c=78", 2}, {"0d=63", 2}, {"0e=64", 1}, {"0f=65", 3}};
    if (changed) std::erase_if(expected, [](const auto& p) { return p.second == 2; });
    EXPECT_EQ(got, expected);
    EXPECT_EQ(runs.rereadFailures, changed ? 1u : 0u);
  }
}

void NoRoom(void*, TreeGrowFailure) { throw std::runtime_error("the file could not grow"); }

// Groups of plain entries, some nested, keys and values short and long,
// given to `sink` (the signature first); `expected` gets every path but the
// signature's.
void FeedSample(const EntrySink& sink, EntryMap& expected) {
  SinkPlain(sink, {}, kSignature);
  for (int g = 0x10; g < 0x14; ++g) {
    const std::string gk(1, static_cast<char>(g));
    SinkOpener(sink, gk);
    expected[Hex(gk)] = kGroupMark;
    for (int i = 0; i < 700; ++i) {
      std::string key = P({0x30 + i / 256, i % 256});
      if (i % 7 == 0) key += std::string(40, 'k');
      const std::string value(static_cast<std::size_t>((i * 37) % 120), static_cast<char>('a' + i % 26));
      if (i % 100 == 50) {
        SinkOpener(sink, key);
        expected[Hex(gk) + "/" + Hex(key)] = kGroupMark;
        for (int j = 1; j <= 30; ++j) {
          const std::string inner(1, static_cast<char>(j));
          SinkPlain(sink, inner, value);
          expected[Hex(gk) + "/" + Hex(key) + "/" + Hex(inner)] = Hex(value);
        }
        SinkCloser(sink);
      } else {
        SinkPlain(sink, key, value);
        expected[Hex(gk) + "/" + Hex(key)] = Hex(value);
      }
    }
    SinkCloser(sink);
  }
}

// Passes the first `limit` calls on to the builder's sink and drops the
// rest; notes, per leaf the builder begins, how many calls came before it.
struct CountingSink {
  TreeBuilder* builder = nullptr;
  std::size_t limit = SIZE_MAX;
  std::size_t calls = 0;
  std::vector<std::pair<std::uint16_t, std::size_t>> leafStarts;  // block, calls before it

  template <typename Call>
  void Pass(Call call) {
    if (calls >= limit) return;
    const std::uint16_t before = builder->block;
    call(TreeSink(*builder));
    if (builder->block != before) leafStarts.emplace_back(builder->block, calls);
    ++calls;
  }
  static void Opener(void* c, std::string_view key) {
    static_cast<CountingSink*>(c)->Pass([&](const EntrySink& s) { SinkOpener(s, key); });
  }
  static void Plain(void* c, std::string_view key, std::string_view value) {
    static_cast<CountingSink*>(c)->Pass([&](const EntrySink& s) { SinkPlain(s, key, value); });
  }
  static void Closer(void* c) {
    static_cast<CountingSink*>(c)->Pass([&](const EntrySink& s) { SinkCloser(s); });
  }
  EntrySink Sink() { return EntrySink{&Opener, &Plain, &Closer, this}; }
};

// Groups spanning many leaves, nested, with values of every size and keys
// short and long: the file built from them is sound, has an index above
// its leaves, and holds exactly the entries given.
TEST_F(LeafRunsTest, TheTreeBuilderWritesASoundFileOfWhatItIsGiven) {
  ASSERT_TRUE(DbCreateNew(1, "t.db"));
  TreeBuilder builder;
  BeginTree(builder, FileOf(1), &NoRoom, nullptr);
  EntryMap expected;
  FeedSample(TreeSink(builder), expected);
  const std::uint16_t lastLeaf = FinishTree(builder);
  ASSERT_GT(lastLeaf, 200);
  EXPECT_EQ(SoundEntries(1, "t.db", lastLeaf), expected);
}

// The same stream built again, its beginning entry by entry and the rest
// as whole leaves of the first file, from a leaf at the top of a group, one
// inside a nested group and the very last: each file is sound and holds
// the same entries. A first leaf whose prefix is not the builder's is
// refused with nothing done; an entry after a whole leaf, and a closing
// leaf that does not end with an end byte, are internal errors.
TEST_F(LeafRunsTest, TheTreeBuilderTakesTheRestOfAStreamAsWholeLeaves) {
  ASSERT_TRUE(DbCreateNew(1, "a.db"));
  TreeBuilder first;
  BeginTree(first, FileOf(1), &NoRoom, nullptr);
  CountingSink counting;
  counting.builder = &first;
  EntryMap expected;
  FeedSample(counting.Sink(), expected);
  const std::uint16_t lastLeaf = FinishTree(first);
  ASSERT_TRUE(CacheFlushAll());
  std::vector<BlockData> leaves(lastLeaf + 1u);
  for (std::uint32_t b = kFirstLeafBlock; b <= lastLeaf; ++b)
    leaves[b] = CacheGetBlock(FileOf(1), static_cast<std::uint16_t>(b)).data;
  // A leaf that begins at depth 1 (its prefix one opener), one whose prefix
  // holds two openers, and the last leaf.
  std::size_t top = 0, nested = 0;
  for (std::size_t i = 0; i < counting.leafStarts.size(); ++i) {
    const BlockData& d = leaves[counting.leafStarts[i].first];
    if (top == 0 && BlockFirst(d) == 3) top = i;
    if (nested == 0 && BlockFirst(d) > 3 + 3) nested = i;
  }
  ASSERT_NE(top, 0u);
  ASSERT_NE(nested, 0u);
  const std::size_t cases[] = {top, nested, counting.leafStarts.size() - 1};
  int n = 0;
  for (const std::size_t at : cases) {
    const std::string name = "b" + std::to_string(n++) + ".db";
    SCOPED_TRACE(name);
    ASSERT_TRUE(DbCreateNew(2, name));
    TreeBuilder second;
    BeginTree(second, FileOf(2), &NoRoom, nullptr);
    CountingSink part;
    part.builder = &second;
    part.limit = counting.leafStarts[at].second;
    EntryMap ignored;
    FeedSample(part.Sink(), ignored);
    const std::uint16_t from = counting.leafStarts[at].first;
    BlockData wrong = leaves[from];
    EntryByte(wrong, 1) ^= 0x01;  // the prefix's first opener changed
    const std::uint16_t blockBefore = second.block;
    EXPECT_FALSE(AppendWholeLeaf(second, wrong, from == lastLeaf));
    EXPECT_EQ(second.block, blockBefore);
    EXPECT_FALSE(second.wholeLeaves);
    for (std::uint32_t b = from; b <= lastLeaf; ++b)
      ASSERT_TRUE(AppendWholeLeaf(second, leaves[b], b == lastLeaf));
    EXPECT_TRUE(second.closed);
    EXPECT_THROW(SinkPlain(TreeSink(second), "z", "v"), ProgramEnd);
    const std::uint16_t secondLast = FinishTree(second);
    EXPECT_EQ(SoundEntries(2, name, secondLast), expected);
  }
  // A closing leaf must end the top group.
  ASSERT_TRUE(DbCreateNew(2, "c.db"));
  TreeBuilder third;
  BeginTree(third, FileOf(2), &NoRoom, nullptr);
  CountingSink part;
  part.builder = &third;
  part.limit = counting.leafStarts[top].second;
  EntryMap ignored;
  FeedSample(part.Sink(), ignored);
  EXPECT_THROW(AppendWholeLeaf(third, leaves[counting.leafStarts[top].first], true), ProgramEnd);
}

}  // namespace
}  // namespace recover_test
