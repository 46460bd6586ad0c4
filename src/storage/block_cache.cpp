#include "storage/block_cache.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "platform/anonymous_memory.h"
#include "platform/host_files.h"
#include "platform/memory_prefault.h"
#include "storage/btree.h"
#include "storage/storage_hooks.h"

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;
constexpr int kCachePinnedFull = 2301;  // every buffer is held by a caller
constexpr int kCacheBadRequest = 2302;  // a request the contract rules out
constexpr std::uint32_t kHighestLink = kMaxBlockNumber;
constexpr std::size_t kBlockSlots = std::size_t{kMaxBlockNumber} + 1;
constexpr std::size_t kMaxRun = 1024;  // blocks handed to one write of a flush

// Block tables come from calloc: zero bytes are an empty table, and the
// pages are only given memory when they are first used.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <class T>
using CallocArray = std::unique_ptr<T[], FreeDeleter>;

template <class T>
CallocArray<T> CallocZeroed(std::size_t count) {
  return CallocArray<T>(static_cast<T*>(std::calloc(count, sizeof(T))));
}

// Buffers live in zero-filled mapped memory: zero bytes are a free, clean,
// unpinned buffer, so no buffer is written before it is used.
static_assert(std::is_aggregate_v<CacheBuffer> && std::is_trivially_copyable_v<CacheBuffer> &&
              std::is_trivially_destructible_v<CacheBuffer>);

// Blocks of one file read ahead in large requests, handed out in place of
// a read when a miss asks for one of them. A block is staged only while its
// copy equals the file: it leaves the stage when any buffer takes its label
// (from then on the file's block may change through that buffer), when the
// file is cut, and when the file is forgotten. The cache's own behaviour
// (list order, hits, misses, reuse) does not depend on the stage.
struct ReadAhead {
  BlockFile* file = nullptr;
  std::uint32_t cuts = 0;  // the file's SetBlockCount count when staged
  // Block n at (n - 1) * 512: the file itself mapped where it can be (no
  // copy, no fresh memory to fill), else a copy read into memory.
  FileMapping mapping;
  AnonymousMemory memory;
  const std::byte* base = nullptr;
  std::bitset<kBlockSlots> staged;
  std::uint32_t live = 0;  // blocks staged
};

// A buffer's place in the list, kept apart from the 512 bytes of data so
// that moving buffers about touches a few compact cache lines. The nodes
// come from calloc: a node of zero bytes (ready false) is one CacheInit
// made, in its place as CacheInit left it (NodeAt fills it in when first
// used), so that a large cache costs no pass over all its nodes.
struct ListNode {
  std::uint32_t prev = kNone, next = kNone;  // neighbours, or kNone
  std::int64_t order = 0;                    // ascending from the front of the list
  bool free = true;                          // mirrors owner == null
  bool ready = true;                         // filled in
};

// Where the blocks of one file are: slot n holds 1 + the index of the
// buffer of block n, 0 when it is not cached. Block numbers are 16 bits, so
// the table is direct.
struct FileTable {
  BlockFile* file = nullptr;
  CallocArray<std::uint32_t> slots;  // kBlockSlots entries
  std::uint32_t buffers = 0;         // slots in use
  std::uint16_t highest = 0;         // no slot above it is in use
};

// A free buffer by its place in the list. Free buffers never move (only a
// buffer that is claimed goes to the front), so the order taken when it
// became free stays its place; an entry whose buffer has been claimed since
// is stale and skipped.
struct FreeEntry {
  std::int64_t order;
  std::uint32_t index;
};
struct FrontFirst {
  bool operator()(const FreeEntry& a, const FreeEntry& b) const { return a.order > b.order; }
};

// A run of blocks handed to the write-behind thread: the buffers' indexes
// and their bytes, and whether the write went through.
struct WriteRange {
  BlockFile* file = nullptr;
  std::uint32_t first = 0;
  std::vector<std::uint32_t> members;
  std::vector<const std::uint8_t*> bytes;
  bool written = false;
};

struct WriteBehindThread {
  std::mutex mutex;
  std::condition_variable_any work;  // a range was handed
  std::condition_variable done;      // a range was written (or failed)
  std::deque<WriteRange> queued;     // handed, not yet taken by the thread
  std::deque<WriteRange> finished;   // written or failed, not yet taken back
  std::size_t underWay = 0;          // handed and not yet taken back
  std::jthread thread;               // declared last: stopped and joined first

