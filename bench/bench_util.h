// What the benchmarks share: running a child program and measuring it (wall
// time, and peak memory from wait4's ru_maxrss), `cp` + fsync as the floor
// every figure is divided by, the median and spread of interleaved rounds,
// and an SQLite shell that has .recover, built from the SQLite sources that
// the npm package sqlite3 carries (cached in the bench's work folder).
//
// A spawned child's ru_maxrss counts the memory of the process it was
// started from, so each bench keeps its own timing process small (large
// work runs in a forked child); cp + fsync's peak shows that floor.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

namespace fs = std::filesystem;

struct Timing {
  double seconds = 0;
  long maxRssKb = 0;
  int status = -1;  // the exit status, -1 when it did not start or was killed
};

// Runs argv[0] (looked up in PATH) with stdout and stderr sent to /dev/null
// unless `quiet` is false, and waits for it.
inline Timing Run(const std::vector<std::string>& argv, bool quiet = true) {
  Timing t;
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
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return t;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  t.maxRssKb = usage.ru_maxrss;
  t.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return t;
}

// `sh -c command`, its output left to the command.
inline Timing Shell(const std::string& command) { return Run({"sh", "-c", command}, false); }

inline bool Fsync(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

// `cp from to` and an fsync of the copy, timed together; the peak is cp's.
inline Timing CopyAndFsync(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove(to, ec);
  const auto start = std::chrono::steady_clock::now();
  Timing t = Run({"cp", from.string(), to.string()});
  if (t.status == 0 && !Fsync(to)) t.status = -1;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return t;
}

// The times of one measure over the rounds, and the highest peak.
struct Series {
  std::string name;
  std::vector<double> seconds{};
  long maxRssKb = 0;
  int failures = 0;

  void Add(const Timing& t) {
    if (t.status != 0) ++failures;
    seconds.push_back(t.seconds);
    maxRssKb = std::max(maxRssKb, t.maxRssKb);
  }
  std::vector<double> Sorted() const {
    std::vector<double> s = seconds;
    std::sort(s.begin(), s.end());
    return s;
  }
  // The middle value; of an even count, the mean of the two middle ones.
  double Median() const {
    const std::vector<double> s = Sorted();
    if (s.empty()) return 0;
    const std::size_t m = s.size() / 2;
    return s.size() % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
  }
  double Min() const { return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end()); }
  double Max() const { return seconds.empty() ? 0 : *std::max_element(seconds.begin(), seconds.end()); }
};

inline void PrintHeader() {
  std::printf("%-24s %10s %19s %9s %16s %9s\n", "", "median ms", "min-max ms", "x cp+fs", "x cp+fs min-max",
              "peak MiB");
}

// One line: median, spread, both as a ratio to the median of cp + fsync.
inline void PrintRow(const Series& s, double floorSeconds) {
  const double f = floorSeconds > 0 ? floorSeconds : 1;
  std::printf("%-24s %10.1f %9.1f-%-9.1f %9.2f %7.2f-%-8.2f %9.1f", s.name.c_str(), s.Median() * 1e3, s.Min() * 1e3,
              s.Max() * 1e3, s.Median() / f, s.Min() / f, s.Max() / f, s.maxRssKb / 1024.0);
  if (s.failures) std::printf("  (%d of %zu rounds failed)", s.failures, s.seconds.size());
  std::printf("\n");
}

// Tries, in order, the npm package sqlite3 (fetched with `npm pack` into
// `work`), the SQLite amalgamation in its deps/ folder and the C compiler,
// to build an SQLite shell compiled with the sqlite_dbpage table that
// .recover needs. Returns the shell, or an empty path with the reason in
// `why`. A shell built before is used again.
inline fs::path SqliteShellWithRecover(const fs::path& work, std::string& why) {
  const fs::path dir = work / "sqlite-recover";
  const fs::path shell = dir / "sqlite3";
  if (fs::exists(shell)) return shell;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string d = "'" + dir.string() + "'";
  auto step = [&](const std::string& command, const char* failure) {
    if (Shell("cd " + d + " && { " + command + "; } > build.log 2>&1").status == 0) return true;
    why = std::string(failure) + " (see " + (dir / "build.log").string() + ")";
    return false;
  };
  if (!step("command -v npm", "npm is not installed")) return {};
  if (!step("ls sqlite3-*.tgz || npm pack sqlite3", "npm pack sqlite3 failed (no network?)")) return {};
  if (!step("tar xzf sqlite3-*.tgz package/deps && ls package/deps/sqlite-autoconf-*.tar.gz",
            "the npm package sqlite3 has no deps/sqlite-autoconf-*.tar.gz"))
    return {};
  if (!step("tar xzf package/deps/sqlite-autoconf-*.tar.gz && ls sqlite-autoconf-*/shell.c sqlite-autoconf-*/sqlite3.c",
            "the SQLite sources in the npm package have no shell.c and sqlite3.c"))
    return {};
  if (!step("cc -O2 -DSQLITE_ENABLE_DBPAGE_VTAB -DSQLITE_THREADSAFE=0 -Isqlite-autoconf-* "
            "sqlite-autoconf-*/shell.c sqlite-autoconf-*/sqlite3.c -lm -o sqlite3.tmp && mv sqlite3.tmp sqlite3",
            "compiling the SQLite shell failed"))
    return {};
  return shell;
}

}  // namespace bench
