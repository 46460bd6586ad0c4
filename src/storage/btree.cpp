#include "storage/btree.h"

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "storage/entry_decoder.h"
#include "storage/file_pointers.h"

namespace {

constexpr int kMalformedPath = 2330;
constexpr int kEntryStillTooLarge = 2331;
constexpr std::uint16_t kChildValueLength = 2;
constexpr std::size_t kMaxPathLength = kMaxValueLength;  // a KeyPath holds 255 bytes

HbsubsState state;

BlockData& DataOf(BlockFile& file, std::uint16_t block) {
  BlockData& d = CacheGetBlock(file, block).data;
  if (BlockLast(d) > kEntrySpace || BlockFirst(d) == 0) ReportDamagedFile(file, block);
  return d;
}

void Dirty(BlockFile& file, std::uint16_t block) { CacheMarkDirty(CacheGetBlock(file, block)); }


std::size_t ComponentCount(std::string_view path) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < path.size() && path[i] != 0; i += 1 + static_cast<std::uint8_t>(path[i])) ++n;
  return n;
}

// True when the group that block b's first own byte closes (the group open
// at `depth`, its own depth counted from the top) holds before b a member
// whose key sorts above FF FF. Members are in key order, so the last one
// before b decides, and it lies in the previous block of the level (an
// opener restated in that block's context prefix counts).
bool ClosesHighKeys(BlockFile& file, std::uint16_t b, std::size_t depth) {
  const std::uint16_t prev = BlockPrevious(DataOf(file, b));
  if (prev == 0) return false;
  const BlockData& d = DataOf(file, prev);
  const std::uint16_t last = BlockLast(d);
  const BlockKind kind = BlockKindOf(d);
  std::size_t open = 0;
  bool high = false;
  for (std::uint16_t p = 1; p <= last;) {
    const DecodedEntry e = DecodeEntry(d, p, last, kind);
    if (e.fit == EntryFit::kPastEnd) ReportDamagedFile(file, prev);
    p = e.next;
    if (e.state == kEntryGroupEnd) {
      if (open == 0) ReportDamagedFile(file, prev);  // the level ended before b
      if (--open < depth) high = false;
      continue;
    }
    if (open == depth) high = CompareKeys(EntryKey(d, e), kEndSeparatorKey) > 0;
    if (e.state == kEntryGroupOpen) ++open;
  }
  return high;
}

KeyPath SeparatorPathFor(BlockFile& file, std::uint16_t block, bool searchFrom);

// True when the plain index entry just found, which names `child` one level
// below, is the copy of a leaf entry: the entry that begins `child`, down a
// chain of blocks each beginning with that same plain entry, to a leaf. The
// separator of a block that begins with a group's opener or end byte is no
// entry of the file, though its path may be that of one.
bool IsCopyOfEntry(BlockFile& file, std::uint16_t child, int level) {
  std::uint16_t block = child;
  for (int below = level - 1; below >= 0; --below) {
    // Whatever looks wrong here is left to the descent, which reports it.
    if (block == 0 || block > BlockCount(file)) return true;
    const BlockData& d = DataOf(file, block);
    if (BlockLevel(d) != below) return true;
    const Opening opening = OpeningOf(d);
    if (opening == Opening::kNothing) return true;
    if (opening != Opening::kPlain) return false;
    if (below == 0) return true;
    const DecodedEntry e = DecodeEntry(d, BlockFirst(d), BlockLast(d), BlockKind::kIndex);
    if (e.fit != EntryFit::kWhole || !e.hasValue) return true;
    block = e.child;
  }
  return true;
}

// More link hops than this in one walk means the links form a loop.
std::uint32_t HopLimit(BlockFile& file) {
  std::uint32_t highest = HighestBlock(CacheGetBlock(file, kRootBlock).data);
  std::uint32_t count = BlockCount(file);
  return (highest > count ? highest : count) + 2;
}

// Moves the cursor to a block and position, keeping its state and children.
void MoveCursor(EntryCursor& c, std::uint16_t block, std::uint16_t position) {
  c.block = block;
  c.buffer = &CacheGetBlock(*c.file, block);
  c.position = position;
  c.hops = 0;
}

// Blocks held by a change under way, so that a pack run from the disk-full
// dialog leaves them alone.
struct HeldBlock {
  bool pushed = false;
  HeldBlock(BlockFile& file, std::uint16_t block) {
    if (state.heldCount < state.held.size()) {
      state.held[state.heldCount++] = {&file, block};
      pushed = true;
    } else {
      ++state.heldCount;  // past the table: everything counts as held
    }
  }
  ~HeldBlock() { --state.heldCount; }
  HeldBlock(const HeldBlock&) = delete;
  HeldBlock& operator=(const HeldBlock&) = delete;
};

// The blocks one insertion holds: its target and, for each of at most two
// splits, the new block and the one the cursor left; kept in place rather
// than on the heap, since every insertion makes one.
constexpr std::size_t kInsertHolds = 5;
struct InsertHolds {
  std::array<std::optional<HeldBlock>, kInsertHolds> items;
  std::size_t count = 0;
  void Add(BlockFile& file, std::uint16_t block) { items.at(count++).emplace(file, block); }
};

bool IsHeld(BlockFile& file, std::uint16_t block) {
  if (state.heldCount > state.held.size()) return true;
  for (std::uint16_t i = 0; i < state.heldCount; ++i)
    if (state.held[i].first == &file && state.held[i].second == block) return true;
  return false;
}

std::string ChildValue(std::uint16_t block) {
  std::string v(kChildValueLength, '\0');
  v[0] = static_cast<char>(block & 0xFF);
  v[1] = static_cast<char>(block >> 8);
  return v;
}

// The groups open at a place plus the bytes of the entry about to go there
// must fit in one block; otherwise no split can ever make room.
bool EntryCanFit(EntryCursor& c, std::uint16_t needed) {
  if (c.entryStart - 1 + needed <= kEntrySpace) return true;  // cheap bound
  EntryCursor probe = c;
  probe.position = c.entryStart;
  LString prefix = MakeLString(kMaxValueLength);
  GroupPrefix(probe, prefix, kTypeGroup);
  return prefix.size() + needed <= kEntrySpace;
}