  void Run(std::stop_token stop) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (!work.wait(lock, stop, [&] { return !queued.empty(); })) return;
      WriteRange r = std::move(queued.front());
      queued.pop_front();
      lock.unlock();
      r.written = WriteBlocksInPlace(*r.file, r.first, r.bytes);
      if (r.written)
        StartWriteback(r.file->handle.fd, static_cast<off_t>(std::uint64_t{r.first - 1} * kBlockSize),
                       static_cast<off_t>(r.bytes.size() * kBlockSize));
      lock.lock();
      finished.push_back(std::move(r));
      done.notify_all();
    }
  }
};

// Ranges under way at once: handing another first waits for the oldest.
constexpr std::size_t kWriteBehindRanges = 4;

struct CacheModule {
  AnonymousMemory bufferMemory;
  // Maps the buffers' memory a step ahead of the first buffer not yet
  // taken, on a thread of its own, while mapAhead is on.
  std::unique_ptr<MemoryPrefault> prefault;
  bool mapAhead = false;          // CacheMapAhead
  std::unique_ptr<WriteBehindThread> writeBehind;  // made at the first CacheWriteBehind
  std::size_t prefaultAsked = 0;  // bytes of buffer memory asked for so far
  std::span<CacheBuffer> buffers;  // made once per CacheInit, never moved
  std::uint32_t count = 0;
  CallocArray<ListNode> nodes;  // one per buffer, same index (NodeAt)
  std::uint32_t head = kNone;   // most recently used
  std::uint32_t tail = kNone;   // least recently used
  std::int64_t frontOrder = 0;  // order given to the next buffer moved to the front
  std::vector<FileTable> tables;  // one per file that owns buffers
  std::size_t lastTable = 0;      // where the last lookup found its file
  // Free buffers, front first (a min-heap on order with stale entries).
  std::vector<FreeEntry> freeHeap;
  std::uint32_t freeCount = 0;
  // The buffers not taken since CacheInit: virginLo .. virginHi - 1, free,
  // at the back of the list in index order (their order is their index),
  // and kept out of the heap, so that taking a fresh buffer costs no heap
  // step. A buffer is taken from either end of the run (the front's first
  // free one, or the list's last).
  std::uint32_t virginLo = 0, virginHi = 0;
  ReadAhead readAhead;
  CacheCounters counters;
  struct {
    const BlockFile* file = nullptr;
    bool (*before)(void*) = nullptr;
    void* context = nullptr;
  } guard;
};
CacheModule cache;

inline ListNode& NodeAt(std::uint32_t i) {
  ListNode& node = cache.nodes[i];
  if (!node.ready) [[unlikely]] {
    node.prev = i == 0 ? kNone : i - 1;
    node.next = i + 1 == cache.count ? kNone : i + 1;
    node.order = i;
    node.free = true;
    node.ready = true;
  }
  return node;
}

// True when the write of a block of `file` may go ahead (SetCacheWriteGuard).
bool GuardAllows(const BlockFile& file) {
  return cache.guard.before == nullptr || cache.guard.file != &file || cache.guard.before(cache.guard.context);
}

std::uint32_t IndexOf(const CacheBuffer& b) {
  return static_cast<std::uint32_t>(&b - cache.buffers.data());
}

FileTable* FindTable(const BlockFile* file) {
  if (cache.lastTable < cache.tables.size() && cache.tables[cache.lastTable].file == file)
    return &cache.tables[cache.lastTable];
  for (std::size_t t = 0; t < cache.tables.size(); ++t) {
    if (cache.tables[t].file == file) {
      cache.lastTable = t;
      return &cache.tables[t];
    }
  }
  return nullptr;
}

void EndReadAhead() { cache.readAhead = ReadAhead{}; }

// Block n of the file leaves the stage.
void Unstage(const BlockFile* file, std::uint16_t n) {
  ReadAhead& ra = cache.readAhead;
  if (ra.file != file || !ra.staged.test(n)) return;
  ra.staged.reset(n);
  if (--ra.live == 0) EndReadAhead();
}

// The staged copy of block n of the file into `into`, if there is one.
bool TakeStaged(BlockFile& file, std::uint16_t n, BlockData& into) {
  ReadAhead& ra = cache.readAhead;
  if (ra.file != &file || !ra.staged.test(n)) return false;
  if (ra.cuts != file.cuts || n > BlockCount(file)) {
    EndReadAhead();  // the file was cut since: its blocks may differ
    return false;
  }
  std::memcpy(into.data(), ra.base + std::size_t{n - 1u} * kBlockSize, kBlockSize);
  Unstage(&file, n);
  file.status = kFileOk;
  return true;
}

FileTable& TableFor(BlockFile& file) {
  if (FileTable* t = FindTable(&file)) return *t;
  FileTable t;
  t.file = &file;
  t.slots = CallocZeroed<std::uint32_t>(kBlockSlots);
  if (!t.slots) InternalError(kNotEnoughMemory);
  cache.tables.push_back(std::move(t));
  cache.lastTable = cache.tables.size() - 1;
  return cache.tables.back();
}

