// The last phases of Recover, each on its own, on the bench-sized sample:
// the four repair phases, the gathering of the field indexes
// (CollectFieldIndexes: the walk over the records, the making of the keys,
// the sort and any spilled runs) and their giving out in key order
// (EmitFieldIndexes into a sink that only counts), beside IndexRecords, the
// indexing in place they replace, and cp + fsync of the same file.
//
//   bench_indexing_bench [--records N] [--work DIR] [--rounds N] [--limit BYTES]... [--no-index-records]
//                        [--check FILE] [--threads N] [--segment BYTES]
//
// The sample is the one bench_recover_bench builds (five fields, a layout, a
// link, N records, default 209,013, indexed), made once into DIR (default
// ./indexing-bench) and kept. Each round runs in a forked child on a fresh
// copy: the repair phases (after the index group [01] and the root entries
// Recover drops are deleted, as Recover's output has none of them), then
// the gathering and the giving out, once per memory limit asked for (the
// default: the one Recover chooses for the file's size, and 4 MiB). The
// record list is read into the block cache before the repair, as Recover's
// output is there when its repair begins; the figures are medians over the
// rounds. Give one limit per run for its peak: memory a limit before gave
// back to the allocator is used again without raising the peak. --check
// writes what the first round gives out with the first limit to FILE as
// `qbxtool dump --format=jsonl` lists the members of [01], for comparing
// with the dump of the sample (that round's figures include the writing). Peak memory is the child's resident
// peak above what it held before the measure (VmHWM, reset before each).
// --threads and --segment set the gathering's division of work
// (IndexingSettings; 0 or left out: chosen by the gathering).
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/lstring.h"
#include "bench_sample.h"
#include "bench_util.h"
#include "recover/indexing.h"
#include "recover/repair.h"
#include "storage/block_cache.h"
#include "storage/file_pointers.h"
#include "storage/format.h"
#include "storage/pointer_ops.h"

namespace {

namespace fs = std::filesystem;
using bench_sample::BuildSample;
using bench_sample::P;

constexpr int kDefaultRecords = 209013;
constexpr int kDefaultRounds = 5;

// --- Measuring in a child ------------------------------------------------------

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The resident set now and at its peak since the last ResetPeak, in KiB.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}
void ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
}

// Figures of one round, written by the child into a pipe as plain doubles.
enum Figure : std::size_t {
  kRecords, kLayouts, kFields, kLinks, kIndexRecords,  // seconds
  kFirstLimit                                        // then per limit: collect, emit, peak KiB, runs, triples, entries
};
constexpr std::size_t kPerLimit = 6;

struct CountingSink {
  std::uint64_t openers = 0, plains = 0, closers = 0, keyBytes = 0;
  static void Opener(void* c, std::string_view key) {
    auto& s = *static_cast<CountingSink*>(c);
    ++s.openers;
    s.keyBytes += key.size();
  }
  static void Plain(void* c, std::string_view key, std::string_view) {
    auto& s = *static_cast<CountingSink*>(c);
    ++s.plains;
    s.keyBytes += key.size();
  }
  static void Closer(void* c) { ++static_cast<CountingSink*>(c)->closers; }
  EntrySink Sink() { return EntrySink{&Opener, &Plain, &Closer, this}; }
};

// The members of [01] as `qbxtool dump --format=jsonl` lists them, for a
// comparison with the dump of the sample, which IndexRecords indexed.
struct JsonlSink {
  std::FILE* out = nullptr;
  std::vector<std::string> path{"01"};
  static std::string Hex(std::string_view bytes) {
    static const char* kDigits = "0123456789abcdef";
    std::string h;
    for (unsigned char c : bytes) {
      h += kDigits[c >> 4];
      h += kDigits[c & 15];
    }
    return h;
  }
  void Line(std::string_view key, const char* kind) {
    std::string line = "{\"path\":[";
    for (const std::string& p : path) line += "\"" + p + "\",";
    line += "\"" + Hex(key) + "\"],\"kind\":\"" + kind + "\"";
    if (std::strcmp(kind, "entry") == 0) line += ",\"value\":\"\"";
    line += "}\n";
    std::fputs(line.c_str(), out);
  }
  static void Opener(void* c, std::string_view key) {
    auto& s = *static_cast<JsonlSink*>(c);
    s.Line(key, "group");
    s.path.push_back(Hex(key));
  }
  static void Plain(void* c, std::string_view key, std::string_view) { static_cast<JsonlSink*>(c)->Line(key, "entry"); }
  static void Closer(void* c) { static_cast<JsonlSink*>(c)->path.pop_back(); }
  EntrySink Sink() { return EntrySink{&Opener, &Plain, &Closer, this}; }
};

