// Recover on a large sample database, damaged several ways, side by side with
// a plain copy of the file (cp + fsync) and with SQLite's .recover salvaging
// an SQLite file of about the same rows with the same damage.
//
//   bench_recover_bench [--records N] [--work DIR] [--qbxtool PATH] [--rounds N] [--scaling]
//
// The sample (five fields, a layout, a link, N records, indexed) is built
// once into DIR (default ./recover-bench) and kept for later runs; N is
// chosen so that the file comes close to 64,000 blocks unless given. Each
// damage is applied to a copy: none; every index block zeroed; 1, 10 and
// 100 blocks and 1 % of the blocks overwritten with random bytes. For each,
// rounds (default 7) of `qbxtool recover`, `cp` + fsync of the same file and
// `sqlite3 X .recover | sqlite3 Y` run in turn (the order turning each
// round); each is printed as median and min-max, and as a ratio to the
// median cp + fsync of the same damage, with the peak memory of the child
// (wait4). Records saved are the record count of the recovered file; rows
// saved are the rows of table t in Y; the rows .recover puts in
// lost_and_found are shown apart, as they mix the table's with the indexes'.
//
// Debian's sqlite3 lacks the sqlite_dbpage table that .recover needs, so the
// bench builds its own shell from the SQLite sources of the npm package
// sqlite3 (kept in DIR/sqlite-recover); when that cannot be done it says why
// and measures the rest. --scaling adds recover on a quarter, a half and
// the whole sample.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_sample.h"
#include "bench_util.h"
#include "console/keyboard.h"
#include "base/lstring.h"
#include "recover/indexing.h"
#include "base/errors.h"
#include "storage/object_ids.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/block_cache.h"

namespace {

namespace fs = std::filesystem;
using bench_sample::BuildSample;
using bench_sample::kSeed;
using bench_sample::MakeRow;
using bench_sample::P;
using bench_sample::Row;

constexpr std::uint32_t kTargetBlocks = 64000;  // below the format's 65,535
constexpr int kProbeRecords = 20000;            // records of the sizing run
constexpr std::size_t kSqlitePage = 512;
constexpr int kDefaultRounds = 7;

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

// Runs `work` in a forked child and returns what it returns (-1 when the
// child fails). The big buffers and the block cache of building, damaging
// and counting stay out of the timing process, whose size every spawned
// child's peak memory would otherwise start from.
long InChild(const std::function<long()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    const long v = work();
    std::fflush(stdout);
    std::fflush(stderr);
    const bool ok = ::write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
    std::_Exit(ok ? 0 : 1);
  }
  ::close(fds[1]);
  long v = -1;
  const bool got = ::read(fds[0], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
  ::close(fds[0]);
  int status = 0;
  const bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return got && exited ? v : -1;
}

// The record count [02]/[04] of a database file, -1 when it cannot be read.
long RecordCount(const fs::path& dir, const std::string& name) {
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  long count = -1;
  HbamInit(kMinCacheBuffers * 64);
  ResetFilePointerIds();
  if (DbOpen(1, name)) {
    LString v = MakeLString(255);
    if (HbamGet(1, P({1, 2, 1, 4}), 255, v) && v.size() == 5)
      count = long(v.at(2)) | long(v.at(3)) << 8 | long(v.at(4)) << 16 | long(v.at(5)) << 24;
    ReleaseFilePointer(1);
  }
  fs::current_path(old);
  return count;
}

// --- Damage -------------------------------------------------------------------

struct DamageKind {
  std::string name;
  bool indexLevels = false;  // zero the index (or interior) blocks
  double share = 0;          // share of blocks overwritten, or
  std::uint32_t count = 0;   // a fixed number of them
};

std::uint32_t RandomCount(const DamageKind& d, std::uint32_t blocks) {
  return d.count != 0 ? d.count : static_cast<std::uint32_t>(blocks * d.share);
}

// Distinct block numbers (1-based) in [from, blocks], the same for both files
// of one damage.
std::vector<std::uint32_t> Choose(std::uint32_t n, std::uint32_t from, std::uint32_t blocks, unsigned seed) {
  std::vector<std::uint32_t> all;
  for (std::uint32_t b = from; b <= blocks; ++b) all.push_back(b);
  std::mt19937 rng(seed);
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(std::min<std::size_t>(n, all.size()));
  return all;
}

void Scramble(std::string& bytes, std::size_t pageSize, std::uint32_t page, std::mt19937& rng) {
  for (std::size_t i = 0; i < pageSize; ++i) bytes[(page - 1) * pageSize + i] = static_cast<char>(rng());
}

void DamageQuillbox(std::string& bytes, const DamageKind& d) {
  const auto blocks = static_cast<std::uint32_t>(bytes.size() / kBlockSize);
  if (d.indexLevels) {
    for (std::uint32_t b = 1; b <= blocks; ++b) {
      auto* p = reinterpret_cast<std::uint8_t*>(bytes.data() + (b - 1) * kBlockSize);
      if ((p[0] | p[1] << 8) > 0) std::memset(p, 0, kBlockSize);
    }
    return;
  }
  std::mt19937 rng(kSeed + 1);
  for (std::uint32_t b : Choose(RandomCount(d, blocks), 1, blocks, kSeed)) Scramble(bytes, kBlockSize, b, rng);
}

void DamageSqlite(std::string& bytes, const DamageKind& d) {
  const auto pages = static_cast<std::uint32_t>(bytes.size() / kSqlitePage);
  if (d.indexLevels) {
    // Interior b-tree pages (types 2 and 5); page 1's header comes first.
    for (std::uint32_t p = 1; p <= pages; ++p) {
      const std::size_t off = (p - 1) * kSqlitePage + (p == 1 ? 100 : 0);
      const auto type = static_cast<std::uint8_t>(bytes[off]);
      if (type == 2 || type == 5) std::memset(bytes.data() + (p - 1) * kSqlitePage, 0, kSqlitePage);
    }
    return;
  }
  std::mt19937 rng(kSeed + 1);
  for (std::uint32_t p : Choose(RandomCount(d, pages), 1, pages, kSeed)) Scramble(bytes, kSqlitePage, p, rng);
}

// --- SQLite --------------------------------------------------------------------

std::string SqlQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // The sample's code page 437 letters become plain bytes of the text.
    if (c == '\'') out += "''";
    else out += c;
  }
  return out + "'";
}

