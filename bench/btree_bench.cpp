// The B-tree under load: 200,000 entries put into a new file in ascending
// key order and in random order, then random lookups.
//
// For each order it prints the time per put, the bytes of existing entries
// shifted or moved by splits per put (appends in key order only move the
// end bytes of the groups that close after them), the leaf fill factor and
// the blocks per level; then the time per lookup with a warm cache, and for
// a sample of lookups with a cold cache the number of distinct blocks each
// one read against the number of levels (one block per level, plus at most
// one sibling where the path equals a separator).
//
//   bench_btree_bench [--entries N] [--lookups N] [--dir DIR]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "console/keyboard.h"
#include "platform/dos_drives.h"
#include "base/errors.h"
#include "storage/block_file.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/btree.h"
#include "storage/block_cache.h"
#include "storage/verify.h"

namespace {

constexpr int kDb = 1;
constexpr std::size_t kValueLength = 12;
constexpr std::size_t kColdSample = 2000;

using Clock = std::chrono::steady_clock;

// A 6-byte key that sorts as the number i.
std::string KeyPath(std::uint32_t i) {
  std::string p(1, '\x06');
  p.append("k");
  for (int shift = 24; shift >= 0; shift -= 8) p.push_back(static_cast<char>((i >> shift) & 0xFF));
  p.push_back('!');
  return p;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void RunOrder(const char* name, std::vector<std::uint32_t> order, std::size_t lookups) {
  HbamInit();
  ResetHbsubs();
  const std::string file = std::string(name) + ".db";
  if (!DbCreate(kDb, file)) {
    std::fprintf(stderr, "cannot create %s\n", file.c_str());
    std::exit(1);
  }
  const std::string value(kValueLength, 'v');
  const auto t0 = Clock::now();
  for (std::uint32_t i : order) HbamPut(kDb, KeyPath(i), value);
  const auto t1 = Clock::now();
  HbamFlush();
  const VerifyResult r = VerifyDatabase(file);
  const std::size_t n = order.size();
  std::printf("%s order, %zu entries\n", name, n);
  std::printf("  put:            %.2f us per entry\n", Seconds(t1 - t0) * 1e6 / double(n));
  std::printf("  bytes shifted:  %.2f per put   moved by splits: %.2f per put\n",
              double(Hbsubs().bytesShifted) / double(n), double(Hbsubs().bytesSplit) / double(n));
  std::printf("  file checked:   %s\n", r.ok() ? "sound" : r.problems.front().c_str());
  if (!r.blocksPerLevel.empty()) {
    const double fill = double(r.leafBytes) / (double(r.blocksPerLevel[0]) * kEntrySpace);
    std::printf("  leaf fill:      %.1f%%\n  blocks per level (leaves first):", fill * 100);
    for (std::uint32_t b : r.blocksPerLevel) std::printf(" %u", b);
    std::printf("\n");
  }

  // Warm lookups in random order.
  std::mt19937 rng(99);
  std::vector<std::uint32_t> probe(lookups);
  for (auto& k : probe) k = static_cast<std::uint32_t>(rng() % n);
  LString got = MakeLString(255);
  std::size_t missing = 0;
  const auto t2 = Clock::now();
  for (std::uint32_t k : probe) missing += HbamGet(kDb, KeyPath(k), 255, got) ? 0 : 1;
  const auto t3 = Clock::now();
  std::printf("  lookup (warm):  %.2f us each, %zu not found\n", Seconds(t3 - t2) * 1e6 / double(lookups), missing);

  // Cold lookups: every block read once from the file, so the reads are the
  // distinct blocks the search touched.
  const std::size_t levels = r.blocksPerLevel.size();
  std::map<long, std::size_t> extra;  // blocks read beyond one per level -> count
  for (std::size_t i = 0; i < kColdSample && i < probe.size(); ++i) {
    CacheForgetFile(FileOf(kDb));
    const std::uint64_t before = BlockFileStats().blockReads;
    HbamGet(kDb, KeyPath(probe[i]), 255, got);
    ++extra[long(BlockFileStats().blockReads - before) - long(levels)];
  }
  std::printf("  cold lookups:   blocks read beyond one per level:");
  for (auto [e, c] : extra) std::printf("  %+ld: %zu", e, c);
  std::printf("\n\n");
  ReleaseFilePointer(kDb);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 200000, lookups = 200000;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--entries") entries = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--lookups") lookups = std::strtoul(argv[i + 1], nullptr, 10);
    else if (a == "--dir") dir = argv[i + 1];
  }
  if (dir.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "btreebenchXXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    dir = pattern;
  }
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  ResetDrives();
  UseScriptedKeys();  // a report that waits for a key ends the run

  std::vector<std::uint32_t> order(entries);
  for (std::uint32_t i = 0; i < entries; ++i) order[i] = i;
  try {
    RunOrder("ascending", order, lookups);
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    RunOrder("random", order, lookups);
  } catch (const ProgramEnd&) {
    std::fprintf(stderr, "the run ended with a report\n");
    return 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
