#include "recover/recover.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "recover/indexing.h"
#include "recover/leaf_runs.h"
#include "recover/scan_pieces.h"
#include "base/errors.h"
#include "platform/dos_drives.h"
#include "platform/host_files.h"
#include "storage/block_cache.h"
#include "storage/block_file.h"
#include "storage/storage_hooks.h"
#include "storage/object_ids.h"
#include "storage/entry_decoder.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/tree_builder.h"

namespace {

constexpr int kOutputFile = 1;

// Root entries that a recovered file must not keep, the scratch group [FE] among them.
constexpr std::string_view kDroppedRootKeys[] = {{"\x01\x07", 2}, {"\x01\x08", 2}, {"\x01\x09", 2}};
constexpr std::string_view kScratchKey{"\x01\xFE", 2};

RecoverState recovery;

// --- Telling the program above ----------------------------------------------

void Status(RecoverStage stage, std::string_view text) {
  const RecoverCallbacks& c = recovery.callbacks;
  if (c.status != nullptr) c.status(c.context, stage, text);
}

void Count(RecoverStage stage, std::uint32_t count) {
  const RecoverCallbacks& c = recovery.callbacks;
  if (c.count != nullptr) c.count(c.context, stage, count);
}

void RepairStatus(void*, std::string_view text) { Status(RecoverStage::Repairing, text); }

// The indexing counts from 0 (it begins) up; 0 is the start of its line.
void IndexingProgress(void*, std::uint32_t count) {
  if (count == 0)
    Status(RecoverStage::Indexing, kIndexingStatus);
  else
    Count(RecoverStage::Indexing, count);
}

// --- The scan ----------------------------------------------------------------

// One block read by the scan, walked (scan_pieces.h): its figures counted,
// in block order. Every entry a leaf holds fits in one block with the
// openers around it (the walk meets only openers that lie before it in the
// same block), so the scan never meets an entry the engine's insert would
// refuse.
void ScanBlock(std::uint32_t blockNo, const BlockScan& scanned) {
  RecoverReport& report = recovery.report;
  ++report.blocksRead;
  Count(RecoverStage::Scanning, blockNo);
  recovery.scannedBytes[blockNo] = recovery.scannedBytes[blockNo - 1];
  if (!scanned.leaf) {
    ++report.blocksSkipped;
    return;
  }
  ++report.leavesReplayed;
  report.indexEntriesLeftOut += scanned.indexEntries;
  recovery.scannedBytes[blockNo] += scanned.bytes;
  if (scanned.stop == LeafStop::CutShort) ++report.leavesCutShort;
  if (scanned.stop == LeafStop::TooDeep) ++report.leavesTooDeep;
}

// A block the device refused: counted and skipped.
void ScanDeviceError(std::uint32_t blockNo) {
  RecoverReport& report = recovery.report;
  ++report.blocksRead;
  Count(RecoverStage::Scanning, blockNo);
  ++report.deviceErrors;
  ++report.blocksSkipped;
  recovery.scannedBytes[blockNo] = recovery.scannedBytes[blockNo - 1];
}

// The scan of blocks 1 .. the run's limit, in large reads; a piece that
// cannot be read whole is read block by block from where it failed, so that
// a block the device refuses is counted and skipped as it always was. The
// pieces are walked while the next ones are read, and taken back in order.
void ScanInput(BlockFile& damaged) {
  RecoverReport& report = recovery.report;
  // Block numbers are 16 bits in the format: nothing past 65,535 is a block.
  // The scan ends with the file's last whole block, not at the first read
  // that fails: a block that cannot be read is left out (its bytes are not
  // those of any block) and the blocks after it are still salvaged.
  const std::uint32_t blocks = std::min<std::uint32_t>(report.inputBlocks, kMaxBlockNumber);
  const std::uint32_t limit = std::min(blocks, recovery.scanLimit);
  recovery.scannedBytes.assign(limit + 1u, 0);
  // Room for two runs a block (a leaf's context prefix and its own
  // entries) and 16 bytes of their paths, asked for once: they do not grow
  // by copies while the scan fills them (a file of many small entries takes
  // about 1.7 runs and 14 bytes a block), and the pages of the room nothing
  // takes are never touched.
  recovery.runs.runs.reserve(std::size_t{limit} * 2);
  recovery.runs.paths.reserve(std::size_t{limit} * 16);
  std::uint32_t blockNo = 1;
  bool alone = false;  // the next read is of the one block where a piece failed
  const auto read = [&](ScanPiece& piece) {
    if (blockNo > limit) return false;
    piece.first = blockNo;
    piece.failedAfter = false;
    if (alone) {
      alone = false;
      piece.takeBeforeNextRead = true;
      std::span<std::uint8_t, kBlockSize> into(piece.bytes.data(), kBlockSize);
      piece.count = ReadBlock(damaged, blockNo, into) ? 1 : 0;
      piece.failedAfter = piece.count == 0;
      ++blockNo;
      return true;
    }
    const std::uint32_t wanted = std::min(kScanPieceBlocks, limit + 1 - blockNo);
    piece.count = ReadBlocksAhead(damaged, blockNo, std::span(piece.bytes.data(), wanted * kBlockSize));
    blockNo += piece.count;
    if (piece.count < wanted) alone = piece.takeBeforeNextRead = true;
    return true;
  };
  const auto take = [](const ScanPiece& piece) {
    for (std::uint32_t i = 0; i < piece.count; ++i) ScanBlock(piece.first + i, piece.blocks[i]);
    AppendRuns(recovery.runs, piece.runs);
    if (piece.failedAfter) ScanDeviceError(piece.first + piece.count);
  };
  ScanPieces(limit, read, take);
  if (limit < blocks) report.firstNotRead = limit + 1;
}

// --- The build in key order --------------------------------------------------

// What the events of one path make of it: a group when any of them is an
// opener, else the first plain entry's value. The new output's skeleton
// comes before every block: a path it holds is there before the replay.
// The path and the value are views into the events' own memory while it
// lasts (KeepDecision copies them before it goes).
struct PathDecision {
  bool active = false;
  std::string_view path;
  bool group = false;          // any event is an opener
  bool skeletonGroup = false;  // the skeleton holds it as a group
  bool skeletonPlain = false;  // the skeleton holds it as a plain entry
  bool firstPlain = false;     // the first event of a block is a plain one, before any opener
  bool blockOpener = false;    // a block opens it
  std::string_view value;
  std::uint64_t plains = 0;  // plain entries of blocks
  std::size_t parentLength = 0;  // bytes of `path` naming the group that holds it
  std::string keptPath;
  std::string keptValue;
};

// The decision's path and value copied into its own strings.
void KeepDecision(PathDecision& d) {
  if (!d.active) return;
  if (d.path.data() != d.keptPath.data()) {
    d.keptPath.assign(d.path);
    d.path = d.keptPath;
  }
  if (d.value.data() != d.keptValue.data()) {
    d.keptValue.assign(d.value);
    d.value = d.keptValue;
  }
}

struct BuildState {
  TreeBuilder builder;
  EntrySink sink;
  PathDecision decision;
  std::string open;  // the path of the innermost group handed to the sink
  std::vector<std::size_t> openLengths;
  std::uint64_t bytes = 0;  // bytes of the entries handed to the sink
};

void Decide(BuildState& s) {
  PathDecision& d = s.decision;
  if (!d.active) return;
  d.active = false;
  RecoverReport& report = recovery.report;
  // The counts of the replay: an opener makes a group unless one is there;
  // a plain entry is put only where nothing is.
  const bool taken = d.skeletonGroup || d.skeletonPlain;
  if (d.blockOpener && !d.skeletonGroup) ++report.groupsCreated;
  const bool recovered = !taken && d.firstPlain;
  if (recovered) ++report.entriesRecovered;
  report.duplicateKeys += d.plains - (recovered ? 1 : 0);
  const std::string_view parent = std::string_view(d.path).substr(0, d.parentLength);
  // Most often the parent is the group open last, which stays open.
  if (s.open != parent) {
    while (!s.openLengths.empty() &&
           (s.open.size() > parent.size() || parent.substr(0, s.open.size()) != s.open)) {
      SinkCloser(s.sink);
      s.open.resize(s.openLengths.back());
      s.openLengths.pop_back();
    }
    // Every event lies in groups whose openers its own block holds before
    // it, so the parent is a group handed over already; a block that
    // changed between the scan and its second read could break that, and
    // then the entry is left out rather than put in the wrong group.
    if (s.open != parent) return;
  }
  const std::string_view key = std::string_view(d.path).substr(d.parentLength + 1);
  if (d.group) {
    SinkOpener(s.sink, key);
    s.bytes += 2 + key.size();
    s.openLengths.push_back(s.open.size());
    s.open = d.path;
  } else {
    SinkPlain(s.sink, key, d.value);
    s.bytes += 2 + key.size() + d.value.size();
  }
}

// One event of a path, from the skeleton or from a block, in path order.
// Unless `lasting`, the event's memory goes with the next event: the
// decision keeps a copy.
void TakeEvent(BuildState& s, const LeafEvent& event, bool skeleton, bool lasting) {
  PathDecision& d = s.decision;
  // The merge gives the paths in order (every block it reads again is the
  // one the scan read): a path other than the one under way follows it.
  if (d.active && event.path != d.path) Decide(s);
  if (!d.active) {
    d.active = true;
    d.path = event.path;
    d.parentLength = event.parentLength;
    d.group = d.skeletonGroup = d.skeletonPlain = d.firstPlain = d.blockOpener = false;
    d.plains = 0;
    d.value = {};
    if (skeleton) {
      (event.opener ? d.skeletonGroup : d.skeletonPlain) = true;
    } else {
      d.firstPlain = !event.opener;
    }
    if (!event.opener) d.value = event.value;
    if (!lasting) KeepDecision(d);
  }
  if (event.opener) {
    d.group = true;
    if (!skeleton) d.blockOpener = true;
  } else if (!skeleton) {
    ++d.plains;
  }
}

// The entries of the new output's skeleton (DbCreateNew's, one leaf) in
// stream order.
struct SkeletonEvent {
  bool opener = false;
  std::string path;
  std::string value;
  std::uint16_t parentLength = 0;
};

std::vector<SkeletonEvent> ReadSkeleton() {
  const BlockData leaf = CacheGetBlock(FileOf(kOutputFile), kFirstLeafBlock).data;
  if (BlockNext(leaf) != 0 || !IsReplayLeaf(leaf)) InternalError(2370);
  std::vector<SkeletonEvent> events;
  LeafWalk walk;
  StartLeafWalk(walk, leaf);
  walk.everyEntry = true;
  LeafEvent event;
  while (NextLeafEvent(walk, event))
    events.push_back(
        SkeletonEvent{event.opener, std::string(event.path), std::string(event.value), event.parentLength});
  if (walk.stop != LeafStop::End) InternalError(2371);
  return events;
}

void BuildCannotGrow(void* context, TreeGrowFailure why);

// The output's entries: the new output's skeleton and the merge of the
// runs, every path in key order, the skeleton's before a block's.
void BuildOutput(BlockFile& damaged, BuildState& s) {
  const std::vector<SkeletonEvent> skeleton = ReadSkeleton();
  BeginTree(s.builder, FileOf(kOutputFile), &BuildCannotGrow, &s);
  s.sink = WatchRecordList(recovery.watch, TreeSink(s.builder));
  s.decision = PathDecision{};
  // The skeleton's events up to a block's event. An event found below the
  // skeleton's next one in another first component leaves its first
  // component there: the events after it in that component are below it
  // too (most events lie in one top group, between two of the skeleton's).
  std::size_t next = 0;
  std::string below;
  const auto firstComponent = [](std::string_view path) {
    return path.substr(0, std::min<std::size_t>(path.size(), 1u + static_cast<std::uint8_t>(path.empty() ? 0 : path[0])));
  };
  const auto takeSkeletonBelow = [&](const LeafEvent* limit) {
    for (; next < skeleton.size(); ++next) {
      const SkeletonEvent& k = skeleton[next];
      if (limit != nullptr) {
        const std::string_view first = firstComponent(limit->path);
        if (!below.empty() && first == below) break;
        if (ComparePaths(k.path, limit->path) > 0) {
          if (first != firstComponent(k.path)) below.assign(first);
          break;
        }
      }
      below.clear();
      TakeEvent(s, LeafEvent{k.opener, k.path, k.value, 0, k.parentLength}, true, true);
    }
  };
  StartMerge(recovery.runs, damaged);
  // The blocks are read again and walked ahead of the merge; an event
  // handed out stays valid until the merge's keep, when the decision under
  // way copies what it holds of it.
  RereadFeed feed;
  StartRereadFeed(feed, recovery.runs, damaged, static_cast<std::uint32_t>(recovery.scannedBytes.size()));
  recovery.runs.keep = [](void* context) { KeepDecision(static_cast<BuildState*>(context)->decision); };
  recovery.runs.keepContext = &s;
  // Whichever way the build ends, the runs no longer name the feed or the
  // decision once they go.
  struct Unhook {
    LeafRuns& runs;
    ~Unhook() {
      runs.source = {};
      runs.keep = nullptr;
      runs.keepContext = nullptr;
    }
  } unhook{recovery.runs};
  LeafEvent event;
  std::uint16_t block = 0;
  while (NextMergedEvent(recovery.runs, event, block)) {
    takeSkeletonBelow(&event);
    TakeEvent(s, event, false, true);
  }
  takeSkeletonBelow(nullptr);
  Decide(s);
  recovery.builtBytes = s.bytes;
  FinishTree(s.builder);  // closes the groups still open
}

}  // namespace