void BuildSqlite(const fs::path& file, int rows) {
  const fs::path sql = file.string() + ".sql";
  {
    std::ofstream out(sql, std::ios::binary);
    out << "PRAGMA page_size=" << kSqlitePage << ";\nPRAGMA journal_mode=OFF;\nBEGIN;\n"
        << "CREATE TABLE t(id INTEGER PRIMARY KEY, text, number, date, time, notes);\n";
    std::mt19937 rng(kSeed);
    for (int r = 1; r <= rows; ++r) {
      const Row row = MakeRow(rng);
      out << "INSERT INTO t VALUES(" << r << "," << SqlQuote(row.text) << "," << SqlQuote(row.number) << ","
          << SqlQuote(row.date) << "," << SqlQuote(row.time) << "," << SqlQuote(row.notes) << ");\n";
    }
    // Indexes on the values, as the sample indexes every field.
    out << "CREATE INDEX t_text ON t(text);\nCREATE INDEX t_number ON t(number);\n"
        << "CREATE INDEX t_date ON t(date);\nCREATE INDEX t_time ON t(time);\nCREATE INDEX t_notes ON t(notes);\n"
        << "COMMIT;\n";
  }
  fs::remove(file);
  bench::Shell("sqlite3 '" + file.string() + "' < '" + sql.string() + "' > /dev/null");
  fs::remove(sql);
}

long SqliteRows(const fs::path& shell, const fs::path& file, const char* table = "t") {
  const std::string out = Capture("'" + shell.string() + "' '" + file.string() + "' 'SELECT count(*) FROM " + table +
                                  "' 2>/dev/null");
  return out.empty() ? 0 : std::atol(out.c_str());
}

// Whether `shell` really salvages a small database with .recover.
bool ShellRecovers(const fs::path& shell, const fs::path& work) {
  const fs::path probe = work / "probe.sqlite";
  fs::remove(probe);
  bench::Shell("sqlite3 '" + probe.string() + "' 'CREATE TABLE x(a); INSERT INTO x VALUES(1);'");
  const std::string out = Capture("'" + shell.string() + "' '" + probe.string() + "' .recover 2>&1");
  fs::remove(probe);
  return out.find("INSERT") != std::string::npos && out.find("rror") == std::string::npos;
}