// Splits the cursor's block at its entry start and places the cursor where
// the entry goes: in the new block when the old one kept more, else at the
// end of the old one (the new block's separator is put in first).
void SplitAndPlace(EntryCursor& c, InsertHolds& holds) {
  std::uint16_t fresh = SplitBlock(c);
  holds.Add(*c.file, fresh);
  holds.Add(*c.file, c.block);
  std::uint16_t oldLast = BlockLast(DataOf(*c.file, c.block));
  const BlockData& nd = DataOf(*c.file, fresh);
  if (oldLast > BlockLast(nd)) {
    std::uint16_t first = BlockFirst(nd);
    MoveCursor(c, fresh, first);
    c.entryStart = first;
  } else {
    RefreshSeparator(*c.file, fresh);
    std::uint16_t end = static_cast<std::uint16_t>(BlockLast(DataOf(*c.file, c.block)) + 1);
    MoveCursor(c, c.block, end);
    c.entryStart = end;
  }
}

// Finds the separator of block b (of `level`) in the level above: the
// cursor has then read the entry whose child is b. False when it is missing.
// The search starts at the lowest path the separator can have (see
// SeparatorPathFor) and reads on from there.
bool LocateSeparator(BlockFile& file, std::uint16_t b, std::uint16_t level, EntryCursor& c) {
  const KeyPath path = SeparatorPathFor(file, b, true);
  PlaceCursor(c, file, kRootBlock, 1);
  if (BlockLevel(DataOf(file, kRootBlock)) < level + 1) ReportDamagedFile(file, kRootBlock);
  PathIterator it;
  SearchPath(level + 1, c, path.view(), it);
  for (;;) {
    const BlockData& d = CursorBuffer(c).data;
    if (c.state != kEntryGroupEnd && c.entryStart >= 1 && c.entryStart <= BlockLast(d) &&
        TypeHasValue(EntryByte(d, c.entryStart)) && c.currentChild == b)
      return true;
    // The level ends with its last block; block 1, the root, is one alone
    // (its next word is the file's highest block).
    if (c.position > BlockLast(d) && (BlockNext(d) == 0 || c.block == kRootBlock)) return false;
    SkipEntry(c);
  }
}

// The path of the index entry the cursor has just read.
KeyPath PathOfEntryRead(const EntryCursor& c) {
  EntryCursor r = c;
  r.position = r.entryStart;
  KeyPath path = MakeLString(kMaxPathLength);
  GroupPrefix(r, path, 0);
  ReadEntry(r);
  if (r.keyLength > 0) AppendComponent(path, CursorKey(r));
  return path;
}

// Where a block's separator goes in the level above. Its separator path,
// unless a group of the index stands there: the separator of a block that
// begins with a group's opener then goes into that group as its first
// member (key 00), that of a block that begins with an end byte as its last
// (the greatest key), as often as groups stand there.
enum class Place {
  kFree,     // nothing at the path: the cursor stands at the insertion point
  kTaken,    // a plain entry at the path: the cursor has read it
  kBlocked,  // a plain entry stands where the path needs a group: read it
  kGroup,    // a group of the index at the path of a plain entry: read its opener
};

Place FindPlace(BlockFile& file, Opening opening, std::uint16_t level, KeyPath& path, EntryCursor& c,
                PathIterator& it) {
  for (;;) {
    PlaceCursor(c, file, kRootBlock, 1);
    it = PathIterator{};
    const bool found = SearchPath(level + 1, c, path.view(), it);
    if (it.blocked) return Place::kBlocked;
    if (!found) return Place::kFree;
    if (c.state != kEntryGroupOpen) return Place::kTaken;
    if (opening == Opening::kOpener && path.size() + 2 <= kMaxPathLength) {
      AppendComponent(path, kGroupSeparatorKey);
      continue;
    }
    if (opening == Opening::kEnd) {
      const std::string greatest = HighestKeyBelow(path.size());
      if (!greatest.empty()) {
        AppendComponent(path, greatest);
        continue;
      }
    }
    return Place::kGroup;
  }
}

// The child of the last entry with a value before position `at` of block b,
// in b or in the blocks of the level before it (the look back of a search).
std::uint16_t ChildBefore(BlockFile& file, std::uint16_t b, std::uint16_t at) {
  const std::uint32_t limit = HopLimit(file);
  std::uint32_t hops = 0;
  for (std::uint16_t x = b; x != 0; x = BlockPrevious(DataOf(file, x))) {
    if (++hops > limit) break;
    EntryCursor s;
    PlaceCursor(s, file, x, 1);
    auto end = static_cast<std::uint16_t>(BlockLast(CursorBuffer(s).data) + 1);
    if (x == b && at < end) end = at;
    while (s.position < end) SkipEntry(s);
    if (s.currentChild != 0) return s.currentChild;
    if (x == kRootBlock) break;  // its previous word heads the free list
  }
  ReportDamagedFile(file, b);
}

// True when block b is served by the separator that names block x before
// it: every block between them holds no entries of its own (while a split is
// under way) or has its separator at that same entry. A run of neighbouring
// blocks whose separators would all be one entry (the greatest key of a
// group, which is also the separator of a block that begins with its end
// byte, and inside which that of a block closing the group around it goes)
// shares that entry, which names the first of them.
bool SharedAlong(BlockFile& file, std::uint16_t x, std::uint16_t b, std::uint16_t level) {
  if (x == 0 || x == b || x == kRootBlock || x > BlockCount(file) || BlockPrevious(DataOf(file, x)) == 0) return false;
  const std::uint32_t limit = HopLimit(file);
  std::uint32_t hops = 0;
  for (std::uint16_t y = BlockPrevious(DataOf(file, b)); y != x; y = BlockPrevious(DataOf(file, y))) {
    // The first block of the level has no separator: x is not before b.
    if (y == 0 || ++hops > limit || BlockPrevious(DataOf(file, y)) == 0) return false;
    const Opening opening = OpeningOf(DataOf(file, y));
    if (opening == Opening::kNothing) continue;
    KeyPath path = SeparatorPath(file, y);
    EntryCursor c;
    PathIterator it;
    if (FindPlace(file, opening, level, path, c, it) != Place::kTaken || c.currentChild != x) return false;
  }
  return true;
}

// True when the group whose opener the cursor has just read is empty.
bool IndexGroupIsEmpty(const EntryCursor& c) {
  EntryCursor p = c;
  SkipEntry(p);
  return p.state == kEntryGroupEnd;
}

// A slot standing in a block that is about to be freed as part of a removed
// group is moved to the removal point, so that it never names a freed block.
void MoveSlotsOutOf(BlockFile& file, std::uint16_t block, std::uint16_t toBlock, std::uint16_t toPos) {
  HbamState& h = Hbam();
  for (int i = 0; i <= h.highestSlot; ++i) {
    FilePointer& s = h.slots[i];
    if (s.file != &file) continue;
    if (s.currentBlock == block) {
      s.currentBlock = toBlock;
      s.currentEntry = s.currentPosition = toPos;
      s.currentState = kEntryNone;
    }
    if (s.groupBlock == block) {
      s.groupBlock = toBlock;
      s.groupPosition = toPos;
    }
  }
}

