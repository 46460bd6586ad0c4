// MEMORY PREFAULT: a thread that has the system map fresh memory ahead of
// its first use (MADV_POPULATE_WRITE), so that the zeroing of a page and
// whatever else the system does to give it happen on another processor
// instead of at the first write of the thread that fills the memory.
// Ahead(end) asks that the memory up to `end` (an offset from base,
// rounded up to whole steps) be mapped; the thread works in order and never
// goes past what was asked. Asking costs a lock and a wake-up: callers ask
// once a step. The contents are not touched: a page mapped this way reads
// as zero bytes, as it would at its first write. Where the system refuses
// the advice the thread stops and the memory is mapped at first use, as
// before. The thread starts at the first request and goes with the object.
#pragma once

#include <sys/mman.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <thread>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

class MemoryPrefault {
 public:
  static constexpr std::size_t kStep = std::size_t{2} << 20;

  MemoryPrefault(std::byte* base, std::size_t size) : base_(base), size_(size) {}
  MemoryPrefault(const MemoryPrefault&) = delete;
  MemoryPrefault& operator=(const MemoryPrefault&) = delete;
  ~MemoryPrefault() = default;  // the thread (declared last) is stopped and joined first

  // The bytes from base mapped so far (for tests).
  std::size_t Mapped() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  void Ahead(std::size_t end) {
    if (base_ == nullptr) return;
    end = (end + kStep - 1) / kStep * kStep;
    if (end > size_) end = size_;
    std::lock_guard lock(mutex_);
    if (end <= wanted_ || refused_) return;
    wanted_ = end;
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    wake_.notify_one();
  }

 private:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!wake_.wait(lock, stop, [&] { return done_ < wanted_; })) return;
      const std::size_t from = done_;
      const std::size_t to = wanted_;
      lock.unlock();
      const bool mapped = ::madvise(base_ + from, to - from, MADV_POPULATE_WRITE) == 0;
      lock.lock();
      if (!mapped) {
        refused_ = true;
        return;
      }
      done_ = to;
    }
  }

  std::byte* base_;
  std::size_t size_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::size_t wanted_ = 0;
  std::size_t done_ = 0;
  bool refused_ = false;
  std::jthread thread_;
};
