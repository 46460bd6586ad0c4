// Block cache: the cost of a hit and of a miss with 64 and 65,536 buffers.
// A hit is a lookup through the index beside the list plus a move to the
// front, so its cost must not grow with the number of buffers.
//
//   Hit/WorkingSet   a few blocks used over and over (block 1, index, leaf)
//   Hit/Cycle        every cached block in turn: each is the least recently
//                    used one when asked for, the far end of the list
//   Miss             more distinct blocks than buffers, read from a file
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "console/keyboard.h"
#include "base/errors.h"
#include "storage/block_file.h"
#include "storage/block_cache.h"

namespace {

constexpr std::uint16_t kWorkingSet = 8;

// A null-device file whose blocks 1..count are all in the cache.
void FillCache(BlockFile& file, std::size_t buffers, std::uint16_t count) {
  CacheInit(buffers);
  if (!CreateBlockFile(file, "nul")) std::abort();
  for (std::uint32_t b = 1; b <= count; ++b) {
    CacheBuffer* buffer = nullptr;
    if (!CacheNewBlock(file, static_cast<std::uint16_t>(b), buffer)) std::abort();
  }
}

std::uint16_t CachedBlocks(std::size_t buffers) {
  return static_cast<std::uint16_t>(std::min<std::size_t>(buffers, kMaxBlockNumber));
}

void HitWorkingSet(benchmark::State& state) {
  auto buffers = static_cast<std::size_t>(state.range(0));
  BlockFile file;
  FillCache(file, buffers, CachedBlocks(buffers));
  // Blocks spread over the whole list, the oldest ones included.
  std::vector<std::uint16_t> blocks;
  for (std::uint16_t i = 0; i < kWorkingSet; ++i)
    blocks.push_back(static_cast<std::uint16_t>(1 + i * (CachedBlocks(buffers) / kWorkingSet)));
  std::size_t i = 0;
  ResetCacheStats();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&CacheGetBlock(file, blocks[i]));
    i = (i + 1) % blocks.size();
  }
  if (CacheStats().misses != 0) state.SkipWithError("a hit missed");
  state.SetItemsProcessed(state.iterations());
  CacheForgetFile(file);
}

void HitCycle(benchmark::State& state) {
  auto buffers = static_cast<std::size_t>(state.range(0));
  BlockFile file;
  std::uint16_t count = CachedBlocks(buffers);
  FillCache(file, buffers, count);
  std::uint32_t b = 1;
  ResetCacheStats();
  for (auto _ : state) {
    benchmark::DoNotOptimize(&CacheGetBlock(file, static_cast<std::uint16_t>(b)));
    b = b == count ? 1 : b + 1;
  }
  if (CacheStats().misses != 0) state.SkipWithError("a hit missed");
  state.SetItemsProcessed(state.iterations());
  CacheForgetFile(file);
}

// Two files of 65,535 blocks each in a scratch directory that main makes
// current: together more distinct blocks than the largest cache holds.
void MakeMissFiles() {
  for (const char* name : {"miss1.db", "miss2.db"}) {
    BlockFile f;
    if (!CreateBlockFile(f, name)) std::abort();
    SetBlockCount(f, kMaxBlockNumber);
    CloseBlockFile(f);
  }
}

void Miss(benchmark::State& state) {
  auto buffers = static_cast<std::size_t>(state.range(0));
  CacheInit(buffers);
  BlockFile files[2];
  if (!OpenBlockFile(files[0], "miss1.db") || !OpenBlockFile(files[1], "miss2.db")) std::abort();
  // Cycling over one block more than the cache holds misses every time.
  std::size_t distinct = buffers + 1;
  std::size_t i = 0;
  ResetCacheStats();
  for (auto _ : state) {
    BlockFile& f = files[i / kMaxBlockNumber];
    auto block = static_cast<std::uint16_t>(i % kMaxBlockNumber + 1);
    benchmark::DoNotOptimize(&CacheGetBlock(f, block));
    i = i + 1 == distinct ? 0 : i + 1;
  }
  if (CacheStats().hits != 0) state.SkipWithError("a miss hit");
  state.SetItemsProcessed(state.iterations());
  for (BlockFile& f : files) {
    CacheForgetFile(f);
    CloseBlockFile(f);
  }
}

BENCHMARK(HitWorkingSet)->Arg(64)->Arg(65536);
BENCHMARK(HitCycle)->Arg(64)->Arg(65536);
BENCHMARK(Miss)->Arg(64)->Arg(65536);

}  // namespace

int main(int argc, char** argv) {
  UseScriptedKeys();
  benchmark::Initialize(&argc, argv);
  auto home = std::filesystem::current_path();
  auto dir = std::filesystem::temp_directory_path() / ("qbxbench" + std::to_string(::getpid()));
  std::filesystem::create_directory(dir);
  std::filesystem::current_path(dir);
  MakeMissFiles();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::current_path(home);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
