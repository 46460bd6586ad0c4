// TREE BUILDER: writes a new database file from entries given in key order
// (an EntrySink), leaf after leaf, instead of inserting them one by one.
//
// BeginTree takes a file that holds a new database's blocks 1 and 2 (as
// DbCreateNew leaves it) and fills the leaf chain from block 2 on: each
// entry goes behind the one before while it fits; one that does not begins
// the next block, after that block's context prefix (the openers of the
// groups open there, as a split makes it). Entries are encoded as the
// engine's insert encodes them (no value: type 80; a one-byte key up to 3F
// with a value: type 40). New blocks come from the block cache without the
// zero write of each new block: the file is grown ahead in steps of
// kTreeGrowBlocks blocks (ExtendBlockFile), so that a full disk is met when
// the file grows. When it cannot grow (the disk refuses, or the next block
// would be past 65,535) the builder calls `cannotGrow`, which must not
// return (it throws or unwinds; the builder's state is then only fit to be
// dropped). FinishTree closes the top group, links the last leaf, puts the
// root back to a single index level over block 2 (no free blocks, highest
// block = last leaf) and builds the index above the leaves as Compress does
// (index_builder.h); the file may be longer than its highest block
// afterwards (the caller cuts it when done).
//
// Sink rules on top of entry_sink.h: the root's own first entry may have the
// empty key (the file's signature entry); every entry, together with the
// openers of the groups around it, must fit in one block's entry space
// (InternalError otherwise). Nothing here reports through the disk-full
// dialog or packs the leaf chain.
//
// Into an existing file: BeginTree with a TreeBlockSource takes the numbers
// of its new leaves (after block 2) from `source` first, and only when it
// has none left from `firstNew` on (past the file's blocks in use); the
// caller has read block 2 before, as it is cleared. EndTreeStream ends the
// stream either with the top group's end byte or by linking the current
// leaf to a leaf of the file that goes on from there (TreeContinuesInto),
// its previous link set back; IndexTree then puts the root back and builds
// the index over the whole chain, which must then be exactly the blocks
// 2 .. lastLeaf. FinishTree is EndTreeStream with no leaf to link to and
// IndexTree over the builder's own last block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/block_cache.h"
#include "storage/block_file.h"
#include "storage/entry_sink.h"

inline constexpr std::uint32_t kTreeGrowBlocks = 2048;  // 1 MiB
inline constexpr std::uint32_t kTreeWriteBehindAfter = 2048;  // 1 MiB of new leaves
inline constexpr std::uint32_t kTreeWriteBehindRun = 2048;

// Refused: the file could not be grown or written (LastHostError tells why).
enum class TreeGrowFailure : std::uint8_t { Refused, BlockLimit };

// Spare block numbers of the file for the builder's new leaves: `take`
// returns one, or 0 when none is left. No source: none.
struct TreeBlockSource {
  std::uint16_t (*take)(void* context) = nullptr;
  void* context = nullptr;
};

struct TreeBuilder {
  BlockFile* file = nullptr;
  void (*cannotGrow)(void* context, TreeGrowFailure why) = nullptr;
  void* context = nullptr;
  PinnedBuffer leaf;              // the leaf being filled
  std::uint16_t block = 0;        // its number
  std::string prefix;             // the openers of the open groups, in order
  std::vector<std::size_t> opened;  // prefix length before each open group's opener
  bool wholeLeaves = false;       // AppendWholeLeaf has taken a leaf
  bool closed = false;            // the top group's end byte is in place
  TreeBlockSource source;         // spare numbers, taken first
  std::uint32_t nextNew = 0;      // the next number past the file's blocks in use
  std::uint32_t firstNew = 0;     // the first of those
  std::uint32_t leaves = 0;       // leaves begun, block 2 included
  bool ended = false;             // EndTreeStream has run
  // Leaves of new numbers, once filled, go to the cache's write-behind
  // (CacheWriteBehind) in runs of `writeBehindRun`, from the
  // `writeBehindAfter`-th new leaf on (0: never; tests set both lower);
  // the writes are taken back when the stream ends.
  std::uint32_t writeBehindAfter = kTreeWriteBehindAfter;
  std::uint32_t writeBehindRun = kTreeWriteBehindRun;
  std::uint32_t behindFrom = 0;   // the first new leaf not yet handed
};

// REQUIRES: no file pointer but the one that owns `file` stands in it;
// without a source, blocks 1 and 2 of `file` are those of a new database;
// with one, block 2 is the file's first leaf (its bytes read before, as it
// is cleared), the numbers `source` hands out are blocks no longer in use
// below `firstNew`, and no block from `firstNew` on is in use.
void BeginTree(TreeBuilder& builder, BlockFile& file, void (*cannotGrow)(void*, TreeGrowFailure),
               void* context, const TreeBlockSource& source = {},
               std::uint32_t firstNew = kFirstLeafBlock + 1u);
EntrySink TreeSink(TreeBuilder& builder);
// Closes the groups still open and the top group, then the index. Returns
// the last leaf's block number.
std::uint16_t FinishTree(TreeBuilder& builder);

// True when `leaf` (a leaf of level 0 with an entry of its own) begins with
// the builder's own context prefix: the stream can go on in it.
bool TreeContinuesInto(const TreeBuilder& builder, const BlockData& leaf);
// Ends the stream. `nextLeaf` 0: the groups still open and the top group
// are closed and the current leaf is the last. Else the current leaf is
// linked to block `nextLeaf` (for which TreeContinuesInto held) and that
// block's previous link to it; nothing is closed. The builder holds no
// buffer afterwards; an entry after it is InternalError.
void EndTreeStream(TreeBuilder& builder, std::uint16_t nextLeaf);
// Block 1 back to a single index level over block 2 (no free blocks,
// highest block = lastLeaf), then the index above the leaves.
// REQUIRES: the leaf chain from block 2 is exactly blocks 2 .. lastLeaf.
void IndexTree(BlockFile& file, std::uint16_t lastLeaf);
// The leaf chain from block 2 made blocks 2 .. lastLeaf again, where every
// block 2 .. top is a leaf of the chain or one no longer in use (`holes`,
// each once): the leaves numbered above lastLeaf = top - holes.size() move
// into the holes below it, the highest first into the lowest hole (the
// buffer takes the hole's number, the neighbours' links follow). Returns
// lastLeaf. Blocks above it are left as they are (not part of the file
// once IndexTree has set the highest block). A hole outside 2 .. top, or a
// count that does not add up, is InternalError.
std::uint16_t CloseLeafHoles(BlockFile& file, std::span<const std::uint16_t> holes, std::uint32_t top);

// A leaf of another tree in which the same stream stands, taken as it is
// instead of entry by entry: the current leaf ends where it is, and `leaf`'s
// entry bytes (its context prefix and its own entries) become the next
// leaf's. The first such leaf must begin with the builder's own prefix;
// after it only whole leaves follow, each beginning where the one before
// ended, and the last ends the stream with the top group's end byte
// (`closesTree`; then only FinishTree). False, with nothing done, for a
// first leaf whose prefix is not the builder's, or a leaf that is not level
// 0 or holds no entry of its own. A closing leaf that does not end with an
// end byte, or an entry or a further leaf after it, is InternalError.
bool AppendWholeLeaf(TreeBuilder& builder, const BlockData& leaf, bool closesTree);