// The buffer's label goes into its file's table.
void Index(CacheBuffer& b) {
  Unstage(b.owner, b.blockNumber);
  FileTable& t = TableFor(*b.owner);
  std::uint32_t& slot = t.slots[b.blockNumber];
  if (slot == 0) ++t.buffers;
  slot = IndexOf(b) + 1;
  t.highest = std::max(t.highest, b.blockNumber);
}

// The buffer's label leaves the table; a file left with no buffers loses
// its table.
void Unindex(CacheBuffer& b) {
  FileTable* t = FindTable(b.owner);
  if (t == nullptr || t->slots[b.blockNumber] != IndexOf(b) + 1) return;
  t->slots[b.blockNumber] = 0;
  if (--t->buffers == 0) {
    cache.tables.erase(cache.tables.begin() + (t - cache.tables.data()));
    cache.lastTable = 0;
  }
}

void Unlink(std::uint32_t i) {
  ListNode& b = NodeAt(i);
  if (b.prev != kNone)
    NodeAt(b.prev).next = b.next;
  else
    cache.head = b.next;
  if (b.next != kNone)
    NodeAt(b.next).prev = b.prev;
  else
    cache.tail = b.prev;
  b.prev = b.next = kNone;
}

void MoveToFront(std::uint32_t i) {
  if (cache.head == i) return;
  Unlink(i);
  ListNode& b = NodeAt(i);
  b.next = cache.head;
  b.prev = kNone;
  if (cache.head != kNone) NodeAt(cache.head).prev = i;
  cache.head = i;
  if (cache.tail == kNone) cache.tail = i;
  b.order = --cache.frontOrder;
}

bool IsLiveFreeEntry(const FreeEntry& e) {
  const ListNode& node = NodeAt(e.index);
  return node.free && node.order == e.order;
}

// A buffer of the run never taken since the cache was made.
bool IsVirgin(std::uint32_t i) { return i >= cache.virginLo && i < cache.virginHi; }

// The heap again from the free buffers alone, once stale entries outweigh
// the live ones.

void CompactFreeHeap() {
  cache.freeHeap.clear();
  for (std::uint32_t i = 0; i < cache.count; ++i)
    if (!IsVirgin(i) && NodeAt(i).free) cache.freeHeap.push_back({NodeAt(i).order, i});
  std::make_heap(cache.freeHeap.begin(), cache.freeHeap.end(), FrontFirst{});
}

// The buffer no longer holds a block: out of its table, among the free.
void MakeFree(CacheBuffer& b) {
  if (b.owner != nullptr) Unindex(b);
  b.owner = nullptr;
  b.dirty = false;
  ++cache.freeCount;
  const std::uint32_t i = IndexOf(b);
  NodeAt(i).free = true;
  cache.freeHeap.push_back({NodeAt(i).order, i});
  std::push_heap(cache.freeHeap.begin(), cache.freeHeap.end(), FrontFirst{});
  if (cache.freeHeap.size() > 2 * std::size_t{cache.freeCount} + kMinCacheBuffers)
    CompactFreeHeap();
}

// The buffer is taken for (file, block): no longer free, or out of the
// table under its old label.
void Claim(CacheBuffer& b, BlockFile& file, std::uint16_t block) {
  if (b.owner == nullptr) {
    const std::uint32_t i = IndexOf(b);
    if (i == cache.virginLo && IsVirgin(i)) {
      ++cache.virginLo;
      const std::size_t taken = std::size_t{cache.virginLo} * sizeof(CacheBuffer);
      if (cache.mapAhead && taken + MemoryPrefault::kStep > cache.prefaultAsked && cache.prefault != nullptr) {
        cache.prefaultAsked = taken + MemoryPrefault::kStep;
        cache.prefault->Ahead(cache.prefaultAsked);
      }
    } else if (i + 1 == cache.virginHi && IsVirgin(i)) {
      --cache.virginHi;
    } else if (IsVirgin(i)) {
      // Not at an end of the run (no caller takes one there): the run goes
      // into the heap, where this buffer's entry is stale like any other.
      for (std::uint32_t v = cache.virginLo; v < cache.virginHi; ++v) {
        cache.freeHeap.push_back({NodeAt(v).order, v});
        std::push_heap(cache.freeHeap.begin(), cache.freeHeap.end(), FrontFirst{});
      }
      cache.virginLo = cache.virginHi = 0;
    }
    --cache.freeCount;  // its heap entry (if any) is stale from now on
    NodeAt(i).free = false;
  } else {
    Unindex(b);
  }
  b.owner = &file;
  b.blockNumber = block;
  b.dirty = false;
  Index(b);
}

