/*
 * Turns a stream of openers, plain entries and closers into a chain of filled leaf blocks, then
 * has the index built over it. The sink callbacks encode each entry at the spot Place reserves;
 * when the leaf is full, StartNextLeaf takes another block and repeats the open groups' openers at
 * its head. The TreeBuilder carries the pinned current leaf, that prefix and the block counters
 * from call to call. BeginTree must come first and EndTreeStream last; the index follows, once
 * CloseLeafHoles has closed any gaps in the block numbers.
 */
#include "storage/tree_builder.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/errors.h"
#include "storage/btree.h"
#include "storage/file_pointers.h"
#include "storage/format.h"
#include "storage/index_builder.h"

namespace {

constexpr int kEntryCannotFit = 2360;  // an entry and its openers beyond one block
constexpr int kBadSinkCall = 2361;     // a closer with no group open, a key too long

// With no hook set, or with one that returns after all, the InternalError stops the build, so
// callers need no path for a failed growth.
void CannotGrow(TreeBuilder& b, TreeGrowFailure why) {
  if (b.cannotGrow != nullptr) b.cannotGrow(b.context, why);
  InternalError(kEntryCannotFit);  // the hook must not return
}

// An empty leaf in the buffer: level 0, linked behind `previous`.
void ClearLeaf(BlockData& d, std::uint16_t previous) {
  std::fill(d.begin(), d.end(), 0);
  SetBlockPrevious(d, previous);
  SetBlockFirst(d, 1);
}

// The next leaf after the current one, its context prefix written.
void StartNextLeaf(TreeBuilder& b) {
  if (b.ended) InternalError(kBadSinkCall);
  BlockFile& file = *b.file;
  // The number is kept in 32 bits so that one past the block limit is still seen below, before the
  // casts to 16 bits.
  std::uint32_t next = b.source.take != nullptr ? b.source.take(b.source.context) : 0;
  const bool spare = next != 0;
  if (spare) {
    // A block of the file that is no longer in use: within its length.
    if (next == kRootBlock || next == b.block || next >= b.nextNew) InternalError(kBadSinkCall);
  } else {
    next = b.nextNew;
    if (next > kMaxBlockNumber) CannotGrow(b, TreeGrowFailure::BlockLimit);
    if (next > BlockCount(file)) {
      // Growing in steps keeps most new leaves free of a file extension. Example: next 3 in a file
      // of 2 blocks gives target 2050, enough for blocks 3 to 2050.
      const std::uint32_t target = std::min<std::uint32_t>(next - 1 + kTreeGrowBlocks, kMaxBlockNumber);
      if (!ExtendBlockFile(file, target)) CannotGrow(b, TreeGrowFailure::Refused);
    }
  }
  CacheBuffer* fresh = nullptr;
  if (!CacheNewBlock(file, static_cast<std::uint16_t>(next), fresh)) CannotGrow(b, TreeGrowFailure::Refused);
  if (!spare) ++b.nextNew;
  ++b.leaves;
  // The new buffer is pinned while the old leaf still is, so both stay put until the link between
  // them is written and b.leaf changes over.
  PinnedBuffer pin(*fresh);
  SetBlockNext(b.leaf->data, static_cast<std::uint16_t>(next));
  CacheMarkDirty(*b.leaf);
  BlockData& d = fresh->data;
  ClearLeaf(d, b.block);
  std::copy(b.prefix.begin(), b.prefix.end(), d.begin() + EntryOffset(1));
  SetBlockLast(d, static_cast<std::uint16_t>(b.prefix.size()));
  // First marks where the leaf's own entries begin, Last where its bytes end. A prefix of 6 bytes
  // gives Last 6 and First 7: no entry of its own yet.
  SetBlockFirst(d, static_cast<std::uint16_t>(b.prefix.size() + 1));
  CacheMarkDirty(*fresh);
  b.leaf = std::move(pin);
  b.block = static_cast<std::uint16_t>(next);
  // The leaves of new numbers below this one are filled for good, the one
  // before it linked to it just now.
  if (!spare && b.writeBehindAfter != 0 && next - b.behindFrom >= b.writeBehindRun &&
      next - b.firstNew >= b.writeBehindAfter) {
    // Example with firstNew 3 and both settings 2048: on reaching block 2051, leaves 3 to 2050 are
    // handed over and behindFrom becomes 2051, the leaf now being filled.
    CacheWriteBehind(file, b.behindFrom, next);
    b.behindFrom = next;
  }
}

// Room for `size` bytes at the end of the current leaf, in the next leaf if
// need be; returns where they go.
std::uint8_t* Place(TreeBuilder& b, std::size_t size) {
  if (b.ended) InternalError(kBadSinkCall);  // the stream has ended
  // An entry is never split between leaves. One that would not fit even behind the bare prefix is
  // refused before a new leaf is begun.
  if (BlockLast(b.leaf->data) + size > kEntrySpace) {
    if (b.prefix.size() + size > kEntrySpace) InternalError(kEntryCannotFit);
    StartNextLeaf(b);
  }
  BlockData& d = b.leaf->data;
  const std::uint16_t last = BlockLast(d);
  SetBlockLast(d, static_cast<std::uint16_t>(last + size));
  return d.data() + EntryOffset(static_cast<std::uint16_t>(last + 1));
}

// The prefix grows only after Place has run: if the opener itself begins a new leaf, that leaf's
// prefix must hold just the groups around it, or the opener would stand there twice.
void Opener(void* context, std::string_view key) {
  auto& b = *static_cast<TreeBuilder*>(context);
  if (b.wholeLeaves) InternalError(kBadSinkCall);
  if (key.empty() || key.size() > kMaxKeyLength || b.prefix.size() + 1 + key.size() > kMaxValueLength)
    InternalError(kBadSinkCall);
  std::uint8_t* at = Place(b, 1 + key.size());
  at[0] = static_cast<std::uint8_t>(kTypeGroup + key.size());
  std::memcpy(at + 1, key.data(), key.size());
  // The old prefix length is all Closer needs to cut this opener off again.
  b.opened.push_back(b.prefix.size());
  b.prefix.push_back(static_cast<char>(kTypeGroup + key.size()));
  b.prefix.append(key);
}

void Plain(void* context, std::string_view key, std::string_view value) {
  auto& b = *static_cast<TreeBuilder*>(context);
  if (b.wholeLeaves) InternalError(kBadSinkCall);
  if (key.size() > kMaxKeyLength || value.size() > kMaxValueLength) InternalError(kBadSinkCall);
  const auto k = static_cast<std::uint8_t>(key.size());
  // The short form packs the key into the type byte. Key 05 with value "abc" takes five bytes: 45
  // 03 61 62 63. Key "A" is 41, above 3F, so it needs the long form: 01 41, then the value's
  // length and bytes.
  const bool oneByte = k == 1 && !value.empty() && static_cast<std::uint8_t>(key[0]) <= kLengthMask;
  const std::size_t header = oneByte ? 1 : 1 + std::size_t{k};
  const std::size_t size = header + (value.empty() ? 0 : 1 + value.size());
  std::uint8_t* at = Place(b, size);
  if (value.empty()) {
    at[0] = static_cast<std::uint8_t>(kTypeNoValue + k);
  } else if (oneByte) {
    at[0] = static_cast<std::uint8_t>(kTypeShortKey + static_cast<std::uint8_t>(key[0]));
  } else {
    at[0] = k;
  }
  if (!oneByte && k > 0) std::memcpy(at + 1, key.data(), k);
  if (!value.empty()) {
    at[header] = static_cast<std::uint8_t>(value.size());
    std::memcpy(at + header + 1, value.data(), value.size());
  }
}

void EndByte(TreeBuilder& b) { *Place(b, 1) = kEndOfGroup; }

void Closer(void* context) {
  auto& b = *static_cast<TreeBuilder*>(context);
  if (b.opened.empty() || b.wholeLeaves || b.ended) InternalError(kBadSinkCall);
  // The end byte still lies inside the group: a block it begins carries the
  // group's opener in its prefix.
  EndByte(b);
  b.prefix.resize(b.opened.back());
  b.opened.pop_back();
}

}  // namespace