// A block whose separator would be the entry that is the separator of the
// block before it (one begins with the entry 63 x FF of a group, the next
// with that group's end byte) shares that entry (SharedAlong): a path names
// one entry, and a search that lands on the earlier block reads on.
bool SharesWithPrevious(BlockFile& file, std::uint16_t b) {
  const BlockData& d = DataOf(file, b);
  const Opening opening = OpeningOf(d);
  const std::uint16_t level = BlockLevel(d);
  KeyPath path = SeparatorPath(file, b);
  EntryCursor c;
  PathIterator it;
  return FindPlace(file, opening, level, path, c, it) == Place::kTaken && SharedAlong(file, c.currentChild, b, level);
}

// True when block b's separator may be the entry at `stored`, the separator
// of the block before it: b then shares it.
bool SharedBy(BlockFile& file, std::uint16_t b, const KeyPath& stored) {
  return SeparatorPathFits(OpeningOf(DataOf(file, b)), SeparatorPath(file, b).view(), stored.view());
}

// Finds the separator of block b at or after `from` in the level above,
// inside the group of the index where a search for `from` ends: the cursor
// has then read it. False when that group holds none.
bool FindSeparatorFrom(BlockFile& file, std::uint16_t b, std::uint16_t level, const KeyPath& from, EntryCursor& c) {
  PlaceCursor(c, file, kRootBlock, 1);
  PathIterator it;
  SearchPath(level + 1, c, from.view(), it);
  long depth = 0;
  for (;;) {
    if (c.state == kEntryGroupEnd) {
      if (--depth < 0) return false;
    } else if (c.state == kEntryGroupOpen) {
      ++depth;
    } else if (c.state == kEntryPlain) {
      const BlockData& d = CursorBuffer(c).data;
      if (TypeHasValue(EntryByte(d, c.entryStart)) && c.currentChild == b) return true;
    }
    SkipEntry(c);
  }
}

// The blocks after block b that may share the separator at `stored`: the
// run of blocks after it whose separator that entry can be.
std::vector<std::uint16_t> SharersAfter(BlockFile& file, std::uint16_t b, const KeyPath& stored) {
  std::vector<std::uint16_t> run;
  const std::uint32_t limit = HopLimit(file);
  for (std::uint16_t n = BlockNext(DataOf(file, b)); n != 0 && run.size() < limit; n = BlockNext(DataOf(file, n))) {
    if (OpeningOf(DataOf(file, n)) == Opening::kNothing || !SharedBy(file, n, stored)) break;
    run.push_back(n);
  }
  return run;
}

// Removes the separator of block b, which begins with an end byte, when it
// no longer fits: FF FF (or an entry inside a group FF FF) written while the
// group held no key above FF FF, which now it does. True when it went.
bool DropStaleEndSeparator(BlockFile& file, std::uint16_t b, std::uint16_t level) {
  const KeyPath ideal = SeparatorPath(file, b);
  EntryCursor c;
  if (!FindSeparatorFrom(file, b, level, SeparatorPathFor(file, b, true), c)) return false;
  if (SeparatorPathFits(Opening::kEnd, ideal.view(), PathOfEntryRead(c).view())) return false;
  RemoveEntry(c, true);
  return true;
}

// A block whose separator may have gone with a group taken out of the level
// above, or that shared one taken out: it gets one again unless it still
// has one (or shares its neighbour's).
void EnsureSeparator(BlockFile& file, std::uint16_t b, std::uint16_t level) {
  if (b == 0 || b == kRootBlock || b > BlockCount(file)) return;
  {
    const BlockData& d = DataOf(file, b);
    if (BlockLevel(d) != level || BlockPrevious(d) == 0 || BlockFirst(d) > BlockLast(d)) return;
  }
  EntryCursor c;
  if (LocateSeparator(file, b, level, c) || SharesWithPrevious(file, b)) return;
  RefreshSeparator(file, b);
}

}  // namespace

std::string HighestKeyBelow(std::size_t size) {
  const std::size_t room = size + 2 <= kMaxPathLength ? kMaxPathLength - size - 1 : 0;
  return std::string(room < kMaxKeyLength ? room : kMaxKeyLength, '\xFF');
}

HbsubsState& Hbsubs() { return state; }
void ResetHbsubs() { state = HbsubsState{}; }

bool NextComponent(std::string_view path, PathIterator& it) {
  if (it.index == 0 || it.index > path.size()) return false;
  auto n = static_cast<std::uint8_t>(path[it.index - 1]);
  if (n == 0) return false;
  if (n > kMaxKeyLength || it.index + n > path.size()) InternalError(kMalformedPath);
  it.start = it.index;
  // n is at most the component's capacity (checked above), so the copy
  // cannot overflow it.
  it.component.text.assign(path.substr(it.index, n));
  it.index = static_cast<std::uint16_t>(it.index + n + 1);
  it.more = path.size() >= it.index ? 1 : 0;
  return true;
}

void AppendComponent(KeyPath& path, std::string_view key) { AppendKeyComponent(path, key); }

std::uint16_t DescentChild(EntryCursor& c, std::uint16_t scanBlock, std::uint16_t scanEnd, int level) {
  BlockFile& file = *c.file;
  // The hop limit is worked out only when the look back leaves the block.
  std::uint32_t limit = 0;
  std::uint32_t hops = 0;
  while (c.previousChild == 0) {
    std::uint16_t end;
    if (scanEnd > 1) {
      end = scanEnd;
    } else {
      std::uint16_t prev = BlockPrevious(DataOf(file, scanBlock));
      if (prev != 0 && limit == 0) limit = HopLimit(file);
      if (prev == 0 || ++hops > limit) ReportDamagedFile(file, scanBlock);
      scanBlock = prev;
      end = static_cast<std::uint16_t>(BlockLast(DataOf(file, prev)) + 1);
    }
    EntryCursor s;
    PlaceCursor(s, file, scanBlock, 1);
    if (end > BlockLast(CursorBuffer(s).data) + 1) end = static_cast<std::uint16_t>(BlockLast(CursorBuffer(s).data) + 1);
    while (s.position < end) SkipEntry(s);
    c.previousChild = s.currentChild;
    scanEnd = 1;
  }
  const std::uint16_t child = c.previousChild;
  if (child > BlockCount(file) || BlockLevel(DataOf(file, child)) != level - 1) ReportDamagedFile(file, c.block);
  return child;
}

