// Compress against the plain ways of rewriting a file of the same size.
//
// Builds a fragmented database close to 64,000 blocks (random keys put in
// random order, then about half of the entries deleted) and an SQLite
// database (page_size 512) of the same size in bytes, fragmented the same
// way (random rows, then about half deleted at random). Then, in interleaved
// rounds (the order turning each round), times `qbxtool compress` on a fresh
// copy, `cp` + fsync of each file, and sqlite3's VACUUM (on a fresh copy)
// and VACUUM INTO. Prints each one's median and min-max, as milliseconds
// and as a ratio to the median cp + fsync of the same file, with the peak
// memory (wait4) of the program that did the work.
//
//   bench_compress_bench [--dir DIR] [--runs N] [--blocks N] [--qbxtool PATH]
//
// DIR (default: a new directory under the current one) should be on a real
// disk, not a memory file system, or fsync measures nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bench_util.h"
#include "console/keyboard.h"
#include "platform/dos_drives.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/block_cache.h"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDefaultTargetBlocks = 64000;  // below 65,535: room for the index
constexpr int kDefaultRuns = 7;
constexpr std::size_t kKeyLength = 8;
constexpr std::size_t kMinValue = 20;
constexpr std::size_t kMaxValue = 120;
constexpr int kBlockCheckEvery = 512;
constexpr std::uint32_t kSeed = 20240601;

struct Options {
  fs::path dir;
  bool madeDir = false;  // the directory is the bench's own: removed at the end
  int runs = kDefaultRuns;
  std::uint32_t blocks = kDefaultTargetBlocks;
  fs::path qbxtool;
};

// Runs a program that must succeed, for building and preparing.
void MustRun(const std::vector<std::string>& argv) {
  const bench::Timing t = bench::Run(argv);
  if (t.status != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", argv[0].c_str(), t.status);
    std::exit(1);
  }
}

// A copy that is on the disk before the timing starts.
void DurableCopy(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  fs::copy_file(from, to);
  if (!bench::Fsync(to)) {
    std::fprintf(stderr, "cannot fsync %s\n", to.c_str());
    std::exit(1);
  }
}

std::uint16_t HighestOf(int fp) { return HighestBlock(CacheGetBlock(FileOf(fp), kRootBlock).data); }

// An SQLite file of `rows` random rows (keys of 8 bytes, values of 20 to 120)
// of which about half are then deleted at random; its size in bytes.
std::uintmax_t BuildSqlite(const fs::path& file, long rows) {
  fs::remove(file);
  MustRun({"sqlite3", file.string(),
           "PRAGMA page_size=512; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
           "CREATE TABLE entry(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;"
           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
               std::to_string(rows) +
               ") INSERT OR REPLACE INTO entry SELECT randomblob(8), randomblob(20 + abs(random()) % 101) FROM c;"
               "DELETE FROM entry WHERE random() % 2 = 0;"});
  return fs::file_size(file);
}

// The fragmented database, then the SQLite file of the same size: the row
// count is scaled by the size it gave until the two are within 0.5 %.
void BuildDatabases(const Options& o) {
  std::mt19937_64 rng(kSeed);
  UseScriptedKeys();  // a prompt here ends the program instead of waiting
  HbamInit();
  if (!DbCreate(1, "frag.db")) {
    std::fprintf(stderr, "cannot create %s/frag.db\n", o.dir.c_str());
    std::exit(1);
  }
  std::vector<std::string> keys;
  std::uniform_int_distribution<std::size_t> valueLength(kMinValue, kMaxValue);
  std::uniform_int_distribution<int> byte(0, 255);
  while (keys.size() % kBlockCheckEvery != 0 || HighestOf(1) < o.blocks) {
    std::string key(kKeyLength, '\0');
    for (char& c : key) c = static_cast<char>(byte(rng));
    std::string value(valueLength(rng), '\0');
    for (char& c : value) c = static_cast<char>(byte(rng));
    std::string path(1, static_cast<char>(kKeyLength));
    path += key;
    HbamPut(1, path, value);
    keys.push_back(path);
  }
  const std::uint16_t filled = HighestOf(1);
  std::size_t deleted = 0;
  std::bernoulli_distribution half(0.5);
  for (const std::string& path : keys) {
    if (!half(rng)) continue;
    HbamDelete(1, path);
    ++deleted;
  }
  ReleaseFilePointer(1);
  const std::uintmax_t target = fs::file_size(o.dir / "frag.db");
  std::printf("database: %zu entries put, %zu deleted, %u blocks, %ju bytes (%.1f MiB)\n", keys.size(), deleted,
              filled, target, target / double(1 << 20));

  long next = static_cast<long>(keys.size()), rows = 0;
  std::uintmax_t size = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    rows = next;
    size = BuildSqlite(o.dir / "frag.sqlite", rows);
    if (size >= target * 0.995 && size <= target * 1.005) break;
    next = static_cast<long>(double(rows) * double(target) / double(std::max<std::uintmax_t>(size, 1)));
  }
  std::printf("sqlite:   %ld rows put, about half deleted, %ju bytes (%.1f MiB, %+.2f%% of the database), page_size 512\n",
              rows, size, size / double(1 << 20), 100.0 * (double(size) - double(target)) / double(target));
}