// How a write-back that the file refuses is met. Either way the buffer
// stays dirty: its changes are never counted as written when they were not.
//   Report  the "Error in file" report naming the file, the block and the
//           system's error; Continue tries the write again, Abandon unwinds
//           with the buffer still dirty.
//   Quiet   nothing is shown: the next write-back that reports meets it.
//           For the idle flush (it runs inside the key wait, where a report
//           would wait for keys in turn) and for the flush a report makes
//           before its message (a report from there would hide that one).
enum class OnRefusal { Report, Quiet };

OnRefusal Refusal(OnRefusal wanted) { return FlushingForReport() ? OnRefusal::Quiet : wanted; }

// The system's error behind the write that just failed.
int RefusalCause() { return LastHostError() != 0 ? LastHostError() : EIO; }

// Writes the buffer back: true once written, false when refused quietly.
bool WriteBack(CacheBuffer& b, OnRefusal on) {
  // The report's own flush may have written the buffer meanwhile.
  while (b.owner != nullptr && b.dirty) {
    BlockFile& file = *b.owner;
    ++cache.counters.writeBacks;
    file.written = 1;
    if (GuardAllows(file) && WriteBlock(file, b.blockNumber, b.data)) {
      b.dirty = false;
      return true;
    }
    ++cache.counters.failedWriteBacks;
    if (on == OnRefusal::Quiet) return false;
    CheckFileRequest(false, file.name, b.blockNumber, RefusalCause());
  }
  return true;
}

// A buffer about to be reused: written first when dirty. The write is
// always reported when refused, since the buffer cannot be reused before
// its changes are on the disk.
void WriteBackBeforeReuse(CacheBuffer& b) {
  if (b.owner != nullptr && b.dirty) WriteBack(b, OnRefusal::Report);
}

// The last buffer of the list that no caller holds.
std::uint32_t LastUnpinned() {
  for (std::uint32_t i = cache.tail; i != kNone; i = NodeAt(i).prev)
    if (cache.buffers[i].pins == 0) return i;
  InternalError(kCachePinnedFull);
}

// The first free buffer from the front that no caller holds, else kNone.
std::uint32_t FirstFreeUnpinned() {
  std::vector<FreeEntry> held;  // free but pinned: put back afterwards
  std::uint32_t found = kNone;
  const bool virgins = cache.virginLo < cache.virginHi;
  while (!cache.freeHeap.empty()) {
    const FreeEntry top = cache.freeHeap.front();
    // The run of untaken buffers is nearer the front than what is left.
    if (virgins && top.order > NodeAt(cache.virginLo).order) break;
    if (IsLiveFreeEntry(top) && cache.buffers[top.index].pins == 0) {
      found = top.index;
      break;
    }
    std::pop_heap(cache.freeHeap.begin(), cache.freeHeap.end(), FrontFirst{});
    cache.freeHeap.pop_back();
    if (IsLiveFreeEntry(top)) held.push_back(top);
  }
  for (const FreeEntry& e : held) {
    cache.freeHeap.push_back(e);
    std::push_heap(cache.freeHeap.begin(), cache.freeHeap.end(), FrontFirst{});
  }
  if (found == kNone && virgins && cache.buffers[cache.virginLo].pins == 0) found = cache.virginLo;
  return found;
}

CacheBuffer* Lookup(const BlockFile& file, std::uint16_t block) {
  const FileTable* t = FindTable(&file);
  if (t == nullptr) return nullptr;
  const std::uint32_t slot = t->slots[block];
  return slot == 0 ? nullptr : &cache.buffers[slot - 1];
}

// A range the thread is done with: its buffers unpinned, and clean when
// it was written.
void TakeBack(const WriteRange& r) {
  for (std::uint32_t i : r.members) {
    CacheBuffer& b = cache.buffers[i];
    if (b.pins > 0) --b.pins;
    if (r.written && b.behind == 1) b.dirty = false;
    b.behind = 0;
  }
  if (!r.written) return;
  r.file->written = 1;
  r.file->changed = true;
  cache.counters.writeBacks += r.members.size();
}

// Takes back the finished ranges, first waiting until at most `left` are
// under way.
void WaitForWrites(std::size_t left) {
  WriteBehindThread* w = cache.writeBehind.get();
  if (w == nullptr) return;
  std::unique_lock lock(w->mutex);
  for (;;) {
    while (!w->finished.empty()) {
      const WriteRange r = std::move(w->finished.front());
      w->finished.pop_front();
      --w->underWay;
      TakeBack(r);
    }
    if (w->underWay <= left) return;
    w->done.wait(lock, [&] { return !w->finished.empty(); });
  }
}