// The whole builder is reset here, so writeBehindAfter and writeBehindRun have to be changed after
// this call, not before. Block 2 is cleared at once.
void BeginTree(TreeBuilder& builder, BlockFile& file, void (*cannotGrow)(void*, TreeGrowFailure), void* context,
               const TreeBlockSource& source, std::uint32_t firstNew) {
  if (firstNew <= kFirstLeafBlock) InternalError(kBadSinkCall);
  builder = TreeBuilder{};
  builder.file = &file;
  builder.cannotGrow = cannotGrow;
  builder.context = context;
  builder.source = source;
  builder.nextNew = firstNew;
  builder.firstNew = firstNew;
  builder.behindFrom = firstNew;
  builder.leaves = 1;
  builder.block = kFirstLeafBlock;
  builder.leaf = PinnedBuffer(CacheGetBlock(file, kFirstLeafBlock));
  ClearLeaf(builder.leaf->data, 0);
  CacheMarkDirty(*builder.leaf);
}

// The sink keeps the builder's address, so the builder must not move or go away while the sink is
// in use.
EntrySink TreeSink(TreeBuilder& builder) { return EntrySink{&Opener, &Plain, &Closer, &builder}; }

bool TreeContinuesInto(const TreeBuilder& b, const BlockData& leaf) {
  const std::uint16_t first = BlockFirst(leaf);
  const std::uint16_t last = BlockLast(leaf);
  // First must be exactly one past the prefix: equal bytes alone would also match a leaf that
  // stands deeper, inside further groups.
  return BlockLevel(leaf) == 0 && last <= kEntrySpace && first == b.prefix.size() + 1 && first <= last &&
         std::memcmp(leaf.data() + EntryOffset(1), b.prefix.data(), b.prefix.size()) == 0;
}

