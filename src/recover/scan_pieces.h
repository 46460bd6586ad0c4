// SCAN PIECES: the leaf walks of Recover's scan, piece by piece, on the
// calling thread or on worker threads.
//
// The calling thread reads the input in pieces of consecutive blocks (its
// own read rules, its own counting) and hands each piece over; the piece's
// leaves are walked into runs of the piece's own (leaf_runs.h) and each
// block's figures kept; the calling thread then takes the pieces back one
// by one in the order it read them. A walk touches nothing but the piece:
// no block cache, no file pointer, no report, no callback, so that workers
// may do it while the calling thread reads the next pieces. What a piece
// gives is the same whichever thread walked it, and the runs of all pieces
// appended in order (AppendRuns) are exactly those of one walk of every
// block in block order.
//
// ScanPieces (blocks, read, take): `read` fills the next piece (its first
//   block, its blocks' bytes, whether the block after them could not be
//   read) and returns false when there is none; `take` gets each piece
//   walked, in the order read. Both are called on the calling thread only,
//   one at a time. After a piece marked `takeBeforeNextRead` every piece
//   read so far is taken before `read` is called again (a read that met a
//   failing block: what was read before it is taken before the next read
//   may ask the user about the device). Inputs of fewer than
//   RecoverScanSettings().leastBlocks blocks, or with no workers, are
//   walked on the calling thread, each piece right after its read. What a
//   callback throws ends the scan at once (the workers are stopped and
//   joined on the way out); a walk's own failure (out of memory) is raised
//   on the calling thread where its piece would be taken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "recover/leaf_runs.h"
#include "storage/format.h"

// Blocks of the input in one piece.
inline constexpr std::uint32_t kScanPieceBlocks = 256;

// What the scan keeps of one block of a piece.
struct BlockScan {
  bool leaf = false;               // taken as a leaf (IsReplayLeaf)
  LeafStop stop = LeafStop::End;   // why its walk stopped
  std::uint32_t indexEntries = 0;  // entries of the old field indexes passed over
  std::uint64_t bytes = 0;         // bytes of its events' entries (EventBytes)
};

struct ScanPiece {
  std::uint32_t first = 0;     // number of its first block
  std::uint32_t count = 0;     // blocks read whole, in `bytes`
  bool failedAfter = false;    // block first + count could not be read
  bool takeBeforeNextRead = false;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(std::size_t{kScanPieceBlocks} * kBlockSize);
  // Filled by the walk.
  std::vector<BlockScan> blocks;
  LeafRuns runs;  // of these blocks only (paths counted from the piece's own)
  LeafWalk walk;
};

// The scan's workers: -1 chooses by the machine (one fewer than its
// cores, at most 4); 0 walks every piece on the calling thread. Inputs of
// fewer blocks than `leastBlocks` are walked on the calling thread.
struct ScanSettings {
  int workers = -1;
  std::uint32_t leastBlocks = 4 * kScanPieceBlocks;
};
ScanSettings& RecoverScanSettings();
void ResetRecoverScanSettings();

// The walk of a piece's blocks into its runs and figures.
void WalkPiece(ScanPiece& piece);

// `from`'s runs and their paths after those of `into`.
void AppendRuns(LeafRuns& into, const LeafRuns& from);

void ScanPieces(std::uint32_t blocks, const std::function<bool(ScanPiece&)>& read,
                const std::function<void(const ScanPiece&)>& take);
