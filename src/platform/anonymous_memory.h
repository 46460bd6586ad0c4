// ANONYMOUS MEMORY: a run of fresh, zero-filled memory taken straight from
// the system (a private anonymous mapping), placed on a large-page boundary
// and offered large pages (a hint, ignored where the system has none), so
// that a large area costs no zero write of its own and no page-by-page
// faults where large pages are given. The mapping goes with the object.
// A request the system refuses leaves `base` null. ReleaseBelow hands the
// whole pages below an offset back to the system (they read as zero bytes
// again if touched), for memory that is consumed from its start.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <utility>

struct AnonymousMemory {
  static constexpr std::size_t kLargePage = std::size_t{2} << 20;
  void* mapping = nullptr;
  std::size_t mapped = 0;
  std::byte* base = nullptr;  // inside the mapping, on a large-page boundary

  AnonymousMemory() = default;
  explicit AnonymousMemory(std::size_t bytes) {
    if (bytes == 0) return;
    mapped = bytes + kLargePage;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      mapped = 0;
      return;
    }
    mapping = p;
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (at + kLargePage - 1) & ~(kLargePage - 1);
    base = static_cast<std::byte*>(p) + (aligned - at);
    ::madvise(base, bytes, MADV_HUGEPAGE);
  }
  AnonymousMemory(AnonymousMemory&& o) noexcept : mapping(o.mapping), mapped(o.mapped), base(o.base) {
    o.mapping = nullptr;
    o.mapped = 0;
    o.base = nullptr;
  }
  AnonymousMemory& operator=(AnonymousMemory&& o) noexcept {
    if (this != &o) {
      Release();
      std::swap(mapping, o.mapping);
      std::swap(mapped, o.mapped);
      std::swap(base, o.base);
    }
    return *this;
  }
  AnonymousMemory(const AnonymousMemory&) = delete;
  AnonymousMemory& operator=(const AnonymousMemory&) = delete;
  ~AnonymousMemory() { Release(); }

  void Release() {
    if (mapping != nullptr) ::munmap(mapping, mapped);
    mapping = nullptr;
    mapped = 0;
    base = nullptr;
  }
  // The whole pages below `end` (an offset from base) leave memory.
  void ReleaseBelow(std::size_t end) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    end = end / page * page;
    if (base != nullptr && end > 0) ::madvise(base, end, MADV_DONTNEED);
  }
};
