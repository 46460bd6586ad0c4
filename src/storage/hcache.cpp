#include "storage/hcache.h"

#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "console/keyboard.h"
#include "console/misc.h"
#include "console/screen.h"
#include "help/help.h"
#include "shell/errors.h"
#include "storage/hbsubs.h"

namespace {

constexpr std::uint32_t kNone = UINT32_MAX;
constexpr int kCachePinnedFull = 2301;  // every buffer is held by a caller
constexpr int kCacheBadRequest = 2302;  // a request the contract rules out
constexpr std::uint32_t kHighestLink = kMaxBlockNumber;
constexpr std::string_view kPleaseWait = "(Please wait)";
constexpr int kErrorBeeps = 3;
constexpr int kTitleSaveColumns = 27;  // the first 27 columns of row 0

struct BufferKey {
  const BlockFile* file;
  std::uint16_t block;
  bool operator==(const BufferKey&) const = default;
};
struct BufferKeyHash {
  std::size_t operator()(const BufferKey& k) const noexcept {
    auto p = reinterpret_cast<std::uintptr_t>(k.file);
    return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(p) << 16) ^ k.block ^ (p >> 48));
  }
};

// A buffer's place in the list, kept apart from the 512 bytes of data so
// that moving buffers about touches a few compact cache lines.
struct ListNode {
  std::uint32_t prev = kNone, next = kNone;  // neighbours, or kNone
  std::int64_t order = 0;                    // ascending from the front of the list
};

struct CacheModule {
  std::vector<CacheBuffer> buffers;  // made once per CacheInit, never moved
  std::vector<ListNode> nodes;       // one per buffer, same index
  std::uint32_t head = kNone;        // most recently used
  std::uint32_t tail = kNone;        // least recently used
  std::int64_t frontOrder = 0;       // order given to the next buffer moved to the front
  std::unordered_map<BufferKey, std::uint32_t, BufferKeyHash> index;
  // Free buffers by their place in the list, front first.
  std::set<std::pair<std::int64_t, std::uint32_t>> freeBuffers;
  CacheCounters counters;
};
CacheModule cache;

std::uint32_t IndexOf(const CacheBuffer& b) {
  return static_cast<std::uint32_t>(&b - cache.buffers.data());
}

void Unlink(std::uint32_t i) {
  ListNode& b = cache.nodes[i];
  if (b.prev != kNone)
    cache.nodes[b.prev].next = b.next;
  else
    cache.head = b.next;
  if (b.next != kNone)
    cache.nodes[b.next].prev = b.prev;
  else
    cache.tail = b.prev;
  b.prev = b.next = kNone;
}

void MoveToFront(std::uint32_t i) {
  if (cache.head == i) return;
  Unlink(i);
  ListNode& b = cache.nodes[i];
  b.next = cache.head;
  b.prev = kNone;
  if (cache.head != kNone) cache.nodes[cache.head].prev = i;
  cache.head = i;
  if (cache.tail == kNone) cache.tail = i;
  b.order = --cache.frontOrder;
}

// The buffer no longer holds a block: out of the index, onto the free set.
void MakeFree(CacheBuffer& b) {
  if (b.owner != nullptr) {
    auto it = cache.index.find(BufferKey{b.owner, b.blockNumber});
    if (it != cache.index.end() && it->second == IndexOf(b)) cache.index.erase(it);
  }
  b.owner = nullptr;
  b.dirty = false;
  cache.freeBuffers.emplace(cache.nodes[IndexOf(b)].order, IndexOf(b));
}

// The buffer is taken for (file, block): off the free set or out of the
// index under its old label.
void Claim(CacheBuffer& b, BlockFile& file, std::uint16_t block) {
  if (b.owner == nullptr) {
    cache.freeBuffers.erase({cache.nodes[IndexOf(b)].order, IndexOf(b)});
  } else {
    auto it = cache.index.find(BufferKey{b.owner, b.blockNumber});
    if (it != cache.index.end() && it->second == IndexOf(b)) cache.index.erase(it);
  }
  b.owner = &file;
  b.blockNumber = block;
  b.dirty = false;
  cache.index[BufferKey{&file, block}] = IndexOf(b);
}