// Openers and closers inside a copied leaf are not followed, so b.prefix no longer tells the
// position afterwards. That is why only the first leaf is compared with it, and why the entry
// callbacks refuse to run once wholeLeaves is set.
bool AppendWholeLeaf(TreeBuilder& b, const BlockData& leaf, bool closesTree) {
  if (b.closed) InternalError(kBadSinkCall);
  const std::uint16_t first = BlockFirst(leaf);
  const std::uint16_t last = BlockLast(leaf);
  if (BlockLevel(leaf) != 0 || last > kEntrySpace || first < 1 || first > last) return false;
  if (!b.wholeLeaves && !TreeContinuesInto(b, leaf)) return false;
  if (closesTree && EntryByte(leaf, last) != kEndOfGroup) InternalError(kBadSinkCall);
  // StartNextLeaf also writes the builder's prefix, which the copy below replaces. `leaf` is read
  // again after this call, so its bytes must stay in place while the cache provides a new buffer.
  StartNextLeaf(b);
  BlockData& d = b.leaf->data;
  std::memcpy(d.data() + EntryOffset(1), leaf.data() + EntryOffset(1), last);
  SetBlockFirst(d, first);
  SetBlockLast(d, last);
  b.wholeLeaves = true;
  b.closed = closesTree;
  return true;
}

void EndTreeStream(TreeBuilder& b, std::uint16_t nextLeaf) {
  if (b.ended) InternalError(kBadSinkCall);
  if (nextLeaf != 0) {
    if (b.wholeLeaves || b.closed || nextLeaf == kRootBlock || nextLeaf == b.block) InternalError(kBadSinkCall);
    CacheBuffer& next = CacheGetBlock(*b.file, nextLeaf);
    SetBlockPrevious(next.data, b.block);
    CacheMarkDirty(next);
  } else {
    if (b.wholeLeaves && !b.closed) InternalError(kBadSinkCall);
    if (!b.closed) {
      while (!b.opened.empty()) Closer(&b);
      // The top group has no record in `opened`, so its end byte is written separately. With two
      // groups still open, three end bytes go out in all.
      EndByte(b);
    }
  }
  SetBlockNext(b.leaf->data, nextLeaf);
  CacheMarkDirty(*b.leaf);
  b.leaf.Release();
  // Set only now, because Closer and Place above refuse to work on an ended stream.
  b.ended = true;
  // What comes after the stream (the index, leaves moved into holes) may
  // change any leaf: the leaves written behind are taken back first.
  if (b.behindFrom != b.firstNew) CacheWriteBehindWait();
}

