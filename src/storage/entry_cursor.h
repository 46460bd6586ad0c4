// Entries inside blocks: the cursor that walks a level's stream and the
// primitive reading and searching operations, in place on the cache buffer.
//
// A level's stream is one top group cut into the 502-byte entry spaces of the
// level's blocks, chained by their next links (format.h has the encoding). A
// cursor is a plain value: copy it freely. It names its block by number and
// keeps the buffer it found it in; when that buffer no longer holds the block
// (it was reused for another), the block is fetched again.
//
// Every read stays inside the block's entries: a type byte, key or value that
// runs past the last position, a header with a last position above 502 or a
// first position past last + 1, a next link of 0 or beyond the file's blocks
// while the stream goes on, or more link hops in one walk than the file has
// blocks, is the damaged-file report (block_cache.h ReportDamagedFile; never
// returns). A walk starts where the cursor is placed (PlaceCursor resets the
// hop count); operations that copy the cursor to look ahead count on the copy.
//
// KeyPath: a length-prefixed string of components, each a length byte 1..63
// and that many key bytes; a 0 byte after the last component marks a group.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/lstring.h"
#include "storage/block_file.h"
#include "storage/format.h"
#include "storage/block_cache.h"

using KeyPath = LString;  // capacity 255

struct EntryCursor {
  BlockFile* file = nullptr;
  std::uint16_t block = 0;
  CacheBuffer* buffer = nullptr;
  std::uint16_t entryStart = 0;  // where the entry last read begins
  std::uint16_t position = 0;    // next byte to read
  std::uint16_t valueStart = 0;  // first value byte of the entry last read
  std::uint8_t valueLength = 0;
  std::uint16_t previousChild = 0;  // child of the last value entry before it
  std::uint16_t currentChild = 0;   // child of the last value entry so far
  std::uint8_t state = kEntryNone;
  std::uint8_t keyLength = 0;
  // Key of the entry last read by ReadEntry; while an entry is being
  // inserted, its type byte followed by its key.
  std::array<std::uint8_t, kMaxKeyLength + 1> key{};
  std::uint32_t hops = 0;  // block links followed in this walk
};

// Cursor on block n of the file at the position: buffer fetched, children,
// state and hop count cleared.
void PlaceCursor(EntryCursor& cursor, BlockFile& file, std::uint16_t block, std::uint16_t position);
// The cursor's block data (fetched again if its buffer was reused).
CacheBuffer& CursorBuffer(EntryCursor& cursor);
// The key of the entry last read by ReadEntry.
std::string_view CursorKey(const EntryCursor& cursor);

// Reads the entry at the position (moving to the next block first when the
// position is past the block's last position) and leaves the cursor after it.
void ReadEntry(EntryCursor& cursor);
// As ReadEntry, leaving key, value start and value length alone.
void SkipEntry(EntryCursor& cursor);
// On a group opener (state 2): skips the group to its end byte; then ReadEntry.
void SkipGroupThenRead(EntryCursor& cursor);
// True when the group the cursor stands in does not end within its block.
// The cursor does not move.
bool GroupContinuesPastBlock(const EntryCursor& cursor);
// Searches the members of the cursor's group, from its position on, for the
// key (1..63 bytes). Found: the cursor is after that entry, entry start at it.
// Not found: entry start is the insertion point (state 3 when the group ended).
bool SeekKey(EntryCursor& cursor, std::string_view key);
// The groups open at the cursor's position, outermost first, each as the
// byte base + n and the n key bytes (base 0: a KeyPath; base 0xC0: openers).
// `out` must hold 255 bytes. The cursor is left exactly as it was.
void GroupPrefix(EntryCursor& cursor, LString& out, std::uint8_t base);

// Keys compare as unsigned bytes, a prefix first: <0, 0, >0.
int CompareKeys(std::string_view a, std::string_view b);
// A KeyPath from raw bytes (tests and fixed paths such as 01 00).
KeyPath MakeKeyPath(std::initializer_list<std::uint8_t> bytes);
// One component (length byte and key) appended to a path.
void AppendKeyComponent(KeyPath& path, std::string_view key);
