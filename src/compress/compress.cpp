#include "compress/compress.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/lstring.h"
#include "platform/anonymous_memory.h"
#include "platform/host_files.h"
#include "storage/block_file.h"
#include "storage/entry_cursor.h"
#include "storage/format.h"
#include "storage/index_builder.h"
#include "storage/file_pointers.h"
#include "storage/btree.h"
#include "storage/block_cache.h"
#include "storage/entry_decoder.h"
#include "storage/journal.h"
#include "storage/verify.h"

namespace {

constexpr std::uint8_t kOpenerBase = 0xC0;  // GroupPrefix as a context prefix
constexpr std::size_t kPrefixCapacity = 255;

// The root after erasing: one entry with the empty key whose two value
// bytes are the child block 2, then the end of the top group.
constexpr std::array<std::uint8_t, 5> kRootEntry = {
    0x00, 0x02, static_cast<std::uint8_t>(kFirstLeafBlock & 0xFF),
    static_cast<std::uint8_t>(kFirstLeafBlock >> 8), kEndOfGroup};
constexpr std::uint16_t kRootIndexLevel = 1;

// The state of one run. Every number taken from a block is checked against
// `highest` (the root's highest block when the run began) before it is used
// as a block, and every walk over links counts its steps against it, so a
// damaged file ends in the damaged-file report, never in a loop or a write
// past the file's blocks.
struct CompressRun {
  BlockFile* file = nullptr;
  std::uint16_t highest = 0;
  CompressProgress progress;
  // Blocks met on the leaf chain and on the free list: a block met twice
  // is a loop or a block in two places, both a damaged file.
  std::bitset<kMaxBlockNumber + 1u> seen;
  std::uint32_t leafCount = 0;
  // Packing.
  std::uint16_t dst = kFirstLeafBlock;
  PinnedBuffer dstBuf;
  PinnedBuffer src;
  std::uint16_t srcPos = 0;
  std::uint32_t sourceCount = 0;
  bool haveSource = false;
  LString prefix = MakeLString(kPrefixCapacity);
};

void Report(CompressRun& run, CompressPhase phase, std::uint32_t done, std::uint32_t total) {
  if (run.progress.report != nullptr) run.progress.report(run.progress.context, phase, done, total);
}

// A block named by a link of the file: never the root, never past the end.
CacheBuffer& LinkedBlock(CompressRun& run, std::uint32_t block) {
  if (block < kFirstLeafBlock || block > run.highest) ReportDamagedFile(*run.file, block);
  return CacheGetBlock(*run.file, static_cast<std::uint16_t>(block));
}

// A block whose bytes are moved must keep its positions in the entry space.
void CheckPositions(const BlockData& d) {
  if (BlockFirst(d) == 0 || BlockLast(d) > kEntrySpace || BlockFirst(d) > BlockLast(d) + 1)
    ReportDamagedBlock(d);
}

// One more step of a walk over links; a walk longer than the file loops.
void Step(const CompressRun& run, std::uint32_t& steps) {
  if (++steps > run.highest) ReportDamagedFile(*run.file, 0);
}

// One leaf of the chain in order: its context prefix must be exactly one
// opener for each of the `depth` groups open where it begins, and its
// entries must decode whole inside it and nest, nothing following the top
// group's end byte (`ended`). Updates `depth` and `ended` for the next leaf.
bool LeafNests(const BlockData& d, std::uint32_t& depth, bool& ended) {
  const std::uint16_t first = BlockFirst(d);
  const std::uint16_t last = BlockLast(d);
  std::uint32_t openers = 0;
  std::uint16_t pos = 1;
  while (pos < first) {
    const DecodedEntry e = DecodeEntryInBlock(d, pos, first - 1, BlockKind::kLeaf);
    if (e.fit != EntryFit::kWhole || e.state != kEntryGroupOpen) return false;
    ++openers;
    pos = e.next;
  }
  if (pos != first || openers != depth) return false;
  while (pos <= last) {
    const DecodedEntry e = DecodeEntryInBlock(d, pos, last, BlockKind::kLeaf);
    if (e.fit != EntryFit::kWhole || ended) return false;
    if (e.state == kEntryGroupOpen) ++depth;
    if (e.state == kEntryGroupEnd) {
      // The end byte of the top group is the stream's last byte.
      if (depth == 0) ended = true;
      else --depth;
    }
    pos = e.next;
  }
  return true;
}

// The leaf chain is walked once before anything changes, so that a chain
// that loops, leaves the file, runs into a block that is not a leaf, breaks
// its previous links, holds an entry that does not decode inside its block,
// or whose groups do not nest (a context prefix that is not the openers in
// force where its block begins, an end byte with no group open) is reported
// while the file is still as it was.
void CheckLeafChain(CompressRun& run) {
  std::uint16_t block = kFirstLeafBlock;
  std::uint16_t before = 0;
  std::uint32_t depth = 0;  // groups open at the start of the block
  bool ended = false;       // the top group's end byte has been met
  while (block != 0) {
    const CacheBuffer& buffer = LinkedBlock(run, block);
    const BlockData& d = buffer.data;
    if (run.seen.test(block) || BlockLevel(d) != 0 || BlockPrevious(d) != before)
      ReportDamagedFile(*run.file, block);
    CheckPositions(d);
    if (!LeafNests(d, depth, ended)) ReportDamagedFile(*run.file, block);
    run.seen.set(block);
    ++run.leafCount;
    before = block;
    block = BlockNext(d);
  }
  if (!ended) ReportDamagedFile(*run.file, before);
}

// --- EraseIndex ------------------------------------------------------------

struct Children {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
};

// The first and last child block numbers carried by the entries of one
// index block, read from position 1 up to (not including) its last byte.
Children ScanChildren(CompressRun& run, std::uint16_t block) {
  EntryCursor cursor;
  PlaceCursor(cursor, *run.file, block, 1);
  const std::uint16_t last = BlockLast(CursorBuffer(cursor).data);
  Children children;
  while (cursor.position < last) {
    SkipEntry(cursor);
    if (cursor.currentChild != 0) {
      if (children.first == 0) children.first = cursor.currentChild;
      children.last = cursor.currentChild;
    }
  }
  return children;
}

// The first child of a level: its stream read from its first block until an
// entry with a child has been read (the cursor bounds the walk).
std::uint16_t FirstChildOfLevel(CompressRun& run, std::uint16_t first) {
  LinkedBlock(run, first);
  EntryCursor cursor;
  PlaceCursor(cursor, *run.file, first, 1);
  while (cursor.currentChild == 0) SkipEntry(cursor);
  return cursor.currentChild;
}

// The last child of a level, from its last block backwards; `scanned` is
// the block it was found in.
std::uint16_t LastChildOfLevel(CompressRun& run, std::uint16_t last, std::uint16_t& scanned) {
  std::uint32_t steps = 0;
  std::uint16_t block = last;
  for (;;) {
    Step(run, steps);
    CacheBuffer& buffer = LinkedBlock(run, block);
    CheckPositions(buffer.data);
    const Children children = ScanChildren(run, block);
    if (children.last != 0) {
      scanned = block;
      return children.last;
    }
    block = BlockPrevious(LinkedBlock(run, block).data);
  }
}

// Every block on the free list gets level 0, next = the free block before
// it, no entries; the list becomes doubly linked, so that relabelling a free
// block can mend its neighbours as it mends those of a leaf.
void NormaliseFreeList(CompressRun& run, CacheBuffer& root) {
  std::uint16_t before = 0;
  std::uint16_t block = FreeListHead(root.data);
  while (block != 0) {
    CacheBuffer& buffer = LinkedBlock(run, block);
    if (run.seen.test(block)) ReportDamagedFile(*run.file, block);
    run.seen.set(block);
    const std::uint16_t following = BlockPrevious(buffer.data);
    SetBlockLevel(buffer.data, 0);
    SetBlockNext(buffer.data, before);
    SetBlockFirst(buffer.data, 1);
    SetBlockLast(buffer.data, 0);
    CacheMarkDirty(buffer);
    before = block;
    block = following;
  }
}

// The root rewritten and the index levels put on the free list; returns
// the root, held.
PinnedBuffer EraseIndexLevels(CompressRun& run) {
  Report(run, CompressPhase::Erasing, 0, 0);
  PinnedBuffer root(CacheGetBlock(*run.file, kRootBlock));
  std::uint16_t level = BlockLevel(root->data);
  Children children = ScanChildren(run, kRootBlock);

  // The rest of the entry space is cleared: when the root later grows, its
  // whole block is copied into the new node, and a second Compress must
  // give the same bytes as the first.
  std::fill(root->data.begin() + EntryOffset(1), root->data.end(), 0);
  std::copy(kRootEntry.begin(), kRootEntry.end(), root->data.begin() + EntryOffset(1));
  SetBlockLevel(root->data, kRootIndexLevel);
  SetBlockLast(root->data, static_cast<std::uint16_t>(kRootEntry.size()));
  CacheMarkDirty(*root);

  // The remembered children are the first and last blocks of level - 1.
  while (level > kRootIndexLevel) {
    CacheBuffer& firstBlock = LinkedBlock(run, children.first);
    LinkedBlock(run, children.last);
    // The level's previous links, followed from its last block, now lead
    // through the level into the old free list.
    SetBlockPrevious(firstBlock.data, FreeListHead(root->data));
    CacheMarkDirty(firstBlock);
    SetFreeListHead(root->data, children.last);
    CacheMarkDirty(*root);

    Children below;
    below.first = FirstChildOfLevel(run, children.first);
    std::uint16_t scanned = 0;
    below.last = LastChildOfLevel(run, children.last, scanned);
    const std::uint16_t scannedLevel = BlockLevel(LinkedBlock(run, scanned).data);
    if (scannedLevel + 1 != level) ReportDamagedFile(*run.file, scanned);
    level = scannedLevel;
    children = below;
  }
  return root;
}

void EraseIndex(CompressRun& run) {
  const PinnedBuffer root = EraseIndexLevels(run);
  NormaliseFreeList(run, *root);
}

// --- PackLeaves ------------------------------------------------------------

// A cursor on a buffer the run holds pinned: no fetch is needed to place it.
EntryCursor CursorOn(CompressRun& run, CacheBuffer& buffer, std::uint16_t position) {
  EntryCursor cursor;
  cursor.file = run.file;
  cursor.block = buffer.blockNumber;
  cursor.buffer = &buffer;
  cursor.position = position;
  return cursor;
}

void TakeNextSource(CompressRun& run) {
  const std::uint16_t next = BlockNext(run.src->data);
  if (next == 0) {
    run.haveSource = false;
    return;
  }
  // The chain was checked before packing and relabelling keeps it whole;
  // the bound guards the loop all the same.
  if (++run.sourceCount >= run.leafCount) ReportDamagedFile(*run.file, 0);
  CacheBuffer& buffer = LinkedBlock(run, next);
  CheckPositions(buffer.data);
  run.src = PinnedBuffer(buffer);
  run.srcPos = BlockFirst(buffer.data);
  run.haveSource = true;
  Report(run, CompressPhase::Packing, run.sourceCount, run.leafCount - 1);
}

// Copies k bytes of the source from srcPos behind the destination's last
// byte. Source and destination may be one buffer with the destination below:
// the copy runs upward, first byte first.
// REQUIRES: the destination has room for k and the source holds them.
void AppendRun(CompressRun& run, std::uint16_t k) {
  if (k == 0) return;
  BlockData& to = run.dstBuf->data;
  const BlockData& from = run.src->data;
  const std::uint16_t last = BlockLast(to);
  std::memmove(&to[EntryOffset(last + 1)], &from[EntryOffset(run.srcPos)], k);
  SetBlockLast(to, static_cast<std::uint16_t>(last + k));
  CacheMarkDirty(*run.dstBuf);
}

// The leaf after dst in the chain becomes block dst + 1 and the destination.
// When it carries another number, the buffers of the two blocks trade their
// numbers and the neighbours of both are relinked; no contents are copied.
void RenumberNextBlock(CompressRun& run) {
  const std::uint32_t t = run.dst + 1u;
  PinnedBuffer target(LinkedBlock(run, t));
  const std::uint16_t m = BlockNext(run.dstBuf->data);
  PinnedBuffer next(LinkedBlock(run, m));
  PinnedBuffer closedPin = std::move(run.dstBuf);
  CacheBuffer* const closed = closedPin.buffer;
  run.dst = m;
  run.dstBuf = PinnedBuffer(*next);
  if (m == t) return;

  const std::uint16_t a = BlockPrevious(next->data);
  const std::uint16_t b = BlockNext(next->data);
  const std::uint16_t c = BlockPrevious(target->data);
  const std::uint16_t d = BlockNext(target->data);
  // The closed destination (usually a) and the source are held already.
  CacheBuffer* const held[] = {closed, run.src.buffer, target.buffer, next.buffer};
  auto relink = [&run, &held](std::uint16_t block, std::size_t offset, std::uint16_t value) {
    if (block == 0) return;
    CacheBuffer* known = nullptr;
    for (CacheBuffer* h : held)
      if (h->blockNumber == block) known = h;
    CacheBuffer& buffer = known != nullptr ? *known : LinkedBlock(run, block);
    PutWord(buffer.data, offset, value);
    CacheMarkDirty(buffer);
  };
  // In this order, so that the links come out right when a, b, c or d is
  // m or t itself (adjacent blocks).
  relink(a, kNextOffset, static_cast<std::uint16_t>(t));
  relink(b, kPreviousOffset, static_cast<std::uint16_t>(t));
  relink(c, kNextOffset, m);
  relink(d, kPreviousOffset, m);
  CacheSwapBlockNumbers(*next, *target);
  run.dst = static_cast<std::uint16_t>(t);
}

// The entry at srcPos does not fit: the destination is closed and the next
// leaf of the chain, renumbered dst + 1, starts with the openers in force.
void CloseDestination(CompressRun& run, std::uint16_t rest) {
  EntryCursor cursor = CursorOn(run, *run.dstBuf, static_cast<std::uint16_t>(BlockLast(run.dstBuf->data) + 1));
  GroupPrefix(cursor, run.prefix, kOpenerBase);
  RenumberNextBlock(run);
  const std::uint16_t s = run.src->blockNumber;
  const auto length = static_cast<std::uint16_t>(run.prefix.size());
  // When the source leaf itself is the new destination, the prefix must end
  // below the bytes not yet moved; in a sound file it always does, since
  // those openers are written in the leaf before srcPos.
  if (run.dst == s && length >= run.srcPos) ReportDamagedFile(*run.file, run.dst);
  BlockData& d = run.dstBuf->data;
  std::copy(run.prefix.text.begin(), run.prefix.text.end(), d.begin() + EntryOffset(1));
  SetBlockLast(d, length);
  SetBlockFirst(d, static_cast<std::uint16_t>(length + 1));
  CacheMarkDirty(*run.dstBuf);
  if (run.dst == s) {
    AppendRun(run, rest);
    TakeNextSource(run);
  }
}

// One pass of the packing loop over the current source.
void PackStep(CompressRun& run) {
  const std::uint16_t room = kEntrySpace - BlockLast(run.dstBuf->data);
  const std::uint16_t srcLast = BlockLast(run.src->data);
  const auto rest = static_cast<std::uint16_t>(srcLast + 1 - run.srcPos);
  if (room >= rest) {
    AppendRun(run, rest);
    TakeNextSource(run);
    return;
  }
  // Whole entries only: the cursor never leaves the source, because reaching
  // its end would mean that all of `rest` fits.
  EntryCursor cursor = CursorOn(run, *run.src, run.srcPos);
  SkipEntry(cursor);
  if (cursor.position - run.srcPos > room) {
    CloseDestination(run, rest);
    return;
  }
  while (cursor.position - run.srcPos <= room) SkipEntry(cursor);
  const auto k = static_cast<std::uint16_t>(cursor.entryStart - run.srcPos);
  AppendRun(run, k);
  run.srcPos = cursor.entryStart;
}

void PackLeaves(CompressRun& run) {
  Report(run, CompressPhase::Packing, 0, run.leafCount - 1);
  run.sourceCount = 0;
  run.dst = kFirstLeafBlock;
  CacheBuffer& first = LinkedBlock(run, kFirstLeafBlock);
  CheckPositions(first.data);
  run.dstBuf = PinnedBuffer(first);
  run.src = PinnedBuffer(first);
  TakeNextSource(run);
  while (run.haveSource) PackStep(run);

  SetBlockNext(run.dstBuf->data, 0);
  CacheMarkDirty(*run.dstBuf);
  run.src.Release();
  run.dstBuf.Release();

  CacheBuffer& root = CacheGetBlock(*run.file, kRootBlock);
  SetFreeListHead(root.data, 0);
  SetHighestBlock(root.data, run.dst);
  CacheMarkDirty(root);
  // The blocks past the new end (up to the old highest block, and any
  // beyond) leave the cache unwritten. A block that is not cached has
  // nothing to drop, so none is read for it.
  // The file keeps its length until the rewrite is durable (the cut comes
  // last, see CompressOpenFile).
  CacheDropBlocksFrom(*run.file, run.dst + 1u);
}

// --- Packing from a copy of the leaf chain ---------------------------------
//
// The packed leaves depend on the leaf chain alone. Destination j (block
// j + 1) is the buffer of the chain's j-th leaf, relabelled: it keeps that
// leaf's old bytes past its new last position, and its header and entries
// up to the last position are the packing's. Relabelling mends only links
// between leaves and links between free blocks, as long as every block but
// the root is on the chain or on the free list once the index is erased.
// For such a file, when the cache can hold the result, the chain is copied
// once into memory (each leaf's header, prefix and entries, read in file
// order from the mapped file), packed from there into new buffers for
// blocks 2 .. dst, and the leaves' old bytes past the new ends are put in
// by a second pass in file order. No buffer is taken for a block that is
// not in the result, and the mapping holds only a window of the file at a
// time. Any other file falls back to packing through the cache, which gives
// the same bytes and makes the same reports.

struct NotStreamed {};  // the packing met what only the cache's way handles

constexpr std::uint32_t kMappedWindow = 2048;  // blocks read between drops (1 MiB)
constexpr std::size_t kReleaseStep = std::size_t{1} << 20;

struct BlockHeader {
  std::uint16_t level = 0, previous = 0, next = 0, first = 0, last = 0;
};

struct ChainCopy {
  FileMapping mapping;
  std::vector<BlockHeader> headers;         // by block number, 1 .. highest
  std::vector<std::uint16_t> leaves;       // the chain in order
  std::vector<std::uint32_t> chainIndex;   // by block: 1 + its place in `leaves`, 0 = not on the chain
  std::vector<std::size_t> offsets;        // leaf i's copy at offsets[i], up to offsets[i + 1]
  AnonymousMemory memory;  // the copy of the chain, handed back as the packing consumes it
  std::uint8_t* Bytes() const { return reinterpret_cast<std::uint8_t*>(memory.base); }
  // Packing.
  std::vector<CacheBuffer*> dests;  // the buffer of block 2 + i
  CacheBuffer source{};             // the source leaf, rebuilt from its copy
  std::size_t srcIndex = 0;
  std::size_t released = 0;  // bytes of the copy handed back
};

const BlockData& MappedBlock(const ChainCopy& copy, std::uint32_t block) {
  return *reinterpret_cast<const BlockData*>(copy.mapping.data + std::size_t{block - 1u} * kBlockSize);
}

// Calls visit(n) for blocks 1 .. blocks, dropping the mapped pages behind.
template <class Visit>
void InFileOrder(const ChainCopy& copy, std::uint32_t blocks, Visit&& visit) {
  for (std::uint32_t n = 1; n <= blocks; ++n) {
    visit(n);
    if (n % kMappedWindow == 0)
      copy.mapping.DropPages(std::size_t{n - kMappedWindow} * kBlockSize, std::size_t{kMappedWindow} * kBlockSize);
  }
  copy.mapping.DropPages(0, copy.mapping.size);
}

// Leaf i as a block: its header, prefix and entries; bytes past its last
// position are not its own.
void LoadLeaf(const ChainCopy& copy, std::size_t i, BlockData& into) {
  std::memcpy(into.data(), copy.Bytes() + copy.offsets[i], copy.offsets[i + 1] - copy.offsets[i]);
}

// Reads the chain into `copy` and checks it as CheckLeafChain does; false
// (nothing changed, nothing reported) for a file this way does not pack:
// CheckLeafChain then finds what is wrong.
bool CopyChain(CompressRun& run, ChainCopy& copy) {
  BlockFile& file = *run.file;
  const std::uint32_t highest = run.highest;
  if (file.isNul || !file.handle.IsOpen() || highest > BlockCount(file)) return false;
  // Room for the packed leaves (held pinned while they are packed), the
  // index blocks the erasure reads and some of those the rebuild adds: no
  // fewer buffers than the file has blocks. Fewer would not be wrong (a
  // buffer written back early has the whole file journalled first), only
  // slow: the cache's way is made for that.
  if (CacheBufferCount() < std::min<std::size_t>(std::size_t{highest} + kMinCacheBuffers, kDefaultCacheBuffers))
    return false;
  if (!copy.mapping.Map(file.handle.fd, std::size_t{highest} * kBlockSize, false)) return false;
  copy.headers.assign(highest + 1u, BlockHeader{});
  InFileOrder(copy, highest, [&copy](std::uint32_t n) {
    const BlockData& d = MappedBlock(copy, n);
    copy.headers[n] = {BlockLevel(d), BlockPrevious(d), BlockNext(d), BlockFirst(d), BlockLast(d)};
  });
  copy.chainIndex.assign(highest + 1u, 0);
  std::size_t bytes = 0;
  std::uint32_t block = kFirstLeafBlock;
  std::uint32_t before = 0;
  while (block != 0) {
    if (block < kFirstLeafBlock || block > highest || copy.chainIndex[block] != 0) return false;
    const BlockHeader& h = copy.headers[block];
    if (h.level != 0 || h.previous != before) return false;
    if (h.first == 0 || h.last > kEntrySpace || h.first > h.last + 1) return false;
    copy.leaves.push_back(static_cast<std::uint16_t>(block));
    copy.chainIndex[block] = static_cast<std::uint32_t>(copy.leaves.size());
    copy.offsets.push_back(bytes);
    bytes += kHeaderSize + h.last;
    before = block;
    block = h.next;
  }
  copy.offsets.push_back(bytes);
  copy.memory = AnonymousMemory(std::max<std::size_t>(bytes, 1));
  if (copy.memory.base == nullptr) return false;
  InFileOrder(copy, highest, [&copy](std::uint32_t n) {
    if (copy.chainIndex[n] == 0) return;
    const std::size_t i = copy.chainIndex[n] - 1;
    std::memcpy(copy.Bytes() + copy.offsets[i], MappedBlock(copy, n).data(), copy.offsets[i + 1] - copy.offsets[i]);
  });
  // The entries, in chain order: whole, nesting, the top group ending last.
  BlockData d{};
  std::uint32_t depth = 0;
  bool ended = false;
  for (std::size_t i = 0; i < copy.leaves.size(); ++i) {
    LoadLeaf(copy, i, d);
    if (!LeafNests(d, depth, ended)) return false;
  }
  if (!ended) return false;
  for (const std::uint16_t leaf : copy.leaves) run.seen.set(leaf);
  run.leafCount = static_cast<std::uint32_t>(copy.leaves.size());
  return true;
}

void StreamTakeNextSource(CompressRun& run, ChainCopy& copy) {
  if (copy.srcIndex + 1 >= copy.leaves.size()) {
    run.haveSource = false;
    return;
  }
  if (++run.sourceCount >= run.leafCount) throw NotStreamed{};
  const std::size_t i = ++copy.srcIndex;
  copy.source.owner = run.file;
  copy.source.blockNumber = copy.leaves[i];
  LoadLeaf(copy, i, copy.source.data);
  if (copy.offsets[i] >= copy.released + kReleaseStep) {
    copy.memory.ReleaseBelow(copy.offsets[i]);
    copy.released = copy.offsets[i];
  }
  run.srcPos = BlockFirst(copy.source.data);
  run.haveSource = true;
  Report(run, CompressPhase::Packing, run.sourceCount, run.leafCount - 1);
}

void StreamAppend(CompressRun& run, ChainCopy& copy, std::uint16_t k) {
  if (k == 0) return;
  CacheBuffer& dest = *copy.dests.back();
  const std::uint16_t last = BlockLast(dest.data);
  std::memcpy(&dest.data[EntryOffset(last + 1)], &copy.source.data[EntryOffset(run.srcPos)], k);
  SetBlockLast(dest.data, static_cast<std::uint16_t>(last + k));
  CacheMarkDirty(dest);
}

// As CloseDestination: the next leaf of the chain becomes the destination,
// here a new buffer labelled dst + 1, beginning with the openers in force.
void StreamCloseDestination(CompressRun& run, ChainCopy& copy, std::uint16_t rest) {
  CacheBuffer& closed = *copy.dests.back();
  EntryCursor cursor = CursorOn(run, closed, static_cast<std::uint16_t>(BlockLast(closed.data) + 1));
  GroupPrefix(cursor, run.prefix, kOpenerBase);
  const std::size_t j = copy.dests.size();  // the new destination's place in the chain
  if (j > copy.srcIndex) throw NotStreamed{};
  CacheBuffer* fresh = nullptr;
  if (!CacheNewBlock(*run.file, static_cast<std::uint16_t>(kFirstLeafBlock + j), fresh)) throw NotStreamed{};
  CachePin(*fresh);
  copy.dests.push_back(fresh);
  run.dst = static_cast<std::uint16_t>(kFirstLeafBlock + j);
  const auto length = static_cast<std::uint16_t>(run.prefix.size());
  if (j == copy.srcIndex && length >= run.srcPos) throw NotStreamed{};
  BlockData& d = fresh->data;
  std::copy(run.prefix.text.begin(), run.prefix.text.end(), d.begin() + EntryOffset(1));
  SetBlockLast(d, length);
  SetBlockFirst(d, static_cast<std::uint16_t>(length + 1));
  CacheMarkDirty(*fresh);
  if (j == copy.srcIndex) {
    StreamAppend(run, copy, rest);
    StreamTakeNextSource(run, copy);
  }
}

// As PackStep, from the copy.
void StreamPackStep(CompressRun& run, ChainCopy& copy) {
  const std::uint16_t room = kEntrySpace - BlockLast(copy.dests.back()->data);
  const std::uint16_t srcLast = BlockLast(copy.source.data);
  const auto rest = static_cast<std::uint16_t>(srcLast + 1 - run.srcPos);
  if (room >= rest) {
    StreamAppend(run, copy, rest);
    StreamTakeNextSource(run, copy);
    return;
  }
  EntryCursor cursor = CursorOn(run, copy.source, run.srcPos);
  SkipEntry(cursor);
  if (cursor.position - run.srcPos > room) {
    StreamCloseDestination(run, copy, rest);
    return;
  }
  while (cursor.position - run.srcPos <= room) SkipEntry(cursor);
  const auto k = static_cast<std::uint16_t>(cursor.entryStart - run.srcPos);
  StreamAppend(run, copy, k);
  run.srcPos = cursor.entryStart;
}

// The pins of the destinations, dropped on every way out.
struct DestinationPins {
  ChainCopy& copy;
  ~DestinationPins() {
    for (CacheBuffer* b : copy.dests) CacheUnpin(*b);
  }
};

// The blocks of the free list, once the index levels are on it, marked
// seen as NormaliseFreeList marks them; their links are read from the
// cache where the erasure changed them, else from the headers read before.
// The blocks themselves are left as they are: every one of them lies past
// the packed leaves or takes a packed leaf's contents.
void MarkFreeList(CompressRun& run, const ChainCopy& copy, const CacheBuffer& root) {
  std::uint16_t block = FreeListHead(root.data);
  while (block != 0) {
    if (block < kFirstLeafBlock || block > run.highest || run.seen.test(block)) throw NotStreamed{};
    run.seen.set(block);
    const CacheBuffer* cached = CacheFind(*run.file, block);
    block = cached != nullptr ? BlockPrevious(cached->data) : copy.headers[block].previous;
  }
}

// EraseIndex, then the packing from the copy; false when the file is not
// one this way packs (the caller forgets the file's buffers and packs
// through the cache).
bool PackFromCopy(CompressRun& run, ChainCopy& copy) {
  const DestinationPins pins{copy};
  try {
    MarkFreeList(run, copy, *EraseIndexLevels(run));
    // Every block but the root on the chain or on the free list.
    if (run.seen.count() != run.highest - 1u) return false;
    Report(run, CompressPhase::Packing, 0, run.leafCount - 1);
    run.sourceCount = 0;
    run.dst = kFirstLeafBlock;
    CacheBuffer& first = CacheGetBlock(*run.file, kFirstLeafBlock);
    CachePin(first);
    copy.dests.push_back(&first);
    copy.srcIndex = 0;
    StreamTakeNextSource(run, copy);
    while (run.haveSource) StreamPackStep(run, copy);
  } catch (const NotStreamed&) {
    return false;
  }
  copy.memory.Release();
  // The links: block 2 keeps its previous word (0), every other leaf
  // follows the one before it.
  const std::size_t count = copy.dests.size();
  for (std::size_t i = 0; i < count; ++i) {
    BlockData& d = copy.dests[i]->data;
    if (i > 0) SetBlockPrevious(d, static_cast<std::uint16_t>(kFirstLeafBlock + i - 1));
    SetBlockNext(d, i + 1 < count ? static_cast<std::uint16_t>(kFirstLeafBlock + i + 1) : 0);
    CacheMarkDirty(*copy.dests[i]);
  }
  // Past its new last position each leaf keeps the old bytes of the leaf
  // whose buffer it would have been.
  InFileOrder(copy, run.highest, [&copy, count](std::uint32_t n) {
    const std::uint32_t at = copy.chainIndex[n];
    if (at < 2 || at > count) return;
    BlockData& d = copy.dests[at - 1]->data;
    const std::size_t from = EntryOffset(static_cast<std::uint16_t>(BlockLast(d) + 1));
    std::memcpy(d.data() + from, MappedBlock(copy, n).data() + from, kBlockSize - from);
  });

  CacheBuffer& root = CacheGetBlock(*run.file, kRootBlock);
  SetFreeListHead(root.data, 0);
  SetHighestBlock(root.data, run.dst);
  CacheMarkDirty(root);
  CacheDropBlocksFrom(*run.file, run.dst + 1u);
  return true;
}

// The run as before its first pass over the chain.
void StartAgain(CompressRun& run) {
  run.seen.reset();
  run.leafCount = 0;
  run.dst = kFirstLeafBlock;
  run.dstBuf.Release();
  run.src.Release();
  run.srcPos = 0;
  run.sourceCount = 0;
  run.haveSource = false;
}

// --- RebuildIndex ----------------------------------------------------------

void ReportRebuilding(void* context, std::uint32_t done, std::uint32_t total) {
  Report(*static_cast<CompressRun*>(context), CompressPhase::Rebuilding, done, total);
}

void RebuildIndex(CompressRun& run) {
  Report(run, CompressPhase::Rebuilding, 0, run.dst - kFirstLeafBlock);
  BuildIndexAboveLeaves(*run.file, run.dst, IndexBuildProgress{&ReportRebuilding, &run});
}

// The flush every report makes first, while the file is being rewritten:
// none. The half-packed blocks must not reach the disk; a report that ends
// the run unwinds through RewriteScope, which forgets them and rolls the
// file back, and one the user goes on from ("Error in file", Enter) finds
// the run's blocks as they were. No other database is written meanwhile.
void NoFlushDuringTheRewrite() {}

// The journal of a run. It is begun once the rewrite is known whole, with
// the old contents of the blocks the flush will change; should the cache
// have to write a block of the file before then (a cache too small for the
// run), the whole file is saved first, as the first write's guard
// (SetCacheWriteGuard).
struct RunJournal {
  Journal journal;
  BlockFile* file = nullptr;
  JournalStart failure = JournalStart::Ok;  // of a journal the guard could not begin
};

bool JournalBeforeTheFirstWrite(void* context) {
  auto& j = *static_cast<RunJournal*>(context);
  if (j.journal.active) return true;
  if (j.failure != JournalStart::Ok) return false;
  j.failure = JournalBegin(j.journal, *j.file);
  return j.journal.active;
}

// The blocks a journal of changed blocks saves: those the flush will write
// (dirty in the cache) whose bytes differ from the old ones.
bool ChangedByTheFlush(void* context, std::uint16_t block, const std::uint8_t* original) {
  const CacheBuffer* buffer = CacheFind(*static_cast<const BlockFile*>(context), block);
  return buffer != nullptr && buffer->dirty && std::memcmp(buffer->data.data(), original, kBlockSize) != 0;
}

// From the first change to the end: the report flush above in force, the
// journal's guard on the file's writes, and on any way out but `kept` the
// file's blocks forgotten and the file rolled back.
struct RewriteScope {
  BlockFile& file;
  Journal& journal;
  bool kept = false;
  RewriteScope(BlockFile& f, RunJournal& j, bool guarded) : file(f), journal(j.journal) {
    SetErrorFlushHook(&NoFlushDuringTheRewrite);
    if (guarded) SetCacheWriteGuard(&file, &JournalBeforeTheFirstWrite, &j);
  }
  ~RewriteScope() {
    SetCacheWriteGuard(nullptr, nullptr, nullptr);
    SetErrorFlushHook(&HbamFlush);
    if (!kept) RollBack();
  }
  // Tried once: what it could not put back is left to the journal and the
  // next open (the run then releases the file, so no later try may touch it).
  bool RollBack() {
    kept = true;
    CacheForgetFile(file);
    return JournalRollBack(journal, file);
  }
  RewriteScope(const RewriteScope&) = delete;
  RewriteScope& operator=(const RewriteScope&) = delete;
};

// The file naming of qbxtool for a scope, so that a path names a file in
// the full-screen program too.
struct HostPathNaming {
  FileNaming before = CurrentFileNaming();
  HostPathNaming() { SetFileNaming(FileNaming::HostPaths); }
  ~HostPathNaming() { SetFileNaming(before); }
  HostPathNaming(const HostPathNaming&) = delete;
  HostPathNaming& operator=(const HostPathNaming&) = delete;
};

// The packed file as it will stand after the cut: its first `blocks`
// blocks, checked in place by verify's linear pass (the blocks past the new
// end, kept until the commit, are not read). What that pass does not find
// plainly sound gets the full check, on those blocks copied from the
// durable rewrite into a file in memory: the full check wants a file that
// ends where the packed file will. False also when the copy cannot be made
// (the run is then not kept either).
bool PackedFileVerifies(BlockFile& file, std::uint32_t blocks) {
  VerifyResult quick;
  if (VerifyFirstBlocksInOnePass(file, blocks, quick)) return true;
  FileHandle image(::memfd_create("qbx-packed", MFD_CLOEXEC));
  if (!image.IsOpen()) return false;
  const std::uint64_t size = std::min<std::uint64_t>(std::uint64_t{blocks} * kBlockSize, file.length);
  // Copied by the system from the file to the memory file, without passing
  // through memory of this program.
  off_t at = 0;
  while (static_cast<std::uint64_t>(at) < size) {
    const ssize_t n = ::sendfile(image.fd, file.handle.fd, &at, static_cast<std::size_t>(size - at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
  }
  const HostPathNaming naming;
  return VerifyDatabaseFully("/proc/self/fd/" + std::to_string(image.fd)).ok();
}

int ErrorOr(int err, int otherwise) { return err != 0 ? err : otherwise; }

// fsync of the database; false with errno set.
bool SyncFile(const BlockFile& file) {
  return file.isNul || !file.handle.IsOpen() || FsyncRetrying(file.handle.fd) == 0;
}

}  // namespace

std::string_view CompressRefusalText(CompressRefusal refusal) {
  switch (refusal) {
    case CompressRefusal::None:
      return {};
    case CompressRefusal::InUse:
      return "the file is in use";
    case CompressRefusal::ReadOnly:
      return "the file cannot be written";
    case CompressRefusal::NoRoom:
      return "no room for the journal";
    case CompressRefusal::CannotJournal:
      return "the journal cannot be written";
    case CompressRefusal::Damaged:
      return "the file is damaged and should be recovered; it is unchanged";
    case CompressRefusal::WriteFailed:
      return "the file could not be written; it is unchanged";
    case CompressRefusal::JournalLeft:
      return "the file could not be written; its journal is left, and the next open of the file puts it right";
  }
  return {};
}

CompressStats CompressOpenFile(int fp, const CompressProgress& progress, CompressJournal journalMode) {
  CompressRun run;
  run.file = &FileOf(fp);
  run.progress = progress;
  BlockFile& file = *run.file;
  CompressStats stats;
  const auto refuse = [&](CompressRefusal refusal, int err) {
    stats.refusal = refusal;
    stats.error = err;
    ReleaseFilePointer(fp);
    return stats;
  };
  // Before anything is read: the file must take writes, and be ours alone.
  if (file.readOnly) return refuse(CompressRefusal::ReadOnly, ErrorOr(file.readOnlyCause, EROFS));
  if (!LockBlockFile(file)) {
    if (LastHostError() == EWOULDBLOCK) return refuse(CompressRefusal::InUse, 0);
    return refuse(CompressRefusal::CannotJournal, ErrorOr(LastHostError(), EIO));
  }
  // What was read before the lock may have been changed since by a writer
  // that held it, and that writer may have died leaving its journal.
  CacheForgetFile(file);
  if (journalMode == CompressJournal::Kept) {
    const JournalRecovery recovery = RecoverJournal(file);
    if (recovery == JournalRecovery::Foreign || recovery == JournalRecovery::Failed)
      return refuse(CompressRefusal::JournalLeft, ErrorOr(LastJournalError(), EIO));
  }

  run.highest = HighestBlock(CacheGetBlock(file, kRootBlock).data);
  if (run.highest < kFirstLeafBlock) ReportDamagedFile(file, kRootBlock);
  stats.blocksBefore = run.highest;
  auto copy = std::make_unique<ChainCopy>();
  bool streamed = CopyChain(run, *copy);
  // Every block of the file is read once by the passes below, in chain
  // order, scattered over the file: read it in large pieces first.
  const auto checkThroughTheCache = [&run, &file] {
    CacheReadAhead(file, run.highest);
    CheckLeafChain(run);
  };
  if (!streamed) checkThroughTheCache();

  const bool kept = journalMode == CompressJournal::Kept;
  RunJournal runJournal;
  runJournal.file = &file;
  Journal& journal = runJournal.journal;
  const std::uint64_t failedWritesBefore = CacheStats().failedWriteBacks;
  const std::uint64_t failedCommitsBefore = BlockFileStats().failedCommits;
  // Nothing reaches the disk until the rewrite is whole in the cache, unless
  // the cache cannot hold it (the guard then journals the whole file first).
  RewriteScope scope(file, runJournal, kept);
  if (streamed && !PackFromCopy(run, *copy)) {
    // Nothing was written: the run starts again on the file as it is.
    streamed = false;
    CacheForgetFile(file);
    StartAgain(run);
    checkThroughTheCache();
  }
  copy.reset();
  if (!streamed) {
    EraseIndex(run);
    PackLeaves(run);
  }
  RebuildIndex(run);
  stats.leaves = run.dst - kRootBlock;
  stats.sourceLeaves = run.sourceCount;
  stats.blocksAfter = HighestBlock(CacheGetBlock(file, kRootBlock).data);
  stats.indexBlocks = stats.blocksAfter - stats.leaves;

  Report(run, CompressPhase::Writing, 0, 0);
  if (kept && !journal.active && runJournal.failure == JournalStart::Ok) {
    const JournalBlockFilter changed{&ChangedByTheFlush, &file};
    runJournal.failure = JournalBeginChanged(journal, file, stats.blocksAfter, changed);
  }
  if (kept && !journal.active) {
    // Nothing was written: the file is as it was.
    scope.RollBack();
    if (runJournal.failure == JournalStart::NoRoom) return refuse(CompressRefusal::NoRoom, ErrorOr(journal.error, ENOSPC));
    return refuse(CompressRefusal::CannotJournal, ErrorOr(journal.error, EIO));
  }
  CacheFlushFileQuietly(file);
  int err = 0;
  const auto failed = [&] {
    return CacheStats().failedWriteBacks != failedWritesBefore ||
           BlockFileStats().failedCommits != failedCommitsBefore || err != 0;
  };
  file.written = 0;
  if (kept && !failed()) {
    // The last safety net: a packed file that does not check (a damage the
    // walks above did not see) is not kept. It is checked while the disk
    // takes the rewrite, before the fsync below makes it durable; nothing
    // is committed before both. The file's blocks are written and no longer
    // needed in the cache; the checker gets their memory.
    StartWriteback(file.handle.fd, 0, static_cast<off_t>(std::uint64_t{stats.blocksAfter} * kBlockSize));
    CacheForgetFile(file);
    CacheReleaseFreeMemory();
    if (!PackedFileVerifies(file, stats.blocksAfter)) {
      const bool back = scope.RollBack();
      return refuse(back ? CompressRefusal::Damaged : CompressRefusal::JournalLeft, back ? 0 : journal.error);
    }
  }
  // The database's own fsyncs are checked here: its directory entry never
  // changes, so its data and length are all that must be durable.
  if (!failed() && !SyncFile(file)) err = errno;
  if (!failed() && !kept) {
    // No journal: the cut comes at once.
    SetBlockCount(file, stats.blocksAfter);
    if (file.status != kFileOk) err = ErrorOr(LastHostError(), EIO);
    else if (!SyncFile(file)) err = errno;
  }
  if (failed()) {
    stats.error = ErrorOr(err, ErrorOr(LastHostError(), EIO));
    const bool back = scope.RollBack();
    return refuse(back ? CompressRefusal::WriteFailed : CompressRefusal::JournalLeft, stats.error);
  }
  if (kept) {
    // The commit, then the cut: the blocks past the new end stay until the
    // new file stands.
    if (!JournalComplete(journal, file, stats.blocksAfter)) {
      // The new file is durable; the journal left settles it at the next open.
      scope.kept = true;
      return refuse(CompressRefusal::JournalLeft, journal.error);
    }
  }
  scope.kept = true;
  ReleaseFilePointer(fp);
  return stats;
}
