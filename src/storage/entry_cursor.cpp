#include "storage/entry_cursor.h"

#include <cstring>

#include "base/errors.h"

namespace {

constexpr int kCursorWithoutFile = 2320;
constexpr int kBadKeyComponent = 2321;
constexpr std::size_t kMaxOpenGroups = 127;  // the stack of GroupPrefix
constexpr std::size_t kChildBytes = 2;

// A block's header must keep every position it names inside the entry space.
void CheckHeader(const BlockData& d) {
  if (BlockLast(d) > kEntrySpace || BlockFirst(d) == 0) ReportDamagedBlock(d);
}

const BlockData& Data(EntryCursor& c) {
  const BlockData& d = CursorBuffer(c).data;
  CheckHeader(d);
  return d;
}

// The byte at position p of the cursor's block, which must be in use.
std::uint8_t ByteAt(const BlockData& d, std::uint16_t p) {
  if (p == 0 || p > BlockLast(d)) ReportDamagedBlock(d);
  return EntryByte(d, p);
}

// n bytes from position p must lie within the block's entries.
void RequireBytes(const BlockData& d, std::uint16_t p, std::size_t n) {
  if (n == 0) return;
  if (p == 0 || p + n - 1 > BlockLast(d)) ReportDamagedBlock(d);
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

// Steps 6 to 8 after the type byte b and, for 0x40, the key: the rest of the
// entry. `copyValue` sets value start and length as ReadEntry does.
inline void FinishEntry(EntryCursor& c, const BlockData& d, std::uint8_t b, bool copyValue) {
  std::uint8_t type = b & kTypeMask;
  if (type == kTypeGroup || type == kTypeNoValue) {
    c.state = type == kTypeGroup ? kEntryGroupOpen : kEntryPlain;
    if (copyValue) c.valueLength = 0;
    return;
  }
  c.state = kEntryPlain;
  std::uint8_t length = ByteAt(d, c.position++);
  RequireBytes(d, c.position, length);
  if (copyValue) {
    c.valueLength = length;
    c.valueStart = c.position;
  }
  if (BlockLevel(d) > 0) {
    // Every value of an index level begins with a child block number.
    if (length < kChildBytes) ReportDamagedBlock(d);
    c.currentChild =
        static_cast<std::uint16_t>(EntryByte(d, c.position) | (EntryByte(d, c.position + 1) << 8));
  }
  c.position = static_cast<std::uint16_t>(c.position + length);
}

inline void ReadOne(EntryCursor& c, const BlockData*& dp, bool copy) {
  AdvanceBlock(c, dp);
  const BlockData& d = *dp;
  c.entryStart = c.position;
  c.previousChild = c.currentChild;
  std::uint8_t b = ByteAt(d, c.position++);
  if (b == kEndOfGroup) {
    c.state = kEntryGroupEnd;
    return;
  }
  std::uint8_t type = b & kTypeMask;
  std::uint8_t n = b & kLengthMask;
  if (type == kTypeShortKey) {
    if (copy) {
      c.keyLength = 1;
      c.key[0] = n;
    }
  } else {
    RequireBytes(d, c.position, n);
    if (copy) {
      c.keyLength = n;
      std::memcpy(c.key.data(), d.data() + EntryOffset(c.position), n);
    }
    c.position = static_cast<std::uint16_t>(c.position + n);
  }
  FinishEntry(c, d, b, copy);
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
    const bool index = BlockLevel(d) > 0;
    std::uint16_t p = c.position;
    if (p == 0) ReportDamagedBlock(d);
    while (p <= last) {
      const std::uint16_t start = p;
      const std::uint8_t b = EntryByte(d, p++);
      if (b == kEndOfGroup) {
        if (--depth == 0) {
          c.entryStart = start;
          c.position = p;
          c.previousChild = c.currentChild = child;
          c.state = kEntryGroupEnd;
          return;
        }
        continue;
      }
      const std::uint8_t type = b & kTypeMask;
      if (type != kTypeShortKey) {
        const std::uint8_t n = b & kLengthMask;
        if (n != 0 && p + n - 1 > last) ReportDamagedBlock(d);
        p = static_cast<std::uint16_t>(p + n);
      }
      if (type == kTypeGroup) {
        ++depth;
        continue;
      }
      if (type == kTypeNoValue) continue;
      if (p > last) ReportDamagedBlock(d);
      const std::uint8_t length = EntryByte(d, p++);
      if (length != 0 && p + length - 1 > last) ReportDamagedBlock(d);
      if (index) {
        if (length < kChildBytes) ReportDamagedBlock(d);
        child = static_cast<std::uint16_t>(EntryByte(d, p) | (EntryByte(d, p + 1) << 8));
      }
      p = static_cast<std::uint16_t>(p + length);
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

std::string_view BytesAt(const BlockData& d, std::uint16_t p, std::size_t n) {
  return {reinterpret_cast<const char*>(d.data() + EntryOffset(p)), n};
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
    const BlockData& d = *dp;
    cursor.entryStart = cursor.position;
    cursor.previousChild = cursor.currentChild;
    std::uint8_t b = ByteAt(d, cursor.position++);
    if (b == kEndOfGroup) {
      cursor.state = kEntryGroupEnd;
      return false;
    }
    std::uint8_t n = b & kLengthMask;
    int order;  // search key against the entry's key
    if ((b & kTypeMask) == kTypeShortKey) {
      order = first > n ? 1 : (first < n ? -1 : (key.size() > 1 ? 1 : 0));
    } else {
      RequireBytes(d, cursor.position, n);
      order = CompareKeyBytes(key, d.data() + EntryOffset(cursor.position), n);
      cursor.position = static_cast<std::uint16_t>(cursor.position + n);
    }
    FinishEntry(cursor, d, b, true);
    if (order <= 0) return order == 0;
  }
}

void GroupPrefix(EntryCursor& cursor, LString& out, std::uint8_t base) {
  EntryCursor c = cursor;
  const BlockData* dp = &Data(c);
  const BlockData& d = *dp;
  std::uint16_t end = cursor.position;
  if (end > BlockLast(d) + 1) end = static_cast<std::uint16_t>(BlockLast(d) + 1);
  std::string text;
  std::array<std::size_t, kMaxOpenGroups> lengths{};
  std::size_t depth = 0;
  c.position = 1;
  while (c.position < end) {
    ReadOne(c, dp, false);
    if (c.state == kEntryGroupOpen) {
      std::uint8_t n = EntryByte(d, c.entryStart) & kLengthMask;
      if (depth == kMaxOpenGroups || text.size() + 1 + n > kMaxValueLength) ReportDamagedBlock(d);
      lengths[depth++] = text.size();
      text.push_back(static_cast<char>(base + n));
      text.append(BytesAt(d, static_cast<std::uint16_t>(c.entryStart + 1), n));
    } else if (c.state == kEntryGroupEnd && depth > 0) {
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
