#include "storage/entry_cursor.h"

#include <cstring>

#include "base/errors.h"
#include "storage/entry_decoder.h"

namespace {

constexpr int kCursorWithoutFile = 2320;
constexpr int kBadKeyComponent = 2321;
constexpr std::size_t kMaxOpenGroups = 127;  // the stack of GroupPrefix

// A block's header must keep every position it names inside the entry space.
void CheckHeader(const BlockData& d) {
  if (BlockLast(d) > kEntrySpace || BlockFirst(d) == 0) ReportDamagedBlock(d);
}

const BlockData& Data(EntryCursor& c) {
  const BlockData& d = CursorBuffer(c).data;
  CheckHeader(d);
  return d;
}

// Step 1 of reading: past the block's last position the stream goes on at
// the next block's first position. Empty blocks are passed over; a missing
// link, one beyond the file, or more hops than the file has blocks is damage.
// `d` is the data of the cursor's block, its header checked; a walk holds it
// from one entry to the next, as nothing else fetches a block meanwhile, and
// it changes only here, when the walk follows a link.
inline void AdvanceBlock(EntryCursor& c, const BlockData*& d) {
  if (c.position <= BlockLast(*d)) return;
  do {
    std::uint16_t next = BlockNext(*d);
    if (next == 0 || next > BlockCount(*c.file) || ++c.hops > BlockCount(*c.file))
      ReportDamagedFile(*c.file, c.block);
    c.block = next;
    c.buffer = &CacheGetBlock(*c.file, next);
    d = &c.buffer->data;
    CheckHeader(*d);
    c.position = BlockFirst(*d);
  } while (c.position > BlockLast(*d));
}

// The entry at the cursor's position of its block `d`, which must lie whole
// within the block's entries (and, in an index block, begin its value with a
// child block number): anything else is damage.
inline DecodedEntry DecodeAtCursor(const EntryCursor& c, const BlockData& d, BlockKind kind) {
  const DecodedEntry e = DecodeEntry(d, c.position, BlockLast(d), kind);
  if (e.fit != EntryFit::kWhole) ReportDamagedBlock(d);
  return e;
}

// What reading an entry sets besides the cursor's state, position and child.
enum class Copy { kNothing, kValue, kKeyAndValue };

// The cursor after the decoded entry: its state and position, the child of
// an index entry, and by `copy` the value start and length and the key (an
// end byte leaves them alone).
inline void TakeEntry(EntryCursor& c, const BlockData& d, const DecodedEntry& e, BlockKind kind, Copy copy) {
  c.state = e.state;
  c.position = e.next;
  if (e.state == kEntryGroupEnd) return;
  if (copy == Copy::kKeyAndValue) {
    c.keyLength = e.keyLength;
    std::memcpy(c.key.data(), EntryKey(d, e).data(), e.keyLength);
  }
  if (copy != Copy::kNothing) {
    c.valueLength = e.valueLength;
    if (e.hasValue) c.valueStart = e.valueStart;
  }
  if (e.hasValue && kind == BlockKind::kIndex) c.currentChild = e.child;
}

inline void ReadOne(EntryCursor& c, const BlockData*& dp, bool copy) {
  AdvanceBlock(c, dp);
  const BlockData& d = *dp;
  c.entryStart = c.position;
  c.previousChild = c.currentChild;
  const BlockKind kind = BlockKindOf(d);
  TakeEntry(c, d, DecodeAtCursor(c, d, kind), kind, copy ? Copy::kKeyAndValue : Copy::kNothing);
}

void ReadOne(EntryCursor& c, bool copy) {
  const BlockData* d = &Data(c);
  ReadOne(c, d, copy);
}

// Skips the rest of a group whose opener was just read, its end byte included.
// The same checks as ReadOne, entry by entry, but with the walk's place in
// locals while it stays in one block: this loop reads most of the entries a
// search passes over.
void SkipRestOfGroup(EntryCursor& c, const BlockData*& dp) {
  long depth = 1;
  std::uint16_t child = c.currentChild;
  for (;;) {
    AdvanceBlock(c, dp);
    const BlockData& d = *dp;
    const std::uint16_t last = BlockLast(d);
    const BlockKind kind = BlockKindOf(d);
    // The header is checked (last within the entry space) and every step
    // moves forward from a position of at least 1, inside `last`.
    std::uint16_t p = c.position;
    if (p == 0) ReportDamagedBlock(d);
    while (p <= last) {
      const DecodedEntry e = DecodeEntryInBlock(d, p, last, kind);
      if (e.fit != EntryFit::kWhole) ReportDamagedBlock(d);
      p = e.next;
      if (e.state == kEntryGroupEnd) {
        if (--depth == 0) {
          c.entryStart = e.start;
          c.position = p;
          c.previousChild = c.currentChild = child;
          c.state = kEntryGroupEnd;
          return;
        }
        continue;
      }
      if (e.state == kEntryGroupOpen) {
        ++depth;
        continue;
      }
      if (e.hasValue && kind == BlockKind::kIndex) child = e.child;
    }
    // The group goes on in the next block: the entry last read here is a
    // member (an opener or a plain entry; end bytes above depth 0 too).
    c.position = p;
    c.currentChild = child;
    c.state = kEntryPlain;
  }
}

// Keys compare as unsigned bytes, a prefix first; keys are short, so a plain
// loop beats a call to memcmp.
inline int CompareKeyBytes(std::string_view a, const std::uint8_t* b, std::size_t bn) {
  const std::size_t n = a.size() < bn ? a.size() : bn;
  for (std::size_t i = 0; i < n; ++i) {
    const auto x = static_cast<std::uint8_t>(a[i]);
    if (x != b[i]) return x < b[i] ? -1 : 1;
  }
  return a.size() < bn ? -1 : (a.size() > bn ? 1 : 0);
}

}  // namespace