// The buffers of the file's blocks from `from` up: free and clean, written
// nowhere. With `toFront` each goes to the front first, in ascending block
// order, as a fetch followed by a detach would leave it.
void FreeBlocksFrom(BlockFile& file, std::uint32_t from, bool toFront, bool dropPins) {
  WaitForWrites(0);
  FileTable* t = FindTable(&file);
  if (t == nullptr) return;
  std::vector<std::uint32_t> freed;
  for (std::uint32_t n = std::max<std::uint32_t>(from, 1); n <= t->highest; ++n) {
    if (t->slots[n] == 0) continue;
    freed.push_back(t->slots[n] - 1);
    t->slots[n] = 0;
  }
  t->buffers -= static_cast<std::uint32_t>(freed.size());
  if (t->buffers == 0) {
    cache.tables.erase(cache.tables.begin() + (t - cache.tables.data()));
    cache.lastTable = 0;
  }
  // Many at once (a file closed, a file cut) are cheaper as one new heap.
  const bool many = freed.size() > cache.count / 16;
  for (std::uint32_t i : freed) {
    CacheBuffer& b = cache.buffers[i];
    if (toFront) MoveToFront(i);
    if (dropPins) b.pins = 0;
    b.owner = nullptr;  // already out of the table
    if (many) {
      b.dirty = false;
      NodeAt(i).free = true;
      ++cache.freeCount;
    } else {
      MakeFree(b);
    }
  }
  if (many) CompactFreeHeap();
}

// Writes back the dirty buffers of one file in block order, each run of
// adjacent blocks in one request. A run the file refuses stays dirty and is
// met as `on` says (WriteBack); after a report answered Continue the walk
// goes on from the run's first block, so what is still dirty is tried
// again. False when a run was refused quietly.
bool FlushFile(BlockFile& file, OnRefusal on) {
  WaitForWrites(0);
  bool all = true;
  std::array<const std::uint8_t*, kMaxRun> run{};
  std::array<std::uint32_t, kMaxRun> members{};
  std::uint32_t n = 1;
  for (;;) {
    const FileTable* t = FindTable(&file);
    if (t == nullptr) return all;
    while (n <= t->highest &&
           (t->slots[n] == 0 || !cache.buffers[t->slots[n] - 1].dirty))
      ++n;
    if (n > t->highest) return all;
    const std::uint32_t first = n;
    std::size_t length = 0;
    while (n <= t->highest && length < kMaxRun && t->slots[n] != 0 &&
           cache.buffers[t->slots[n] - 1].dirty) {
      members[length] = t->slots[n] - 1;
      run[length] = cache.buffers[members[length]].data.data();
      ++length;
      ++n;
    }
    file.written = 1;
    cache.counters.writeBacks += length;
    if (GuardAllows(file) && WriteBlockRun(file, first, std::span(run.data(), length))) {
      for (std::size_t i = 0; i < length; ++i) cache.buffers[members[i]].dirty = false;
      continue;
    }
    ++cache.counters.failedWriteBacks;
    if (Refusal(on) == OnRefusal::Quiet) {
      all = false;
      continue;
    }
    CheckFileRequest(false, file.name, first, RefusalCause());
    n = first;
  }
}

CacheBuffer& TakeFreeListHead(BlockFile& file, CacheBuffer& root, std::uint16_t& block) {
  std::uint16_t head = FreeListHead(root.data);
  // Block 1 on its own free list would hand the root out for reuse.
  if (head == kRootBlock) ReportDamagedFile(file, kRootBlock);
  PinnedBuffer pinRoot(root);
  CacheBuffer& b = CacheGetBlock(file, head);
  SetFreeListHead(root.data, BlockPrevious(b.data));
  root.dirty = true;
  block = head;
  return b;
}

// The disk is full: once the user agrees, the leaf chain is packed in place;
// returns block 1 with a non-empty free list (or never returns).
CacheBuffer& DiskFullDialog(BlockFile& file) {
  CacheBuffer* root = nullptr;
  AskDiskFullAndPack([&] {
    PackLeafChain(file);
    root = &CacheGetBlock(file, kRootBlock);
    if (FreeListHead(root->data) == 0) ReportNotCompressed(file.name);
  });
  return *root;
}

}  // namespace

