#include "recover/scan_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace {

// Measured on a sample of 63,735 blocks: with four workers the walks keep
// up with the reads; more only add threads that wait.
constexpr unsigned kMostWorkers = 4;
// Pieces in flight per worker: one being walked, one read and waiting.
constexpr std::size_t kPiecesPerWorker = 2;

ScanSettings settings;

// Room asked for once per piece, on the thread that makes it: a walk then
// grows nothing for the pieces of a sound file (about two runs and 16
// bytes of paths a block).
void Prepare(ScanPiece& piece) {
  piece.blocks.reserve(kScanPieceBlocks);
  piece.runs.runs.reserve(std::size_t{kScanPieceBlocks} * 2);
  piece.runs.paths.reserve(std::size_t{kScanPieceBlocks} * 16);
  piece.runs.lastPath.reserve(kMaxEventPath);
  piece.walk.path.reserve(kMaxEventPath);
  piece.walk.eventPath.reserve(kMaxEventPath);
}

unsigned Workers() {
  if (settings.workers >= 0) return static_cast<unsigned>(settings.workers);
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min(cores > 1 ? cores - 1 : 0u, kMostWorkers);
}

// The workers and the pieces they share with the calling thread. A piece
// is the calling thread's while it is free or walked, a worker's while it
// is queued or being walked; `walked` and `queue` change under the mutex.
struct ScanPool {
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::unique_ptr<ScanPiece>> pieces;
  std::vector<bool> walked;                   // per piece: handed back
  std::vector<std::exception_ptr> failures;   // per piece: what its walk threw
  std::deque<std::size_t> queue;              // pieces read, not yet taken by a worker
  // Last, so that the threads are stopped and joined before the rest goes.
  std::vector<std::jthread> threads;
};

void Worker(std::stop_token stop, ScanPool& pool) {
  for (;;) {
    std::size_t at = 0;
    {
      std::unique_lock lock(pool.mutex);
      if (!pool.changed.wait(lock, stop, [&pool] { return !pool.queue.empty(); })) return;
      at = pool.queue.front();
      pool.queue.pop_front();
    }
    std::exception_ptr failure;
    try {
      WalkPiece(*pool.pieces[at]);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(pool.mutex);
      pool.walked[at] = true;
      pool.failures[at] = failure;
    }
    pool.changed.notify_all();
  }
}

// Waits for piece `at` to be walked and hands it to `take`.
void TakeWalked(ScanPool& pool, std::size_t at, const std::function<void(const ScanPiece&)>& take) {
  std::exception_ptr failure;
  {
    std::unique_lock lock(pool.mutex);
    pool.changed.wait(lock, [&] { return pool.walked[at]; });
    failure = pool.failures[at];
  }
  if (failure != nullptr) std::rethrow_exception(failure);
  take(*pool.pieces[at]);
}

}  // namespace

ScanSettings& RecoverScanSettings() { return settings; }
void ResetRecoverScanSettings() { settings = ScanSettings{}; }

void WalkPiece(ScanPiece& piece) {
  piece.blocks.assign(piece.count, BlockScan{});
  piece.runs.runs.clear();
  piece.runs.paths.clear();
  LeafWalk& walk = piece.walk;
  LeafEvent event;
  for (std::uint32_t i = 0; i < piece.count; ++i) {
    const auto& block = *reinterpret_cast<const BlockData*>(piece.bytes.data() + std::size_t{i} * kBlockSize);
    if (!IsReplayLeaf(block)) continue;
    BlockScan& b = piece.blocks[i];
    b.leaf = true;
    StartLeafWalk(walk, block);
    BeginLeafRuns(piece.runs, static_cast<std::uint16_t>(piece.first + i), BlockHash(block));
    std::uint64_t bytes = 0;
    while (NextLeafEvent(walk, event)) {
      AddLeafEvent(piece.runs, event);
      bytes += EventBytes(event);
    }
    EndLeafRuns(piece.runs);
    b.stop = walk.stop;
    b.indexEntries = walk.indexEntries;
    b.bytes = bytes;
  }
}

void AppendRuns(LeafRuns& into, const LeafRuns& from) {
  const auto base = static_cast<std::uint32_t>(into.paths.size());
  for (LeafRun run : from.runs) {
    run.pathAt += base;
    into.runs.push_back(run);
  }
  into.paths.append(from.paths);
}

void ScanPieces(std::uint32_t blocks, const std::function<bool(ScanPiece&)>& read,
                const std::function<void(const ScanPiece&)>& take) {
  const unsigned workers = blocks < settings.leastBlocks ? 0 : Workers();
  if (workers == 0) {
    ScanPiece piece;
    Prepare(piece);
    while (read(piece)) {
      WalkPiece(piece);
      take(piece);
    }
    return;
  }
  ScanPool pool;
  const std::size_t n = std::size_t{workers} * kPiecesPerWorker;
  for (std::size_t i = 0; i < n; ++i) {
    pool.pieces.push_back(std::make_unique<ScanPiece>());
    Prepare(*pool.pieces.back());
  }
  pool.walked.assign(n, false);
  pool.failures.assign(n, nullptr);
  pool.threads.reserve(workers);
  for (unsigned w = 0; w < workers; ++w)
    pool.threads.emplace_back([&pool](std::stop_token stop) { Worker(stop, pool); });
  // Pieces are used in turn: piece k of the scan is pieces[k % n], taken
  // before piece k + n is read into it.
  std::size_t given = 0, taken = 0;
  for (;;) {
    if (given - taken == n) TakeWalked(pool, taken++ % n, take);
    const std::size_t at = given % n;
    ScanPiece& piece = *pool.pieces[at];
    piece.takeBeforeNextRead = false;
    if (!read(piece)) break;
    ++given;
    {
      std::lock_guard lock(pool.mutex);
      pool.walked[at] = false;
      pool.queue.push_back(at);
    }
    pool.changed.notify_one();
    if (piece.takeBeforeNextRead)
      while (taken < given) TakeWalked(pool, taken++ % n, take);
  }
  while (taken < given) TakeWalked(pool, taken++ % n, take);
}
