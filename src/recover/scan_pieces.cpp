#include "recover/scan_pieces.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>
#include <stop_token>
#include <string_view>
#include <thread>

namespace {

// Measured on a sample of 63,735 blocks: with four workers the walks keep
// up with the reads; more only add threads that wait.
constexpr unsigned kMostWorkers = 4;
// Pieces in flight per worker: one being walked, one read and waiting.
constexpr std::size_t kPiecesPerWorker = 2;
// The merge takes its pieces' events more slowly than workers walk them:
// two workers keep ahead of it, and fewer pieces hold its events meanwhile.
constexpr unsigned kMergeWorkers = 2;

ScanSettings settings;

unsigned Workers(std::uint32_t blocks) {
  if (blocks < settings.leastBlocks) return 0;
  if (settings.workers >= 0) return static_cast<unsigned>(settings.workers);
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min(cores > 1 ? cores - 1 : 0u, kMostWorkers);
}

// Room asked for once per piece, on the thread that makes it: a walk then
// grows nothing (no memory of a worker's own) for the pieces of a sound
// file of small entries (about two runs and 16 bytes of paths a block; up
// to about 40 events a leaf, 14 bytes of path each).
void PrepareScan(ScanPiece& piece) {
  piece.blocks.reserve(kScanPieceBlocks);
  piece.runs.runs.reserve(std::size_t{kScanPieceBlocks} * 2);
  piece.runs.paths.reserve(std::size_t{kScanPieceBlocks} * 16);
  piece.runs.lastPath.reserve(kMaxEventPath);
  piece.walk.path.reserve(kMaxEventPath);
  piece.walk.eventPath.reserve(kMaxEventPath);
}

void PrepareMerge(ScanPiece& piece) {
  piece.runEvents.reserve(std::size_t{kScanPieceBlocks} * 2);
  piece.events.reserve(std::size_t{kScanPieceBlocks} * 40);
  piece.eventPaths.reserve(std::size_t{kScanPieceBlocks} * 40 * 14);
  piece.walk.path.reserve(kMaxEventPath);
  piece.walk.eventPath.reserve(kMaxEventPath);
}

}  // namespace

// The pieces, the workers and what they share with the calling thread. A
// piece is the calling thread's while it is free or handed back, a
// worker's while it is queued or being walked; `walked`, `failures` and
// `queue` change under the mutex. Piece k of the walk is pieces[k % n]; it
// is read into again once the calling thread asks for the piece after it.
struct PieceStream {
  std::function<bool(ScanPiece&)> read;
  std::function<void(ScanPiece&)> walk;
  std::size_t given = 0;  // pieces read
  std::size_t taken = 0;  // pieces handed back
  bool ended = false;     // `read` had no more
  bool drain = false;     // the last piece read wants every piece taken first
  std::mutex mutex;
  std::condition_variable_any changed;
  std::vector<std::unique_ptr<ScanPiece>> pieces;
  std::vector<bool> walked;
  std::vector<std::exception_ptr> failures;
  std::deque<std::size_t> queue;  // pieces read, not yet taken by a worker
  // Last, so that the threads are stopped and joined before the rest goes.
  std::vector<std::jthread> threads;
};

void PieceStreamDeleter::operator()(PieceStream* stream) const { delete stream; }

