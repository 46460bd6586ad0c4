// HBSUBS: the B-tree of a database file: the search that descends through
// the index levels, insertion with the splitting of full blocks and the
// growth of the root, separator upkeep, removal of entries and whole groups,
// in-place packing of the leaf chain, and the repositioning of file pointers
// that every change of a block's bytes requires.
//
// Every level above the leaves holds one separator per block of the level
// below except its first: the path of that block's first own entry (the
// groups open there, then the entry's key, a one-byte component 00 after a
// group opener, or for a block that starts with an end byte the component
// FF FF, or the group's greatest key, 63 bytes FF or as many as the path has
// room for, once the group holds a key above FF FF before the block), stored
// as a plain entry whose 2-byte value is the block number. Where a group of
// the index stands at that path (a group keyed 00 or 63 x FF that reaches
// past the block), the separator goes into it: as its first member, 00, for
// a block that starts with an opener; as its last, the greatest key, for one
// that starts with an end byte. The root is always block 1. Removals keep
// the index exact: an emptied block loses its separator and a block whose
// first entry changed gets a fresh one (a removal found at an index level
// takes the separators with it there, level by level, before the leaves).
// Neighbouring blocks can have the same separator (one starts with a group's
// entry 63 x FF, the next with that group's end byte, the one after with the
// end byte of the group around it); they share the one entry, which names
// the first of them.
//
// No put or delete ever acts on a separator. A separator's path may be that
// of an entry (00 in a group that opens a block, the greatest key in a group
// that closes one), but a search with target -1 stops at an index level only
// for the entry itself repeated there: a group, or a plain entry that is the
// first own entry of its block copied up level by level. Any other separator
// is passed over and the search goes on down, so that HbamPut, HbamDelete
// and DeleteFound act on the leaf entry and its copies alone, and separators
// change only through the upkeep of their blocks. A path that runs through a
// plain index entry as if it were a group descends left of that entry, as an
// exact match does.
//
// Cursors are EntryCursor values (entries.h); functions here re-fetch block
// data through the cache and never keep a buffer across another fetch. Bytes
// that break the format are the damaged-file report (never returns); a
// separator missing from a damaged index is the "Error in file" report.
// None of these shows the busy mark: the file pointer operations do.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/lstring.h"
#include "storage/block_file.h"
#include "storage/entry_cursor.h"
#include "storage/block_cache.h"

// Position inside a KeyPath while its components are taken one by one.
struct PathIterator {
  std::uint16_t index = 1;   // 1-based position of the next length byte
  std::uint8_t more = 0;     // 1 when another byte follows the component
  std::uint16_t start = 0;   // 1-based position of the component's length byte
  LString component{kMaxKeyLength, {}};
  // Set by SearchPath when it stopped at a plain entry that the path goes
  // through as if it were a group (the component before `component`).
  bool blocked = false;
};

// False when the index lies past the path or the byte there is 0 (group
// marker). Otherwise takes that component, advances, sets more. A component
// running past the end of the path is InternalError.
bool NextComponent(std::string_view path, PathIterator& it);
// Appends one component (length byte and key, 1..63 bytes) to a path.
void AppendComponent(KeyPath& path, std::string_view key);

// Searches from the cursor's position (inside some group of some level) for
// the path's components from it.index on, descending through the index.
// target -1: stop at the first level where the whole path is found as an
// entry (not a separator of another kind, see above), or at the leaves;
// target k >= 0: stop at level k. True when found; the cursor is
// then after the last component's entry, entry start at it. After false the
// entry start is the insertion point and it.component the first component
// not found.
bool SearchPath(int target, EntryCursor& cursor, std::string_view path, PathIterator& it);
// The step down of SearchPath from an index level's stop: the child of the
// last entry with a value that the level's search passed (the cursor's
// previousChild), or, when it passed none, that of the last one before
// position scanEnd of block scanBlock (where the level's search began),
// looking back through the previous blocks. A child that is not a block of
// level - 1, or a look back that runs out of blocks or loops, is the
// damaged-file report.
std::uint16_t DescentChild(EntryCursor& cursor, std::uint16_t scanBlock, std::uint16_t scanEnd, int level);