std::vector<double> OneRound(const fs::path& sample, const fs::path& copy, const std::vector<std::size_t>& limits,
                             bool withIndexRecords, const std::string& checkFile) {
  std::vector<double> fig(kFirstLimit + kPerLimit * limits.size(), -1);
  std::error_code ec;
  fs::copy_file(sample, copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return {};
  HbamInit(kDefaultCacheBuffers);
  ResetFilePointerIds();
  if (!DbOpen(1, copy.string())) return {};
  // What Recover's output lacks when its repair begins.
  HbamDelete(1, P({1, 1}));
  for (int k : {7, 8, 9}) HbamDelete(1, P({1, k}));
  // Recover's output is in the block cache when its repair begins: the
  // record list is read in once, untimed.
  {
    const int records = OpenGroup(1, P({1, 5, 0}));
    LString key = MakeLString(64);
    while (HbamNextKey(records, 64, key)) {
    }
    CloseFilePointer(records);
  }
  ResetRepair();
  Repair().currentDbPointer = 1;
  void (*phases[])(const RepairProgress&) = {&RepairRecords, &RepairLayouts, &RepairFields, &RepairLinks};
  for (std::size_t i = 0; i < 4; ++i) {
    const double t0 = Now();
    phases[i]({});
    fig[kRecords + i] = Now() - t0;
  }
  HbamDelete(1, P({1, 0xFE}));
  for (int p = 0; p < kRepairPhases; ++p) {
    const RepairStats& st = Repair().stats[p];
    if (st.deleted != 0 || st.recreated != 0)
      std::fprintf(stderr, "repair phase %d: %u deleted, %u recreated\n", p + 1, st.deleted, st.recreated);
  }

  for (std::size_t i = 0; i < limits.size(); ++i) {
    double* f = &fig[kFirstLimit + kPerLimit * i];
    IndexSpill spill;
    spill.directory = copy.parent_path().string();
    spill.memoryLimit = limits[i];
    spill.full = [](void*, int error) {
      std::fprintf(stderr, "spill failed: %s\n", std::strerror(error));
      std::_Exit(3);
    };
    const long before = StatusKb("VmRSS:");
    ResetPeak();
    const double t0 = Now();
    FieldIndexes indexes = CollectFieldIndexes(1, spill);
    const double t1 = Now();
    CountingSink count;
    if (!checkFile.empty() && i == 0) {
      JsonlSink check;
      check.out = std::fopen(checkFile.c_str(), "w");
      if (check.out == nullptr) return {};
      EmitFieldIndexes(indexes, check.Sink());
      if (std::fclose(check.out) != 0) return {};
      indexes = CollectFieldIndexes(1, spill);
    }
    EmitFieldIndexes(indexes, count.Sink());
    const double t2 = Now();
    f[0] = t1 - t0;
    f[1] = t2 - t1;
    f[2] = static_cast<double>(StatusKb("VmHWM:") - before);
    f[3] = static_cast<double>(indexes.triples.runs.size());
    f[4] = static_cast<double>(indexes.triples.added);
    f[5] = static_cast<double>(count.plains);
  }
  if (withIndexRecords) {
    const double t0 = Now();
    IndexRecords(1);
    fig[kIndexRecords] = Now() - t0;
  }
  ReleaseFilePointer(1);
  fs::remove(copy, ec);
  return fig;
}

// Runs `work` in a forked child and returns the figures it sends back.
std::vector<double> InChild(const std::function<std::vector<double>()>& work) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(fds[0]);
    const std::vector<double> v = work();
    const auto size = static_cast<ssize_t>(v.size() * sizeof(double));
    const bool ok = size == 0 || ::write(fds[1], v.data(), static_cast<std::size_t>(size)) == size;
    std::_Exit(ok && !v.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::vector<double> v;
  double d;
  while (::read(fds[0], &d, sizeof d) == static_cast<ssize_t>(sizeof d)) v.push_back(d);
  ::close(fds[0]);
  int status = 0;
  const bool exited = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return exited ? v : std::vector<double>{};
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

void Row3(const char* name, const std::vector<double>& s, double floor) {
  if (s.empty()) return;
  const double med = Median(s);
  std::printf("%-30s %10.1f %9.1f-%-9.1f %8.2f\n", name, med * 1e3, *std::min_element(s.begin(), s.end()) * 1e3,
              *std::max_element(s.begin(), s.end()) * 1e3, floor > 0 ? med / floor : 0);
}

}  // namespace

int main(int argc, char** argv) {
  int records = kDefaultRecords;
  int rounds = kDefaultRounds;
  fs::path work = "indexing-bench";
  std::vector<std::size_t> limits;
  bool indexRecords = true;
  std::string checkFile;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--records" && i + 1 < argc) records = std::atoi(argv[++i]);
    else if (a == "--work" && i + 1 < argc) work = argv[++i];
    else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--no-index-records") indexRecords = false;
    else if (a == "--threads" && i + 1 < argc) IndexingSettings().threads = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--segment" && i + 1 < argc) IndexingSettings().segmentBytes = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--check" && i + 1 < argc) checkFile = argv[++i];
    else if (a == "--limit" && i + 1 < argc) limits.push_back(std::strtoull(argv[++i], nullptr, 10));
    else {
      std::fprintf(stderr, "usage: %s [--records N] [--work DIR] [--rounds N] [--limit BYTES]... [--no-index-records] [--check FILE] [--threads N] [--segment BYTES]\n", argv[0]);
      return 2;
    }
  }
  std::error_code ec;
  fs::create_directories(work, ec);
  work = fs::absolute(work);
  const fs::path sample = work / ("sample-" + std::to_string(records) + ".db");
  if (!fs::exists(sample)) {
    std::fprintf(stderr, "building a sample of %d records...\n", records);
    const fs::path tmp = work / "building.db";
    const auto built = InChild([&] { return std::vector<double>{BuildSample(tmp.string(), records) != 0 ? 1.0 : 0.0}; });
    if (built.empty() || built[0] != 1.0 || !bench::Fsync(tmp)) {
      std::fprintf(stderr, "the sample could not be built\n");
      return 1;
    }
    fs::rename(tmp, sample, ec);
    if (ec) return 1;
  }
  const std::uintmax_t bytes = fs::file_size(sample, ec);
  if (limits.empty()) limits = {FieldIndexMemoryLimit(bytes), kIndexMemoryLimit};

  bench::Series copy{"cp + fsync"};
  for (int r = 0; r < rounds; ++r) copy.Add(bench::CopyAndFsync(sample, work / "copy.db"));
  fs::remove(work / "copy.db", ec);
  const double floor = copy.Median();

  std::vector<std::vector<double>> figs;
  for (int r = 0; r < rounds; ++r) {
    auto f = InChild([&] { return OneRound(sample, work / "round.db", limits, indexRecords && r == 0, r == 0 ? checkFile : std::string()); });
    if (f.empty()) {
      std::fprintf(stderr, "round %d failed\n", r + 1);
      return 1;
    }
    figs.push_back(std::move(f));
  }
  auto column = [&](std::size_t i, bool allRounds) {
    std::vector<double> v;
    for (std::size_t r = 0; r < figs.size(); ++r)
      if (allRounds || r == 0) v.push_back(figs[r][i]);
    return v;
  };
  std::printf("sample: %d records, %ju bytes (%ju blocks); %d rounds; cp + fsync median %.1f ms\n", records, bytes,
              bytes / kBlockSize, rounds, floor * 1e3);
  std::printf("%-30s %10s %19s %8s\n", "", "median ms", "min-max ms", "x cp+fs");
  Row3("repair records", column(kRecords, true), floor);
  Row3("repair layouts", column(kLayouts, true), floor);
  Row3("repair fields", column(kFields, true), floor);
  Row3("repair links", column(kLinks, true), floor);
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const std::size_t at = kFirstLimit + kPerLimit * i;
    const std::vector<double>& first = figs[0];
    char name[64];
    std::printf("limit %zu bytes: %.0f triples, %.0f entries, %.0f runs, peak +%.1f MiB\n", limits[i], first[at + 4],
                first[at + 5], first[at + 3], Median(column(at + 2, true)) / 1024);
    std::snprintf(name, sizeof name, "  collect");
    Row3(name, column(at, true), floor);
    std::snprintf(name, sizeof name, "  emit");
    Row3(name, column(at + 1, true), floor);
    std::vector<double> both;
    for (const auto& f : figs) both.push_back(f[at] + f[at + 1]);
    std::snprintf(name, sizeof name, "  collect + emit");
    Row3(name, both, floor);
  }
  if (indexRecords) Row3("IndexRecords (in place, once)", column(kIndexRecords, false), floor);
  return 0;
}
