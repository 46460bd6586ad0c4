/*
 * Reads, writes, deletes and steps through entries relative to a file pointer's group, and opens
 * further pointers on groups. Path operations place a cursor at the group's start, search the tree
 * from there and work on what was found. The slot's current entry ties the calls together:
 * lookups, puts and deletes set it, and HbamNext, HbamPrev and HbamOpenInner start from it, so a
 * lookup made before one of these matters even if its result is ignored. OpenInner, OpenGroup,
 * CreateGroupAndOpen and NewDuplicate take a fresh pointer and leave its closing to the caller.
 */
#include "storage/pointer_ops.h"

#include <string>
#include <vector>

#include "base/errors.h"
#include "storage/storage_hooks.h"
#include "storage/entry_cursor.h"
#include "storage/file_pointers.h"
#include "storage/btree.h"

namespace {

constexpr int kNotAGroup = 2340;
constexpr int kTargetOwnsFile = 2341;
constexpr std::size_t kScratchLength = 255;
constexpr std::size_t kDeleteInGroupKeyLength = 64;

struct OpsState {
  int busyDepth = 0;
};
OpsState ops;

// The busy mark while an operation works (nested operations share it).
struct Busy {
  // Only the step from 0 to 1 sets the mark and only the step back to 0 clears it, so an inner
  // operation cannot clear it under an outer one.
  Busy() {
    if (ops.busyDepth++ == 0) MarkBusy(true);
  }
  ~Busy() {
    if (--ops.busyDepth == 0) MarkBusy(false);
  }
  // A copy would run the destructor twice for one count and drive busyDepth below zero.
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// Where an operation on a file pointer starts: the cursor at the group's
// start, the full path (the group's own path from the top first when the
// group starts in an index block, since a descent searches each level from
// the top), and the iterator at the caller's first component.
struct Start {
  EntryCursor cursor;
  KeyPath full{kMaxValueLength, {}};
  PathIterator it;
  bool fromTop = false;  // the full path begins at the top of the file
};

// Prepares a search for path inside fp's group. A group that starts in an index block gets its own
// path put in front, worked out once and kept in the slot; one that starts in a leaf is searched
// with the caller's path alone.
void PlaceAtGroupStart(int fp, std::string_view path, Start& st) {
  FilePointer& s = Slot(fp);
  BlockFile& file = FileOf(fp);
  PlaceCursor(st.cursor, file, s.groupBlock, s.groupPosition);
  LString prefix{kMaxValueLength, {}};
  if (BlockLevel(CursorBuffer(st.cursor).data) > 0) {
    st.fromTop = true;
    if (GroupPathKnown(s)) {
      StrAssign(prefix, GroupPathOf(s));
    } else {
      GroupPrefix(st.cursor, prefix, 0);
      SetGroupPath(s, prefix.view());
    }
  } else if (s.groupBlock == kRootBlock && s.groupPosition == 1) {
    st.fromTop = true;
  }
  StrAssign(st.full, prefix.view());
  StrConcat(st.full, path);
  st.it = PathIterator{};
  // Indexes count from 1: behind a prefix of 4 bytes the caller's first component is at 5.
  st.it.index = static_cast<std::uint16_t>(prefix.size() + 1);
}

// HbamNext goes on from the position saved here, HbamPrev looks back from the entry's start, and
// an open-group state lets HbamOpenInner enter the group.
void SetCurrent(FilePointer& s, const EntryCursor& c) {
  s.currentBlock = c.block;
  s.currentEntry = c.entryStart;
  s.currentPosition = c.position;
  s.currentState = c.state;
}

// Both positions are the place where the entry would stand, and the state says there is no group
// to skip. HbamNext then reads what stands there, HbamPrev what comes before.
void SetInsertionPoint(FilePointer& s, const EntryCursor& c) {
  s.currentBlock = c.block;
  s.currentEntry = s.currentPosition = c.entryStart;
  s.currentState = kEntryNone;
}

// The value of the entry the cursor has just read, at most max bytes.
void CopyValue(EntryCursor& c, std::size_t max, LString& value) {
  std::size_t n = c.valueLength;
  if (n > max) n = max;
  if (n == 0) {
    StrAssign(value, {});
    return;
  }
  const BlockData& d = CursorBuffer(c).data;
  StrAssign(value, std::string_view(reinterpret_cast<const char*>(d.data() + EntryOffset(c.valueStart)), n));
}

// The key of the entry just read as a one-component path, at most max bytes.
void CopyKey(const EntryCursor& c, std::size_t max, LString& key) {
  // The length byte keeps the full key length even when max cuts the text: a 5-byte key with max 3
  // gives the byte 5 and two key bytes.
  std::string k(1, static_cast<char>(c.keyLength));
  k.append(CursorKey(c));
  if (k.size() > max) k.resize(max);
  StrAssign(key, k);
}

// Bytes an entry takes in a block. With a 5-byte key: 7 as a group, 6 as a plain entry without a
// value, 17 with a 10-byte value (6 of header, a count byte, 10). A one-byte key up to kLengthMask
// needs only one header byte.
std::uint16_t HeaderAndCount(std::string_view key, bool group, std::size_t valueLength) {
  std::size_t k = key.size();
  if (group) return static_cast<std::uint16_t>(1 + k + 1);
  if (valueLength == 0) return static_cast<std::uint16_t>(1 + k);
  std::size_t header = (k == 1 && static_cast<std::uint8_t>(key[0]) <= kLengthMask) ? 1 : 1 + k;
  return static_cast<std::uint16_t>(header + 1 + valueLength);
}

// True when every entry that the put would insert, from the iterator's
// component on, fits in a block beside the openers of its groups. Those
// openers are the path's components before it, plus the groups around the
// file pointer's group when the path does not start at the top.
bool ChainFits(int fp, const Start& st, std::string_view value) {
  struct Piece {
    std::uint16_t before;
    std::uint16_t needed;
  };
  PathIterator it = st.it;
  bool any = false;
  std::uint16_t worst = 0;
  auto add = [&](const PathIterator& x) {
    Piece p{static_cast<std::uint16_t>(x.start - 1),
            HeaderAndCount(x.component.view(), x.more != 0, value.size())};
    // The worst case decides: a component starting at index 4 has 3 bytes of openers before it, so
    // an entry of 17 bytes needs 20.
    if (p.before + p.needed > worst) worst = static_cast<std::uint16_t>(p.before + p.needed);
    any = true;
  };
  add(it);
  while (NextComponent(st.full.view(), it)) add(it);
  if (!any) return true;
  std::size_t base = 0;
  if (!st.fromTop) {
    if (worst + kMaxValueLength <= kEntrySpace) return true;  // base is at most 255
    FilePointer& s = Slot(fp);
    EntryCursor c;
    PlaceCursor(c, FileOf(fp), s.groupBlock, s.groupPosition);
    LString prefix = MakeLString(kMaxValueLength);
    GroupPrefix(c, prefix, 0);
    base = prefix.size();
  }
  return base + worst <= kEntrySpace;
}

// Stores value under path in up to three stages: clear plain entries that block the path,
// overwrite in place if the size is the same, otherwise delete the old entry and insert the
// components still needed. On success the current entry is the last component.
void PutAt(int fp, std::string_view path, std::string_view value) {
  FilePointer& s = Slot(fp);
  Start st;
  PlaceAtGroupStart(fp, path, st);
  EntryCursor& c = st.cursor;
  // Level -1 lets the search end in an index block too, which is why the block's level is tested
  // before a value is overwritten in place.
  bool found = SearchPath(-1, c, st.full.view(), st.it);
  for (int tries = 0; !found && st.it.blocked && tries <= int(kMaxValueLength); ++tries) {
    // A plain entry stands where the path needs a group: it gives way to
    // the group, as a group path put over a plain entry replaces it.
    const std::string partial(st.full.view().substr(0, st.it.start - 1));
    Start pst;
    // partial already begins with the group's prefix, so the start is placed with an empty path
    // and full is then replaced; passing partial as the path would put the prefix in twice.
    PlaceAtGroupStart(fp, {}, pst);
    StrAssign(pst.full, partial);
    if (SearchPath(-1, pst.cursor, partial, pst.it)) DeleteFound(pst.cursor, partial);
    // The deletion may have changed the blocks, so cursor and iterator are set up afresh.
    PlaceAtGroupStart(fp, path, st);
    found = SearchPath(-1, c, st.full.view(), st.it);
  }
  // Only a plain entry is overwritten in place: a group named by a plain path
  // is replaced whole, wherever its opener is found.
  if (found && BlockLevel(CursorBuffer(c).data) == 0 && st.it.more == 0 && c.state == kEntryPlain &&
      c.valueLength == value.size()) {
    // Equal length means no other entry has to move. An empty value leaves nothing to write, so
    // the block is not marked dirty.
    if (!value.empty()) {
      BlockData& d = CursorBuffer(c).data;
      std::copy(value.begin(), value.end(), d.begin() + EntryOffset(c.valueStart));
      CacheMarkDirty(CursorBuffer(c));
    }
    SetCurrent(s, c);
    return;
  }
  // Tested before DeleteFound, so a value that cannot fit does not cost the entry already there.
  if (!ChainFits(fp, st, value)) {
    CheckFileResult(false);
    return;
  }
  if (found) DeleteFound(c, st.full.view());
  c.position = c.entryStart;
  // The same cursor serves each insert in turn, so a component goes inside the group opened before
  // it. The current entry is recorded only once the last one is in.
  if (!InsertComponent(c, st.it, value)) return;
  while (NextComponent(st.full.view(), st.it))
    if (!InsertComponent(c, st.it, value)) return;
  SetCurrent(s, c);
}

// A slot that owns a file must not be turned into a shared pointer; a shared one may be aimed at
// another group.
void RequireFreeTarget(int target) {
  FilePointer& t = Slot(target);
  if (t.kind == kSlotOwner) InternalError(kTargetOwnsFile);
}

// Aims target at the group whose opener is source's current entry. It starts right behind the
// opener with no entry read, so HbamNext on it looks at the first member.
void OpenInnerAt(int source, int target) {
  FilePointer& s = Slot(source);
  BlockFile& file = FileOf(source);
  if (s.currentState != kEntryGroupOpen) InternalError(kNotAGroup);
  RequireFreeTarget(target);
  FilePointer& t = Slot(target);
  t.file = &file;
  t.kind = kSlotShared;
  t.currentBlock = s.currentBlock;
  t.currentEntry = t.currentPosition = s.currentPosition;
  t.currentState = kEntryNone;
  // A path left from the slot's earlier group would mislead searches; PlaceAtGroupStart works out
  // the new one when it is needed.
  t.groupPathLength = kGroupPathUnknown;
  t.groupBlock = s.currentBlock;
  t.groupPosition = s.currentPosition;
  if (s.currentBlock != s.groupBlock) {
    EntryCursor c;
    PlaceCursor(c, file, s.currentBlock, s.currentPosition);
    if (GroupContinuesPastBlock(c)) {
      // The group spans blocks, so the index holds it: its start is where
      // a search from the top meets it first.
      LString path = MakeLString(kMaxValueLength);
      GroupPrefix(c, path, 0);
      SetGroupPath(t, path.view());
      EntryCursor top;
      PlaceCursor(top, file, s.groupBlock, 1);
      PathIterator it;
      const bool found = SearchPath(-1, top, path.view(), it);
      CheckFileResult(found);
      // Only the group's start moves to where the index holds it; the current position stays
      // behind the opener found first.
      if (found) {
        t.groupBlock = top.block;
        t.groupPosition = top.position;
      }
    }
  }
  RaiseHighestSlot(target);
}

// Aims target at the group that path names and makes its opener source's current entry. If a
// search fails, that is reported and target's slot stays as it was.
void OpenGroupAt(int source, std::string_view path, int target) {
  FilePointer& s = Slot(source);
  BlockFile& file = FileOf(source);
  RequireFreeTarget(target);
  Start st;
  PlaceAtGroupStart(source, path, st);
  EntryCursor& c = st.cursor;
  bool found = SearchPath(-1, c, st.full.view(), st.it) && c.state == kEntryGroupOpen;
  CheckFileResult(found);
  if (!found) return;
  const std::uint16_t groupBlock = c.block;
  const std::uint16_t groupPosition = c.position;
  // The group's start may stay in the index, but the current position must be in a leaf for
  // stepping, so a second search at level 0 finds the opener there.
  if (BlockLevel(CursorBuffer(c).data) > 0) {
    EntryCursor leaf;
    PlaceCursor(leaf, file, c.block, 1);
    PathIterator it;
    found = SearchPath(0, leaf, st.full.view(), it);
    CheckFileResult(found);
    if (!found) return;
    c = leaf;
  }
  SetCurrent(s, c);
  FilePointer& t = Slot(target);
  t.file = &file;
  t.kind = kSlotShared;
  t.groupBlock = groupBlock;
  t.groupPosition = groupPosition;
  std::string joined;
  bool known = GroupPathKnown(s);
  if (known) {
    joined.assign(GroupPathOf(s));
    std::string_view p = path;
    // The closing 0 of a group path is no part of a prefix: {1, 4} and {1, 5, 0} join to {1, 4, 1,
    // 5}.
    if (!p.empty() && p.back() == '\0') p.remove_suffix(1);
    joined.append(p);
  }
  if (known && joined.size() <= kMaxGroupPath) SetGroupPath(t, joined);
  else t.groupPathLength = kGroupPathUnknown;
  t.currentBlock = c.block;
  t.currentEntry = t.currentPosition = c.position;
  t.currentState = kEntryNone;
  RaiseHighestSlot(target);
}

bool Step(int fp, LString& key, std::size_t maxKey, LString& value, std::size_t maxValue, bool forward);

}  // namespace

int CurrentEntryState(int fp) { return Slot(fp).currentState; }

// Level 0 takes the search down to a leaf. A miss leaves value untouched and the current position
// where the entry would stand, which HbamRewind and HbamSeekEnd build on.
bool HbamGet(int fp, std::string_view path, std::size_t maxLength, LString& value, std::source_location where) {
  ErrorMark mark(where);
  Busy busy;
  FilePointer& s = Slot(fp);
  Start st;
  PlaceAtGroupStart(fp, path, st);
  EntryCursor& c = st.cursor;
  if (SearchPath(0, c, st.full.view(), st.it)) {
    CopyValue(c, maxLength, value);
    SetCurrent(s, c);
    return true;
  }
  SetInsertionPoint(s, c);
  return false;
}

void HbamPut(int fp, std::string_view path, std::string_view value, std::source_location where) {
  ErrorMark mark(where);
  Busy busy;
  PutAt(fp, path, value);
}

// A path that is not there is no error. Either way the pointer ends at the entry's place, so
// HbamNext looks at what follows it.
void HbamDelete(int fp, std::string_view path, std::source_location where) {
  ErrorMark mark(where);
  Busy busy;
  FilePointer& s = Slot(fp);
  Start st;
  PlaceAtGroupStart(fp, path, st);
  EntryCursor& c = st.cursor;
  if (SearchPath(-1, c, st.full.view(), st.it)) DeleteFound(c, st.full.view());
  SetInsertionPoint(s, c);
}

// At the group's end this returns false with key, value and current entry unchanged, so a repeated
// call gives false again.
bool HbamNext(int fp, LString& key, std::size_t maxKey, LString& value, std::size_t maxValue,
              std::source_location where) {
  ErrorMark mark(where);
  Busy busy;
  return Step(fp, key, maxKey, value, maxValue, true);
}

// A group standing before the current entry comes back as one member, its opener, without its
// contents.
bool HbamPrev(int fp, LString& key, std::size_t maxKey, LString& value, std::size_t maxValue,
              std::source_location where) {
  ErrorMark mark(where);
  Busy busy;
  return Step(fp, key, maxKey, value, maxValue, false);
}

void HbamOpenInner(int source, int target, std::source_location where) {
  ErrorMark mark(where);
  Busy busy;
  OpenInnerAt(source, target);
}

void HbamOpenGroup(int source, std::string_view groupPath, int target, std::source_location where) {
  ErrorMark mark(where);
  Busy busy;
  OpenGroupAt(source, groupPath, target);
}

void HbamCreateGroup(int source, std::string_view groupPath, int target, std::source_location where) {
  ErrorMark mark(where);
  Busy busy;
  // A group already there goes through DeleteFound first, so the name is given to a new, empty
  // group. Its opener becomes the current entry that OpenInnerAt enters.
  PutAt(source, groupPath, {});
  if (Slot(source).currentState == kEntryGroupOpen) OpenInnerAt(source, target);
}

// Moves the current entry as HbamGet does; DeleteInGroup relies on that.
bool HbamExists(int fp, std::string_view path, std::source_location where) {
  ErrorMark mark(where);
  LString scratch = MakeLString(kScratchLength);
  return HbamGet(fp, path, kScratchLength, scratch);
}

void HbamPutKey(int fp, std::string_view path, std::source_location where) {
  ErrorMark mark(where);
  HbamPut(fp, path, {});
}

bool HbamNextKey(int fp, std::size_t maxKey, LString& key, std::source_location where) {
  ErrorMark mark(where);
  LString scratch = MakeLString(kScratchLength);
  return HbamNext(fp, key, maxKey, scratch, kScratchLength);
}

bool HbamPrevKey(int fp, std::size_t maxKey, LString& key, std::source_location where) {
  ErrorMark mark(where);
  LString scratch = MakeLString(kScratchLength);
  return HbamPrev(fp, key, maxKey, scratch, kScratchLength);
}

void HbamRewind(int fp, std::source_location where) {
  ErrorMark mark(where);
  // Seeking key 00 lands ahead of the first member, so the miss is the success. If member 00
  // exists, the pointer stands on it and a failed result is reported. The length 2 is needed
  // because the zero byte would end a plain C string.
  CheckFileResult(!HbamExists(fp, std::string_view("\x01\x00", 2)));
}

void HbamSeekEnd(int fp, std::source_location where) {
  ErrorMark mark(where);
  // Key FF is sought in the same way to land behind the members, ready for HbamPrev.
  CheckFileResult(!HbamExists(fp, std::string_view("\x01\xFF", 2)));
}

int OpenInner(int source, std::source_location where) {
  ErrorMark mark(where);
  int n = AllocFilePointer();
  HbamOpenInner(source, n);
  return n;
}

// The new number is returned even when the group was not found; CheckFileResult carries that
// outcome.
int OpenGroup(int source, std::string_view groupPath, std::source_location where) {
  ErrorMark mark(where);
  int n = AllocFilePointer();
  HbamOpenGroup(source, groupPath, n);
  return n;
}

int CreateGroupAndOpen(int source, std::string_view groupPath, std::source_location where) {
  ErrorMark mark(where);
  int n = AllocFilePointer();
  HbamCreateGroup(source, groupPath, n);
  return n;
}

int NewDuplicate(int source, std::source_location where) {
  ErrorMark mark(where);
  int n = AllocFilePointer();
  DuplicateFilePointer(source, n);
  return n;
}

void DeleteInGroup(int fp, std::string_view groupPath, std::string_view keyPath, std::source_location where) {
  ErrorMark mark(where);
  // The lookup also makes the group fp's current entry, which OpenInner needs.
  if (!HbamExists(fp, groupPath) || Slot(fp).currentState != kEntryGroupOpen) return;
  int t = OpenInner(fp);
  HbamDelete(t, keyPath);
  HbamRewind(t);
  LString key = MakeLString(kDeleteInGroupKeyLength);
  // One more key means the group stays; its text may be cut, since only the result counts. A
  // member 00 does not count, because the rewind already stands on it: a group with nothing else
  // is deleted too.
  if (!HbamNextKey(t, kDeleteInGroupKeyLength, key)) HbamDelete(fp, groupPath);
  CloseFilePointer(t);
}

namespace {

// One entry met while scanning a block part forwards.
struct Scanned {
  std::uint16_t start;
  std::uint8_t state;
  int depthBefore;  // openers count -1, end bytes +1, from the part's start
};

// Forwards, one read from the saved position is enough. Backwards, the last entry before the
// current one decides: a plain entry is the answer, while a group's end sends the search back to
// the matching opener.
bool Step(int fp, LString& key, std::size_t maxKey, LString& value, std::size_t maxValue, bool forward) {
  FilePointer& s = Slot(fp);
  BlockFile& file = FileOf(fp);
  EntryCursor c;
  if (forward) {
    PlaceCursor(c, file, s.currentBlock, s.currentPosition);
    c.state = s.currentState;
    SkipGroupThenRead(c);
    if (c.state == kEntryGroupEnd) return false;
    CopyKey(c, maxKey, key);
    CopyValue(c, maxValue, value);
    SetCurrent(s, c);
    return true;
  }

  // Entries decode only forwards: scan the block up to the current entry,
  // going back block by block while the member sought began further back.
  std::uint16_t block = s.currentBlock;
  std::uint16_t end = s.currentEntry;
  // A sound chain has no more blocks than the file, so previous links that run in a circle end in
  // a damage report.
  const std::uint32_t limit = BlockCount(file) + 2;
  std::uint32_t hops = 0;
  bool haveTarget = false;
  int target = 0;
  std::uint16_t answerBlock = 0, answerStart = 0;
  {
    // At a block's first position the member before lies in the block before.
    const BlockData& d = CacheGetBlock(file, block).data;
    if (end == BlockFirst(d) && BlockPrevious(d) != 0) {
      block = BlockPrevious(d);
      end = static_cast<std::uint16_t>(BlockLast(CacheGetBlock(file, block).data) + 1);
    }
  }
  if (block == s.groupBlock && end == s.groupPosition) return false;
  for (;;) {
    PlaceCursor(c, file, block, 1);
    const BlockData& d = CursorBuffer(c).data;
    const bool groupBlock = block == s.groupBlock;
    // In the block where the group starts, entries ahead of its first member lie outside it and
    // are left out.
    const std::uint16_t from = groupBlock ? s.groupPosition : BlockFirst(d);
    if (end > BlockLast(d) + 1 || end < from) ReportDamagedFile(*c.file, block);
    std::vector<Scanned> part;
    c.position = from;
    int depth = 0;
    while (c.position < end) {
      SkipEntry(c);
      if (c.block != block) ReportDamagedFile(*c.file, block);
      part.push_back({c.entryStart, c.state, depth});
      if (c.state == kEntryGroupOpen) --depth;
      else if (c.state == kEntryGroupEnd) ++depth;
    }
    if (!haveTarget) {
      if (part.empty()) {
        if (groupBlock) return false;
      } else if (part.back().state == kEntryPlain) {
        answerBlock = block;
        answerStart = part.back().start;
        break;
      } else if (part.back().state == kEntryGroupOpen) {
        // The group's own opener stands directly before, so the current entry is its first member.
        return false;
      } else {
        haveTarget = true;
        // target is the net depth from the part's start to the current place, and the wanted
        // opener was met at that same depth. For open A, x, end A the depths before are 0, -1, -1
        // and target is 0, which matches A.
        target = depth;
      }
    } else {
      // If this group's end lay in the later block as x, end A, target is 1; an earlier block
      // holding open A, y adds -1, and A at depth 0 matches.
      target += depth;
    }
    if (haveTarget) {
      for (auto i = part.size(); i-- > 0;)
        if (part[i].state == kEntryGroupOpen && part[i].depthBefore == target) {
          answerBlock = block;
          answerStart = part[i].start;
          break;
        }
      if (answerBlock != 0) break;
      // The member lies inside the group, so its opener cannot be further back than the group's
      // start.
      if (groupBlock) ReportDamagedFile(*c.file, block);
    }
    const std::uint16_t prev = BlockPrevious(d);
    if (prev == 0) {
      if (!haveTarget) return false;  // the first member of the top group
      ReportDamagedFile(*c.file, block);
    }
    if (++hops > limit) ReportDamagedFile(*c.file, block);
    block = prev;
    end = static_cast<std::uint16_t>(BlockLast(CacheGetBlock(file, block).data) + 1);
  }
  PlaceCursor(c, file, answerBlock, answerStart);
  // An opener is read like a plain entry and becomes current: HbamNext from here skips its group,
  // HbamOpenInner enters it.
  ReadEntry(c);
  CopyKey(c, maxKey, key);
  CopyValue(c, maxValue, value);
  SetCurrent(s, c);
  return true;
}

}  // namespace
