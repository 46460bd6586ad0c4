#include "recover/leaf_runs.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

#include "storage/entry_cursor.h"
#include "storage/entry_decoder.h"

namespace {

constexpr std::uint8_t kIndexGroupKey = 0x01;

// One component's key at `at` of a path, and the position after it. A
// component running past the path's end is cut to what is there.
std::string_view ComponentAt(std::string_view path, std::size_t& at) {
  const std::size_t n = static_cast<std::uint8_t>(path[at]);
  const std::size_t start = at + 1;
  const std::size_t length = std::min(n, path.size() - std::min(start, path.size()));
  at = start + length;
  return path.substr(std::min(start, path.size()), length);
}

// Bytes of a plain entry as the engine's insert encodes it.
std::size_t PlainBytes(std::string_view key, std::string_view value) {
  if (value.empty()) return 1 + key.size();
  const bool oneByte = key.size() == 1 && static_cast<std::uint8_t>(key[0]) <= kLengthMask;
  return (oneByte ? 1 : 1 + key.size()) + 1 + value.size();
}

}  // namespace

int ComparePaths(std::string_view a, std::string_view b) {
  // Up to the first byte where they differ the two paths are the same
  // components: the comparison starts with the component holding it.
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t differ = 0;
  while (differ + 8 <= n) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + differ, 8);
    std::memcpy(&y, b.data() + differ, 8);
    if (x != y) {
      const std::uint64_t diff = x ^ y;
      const int bit = std::endian::native == std::endian::little ? std::countr_zero(diff) : std::countl_zero(diff);
      differ += static_cast<std::size_t>(bit) / 8;
      break;
    }
    differ += 8;
  }
  while (differ < n && a[differ] == b[differ]) ++differ;
  std::size_t i = 0;
  while (i < n) {
    const std::size_t next = i + 1 + static_cast<std::uint8_t>(a[i]);
    if (next > differ) break;
    i = next;
  }
  std::size_t j = i;
  while (i < a.size() && j < b.size()) {
    const int c = CompareKeys(ComponentAt(a, i), ComponentAt(b, j));
    if (c != 0) return c;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

std::string_view LastKey(std::string_view path) {
  std::size_t at = 0, start = 0;
  while (at < path.size()) {
    start = at;
    ComponentAt(path, at);
  }
  return path.empty() ? path : path.substr(start + 1);
}

std::string_view ParentPath(std::string_view path) {
  std::size_t at = 0, start = 0;
  while (at < path.size()) {
    start = at;
    ComponentAt(path, at);
  }
  return path.substr(0, start);
}

bool IsReplayLeaf(const BlockData& block) { return BlockLevel(block) == 0 && BlockLast(block) <= kEntrySpace; }

void StartLeafWalk(LeafWalk& walk, const BlockData& block) {
  walk.block = &block;
  walk.pos = 1;
  walk.last = BlockLast(block);
  walk.depth = 1;
  walk.indexDepth = 0;
  walk.done = false;
  walk.stop = LeafStop::End;
  walk.events = 0;
  walk.indexEntries = 0;
  walk.path.clear();
  walk.lengths[1] = 0;
  walk.lastSet[1] = false;
}

namespace {

// Whether an event named `key` at `depth` sorts below the walk's event
// before it, and it becomes the last at its depth. The event before is the
// last one at this depth or one inside it; with no event at this depth yet
// it is the opener of the group (an ancestor).
bool Descends(LeafWalk& w, int depth, std::string_view key) {
  bool below = false;
  if (w.lastSet[depth]) {
    const int c = CompareKeys(key, w.lastKey[depth]);
    below = c < 0 || (c == 0 && w.lastEvent[depth] + 1 != w.events);
  }
  w.lastSet[depth] = true;
  w.lastKey[depth] = key;
  w.lastEvent[depth] = w.events;
  return below;
}

// Inside the old index only the nesting is followed and the plain entries
// counted: each entry's length comes from its type byte (and length byte),
// checked against the block's last position as DecodeEntry checks it. False
// when an entry runs past it (the walk then stops, cut short).
bool SkipOldIndex(LeafWalk& w) {
  const BlockData& d = *w.block;
  const std::uint32_t end = std::min<std::uint32_t>(w.last, kEntrySpace);
  std::uint32_t p = w.pos;
  int depth = w.indexDepth;
  std::uint32_t plains = 0;
  bool whole = true;
  while (depth > 0 && p <= end) {
    const std::uint8_t b = EntryByte(d, static_cast<std::uint16_t>(p));
    std::uint32_t q = p + 1;
    if (b == kEndOfGroup) {
      --depth;
      p = q;
      continue;
    }
    const std::uint8_t type = b & kTypeMask;
    if (type != kTypeShortKey) q += b & kLengthMask;
    if (type == kTypeShortKey || type == kTypeValue) {
      if (q > end) {
        whole = false;
        break;
      }
      q += 1u + EntryByte(d, static_cast<std::uint16_t>(q));
    }
    if (q - 1 > end) {
      whole = false;
      break;
    }
    if (type == kTypeGroup) {
      ++depth;
    } else {
      ++plains;
    }
    p = q;
  }
  w.indexEntries += plains;
  w.indexDepth = depth;
  w.pos = static_cast<std::uint16_t>(p);
  if (!whole) {
    w.done = true;
    w.stop = LeafStop::CutShort;
  }
  return whole;
}

}  // namespace

bool NextLeafEvent(LeafWalk& w, LeafEvent& event) {
  const BlockData& d = *w.block;
  while (!w.done) {
    if (w.indexDepth > 0 && !SkipOldIndex(w)) break;
    if (w.pos > w.last) {
      w.done = true;
      break;
    }
    const std::uint16_t at = w.pos;
    const DecodedEntry e = DecodeEntry(d, w.pos, w.last, BlockKind::kLeaf);
    if (e.fit != EntryFit::kWhole) {
      w.done = true;
      w.stop = LeafStop::CutShort;
      break;
    }
    const std::uint16_t next = e.next;
    const std::string_view key = EntryKey(d, e);
    if (!w.everyEntry && e.state != kEntryGroupEnd && w.depth == 1 && key.size() == 1 &&
        static_cast<std::uint8_t>(key[0]) == kIndexGroupKey) {
      if (e.state == kEntryGroupOpen) {
        w.indexDepth = 1;
      } else {
        ++w.indexEntries;
      }
      w.pos = next;
      continue;
    }
    if (e.state == kEntryGroupEnd) {
      --w.depth;
      if (w.depth < 1) {
        // The end of the top group ends the last leaf; anything after it is
        // a closer too many.
        w.done = true;
        if (next <= w.last) w.stop = LeafStop::CutShort;
        break;
      }
      w.path.resize(w.lengths[w.depth]);
      w.pos = next;
      continue;
    }
    const std::size_t pathLength = w.lengths[w.depth] + 1 + key.size();
    if (e.state == kEntryGroupOpen) {
      // The deepest entry must still be named by a path of 255 bytes.
      if (w.depth >= kMaxLeafDepth || pathLength + 1 > kMaxEventPath) {
        w.done = true;
        w.stop = LeafStop::TooDeep;
        break;
      }
      w.path.push_back(static_cast<char>(key.size()));
      w.path.append(key);
      const bool descends = Descends(w, w.depth, key);
      ++w.depth;
      w.lengths[w.depth] = static_cast<std::uint16_t>(pathLength);
      w.lastSet[w.depth] = false;
      w.pos = next;
      event = LeafEvent{true, w.path, {}, w.events++, w.lengths[w.depth - 1], at < BlockFirst(d), descends};
      return true;
    }
    w.pos = next;
    // An empty key is never an object (the signature of block 2 among them).
    if (key.empty() && !w.everyEntry) continue;
    if (pathLength > kMaxEventPath) {
      w.done = true;
      w.stop = LeafStop::TooDeep;
      break;
    }
    w.eventPath.assign(w.path);
    w.eventPath.push_back(static_cast<char>(key.size()));
    w.eventPath.append(key);
    const std::string_view value = EntryValue(d, e);
    const bool descends = Descends(w, w.depth, key);
    event = LeafEvent{false, w.eventPath, value, w.events++, w.lengths[w.depth], false, descends};
    return true;
  }
  return false;
}

std::size_t EventBytes(const LeafEvent& event) {
  const std::string_view key = event.path.substr(event.parentLength + 1u);
  return event.opener ? 2 + key.size() : PlainBytes(key, event.value);
}

// --- The scan's side ---------------------------------------------------------

std::uint64_t BlockHash(const BlockData& block) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i < block.size(); i += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, block.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  return h;
}