bool SearchPath(int target, EntryCursor& c, std::string_view path, PathIterator& it) {
  BlockFile& file = *c.file;
  c.previousChild = c.currentChild = 0;
  for (;;) {
    const std::uint16_t startBlock = c.block;
    const std::uint16_t startPos = c.position;
    c.state = kEntryGroupOpen;
    it.blocked = false;
    bool found;
    for (;;) {
      if (!NextComponent(path, it)) {
        found = true;
        break;
      }
      if (c.state == kEntryPlain) {
        // The path goes on through a plain entry: not there. At an index
        // level the descent takes the child before that entry, as for an
        // exact match: the entry may be the separator of the block after a
        // group of that key (63 x FF, the separator of a block that begins
        // with an end byte), and reading on from the left finds the rest.
        it.blocked = true;
        found = false;
        break;
      }
      if (!SeekKey(c, it.component.view())) {
        found = false;
        break;
      }
    }
    const int level = BlockLevel(CursorBuffer(c).data);
    if (target < 0 ? (found || level == 0) : level == target) {
      // Target -1 stops at an index level only for the entry itself: a
      // separator whose path equals that of an entry is passed over.
      if (target >= 0 || level == 0 || !found || c.state != kEntryPlain || IsCopyOfEntry(file, c.currentChild, level))
        return found;
    }
    if (level == 0 || level < target) ReportDamagedFile(file, c.block);

    // Descend along the child of the last entry with a value before the stop;
    // when this level's search passed none, look back from where it started.
    it.index = 1;
    const std::uint16_t child = DescentChild(c, startBlock, startPos, level);
    PlaceCursor(c, file, child, 1);
  }
}

bool InsertComponent(EntryCursor& c, const PathIterator& it, std::string_view value) {
  c.entryStart = c.position;
  const std::string_view key = it.component.view();
  const auto k = static_cast<std::uint8_t>(key.size());
  if (k == 0 || k > kMaxKeyLength) InternalError(kMalformedPath);
  std::memcpy(c.key.data() + 1, key.data(), k);
  c.keyLength = k;
  std::uint16_t count;
  if (it.more) {
    c.state = kEntryGroupOpen;
    c.key[0] = static_cast<std::uint8_t>(kTypeGroup + k);
    count = 1;
  } else {
    c.state = kEntryPlain;
    if (value.empty()) {
      c.key[0] = static_cast<std::uint8_t>(kTypeNoValue + k);
      count = 0;
    } else {
      if (value.size() > kMaxValueLength) InternalError(kMalformedPath);
      auto b = static_cast<std::uint8_t>(key[0]);
      if (k == 1 && b <= kLengthMask) c.key[0] = static_cast<std::uint8_t>(kTypeShortKey + b);
      else c.key[0] = k;
      count = static_cast<std::uint16_t>(value.size() + 1);
    }
  }
  return InsertBytes(c, value, count);
}

bool InsertBytes(EntryCursor& c, std::string_view value, std::uint16_t count) {
  BlockFile& file = *c.file;
  const std::uint16_t header = EntryHeaderLength(c.key[0]);
  const auto needed = static_cast<std::uint16_t>(header + count);
  {
    const BlockData& d = DataOf(file, c.block);
    if (c.entryStart == BlockFirst(d) && c.block != kRootBlock && BlockPrevious(d) != 0) {
      // The new entry would become the block's first own entry: append it to
      // the previous block instead, at the same place in the stream.
      std::uint16_t prev = BlockPrevious(d);
      std::uint16_t end = static_cast<std::uint16_t>(BlockLast(DataOf(file, prev)) + 1);
      MoveCursor(c, prev, end);
      c.entryStart = end;
    }
  }
  InsertHolds holds;
  holds.Add(file, c.block);
  auto room = [&] { return kEntrySpace - BlockLast(DataOf(file, c.block)); };
  if (room() < needed) {
    if (!EntryCanFit(c, needed)) {
      CheckFileResult(false);
      return false;
    }
    SplitAndPlace(c, holds);
    if (room() < needed) SplitAndPlace(c, holds);
    if (room() < needed) InternalError(kEntryStillTooLarge);
  }

  BlockData& d = DataOf(file, c.block);
  const std::uint16_t es = c.entryStart;
  const std::uint16_t last = BlockLast(d);
  if (es < 1 || es > last + 1) ReportDamagedFile(file, c.block);
  std::memmove(d.data() + EntryOffset(es) + needed, d.data() + EntryOffset(es), last - es + 1);
  state.bytesShifted += last + 1 - es;
  SetBlockLast(d, static_cast<std::uint16_t>(last + needed));
  CacheMarkDirty(CacheGetBlock(file, c.block));
  ShiftPointers(file, c.block, es, c.block, static_cast<std::uint16_t>(es + needed));
  std::memcpy(d.data() + EntryOffset(es), c.key.data(), header);
  c.position = static_cast<std::uint16_t>(es + header);
  if ((c.key[0] & kTypeMask) == kTypeGroup) {
    EntryByte(d, c.position) = kEndOfGroup;
    c.valueLength = 0;
  } else if (count > 0) {
    EntryByte(d, c.position) = static_cast<std::uint8_t>(value.size());
    std::memcpy(d.data() + EntryOffset(c.position + 1), value.data(), value.size());
    c.valueStart = static_cast<std::uint16_t>(c.position + 1);
    c.valueLength = static_cast<std::uint8_t>(value.size());
    c.position = static_cast<std::uint16_t>(c.position + count);
  } else {
    c.valueLength = 0;
  }
  const bool atEnd = es + needed - 1 == BlockLast(d);
  const std::uint16_t block = c.block;
  if (es == BlockFirst(d)) RefreshSeparator(file, block);
  // The new entry ends its block, and the next block begins with the end
  // byte of its group: when its key sorts above FF FF, that block's
  // separator FF FF becomes the group's greatest key. (While an entry is
  // inserted, its key follows its type byte.)
  if (atEnd && CompareKeys({reinterpret_cast<const char*>(c.key.data() + 1), c.keyLength}, kEndSeparatorKey) > 0) {
    const std::uint16_t next = BlockNext(DataOf(file, block));
    if (next != 0 && OpeningOf(DataOf(file, next)) == Opening::kEnd) {
      const std::uint16_t level = BlockLevel(DataOf(file, next));
      // A separator FF FF goes; so does the sharing of the block before's
      // separator FF FF (its entry FF FF before the end byte).
      DropStaleEndSeparator(file, next, level);
      EntryCursor sep;
      if (!FindSeparatorFrom(file, next, level, SeparatorPathFor(file, next, true), sep) &&
          !SharesWithPrevious(file, next))
        RefreshSeparator(file, next);
    }
  }
  return true;
}

