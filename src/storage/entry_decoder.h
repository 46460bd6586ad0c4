// The entry decoder: the one reading of the entry encoding (format.h) that
// every part of the engine uses on a block's bytes.
//
// DecodeEntry reads the entry that begins at a position of a block and says
// what it is (end of group, group opener, entry with or without a value),
// where its key lies (n key bytes, or the one-byte key held in the type byte
// of a 0x40 entry), where its value lies, the child block number that begins
// the value of an entry in an index block, and where the next entry begins.
// Every length is checked against the last position given (and the entry
// space, whatever the caller's last position says): an entry any byte of
// which would lie past it, or a position of 0 or past it, is kPastEnd, and
// nothing past the end is read. The caller decides what that means: the
// cursor raises the damaged-file report, the replay of a damaged file stops
// the block, the checker lists a problem. Free inline functions on plain
// values: the cursor's search loops decode every entry they pass over.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "storage/format.h"

// Whether the block's values begin with a child block number (level > 0).
enum class BlockKind : std::uint8_t { kLeaf, kIndex };

enum class EntryFit : std::uint8_t {
  kWhole,    // every byte of the entry lies at or before the last position
  kNoChild,  // whole, but an index block's value is shorter than a child number
  kPastEnd,  // the position, or a byte of the entry, lies past the last position
};

// One decoded entry. With kPastEnd only `start` counts; otherwise `state`,
// `type`, `next` and, by the kind of entry, the fields below. Positions are block
// positions (1..502); a key or value of length 0 still has its start.
struct DecodedEntry {
  EntryFit fit = EntryFit::kPastEnd;
  std::uint8_t state = kEntryNone;  // kEntryPlain, kEntryGroupOpen or kEntryGroupEnd
  std::uint8_t type = 0;            // the type byte
  bool hasValue = false;            // types 0x00 and 0x40: a length byte and a value
  std::uint8_t keyLength = 0;       // 0..63; 1 for a one-byte key
  std::uint8_t valueLength = 0;     // 0..255
  std::uint16_t start = 0;          // position of the type byte
  std::uint16_t keyStart = 0;       // first key byte; 0 for a one-byte key
  std::uint16_t valueStart = 0;     // first value byte, after the length byte
  std::uint16_t child = 0;          // index block, value of 2 bytes or more: its first two
  std::uint16_t next = 0;           // position after the entry
};

inline BlockKind BlockKindOf(const BlockData& d) { return BlockLevel(d) > 0 ? BlockKind::kIndex : BlockKind::kLeaf; }

// True for the types that carry a value: 0x00 (key and value) and 0x40
// (one-byte key and value). The end byte carries none.
inline constexpr bool TypeHasValue(std::uint8_t type) {
  const std::uint8_t t = type & kTypeMask;
  return t == kTypeValue || t == kTypeShortKey;
}

// Bytes of an entry's type byte and key, from its type byte.
inline constexpr std::uint16_t EntryHeaderLength(std::uint8_t type) {
  if ((type & kTypeMask) == kTypeShortKey) return 1;
  return static_cast<std::uint16_t>(1 + (type & kLengthMask));
}

// The keys of one-byte-key entries, which the type byte itself holds: a key
// view of such an entry points here.
inline constexpr std::array<std::uint8_t, kLengthMask + 1> kOneByteKeys = [] {
  std::array<std::uint8_t, kLengthMask + 1> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = static_cast<std::uint8_t>(i);
  return keys;
}();

// The entry at position pos of a block whose header is already checked and
// a walk inside it: REQUIRES 1 <= pos <= last <= kEntrySpace (the cursor's
// search loops, which check the header once per block and stop at `last`).
// Every byte of the entry is still checked against `last`. Always inlined:
// in a search loop the caller keeps only the fields it reads, in registers.
[[gnu::always_inline]] inline DecodedEntry DecodeEntryInBlock(const BlockData& block, std::uint16_t pos,
                                                              std::uint16_t last, BlockKind kind) {
  DecodedEntry e;
  e.start = pos;
  const std::uint32_t end = last;
  const std::uint8_t b = EntryByte(block, pos);
  std::uint32_t p = pos + 1u;  // next byte to read
  e.type = b;
  if (b == kEndOfGroup) {
    e.state = kEntryGroupEnd;
    e.next = static_cast<std::uint16_t>(p);
    e.fit = EntryFit::kWhole;
    return e;
  }
  const std::uint8_t type = b & kTypeMask;
  const std::uint8_t n = b & kLengthMask;
  if (type == kTypeShortKey) {
    e.keyLength = 1;
  } else {
    if (p + n - 1 > end) [[unlikely]] return e;  // n = 0: p - 1 is pos, inside
    e.keyStart = static_cast<std::uint16_t>(p);
    e.keyLength = n;
    p += n;
    if (type != kTypeValue) {
      e.state = type == kTypeGroup ? kEntryGroupOpen : kEntryPlain;
      e.next = static_cast<std::uint16_t>(p);
      e.fit = EntryFit::kWhole;
      return e;
    }
  }
  e.state = kEntryPlain;
  e.hasValue = true;
  if (p > end) [[unlikely]] return e;  // no length byte
  const std::uint8_t length = EntryByte(block, static_cast<std::uint16_t>(p));
  ++p;
  if (p + length - 1 > end) [[unlikely]] return e;  // length 0: p - 1 is the length byte
  e.valueStart = static_cast<std::uint16_t>(p);
  e.valueLength = length;
  e.next = static_cast<std::uint16_t>(p + length);
  e.fit = EntryFit::kWhole;
  if (kind == BlockKind::kIndex) {
    if (length < 2) {
      e.fit = EntryFit::kNoChild;
    } else {
      e.child = static_cast<std::uint16_t>(EntryByte(block, static_cast<std::uint16_t>(p)) |
                                           (EntryByte(block, static_cast<std::uint16_t>(p + 1)) << 8));
    }
  }
  return e;
}

// The entry at position pos of a block whose entries end at `last`, whatever
// the block's bytes say: `kind` says whether a value begins with a child
// block number. A position of 0 or past `last` is kPastEnd, and positions
// past the entry space are outside the block whatever `last` says.
[[gnu::always_inline]] inline DecodedEntry DecodeEntry(const BlockData& block, std::uint16_t pos, std::uint16_t last,
                                                       BlockKind kind) {
  const std::uint16_t end = last < kEntrySpace ? last : static_cast<std::uint16_t>(kEntrySpace);
  if (pos == 0 || pos > end) [[unlikely]] {
    DecodedEntry e;
    e.start = pos;
    return e;
  }
  return DecodeEntryInBlock(block, pos, end, kind);
}

// The key of a decoded entry (empty for an end byte or a kPastEnd result),
// inside the block or kOneByteKeys.
inline std::string_view EntryKey(const BlockData& block, const DecodedEntry& e) {
  if (e.fit == EntryFit::kPastEnd || e.state == kEntryGroupEnd) return {};
  if (e.keyStart == 0)
    return {reinterpret_cast<const char*>(kOneByteKeys.data() + (e.type & kLengthMask)), 1};
  return {reinterpret_cast<const char*>(block.data() + EntryOffset(e.keyStart)), e.keyLength};
}

// The value of a decoded entry (empty when it has none or it is kPastEnd).
inline std::string_view EntryValue(const BlockData& block, const DecodedEntry& e) {
  if (e.fit == EntryFit::kPastEnd || e.valueLength == 0) return {};
  return {reinterpret_cast<const char*>(block.data() + EntryOffset(e.valueStart)), e.valueLength};
}
