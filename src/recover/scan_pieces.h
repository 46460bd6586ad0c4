// SCAN PIECES: the leaf walks of Recover's scan and of its merge, piece by
// piece, on the calling thread or on worker threads.
//
// The calling thread reads the input in pieces of consecutive blocks (its
// own read rules, its own counting) and hands each piece over; the piece's
// leaves are walked and what the walk gives is kept in the piece; the
// calling thread takes the pieces back one by one in the order it read
// them. A walk touches nothing but its piece and what the caller keeps
// unchanged meanwhile (the merge's runs): no block cache, no file pointer,
// no report, no callback, so that workers may do it while the calling
// thread reads the next pieces. What a piece gives is the same whichever
// thread walked it. Inputs of fewer than RecoverScanSettings().leastBlocks
// blocks, or with no workers, are walked on the calling thread, each piece
// right after its read. What a callback throws ends the walks at once (the
// workers are stopped and joined on the way out); a walk's own failure
// (out of memory) is raised on the calling thread where its piece would be
// taken.
//
// ScanPieces (blocks, read, take): the scan. `read` fills the next piece
//   (its first block, its blocks' bytes, whether the block after them
//   could not be read) and returns false when there is none; `take` gets
//   each piece walked into runs of its own (leaf_runs.h) and figures per
//   block, in the order read; the runs of all pieces appended in order
//   (AppendRuns) are exactly those of one walk of every block in block
//   order. Both are called on the calling thread only, one at a time.
//   After a piece marked `takeBeforeNextRead` every piece read so far is
//   taken before `read` is called again (a read that met a failing block:
//   what was read before it is taken before the next read may ask the user
//   about the device).
// StartRereadFeed (feed, runs, input, blocks): REQUIRES StartMerge(runs)
//   done. The merge's source of events (leaf_runs.h): the blocks of the
//   runs of own entries, in merge order, read again in pieces
//   (ReadBlocksAhead; a piece cut short is read on from the block it
//   missed, and a block that gives nothing fails) and each run walked
//   again by the workers, ahead of the merge. A run whose block could not
//   be read again, has other bytes than the scan saw or another first
//   event gives nothing. The runs must not change while the feed lives;
//   the feed's workers stop when it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "recover/leaf_runs.h"
#include "storage/block_file.h"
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

// A run's events in a piece (the merge's walk); `failed` when its block
// gave none.
struct PieceRunEvents {
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
  std::uint32_t blockAt = 0;  // its block's offset in the piece's bytes
  std::uint32_t below = 0;    // its events before the first of the next run (RunEventsView)
  bool failed = true;
};

struct ScanPiece {
  std::uint32_t first = 0;     // number of its first block
  std::uint32_t count = 0;     // blocks read whole, in `bytes`
  bool failedAfter = false;    // block first + count could not be read
  bool takeBeforeNextRead = false;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(std::size_t{kScanPieceBlocks} * kBlockSize);
  // The scan's walk: its figures per block and its runs (paths counted
  // from the piece's own).
  std::vector<BlockScan> blocks;
  LeafRuns runs;
  LeafWalk walk;
  // The merge's walk: the runs whose blocks it holds (in merge order), and
  // their events.
  std::size_t runBegin = 0;
  std::size_t runEnd = 0;
  std::vector<PieceRunEvents> runEvents;  // per run of the piece
  std::vector<WalkedEvent> events;
  std::string eventPaths;
};

// The workers: -1 chooses by the machine (one fewer than its cores, at
// most 4); 0 walks every piece on the calling thread. Inputs of fewer
// blocks than `leastBlocks` are walked on the calling thread.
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

struct PieceStream;
struct PieceStreamDeleter {
  void operator()(PieceStream* stream) const;
};

struct RereadFeed {
  LeafRuns* runs = nullptr;
  BlockFile* input = nullptr;
  std::size_t next = 0;  // the first run no piece read holds
  const ScanPiece* piece = nullptr;  // the piece the merge takes runs from
  std::unique_ptr<PieceStream, PieceStreamDeleter> stream;
};

void StartRereadFeed(RereadFeed& feed, LeafRuns& runs, BlockFile& input, std::uint32_t blocks);