Options ParseOptions(int argc, char** argv) {
  Options o;
  o.qbxtool = fs::absolute(fs::path(argv[0])).parent_path() / "qbxtool";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--dir" && v) o.dir = argv[++i];
    else if (a == "--runs" && v) o.runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--blocks" && v) o.blocks = static_cast<std::uint32_t>(std::clamp(std::atoi(argv[++i]), 16, 65000));
    else if (a == "--qbxtool" && v) o.qbxtool = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [--dir DIR] [--runs N] [--blocks N] [--qbxtool PATH]\n", argv[0]);
      std::exit(2);
    }
  }
  if (o.dir.empty()) {
    std::string pattern = (fs::current_path() / "compress-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    o.dir = pattern;
    o.madeDir = true;
  }
  o.dir = fs::absolute(o.dir);
  fs::create_directories(o.dir);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = ParseOptions(argc, argv);
  if (!fs::exists(o.qbxtool)) {
    std::fprintf(stderr, "qbxtool not found at %s (use --qbxtool)\n", o.qbxtool.c_str());
    return 1;
  }
  fs::current_path(o.dir);
  ResetDrives();
  std::printf("directory %s, %d interleaved rounds, %ld cores\n", o.dir.c_str(), o.runs, sysconf(_SC_NPROCESSORS_ONLN));
  // The databases are built in a child process: a spawned program's peak
  // memory starts from its parent's, so the timing process stays small.
  std::fflush(stdout);
  const pid_t builder = ::fork();
  if (builder == 0) {
    BuildDatabases(o);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  if (builder < 0 || ::waitpid(builder, &status, 0) != builder || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "building the databases failed\n");
    return 1;
  }

  const fs::path db = o.dir / "frag.db", sq = o.dir / "frag.sqlite";
  bench::Series compress{"qbxtool compress"}, cpDb{"cp + fsync (database)"}, vacuum{"VACUUM"},
      vacuumInto{"VACUUM INTO"}, cpSq{"cp + fsync (sqlite)"};
  std::uintmax_t packedSize = 0;
  constexpr int kSteps = 5;
  for (int run = 0; run < o.runs; ++run) {
    for (int k = 0; k < kSteps; ++k) {
      switch ((run + k) % kSteps) {
        case 0:
          DurableCopy(db, o.dir / "run.db");
          compress.Add(bench::Run({o.qbxtool.string(), "compress", "run.db"}));
          packedSize = fs::file_size(o.dir / "run.db");
          break;
        case 1:
          cpDb.Add(bench::CopyAndFsync(db, o.dir / "cps.db"));
          break;
        case 2:
          DurableCopy(sq, o.dir / "v.sqlite");
          vacuum.Add(bench::Run({"sqlite3", (o.dir / "v.sqlite").string(), "VACUUM"}));
          break;
        case 3:
          fs::remove(o.dir / "vi.sqlite");
          vacuumInto.Add(bench::Run({"sqlite3", sq.string(), "VACUUM INTO '" + (o.dir / "vi.sqlite").string() + "'"}));
          break;
        default:
          cpSq.Add(bench::CopyAndFsync(sq, o.dir / "cps.sqlite"));
      }
    }
  }
  std::printf("compressed: %.1f MiB (%ju blocks); sqlite after VACUUM: %.1f MiB\n\n", packedSize / double(1 << 20),
              packedSize / kBlockSize, fs::file_size(o.dir / "v.sqlite") / double(1 << 20));

  bench::PrintHeader();
  bench::PrintRow(compress, cpDb.Median());
  bench::PrintRow(cpDb, cpDb.Median());
  bench::PrintRow(vacuum, cpSq.Median());
  bench::PrintRow(vacuumInto, cpSq.Median());
  bench::PrintRow(cpSq, cpSq.Median());
  std::printf("(qbxtool compress against cp + fsync of the database, VACUUM and VACUUM INTO against that of the "
              "SQLite file)\n");
  std::printf("\nqbxtool compress / VACUUM: %.2f, / VACUUM INTO: %.2f\n", compress.Median() / vacuum.Median(),
              compress.Median() / vacuumInto.Median());
  const bool failed = compress.failures || cpDb.failures || vacuum.failures || vacuumInto.failures || cpSq.failures;

  for (const char* f : {"run.db", "cps.db", "v.sqlite", "vi.sqlite", "cps.sqlite"}) fs::remove(o.dir / f);
  if (o.madeDir) {
    fs::current_path(o.dir.parent_path());
    fs::remove_all(o.dir);
  }
  if (failed) std::printf("some rounds failed: their times are not what they claim to measure\n");
  return failed ? 1 : 0;
}