RecoverState& Recovery() { return recovery; }
void ResetRecover() { recovery = RecoverState{}; }

// --- The output under a temporary name ---------------------------------------

namespace {

constexpr std::string_view kTempPrefix = ".qbxrec-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr int kTempAttempts = 100;  // names tried before the create is refused

// The output cannot grow: thrown from the disk-full hook of a run, caught by
// the run itself (it passes through the recovery point of a block).
struct OutputCannotGrow {
  RecoverStop why;
};

// The blocks a run made again keeps free beyond its estimate of what the
// repairs and the indexing take; four times as many on each further run.
constexpr std::uint32_t kFirstReserve = 16;

// The system's error of the call that just failed.
int FailedCallError() { return errno != 0 ? errno : EIO; }

// The output's highest block, from its block 1; 0 while no file is open as
// the output (between the draft and the second build).
std::uint32_t OutputHighestBlock() {
  if (Slot(kOutputFile).kind != kSlotOwner) return 0;
  return HighestBlock(CacheGetBlock(FileOf(kOutputFile), kRootBlock).data);
}

// A host error of a write: the disk full (the system said so), or any other.
RecoverStop HostStop(int err) {
  return err == ENOSPC || err == EFBIG || err == EDQUOT ? RecoverStop::DiskFull : RecoverStop::WriteError;
}

// Why the output could not take a block: the file at the largest block
// number, else the host error of the write.
RecoverStop StopCause() {
  if (OutputHighestBlock() >= kMaxBlockNumber) return RecoverStop::BlockLimit;
  return HostStop(LastHostError());
}

// A run's own answer to a full output: no packing (it would move entries the
// replay still points into), the run ends and is made again smaller.
void OutputFull(const std::function<void()>&) { throw OutputCannotGrow{StopCause()}; }

// The run's disk-full hook, in force while it lives.
struct RunHooks {
  StorageHooks saved = CurrentStorageHooks();
  RunHooks() {
    StorageHooks mine = saved;
    mine.diskFull = &OutputFull;
    SetStorageHooks(mine);
  }
  ~RunHooks() { SetStorageHooks(saved); }
  RunHooks(const RunHooks&) = delete;
  RunHooks& operator=(const RunHooks&) = delete;
};

// Write-backs and commits that failed so far in the session.
std::uint64_t WriteFailures() { return CacheStats().failedWriteBacks + BlockFileStats().failedCommits; }

// The builder could not take the output's next block: the run ends and is
// made again with a shorter scan.
void BuildCannotGrow(void* context, TreeGrowFailure why) {
  const auto& build = *static_cast<const BuildState*>(context);
  recovery.failedAtBlock = build.builder.block;
  recovery.builtBytes = build.bytes;
  throw OutputCannotGrow{why == TreeGrowFailure::BlockLimit ? RecoverStop::BlockLimit : HostStop(LastHostError())};
}

// --- The field indexes, streamed from the draft -------------------------------

constexpr std::size_t kValueMax = 255;
constexpr std::string_view kIndexGroupPath{"\x01\x01", 2};
constexpr std::string_view kRecordCountPath{"\x01\x02\x01\x04", 4};
constexpr std::uint32_t kDraftPiece = 256;  // blocks of the draft read at a time
constexpr std::size_t kFieldIndexMemory = std::size_t{2} << 20;  // field index triples held in memory

// The spill file of the field indexes could not be written.
void SpillFull(void*, int error) {
  throw OutputCannotGrow{HostStop(error)};
}

// True when the repaired output has what the stream replaces: [01] as
// a group and [02]/[04] as a plain entry (both are in the new file's
// skeleton; a damaged file can only have turned [02]/[04] into a group).
bool HasIndexPlaces() {
  LString value = MakeLString(kValueMax);
  if (!HbamGet(kOutputFile, kIndexGroupPath, kValueMax, value) || !value.empty() ||
      CurrentEntryState(kOutputFile) != kEntryGroupOpen)
    return false;
  return HbamGet(kOutputFile, kRecordCountPath, kValueMax, value) && CurrentEntryState(kOutputFile) != kEntryGroupOpen;
}

// The draft's entries in stream order to `sink` (the builder's), [01]'s
// members replaced by the field indexes and [02]/[04] by the record count.
// Behind the root's [02] nothing changes: from the first draft leaf that
// begins there with the builder's own context prefix on, the leaves are
// not decoded. For a second build (`inPlace` false) they go to the builder
// whole (AppendWholeLeaf), relinked; in place, the stream stops there and
// that leaf's number is returned (0: the stream ended before one), for the
// builder to link to. `draft` is told of every leaf the stream goes through
// as soon as it has it in hand (Passed); in place that includes the leaves
// after the top group's end, if any. The draft is this run's own output:
// an entry that does not decode is an internal error.
template <typename Reader>
std::uint32_t StreamDraft(Reader& draft, std::uint32_t highest, FieldIndexes& indexes, TreeBuilder& builder,
                          bool inPlace) {
  const EntrySink sink = TreeSink(builder);
  int depth = 1;
  int skip = 0;               // nesting inside the draft's [01], 0 outside
  bool inInformation = false;  // inside the root's [02]
  bool unchanged = false;      // behind the root's [02]
  bool whole = false;          // the leaves go whole
  std::uint32_t block = kFirstLeafBlock;
  for (std::uint32_t seen = 0; block != 0; ++seen) {
    if (seen > highest || block > highest) InternalError(2372);
    const BlockData& d = draft.Get(block);
    const std::uint16_t last = BlockLast(d);
    if (BlockLevel(d) != 0 || last > kEntrySpace) InternalError(2373);
    const std::uint32_t next = BlockNext(d);
    if (inPlace && unchanged && depth >= 1 && TreeContinuesInto(builder, d)) return block;
    draft.Passed(block);
    if (!inPlace && unchanged && (whole || BlockFirst(d) <= last)) {
      // A leaf with no entry of its own adds nothing to the stream.
      if (BlockFirst(d) > last) {
        block = next;
        continue;
      }
      if (AppendWholeLeaf(builder, d, next == 0)) {
        whole = true;
        block = next;
        continue;
      }
      if (whole) InternalError(2375);
    }
    std::uint16_t pos = BlockFirst(d);
    while (pos <= last && depth >= 1) {
      const DecodedEntry e = DecodeEntry(d, pos, last, BlockKind::kLeaf);
      if (e.fit != EntryFit::kWhole) InternalError(2374);
      pos = e.next;
      if (skip > 0) {
        if (e.state == kEntryGroupOpen) ++skip;
        if (e.state == kEntryGroupEnd) --skip;
        if (skip == 0) --depth;
        continue;
      }
      if (e.state == kEntryGroupEnd) {
        if (depth == 2 && inInformation) unchanged = true;
        if (depth == 2) inInformation = false;
        --depth;
        if (depth >= 1) SinkCloser(sink);
        continue;
      }
      const std::string_view key = EntryKey(d, e);
      if (e.state == kEntryGroupOpen) {
        SinkOpener(sink, key);
        ++depth;
        if (depth == 2 && key == kIndexGroupPath.substr(1)) {
          EmitFieldIndexes(indexes, sink);
          SinkCloser(sink);
          skip = 1;
        }
        inInformation = depth == 2 && key == kRecordCountPath.substr(1, 1);
        continue;
      }
      if (inInformation && depth == 2 && key == kRecordCountPath.substr(3)) {
        SinkPlain(sink, key, RecordCountValue(indexes.recordCount));
      } else {
        SinkPlain(sink, key, EntryValue(d, e));
      }
    }
    block = depth >= 1 || inPlace ? next : 0;
  }
  if (whole && !builder.closed) InternalError(2375);
  return 0;
}

// --- The field indexes spliced into the draft --------------------------------

// The draft in place, read through the cache: each leaf is copied out before
// the builder can take its block, and every leaf the stream has gone
// through becomes a spare number for the builder's new leaves, behind the
// draft's index blocks and free blocks (block 2 stays the first leaf; its
// bytes are kept before the builder clears it).
struct DraftInPlace {
  BlockFile* file = nullptr;
  BlockData firstLeaf{};
  BlockData copy{};
  std::vector<std::uint16_t> spares;
  std::size_t taken = 0;     // spares handed to the builder
  std::uint32_t leaves = 0;  // the draft's leaves
  std::uint32_t passed = 0;  // of them, those the stream went through