std::uint16_t SplitBlock(EntryCursor& c) {
  BlockFile& file = *c.file;
  if (c.block == kRootBlock) GrowRoot(c);
  const std::uint16_t b = c.block;
  HeldBlock hold(file, b);
  const std::uint16_t es = c.entryStart;
  LString prefix = MakeLString(kMaxValueLength);
  {
    EntryCursor probe = c;
    probe.position = es;
    GroupPrefix(probe, prefix, kTypeGroup);
  }
  {
    const BlockData& bd = DataOf(file, b);
    if (es < 1 || es > BlockLast(bd) + 1 ||
        prefix.size() + (BlockLast(bd) + 1 - es) > kEntrySpace)
      ReportDamagedFile(file, b);
  }
  std::uint16_t n = 0;
  CacheAllocBlock(file, n);
  HeldBlock holdNew(file, n);

  BlockData& bd = DataOf(file, b);
  const std::uint16_t oldNext = BlockNext(bd);
  const std::uint16_t level = BlockLevel(bd);
  const std::uint16_t last = BlockLast(bd);
  SetBlockNext(bd, n);
  Dirty(file, b);
  if (oldNext != 0) {
    SetBlockPrevious(CacheGetBlock(file, oldNext).data, n);
    Dirty(file, oldNext);
  }
  BlockData& nd = CacheGetBlock(file, n).data;
  SetBlockLevel(nd, level);
  SetBlockPrevious(nd, b);
  SetBlockNext(nd, oldNext);
  const auto first = static_cast<std::uint16_t>(prefix.size() + 1);
  std::memcpy(nd.data() + EntryOffset(1), prefix.text.data(), prefix.size());
  SetBlockFirst(nd, first);
  const auto moved = static_cast<std::uint16_t>(last + 1 - es);
  const BlockData& src = DataOf(file, b);
  BlockData& dst = CacheGetBlock(file, n).data;
  std::memcpy(dst.data() + EntryOffset(first), src.data() + EntryOffset(es), moved);
  state.bytesSplit += moved;
  SetBlockLast(dst, static_cast<std::uint16_t>(first + moved - 1));
  Dirty(file, n);
  SetBlockLast(CacheGetBlock(file, b).data, static_cast<std::uint16_t>(es - 1));
  Dirty(file, b);
  ShiftPointers(file, b, es, n, first);
  return n;
}

void GrowRoot(EntryCursor& c) {
  BlockFile& file = *c.file;
  std::uint16_t n = 0;
  CacheAllocBlock(file, n);
  const BlockData root = DataOf(file, kRootBlock);
  BlockData& nd = CacheGetBlock(file, n).data;
  nd = root;
  SetBlockPrevious(nd, 0);
  SetBlockNext(nd, 0);
  Dirty(file, n);
  ShiftPointers(file, kRootBlock, 1, n, 1);
  BlockData& rd = CacheGetBlock(file, kRootBlock).data;
  SetBlockLevel(rd, static_cast<std::uint16_t>(BlockLevel(rd) + 1));
  EntryByte(rd, 1) = kTypeValue;  // empty key
  EntryByte(rd, 2) = kChildValueLength;
  EntryByte(rd, 3) = static_cast<std::uint8_t>(n & 0xFF);
  EntryByte(rd, 4) = static_cast<std::uint8_t>(n >> 8);
  EntryByte(rd, 5) = kEndOfGroup;
  SetBlockLast(rd, 5);
  Dirty(file, kRootBlock);
  MoveCursor(c, n, c.position);
}

namespace {

// searchFrom: for a block that begins with an end byte, FF FF whatever the
// group holds: the lowest path its separator can have, where a search for
// it starts.
KeyPath SeparatorPathFor(BlockFile& file, std::uint16_t block, bool searchFrom) {
  KeyPath path = MakeLString(kMaxPathLength);
  const BlockData& d = DataOf(file, block);
  const std::uint16_t first = BlockFirst(d);
  if (first > BlockLast(d)) return path;
  EntryCursor c;
  PlaceCursor(c, file, block, first);
  GroupPrefix(c, path, 0);
  if (EntryByte(CursorBuffer(c).data, first) == kEndOfGroup) {
    const bool high = !searchFrom && ClosesHighKeys(file, block, ComponentCount(path.view()));
    AppendComponent(path, high ? HighestKeyBelow(path.size()) : std::string(kEndSeparatorKey));
  } else {
    ReadEntry(c);
    if (c.keyLength == 0) ReportDamagedFile(file, c.block);  // the empty key starts a level
    AppendComponent(path, CursorKey(c));
    if (c.state == kEntryGroupOpen) AppendComponent(path, kGroupSeparatorKey);
  }
  return path;
}

}  // namespace

Opening OpeningOf(const BlockData& d) {
  const std::uint16_t first = BlockFirst(d);
  if (first > BlockLast(d)) return Opening::kNothing;
  const std::uint8_t type = EntryByte(d, first);
  if (type == kEndOfGroup) return Opening::kEnd;
  return (type & kTypeMask) == kTypeGroup ? Opening::kOpener : Opening::kPlain;
}

KeyPath SeparatorPath(BlockFile& file, std::uint16_t block) { return SeparatorPathFor(file, block, false); }

bool SeparatorPathFits(Opening opening, std::string_view ideal, std::string_view stored) {
  if (stored == ideal) return true;
  if (opening != Opening::kOpener && opening != Opening::kEnd) return false;
  // The groups around the block, then the last component of its path.
  std::size_t lastStart = 0;
  for (std::size_t i = 0; i < ideal.size(); i += 1 + static_cast<std::uint8_t>(ideal[i])) lastStart = i;
  const std::string_view base = ideal.substr(0, lastStart);
  if (stored.substr(0, base.size()) != base) return false;
  std::string_view rest = stored.substr(base.size());
  auto component = [&rest](std::string_view& out) {
    if (rest.empty() || static_cast<std::uint8_t>(rest[0]) == 0 || rest.size() < 1u + static_cast<std::uint8_t>(rest[0]))
      return false;
    out = rest.substr(1, static_cast<std::uint8_t>(rest[0]));
    rest.remove_prefix(1 + out.size());
    return true;
  };
  std::string_view k;
  if (opening == Opening::kOpener) {
    // The opener's key, then one or more components 00.
    if (!component(k) || k != ideal.substr(lastStart + 1)) return false;
    bool any = false;
    while (component(k)) {
      if (k != kGroupSeparatorKey) return false;
      any = true;
    }
    return any && rest.empty();
  }
  // An end byte: FF FF where that is its path, or the group's greatest key
  // (also where the path is FF FF, left from keys above FF FF that have
  // gone); then, inside groups of the index that stand there, their
  // greatest keys.
  const bool low = ideal.substr(lastStart + 1) == kEndSeparatorKey;
  std::size_t at = base.size();
  bool any = false;
  while (component(k)) {
    if (k != HighestKeyBelow(at) && !(!any && low && k == kEndSeparatorKey)) return false;
    at += 1 + k.size();
    any = true;
  }
  return any && rest.empty();
}