void CacheInit(std::size_t count) {
  if (count < kMinCacheBuffers) InternalError(kNotEnoughMemory);
  WaitForWrites(0);
  cache = CacheModule{};
  for (;;) {
    try {
      cache.bufferMemory = AnonymousMemory(count * sizeof(CacheBuffer));
      if (cache.bufferMemory.base == nullptr) throw std::bad_alloc();
      cache.buffers = std::span(reinterpret_cast<CacheBuffer*>(cache.bufferMemory.base), count);
      cache.prefault = std::make_unique<MemoryPrefault>(cache.bufferMemory.base, count * sizeof(CacheBuffer));
      cache.nodes = CallocZeroed<ListNode>(count);
      if (cache.nodes == nullptr) throw std::bad_alloc();
      cache.freeHeap.reserve(count);
      break;
    } catch (const std::bad_alloc&) {
      cache = CacheModule{};
      count /= 2;
      if (count < kMinCacheBuffers) InternalError(kNotEnoughMemory);
    }
  }
  const auto n = static_cast<std::uint32_t>(count);
  cache.count = n;  // the nodes are filled in as they are first used
  cache.virginLo = 0;
  cache.virginHi = n;
  cache.freeCount = n;
  cache.head = 0;
  cache.tail = n - 1;
}

std::size_t CacheBufferCount() { return cache.count; }

void CacheMapAhead(bool on) { cache.mapAhead = on; }

void CacheWriteBehind(BlockFile& file, std::uint32_t first, std::uint32_t last) {
  const FileTable* t = FindTable(&file);
  if (t == nullptr || !file.handle.IsOpen()) return;
  // Only blocks inside the file: a write in place never extends it.
  last = std::min<std::uint32_t>({last, std::uint32_t{t->highest} + 1u, BlockCount(file) + 1u});
  std::vector<WriteRange> ranges;
  for (std::uint32_t n = std::max<std::uint32_t>(first, 1); n < last; ++n) {
    const std::uint32_t slot = t->slots[n];
    if (slot == 0 || !cache.buffers[slot - 1].dirty) continue;
    if (ranges.empty() || ranges.back().first + ranges.back().members.size() != n)
      ranges.push_back(WriteRange{&file, n, {}, {}, false});
    CacheBuffer& b = cache.buffers[slot - 1];
    ++b.pins;
    b.behind = 1;
    ranges.back().members.push_back(slot - 1);
    ranges.back().bytes.push_back(b.data.data());
  }
  if (ranges.empty()) return;
  if (cache.writeBehind == nullptr) cache.writeBehind = std::make_unique<WriteBehindThread>();
  WriteBehindThread& w = *cache.writeBehind;
  for (WriteRange& r : ranges) {
    WaitForWrites(kWriteBehindRanges - 1);
    std::lock_guard lock(w.mutex);
    if (!w.thread.joinable()) w.thread = std::jthread([&w](std::stop_token stop) { w.Run(stop); });
    w.queued.push_back(std::move(r));
    ++w.underWay;
    w.work.notify_one();
  }
}

void CacheWriteBehindWait() { WaitForWrites(0); }

CacheBuffer& CacheGetBlock(BlockFile& file, std::uint16_t block) {
  if (block == 0) ReportDamagedFile(file, 0);
  if (CacheBuffer* hit = Lookup(file, block)) {
    ++cache.counters.hits;
    MoveToFront(IndexOf(*hit));
    return *hit;
  }
  ++cache.counters.misses;
  std::uint32_t i = LastUnpinned();
  CacheBuffer& b = cache.buffers[i];
  WriteBackBeforeReuse(b);
  const bool staged = TakeStaged(file, block, b.data);
  Claim(b, file, block);
  if (!staged && !ReadBlock(file, block, b.data)) {
    b.data.fill(0);
    if (!DeviceErrorsCancellable()) {
      // The block was not read: its buffer must not pass for it later.
      MakeFree(b);
      ReportDamagedFile(file, block);
    }
  }
  MoveToFront(i);
  return b;
}

bool CacheNewBlock(BlockFile& file, std::uint16_t block, CacheBuffer*& buffer) {
  if (block == 0) InternalError(kCacheBadRequest);
  buffer = nullptr;
  std::uint32_t i = kNone;
  // A block already cached is simply overwritten (a block of the file
  // taken again for new contents, or a damaged highest block word).
  if (CacheBuffer* cached = Lookup(file, block)) i = IndexOf(*cached);
  if (i == kNone) i = FirstFreeUnpinned();
  if (i == kNone) i = LastUnpinned();
  CacheBuffer& b = cache.buffers[i];
  if (!(b.owner == &file && b.blockNumber == block)) WriteBackBeforeReuse(b);
  Claim(b, file, block);
  b.data.fill(0);
  // A block past the end is written at once, so that a full disk is met
  // here; one within the file's length (a rewrite that cuts the file only at
  // its end) takes no room and is written with its contents later.
  if (block <= BlockCount(file)) {
    b.dirty = true;
  } else if (!GuardAllows(file) || !WriteBlock(file, block, b.data)) {
    MakeFree(b);
    return false;
  }
  file.written = 1;
  MoveToFront(i);
  buffer = &b;
  return true;
}

