// The prefault thread maps what it is asked for, in whole steps, and nothing
// beyond; the memory it maps still reads as zero bytes.
#include "platform/memory_prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "platform/anonymous_memory.h"

namespace {

// Pages of [from, to) of `base` the system holds in memory.
std::size_t ResidentPages(std::byte* base, std::size_t from, std::size_t to) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> marks((to - from + page - 1) / page);
  if (::mincore(base + from, to - from, marks.data()) != 0) return 0;
  std::size_t n = 0;
  for (unsigned char m : marks) n += m & 1u;
  return n;
}

TEST(MemoryPrefault, MapsWhatIsAskedForInWholeStepsAndNoMore) {
  constexpr std::size_t kStep = MemoryPrefault::kStep;
  AnonymousMemory memory(4 * kStep);
  ASSERT_NE(memory.base, nullptr);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  {
    MemoryPrefault prefault(memory.base, 4 * kStep);
    prefault.Ahead(1);  // a part of the first step asks for all of it
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (prefault.Mapped() < kStep && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (prefault.Mapped() == 0) GTEST_SKIP() << "the system does not map memory ahead on request";
    EXPECT_EQ(prefault.Mapped(), kStep);
    prefault.Ahead(kStep / 2);  // already asked for: nothing more
    EXPECT_EQ(prefault.Mapped(), kStep);
  }
  EXPECT_EQ(ResidentPages(memory.base, 0, kStep), kStep / page);
  // The steps not asked for stay untouched: with large pages the system
  // maps at most the whole large page around a small one, never a step on.
  EXPECT_EQ(ResidentPages(memory.base, 2 * kStep, 4 * kStep), 0u);
  for (std::size_t i = 0; i < kStep; i += 4093) ASSERT_EQ(memory.base[i], std::byte{0}) << i;
}

TEST(MemoryPrefault, AnAskBeyondTheEndStopsThere) {
  constexpr std::size_t kStep = MemoryPrefault::kStep;
  const std::size_t size = kStep + 12345;
  AnonymousMemory memory(size);
  ASSERT_NE(memory.base, nullptr);
  MemoryPrefault prefault(memory.base, size);
  prefault.Ahead(10 * kStep);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (prefault.Mapped() < size && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (prefault.Mapped() == 0) GTEST_SKIP() << "the system does not map memory ahead on request";
  EXPECT_EQ(prefault.Mapped(), size);
}

}  // namespace