namespace {

using StreamPtr = std::unique_ptr<PieceStream, PieceStreamDeleter>;

void Worker(std::stop_token stop, PieceStream& s) {
  for (;;) {
    std::size_t at = 0;
    {
      std::unique_lock lock(s.mutex);
      if (!s.changed.wait(lock, stop, [&s] { return !s.queue.empty(); })) return;
      at = s.queue.front();
      s.queue.pop_front();
    }
    std::exception_ptr failure;
    try {
      s.walk(*s.pieces[at]);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(s.mutex);
      s.walked[at] = true;
      s.failures[at] = failure;
    }
    s.changed.notify_all();
  }
}

StreamPtr StartStream(unsigned workers, void (*prepare)(ScanPiece&), std::function<bool(ScanPiece&)> read,
                      std::function<void(ScanPiece&)> walk) {
  StreamPtr s(new PieceStream);
  s->read = std::move(read);
  s->walk = std::move(walk);
  const std::size_t n = workers == 0 ? 1 : std::size_t{workers} * kPiecesPerWorker;
  for (std::size_t i = 0; i < n; ++i) {
    s->pieces.push_back(std::make_unique<ScanPiece>());
    prepare(*s->pieces.back());
  }
  s->walked.assign(n, false);
  s->failures.assign(n, nullptr);
  s->threads.reserve(workers);
  for (unsigned w = 0; w < workers; ++w)
    s->threads.emplace_back([p = s.get()](std::stop_token stop) { Worker(stop, *p); });
  return s;
}

// The next piece walked, in the order read; null when there is none. The
// piece handed back before goes back to be read into.
const ScanPiece* NextPiece(PieceStream& s) {
  const std::size_t n = s.pieces.size();
  if (s.threads.empty()) {
    ScanPiece& piece = *s.pieces[0];
    if (!s.read(piece)) return nullptr;
    s.walk(piece);
    return &piece;
  }
  while (!s.ended && s.given < s.taken + n && !(s.drain && s.taken < s.given)) {
    const std::size_t at = s.given % n;
    ScanPiece& piece = *s.pieces[at];
    piece.takeBeforeNextRead = false;
    if (!s.read(piece)) {
      s.ended = true;
      break;
    }
    ++s.given;
    s.drain = piece.takeBeforeNextRead;
    {
      std::lock_guard lock(s.mutex);
      s.walked[at] = false;
      s.queue.push_back(at);
    }
    s.changed.notify_one();
  }
  if (s.taken == s.given) return nullptr;
  const std::size_t at = s.taken++ % n;
  std::exception_ptr failure;
  {
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.walked[at]; });
    failure = s.failures[at];
  }
  if (failure != nullptr) std::rethrow_exception(failure);
  return s.pieces[at].get();
}

// The merge's walk of a piece: each run of own entries walked again from
// its block's bytes, which must be what the scan read, and its events kept
// (the first must be the one the scan saw there).
void WalkAgain(const LeafRuns& runs, ScanPiece& piece) {
  piece.runEvents.assign(piece.runEnd - piece.runBegin, PieceRunEvents{});
  piece.events.clear();
  piece.eventPaths.clear();
  LeafWalk& walk = piece.walk;
  LeafEvent event;
  for (std::size_t r = piece.runBegin; r < piece.runEnd; ++r) {
    const LeafRun& run = runs.runs[r];
    if (run.inMemory || run.block < piece.first || run.block >= piece.first + piece.count) continue;
    PieceRunEvents& out = piece.runEvents[r - piece.runBegin];
    out.blockAt = (run.block - piece.first) * kBlockSize;
    const auto& block = *reinterpret_cast<const BlockData*>(piece.bytes.data() + out.blockAt);
    if (BlockHash(block) != run.hash || !IsReplayLeaf(block)) continue;
    StartLeafWalk(walk, block);
    bool more = NextLeafEvent(walk, event);
    while (more && event.index < run.first) more = NextLeafEvent(walk, event);
    if (!more || event.index != run.first || event.path != FirstPath(runs, run)) continue;
    out.begin = static_cast<std::uint32_t>(piece.events.size());
    // The events before the next run's first, in (path, block, position)
    // order: the run's events go up in it.
    const LeafRun* after = r + 1 < runs.runs.size() ? &runs.runs[r + 1] : nullptr;
    const std::string_view afterPath = after != nullptr ? FirstPath(runs, *after) : std::string_view();
    bool below = true;
    for (std::uint16_t k = 0; k < run.count && more; ++k) {
      if (below && after != nullptr) {
        const int c = ComparePaths(event.path, afterPath);
        below = c < 0 || (c == 0 && (run.block < after->block || (run.block == after->block && event.index < after->first)));
      }
      if (below) ++out.below;
      WalkedEvent e;
      e.pathAt = static_cast<std::uint32_t>(piece.eventPaths.size());
      e.pathLength = static_cast<std::uint8_t>(event.path.size());
      e.index = event.index;
      e.parentLength = event.parentLength;
      e.opener = event.opener;
      if (!event.opener) {
        e.valueAt = static_cast<std::uint16_t>(reinterpret_cast<const std::uint8_t*>(event.value.data()) - block.data());
        e.valueLength = static_cast<std::uint8_t>(event.value.size());
      }
      piece.eventPaths.append(event.path);
      piece.events.push_back(e);
      more = NextLeafEvent(walk, event);
    }
    out.end = static_cast<std::uint32_t>(piece.events.size());
    out.failed = false;
  }
}