CacheBuffer* CacheFind(const BlockFile& file, std::uint16_t block) { return block == 0 ? nullptr : Lookup(file, block); }

CacheBuffer& CacheAllocBlock(BlockFile& file, std::uint16_t& block) {
  CacheBuffer* root = &CacheGetBlock(file, kRootBlock);
  if (FreeListHead(root->data) != 0) return TakeFreeListHead(file, *root, block);
  std::uint32_t next = static_cast<std::uint32_t>(HighestBlock(root->data)) + 1;
  if (next <= kHighestLink) {
    PinnedBuffer pinRoot(*root);
    CacheBuffer* fresh = nullptr;
    if (CacheNewBlock(file, static_cast<std::uint16_t>(next), fresh)) {
      SetHighestBlock(root->data, static_cast<std::uint16_t>(next));
      root->dirty = true;
      block = static_cast<std::uint16_t>(next);
      return *fresh;
    }
  }
  // The disk is full, or the file has reached the largest block number a
  // link can hold: either way no block can be added.
  root = &DiskFullDialog(file);
  return TakeFreeListHead(file, *root, block);
}

void CacheFreeBlock(BlockFile& file, std::uint16_t block) {
  if (block == kRootBlock) ReportDamagedFile(file, kRootBlock);
  PinnedBuffer root(CacheGetBlock(file, kRootBlock));
  PinnedBuffer freed(CacheGetBlock(file, block));
  std::uint16_t previous = BlockPrevious(freed->data);
  std::uint16_t next = BlockNext(freed->data);
  if (previous != 0) {
    CacheBuffer& p = CacheGetBlock(file, previous);
    SetBlockNext(p.data, next);
    p.dirty = true;
  }
  if (next != 0) {
    CacheBuffer& n = CacheGetBlock(file, next);
    SetBlockPrevious(n.data, previous);
    n.dirty = true;
  }
  SetBlockPrevious(freed->data, FreeListHead(root->data));
  freed->dirty = true;
  SetFreeListHead(root->data, block);
  root->dirty = true;
}

bool CacheFlushAll() {
  std::vector<BlockFile*> files;
  for (const FileTable& t : cache.tables) files.push_back(t.file);
  bool all = true;
  for (BlockFile* file : files) all = FlushFile(*file, OnRefusal::Report) && all;
  return all;
}

bool CacheFlushFileQuietly(BlockFile& file) { return FlushFile(file, OnRefusal::Quiet); }

void CacheFlushUntilKey(bool& stopped) {
  stopped = KeyWaiting();
  for (std::uint32_t i = cache.head; i != kNone && !stopped; i = NodeAt(i).next) {
    CacheBuffer& b = cache.buffers[i];
    if (b.owner != nullptr && b.dirty) WriteBack(b, OnRefusal::Quiet);
    stopped = KeyWaiting();
  }
}

void CacheForgetFile(BlockFile& file) {
  if (cache.readAhead.file == &file) EndReadAhead();
  FreeBlocksFrom(file, 1, false, true);
}

void CacheDropBlocksFrom(BlockFile& file, std::uint32_t first) {
  ReadAhead& ra = cache.readAhead;
  if (ra.file == &file) {
    for (std::uint32_t n = std::max<std::uint32_t>(first, 1); n < kBlockSlots; ++n)
      Unstage(&file, static_cast<std::uint16_t>(n));
  }
  FreeBlocksFrom(file, first, true, false);
}

void CacheReleaseFreeMemory() {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  auto release = [page](std::uint32_t from, std::uint32_t to) {  // buffers from .. to - 1
    const auto begin = reinterpret_cast<std::uintptr_t>(&cache.buffers[from]);
    const auto end = reinterpret_cast<std::uintptr_t>(cache.buffers.data() + to);
    const std::uintptr_t first = (begin + page - 1) / page * page;
    const std::uintptr_t last = end / page * page;
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  };
  std::uint32_t run = kNone;
  for (std::uint32_t i = 0; i < cache.count; ++i) {
    if (i == cache.virginLo && cache.virginLo < cache.virginHi) {
      // Buffers never taken: their memory was never touched, and reading
      // them here would only map it. The run of unused buffers goes on.
      if (run == kNone) run = i;
      i = cache.virginHi - 1;
      continue;
    }
    const CacheBuffer& b = cache.buffers[i];
    const bool unused = b.owner == nullptr && b.pins == 0;
    if (unused && run == kNone) run = i;
    if (!unused && run != kNone) {
      release(run, i);
      run = kNone;
    }
  }
  if (run != kNone) release(run, cache.count);
}

