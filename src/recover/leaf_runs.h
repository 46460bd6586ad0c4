// LEAF RUNS: the entries of a damaged file's leaves, taken in key order.
//
// A leaf is walked from position 1 with the rules of a replay: the context
// prefix reopens the groups it lies in; the walk stops at an entry running
// past the block's last position, at a closer below the root, at nesting
// deeper than kMaxLeafDepth or a path longer than a key path can name.
// The root's [01] (the old field indexes, built again by the indexing) and
// entries with the empty key give no event. Each other opener or plain
// entry is an event named by its full key path (length-prefixed components).
//
// The scan cuts each leaf's events into runs whose paths do not go down (a
// damaged leaf may be out of order), the openers of its context prefix each
// a run of its own held in memory, keeping per run only its block, its
// first and last event's paths and the block's hash. The merge takes each
// run's events when the merge reaches the run's first path (from a source
// that read and walked its block again ahead, scan_pieces.h, or without one
// by reading and walking the block itself) and hands out every event of
// every run in (path, block, position) order; a block that cannot be read
// again, or whose bytes are no longer what the scan saw, gives nothing.
// Memory: the runs, and one block and its events per run whose events are
// under way at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/block_file.h"
#include "storage/format.h"

inline constexpr int kMaxLeafDepth = 80;        // levels of nesting a replay follows
inline constexpr std::size_t kMaxEventPath = 255;  // bytes of a key path

// Component order: key by key (format.h's key order), a path before the
// paths inside it.
int ComparePaths(std::string_view a, std::string_view b);

// The last component's key of a path, and the path without it.
std::string_view LastKey(std::string_view path);
std::string_view ParentPath(std::string_view path);

enum class LeafStop : std::uint8_t { End, CutShort, TooDeep };

struct LeafEvent {
  bool opener = false;
  std::string_view path;   // into the walk
  std::string_view value;  // into the block
  std::uint16_t index = 0;  // events of the block before this one
  std::uint16_t parentLength = 0;  // bytes of the path that name the group holding it
  bool prefix = false;  // an opener of the block's context prefix
  // Its path sorts below the path of the walk's event before it.
  bool descends = false;
};

struct LeafWalk {
  const BlockData* block = nullptr;
  std::uint16_t pos = 1;
  std::uint16_t last = 0;
  int depth = 1;         // 1: the root
  int indexDepth = 0;    // inside the root's [01]: its nesting, else 0
  bool done = false;
  // Every entry an event, [01] and the empty key too (a walk of the new
  // output's own skeleton); kept by StartLeafWalk.
  bool everyEntry = false;
  LeafStop stop = LeafStop::End;
  std::uint16_t events = 0;        // events handed out so far
  std::uint32_t indexEntries = 0;  // entries of [01] passed over
  std::string path;                // the path of the group open at `depth`
  std::array<std::uint16_t, kMaxLeafDepth + 2> lengths{};  // path length of each depth
  std::string eventPath;
  // Per depth, the key of the last event at that depth in the group open
  // there (none yet: `lastSet` false) and that event's number.
  std::array<std::string_view, kMaxLeafDepth + 2> lastKey{};
  std::array<std::uint16_t, kMaxLeafDepth + 2> lastEvent{};
  std::array<bool, kMaxLeafDepth + 2> lastSet{};
};

// True for a block a replay takes as a leaf (level 0, last position inside
// the entry space).
bool IsReplayLeaf(const BlockData& block);
// REQUIRES: IsReplayLeaf(block); `block` outlives the walk's use.
void StartLeafWalk(LeafWalk& walk, const BlockData& block);
// The next event; false when the walk has stopped (walk.stop says why).
bool NextLeafEvent(LeafWalk& walk, LeafEvent& event);

// Bytes an event's entry takes in a leaf built in key order (an opener with
// its end byte).
std::size_t EventBytes(const LeafEvent& event);

// The members stand widest first, so that a run takes 24 bytes: the scan
// keeps one per run of every leaf and the merge sorts them.
struct LeafRun {
  std::uint64_t hash = 0;    // of the block's bytes as the scan read them
  std::uint32_t pathAt = 0;  // its first path in LeafRuns::paths
  std::uint16_t block = 0;
  std::uint16_t first = 0;   // index of its first event in the block
  std::uint16_t count = 0;   // its events
  std::uint8_t pathLength = 0;
  std::uint8_t lastLength = 0;  // its last path, right after the first one
  // An opener of a context prefix, kept whole here (its path is all there is
  // to it): the merge gives it out without reading the block again, so that
  // the run of the block's own entries enters only where they begin.
  bool inMemory = false;
};
static_assert(sizeof(LeafRun) <= 24);

