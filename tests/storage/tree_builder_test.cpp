// The tree builder writing into a file that holds a tree already: its new
// leaves from the file's spare blocks first and then past its blocks in
// use, the stream ended by linking to a leaf of the file that goes on, the
// holes that spares left over make closed by moving the highest leaves, and
// the index built again over the whole chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "storage/dump.h"
#include "storage/object_ids.h"
#include "storage/entry_sink.h"
#include "storage/tree_builder.h"
#include "storage/verify.h"

namespace {

void NoRoom(void*, TreeGrowFailure) { throw std::runtime_error("the file could not grow"); }

// A stream of groups of plain entries (the signature first); with `extra`
// > 0 a group [05] of that many entries comes right after the signature.
// Passes only the first `limit` sink calls on (the extra group's not
// counted), and notes the builder's block after each call it passes.
struct Stream {
  TreeBuilder* builder = nullptr;
  std::size_t limit = SIZE_MAX;
  std::size_t calls = 0;
  std::vector<std::uint16_t> blockAfter;  // per counted call

  void Count() {
    blockAfter.push_back(builder->block);
    ++calls;
  }
  void Feed(int extra) {
    const EntrySink sink = TreeSink(*builder);
    SinkPlain(sink, {}, kSignature);
    Count();
    if (extra > 0) {
      SinkOpener(sink, "\x05");
      for (int i = 0; i < extra; ++i)
        SinkPlain(sink, std::string{static_cast<char>(0x20 + i / 200), static_cast<char>(i % 200)},
                  std::string(90, static_cast<char>('a' + i % 26)));
      SinkCloser(sink);
    }
    for (int g = 0x10; g < 0x13; ++g) {
      if (calls >= limit) return;
      SinkOpener(sink, std::string(1, static_cast<char>(g)));
      Count();
      for (int i = 0; i < 600; ++i) {
        if (calls >= limit) return;
        const std::string key{static_cast<char>(0x30 + i / 256), static_cast<char>(i % 256)};
        SinkPlain(sink, key, std::string(static_cast<std::size_t>((i * 37) % 120), static_cast<char>('k' + i % 9)));
        Count();
      }
      if (calls >= limit) return;
      SinkCloser(sink);
      Count();
    }
  }
};

class TreeBuilderTest : public EngineTest {
 protected:
  // The file of pointer `fp` flushed, cut to its highest block and checked;
  // its dump. `figures` gets the checker's.
  std::string SoundDump(int fp, const std::string& name, VerifyResult& figures) {
    BlockFile& file = FileOf(fp);
    EXPECT_TRUE(CacheFlushAll());
    const std::uint32_t highest = HighestBlock(CacheGetBlock(file, kRootBlock).data);
    EXPECT_TRUE(SetBlockCount(file, highest));
    std::string dump;
    DumpDatabase(file, DumpFormat::kJsonl, dump);
    ReleaseFilePointer(fp);
    figures = VerifyDatabase(name);
    EXPECT_TRUE(figures.ok()) << name << ": " << (figures.problems.empty() ? "" : figures.problems.front());
    return dump;
  }
};

// The start of a file's stream written again with a group [05] put in
// front (large: more leaves than spares; none: as many leaves as before,
// so the old index blocks are left over), the rest of the file's leaves
// kept where they are. The new leaves take the spares in the order given,
// then the numbers after the file's highest block; the file ends sound,
// without free blocks, and holds what a fresh build of the whole stream
// holds.
TEST_F(TreeBuilderTest, ASpliceTakesTheSparesFirstAndEndsInTheLeavesThatGoOn) {
  struct Case {
    const char* what;
    int extra;
  };
  const Case cases[] = {{"more leaves than spares", 1500}, {"spares left over", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole stream once, for its leaves and the calls before each.
    ASSERT_TRUE(DbCreateNew(1, "t.db"));
    TreeBuilder first;
    BeginTree(first, FileOf(1), &NoRoom, nullptr);
    Stream whole;
    whole.builder = &first;
    whole.Feed(0);
    const std::uint16_t lastLeaf = FinishTree(first);
    const std::uint16_t highest = HighestBlock(CacheGetBlock(FileOf(1), kRootBlock).data);
    ASSERT_GT(lastLeaf, 20);
    ASSERT_GT(highest, lastLeaf + 1) << "index blocks of level 1 and above";
    // The tenth leaf the stream began, and the calls before it.
    std::size_t cut = 0;
    for (std::size_t i = 1; i < whole.blockAfter.size() && cut == 0; ++i)
      if (whole.blockAfter[i] == kFirstLeafBlock + 9) cut = i;
    ASSERT_NE(cut, 0u);
    const std::uint16_t goesOn = whole.blockAfter[cut];

    // The spares: the index blocks, then the leaves before the cut (but
    // block 2), so that with no more leaves than before the holes left are
    // low numbers, which leaves from the top must fill.
    std::vector<std::uint16_t> spares;
    for (std::uint16_t b = lastLeaf + 1; b <= highest; ++b) spares.push_back(b);
    for (std::uint16_t b = kFirstLeafBlock + 1; b < goesOn; ++b) spares.push_back(b);
    struct Source {
      std::vector<std::uint16_t> numbers;
      std::size_t taken = 0;
      static std::uint16_t Take(void* c) {
        auto& s = *static_cast<Source*>(c);
        return s.taken < s.numbers.size() ? s.numbers[s.taken++] : 0;
      }
    } source{spares};
    TreeBuilder splice;
    BeginTree(splice, FileOf(1), &NoRoom, nullptr, TreeBlockSource{&Source::Take, &source}, highest + 1u);
    Stream part;
    part.builder = &splice;
    part.limit = cut;
    part.Feed(c.extra);
    const BlockData next = CacheGetBlock(FileOf(1), goesOn).data;
    ASSERT_TRUE(TreeContinuesInto(splice, next));
    BlockData wrong = next;
    EntryByte(wrong, 1) ^= 0x01;  // its prefix's opener changed
    EXPECT_FALSE(TreeContinuesInto(splice, wrong));
    EndTreeStream(splice, goesOn);
    EXPECT_EQ(BlockPrevious(CacheGetBlock(FileOf(1), goesOn).data), splice.block);
    EXPECT_THROW(SinkPlain(TreeSink(splice), "z", "v"), ProgramEnd);

    // The blocks the new leaves took, in the order they were begun.
    std::vector<std::uint16_t> taken;
    for (std::uint16_t b = kFirstLeafBlock, n = 0; b != 0 && n <= splice.leaves; ++n) {
      if (b == goesOn) break;
      if (b != kFirstLeafBlock) taken.push_back(b);
      b = BlockNext(CacheGetBlock(FileOf(1), b).data);
    }
    ASSERT_EQ(taken.size() + 1, splice.leaves);
    const std::size_t fromSpares = std::min(spares.size(), taken.size());
    EXPECT_EQ(std::vector<std::uint16_t>(taken.begin(), taken.begin() + fromSpares),
              std::vector<std::uint16_t>(spares.begin(), spares.begin() + fromSpares));
    for (std::size_t i = fromSpares; i < taken.size(); ++i) EXPECT_EQ(taken[i], highest + 1 + (i - fromSpares));
    const std::uint32_t leaves = splice.leaves + (lastLeaf - goesOn + 1u);
    const std::uint32_t top = std::max<std::uint32_t>(highest, splice.nextNew - 1u);
    const std::vector<std::uint16_t> holes(spares.begin() + static_cast<std::ptrdiff_t>(fromSpares), spares.end());
    if (c.extra > 0) {
      EXPECT_TRUE(holes.empty());
      EXPECT_GT(splice.nextNew, highest + 1u);
    } else {
      ASSERT_FALSE(holes.empty());
      EXPECT_EQ(splice.nextNew, highest + 1u);
      EXPECT_LT(*std::min_element(holes.begin(), holes.end()), leaves + 1u) << "a leaf has to move";
    }
    const std::uint16_t newLast = CloseLeafHoles(FileOf(1), holes, top);
    EXPECT_EQ(newLast, leaves + 1u);
    IndexTree(FileOf(1), newLast);
    VerifyResult spliced;
    const std::string got = SoundDump(1, "t.db", spliced);
    EXPECT_EQ(spliced.freeBlocks, 0u);
    ASSERT_FALSE(spliced.blocksPerLevel.empty());
    EXPECT_EQ(spliced.blocksPerLevel[0], leaves);

    // The same stream built whole in a new file.
    ASSERT_TRUE(DbCreateNew(2, "fresh.db"));
    TreeBuilder fresh;
    BeginTree(fresh, FileOf(2), &NoRoom, nullptr);
    Stream all;
    all.builder = &fresh;
    all.Feed(c.extra);
    FinishTree(fresh);
    VerifyResult figures;
    EXPECT_EQ(got, SoundDump(2, "fresh.db", figures));
    std::filesystem::remove(dir_ / "t.db");
    std::filesystem::remove(dir_ / "fresh.db");
  }
}

// Holes that a count does not account for, or a hole outside the blocks
// named, are refused before anything moves.
TEST_F(TreeBuilderTest, HolesThatDoNotAddUpAreRefused) {
  ASSERT_TRUE(DbCreateNew(1, "h.db"));
  const std::vector<std::uint16_t> outside = {1};
  EXPECT_THROW(CloseLeafHoles(FileOf(1), outside, 5), ProgramEnd);
  const std::vector<std::uint16_t> twice = {3, 3};
  EXPECT_THROW(CloseLeafHoles(FileOf(1), twice, 5), ProgramEnd);
  const std::vector<std::uint16_t> tooMany = {2, 3, 4};
  EXPECT_THROW(CloseLeafHoles(FileOf(1), tooMany, 4), ProgramEnd);
  EXPECT_EQ(BlockNext(CacheGetBlock(FileOf(1), kFirstLeafBlock).data), 0);
  ReleaseFilePointer(1);
}

// Leaves written behind the builder by the cache's own thread end as the
// cache's write-backs would have written them: the file is the same byte
// for byte as one built without, and sound.
TEST_F(TreeBuilderTest, LeavesWrittenBehindEndAsWrittenBack) {
  std::string bytes[2];
  for (int behind = 0; behind < 2; ++behind) {
    const std::string name = behind ? "behind.db" : "plain.db";
    ASSERT_TRUE(DbCreateNew(1, name));
    TreeBuilder builder;
    BeginTree(builder, FileOf(1), &NoRoom, nullptr);
    builder.writeBehindAfter = behind ? 3 : 0;
    builder.writeBehindRun = 5;
    const std::uint64_t before = CacheStats().writeBacks;
    Stream stream;
    stream.builder = &builder;
    stream.Feed(3000);
    FinishTree(builder);
    // Written behind: the leaves are clean before any flush.
    if (behind) {
      EXPECT_GT(CacheStats().writeBacks - before, 100u);
    }
    VerifyResult figures;
    SoundDump(1, name, figures);
    bytes[behind] = ReadFile(name);
  }
  EXPECT_GT(bytes[0].size(), 600u * kBlockSize);
  EXPECT_EQ(bytes[0], bytes[1]);
}

}  // namespace