void WriteBack(CacheBuffer& b) {
  WriteBlock(*b.owner, b.blockNumber, b.data);
  b.owner->written = 1;
  b.dirty = false;
  ++cache.counters.writeBacks;
}

// The last buffer of the list that no caller holds.
std::uint32_t LastUnpinned() {
  for (std::uint32_t i = cache.tail; i != kNone; i = cache.nodes[i].prev)
    if (cache.buffers[i].pins == 0) return i;
  InternalError(kCachePinnedFull);
}

// The first free buffer from the front that no caller holds, else kNone.
std::uint32_t FirstFreeUnpinned() {
  for (const auto& [order, i] : cache.freeBuffers)
    if (cache.buffers[i].pins == 0) return i;
  return kNone;
}

CacheBuffer* Lookup(BlockFile& file, std::uint16_t block) {
  auto it = cache.index.find(BufferKey{&file, block});
  if (it == cache.index.end()) return nullptr;
  CacheBuffer& b = cache.buffers[it->second];
  if (b.owner != &file || b.blockNumber != block) {
    // A label changed behind the cache's back; the entry is stale.
    cache.index.erase(it);
    return nullptr;
  }
  return &b;
}

void ErrorSignal() {
  for (int i = 0; i < kErrorBeeps; ++i) Beep();
}

CacheBuffer& TakeFreeListHead(BlockFile& file, CacheBuffer& root, std::uint16_t& block) {
  std::uint16_t head = FreeListHead(root.data);
  // Block 1 on its own free list would hand the root out for reuse.
  if (head == kRootBlock) ReportDamagedFile();
  PinnedBuffer pinRoot(root);
  CacheBuffer& b = CacheGetBlock(file, head);
  SetFreeListHead(root.data, BlockPrevious(b.data));
  root.dirty = true;
  block = head;
  return b;
}

// The disk-full dialog: packs the leaf chain in place once the user agrees,
// and returns block 1 with a non-empty free list (or never returns).
CacheBuffer& DiskFullDialog(BlockFile& file) {
  SavedRect bottom, title;
  SaveScreenRect(bottom, 23, 0, kRows - 1, kCols - 1);
  SaveScreenRect(title, 0, 0, 0, kTitleSaveColumns - 1);
  SetHelpContext(kHelpDiskFull);
  for (;;) {
    ErrorSignal();
    if (AskEnterOrEsc(kDiskFullMessage)) break;
  }
  ShowMessage(kPleaseWait);
  PackLeafChain(file);
  CacheBuffer& root = CacheGetBlock(file, kRootBlock);
  if (FreeListHead(root.data) == 0) {
    SetHelpContext(kHelpNotCompressed);
    FatalMessage(kNotCompressedMessage);
  }
  RestoreScreenRect(bottom);
  RestoreScreenRect(title);
  return root;
}

}  // namespace

void CacheInit(std::size_t count) {
  if (count < kMinCacheBuffers) InternalError(kNotEnoughMemory);
  cache = CacheModule{};
  for (;;) {
    try {
      cache.buffers.resize(count);
      cache.nodes.resize(count);
      cache.index.reserve(count);
      break;
    } catch (const std::bad_alloc&) {
      cache = CacheModule{};
      count /= 2;
      if (count < kMinCacheBuffers) InternalError(kNotEnoughMemory);
    }
  }
  auto n = static_cast<std::uint32_t>(count);
  for (std::uint32_t i = 0; i < n; ++i) {
    ListNode& b = cache.nodes[i];
    b.prev = i == 0 ? kNone : i - 1;
    b.next = i + 1 == n ? kNone : i + 1;
    b.order = i;
    cache.freeBuffers.emplace_hint(cache.freeBuffers.end(), b.order, i);
  }
  cache.head = 0;
  cache.tail = n - 1;
}

std::size_t CacheBufferCount() { return cache.buffers.size(); }