// An event of a walk kept for later: its path in a string of paths, its
// value by its place in its block.
struct WalkedEvent {
  std::uint32_t pathAt = 0;
  std::uint16_t valueAt = 0;      // offset in the block's bytes
  std::uint16_t index = 0;
  std::uint16_t parentLength = 0;
  std::uint8_t pathLength = 0;
  std::uint8_t valueLength = 0;
  bool opener = false;
};

// The events of one run of own entries, walked again from its block's
// bytes: `events` with their paths in `paths` (pathAt counted from
// `pathBase`), their values in `block`.
struct RunEventsView {
  std::span<const WalkedEvent> events;
  std::string_view paths;
  std::uint32_t pathBase = 0;
  const BlockData* block = nullptr;
  // Its leading events that come before the first event of the run after
  // it in merge order (all, for the last run).
  std::size_t below = 0;
};

// Where the merge takes a run's events from instead of reading its block
// again and walking it itself: take (context, run, out) is asked for
// runs[run] once, in merge order, and fills `out`, or returns false when
// the block could not be read again or is no longer what the scan saw.
// The views stay valid until the next call. While a run's cursor is the
// only one under way and the next run to enter is the one after it, its
// events `below` that run's first go out with no comparison.
struct RunEventsSource {
  bool (*take)(void* context, std::size_t run, RunEventsView& out) = nullptr;
  void* context = nullptr;
};

struct RunCursor;
struct RunCursorDeleter {
  void operator()(RunCursor* cursor) const;
};

struct LeafRuns {
  std::vector<LeafRun> runs;
  std::string paths;  // the first paths of the runs, one after another
  // The scan's side of the current block.
  std::uint16_t block = 0;
  std::uint64_t hash = 0;
  std::string lastPath;
  bool open = false;  // a run of the current block is open
  std::size_t openRun = 0;  // its place in `runs`
  // The merge's side.
  BlockFile* input = nullptr;
  std::size_t nextRun = 0;  // runs in merge order; the next one to enter
  std::vector<std::unique_ptr<RunCursor, RunCursorDeleter>> active;  // a heap
  std::vector<std::unique_ptr<RunCursor, RunCursorDeleter>> spare;
  std::unique_ptr<RunCursor, RunCursorDeleter> current;  // the cursor of the event handed out last
  // The current cursor's run ends below every other run's events: its
  // events go out with no comparison.
  bool currentAlone = false;
  std::uint32_t rereadFailures = 0;  // blocks that could not be read again
  // Set after StartMerge: where the runs' events come from (none: the
  // merge reads and walks the blocks itself), and what is called before the
  // memory of events handed out goes (with a source, an event stays valid
  // until then; without, until the next event).
  RunEventsSource source;
  void (*keep)(void* context) = nullptr;
  void* keepContext = nullptr;
  // Blocks read again ahead: while the blocks asked for follow one another
  // the reads grow, up to kRereadPiece blocks; any other block is read alone.
  std::vector<std::uint8_t> ahead;
  std::uint32_t aheadFirst = 0;
  std::uint32_t aheadCount = 0;
  std::uint32_t aheadSize = 1;
};

// The scan: for each leaf, BeginLeafRuns, then AddLeafEvent for each event in
// order, then EndLeafRuns.
// The hash of a block's bytes, by which the merge knows the block it reads
// again is the one the scan read.
std::uint64_t BlockHash(const BlockData& block);
void BeginLeafRuns(LeafRuns& runs, std::uint16_t block, std::uint64_t hash);
void AddLeafEvent(LeafRuns& runs, const LeafEvent& event);
void EndLeafRuns(LeafRuns& runs);

// The merge: StartMerge once the scan is over, then NextMergedEvent until
// false. The event stays valid until the next call.
void StartMerge(LeafRuns& runs, BlockFile& input);
bool NextMergedEvent(LeafRuns& runs, LeafEvent& event, std::uint16_t& block);

// The paths of a run (its last: none for an opener kept in memory).
std::string_view FirstPath(const LeafRuns& runs, const LeafRun& run);
std::string_view LastPath(const LeafRuns& runs, const LeafRun& run);
