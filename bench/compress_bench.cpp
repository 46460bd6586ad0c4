// Compress against the plain ways of rewriting a file of the same size.
//
// Builds a fragmented database close to the format's limit of 65,535 blocks
// (random keys put in random order, then about half of the entries deleted)
// and an SQLite database (page_size 512) holding the same entries, one row
// per entry, after the same deletions. Then times, as medians of several
// runs: `qbxtool compress` on a fresh copy, `cp` of the file, `cp` + `sync`
// of the copy, and sqlite3's VACUUM and VACUUM INTO. Prints each median, its
// ratio to cp + sync and the peak memory of the program that did the work.
//
//   bench_compress_bench [--dir DIR] [--runs N] [--blocks N] [--qbxtool PATH]
//
// DIR (default: a new directory under the current one) should be on a real
// disk, not a memory file system, or sync measures nothing.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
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

#include "console/keyboard.h"
#include "platform/dos_drives.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/block_cache.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kDefaultTargetBlocks = 64000;  // below 65,535: room for the index
constexpr int kDefaultRuns = 5;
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

struct Timing {
  double seconds = 0;
  long maxRssKb = 0;
};

// Runs a program and waits for it; its wall time and peak memory.
Timing RunProgram(const std::vector<std::string>& argv, bool quiet = true) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", args[0]);
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed (status %d)\n", args[0], status);
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

// A copy that is on the disk before the timing starts.
void DurableCopy(const fs::path& from, const fs::path& to) {
  fs::remove(to);
  fs::copy_file(from, to);
  const int fd = ::open(to.c_str(), O_RDONLY);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::uint16_t HighestOf(int fp) { return HighestBlock(CacheGetBlock(FileOf(fp), kRootBlock).data); }

// The fragmented database and the SQL that builds the same rows.
void BuildDatabases(const Options& o) {
  std::mt19937_64 rng(kSeed);
  std::ofstream sql(o.dir / "frag.sql");
  sql << "PRAGMA page_size=512;\nPRAGMA journal_mode=OFF;\nPRAGMA synchronous=OFF;\n"
         "CREATE TABLE entry(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;\nBEGIN;\n";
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
    sql << "INSERT OR REPLACE INTO entry VALUES(X'" << Hex(key) << "',X'" << Hex(value) << "');\n";
  }
  const std::uint16_t filled = HighestOf(1);
  std::size_t deleted = 0;
  std::bernoulli_distribution half(0.5);
  for (const std::string& path : keys) {
    if (!half(rng)) continue;
    HbamDelete(1, path);
    sql << "DELETE FROM entry WHERE k=X'" << Hex(path.substr(1)) << "';\n";
    ++deleted;
  }
  ReleaseFilePointer(1);
  sql << "COMMIT;\n";
  sql.close();
  std::printf("database: %zu entries put, %zu deleted, %u blocks (%.1f MiB)\n", keys.size(), deleted,
              filled, filled * double(kBlockSize) / (1 << 20));

  fs::remove(o.dir / "frag.sqlite");
  RunProgram({"sh", "-c", "sqlite3 '" + (o.dir / "frag.sqlite").string() + "' < '" +
                              (o.dir / "frag.sql").string() + "'"});
  fs::remove(o.dir / "frag.sql");
  std::printf("sqlite:   %.1f MiB, page_size 512\n", fs::file_size(o.dir / "frag.sqlite") / double(1 << 20));
}

struct Measure {
  const char* name = "";
  std::vector<double> seconds{};
  long maxRssKb = 0;
  void Add(const Timing& t) {
    seconds.push_back(t.seconds);
    maxRssKb = std::max(maxRssKb, t.maxRssKb);
  }
  double Median() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[s.size() / 2];
  }
};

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
  std::printf("directory %s, %d runs, %ld cores\n", o.dir.c_str(), o.runs, sysconf(_SC_NPROCESSORS_ONLN));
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
  Measure compress{"qbxtool compress"}, cp{"cp"}, cpSync{"cp + sync"}, vacuum{"VACUUM"}, vacuumInto{"VACUUM INTO"};
  std::uintmax_t packedSize = 0;
  for (int run = 0; run < o.runs; ++run) {
    DurableCopy(db, o.dir / "run.db");
    compress.Add(RunProgram({o.qbxtool.string(), "compress", "run.db"}));
    packedSize = fs::file_size(o.dir / "run.db");

    fs::remove(o.dir / "cp.db");
    cp.Add(RunProgram({"cp", db.string(), (o.dir / "cp.db").string()}));

    fs::remove(o.dir / "cps.db");
    Timing a = RunProgram({"cp", db.string(), (o.dir / "cps.db").string()});
    Timing b = RunProgram({"sync", (o.dir / "cps.db").string()});
    cpSync.Add({a.seconds + b.seconds, std::max(a.maxRssKb, b.maxRssKb)});

    DurableCopy(sq, o.dir / "v.sqlite");
    vacuum.Add(RunProgram({"sqlite3", (o.dir / "v.sqlite").string(), "VACUUM"}));

    fs::remove(o.dir / "vi.sqlite");
    vacuumInto.Add(RunProgram({"sqlite3", sq.string(), "VACUUM INTO '" + (o.dir / "vi.sqlite").string() + "'"}));
  }
  std::printf("compressed: %.1f MiB (%ju blocks); sqlite after VACUUM: %.1f MiB\n\n", packedSize / double(1 << 20),
              packedSize / kBlockSize, fs::file_size(o.dir / "v.sqlite") / double(1 << 20));

  const double floor = cpSync.Median();
  std::printf("%-18s %12s %14s %14s\n", "", "median ms", "x cp + sync", "peak MiB");
  for (const Measure* m : {&compress, &cp, &cpSync, &vacuum, &vacuumInto})
    std::printf("%-18s %12.1f %14.2f %14.1f\n", m->name, m->Median() * 1000, floor > 0 ? m->Median() / floor : 0,
                m->maxRssKb / 1024.0);
  std::printf("\nqbxtool compress / VACUUM: %.2f, / VACUUM INTO: %.2f\n", compress.Median() / vacuum.Median(),
              compress.Median() / vacuumInto.Median());

  for (const char* f : {"run.db", "cp.db", "cps.db", "v.sqlite", "vi.sqlite"}) fs::remove(o.dir / f);
  if (o.madeDir) {
    fs::current_path(o.dir.parent_path());
    fs::remove_all(o.dir);
  }
  return 0;
}