void RefreshSeparator(CacheBuffer& buffer) {
  if (buffer.owner == nullptr) return;
  RefreshSeparator(*buffer.owner, buffer.blockNumber);
}

void RefreshSeparator(BlockFile& file, std::uint16_t b) {
  if (b == kRootBlock) return;
  Opening opening;
  std::uint16_t level;
  {
    const BlockData& d = DataOf(file, b);
    if (BlockPrevious(d) == 0 || BlockFirst(d) > BlockLast(d)) return;
    opening = OpeningOf(d);
    level = BlockLevel(d);
  }
  HeldBlock hold(file, b);
  KeyPath path = SeparatorPath(file, b);
  if (BlockLevel(DataOf(file, kRootBlock)) < level + 1) ReportDamagedFile(file, kRootBlock);
  // A block that begins with an end byte may still have the separator FF FF
  // from before its group held a key above FF FF.
  if (opening == Opening::kEnd && path.view().substr(path.size() - 3) != std::string_view("\x02\xFF\xFF", 3))
    DropStaleEndSeparator(file, b, level);
  EntryCursor c;
  PathIterator it;
  switch (FindPlace(file, opening, level, path, c, it)) {
    case Place::kBlocked: {
      // A plain entry of the index stands where a group of the path belongs.
      // It can only be the separator of a block that begins with an opener
      // or an end byte, put there while that group did not reach past it:
      // it gives way, and then goes into the group.
      const std::uint16_t other = c.currentChild;
      if (other == b || other == 0 || other > BlockCount(file) || BlockLevel(DataOf(file, other)) != level ||
          OpeningOf(DataOf(file, other)) == Opening::kPlain || OpeningOf(DataOf(file, other)) == Opening::kNothing) {
        // Otherwise the index does not match the leaves.
        CheckFileResult(false);
        return;
      }
      RemoveEntry(c, true);
      RefreshSeparator(file, b);
      RefreshSeparator(file, other);
      return;
    }
    case Place::kGroup:
      // A group of the index left at the path of what is now a plain entry
      // (or a separator that no longer fits in a path): it goes if empty.
      if (opening != Opening::kPlain || !IndexGroupIsEmpty(c)) {
        CheckFileResult(false);
        return;
      }
      RemoveEntry(c, true);
      break;
    case Place::kTaken:
      if (SharedAlong(file, c.currentChild, b, level)) return;  // b shares the separator of blocks before it
      RemoveEntry(c, true);
      break;
    case Place::kFree:
      break;
  }
  c.position = c.entryStart;
  const std::string value = ChildValue(b);
  if (!InsertComponent(c, it, value)) return;
  while (NextComponent(path.view(), it))
    if (!InsertComponent(c, it, value)) return;
  RerootPointers(file, BlockPrevious(DataOf(file, b)));
}

bool RefreshSeparatorFrom(BlockFile& file, std::uint16_t b, std::uint16_t from, std::string_view path) {
  if (b == kRootBlock || from == 0 || path.empty()) return false;
  std::uint16_t level;
  {
    const BlockData& d = DataOf(file, b);
    if (BlockPrevious(d) == 0 || BlockFirst(d) > BlockLast(d)) return false;
    const Opening opening = OpeningOf(d);
    if (opening != Opening::kPlain && opening != Opening::kOpener) return false;
    level = BlockLevel(d);
  }
  if (BlockLevel(DataOf(file, from)) != level + 1) return false;
  EntryCursor c;
  PlaceCursor(c, file, from, 1);
  PathIterator it;
  if (SearchPath(level + 1, c, path, it) || it.blocked) return false;
  c.position = c.entryStart;
  InsertSeparatorAt(file, b, c, it, path);
  return true;
}

void InsertSeparatorAt(BlockFile& file, std::uint16_t b, EntryCursor& c, PathIterator& it, std::string_view path) {
  HeldBlock hold(file, b);
  const std::string value = ChildValue(b);
  if (!InsertComponent(c, it, value)) return;
  while (NextComponent(path, it))
    if (!InsertComponent(c, it, value)) return;
  RerootPointers(file, BlockPrevious(DataOf(file, b)));
}

void ShiftPointers(BlockFile& file, std::uint16_t block, std::uint16_t position, std::uint16_t newBlock,
                   std::uint16_t newPosition) {
  HbamState& h = Hbam();
  const int delta = int(newPosition) - int(position);
  for (int i = 0; i <= h.highestSlot; ++i) {
    FilePointer& s = h.slots[i];
    if (s.file != &file) continue;
    if (s.groupBlock == block && s.groupPosition > position) {
      s.groupBlock = newBlock;
      s.groupPosition = static_cast<std::uint16_t>(s.groupPosition + delta);
    }
    if (s.currentBlock == block && s.currentPosition > position) {
      s.currentBlock = newBlock;
      s.currentEntry = static_cast<std::uint16_t>(s.currentEntry + delta);
      s.currentPosition = static_cast<std::uint16_t>(s.currentPosition + delta);
    }
  }
}

void CloseGap(BlockFile& file, std::uint16_t block, std::uint16_t start, std::uint16_t end) {
  HbamState& h = Hbam();
  auto close = [&](std::uint16_t& p) {
    if (p > start) p = p < end ? start : static_cast<std::uint16_t>(p - (end - start));
  };
  for (int i = 0; i <= h.highestSlot; ++i) {
    FilePointer& s = h.slots[i];
    if (s.file != &file) continue;
    if (s.groupBlock == block) close(s.groupPosition);
    if (s.currentBlock == block) {
      close(s.currentEntry);
      close(s.currentPosition);
      if (s.currentEntry == s.currentPosition) s.currentState = kEntryNone;
    }
  }
}