void CacheReadAhead(BlockFile& file, std::uint16_t last) {
  EndReadAhead();
  const std::uint32_t blocks = std::min<std::uint32_t>(last, BlockCount(file));
  if (blocks == 0) return;
  ReadAhead ra;
  std::uint32_t read = 0;
  if (file.handle.IsOpen() && ra.mapping.Map(file.handle.fd, std::size_t{blocks} * kBlockSize)) {
    ra.base = reinterpret_cast<const std::byte*>(ra.mapping.data);
    read = blocks;
  } else {
    ra.memory = AnonymousMemory(std::size_t{blocks} * kBlockSize);
    if (ra.memory.base == nullptr) return;  // no memory to spare: plain reads
    ra.base = ra.memory.base;
    read = ReadBlocksAhead(
        file, 1, std::span(reinterpret_cast<std::uint8_t*>(ra.memory.base), std::size_t{blocks} * kBlockSize));
  }
  ra.file = &file;
  ra.cuts = file.cuts;
  // Blocks cached already are not staged: their buffers are newer.
  const FileTable* t = FindTable(&file);
  for (std::uint32_t n = 1; n <= read; ++n) {
    if (t != nullptr && t->slots[n] != 0) continue;
    ra.staged.set(n);
    ++ra.live;
  }
  if (ra.live != 0) cache.readAhead = std::move(ra);
}

void SetCacheWriteGuard(const BlockFile* file, bool (*before)(void* context), void* context) {
  cache.guard.file = before != nullptr ? file : nullptr;
  cache.guard.before = before;
  cache.guard.context = before != nullptr ? context : nullptr;
}

void CacheMarkDirty(CacheBuffer& buffer) {
  buffer.dirty = true;
  // Changed while its bytes are written behind: what was written may be
  // the bytes before, so it stays dirty when the write is taken back.
  if (buffer.behind != 0) buffer.behind = 2;
}
void CachePin(CacheBuffer& buffer) { ++buffer.pins; }
void CacheUnpin(CacheBuffer& buffer) {
  if (buffer.pins > 0) --buffer.pins;
}

void CacheRelabel(CacheBuffer& buffer, std::uint16_t block) {
  if (buffer.owner == nullptr || block == 0) InternalError(kCacheBadRequest);
  if (buffer.blockNumber == block) return;
  if (Lookup(*buffer.owner, block) != nullptr) InternalError(kCacheBadRequest);
  Unindex(buffer);
  buffer.blockNumber = block;
  Index(buffer);
}

void CacheSwapBlockNumbers(CacheBuffer& a, CacheBuffer& b) {
  if (a.owner == nullptr || a.owner != b.owner) InternalError(kCacheBadRequest);
  if (&a != &b) {
    std::swap(a.blockNumber, b.blockNumber);
    Index(a);
    Index(b);
  }
  a.dirty = true;
  b.dirty = true;
}

void CacheDetach(CacheBuffer& buffer) {
  if (buffer.owner != nullptr) MakeFree(buffer);
}

PinnedBuffer& PinnedBuffer::operator=(PinnedBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    buffer = o.buffer;
    o.buffer = nullptr;
  }
  return *this;
}

void PinnedBuffer::Release() {
  if (buffer != nullptr) CacheUnpin(*buffer);
  buffer = nullptr;
}

void ReportDamagedFile(const BlockFile& file, std::uint32_t block) { ReportDamagedFile(file.name, block); }

void ReportDamagedBlock(const BlockData& data) {
  const auto* p = reinterpret_cast<const std::byte*>(&data);
  const auto* first = reinterpret_cast<const std::byte*>(cache.buffers.data());
  const auto* end = first + cache.buffers.size_bytes();
  if (std::less_equal<>{}(first, p) && std::less<>{}(p, end)) {
    const CacheBuffer& b = cache.buffers[static_cast<std::size_t>(p - first) / sizeof(CacheBuffer)];
    if (b.owner != nullptr) ReportDamagedFile(*b.owner, b.blockNumber);
  }
  ReportDamagedFile(std::string_view{}, 0);
}

const CacheCounters& CacheStats() { return cache.counters; }
void ResetCacheStats() { cache.counters = CacheCounters{}; }

std::size_t CacheListPosition(const CacheBuffer& buffer) {
  std::size_t position = 0;
  for (std::uint32_t i = cache.head; i != kNone; i = NodeAt(i).next, ++position)
    if (&cache.buffers[i] == &buffer) return position;
  return position;
}