// Clearing the root also drops any earlier index entries, so the leaves must already be linked and
// numbered in their final form.
void IndexTree(BlockFile& file, std::uint16_t lastLeaf) {
  {
    CacheBuffer& root = CacheGetBlock(file, kRootBlock);
    BlockData& d = root.data;
    std::fill(d.begin(), d.end(), 0);
    WriteNewRoot(d);  // a single index level over block 2
    SetHighestBlock(d, lastLeaf);
    CacheMarkDirty(root);
  }
  BuildIndexAboveLeaves(file, lastLeaf);
}

namespace {

// The leaf `from` moved to block `to`, which is no longer in use.
void MoveLeaf(BlockFile& file, std::uint16_t from, std::uint16_t to) {
  // A buffer still held under the number `to` has to go first, or two buffers would carry that
  // number after the relabel.
  if (CacheBuffer* stale = CacheFind(file, to)) CacheDetach(*stale);
  const PinnedBuffer moved(CacheGetBlock(file, from));
  CacheRelabel(*moved, to);
  CacheMarkDirty(*moved);
  // The links are read from the block itself, so a neighbour moved earlier is found under its new
  // number. A link of 0 marks an end of the chain.
  if (const std::uint16_t previous = BlockPrevious(moved->data); previous != 0) {
    CacheBuffer& p = CacheGetBlock(file, previous);
    SetBlockNext(p.data, to);
    CacheMarkDirty(p);
  }
  if (const std::uint16_t next = BlockNext(moved->data); next != 0) {
    CacheBuffer& n = CacheGetBlock(file, next);
    SetBlockPrevious(n.data, to);
    CacheMarkDirty(n);
  }
}

}  // namespace

// Example: top 10 with holes 4 and 9 gives lastLeaf 8. Leaf 10 moves to 4, 9 is skipped as a hole,
// and blocks 2 to 8 are the chain.
std::uint16_t CloseLeafHoles(BlockFile& file, std::span<const std::uint16_t> holes, std::uint32_t top) {
  if (top > kMaxBlockNumber || holes.size() + kFirstLeafBlock > top) InternalError(kBadSinkCall);
  const auto lastLeaf = static_cast<std::uint32_t>(top - holes.size());
  std::vector<std::uint8_t> hole(top + 1u, 0);
  for (const std::uint16_t h : holes) {
    // A hole listed twice would be counted twice and make lastLeaf too low.
    if (h < kFirstLeafBlock || h > top || hole[h] != 0) InternalError(kBadSinkCall);
    hole[h] = 1;
  }
  std::uint32_t low = kFirstLeafBlock;
  for (std::uint32_t block = top; block > lastLeaf; --block) {
    if (hole[block] != 0) continue;
    while (low <= lastLeaf && hole[low] == 0) ++low;
    if (low > lastLeaf) InternalError(kBadSinkCall);
    MoveLeaf(file, static_cast<std::uint16_t>(block), static_cast<std::uint16_t>(low));
    // `low` only moves forward, so each hole is filled once and the search stays a single pass.
    hole[low++] = 0;
  }
  return static_cast<std::uint16_t>(lastLeaf);
}

// b.block outlives the release of the leaf and serves as the highest block, so the last leaf begun
// must also have the highest number, with no gaps below it.
std::uint16_t FinishTree(TreeBuilder& b) {
  EndTreeStream(b, 0);
  IndexTree(*b.file, b.block);
  return b.block;
}
