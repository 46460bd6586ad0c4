// HCACHE: the block cache shared by every open database file.
//
// One list of 512-byte buffers, most recently used first. A fetch moves its
// buffer to the front; a miss reuses the last buffer of the list (writing it
// back first when dirty); a new block takes the first free buffer from the
// front, else the last one. Lookup of (file, block) goes through a direct
// table per file beside the list (block numbers are 16 bits), so it costs
// the same for 64 or 65,536 buffers; the list order and the choice of the
// buffer to reuse are exactly those of the list. Buffer memory is taken from
// the system when a buffer is first used, not at CacheInit.
// Changed buffers are written back when reused, on a flush, or piecewise
// while the user is idle. The cache also allocates and frees blocks inside a
// database file (block 1 holds the free-list head and the highest block) and
// raises the disk-full question (through the storage hooks) and the
// damaged-file report.
//
// A write-back the file refuses (a full disk, a device error the user
// cancelled, any other error of the system) never passes for written: the
// buffer stays dirty. Where a buffer is reused, and in CacheFlushAll, the
// refusal is the "Error in file" report of errors.h (CheckFileRequest, with
// the file, the block and the system's error): Continue tries the write
// again, Abandon ends the command with the buffer still dirty. The idle
// flush, and the flush that a report makes before its message, show
// nothing: the buffer is left dirty for the next write-back to try (and
// report), so a report never loops on, nor hides behind, a failing file.
//
// Buffers live from CacheInit until the next CacheInit; references to them
// stay valid that long. Callers read owner and blockNumber but change them
// only through the operations here. A buffer may be reused by any later fetch unless it
// is pinned: a caller that holds a buffer across other fetches pins it
// (PinnedBuffer) and unpins it when done. A pinned buffer is never chosen
// for reuse; when every buffer is pinned a fetch is InternalError.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/messages.h"
#include "storage/block_file.h"
#include "storage/format.h"

inline constexpr std::size_t kMinCacheBuffers = 11;
// Enough to hold a whole file of 65,535 blocks plus one.
inline constexpr std::size_t kDefaultCacheBuffers = 65536;

struct CacheBuffer {
  BlockFile* owner = nullptr;     // the file whose block this is; null = free
  std::uint16_t blockNumber = 0;  // 1-based; meaningless when free
  bool dirty = false;             // must be written back
  // Under way in the write-behind (1), and marked dirty again since (2).
  std::uint8_t behind = 0;
  std::uint32_t pins = 0;  // callers holding it; kept by CachePin/CacheUnpin
  BlockData data{};
};

// Builds `count` free, clean buffers (dropping any earlier ones). A count
// below kMinCacheBuffers, or too little memory for 11, is InternalError 2000.
// As many as memory allows, down to 11, when `count` cannot be had.
void CacheInit(std::size_t count = kDefaultCacheBuffers);
std::size_t CacheBufferCount();

// The buffer of block n of the file, read if needed; it becomes the most
// recently used. Block 0, or a block that cannot be read while device errors
// are not cancellable, is the damaged-file report (never returns). While
// they are cancellable (DeviceErrorsCancellable) a failed read returns the
// buffer (contents undefined) and leaves the failure in file.status.
CacheBuffer& CacheGetBlock(BlockFile& file, std::uint16_t block);

// For a block that does not exist yet, or whose contents are no longer
// wanted: a zero-filled buffer, written to the file at once when it lies
// past the file's end (else only marked dirty). A block already cached is
// overwritten in its own buffer. True with `buffer` set (most recently
// used, file.written = 1); false when the write failed (the buffer is free
// again).
bool CacheNewBlock(BlockFile& file, std::uint16_t block, CacheBuffer*& buffer);

// The buffer of block n of the file when it is cached, else null: nothing
// is read, and the list and the counters are left as they are.
CacheBuffer* CacheFind(const BlockFile& file, std::uint16_t block);

// A block for new use in a database file: the free-list head, else a new
// block after the highest. A full disk (or a file at block 65,535) asks the
// disk-full question of the storage hooks, which packs the leaf chain once
// the user agrees; when that frees nothing it is ReportNotCompressed (never
// returns). Block 1 is updated and marked dirty.
CacheBuffer& CacheAllocBlock(BlockFile& file, std::uint16_t& block);

// Unlinks block n from its siblings and puts it at the head of the free list.
void CacheFreeBlock(BlockFile& file, std::uint16_t block);

// Writes back every dirty buffer and marks it clean: file by file in block
// order, each run of adjacent dirty blocks in one write (WriteBlockRun), so
// a flush costs a few requests rather than one per block. A refused run is
// reported (see above); true when every buffer was written, false only when
// a refusal was left unreported (inside a report's own flush).
bool CacheFlushAll();
// The dirty buffers of one file, written back the same way, but a refused
// run is never reported: its buffers stay dirty and count in
// failedWriteBacks. True when every one was written. For a caller that
// undoes a failed rewrite itself (Compress rolls the file back).
bool CacheFlushFileQuietly(BlockFile& file);
// The same, but `stopped` is set from KeyAvailable before the first buffer
// and after each written one; the walk stops as soon as it is set. Refused
// write-backs are not reported here: those buffers stay dirty.
void CacheFlushUntilKey(bool& stopped);
// Every buffer of the file becomes free and clean (no write, pins dropped).
// Costs the file's own buffers, not the whole cache.
void CacheForgetFile(BlockFile& file);
// The cached blocks of the file numbered `first` and above become free and
// clean without being written, each moved to the front first (as a fetch
// followed by CacheDetach leaves it); blocks not in the cache are not read.
// For a file about to be cut to first - 1 blocks.
void CacheDropBlocksFrom(BlockFile& file, std::uint32_t first);

