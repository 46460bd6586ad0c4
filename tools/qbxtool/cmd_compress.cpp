// qbxtool compress FILE: the Compress operation without the full screen.
//
// No confirmation. Progress goes to stderr: one line redrawn in place when
// stderr is a terminal, plain lines otherwise. The figures of the run go to
// stdout at the end. Exit 0 on success; 1 with the open-failure message (or
// the line of the report that ended the run, such as a damaged file) on
// stderr; 2 for a usage error. A full disk is packed at once. SIGINT, SIGTERM and SIGHUP are held back
// while the file is rewritten, so that a run always ends with the file
// flushed; a signal that came meanwhile takes effect after it.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "compress/compress.h"
#include "platform/dos_drives.h"
#include "session.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/block_cache.h"

namespace {

constexpr int kDatabaseFilePointer = 1;
constexpr std::string_view kCommand = "compress";
constexpr int kBarWidth = 30;
constexpr std::uint32_t kPlainSteps = 10;  // plain lines per counted phase
constexpr int kPercent = 100;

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

// The progress of one run; a bar still open is closed when it goes, also
// when a report ends the run.
struct ProgressState {
  bool terminal = false;
  bool lineOpen = false;  // a bar is drawn and wants its newline
  CompressPhase phase = CompressPhase::Erasing;
  std::uint32_t shown = 0;  // last percent drawn, or last plain step printed
  ProgressState() = default;
  ~ProgressState() {
    if (lineOpen) std::fputc('\n', stderr);
  }
  ProgressState(const ProgressState&) = delete;
  ProgressState& operator=(const ProgressState&) = delete;
};

void EndLine(ProgressState& s) {
  if (s.lineOpen) std::fputc('\n', stderr);
  s.lineOpen = false;
}

void DrawBar(ProgressState& s, std::uint32_t done, std::uint32_t total) {
  const std::uint32_t percent = total == 0 ? kPercent : std::min<std::uint32_t>(kPercent, done * kPercent / total);
  if (s.lineOpen && percent == s.shown) return;
  s.shown = percent;
  const int filled = static_cast<int>(percent) * kBarWidth / kPercent;
  std::fprintf(stderr, "\r%-18s [%.*s%*s] %3u%%  %u/%u", PhaseName(s.phase), filled,
               "##############################", kBarWidth - filled, "", percent, done, total);
  std::fflush(stderr);
  s.lineOpen = true;
}

void OnProgress(void* context, CompressPhase phase, std::uint32_t done, std::uint32_t total) {
  auto& s = *static_cast<ProgressState*>(context);
  if (done == 0 || phase != s.phase) {
    EndLine(s);
    s.phase = phase;
    s.shown = 0;
    if (!s.terminal || total == 0) {
      std::fprintf(stderr, "%s\n", PhaseName(phase));
      return;
    }
  }
  if (s.terminal) {
    DrawBar(s, done, total);
  } else if (total != 0) {
    const std::uint32_t step = static_cast<std::uint32_t>(std::uint64_t{done} * kPlainSteps / total);
    if (step > s.shown || done == total) {
      s.shown = step;
      std::fprintf(stderr, "%s %u of %u\n", PhaseName(phase), done, total);
    }
  }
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
std::size_t CacheBuffersFor(std::string_view name) {
  constexpr std::size_t kHeadroom = 64;
  constexpr std::size_t kIndexShare = 16;  // the rebuilt index: a few % of the leaves
  DosName dos;
  std::string host;
  std::error_code ec;
  if (ParseDosName(name, dos) != ParseResult::Ok || !HostPathFor(dos, host)) return kDefaultCacheBuffers;
  const std::uintmax_t bytes = std::filesystem::file_size(host, ec);
  if (ec) return kDefaultCacheBuffers;
  const std::size_t blocks = static_cast<std::size_t>(std::min<std::uintmax_t>(bytes / kBlockSize, kMaxBlockNumber));
  return std::clamp(blocks + blocks / kIndexShare + kHeadroom, kMinCacheBuffers, kDefaultCacheBuffers);
}

int Run(const std::vector<std::string_view>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: qbxtool compress FILE\n");
    return 2;
  }
  // The database is named the program's way: a DOS name in the current
  // directory, so a directory part of the argument becomes that directory.
  std::string name, error;
  if (!EnterDirectoryOf(args[0], name, error)) return ToolFailure(kCommand, error);

  BeginToolSession(CacheBuffersFor(name));
  NameToolFile(name, args[0]);
  return RunReported([&] {
    if (!DbOpen(kDatabaseFilePointer, name)) {
      const int code = LastFileError();
      return ToolFailure(kCommand, code >= kFileBadName ? FileErrorMessages(code) : "The file could not be read.");
    }
    CompressStats stats;
    {
      ProgressState progress;
      progress.terminal = ::isatty(STDERR_FILENO) != 0;
      HeldSignals held;
      stats = CompressOpenFile(kDatabaseFilePointer, CompressProgress{&OnProgress, &progress});
    }
    const long long saved = (static_cast<long long>(stats.blocksBefore) - stats.blocksAfter) * kBlockSize;
    std::printf("blocks before: %u\nblocks after:  %u\nleaves:        %u\nindex blocks:  %u\nbytes saved:   %lld\n",
                stats.blocksBefore, stats.blocksAfter, stats.leaves, stats.indexBlocks, saved);
    return 0;
  });
}

QbxCommand kCmd{"compress", "compress FILE", "pack a database file in place and rebuild its index", &Run};

}  // namespace