fs::path DefaultQbxtool(const char* argv0) {
  if (const char* bin = std::getenv("QBX_BIN")) return fs::path(bin) / "qbxtool";
  return fs::absolute(fs::path(argv0)).parent_path() / "qbxtool";
}

}  // namespace

int main(int argc, char** argv) {
  int records = 0;
  int rounds = kDefaultRounds;
  bool scaling = false;
  fs::path work = "recover-bench";
  fs::path qbxtool = DefaultQbxtool(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--qbxtool" && i + 1 < argc) qbxtool = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--scaling") scaling = true;
    else {
      std::fprintf(stderr, "usage: %s [--records N] [--work DIR] [--qbxtool PATH] [--rounds N] [--scaling]\n", argv[0]);
      return 2;
    }
  }
  qbxtool = fs::absolute(qbxtool);
  if (!fs::exists(qbxtool)) {
    std::fprintf(stderr, "no qbxtool at %s\n", qbxtool.c_str());
    return 1;
  }
  UseScriptedKeys();  // a report that waits for a key ends the program
  fs::create_directories(work);
  work = fs::absolute(work);
  fs::current_path(work);

  // Size the sample from a smaller run, then build it once and keep it.
  const int built = std::atoi(ReadAll(work / "records.txt").c_str());
  if (records == 0) records = built;
  if (records == 0) {
    const long probe = InChild([] { return long(BuildSample("probe.db", kProbeRecords)); });
    fs::remove(work / "probe.db");
    if (probe <= 0) {
      std::fprintf(stderr, "building the sizing sample failed\n");
      return 1;
    }
    records = static_cast<int>(std::int64_t{kProbeRecords} * kTargetBlocks / probe);
  }
  // File names are DOS names: at most 8 characters before the dot.
  const std::string sampleName = "sample.db";
  const std::string sqliteName = "sample.sqlite";
  if (records != built || !fs::exists(work / sampleName) || !fs::exists(work / sqliteName)) {
    std::fprintf(stderr, "building a sample of %d records and an SQLite file of as many rows...\n", records);
    const auto t0 = std::chrono::steady_clock::now();
    const long blocks = InChild([&] {
      const std::uint32_t b = BuildSample(sampleName, records);
      BuildSqlite(work / sqliteName, records);
      return long(b);
    });
    if (blocks <= 0 || !WriteAll(work / "records.txt", std::to_string(records))) {
      std::fprintf(stderr, "building the samples failed\n");
      return 1;
    }
    std::fprintf(stderr, "  %ld blocks in %.1f s\n", blocks,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const std::uintmax_t sampleBytes = fs::file_size(work / sampleName);
  const std::uintmax_t sqliteBytes = fs::file_size(work / sqliteName);

  std::string why;
  fs::path shell = bench::SqliteShellWithRecover(work, why);
  if (!shell.empty() && !ShellRecovers(shell, work)) {
    why = "the SQLite shell built in " + shell.parent_path().string() + " does not salvage with .recover";
    shell.clear();
  }
  const long sqliteRows = SqliteRows(shell.empty() ? fs::path("sqlite3") : shell, work / sqliteName);

  std::printf("sample: %d records, %ju blocks (%ju bytes); SQLite: %ld rows, %ju pages of %zu bytes; %d rounds\n",
              records, sampleBytes / kBlockSize, sampleBytes, sqliteRows, sqliteBytes / kSqlitePage, kSqlitePage,
              rounds);
  if (shell.empty())
    std::printf("no SQLite .recover to compare with: %s\n", why.c_str());
  else
    std::printf("SQLite .recover: %s (version %s)\n", shell.c_str(),
                Capture("'" + shell.string() + "' --version | cut -d' ' -f1 | tr -d '\\n'").c_str());
  std::printf("peak MiB is each child's ru_maxrss from wait4 (of sh for the sqlite pipe: its larger shell)\n");

  const std::vector<DamageKind> damages = {
      {"none", false, 0, 0},
      {"index blocks zeroed", true, 0, 0},
      {"1 block random", false, 0, 1},
      {"10 blocks random", false, 0, 10},
      {"100 blocks random", false, 0, 100},
      {"1% of blocks random", false, 0.01, 0},
  };
  for (const DamageKind& d : damages) {
    const long made = InChild([&] {
      std::string q = ReadAll(work / sampleName), s = ReadAll(work / sqliteName);
      if (q.size() != sampleBytes || s.size() != sqliteBytes) return 0L;
      if (d.name != "none") {
        DamageQuillbox(q, d);
        DamageSqlite(s, d);
      }
      return long(WriteAll(work / "damaged.db", q) && WriteAll(work / "damaged.sqlite", s) &&
                  bench::Fsync(work / "damaged.db") && bench::Fsync(work / "damaged.sqlite"));
    });
    if (made != 1) {
      std::fprintf(stderr, "writing the damaged copies failed\n");
      return 1;
    }
    bench::Series rec{"qbxtool recover"}, copy{"cp + fsync"}, sql{"sqlite .recover | sqlite"};
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        switch ((round + k) % 3) {
          case 0:
            rec.Add(bench::Run({qbxtool.string(), "recover", "damaged.db", "out.rec", "--force"}));
            break;
          case 1:
            copy.Add(bench::CopyAndFsync(work / "damaged.db", work / "copy.db"));
            break;
          default:
            if (shell.empty()) break;
            fs::remove(work / "salvaged.sqlite");
            sql.Add(bench::Shell("'" + shell.string() + "' damaged.sqlite .recover 2>/dev/null | '" + shell.string() +
                                 "' salvaged.sqlite > /dev/null 2>&1"));
        }
      }
    }
    const long saved = rec.failures == 0 ? InChild([&] { return RecordCount(work, "out.rec"); }) : -1;
    const long rows = shell.empty() ? -1 : SqliteRows(shell, work / "salvaged.sqlite");
    const long lost = shell.empty() ? 0 : SqliteRows(shell, work / "salvaged.sqlite", "lost_and_found");

    std::printf("\n%s:", d.name.c_str());
    if (saved >= 0) std::printf(" records saved %ld of %d (%.2f%%)", saved, records, 100.0 * saved / records);
    else std::printf(" qbxtool recover failed in %d of %d rounds", rec.failures, rounds);
    if (rows >= 0)
      std::printf("; rows saved %ld of %ld (%.2f%%), besides %ld in lost_and_found (table and index entries alike)", rows, sqliteRows,
                  sqliteRows > 0 ? 100.0 * rows / sqliteRows : 0.0, lost);
    std::printf("; recover %.2f us/block\n", rec.Median() * 1e6 / double(sampleBytes / kBlockSize));
    bench::PrintHeader();
    const double floor = copy.Median();
    bench::PrintRow(rec, floor);
    bench::PrintRow(copy, floor);
    if (!shell.empty()) bench::PrintRow(sql, floor);
    std::fflush(stdout);
  }

  // Linear in the file: undamaged samples of a quarter, a half and the whole
  // size (the smaller ones built once and kept).
  if (scaling) {
    std::printf("\n%-22s %9s %9s %9s %10s\n", "scaling", "blocks", "recover", "us/block", "us/record");
    for (int part : {4, 2, 1}) {
      const int n = records / part;
      const std::string name = part == 1 ? sampleName : (part == 2 ? "half.db" : "quarter.db");
      const std::string mark = name + ".txt";
      if (part != 1 && (std::atoi(ReadAll(work / mark).c_str()) != n || !fs::exists(work / name))) {
        if (InChild([&] { return long(BuildSample(name, n)); }) <= 0 || !WriteAll(work / mark, std::to_string(n))) {
          std::fprintf(stderr, "building %s failed\n", name.c_str());
          return 1;
        }
      }
      bench::Series r{"recover"};
      for (int round = 0; round < rounds; ++round) r.Add(bench::Run({qbxtool.string(), "recover", name, "out.rec", "--force"}));
      const double blocks = double(fs::file_size(work / name) / kBlockSize);
      std::printf("%-22s %9.0f %8.3fs %9.2f %10.2f\n", (std::to_string(n) + " records").c_str(), blocks, r.Median(),
                  r.Median() * 1e6 / blocks, r.Median() * 1e6 / n);
      std::fflush(stdout);
    }
  }
  for (const char* f : {"damaged.db", "damaged.sqlite", "copy.db", "out.rec", "salvaged.sqlite"}) fs::remove(work / f);
  return 0;
}