void BeginLeafRuns(LeafRuns& runs, std::uint16_t block, std::uint64_t hash) {
  runs.block = block;
  runs.hash = hash;
  runs.open = false;
}

namespace {

// The run under way gets its last path, kept right after its first.
void CloseRun(LeafRuns& runs) {
  if (!runs.open) return;
  LeafRun& run = runs.runs[runs.openRun];
  run.lastLength = static_cast<std::uint8_t>(runs.lastPath.size());
  runs.paths.append(runs.lastPath);
  runs.open = false;
}

}  // namespace

void AddLeafEvent(LeafRuns& runs, const LeafEvent& event) {
  if (event.prefix && event.opener) {
    // Left out of the run under way, which ends here (a damaged block may
    // have entries before the end of its prefix).
    CloseRun(runs);
    LeafRun run;
    run.block = runs.block;
    run.first = event.index;
    run.count = 1;
    run.pathAt = static_cast<std::uint32_t>(runs.paths.size());
    run.pathLength = static_cast<std::uint8_t>(event.path.size());
    run.inMemory = true;
    runs.paths.append(event.path);
    runs.runs.push_back(run);
    return;
  }
  // The runs hold events that follow one another in the walk (the scan
  // cuts the run at any it leaves out), so the walk's own comparison with
  // the event before tells where the paths go down.
  if (!runs.open || event.descends) {
    CloseRun(runs);
    LeafRun run;
    run.block = runs.block;
    run.hash = runs.hash;
    runs.openRun = runs.runs.size();
    run.first = event.index;
    run.pathAt = static_cast<std::uint32_t>(runs.paths.size());
    run.pathLength = static_cast<std::uint8_t>(event.path.size());
    runs.paths.append(event.path);
    runs.runs.push_back(run);
    runs.open = true;
  }
  ++runs.runs[runs.openRun].count;
  runs.lastPath.assign(event.path);
}


