// qbxtool compress FILE: the Compress operation without the full screen.
//
// No confirmation. The file must be writable and not in use by another
// writer: otherwise it is refused before anything is done. The rewrite is
// journalled (storage/journal.h): a kill or a failure leaves the old file or
// the new one. Progress goes to stderr (output.h); the figures of the run go
// to stdout at the end, as text or one JSON object. A full disk is refused
// before anything changes. SIGINT, SIGTERM and SIGHUP are held back while
// the file is rewritten, so that a run always ends with the file flushed; a
// signal that came meanwhile takes effect after it.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "compress/compress.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "storage/block_cache.h"
#include "storage/file_pointers.h"
#include "storage/format.h"

namespace {

constexpr int kDatabaseFilePointer = 1;

constexpr OptionSpec kOptions[] = {
    {"format", "text|json", "the report as lines of text (the default) or one JSON object"},
};
constexpr CommandHelp kHelp{
    "compress", "compress [OPTIONS] FILE",
    "Packs the database FILE in place: the entries slide together so that every\n"
    "leaf is full, the file is cut after the last leaf and the index is rebuilt.\n"
    "The figures of the run go to stdout. A journal beside FILE (.qbj) holds the\n"
    "old file until the new one is on the disk: a kill leaves one or the other.\n",
    kOptions, 1, 1};

const char* PhaseName(CompressPhase phase) {
  switch (phase) {
    case CompressPhase::Erasing:
      return "Erasing B-Tree";
    case CompressPhase::Packing:
      return "Compressing Block";
    case CompressPhase::Rebuilding:
      return "Rebuilding B-Tree";
    case CompressPhase::Writing:
      return "Writing File";
  }
  return "";
}

struct ProgressContext {
  Progress progress;
  CompressPhase phase = CompressPhase::Erasing;
  bool begun = false;
};

void OnProgress(void* context, CompressPhase phase, std::uint32_t done, std::uint32_t total) {
  auto& c = *static_cast<ProgressContext*>(context);
  if (!c.begun || done == 0 || phase != c.phase) {
    c.begun = true;
    c.phase = phase;
    ProgressPhase(c.progress, PhaseName(phase));
    if (done == 0) return;
  }
  if (total != 0) ProgressStep(c.progress, done, total);
}

// Holds back the signals that would end the program in the middle of the
// rewrite; restores the mask (delivering what came meanwhile) when it goes.
struct HeldSignals {
  sigset_t old{};
  HeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &old);
  }
  ~HeldSignals() { sigprocmask(SIG_SETMASK, &old, nullptr); }
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;
};

// Buffers enough for the whole file and the index it may grow, so that no
// block is read twice; fewer only make the run slower, never wrong.
std::size_t CacheBuffersFor(const std::string& path) {
  constexpr std::size_t kHeadroom = 64;
  constexpr std::size_t kIndexShare = 16;  // the rebuilt index: a few % of the leaves
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return kDefaultCacheBuffers;
  const auto bytes = static_cast<std::uintmax_t>(st.st_size);
  const std::size_t blocks = static_cast<std::size_t>(std::min<std::uintmax_t>(bytes / kBlockSize, kMaxBlockNumber));
  return std::clamp(blocks + blocks / kIndexShare + kHeadroom, kMinCacheBuffers, kDefaultCacheBuffers);
}

void PrintReport(std::string_view file, const CompressStats& stats, bool json) {
  const long long saved = (static_cast<long long>(stats.blocksBefore) - stats.blocksAfter) * kBlockSize;
  if (json) {
    JsonObject o;
    o.Add("file", file);
    o.Add("blocksBefore", stats.blocksBefore);
    o.Add("blocksAfter", stats.blocksAfter);
    o.Add("leaves", stats.leaves);
    o.Add("indexBlocks", stats.indexBlocks);
    o.AddRaw("bytesSaved", std::to_string(saved));
    std::printf("%s\n", o.Done().c_str());
    return;
  }
  std::printf("blocks before: %u\nblocks after:  %u\nleaves:        %u\nindex blocks:  %u\nbytes saved:   %lld\n",
              stats.blocksBefore, stats.blocksAfter, stats.leaves, stats.indexBlocks, saved);
}

int Run(const std::vector<std::string_view>& args) {
  CommandLine line;
  if (const int status = ParseCommandLine(kHelp, args, line); status >= 0) return status;
  std::string_view format;
  if (!ChooseFormat(kHelp, line, {"text", "json"}, format)) return 2;
  const std::string file(line.operands[0]);
  if (!ReadableDatabase(kHelp, file)) return 2;

  BeginToolSession(kHelp.command, CacheBuffersFor(file));
  NameToolFile(file);
  return RunReported([&] {
    if (!DbOpen(kDatabaseFilePointer, file)) return FileFailure(file, OpenFailureText());
    if (FileOf(kDatabaseFilePointer).readOnly) {
      const int cause = FileOf(kDatabaseFilePointer).readOnlyCause;
      ReleaseFilePointer(kDatabaseFilePointer);
      return FileFailure(file, SystemErrorText(cause));
    }
    CompressStats stats;
    {
      ProgressContext progress;
      ProgressInit(progress.progress, line.Has("quiet"));
      HeldSignals held;
      stats = CompressOpenFile(kDatabaseFilePointer, CompressProgress{&OnProgress, &progress});
    }
    if (!stats.Done()) {
      std::string why(CompressRefusalText(stats.refusal));
      if (stats.error != 0) why += ": " + SystemErrorText(stats.error);
      return FileFailure(file, why);
    }
    if (const int lost = CheckWritten(); lost != 0) return lost;
    PrintReport(file, stats, format == "json");
    return FinishStdout();
  });
}

QbxCommand kCmd{"compress", "compress [OPTIONS] FILE", "pack a database file in place and rebuild its index", &Run};

}  // namespace