  const BlockData& Get(std::uint32_t block) {
    copy = block == kFirstLeafBlock ? firstLeaf : CacheGetBlock(*file, static_cast<std::uint16_t>(block)).data;
    return copy;
  }
  void Passed(std::uint32_t block) {
    ++passed;
    if (block != kFirstLeafBlock) spares.push_back(static_cast<std::uint16_t>(block));
  }
};

std::uint16_t TakeSpare(void* context) {
  auto& draft = *static_cast<DraftInPlace*>(context);
  return draft.taken < draft.spares.size() ? draft.spares[draft.taken++] : 0;
}

// The draft's blocks 2 .. highest, each exactly once one of: a leaf of the
// chain from block 2, a block of the free list, a block of an index level.
// True with the leaves counted and the free and index blocks as the first
// spares; false (nothing changed) when they do not add up so.
bool SurveyDraft(DraftInPlace& draft, std::uint32_t highest) {
  BlockFile& file = *draft.file;
  std::vector<std::uint8_t> used(highest + 1u, 0);
  const auto take = [&](std::uint32_t block) {
    if (block < kFirstLeafBlock || block > highest || used[block] != 0) return false;
    used[block] = 1;
    return true;
  };
  for (std::uint32_t block = kFirstLeafBlock; block != 0;) {
    if (!take(block)) return false;
    const BlockData& d = CacheGetBlock(file, static_cast<std::uint16_t>(block)).data;
    if (BlockLevel(d) != 0) return false;
    ++draft.leaves;
    block = BlockNext(d);
  }
  for (std::uint32_t block = FreeListHead(CacheGetBlock(file, kRootBlock).data); block != 0;) {
    if (!take(block)) return false;
    draft.spares.push_back(static_cast<std::uint16_t>(block));
    block = BlockPrevious(CacheGetBlock(file, static_cast<std::uint16_t>(block)).data);
  }
  for (std::uint32_t block = kFirstLeafBlock; block <= highest; ++block) {
    if (used[block] != 0) continue;
    if (BlockLevel(CacheGetBlock(file, static_cast<std::uint16_t>(block)).data) == 0) return false;
    draft.spares.push_back(static_cast<std::uint16_t>(block));
  }
  return true;
}

// The field indexes put into the draft itself: its leaves up to where the
// stream behind the root's [02] goes on unchanged are streamed again
// through a builder writing into the same file, [01] and [02]/[04] given
// anew; the builder's last leaf is linked to the draft leaf where the
// stream goes on, and the rest of the chain stays where it is. The
// builder's new leaves take the draft's spare block numbers first (its
// index blocks, its free blocks, the leaves streamed again) and only then
// numbers past its highest block; spares left over are filled by the
// leaves of the highest numbers, so that the leaves are blocks
// 2 .. lastLeaf. Then the index above them is built anew. False, with
// nothing changed, when the draft's blocks do not add up (SurveyDraft).
bool SpliceFieldIndexes(FieldIndexes& indexes) {
  BlockFile& file = FileOf(kOutputFile);
  const std::uint32_t highest = OutputHighestBlock();
  DraftInPlace draft;
  draft.file = &file;
  if (!SurveyDraft(draft, highest)) return false;
  recovery.failedAtBlock = std::max(recovery.failedAtBlock, highest);
  draft.firstLeaf = CacheGetBlock(file, kFirstLeafBlock).data;
  BuildState build;
  // A disk too full for the new leaves is measured at the fill of the
  // build from the scan (BuildCannotGrow keeps these bytes).
  build.bytes = recovery.builtBytes;
  BeginTree(build.builder, file, &BuildCannotGrow, &build, TreeBlockSource{&TakeSpare, &draft}, highest + 1u);
  const std::uint32_t goesOn = StreamDraft(draft, highest, indexes, build.builder, true);
  EndTreeStream(build.builder, static_cast<std::uint16_t>(goesOn));
  const std::uint32_t lastLeaf = 1u + build.builder.leaves + (draft.leaves - draft.passed);
  // Blocks 2 .. top are now leaves or spares left over (holes), which the
  // leaves of the highest numbers fill.
  const std::uint32_t top = std::max(highest, build.builder.nextNew - 1u);
  const std::span<const std::uint16_t> holes = std::span(draft.spares).subspan(draft.taken);
  if (lastLeaf + holes.size() != top) InternalError(2376);
  CloseLeafHoles(file, holes, top);
  IndexTree(file, static_cast<std::uint16_t>(lastLeaf));
  // What lies above the new highest block (the draft's old index blocks,
  // leaves moved down) is no longer part of the file.
  CacheDropBlocksFrom(file, OutputHighestBlock() + 1u);
  return true;
}

// --- The field indexes, by a second build -----------------------------------

// The blocks of the draft, read ahead in pieces: its leaves lie mostly in
// block order.
struct DraftReader {
  BlockFile* file = nullptr;
  std::vector<std::uint8_t> piece = std::vector<std::uint8_t>(kDraftPiece * kBlockSize);
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  const BlockData& Get(std::uint32_t block) {
    if (block < first || block >= first + count) {
      first = block;
      count = ReadBlocksAhead(*file, block, std::span(piece.data(), piece.size()));
      if (count == 0) throw OutputCannotGrow{RecoverStop::WriteError};  // our own file cannot be read back
    }
    return *reinterpret_cast<const BlockData*>(piece.data() + (block - first) * kBlockSize);
  }
  void Passed(std::uint32_t) {}
};

// The field indexes without inserting them one by one: they are gathered
// from the repaired output (the draft) and spliced into it in place
// (SpliceFieldIndexes); where the draft's blocks do not allow that, a
// second output is built from the draft's entries in key order with [01]
// holding them, in the draft's place. False, with nothing done, for an
// output that is a device or lacks [01] or [02]/[04] as the stream needs
// them: the indexing then inserts them.
template <typename CheckWritten>
bool IndexFromDraft(RecoverOutput& output, std::uint32_t& records, const CheckWritten& checkWritten) {
  if (output.tempPath.empty() || !HasIndexPlaces()) return false;
  IndexSpill spill;
  spill.directory = DirectoryOf(output.tempPath);
  // The draft's blocks are in the cache meanwhile: the gathering keeps to a
  // small part of the room a run has above the input's size, and spills.
  spill.memoryLimit = kFieldIndexMemory;
  spill.full = &SpillFull;
  FieldIndexes indexes = CollectFieldIndexes(kOutputFile, spill, IndexProgress{&IndexingProgress, nullptr});
  records = indexes.recordCount;
  // The gathering's workers leave their freed memory in the allocator's
  // arenas of their own; it goes back to the system before the new leaves
  // take their room in the cache.
  malloc_trim(0);
  if (SpliceFieldIndexes(indexes)) return true;
  // The draft whole on disk, then read back through a file of its own.
  if (!CacheFlushFileQuietly(FileOf(kOutputFile))) throw OutputCannotGrow{RecoverStop::WriteError};
  checkWritten();
  const std::uint32_t highest = OutputHighestBlock();
  const FileNaming naming = CurrentFileNaming();
  SetFileNaming(FileNaming::HostPaths);
  BlockFile draftFile;
  const bool opened = OpenBlockFile(draftFile, output.tempPath);
  SetFileNaming(naming);
  if (!opened) throw OutputCannotGrow{RecoverStop::WriteError};
  // Until the second output has blocks of its own, a disk too full for it
  // is measured by the draft.
  recovery.failedAtBlock = std::max(recovery.failedAtBlock, highest);
  ReleaseFilePointer(kOutputFile);
  // The draft's name goes now (its blocks stay readable through the file
  // just opened, and go with it): the second output is made under the same
  // temporary name, made ours again, so that whatever removes the
  // temporary output of an interrupted run removes this one.
  if (HostFiles().unlink(output.tempPath.c_str()) != 0) throw OutputCannotGrow{RecoverStop::WriteError};
  const int fd = HostFiles().open(output.tempPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) throw OutputCannotGrow{HostStop(errno)};
  HostFiles().close(fd);
  SetFileNaming(FileNaming::HostPaths);
  bool created = false;
  try {
    created = DbCreateNew(kOutputFile, output.tempPath);
  } catch (...) {
    SetFileNaming(naming);
    throw;
  }
  SetFileNaming(naming);
  if (!created) throw OutputCannotGrow{HostStop(LastHostError())};
  FileOf(kOutputFile).name = output.name;
  {
    BuildState build;
    build.bytes = recovery.builtBytes;  // a full disk measured as in the splice
    BeginTree(build.builder, FileOf(kOutputFile), &BuildCannotGrow, &build);
    DraftReader draft;
    draft.file = &draftFile;
    StreamDraft(draft, highest, indexes, build.builder, false);
    FinishTree(build.builder);
  }
  CloseBlockFile(draftFile);
  return true;
}

// One whole run into file pointer 1: scan, build, repairs, indexing, flush.
void RunOnce(BlockFile& damaged, RecoverOutput& output) {
  RecoverReport& report = recovery.report;
  Status(RecoverStage::Scanning, kRecoveringStatus);
  ScanInput(damaged);
  // The output is built in one go from the runs. A report on the way (a
  // write-back of the output that the file refused) leaves an output that
  // does not hold what the run put there.
  const std::uint64_t failuresBefore = WriteFailures();
  {
    BuildState build;
    const bool built = WithRecoveryPoint([&] { BuildOutput(damaged, build); });
    recovery.runs = LeafRuns{};
    if (!built || WriteFailures() != failuresBefore || FileOf(kOutputFile).status != kFileOk) {
      report.outputError = true;
      return;
    }
  }
  recovery.scanEndHighest = OutputHighestBlock();
  // Between the steps: a block that did not reach the disk ends the run
  // before a later step reads it back.
  const std::uint64_t failuresAtScanEnd = WriteFailures();
  const auto checkWritten = [&] {
    if (WriteFailures() != failuresAtScanEnd) throw OutputCannotGrow{RecoverStop::WriteError};
  };

  Repair().currentDbPointer = kOutputFile;
  for (std::string_view key : kDroppedRootKeys) HbamDelete(kOutputFile, key);
  const RepairProgress repairProgress{&RepairStatus, nullptr};
  RepairRecords(repairProgress, recovery.watch);
  checkWritten();
  RepairLayouts(repairProgress);
  checkWritten();
  RepairFields(repairProgress);
  checkWritten();
  RepairLinks(repairProgress);
  checkWritten();
  HbamDelete(kOutputFile, kScratchKey);
  report.repairs = Repair().stats;

  if (!IndexFromDraft(output, report.recordsIndexed, checkWritten))
    report.recordsIndexed = IndexRecords(kOutputFile, IndexProgress{&IndexingProgress, nullptr});
  checkWritten();
  Status(RecoverStage::Writing, kWritingStatus);
  // The last write-backs and the commit are judged here, like every step
  // before: a refused one fails the run, which then keeps no output.
  BlockFile& out = FileOf(kOutputFile);
  CacheFlushFileQuietly(out);
  checkWritten();
  // The file was grown ahead of its blocks: what lies past the highest
  // block goes before the commit makes the file durable.
  const std::uint32_t highest = OutputHighestBlock();
  if (BlockCount(out) > highest && !SetBlockCount(out, highest)) throw OutputCannotGrow{RecoverStop::WriteError};
  if (out.written != 0 && !CommitBlockFile(out)) throw OutputCannotGrow{RecoverStop::WriteError};
  out.written = 0;
}

// The largest scan limit whose blocks' entries are estimated to fill at most
// `outputBlocks` blocks of the output, at the fill the run saw: `built`
// bytes in `blocks` blocks.
std::uint32_t LimitForOutput(std::uint64_t outputBlocks, std::uint64_t built, std::uint64_t blocks,
                             std::uint32_t limit) {
  const std::vector<std::uint64_t>& bytes = recovery.scannedBytes;
  if (bytes.empty()) return 0;
  const std::uint32_t last = std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(bytes.size() - 1));
  const std::uint64_t perBlock = std::max<std::uint64_t>(1, blocks == 0 ? kEntrySpace : built / blocks);
  const std::uint64_t room = outputBlocks * perBlock;
  // scannedBytes grows with the block number: the last prefix that fits.
  const auto end = bytes.begin() + last + 1;
  const auto past = std::upper_bound(bytes.begin(), end, room);
  return static_cast<std::uint32_t>(past - bytes.begin()) - 1;
}