// The memory of free buffers goes back to the system (whole pages that
// hold free, unpinned buffers only); a buffer that is used again later
// gets fresh zero pages, which are a free buffer. Nothing else changes.
// For a caller about to need much memory for other work, with the cache's
// blocks written and forgotten.
void CacheReleaseFreeMemory();
// WRITE BEHIND: the dirty blocks first .. last - 1 of `file` that are in the
// cache are written by a thread of the cache's own (and their writing to
// the disk started) while the caller goes on: for a builder that fills
// blocks it will not change again. They stay pinned, and count as dirty,
// until CacheWriteBehindWait takes the writes back; those written are clean
// from then on (but for one marked dirty again meanwhile, CacheMarkDirty),
// and the file counts as written for its commit; a write that failed leaves
// its blocks dirty, for a later write-back to write and report
// as it would have. At most a few ranges are under way at once (handing
// another waits for the oldest). REQUIRES: the blocks lie inside the file's
// length, and nothing changes them until the wait. The cache waits on its
// own before it forgets a file's blocks or is made again.
void CacheWriteBehind(BlockFile& file, std::uint32_t first, std::uint32_t last);
void CacheWriteBehindWait();

// While on, the memory of the buffers never taken yet is mapped a step
// ahead of the next one taken, by a thread of its own (platform/
// memory_prefault.h): for a run that fills thousands of fresh buffers in a
// row (Recover's builds), which then does not wait for the system to give
// it each page. Off by default and after CacheInit.
void CacheMapAhead(bool on);

// Makes blocks 1 .. last of the file (those it holds) available without a
// read each: the file is mapped (platform/host_files.h FileMapping), or
// where it cannot be, read in a few large requests into memory, so that
// later misses on them copy from memory instead of reading. Blocks already cached are left out. What the
// cache does on each request (list order, hits, misses, which buffer is
// reused) is unchanged; only where a miss gets its bytes from. A kept block
// is handed out once, and dropped as soon as a buffer takes its label, the
// file is cut (SetBlockCount) or forgotten; CacheInit and another read-ahead
// drop them all. Costs memory for the blocks until they are used.
// REQUIRES: no other BlockFile writes the same file meanwhile.
void CacheReadAhead(BlockFile& file, std::uint16_t last);

// A guard for the writes of one file's blocks (Compress journals the file
// there when the cache must write before it was ready to): while set,
// `before(context)` is called ahead of every write of a block of `file`
// (a write-back, a flush's run, a new block past the end). False refuses
// that write as the file would: the buffer stays dirty (or the new block is
// not had). A null `before` removes the guard; CacheInit removes it too.
void SetCacheWriteGuard(const BlockFile* file, bool (*before)(void* context), void* context);

void CacheMarkDirty(CacheBuffer& buffer);
void CachePin(CacheBuffer& buffer);
void CacheUnpin(CacheBuffer& buffer);

// Relabels a buffer as another block of its owner (the index follows).
// REQUIRES: the buffer has an owner and no other buffer holds the new block.
void CacheRelabel(CacheBuffer& buffer, std::uint16_t block);
// Swaps the block numbers of two buffers of one owner and marks both dirty:
// each is written to the other's place when flushed.
void CacheSwapBlockNumbers(CacheBuffer& a, CacheBuffer& b);
// The buffer becomes free and clean without being written; it keeps its
// place in the list.
void CacheDetach(CacheBuffer& buffer);

// A pin held for a scope (released on every way out, unwinds included).
struct PinnedBuffer {
  CacheBuffer* buffer = nullptr;
  PinnedBuffer() = default;
  explicit PinnedBuffer(CacheBuffer& b) : buffer(&b) { CachePin(b); }
  PinnedBuffer(PinnedBuffer&& o) noexcept : buffer(o.buffer) { o.buffer = nullptr; }
  PinnedBuffer& operator=(PinnedBuffer&& o) noexcept;
  PinnedBuffer(const PinnedBuffer&) = delete;
  PinnedBuffer& operator=(const PinnedBuffer&) = delete;
  ~PinnedBuffer() { Release(); }
  void Release();
  CacheBuffer& operator*() const { return *buffer; }
  CacheBuffer* operator->() const { return buffer; }
};

// The damaged-file report (errors.h) naming the file and the block whose
// bytes break the format (0 when no one block is to blame). Every reader of
// block bytes uses it.
[[noreturn]] void ReportDamagedFile(const BlockFile& file, std::uint32_t block);
// The same for bytes of a block in hand: when `data` is a cache buffer's, the
// report names that buffer's file and block.
[[noreturn]] void ReportDamagedBlock(const BlockData& data);


// Counters for tests and the benchmark. writeBacks: blocks handed to a
// write-back, retries included. failedWriteBacks: write-back requests the
// file refused (their buffers stayed dirty), so that a caller that reports
// success can tell (qbxtool), also after a refusal that a recovery point
// caught.
struct CacheCounters {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t writeBacks = 0;
  std::uint64_t failedWriteBacks = 0;
};
const CacheCounters& CacheStats();
void ResetCacheStats();
// The buffers in list order, front first (tests).
std::size_t CacheListPosition(const CacheBuffer& buffer);
