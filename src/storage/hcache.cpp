#include "storage/hcache.h"

#include "shell/errors.h"

void CacheInit(std::size_t) { InternalError(1); }
std::size_t CacheBufferCount() { return 0; }
CacheBuffer& CacheGetBlock(BlockFile&, std::uint16_t) { InternalError(1); }
bool CacheNewBlock(BlockFile&, std::uint16_t, CacheBuffer*&) { InternalError(1); }
CacheBuffer& CacheAllocBlock(BlockFile&, std::uint16_t&) { InternalError(1); }
void CacheFreeBlock(BlockFile&, std::uint16_t) { InternalError(1); }
void CacheFlushAll() { InternalError(1); }
void CacheFlushUntilKey(bool&) { InternalError(1); }
void CacheForgetFile(BlockFile&) { InternalError(1); }
void CacheMarkDirty(CacheBuffer& b) { b.dirty = true; }
void CachePin(CacheBuffer& b) { ++b.pins; }
void CacheUnpin(CacheBuffer& b) { if (b.pins > 0) --b.pins; }
void CacheRelabel(CacheBuffer&, std::uint16_t) { InternalError(1); }
void CacheSwapBlockNumbers(CacheBuffer&, CacheBuffer&) { InternalError(1); }
void CacheDetach(CacheBuffer&) { InternalError(1); }
PinnedBuffer& PinnedBuffer::operator=(PinnedBuffer&& o) noexcept {
  if (this != &o) {
    Release();
    buffer = o.buffer;
    o.buffer = nullptr;
  }
  return *this;
}
void PinnedBuffer::Release() {
  if (buffer) CacheUnpin(*buffer);
  buffer = nullptr;
}
void ReportDamagedFile() { InternalError(1); }
const CacheCounters& CacheStats() {
  static CacheCounters c;
  return c;
}
void ResetCacheStats() {}
std::size_t CacheListPosition(const CacheBuffer&) { return 0; }