void RerootPointers(BlockFile& file, std::uint16_t block) {
  if (block == 0) return;
  HbamState& h = Hbam();
  for (int i = 0; i <= h.highestSlot; ++i) {
    FilePointer& s = h.slots[i];
    if (s.file != &file || s.groupBlock != block) continue;
    EntryCursor c;
    PlaceCursor(c, file, block, s.groupPosition);
    if (!GroupContinuesPastBlock(c)) continue;
    KeyPath path = MakeLString(kMaxValueLength);
    if (GroupPathKnown(s)) {
      StrAssign(path, GroupPathOf(s));
    } else {
      GroupPrefix(c, path, 0);
      SetGroupPath(s, path.view());
    }
    EntryCursor top;
    PlaceCursor(top, file, kRootBlock, 1);
    PathIterator it;
    const bool found = SearchPath(-1, top, path.view(), it);
    CheckFileResult(found);
    if (found) {
      s.groupBlock = top.block;
      s.groupPosition = top.position;
    }
  }
}

void RemoveRange(EntryCursor& c, bool upkeep) {
  BlockFile& file = *c.file;
  const std::uint16_t b = c.block;
  HeldBlock hold(file, b);
  const std::uint16_t s = c.entryStart;
  const std::uint16_t p = c.position;
  bool firstChanged;
  {
    const BlockData& d = DataOf(file, b);
    if (s < 1 || p < s || p > BlockLast(d) + 1) ReportDamagedFile(file, b);
    firstChanged = BlockFirst(d) >= s;
  }
  if (firstChanged) {
    if (upkeep) DropSeparator(file, b);
    SetBlockFirst(DataOf(file, b), s);
  }
  BlockData& d = DataOf(file, b);
  const std::uint16_t last = BlockLast(d);
  std::memmove(d.data() + EntryOffset(s), d.data() + EntryOffset(p), last + 1 - p);
  SetBlockLast(d, static_cast<std::uint16_t>(last - (p - s)));
  Dirty(file, b);
  CloseGap(file, b, s, p);
  const BlockData& after = DataOf(file, b);
  if (BlockFirst(after) > BlockLast(after)) {
    const std::uint16_t next = BlockNext(after);
    // The first leaf, the root and a level's last block (which holds the
    // top group's end byte) never run empty in a sound file.
    if (next == 0 || b <= kFirstLeafBlock) ReportDamagedFile(file, b);
    ShiftPointers(file, b, 1, next, 1);
    CacheFreeBlock(file, b);
  } else if (firstChanged) {
    RefreshSeparator(file, b);
  }
  c.position = s;
}

void RemoveEntry(EntryCursor& c, bool upkeep) {
  BlockFile& file = *c.file;
  std::uint16_t removalStart = c.entryStart;
  if (c.state == kEntryGroupOpen) {
    const std::uint32_t limit = HopLimit(file);
    std::uint32_t hops = 0;
    int depth = 1;
    while (depth > 0) {
      const BlockData& d = DataOf(file, c.block);
      if (c.position > BlockLast(d)) {
        // The group goes on in the next block: cut this block's part, then
        // start again at the restated opener in the next one's prefix.
        const std::uint16_t next = BlockNext(d);
        c.entryStart = removalStart;
        c.position = static_cast<std::uint16_t>(BlockLast(d) + 1);
        RemoveRange(c, upkeep);
        if (next == 0 || ++hops > limit) ReportDamagedFile(file, c.block);
        MoveCursor(c, next, 1);
        const std::uint16_t first = BlockFirst(DataOf(file, next));
        std::vector<std::uint16_t> openers;
        while (c.position < first) {
          openers.push_back(c.position);
          SkipEntry(c);
          if (c.state != kEntryGroupOpen || c.block != next) ReportDamagedFile(file, c.block);
        }
        if (int(openers.size()) < depth) ReportDamagedFile(file, c.block);
        removalStart = openers[openers.size() - depth];
        continue;
      }
      SkipEntry(c);
      if (c.state == kEntryGroupOpen) ++depth;
      else if (c.state == kEntryGroupEnd) --depth;
    }
  }
  c.entryStart = removalStart;
  RemoveRange(c, upkeep);
  SkipEntry(c);
}