// Removes the temporary file (its name only: a file of ours).
void RemoveTemp(RecoverOutput& output) {
  if (output.tempPath.empty()) return;
  HostFiles().unlink(output.tempPath.c_str());
  output.tempPath.clear();
}

// The output made durable is renamed into place; false with `failure` set.
// A failed sync of the directory after the rename leaves the file in place.
bool PutInPlace(RecoverOutput& output, std::string& failure, bool& kept) {
  kept = false;
  ReleaseFilePointer(kOutputFile);
  if (output.tempPath.empty()) return true;  // a device: written as itself
  // A file replaced keeps its permissions, as one recreated in place would.
  struct stat st {};
  if (::stat(output.hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::chmod(output.tempPath.c_str(), st.st_mode & 07777) != 0) {
    // The new file keeps the default permissions: its data is whole either way.
  }
  const bool renamed = HostFiles().rename(output.tempPath.c_str(), output.hostPath.c_str()) == 0;
  const int renameError = errno;
  CloseBlockFile(output.replaced);  // its lock goes with it
  if (!renamed) {
    errno = renameError;
    failure = std::string("the finished output could not be renamed into place (") + std::strerror(FailedCallError()) + ")";
    RemoveTemp(output);
    return false;
  }
  output.tempPath.clear();
  kept = true;
  if (HostFiles().fsyncDirectory(DirectoryOf(output.hostPath).c_str()) != 0) {
    failure = "the output was renamed into place but its directory could not be synced";
    return false;
  }
  return true;
}

// True when nothing is at `host`, or a file there could be opened for writing.
bool Replaceable(const std::string& host) {
  const int fd = HostFiles().open(host.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT;
  HostFiles().close(fd);
  return true;
}

}  // namespace

std::string RecoverTempPath(std::string_view hostPath, int attempt) {
  const std::string dir = DirectoryOf(hostPath);
  std::string temp = hostPath.find('/') == std::string_view::npos ? std::string() : dir + (dir == "/" ? "" : "/");
  temp.append(kTempPrefix);
  temp.append(std::to_string(static_cast<long>(::getpid())));
  if (attempt != 0) temp.append("-" + std::to_string(attempt));
  temp.append(kTempSuffix);
  return temp;
}

bool CreateRecoverOutput(std::string_view name, RecoverOutput& output) {
  std::string kept(name);  // `name` may be output.name itself
  output = RecoverOutput{};
  output.name = std::move(kept);
  output.writeFailuresBefore = WriteFailures();
  std::string host;
  if (CurrentFileNaming() == FileNaming::HostPaths) {
    host = output.name;
  } else {
    DosName parsed;
    if (ParseDosName(name, parsed) != ParseResult::Ok || parsed.base.empty() || parsed.isNul ||
        parsed.printer != 0 || !HostPathFor(parsed, host))
      host.clear();
  }
  // A device, a name the create refuses anyway, or a file there that could
  // not be written (a directory, a read-only file): made as itself, so that
  // it fails as it always did, before anything is written.
  if (host.empty() || !Replaceable(host)) return DbCreateNew(kOutputFile, name);
  // A symbolic link is written through, as a create would: the rename
  // replaces the file it names.
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* target = ::realpath(host.c_str(), nullptr);
    if (target == nullptr) return DbCreateNew(kOutputFile, name);
    host = target;
    std::free(target);
  }
  output.hostPath = host;
  // The temporary name is made ours before it is written: created new, never
  // a file or a link that is there already (a stale one of a killed run, or
  // one planted in a shared folder to make the run write elsewhere).
  for (int attempt = 0; output.tempPath.empty(); ++attempt) {
    if (attempt == kTempAttempts) {
      Hbam().lastFileError = kFileCannotWrite;
      return false;
    }
    const std::string temp = RecoverTempPath(host, attempt);
    const int fd = HostFiles().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) HostFiles().close(fd);
    // A folder that refuses the name: the create below fails the same way,
    // with its own error.
    if (fd >= 0 || errno != EEXIST) output.tempPath = temp;
  }
  const FileNaming naming = CurrentFileNaming();
  SetFileNaming(FileNaming::HostPaths);
  // One writer at a time: the file that the new one will replace is held
  // until then. One that cannot be opened has no other writer to meet.
  if (::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && OpenBlockFile(output.replaced, host) &&
      !LockBlockFile(output.replaced) && LastHostError() == EWOULDBLOCK) {
    SetFileNaming(naming);
    CloseBlockFile(output.replaced);
    RemoveTemp(output);
    Hbam().lastFileError = kFileInUse;
    return false;
  }
  bool created = false;
  try {
    created = DbCreateNew(kOutputFile, output.tempPath);
  } catch (...) {
    // A report while the skeleton is made: nothing of it stays.
    SetFileNaming(naming);
    DiscardRecoverOutput(output);
    throw;
  }
  SetFileNaming(naming);
  if (!created) {
    // A create that failed part-way may have left the file.
    RemoveTemp(output);
    return false;
  }
  FileOf(kOutputFile).name = output.name;
  return true;
}

