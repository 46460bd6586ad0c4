// COMPRESS: packs a database file in place and rebuilds its B-tree index.
//
// The index levels are put on the free-block list, the entry stream of the
// leaf chain is slid together so that every leaf but the last is full up to
// the entry that would not fit, the leaves are renumbered 2, 3, ... in chain
// order by relabelling cache buffers (their contents are never copied), the
// file is cut after the last leaf and the index is rebuilt leaf by leaf. All
// of it goes through the block cache; the disk sees the result at the flush.
//
// CompressOpenFile (fp, progress): REQUIRES file pointer `fp` to own an
//   open database (DbOpen). Erases, packs, rebuilds, flushes and releases
//   `fp`, telling `progress` where it is; returns the figures of the run.
//   Used by the screen operation (dialogs/compress_dialog.h) and qbxtool.
//   Draws nothing and reads no key. A damaged file is the cache's
//   damaged-file report, a failed check "Error in file", a full disk the
//   storage engine's disk-full question (packing, then the report that the
//   file could not be compressed): none of them returns here. Every walk
//   over block links is bounded by the file's block count and never leaves
//   blocks 2 .. highest; nothing is written past the file's blocks.
#pragma once

#include <cstdint>

// The four steps of a run, numbered as their status lines.
enum class CompressPhase : std::uint8_t { Erasing = 1, Packing = 2, Rebuilding = 3, Writing = 4 };

// Progress of a run: `report` (when set) is called once as each phase
// begins with done = 0, then while packing each time a source leaf is taken
// (done = its ordinal, block 2 never counted) and while rebuilding after each
// leaf. `total` is the number the count runs up to (0 when not known).
struct CompressProgress {
  void (*report)(void* context, CompressPhase phase, std::uint32_t done, std::uint32_t total) =
      nullptr;
  void* context = nullptr;
};

struct CompressStats {
  std::uint32_t blocksBefore = 0;  // highest block before the run
  std::uint32_t blocksAfter = 0;   // highest block after the rebuild
  std::uint32_t leaves = 0;        // leaf blocks after packing (2 .. leaves + 1)
  std::uint32_t indexBlocks = 0;   // blocks of the rebuilt index, root included
  std::uint32_t sourceLeaves = 0;  // source leaves taken (the last count drawn)
};

CompressStats CompressOpenFile(int fp, const CompressProgress& progress = {});