void EndLeafRuns(LeafRuns& runs) { CloseRun(runs); }

// --- The merge's side --------------------------------------------------------

std::string_view FirstPath(const LeafRuns& runs, const LeafRun& run) {
  return std::string_view(runs.paths).substr(run.pathAt, run.pathLength);
}

std::string_view LastPath(const LeafRuns& runs, const LeafRun& run) {
  return std::string_view(runs.paths).substr(run.pathAt + run.pathLength, run.lastLength);
}

struct RunCursor {
  BlockData data{};
  LeafWalk walk;
  LeafEvent event;
  std::uint16_t block = 0;
  std::uint16_t left = 0;  // events of the run after `event`
  std::size_t run = 0;      // its place in LeafRuns::runs
  // From a source: the run's events, their paths; the next one to give.
  bool walked = false;
  std::vector<WalkedEvent> events;
  std::string paths;
  std::uint32_t pathBase = 0;
  std::size_t next = 0;
  std::size_t below = 0;  // its events before the first of the run after it
};

void RunCursorDeleter::operator()(RunCursor* cursor) const { delete cursor; }

namespace {

using CursorPtr = std::unique_ptr<RunCursor, RunCursorDeleter>;

// (path, block, event) order.
int CompareAt(std::string_view pathA, std::uint16_t blockA, std::uint16_t indexA, std::string_view pathB,
              std::uint16_t blockB, std::uint16_t indexB) {
  const int c = ComparePaths(pathA, pathB);
  if (c != 0) return c;
  if (blockA != blockB) return blockA < blockB ? -1 : 1;
  if (indexA != indexB) return indexA < indexB ? -1 : 1;
  return 0;
}

// The heap keeps the smallest event on top.
bool HeapAfter(const CursorPtr& a, const CursorPtr& b) {
  return CompareAt(a->event.path, a->block, a->event.index, b->event.path, b->block, b->event.index) > 0;
}

bool NextRunEvent(RunCursor& c) {
  if (!c.walked) return NextLeafEvent(c.walk, c.event);
  if (c.next == c.events.size()) return false;
  const WalkedEvent& e = c.events[c.next++];
  // Member by member: the event is read whole right after.
  LeafEvent& event = c.event;
  event.opener = e.opener;
  event.path = std::string_view(c.paths.data() + (e.pathAt - c.pathBase), e.pathLength);
  event.value = std::string_view(reinterpret_cast<const char*>(c.data.data()) + e.valueAt, e.valueLength);
  event.index = e.index;
  event.parentLength = e.parentLength;
  event.prefix = false;
  event.descends = false;
  return true;
}

// A cursor used before is filled again: what it handed out goes.
CursorPtr TakeCursor(LeafRuns& runs) {
  if (runs.spare.empty()) return CursorPtr(new RunCursor);
  if (runs.keep != nullptr) runs.keep(runs.keepContext);
  CursorPtr c = std::move(runs.spare.back());
  runs.spare.pop_back();
  return c;
}

// The run's events from the source; false when it has none to give.
bool EnterFromSource(LeafRuns& runs, RunCursor& c, const LeafRun& run) {
  RunEventsView view;
  if (!runs.source.take(runs.source.context, c.run, view) || view.events.empty()) return false;
  c.walked = true;
  c.data = *view.block;
  c.events.assign(view.events.begin(), view.events.end());
  c.paths.assign(view.paths);
  c.pathBase = view.pathBase;
  c.next = 0;
  c.below = view.below;
  return NextRunEvent(c) && c.event.index == run.first && c.event.path == FirstPath(runs, run);
}

constexpr std::uint32_t kRereadPiece = 128;

// Block `block` of the input into `into`, from the blocks read ahead when
// it is among them.
bool ReadAgain(LeafRuns& runs, std::uint32_t block, std::span<std::uint8_t> into) {
  if (block < runs.aheadFirst || block >= runs.aheadFirst + runs.aheadCount) {
    // The next block after the last piece: the piece grows; else one block.
    const bool follows = runs.aheadCount != 0 && block == runs.aheadFirst + runs.aheadCount;
    runs.aheadSize = follows ? std::min(runs.aheadSize * 2, kRereadPiece) : 1;
    runs.ahead.resize(std::size_t{kRereadPiece} * kBlockSize);
    runs.aheadFirst = block;
    runs.aheadCount =
        ReadBlocksAhead(*runs.input, block, std::span(runs.ahead.data(), std::size_t{runs.aheadSize} * kBlockSize));
    if (runs.aheadCount == 0) return false;
  }
  const std::size_t at = std::size_t{block - runs.aheadFirst} * kBlockSize;
  std::copy_n(runs.ahead.begin() + static_cast<std::ptrdiff_t>(at), kBlockSize, into.begin());
  return true;
}

// The run's block read again and walked to its first event, which must be
// what the scan saw there.
void Enter(LeafRuns& runs, const LeafRun& run) {
  CursorPtr c = TakeCursor(runs);
  c->block = run.block;
  std::span<std::uint8_t> into(c->data.data(), c->data.size());
  c->run = static_cast<std::size_t>(&run - runs.runs.data());
  c->walked = false;
  bool ok = false;
  if (runs.source.take != nullptr) {
    ok = EnterFromSource(runs, *c, run);
  } else if (ReadAgain(runs, run.block, into) && BlockHash(c->data) == run.hash && IsReplayLeaf(c->data)) {
    StartLeafWalk(c->walk, c->data);
    while (NextRunEvent(*c)) {
      if (c->event.index >= run.first) {
        ok = c->event.index == run.first && c->event.path == FirstPath(runs, run);
        break;
      }
    }
  }
  if (!ok) {
    ++runs.rereadFailures;
    runs.spare.push_back(std::move(c));
    return;
  }
  c->left = static_cast<std::uint16_t>(run.count - 1);
  runs.active.push_back(std::move(c));
  std::push_heap(runs.active.begin(), runs.active.end(), HeapAfter);
}

// Components of a path.
std::size_t Depth(std::string_view path) {
  std::size_t depth = 0;
  for (std::size_t at = 0; at < path.size(); ComponentAt(path, at)) ++depth;
  return depth;
}

// The runs in path order, runs of one path in the order they were added
// (what a stable sort by path gives). Where the leaves lie mostly in key
// order, the runs of own entries come in a few stretches in order, and so
// do the prefix openers of each depth (the groups open where each leaf
// begins), but the kinds come mixed: the stretches in order of each kind
// are merged, a tie going to the run added first. With more stretches than
// kMostStretches the runs are sorted whole.
constexpr std::size_t kMostStretches = 16;

void SortRuns(LeafRuns& runs) {
  std::vector<LeafRun>& all = runs.runs;
  const auto pathBefore = [&runs](const LeafRun& a, const LeafRun& b) {
    return ComparePaths(FirstPath(runs, a), FirstPath(runs, b)) < 0;
  };
  const auto before = [&runs, &all](std::uint32_t a, std::uint32_t b) {
    const int c = ComparePaths(FirstPath(runs, all[a]), FirstPath(runs, all[b]));
    return c < 0 || (c == 0 && a < b);
  };
  std::vector<std::vector<std::uint32_t>> kinds;  // 0: own entries; d: prefix openers of depth d
  for (std::uint32_t i = 0; i < all.size(); ++i) {
    const std::size_t kind = all[i].inMemory ? Depth(FirstPath(runs, all[i])) : 0;
    if (kind >= kinds.size()) kinds.resize(kind + 1);
    kinds[kind].push_back(i);
  }
  std::vector<std::span<const std::uint32_t>> heads;
  for (const std::vector<std::uint32_t>& kind : kinds) {
    std::size_t from = 0;
    for (std::size_t i = 1; i <= kind.size(); ++i) {
      if (i < kind.size() && !before(kind[i], kind[i - 1])) continue;
      heads.emplace_back(kind.data() + from, i - from);
      from = i;
      if (heads.size() > kMostStretches) {
        std::stable_sort(all.begin(), all.end(), pathBefore);
        return;
      }
    }
  }
  std::vector<LeafRun> sorted;
  sorted.reserve(all.size());
  while (!heads.empty()) {
    // The head that goes first, and the one that would go after it: the
    // first takes its turns while it stays ahead.
    std::size_t min = 0;
    for (std::size_t h = 1; h < heads.size(); ++h)
      if (before(heads[h].front(), heads[min].front())) min = h;
    std::size_t second = heads.size();
    for (std::size_t h = 0; h < heads.size(); ++h)
      if (h != min && (second == heads.size() || before(heads[h].front(), heads[second].front()))) second = h;
    std::span<const std::uint32_t>& head = heads[min];
    do {
      sorted.push_back(all[head.front()]);
      head = head.subspan(1);
    } while (!head.empty() && (second == heads.size() || before(head.front(), heads[second].front())));
    if (head.empty()) heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(min));
  }
  all.swap(sorted);
}

}  // namespace