void DiscardRecoverOutput(RecoverOutput& output) {
  if (Slot(kOutputFile).kind == kSlotOwner) {
    CacheForgetFile(FileOf(kOutputFile));
    ReleaseFilePointer(kOutputFile);
  }
  RemoveTemp(output);
  CloseBlockFile(output.replaced);
}

RecoverReport RecoverFile(BlockFile& damaged, RecoverOutput& output, const RecoverCallbacks& callbacks) {
  const std::uint32_t inputBlocks = BlockCount(damaged);
  const std::uint32_t blocks = std::min<std::uint32_t>(inputBlocks, kMaxBlockNumber);
  std::uint32_t limit = kMaxBlockNumber;
  std::uint32_t reserve = kFirstReserve;
  RecoverStop stop = RecoverStop::None;
  // The builds fill thousands of fresh cache buffers in a row: their memory
  // is mapped ahead of them for the whole run.
  struct MapAhead {
    MapAhead() { CacheMapAhead(true); }
    ~MapAhead() { CacheMapAhead(false); }
    MapAhead(const MapAhead&) = delete;
    MapAhead& operator=(const MapAhead&) = delete;
  } mapAhead;
  ResetRecover();
  for (;;) {
    ResetRecover();
    ResetRepair();
    recovery.callbacks = callbacks;
    recovery.scanLimit = limit;
    recovery.report.inputBlocks = inputBlocks;
    recovery.report.blocksPastLimit = inputBlocks > kMaxBlockNumber ? inputBlocks - kMaxBlockNumber : 0;
    std::uint32_t limitNext = 0;
    try {
      RunHooks hooks;
      RunOnce(damaged, output);
      if (recovery.report.outputError) {
        stop = RecoverStop::WriteError;
      } else if (WriteFailures() != output.writeFailuresBefore) {
        recovery.report.outputError = true;
        stop = RecoverStop::WriteError;
      } else {
        break;
      }
    } catch (const OutputCannotGrow& full) {
      stop = full.why;
      if (stop != RecoverStop::WriteError) {
        // Met while the output was built: the next scan keeps an eighth
        // less than what fitted. Met after it: the steps after the build
        // grow the output in proportion to what the scan put in, and took
        // more than they had: the next scan keeps what the output and
        // twice that growth fit in. Blocks of the output become blocks of
        // the input at the fill this run saw.
        const std::uint64_t atFailure = std::max<std::uint64_t>(OutputHighestBlock(), recovery.failedAtBlock);
        std::uint64_t next = 0;
        std::uint64_t filled = atFailure;
        if (recovery.scanEndHighest == 0) {
          const std::uint64_t room = std::max<std::uint64_t>(reserve, atFailure / 8);
          next = atFailure > room ? atFailure - room : 0;
          filled = std::max<std::uint64_t>(recovery.failedAtBlock, 1);
        } else {
          const std::uint64_t scanned = recovery.scanEndHighest;
          const std::uint64_t grown = atFailure - std::min(atFailure, scanned);
          next = atFailure * scanned / (scanned + 2 * grown + 1);
          next = next > reserve ? next - reserve : 0;
          filled = scanned;
        }
        limitNext = LimitForOutput(next, recovery.builtBytes, filled, std::min(limit, blocks));
      }
    } catch (...) {
      DiscardRecoverOutput(output);
      throw;
    }
    RecoverReport& report = recovery.report;
    report.stop = stop;
    if (stop == RecoverStop::WriteError) {
      DiscardRecoverOutput(output);
      report.outcome = RecoverOutcome::Failed;
      report.failure = "the output file could not be written";
      return report;
    }
    // Made again from the start, with a scan that leaves room for the rest.
    const std::uint32_t failedLimit = limit;
    const std::uint32_t scanned = std::min(limit, blocks);
    limit = std::min(limitNext, scanned > 0 ? scanned - 1 : 0);
    reserve *= 4;
    const RecoverReport failed = report;
    DiscardRecoverOutput(output);
    ResetFilePointerIds();
    bool again = failedLimit > 0 && CreateRecoverOutput(output.name, output);
    if (!again) {
      RecoverReport r = failed;
      r.outcome = RecoverOutcome::Failed;
      r.failure = stop == RecoverStop::BlockLimit ? "the output would need more than 65,535 blocks"
                                                  : "the disk is full";
      return r;
    }
  }
  RecoverReport& report = recovery.report;
  report.stop = stop;
  std::string failure;
  if (!PutInPlace(output, failure, report.outputKept)) {
    report.outcome = RecoverOutcome::Failed;
    report.failure = failure;
    return report;
  }
  if (report.firstNotRead != 0 || report.blocksPastLimit != 0) report.outcome = RecoverOutcome::Partial;
  return report;
}
