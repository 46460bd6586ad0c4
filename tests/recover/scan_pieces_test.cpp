// The scan's pieces walked on the calling thread or by workers: the same
// runs, figures and progress as one walk of every block in block order.
#include <algorithm>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/fault_files.h"
#include "recover/leaf_runs.h"
#include "recover/scan_pieces.h"
#include "recover_fixture.h"

namespace recover_test {
namespace {

class ScanPiecesTest : public RecoverTest {
 protected:
  void TearDown() override {
    ResetRecoverScanSettings();
    RecoverTest::TearDown();
  }

  // deep.db (3,485 blocks, most leaves beginning inside groups) with damage
  // a scan must live with: blocks of noise, a leaf cut short by a length
  // byte, two leaves swapped (runs out of order), a leaf with an entry past
  // its end.
  std::string DamagedDeep() {
    CopyTestData("deep.db", "deep.db");
    std::string bytes = ReadFile("deep.db");
    std::uint32_t seed = 7;
    const auto next = [&seed] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<std::uint8_t>(seed >> 16);
    };
    for (std::uint32_t n : {40u, 41u, 700u, 2900u})
      for (auto& b : BlockAt(bytes, n)) b = next();
    std::swap(BlockAt(bytes, 1000), BlockAt(bytes, 1300));
    EntryByte(BlockAt(bytes, 1500), BlockFirst(BlockAt(bytes, 1500))) = 0x3F;
    SetBlockLast(BlockAt(bytes, 2100), static_cast<std::uint16_t>(kEntrySpace));
    return bytes;
  }
};

struct BlockFigures {
  bool leaf = false;
  LeafStop stop = LeafStop::End;
  std::uint32_t indexEntries = 0;
  std::uint64_t bytes = 0;
  bool operator==(const BlockFigures&) const = default;
};

bool SameRuns(const LeafRuns& a, const LeafRuns& b) {
  if (a.paths != b.paths || a.runs.size() != b.runs.size()) return false;
  for (std::size_t i = 0; i < a.runs.size(); ++i) {
    const LeafRun& x = a.runs[i];
    const LeafRun& y = b.runs[i];
    if (x.hash != y.hash || x.pathAt != y.pathAt || x.block != y.block || x.first != y.first ||
        x.count != y.count || x.pathLength != y.pathLength || x.lastLength != y.lastLength ||
        x.inMemory != y.inMemory)
      return false;
  }
  return true;
}

// Pieces of every length the scan makes (whole ones, one cut short by a
// failing read, a lone block, a block that could not be read), walked with
// no worker, one and three: the runs appended piece by piece and each
// block's figures are those of one walk of all blocks in order, the pieces
// come back in the order read, and after a piece marked so every piece read
// is taken before the next read.
TEST_F(ScanPiecesTest, PiecesWalkedAnywhereGiveTheRunsOfOneWalkInBlockOrder) {
  const std::string bytes = DamagedDeep();
  const auto blocks = static_cast<std::uint32_t>(bytes.size() / kBlockSize);
  LeafRuns whole;
  std::vector<BlockFigures> expected(blocks + 1);
  LeafWalk walk;
  for (std::uint32_t n = 1; n <= blocks; ++n) {
    const BlockData& d = *reinterpret_cast<const BlockData*>(bytes.data() + (n - 1) * kBlockSize);
    if (!IsReplayLeaf(d)) continue;
    BlockFigures& f = expected[n];
    f.leaf = true;
    BeginLeafRuns(whole, static_cast<std::uint16_t>(n), BlockHash(d));
    StartLeafWalk(walk, d);
    LeafEvent e;
    while (NextLeafEvent(walk, e)) {
      AddLeafEvent(whole, e);
      f.bytes += EventBytes(e);
    }
    EndLeafRuns(whole);
    f.stop = walk.stop;
    f.indexEntries = walk.indexEntries;
  }
  ASSERT_GT(whole.runs.size(), 2000u);
  const auto cutShort = std::count_if(expected.begin(), expected.end(),
                                      [](const BlockFigures& f) { return f.stop == LeafStop::CutShort; });
  ASSERT_GE(cutShort, 2);
  // Piece lengths in the order read; 0 after a piece: the block after it
  // "could not be read".
  struct Shape {
    std::uint32_t length;
    bool failsAfter;
  };
  const std::vector<Shape> shapes = {{256, false}, {256, false}, {100, true}, {1, false}, {0, true},
                                     {256, false}, {255, false}, {1, false}};
  for (const int workers : {0, 1, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    RecoverScanSettings().workers = workers;
    RecoverScanSettings().leastBlocks = 0;
    std::uint32_t at = 1;
    std::size_t shape = 0, readCount = 0, takenCount = 0;
    std::vector<std::uint32_t> takenFirsts, readFirsts;
    bool drain = false;
    LeafRuns joined;
    std::vector<BlockFigures> got(blocks + 1);
    std::vector<std::uint32_t> failed, unread;
    const auto read = [&](ScanPiece& piece) {
      if (drain) {
        EXPECT_EQ(takenCount, readCount) << "a piece read before the ones marked were taken";
      }
      if (at > blocks) return false;
      const Shape s = shape < shapes.size() ? shapes[shape++] : Shape{kScanPieceBlocks, false};
      piece.first = at;
      piece.count = std::min(s.length, blocks + 1 - at);
      std::memcpy(piece.bytes.data(), bytes.data() + std::size_t{at - 1} * kBlockSize,
                  std::size_t{piece.count} * kBlockSize);
      at += piece.count;
      piece.failedAfter = s.failsAfter && at <= blocks;
      if (piece.failedAfter) unread.push_back(at++);
      piece.takeBeforeNextRead = drain = piece.failedAfter || s.length < kScanPieceBlocks;
      readFirsts.push_back(piece.first);
      ++readCount;
      return true;
    };
    const auto take = [&](const ScanPiece& piece) {
      ++takenCount;
      takenFirsts.push_back(piece.first);
      ASSERT_EQ(piece.blocks.size(), piece.count);
      for (std::uint32_t i = 0; i < piece.count; ++i) {
        const BlockScan& b = piece.blocks[i];
        got[piece.first + i] = BlockFigures{b.leaf, b.stop, b.indexEntries, b.bytes};
      }
      if (piece.failedAfter) failed.push_back(piece.first + piece.count);
      AppendRuns(joined, piece.runs);
    };
    ScanPieces(blocks, read, take);
    EXPECT_EQ(takenFirsts, readFirsts);
    ASSERT_EQ(unread.size(), 2u);
    EXPECT_EQ(failed, unread);
    std::vector<BlockFigures> want = expected;
    LeafRuns wantRuns;
    for (const LeafRun& r : whole.runs) {
      if (std::count(unread.begin(), unread.end(), r.block) != 0) continue;
      LeafRun copy = r;
      copy.pathAt = static_cast<std::uint32_t>(wantRuns.paths.size());
      wantRuns.paths.append(whole.paths, r.pathAt, r.pathLength + (r.inMemory ? 0 : r.lastLength));
      wantRuns.runs.push_back(copy);
    }
    for (std::uint32_t n : unread) want[n] = BlockFigures{};
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(SameRuns(joined, wantRuns)) << joined.runs.size() << " runs against " << wantRuns.runs.size();
  }
}

// A `take` or a `read` that throws while workers walk: the scan ends with
// that exception, its workers joined, and the next scan runs as usual.
TEST_F(ScanPiecesTest, ACallbackThatThrowsEndsTheScan) {
  const std::string bytes = DamagedDeep();
  const auto blocks = static_cast<std::uint32_t>(bytes.size() / kBlockSize);
  RecoverScanSettings().workers = 3;
  RecoverScanSettings().leastBlocks = 0;
  enum class Throws { InTake, InRead, Never };
  for (const Throws where : {Throws::InTake, Throws::InRead, Throws::Never}) {
    std::uint32_t at = 1, seen = 0;
    std::size_t takes = 0;
    const auto read = [&](ScanPiece& piece) {
      if (at > blocks) return false;
      if (where == Throws::InRead && at > 5 * kScanPieceBlocks) throw std::runtime_error("read");
      piece.first = at;
      piece.count = std::min(kScanPieceBlocks, blocks + 1 - at);
      std::memcpy(piece.bytes.data(), bytes.data() + std::size_t{at - 1} * kBlockSize,
                  std::size_t{piece.count} * kBlockSize);
      piece.failedAfter = false;
      at += piece.count;
      return true;
    };
    const auto take = [&](const ScanPiece& piece) {
      if (where == Throws::InTake && ++takes == 3) throw std::runtime_error("take");
      seen += piece.count;
    };
    if (where == Throws::Never) {
      ScanPieces(blocks, read, take);
      EXPECT_EQ(seen, blocks);
    } else {
      EXPECT_THROW(ScanPieces(blocks, read, take), std::runtime_error);
      EXPECT_LT(seen, blocks);
    }
  }
}

// The runs of every leaf of a file's bytes, walked block by block.
LeafRuns ScanFile(const std::string& bytes) {
  LeafRuns runs;
  LeafWalk walk;
  for (std::uint32_t n = 1; n <= bytes.size() / kBlockSize; ++n) {
    const BlockData& d = *reinterpret_cast<const BlockData*>(bytes.data() + (n - 1) * kBlockSize);
    if (!IsReplayLeaf(d)) continue;
    BeginLeafRuns(runs, static_cast<std::uint16_t>(n), BlockHash(d));
    StartLeafWalk(walk, d);
    LeafEvent e;
    while (NextLeafEvent(walk, e)) AddLeafEvent(runs, e);
    EndLeafRuns(runs);
  }
  return runs;
}

struct Merged {
  std::vector<std::string> events;  // opener or not, path, value, block, position
  std::uint32_t rereadFailures = 0;
};

// The merge of the runs the scan of `scanned` makes, over `file`, reading
// and walking the blocks itself or (`feed`) fed by pieces.
Merged MergeOf(const std::string& scanned, BlockFile& file, bool feed) {
  Merged out;
  LeafRuns runs = ScanFile(scanned);
  StartMerge(runs, file);
  RereadFeed source;
  std::size_t keeps = 0;
  if (feed) {
    StartRereadFeed(source, runs, file, 0);
    runs.keep = [](void* c) { ++*static_cast<std::size_t*>(c); };
    runs.keepContext = &keeps;
  }
  LeafEvent e;
  std::uint16_t block = 0;
  while (NextMergedEvent(runs, e, block))
    out.events.push_back(std::string(e.opener ? "(" : "") + Hex(e.path) + "=" + Hex(e.value) + "@" +
                         std::to_string(block) + "." + std::to_string(e.index));
  out.rereadFailures = runs.rereadFailures;
  if (feed) {
    EXPECT_GT(keeps, 0u);
  }
  return out;
}

// The merge fed by pieces walked ahead (on the calling thread and by three
// workers) gives exactly the events of the merge that reads and walks each
// block itself: for a damaged file, for one whose leaves lie in shuffled
// block order, for one whose blocks changed after the scan (two of them,
// one a leaf that others begin inside) and for one cut short after the
// scan (its last blocks cannot be read again).
TEST_F(ScanPiecesTest, TheMergeFedByPiecesGivesTheEventsOfItsOwnWalk) {
  CopyTestData("nested.db", "nested.db");
  const std::string deep = DamagedDeep();
  const std::string nested = ReadFile("nested.db");
  std::string changed = deep;
  for (std::uint32_t n : {5u, 1200u}) EntryByte(BlockAt(changed, n), BlockLast(BlockAt(changed, n))) ^= 0x01;
  const std::string cut = deep.substr(0, deep.size() - 300 * kBlockSize);
  const struct {
    const char* what;
    const std::string& scanned;
    const std::string& merged;
    bool fails;
  } cases[] = {
      {"damaged", deep, deep, false},
      {"shuffled", nested, nested, false},
      {"changed after the scan", deep, changed, true},
      {"cut short after the scan", deep, cut, true},
  };
  RecoverScanSettings().leastBlocks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile("in.db", c.merged);
    BlockFile file;
    ASSERT_TRUE(OpenBlockFile(file, "in.db"));
    const Merged own = MergeOf(c.scanned, file, false);
    EXPECT_GT(own.events.size(), 1000u);
    EXPECT_EQ(own.rereadFailures > 0, c.fails);
    for (const int workers : {0, 3}) {
      SCOPED_TRACE("workers " + std::to_string(workers));
      RecoverScanSettings().workers = workers;
      const Merged fed = MergeOf(c.scanned, file, true);
      EXPECT_EQ(fed.rereadFailures, own.rereadFailures);
      ASSERT_EQ(fed.events.size(), own.events.size());
      EXPECT_TRUE(fed.events == own.events);
    }
    CloseBlockFile(file);
  }
}

// The runs in merge order, as a stable sort by first path orders them: for
// a file whose leaves lie in key order but for a few (the runs of own
// entries in few stretches, the prefix openers mixed in), for a damaged
// one and for one in shuffled block order (too many stretches).
TEST_F(ScanPiecesTest, TheMergeOrdersTheRunsAsAStableSortByPath) {
  CopyTestData("deep.db", "deep.db");
  CopyTestData("nested.db", "nested.db");
  // Recover writes its leaves in key order.
  const RecoverReport r = RunRecover("deep.db", "ordered.rec");
  ASSERT_EQ(r.outcome, RecoverOutcome::Complete);
  const std::string ordered = ReadFile("ordered.rec");
  ASSERT_GT(ordered.size(), 600 * kBlockSize);
  // Leaves moved to the end: their runs begin two stretches after the rest.
  const std::size_t at = 300 * kBlockSize, length = 30 * kBlockSize;
  const std::string rotated = ordered.substr(0, at) + ordered.substr(at + length) + ordered.substr(at, length);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {{"leaves in key order", ordered},
               {"some leaves elsewhere", rotated},
               {"damaged", DamagedDeep()},
               {"shuffled", ReadFile("nested.db")},
               // Runs of own entries and prefix openers beginning with the
               // same path [05], in three stretches.
               {"ties", Bytes({LeafOf("(05 0a=1 0b=1"), LeafOf("(05 | 0c=1"), LeafOf("(05 | 0d=1"), LeafOf("05=2"),
                               LeafOf("(05 | 0e=1"), LeafOf("05=3 06=1")})}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LeafRuns runs = ScanFile(c.bytes);
    std::vector<LeafRun> expected = runs.runs;
    std::stable_sort(expected.begin(), expected.end(), [&runs](const LeafRun& a, const LeafRun& b) {
      return ComparePaths(FirstPath(runs, a), FirstPath(runs, b)) < 0;
    });
    WriteFile("in.db", c.bytes);
    BlockFile file;
    ASSERT_TRUE(OpenBlockFile(file, "in.db"));
    StartMerge(runs, file);
    CloseBlockFile(file);
    LeafRuns sorted;
    sorted.runs = expected;
    sorted.paths = runs.paths;
    EXPECT_TRUE(SameRuns(runs, sorted));
  }
}

// What a run makes of a damaged input whose scan meets a failing read in
// the middle: with no worker and with three, the same report, progress
// counts (every block once, in order), bytes per block and output.
TEST_F(ScanPiecesTest, ARecoverScannedByWorkersIsTheRunOfTheCallingThread) {
  using qbx_test::HostCall;
  WriteFile("in.db", DamagedDeep());
  struct Seen {
    std::vector<std::uint32_t> counts;
    std::string report;
    std::vector<std::uint64_t> scannedBytes;
    EntryMap entries;
  };
  std::vector<Seen> runs;
  for (const int workers : {0, 3}) {
    SCOPED_TRACE("workers " + std::to_string(workers));
    RecoverScanSettings().workers = workers;
    RecoverScanSettings().leastBlocks = 0;
    Seen seen;
    RecoverCallbacks callbacks;
    callbacks.context = &seen.counts;
    callbacks.count = [](void* c, RecoverStage stage, std::uint32_t n) {
      if (stage == RecoverStage::Scanning) static_cast<std::vector<std::uint32_t>*>(c)->push_back(n);
    };
    const std::string out = "out" + std::to_string(workers) + ".rec";
    BlockFile file;
    ASSERT_TRUE(OpenBlockFile(file, "in.db"));
    RecoverOutput output;
    ASSERT_TRUE(CreateRecoverOutput(out, output));
    RecoverReport r;
    {
      // The third read of the scan (blocks 513 to 768) and then the read of
      // block 513 alone fail.
      qbx_test::FaultFiles disk;
      disk.Fail(HostCall::Read, 3, EIO, 2);
      r = RecoverFile(file, output, callbacks);
      EXPECT_EQ(disk.Failures(HostCall::Read), 2);
    }
    CloseBlockFile(file);
    EXPECT_EQ(r.outcome, RecoverOutcome::Complete);
    EXPECT_EQ(r.deviceErrors, 1u);
    EXPECT_GE(r.leavesCutShort, 2u);
    seen.report = "read " + std::to_string(r.blocksRead) + " errors " + std::to_string(r.deviceErrors) +
                  " replayed " + std::to_string(r.leavesReplayed) + " skipped " + std::to_string(r.blocksSkipped) +
                  " cut " + std::to_string(r.leavesCutShort) + " deep " + std::to_string(r.leavesTooDeep) +
                  " recovered " + std::to_string(r.entriesRecovered) + " groups " + std::to_string(r.groupsCreated) +
                  " duplicates " + std::to_string(r.duplicateKeys) + " index " +
                  std::to_string(r.indexEntriesLeftOut);
    seen.scannedBytes = Recovery().scannedBytes;
    seen.entries = Walk(out);
    runs.push_back(std::move(seen));
  }
  ASSERT_EQ(runs.size(), 2u);
  const auto blocks = static_cast<std::uint32_t>(ReadFile("in.db").size() / kBlockSize);
  std::vector<std::uint32_t> inOrder(blocks);
  for (std::uint32_t n = 1; n <= blocks; ++n) inOrder[n - 1] = n;
  EXPECT_EQ(runs[0].counts, inOrder);
  EXPECT_EQ(runs[1].counts, inOrder);
  EXPECT_EQ(runs[1].report, runs[0].report);
  EXPECT_EQ(runs[1].scannedBytes, runs[0].scannedBytes);
  EXPECT_GT(runs[0].entries.size(), 1000u);
  EXPECT_TRUE(runs[1].entries == runs[0].entries);
}

}  // namespace
}  // namespace recover_test