// Inserts at the cursor's position an entry for it.component: an empty group
// when it.more is 1 (the cursor then stands inside it), else a plain entry
// with the value (empty = no value). False, with nothing changed, when the
// entry could not fit in any block together with the openers of the groups
// around it; that is reported through CheckFileResult ("Error in file").
bool InsertComponent(EntryCursor& cursor, const PathIterator& it, std::string_view value);
// REQUIRES: the cursor's key field holds the type byte and key, its entry
// start the insertion point. Makes room (splitting at most twice) and writes
// the entry; count is the number of bytes after the header (1 for a group's
// end byte, else length byte + value, or 0). Same refusal as above.
bool InsertBytes(EntryCursor& cursor, std::string_view value, std::uint16_t count);
// Splits the cursor's block at its entry start; returns the new block number.
std::uint16_t SplitBlock(EntryCursor& cursor);
// REQUIRES: the cursor is in block 1. Moves the root's contents to a new
// block (the cursor follows) and makes block 1 one level higher.
void GrowRoot(EntryCursor& cursor);
// Puts the separator of block `block` into the level above, replacing one
// with the same path. Does nothing for the first block of a level.
void RefreshSeparator(BlockFile& file, std::uint16_t block);
void RefreshSeparator(CacheBuffer& buffer);
// RefreshSeparator for a block that begins with a plain entry or an opener
// and whose separator path `path` (SeparatorPath) is not yet in the level
// above: the search for its place starts at block `from` of that level,
// position 1, instead of at the root. The caller knows that the search from
// the root reaches the same place (from is the level's last block, and
// every separator there lies before the path). False, with nothing
// changed, when the block is not such a block or the path is found there:
// the caller then uses RefreshSeparator.
bool RefreshSeparatorFrom(BlockFile& file, std::uint16_t block, std::uint16_t from, std::string_view path);
// The insertion of RefreshSeparatorFrom once the place is known: the cursor
// stands at the insertion point (position and entry start there) in the
// level above block `block`, and `it` has taken the first component of
// `path` that is not there. Puts in that component and the rest, splitting
// as any insertion does, and repositions the file pointers as above.
void InsertSeparatorAt(BlockFile& file, std::uint16_t block, EntryCursor& cursor, PathIterator& it,
                       std::string_view path);

// File pointer repositioning (all slots of the file up to the highest mark).
void ShiftPointers(BlockFile& file, std::uint16_t block, std::uint16_t position,
                   std::uint16_t newBlock, std::uint16_t newPosition);
void CloseGap(BlockFile& file, std::uint16_t block, std::uint16_t start, std::uint16_t end);
void RerootPointers(BlockFile& file, std::uint16_t block);

// Removes positions entry start .. position - 1 of the cursor's block;
// position := entry start. upkeep: drop the block's separator first when
// its first own entry goes.
void RemoveRange(EntryCursor& cursor, bool upkeep);
// REQUIRES: the cursor has just read an entry. Removes it (a group with all
// members, across blocks); the cursor has then read the entry that followed.
void RemoveEntry(EntryCursor& cursor, bool upkeep);
// REQUIRES: SearchPath(-1) found `path` and the cursor stands on it. Removes
// it there and at every level below; the cursor ends at the leaf, at the
// entry that followed.
void DeleteFound(EntryCursor& cursor, std::string_view path);
// Removes the separator of `block` from the level above.
void DropSeparator(BlockFile& file, std::uint16_t block);
void DropSeparator(CacheBuffer& buffer);
// How a block begins: with no own entry, a plain entry, a group's opener or
// a group's end byte.
enum class Opening : std::uint8_t { kNothing, kPlain, kOpener, kEnd };
Opening OpeningOf(const BlockData& block);
// The separator path of a block (for checks and tests).
KeyPath SeparatorPath(BlockFile& file, std::uint16_t block);
// The last key of a separator path for a block that begins with a group's
// end byte (FF FF), and the key that follows the opener's key in the path of
// a block that begins with an opener (the group's first place, 00).
inline constexpr std::string_view kEndSeparatorKey = "\xFF\xFF";
inline constexpr std::string_view kGroupSeparatorKey{"\0", 1};
// The greatest key a member of a group at a path of `size` bytes can have:
// 63 bytes FF, or fewer when a longer key would not fit in a path.
std::string HighestKeyBelow(std::size_t size);
// True when `stored` can be the path of the separator of a block that begins
// as `opening` and whose separator path is `ideal`: that path itself, or,
// for a block that begins with an opener or an end byte, the path inside the
// index groups standing there, and the greatest key where the path is FF FF.
bool SeparatorPathFits(Opening opening, std::string_view ideal, std::string_view stored);

// Merges neighbouring leaf blocks in place and puts the emptied ones on the
// free-block list; the cache calls it from its disk-full dialog. While a
// B-tree change is under way it merges only where that change holds no
// block and the separator to drop is not the first entry of its block, so
// that the change in progress finds its blocks as it left them.
void PackLeafChain(BlockFile& file);

// Module state (tests reset it).
struct HbsubsState {
  int packDepth = 0;
  // Bytes of existing entries shifted to make room for insertions, and
  // bytes moved to new blocks by splits (the benchmark reports them).
  std::uint64_t bytesShifted = 0;
  std::uint64_t bytesSplit = 0;
  // Blocks held by B-tree changes under way.
  std::uint16_t heldCount = 0;
  std::array<std::pair<BlockFile*, std::uint16_t>, 64> held{};
};
HbsubsState& Hbsubs();
void ResetHbsubs();