// The next piece of the merge: from the first run no piece holds, the
// runs in merge order while the blocks of their own entries go up and
// stay within one piece's reach; those blocks are read in one request.
bool ReadAgainPiece(RereadFeed& feed, ScanPiece& piece) {
  const std::vector<LeafRun>& runs = feed.runs->runs;
  if (feed.next == runs.size()) return false;
  std::size_t end = feed.next;
  std::uint32_t first = 0, last = 0;  // blocks of runs of own entries
  while (end < runs.size()) {
    const LeafRun& run = runs[end];
    if (!run.inMemory) {
      if (first == 0) {
        first = last = run.block;
      } else {
        if (run.block < last || run.block >= first + kScanPieceBlocks) break;
        last = run.block;
      }
    }
    ++end;
  }
  piece.first = first;
  piece.count = 0;
  if (first != 0) {
    const std::uint32_t wanted = last + 1 - first;
    piece.count = ReadBlocksAhead(*feed.input, first, std::span(piece.bytes.data(), std::size_t{wanted} * kBlockSize));
    // Cut short: the piece ends before the first run whose block it
    // missed, which the next piece reads first; a read that gave nothing
    // ends the piece after the runs of that block (they give nothing).
    if (piece.count < wanted) {
      const std::uint32_t stop = first + std::max<std::uint32_t>(piece.count, 1);
      const std::size_t formed = end;
      end = feed.next;
      while (end < formed && (runs[end].inMemory || runs[end].block < stop)) ++end;
    }
  }
  piece.runBegin = feed.next;
  piece.runEnd = end;
  feed.next = end;
  return true;
}

bool TakeRunEvents(void* context, std::size_t run, RunEventsView& out) {
  auto& feed = *static_cast<RereadFeed*>(context);
  while (feed.piece == nullptr || run >= feed.piece->runEnd) {
    feed.piece = NextPiece(*feed.stream);
    if (feed.piece == nullptr) return false;
  }
  const ScanPiece& piece = *feed.piece;
  if (run < piece.runBegin) return false;
  const PieceRunEvents& e = piece.runEvents[run - piece.runBegin];
  if (e.failed || e.end == e.begin) return false;
  const std::span<const WalkedEvent> events(piece.events.data() + e.begin, e.end - e.begin);
  const std::uint32_t base = events.front().pathAt;
  const std::uint32_t stop = events.back().pathAt + events.back().pathLength;
  out.events = events;
  out.paths = std::string_view(piece.eventPaths).substr(base, stop - base);
  out.pathBase = base;
  out.block = reinterpret_cast<const BlockData*>(piece.bytes.data() + e.blockAt);
  out.below = e.below;
  return true;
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
  StreamPtr stream = StartStream(Workers(blocks), &PrepareScan, read, &WalkPiece);
  while (const ScanPiece* piece = NextPiece(*stream)) take(*piece);
}

void StartRereadFeed(RereadFeed& feed, LeafRuns& runs, BlockFile& input, std::uint32_t blocks) {
  feed.runs = &runs;
  feed.input = &input;
  feed.next = 0;
  feed.piece = nullptr;
  feed.stream = StartStream(
      std::min(Workers(blocks), kMergeWorkers), &PrepareMerge, [&feed](ScanPiece& piece) { return ReadAgainPiece(feed, piece); },
      [&runs](ScanPiece& piece) { WalkAgain(runs, piece); });
  runs.source = RunEventsSource{&TakeRunEvents, &feed};
}