void StartMerge(LeafRuns& runs, BlockFile& input) {
  runs.input = &input;
  // Runs were added in (block, event) order: a stable sort by path keeps it
  // for runs of one path.
  // A file whose leaves lie in key order (as Compress and Recover leave
  // them) has its runs in order already.
  const auto before = [&runs](const LeafRun& a, const LeafRun& b) {
    return ComparePaths(FirstPath(runs, a), FirstPath(runs, b)) < 0;
  };
  if (!std::is_sorted(runs.runs.begin(), runs.runs.end(), before)) SortRuns(runs);
  runs.nextRun = 0;
  runs.active.clear();
  runs.current.reset();
  runs.currentAlone = false;
  runs.rereadFailures = 0;
  runs.aheadFirst = runs.aheadCount = 0;
  runs.aheadSize = 1;
}

bool NextMergedEvent(LeafRuns& runs, LeafEvent& event, std::uint16_t& block) {
  // Below the first event of the run after it, which is the next to enter:
  // the only cursor under way gives its next event.
  if (runs.current && !runs.currentAlone && runs.active.empty() && runs.nextRun == runs.current->run + 1) {
    RunCursor& c = *runs.current;
    if (c.walked && c.next < c.below && c.left > 0 && NextRunEvent(c)) {
      --c.left;
      event = c.event;
      block = c.block;
      return true;
    }
  }
  if (runs.current && runs.currentAlone) {
    RunCursor& c = *runs.current;
    if (c.left > 0 && NextRunEvent(c)) {
      --c.left;
      event = c.event;
      block = c.block;
      return true;
    }
    runs.currentAlone = false;
  }
  if (runs.current) {
    CursorPtr c = std::move(runs.current);
    if (c->left > 0 && NextRunEvent(*c)) {
      --c->left;
      runs.active.push_back(std::move(c));
      std::push_heap(runs.active.begin(), runs.active.end(), HeapAfter);
    } else {
      runs.spare.push_back(std::move(c));
    }
  }
  // A run enters once the merge reaches its first event.
  while (runs.nextRun < runs.runs.size()) {
    const LeafRun& run = runs.runs[runs.nextRun];
    if (!runs.active.empty()) {
      const RunCursor& top = *runs.active.front();
      if (CompareAt(FirstPath(runs, run), run.block, run.first, top.event.path, top.block, top.event.index) > 0)
        break;
    }
    ++runs.nextRun;
    if (run.inMemory) {
      const std::string_view path = FirstPath(runs, run);
      event = LeafEvent{true, path, {}, run.first, static_cast<std::uint16_t>(ParentPath(path).size()), true};
      block = run.block;
      return true;
    }
    Enter(runs, run);
  }
  if (runs.active.empty()) return false;
  std::pop_heap(runs.active.begin(), runs.active.end(), HeapAfter);
  runs.current = std::move(runs.active.back());
  runs.active.pop_back();
  // Alone when no other run is under way and the next to enter begins past
  // this run's last path: its events then come one after another.
  if (runs.active.empty()) {
    const RunCursor& c = *runs.current;
    const LeafRun& mine = runs.runs[c.run];
    runs.currentAlone = runs.nextRun == runs.runs.size() ||
                        ComparePaths(FirstPath(runs, runs.runs[runs.nextRun]), LastPath(runs, mine)) > 0;
  }
  event = runs.current->event;
  block = runs.current->block;
  return true;
}