void DeleteFound(EntryCursor& l, std::string_view path) {
  BlockFile& file = *l.file;
  EntryCursor m = l;
  // Blocks (level, number) that may have lost their separator along with
  // what goes: a block that begins with an opener or an end byte outside a
  // group taken out of the index, whose separator had gone into that group;
  // a block that shared the separator of the entry that goes.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> recheck;
  bool indexGroup = false;  // a group was taken out of a level above
  auto note = [&](std::uint16_t level, std::uint16_t block) {
    if (block == 0 || block == kRootBlock || block > BlockCount(file)) return;
    const Opening opening = OpeningOf(DataOf(file, block));
    if (opening == Opening::kOpener || opening == Opening::kEnd) recheck.emplace_back(level, block);
  };
  for (;;) {
    HeldBlock holdL(file, l.block);
    HeldBlock holdM(file, m.block);
    const auto here = static_cast<std::uint16_t>(BlockLevel(DataOf(file, l.block)));
    if (here > 0 && l.state == kEntryPlain && l.currentChild != 0 && l.currentChild <= BlockCount(file)) {
      // The copy of the first entry of block C goes: the blocks after C that
      // shared it (the first of them begins with an end byte) need their own.
      const std::uint16_t next = BlockNext(DataOf(file, l.currentChild));
      if (next != 0 && OpeningOf(DataOf(file, next)) == Opening::kEnd)
        for (std::uint16_t n : SharersAfter(file, l.currentChild, PathOfEntryRead(l)))
          recheck.emplace_back(static_cast<std::uint16_t>(here - 1), n);
    }
    // Where the group begins (its opener may open the block, or end the
    // block before), and below where it ended.
    const bool aboveWent = indexGroup;
    if (aboveWent) {
      note(here, BlockPrevious(DataOf(file, l.block)));
      note(here, l.block);
    }
    if (here > 0 && l.state == kEntryGroupOpen) indexGroup = true;
    // Where the descent goes: the child of the last entry with a value before
    // the one that goes, in this block or (none here) in the blocks before,
    // worked out before the removal, which may free this block.
    const std::uint16_t down = here == 0 ? 0 : l.previousChild != 0 ? l.previousChild : ChildBefore(file, l.block, l.entryStart);
    if (l.block == m.block) {
      RemoveEntry(m, false);
    } else {
      // The blocks strictly between lie wholly inside the removed group.
      const std::uint32_t limit = HopLimit(file);
      std::uint32_t hops = 0;
      std::vector<std::uint16_t> between;
      for (std::uint16_t x = BlockNext(DataOf(file, l.block)); x != m.block; x = BlockNext(DataOf(file, x))) {
        if (x == 0 || ++hops > limit) ReportDamagedFile(file, l.block);
        between.push_back(x);
      }
      if (!between.empty()) {
        for (std::uint16_t x : between) MoveSlotsOutOf(file, x, l.block, l.entryStart);
        BlockData& root = CacheGetBlock(file, kRootBlock).data;
        const std::uint16_t head = FreeListHead(root);
        SetFreeListHead(root, between.back());
        Dirty(file, kRootBlock);
        SetBlockPrevious(CacheGetBlock(file, between.front()).data, head);
        Dirty(file, between.front());
      }
      SetBlockPrevious(CacheGetBlock(file, m.block).data, l.block);
      Dirty(file, m.block);
      SetBlockNext(CacheGetBlock(file, l.block).data, m.block);
      Dirty(file, l.block);
      l.position = static_cast<std::uint16_t>(BlockLast(DataOf(file, l.block)) + 1);
      RemoveRange(l, false);
      RemoveEntry(m, false);
    }
    if (aboveWent) {
      // The cursor has read what followed the group.
      note(here, m.block);
      note(here, BlockNext(DataOf(file, m.block)));
    }
    // (By the level it had: a block emptied here may be taken again meanwhile.)
    if (here == 0) break;

    MoveCursor(l, down, 1);
    PathIterator it;
    if (!SearchPath(-1, l, path, it)) {
      m = l;
      break;
    }
    if (m.previousChild == 0) {
      m = l;
    } else {
      const int level = BlockLevel(CursorBuffer(l).data);
      const std::uint16_t last = m.previousChild;
      PlaceCursor(m, file, last, 1);
      PathIterator it2;
      bool found = SearchPath(level, m, path, it2);
      if (!found) {
        // The last separator inside the group can be that of the block after
        // the group's end (a block that begins with the end byte of the group
        // around it, its separator gone into this one, see FindPlace): the
        // end lies in the block before.
        const std::uint16_t before = BlockPrevious(DataOf(file, last));
        if (before != 0) {
          PlaceCursor(m, file, before, 1);
          it2 = PathIterator{};
          found = SearchPath(level, m, path, it2);
        }
      }
      if (!found) {
        CheckFileResult(false);
        m = l;
      }
    }
  }
  l = m;
  if (!recheck.empty()) {
    HeldBlock hold(file, l.block);
    for (const auto& [level, block] : recheck) EnsureSeparator(file, block, level);
  }
}

void DropSeparator(CacheBuffer& buffer) {
  if (buffer.owner == nullptr) return;
  DropSeparator(*buffer.owner, buffer.blockNumber);
}

void DropSeparator(BlockFile& file, std::uint16_t b) {
  if (b == kRootBlock) return;
  std::uint16_t level;
  {
    const BlockData& d = DataOf(file, b);
    if (BlockPrevious(d) == 0 || BlockFirst(d) > BlockLast(d)) return;
    level = BlockLevel(d);
  }
  HeldBlock hold(file, b);
  EntryCursor c;
  if (!LocateSeparator(file, b, level, c)) {
    if (!SharesWithPrevious(file, b)) CheckFileResult(false);
    return;
  }
  const KeyPath stored = PathOfEntryRead(c);
  RemoveEntry(c, true);
  // The blocks after it that shared this separator need their own now
  // (unless they have one: the greatest key kept from a group that held
  // keys above FF FF).
  for (std::uint16_t n : SharersAfter(file, b, stored)) EnsureSeparator(file, n, level);
}

void PackLeafChain(BlockFile& file) {
  if (state.packDepth > 0) return;  // a dialog inside a pack packs nothing more
  ++state.packDepth;
  struct Leave {
    ~Leave() { --state.packDepth; }
  } leave;
  const bool changeUnderWay = state.heldCount > 0;
  const std::uint32_t limit = HopLimit(file);
  std::uint32_t hops = 0;
  std::uint16_t b = kFirstLeafBlock;
  std::uint16_t n = BlockNext(DataOf(file, b));
  while (n != 0) {
    if (++hops > limit) ReportDamagedFile(file, b);
    const BlockData& nd = DataOf(file, n);
    const std::uint16_t f = BlockFirst(nd);
    const std::uint16_t nLast = BlockLast(nd);
    const std::uint16_t nNext = BlockNext(nd);
    if (BlockLevel(nd) != 0 || nLast + 1 < f) ReportDamagedFile(file, n);
    const auto k = static_cast<std::uint16_t>(nLast + 1 - f);
    const std::uint16_t bLast = BlockLast(DataOf(file, b));
    if (kEntrySpace - bLast < k) {
      b = n;
      n = nNext;
      continue;
    }
    EntryCursor sep;
    if (changeUnderWay) {
      // Only a merge that touches nothing the change holds, and whose
      // separator can go without a chain of further changes.
      if (IsHeld(file, b) || IsHeld(file, n)) {
        b = n;
        n = nNext;
        continue;
      }
      if (!LocateSeparator(file, n, 0, sep) || IsHeld(file, sep.block) ||
          sep.entryStart <= BlockFirst(DataOf(file, sep.block)) ||
          (nNext != 0 && SharedBy(file, nNext, PathOfEntryRead(sep)))) {
        b = n;
        n = nNext;
        continue;
      }
    }
    HeldBlock holdB(file, b);
    HeldBlock holdN(file, n);
    // The separator goes first, while n still holds its entries: should its
    // upkeep need a block the disk cannot give, no entry exists twice.
    if (changeUnderWay) RemoveEntry(sep, true);
    else DropSeparator(file, n);
    {
      const BlockData& src = DataOf(file, n);
      BlockData& dst = CacheGetBlock(file, b).data;
      std::memcpy(dst.data() + EntryOffset(bLast + 1), src.data() + EntryOffset(f), k);
    }
    ShiftPointers(file, n, static_cast<std::uint16_t>(f - 1), b, bLast);
    SetBlockLast(CacheGetBlock(file, b).data, static_cast<std::uint16_t>(bLast + k));
    Dirty(file, b);
    Dirty(file, n);
    SetBlockLast(CacheGetBlock(file, n).data, 0);
    CacheFreeBlock(file, n);
    n = nNext;
  }
}
