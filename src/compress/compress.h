// COMPRESS: packs a database file in place and rebuilds its B-tree index.
//
// The index levels are put on the free-block list, the entry stream of the
// leaf chain is slid together so that every leaf but the last is full up to
// the entry that would not fit, the leaves are renumbered 2, 3, ... in chain
// order by relabelling cache buffers (their contents are never copied), the
// file is cut after the last leaf and the index is rebuilt leaf by leaf. All
// of it goes through the block cache; the disk sees the result at the flush.
//
// Compress (the screen operation): asks for confirmation, opens the file as
//   file pointer 1 and runs CompressOpenFile with the four status lines.
//   On return `text` holds the message the main loop shows next; `name` is
//   only read. Reads no key after the confirmation.
// CompressOpenFile (the core, shared with qbxtool): REQUIRES file pointer
//   `fp` to own an open database (DbOpen). Erases, packs, rebuilds, flushes
//   and releases `fp`; returns the figures of the run. A damaged file is the
//   cache's damaged-file report, a failed check "Error in file", a full disk
//   the disk-full dialog: none of them returns here. Every walk over block
//   links is bounded by the file's block count and never leaves blocks
//   2 .. highest; nothing is written past the file's blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/lstring.h"

// Called by the main loop as Compress(64, dbFileName, 80, promptText).
void Compress(std::size_t nameMax, LString& name, std::size_t textMax, LString& text);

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

// The status lines of the screen operation for one report: the phase's line
// (row 9 + phase, column 10) as it begins, and while packing the count at
// row 11, column 28, left-aligned in a 5-character field.
void ShowCompressProgress(CompressPhase phase, std::uint32_t done);