void PlaceCursor(EntryCursor& cursor, BlockFile& file, std::uint16_t block,
                 std::uint16_t position) {
  cursor = EntryCursor{};
  cursor.file = &file;
  cursor.block = block;
  cursor.buffer = &CacheGetBlock(file, block);
  cursor.position = position;
  CheckHeader(cursor.buffer->data);
}

CacheBuffer& CursorBuffer(EntryCursor& cursor) {
  if (cursor.file == nullptr) InternalError(kCursorWithoutFile);
  if (cursor.buffer == nullptr || cursor.buffer->owner != cursor.file ||
      cursor.buffer->blockNumber != cursor.block)
    cursor.buffer = &CacheGetBlock(*cursor.file, cursor.block);
  return *cursor.buffer;
}

std::string_view CursorKey(const EntryCursor& cursor) {
  return {reinterpret_cast<const char*>(cursor.key.data()), cursor.keyLength};
}

void ReadEntry(EntryCursor& cursor) { ReadOne(cursor, true); }

void SkipEntry(EntryCursor& cursor) { ReadOne(cursor, false); }

void SkipGroupThenRead(EntryCursor& cursor) {
  const BlockData* d = &Data(cursor);
  if (cursor.state == kEntryGroupOpen) SkipRestOfGroup(cursor, d);
  ReadOne(cursor, d, true);
}

bool GroupContinuesPastBlock(const EntryCursor& cursor) {
  EntryCursor c = cursor;
  const BlockData* dp = &Data(c);
  const BlockData& d = *dp;
  long depth = 1;
  for (;;) {
    if (c.position > BlockLast(d)) return true;
    ReadOne(c, dp, false);
    if (c.state == kEntryGroupOpen)
      ++depth;
    else if (c.state == kEntryGroupEnd && --depth == 0)
      return false;
  }
}

bool SeekKey(EntryCursor& cursor, std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) InternalError(kBadKeyComponent);
  const auto first = static_cast<std::uint8_t>(key[0]);
  cursor.state = kEntryNone;
  const BlockData* dp = &Data(cursor);
  for (;;) {
    if (cursor.state == kEntryGroupOpen) SkipRestOfGroup(cursor, dp);
    AdvanceBlock(cursor, dp);
    // The members of this block up to an opener, whose group is skipped
    // above, with the block's last position and kind in locals.
    const BlockData& d = *dp;
    const std::uint16_t last = BlockLast(d);
    const BlockKind kind = BlockKindOf(d);
    // As in SkipRestOfGroup: a checked header, positions from 1 to `last`.
    if (cursor.position == 0) ReportDamagedBlock(d);
    do {
      cursor.entryStart = cursor.position;
      cursor.previousChild = cursor.currentChild;
      const DecodedEntry e = DecodeEntryInBlock(d, cursor.position, last, kind);
      if (e.fit != EntryFit::kWhole) ReportDamagedBlock(d);
      TakeEntry(cursor, d, e, kind, Copy::kValue);
      if (e.state == kEntryGroupEnd) return false;
      int order;  // search key against the entry's key
      if (e.keyStart == 0) {
        const std::uint8_t n = e.type & kLengthMask;  // a one-byte key
        order = first > n ? 1 : (first < n ? -1 : (key.size() > 1 ? 1 : 0));
      } else {
        order = CompareKeyBytes(key, d.data() + EntryOffset(e.keyStart), e.keyLength);
      }
      if (order <= 0) return order == 0;
    } while (cursor.state != kEntryGroupOpen && cursor.position <= last);
  }
}

void GroupPrefix(EntryCursor& cursor, LString& out, std::uint8_t base) {
  // A copy, so that fetching the block again leaves the cursor as it was.
  EntryCursor c = cursor;
  const BlockData& d = Data(c);
  const std::uint16_t last = BlockLast(d);
  const BlockKind kind = BlockKindOf(d);
  std::uint16_t end = cursor.position;
  if (end > last + 1) end = static_cast<std::uint16_t>(last + 1);
  std::string text;
  std::array<std::size_t, kMaxOpenGroups> lengths{};
  std::size_t depth = 0;
  // Every entry before `end` lies in this block.
  std::uint16_t p = 1;
  while (p < end) {
    const DecodedEntry e = DecodeEntry(d, p, last, kind);
    if (e.fit != EntryFit::kWhole) ReportDamagedBlock(d);
    p = e.next;
    if (e.state == kEntryGroupOpen) {
      if (depth == kMaxOpenGroups || text.size() + 1 + e.keyLength > kMaxValueLength) ReportDamagedBlock(d);
      lengths[depth++] = text.size();
      text.push_back(static_cast<char>(base + e.keyLength));
      text.append(EntryKey(d, e));
    } else if (e.state == kEntryGroupEnd && depth > 0) {
      text.resize(lengths[--depth]);
    }
  }
  StrAssign(out, text);
}

int CompareKeys(std::string_view a, std::string_view b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

KeyPath MakeKeyPath(std::initializer_list<std::uint8_t> bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text.push_back(static_cast<char>(b));
  return MakeLString(kMaxValueLength, text);
}

void AppendKeyComponent(KeyPath& path, std::string_view key) {
  if (key.empty() || key.size() > kMaxKeyLength) InternalError(kBadKeyComponent);
  std::string component(1, static_cast<char>(key.size()));
  component.append(key);
  StrConcat(path, component);
}