CacheBuffer& CacheGetBlock(BlockFile& file, std::uint16_t block) {
  if (block == 0) ReportDamagedFile();
  if (CacheBuffer* hit = Lookup(file, block)) {
    ++cache.counters.hits;
    MoveToFront(IndexOf(*hit));
    return *hit;
  }
  ++cache.counters.misses;
  std::uint32_t i = LastUnpinned();
  CacheBuffer& b = cache.buffers[i];
  if (b.owner != nullptr && b.dirty) WriteBack(b);
  Claim(b, file, block);
  if (!ReadBlock(file, block, b.data)) {
    b.data.fill(0);
    if (!cancellableCriticalErrors) {
      // The block was not read: its buffer must not pass for it later.
      MakeFree(b);
      ReportDamagedFile();
    }
  }
  MoveToFront(i);
  return b;
}

bool CacheNewBlock(BlockFile& file, std::uint16_t block, CacheBuffer*& buffer) {
  if (block == 0) InternalError(kCacheBadRequest);
  buffer = nullptr;
  std::uint32_t i = kNone;
  // A block already cached is simply overwritten (only a damaged highest
  // block word leads here).
  if (CacheBuffer* cached = Lookup(file, block)) i = IndexOf(*cached);
  if (i == kNone) i = FirstFreeUnpinned();
  if (i == kNone) i = LastUnpinned();
  CacheBuffer& b = cache.buffers[i];
  if (b.owner != nullptr && b.dirty && !(b.owner == &file && b.blockNumber == block)) WriteBack(b);
  Claim(b, file, block);
  b.data.fill(0);
  if (!WriteBlock(file, block, b.data)) {
    MakeFree(b);
    return false;
  }
  file.written = 1;
  MoveToFront(i);
  buffer = &b;
  return true;
}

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
  if (block == kRootBlock) ReportDamagedFile();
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

void CacheFlushAll() {
  for (std::uint32_t i = cache.head; i != kNone; i = cache.nodes[i].next) {
    CacheBuffer& b = cache.buffers[i];
    if (b.owner != nullptr && b.dirty) WriteBack(b);
  }
}

void CacheFlushUntilKey(bool& stopped) {
  stopped = KeyAvailable();
  for (std::uint32_t i = cache.head; i != kNone && !stopped; i = cache.nodes[i].next) {
    CacheBuffer& b = cache.buffers[i];
    if (b.owner != nullptr && b.dirty) WriteBack(b);
    stopped = KeyAvailable();
  }
}

void CacheForgetFile(BlockFile& file) {
  for (CacheBuffer& b : cache.buffers) {
    if (b.owner == &file) {
      b.pins = 0;
      MakeFree(b);
    }
  }
}

void CacheMarkDirty(CacheBuffer& buffer) { buffer.dirty = true; }
void CachePin(CacheBuffer& buffer) { ++buffer.pins; }
void CacheUnpin(CacheBuffer& buffer) {
  if (buffer.pins > 0) --buffer.pins;
}

void CacheRelabel(CacheBuffer& buffer, std::uint16_t block) {
  if (buffer.owner == nullptr || block == 0) InternalError(kCacheBadRequest);
  if (buffer.blockNumber == block) return;
  if (Lookup(*buffer.owner, block) != nullptr) InternalError(kCacheBadRequest);
  auto it = cache.index.find(BufferKey{buffer.owner, buffer.blockNumber});
  if (it != cache.index.end() && it->second == IndexOf(buffer)) cache.index.erase(it);
  buffer.blockNumber = block;
  cache.index[BufferKey{buffer.owner, block}] = IndexOf(buffer);
}

void CacheSwapBlockNumbers(CacheBuffer& a, CacheBuffer& b) {
  if (a.owner == nullptr || a.owner != b.owner) InternalError(kCacheBadRequest);
  if (&a != &b) {
    std::swap(a.blockNumber, b.blockNumber);
    cache.index[BufferKey{a.owner, a.blockNumber}] = IndexOf(a);
    cache.index[BufferKey{b.owner, b.blockNumber}] = IndexOf(b);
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

void ReportDamagedFile() {
  SetHelpContext(kHelpDamagedFile);
  FatalMessage(kDamagedFileMessage);
}

const CacheCounters& CacheStats() { return cache.counters; }
void ResetCacheStats() { cache.counters = CacheCounters{}; }

std::size_t CacheListPosition(const CacheBuffer& buffer) {
  std::size_t position = 0;
  for (std::uint32_t i = cache.head; i != kNone; i = cache.nodes[i].next, ++position)
    if (&cache.buffers[i] == &buffer) return position;
  return position;
}
