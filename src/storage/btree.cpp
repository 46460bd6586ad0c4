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
const std::string_view kEndSeparatorKey = "\xFF\xFF";
const std::string_view kGroupSeparatorKey{"\0", 1};

HbsubsState state;

BlockData& DataOf(BlockFile& file, std::uint16_t block) {
  BlockData& d = CacheGetBlock(file, block).data;
  if (BlockLast(d) > kEntrySpace || BlockFirst(d) == 0) ReportDamagedFile(file, block);
  return d;
}

void Dirty(BlockFile& file, std::uint16_t block) { CacheMarkDirty(CacheGetBlock(file, block)); }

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

// Finds the separator of block b in the level above: the cursor has then
// read the entry whose child is b. False when it is missing.
bool LocateSeparator(BlockFile& file, std::uint16_t b, const KeyPath& path, std::uint16_t level,
                     EntryCursor& c) {
  PlaceCursor(c, file, kRootBlock, 1);
  if (BlockLevel(DataOf(file, kRootBlock)) < level + 1) ReportDamagedFile(file, kRootBlock);
  PathIterator it;
  SearchPath(level + 1, c, path.view(), it);
  for (;;) {
    const BlockData& d = CursorBuffer(c).data;
    if (c.state != kEntryGroupEnd && c.entryStart >= 1 && c.entryStart <= BlockLast(d) &&
        TypeHasValue(EntryByte(d, c.entryStart)) && c.currentChild == b)
      return true;
    if (c.position > BlockLast(d) && BlockNext(d) == 0) return false;
    SkipEntry(c);
  }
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

// A block whose first own entry has the same separator path as the block
// before it (one starts with the entry FF FF of a group, the next with that
// group's end byte) shares that block's separator: a path names one entry,
// and a search that lands on the earlier block reads on into the later one.
bool SharesWithPrevious(BlockFile& file, std::uint16_t b, const KeyPath& path) {
  const std::uint16_t prev = BlockPrevious(DataOf(file, b));
  if (prev == 0 || prev == kRootBlock || BlockPrevious(DataOf(file, prev)) == 0) return false;
  return SeparatorPath(file, prev).text == path.text;
}

}  // namespace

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
        // The path goes on through a plain entry: not there.
        c.previousChild = c.currentChild;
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
    if (target < 0 ? (found || level == 0) : level == target) return found;
    if (level == 0 || level < target) ReportDamagedFile(file, c.block);

    // Descend along the child of the last entry with a value before the stop;
    // when this level's search passed none, look back from where it started.
    it.index = 1;
    std::uint16_t scanBlock = startBlock;
    std::uint16_t scanEnd = startPos;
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
  if (es == BlockFirst(d)) RefreshSeparator(file, c.block);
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

KeyPath SeparatorPath(BlockFile& file, std::uint16_t block) {
  KeyPath path = MakeLString(kMaxValueLength);
  const BlockData& d = DataOf(file, block);
  const std::uint16_t first = BlockFirst(d);
  if (first > BlockLast(d)) return path;
  EntryCursor c;
  PlaceCursor(c, file, block, first);
  GroupPrefix(c, path, 0);
  if (EntryByte(CursorBuffer(c).data, first) == kEndOfGroup) {
    AppendComponent(path, kEndSeparatorKey);
  } else {
    ReadEntry(c);
    if (c.keyLength == 0) ReportDamagedFile(file, c.block);  // the empty key starts a level
    AppendComponent(path, CursorKey(c));
    if (c.state == kEntryGroupOpen) AppendComponent(path, kGroupSeparatorKey);
  }
  return path;
}

void RefreshSeparator(CacheBuffer& buffer) {
  if (buffer.owner == nullptr) return;
  RefreshSeparator(*buffer.owner, buffer.blockNumber);
}

void RefreshSeparator(BlockFile& file, std::uint16_t b) {
  if (b == kRootBlock) return;
  {
    const BlockData& d = DataOf(file, b);
    if (BlockPrevious(d) == 0 || BlockFirst(d) > BlockLast(d)) return;
  }
  HeldBlock hold(file, b);
  const KeyPath path = SeparatorPath(file, b);
  const std::uint16_t level = BlockLevel(DataOf(file, b));
  if (BlockLevel(DataOf(file, kRootBlock)) < level + 1) ReportDamagedFile(file, kRootBlock);
  EntryCursor c;
  PlaceCursor(c, file, kRootBlock, 1);
  PathIterator it;
  const bool found = SearchPath(level + 1, c, path.view(), it);
  if (it.blocked) {
    // A plain entry of the index stands where a group of the path belongs:
    // the index does not match the leaves.
    CheckFileResult(false);
    return;
  }
  if (found) {
    if (c.currentChild != b && c.currentChild == BlockPrevious(DataOf(file, b)) && SharesWithPrevious(file, b, path))
      return;
    RemoveEntry(c, true);
  }
  c.position = c.entryStart;
  const std::string value = ChildValue(b);
  if (!InsertComponent(c, it, value)) return;
  while (NextComponent(path.view(), it))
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
  for (;;) {
    HeldBlock holdL(file, l.block);
    HeldBlock holdM(file, m.block);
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
    if (BlockLevel(CacheGetBlock(file, l.block).data) == 0) break;

    if (l.previousChild != 0) MoveCursor(l, l.previousChild, 1);
    else l.position = 1;
    PathIterator it;
    if (!SearchPath(-1, l, path, it)) {
      m = l;
      break;
    }
    if (m.previousChild == 0) {
      m = l;
    } else {
      const int level = BlockLevel(CursorBuffer(l).data);
      PlaceCursor(m, file, m.previousChild, 1);
      PathIterator it2;
      if (!SearchPath(level, m, path, it2)) {
        CheckFileResult(false);
        m = l;
      }
    }
  }
  l = m;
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
  const KeyPath path = SeparatorPath(file, b);
  EntryCursor c;
  if (!LocateSeparator(file, b, path, level, c)) {
    if (!SharesWithPrevious(file, b, path)) CheckFileResult(false);
    return;
  }
  RemoveEntry(c, true);
  // A next block that shared this separator needs its own now.
  const std::uint16_t next = BlockNext(DataOf(file, b));
  if (next != 0 && SeparatorPath(file, next).text == path.text) RefreshSeparator(file, next);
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
      const KeyPath path = SeparatorPath(file, n);
      if (!LocateSeparator(file, n, path, 0, sep) || IsHeld(file, sep.block) ||
          sep.entryStart <= BlockFirst(DataOf(file, sep.block)) ||
          (nNext != 0 && SeparatorPath(file, nNext).text == path.text)) {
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
