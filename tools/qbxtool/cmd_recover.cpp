// qbxtool recover DAMAGED OUT: the Recover operation for scripts.
//
// No prompts: an OUT that exists and is not empty is only recreated with
// --force, and OUT may never be DAMAGED itself. DAMAGED is opened for
// reading only. Progress goes to stderr (output.h): the block scan with a
// bar of the file's blocks on a terminal, then the repair phases, the
// records indexed and the writing; the figures of the run go to stdout at
// the end, as text or one JSON object. An error report met while a block is
// replayed abandons that block and the scan goes on (the report lists every
// such block); a report after the scan ends the command.
//
// OUT is written under a temporary name beside it and renamed into place
// only when whole and durable; SIGINT, SIGTERM and SIGHUP remove the
// temporary file, so an earlier OUT stays as it was. A full disk or the
// format's 65,535 blocks make the result partial: OUT holds a sound
// database of the blocks before a point, the report and stderr say which
// blocks were not read, and the command exits 1. A write error, or an
// abandon caused by the output, fails the command (exit 1, no OUT).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/codepage.h"
#include "commands.h"
#include "options.h"
#include "output.h"
#include "recover/recover.h"
#include "session.h"
#include "storage/block_cache.h"
#include "storage/block_file.h"
#include "storage/journal.h"
#include "storage/file_pointers.h"
#include "storage/format.h"
#include "storage/object_ids.h"

namespace {

constexpr int kOutputFile = 1;
constexpr std::size_t kCacheHeadroom = 256;

constexpr OptionSpec kOptions[] = {
    {"force", "", "recreate OUT when it exists"},
    {"format", "text|json", "the report as lines of text (the default) or one JSON object"},
};
constexpr CommandHelp kHelp{
    "recover", "recover [OPTIONS] DAMAGED OUT",
    "Salvages the damaged database file DAMAGED into the new database OUT: every\n"
    "block that holds entries is read and its entries replayed, the records,\n"
    "layouts, fields and links repaired and the field indexes rebuilt. DAMAGED\n"
    "is only read. The figures of the run go to stdout.\n"
    "\n"
    "OUT is written under a temporary name beside it and renamed into place when\n"
    "whole: a run that fails or is interrupted leaves an earlier OUT as it was.\n"
    "When the disk fills up or OUT would need more than 65535 blocks, OUT holds\n"
    "the blocks read until then and the exit status is 1; the report says which\n"
    "blocks of DAMAGED were not read.\n",
    kOptions, 2, 2};

struct ProgressContext {
  Progress progress;
  std::uint32_t blocks = 0;  // of the damaged file: the scan's total
};

void OnStatus(void* context, RecoverStage, std::string_view text) {
  ProgressPhase(static_cast<ProgressContext*>(context)->progress, Cp437ToUtf8(text));
}

void OnCount(void* context, RecoverStage stage, std::uint32_t count) {
  auto& c = *static_cast<ProgressContext*>(context);
  ProgressStep(c.progress, count, stage == RecoverStage::Scanning ? c.blocks : 0);
}

// The damaged file, opened for reading only by its path; false with the
// system's error in `err`.
bool OpenDamaged(const std::string& path, BlockFile& file, int& err) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    err = errno;
    return false;
  }
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    return false;
  }
  file.handle = std::move(handle);
  file.hostPath = path;
  file.name = path;
  file.readOnly = true;
  file.length = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  file.status = kFileOk;
  return true;
}

bool SameFile(const BlockFile& damaged, const std::string& out) {
  struct stat a {}, b {};
  return ::fstat(damaged.handle.fd, &a) == 0 && ::stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

bool IsNonEmptyFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The temporary output's path for the signal handler, and the handlers it
// replaced. The handler only unlinks and raises the signal again.
char interruptedTemp[4096];
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP};

void OnInterrupt(int sig) {
  if (interruptedTemp[0] != '\0') ::unlink(interruptedTemp);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// While it lives an interrupt removes the temporary output first.
struct RemoveTempOnInterrupt {
  struct sigaction saved[3]{};
  explicit RemoveTempOnInterrupt(const std::string& temp) {
    const std::size_t n = std::min(temp.size(), sizeof interruptedTemp - 1);
    std::memcpy(interruptedTemp, temp.data(), n);
    interruptedTemp[n] = '\0';
    struct sigaction action {};
    action.sa_handler = &OnInterrupt;
    sigemptyset(&action.sa_mask);
    for (int i = 0; i < 3; ++i) sigaction(kInterrupts[i], &action, &saved[i]);
  }
  ~RemoveTempOnInterrupt() {
    for (int i = 0; i < 3; ++i) sigaction(kInterrupts[i], &saved[i], nullptr);
    interruptedTemp[0] = '\0';
  }
  RemoveTempOnInterrupt(const RemoveTempOnInterrupt&) = delete;
  RemoveTempOnInterrupt& operator=(const RemoveTempOnInterrupt&) = delete;
};

constexpr const char* kPhase[] = {"records", "layouts", "fields", "links"};

const char* OutcomeName(RecoverOutcome outcome) {
  switch (outcome) {
    case RecoverOutcome::Complete: return "complete";
    case RecoverOutcome::Partial: return "partial";
    case RecoverOutcome::Failed: return "failed";
  }
  return "failed";
}

// The last block the scan could reach: the input's, or 65,535.
std::uint32_t LastScanBlock(const RecoverReport& r) { return std::min<std::uint32_t>(r.inputBlocks, kMaxBlockNumber); }

// What was not read, in words: "blocks N-M" and the blocks past 65,535.
std::string NotReadText(const RecoverReport& r) {
  std::string text;
  if (r.firstNotRead != 0) {
    text = "blocks " + std::to_string(r.firstNotRead);
    if (LastScanBlock(r) > r.firstNotRead) text += "-" + std::to_string(LastScanBlock(r));
  }
  if (r.blocksPastLimit != 0) {
    if (!text.empty()) text += " and ";
    text += "the " + std::to_string(r.blocksPastLimit) + " blocks past block 65535";
  }
  return text;
}

std::string StopText(const RecoverReport& r) {
  switch (r.stop) {
    case RecoverStop::DiskFull: return "the disk is full";
    case RecoverStop::BlockLimit: return "the output reached the format's limit of 65535 blocks";
    case RecoverStop::WriteError: return "the output could not be written";
    case RecoverStop::None: break;
  }
  // Only blocks past the last: the format cannot name them.
  return r.blocksPastLimit != 0 ? "the format's block numbers end there" : "";
}

void PrintText(const RecoverReport& r) {
  std::printf("blocks read:            %u\n", r.blocksRead);
  std::printf("blocks with read errors: %u\n", r.deviceErrors);
  std::printf("leaves replayed:        %u\n", r.leavesReplayed);
  std::printf("blocks skipped:         %u\n", r.blocksSkipped);
  std::printf("leaves cut short:       %u\n", r.leavesCutShort);
  std::printf("leaves nested too deep: %u\n", r.leavesTooDeep);
  std::printf("replays abandoned:      %u\n", r.replayErrors);
  std::printf("entries recovered:      %llu\n", static_cast<unsigned long long>(r.entriesRecovered));
  std::printf("groups created:         %llu\n", static_cast<unsigned long long>(r.groupsCreated));
  std::printf("duplicate keys ignored: %llu\n", static_cast<unsigned long long>(r.duplicateKeys));
  std::printf("old index entries left: %llu\n", static_cast<unsigned long long>(r.indexEntriesLeftOut));
  for (int i = 0; i < kRepairPhases; ++i)
    std::printf("%-8s deleted %u, recreated %u\n", kPhase[i], r.repairs[i].deleted, r.repairs[i].recreated);
  std::printf("records indexed:        %u\n", r.recordsIndexed);
  // The losses and the outcome: only when there is something to say, so
  // that the report of a whole run stays as it was.
  if (!r.abandonedLeaves.empty()) {
    std::printf("abandoned leaves:      ");
    for (std::uint32_t b : r.abandonedLeaves) std::printf(" %u", b);
    std::printf("\n");
  }
  if (r.outcome != RecoverOutcome::Complete) {
    std::printf("outcome:                %s\n", OutcomeName(r.outcome));
    if (const std::string notRead = NotReadText(r); !notRead.empty())
      std::printf("not read:               %s\n", notRead.c_str());
  }
}

void PrintJson(std::string_view damaged, std::string_view out, const RecoverReport& r) {
  JsonObject o;
  o.Add("damaged", damaged);
  o.Add("output", out);
  o.Add("blocksRead", r.blocksRead);
  o.Add("blocksWithReadErrors", r.deviceErrors);
  o.Add("leavesReplayed", r.leavesReplayed);
  o.Add("blocksSkipped", r.blocksSkipped);
  o.Add("leavesCutShort", r.leavesCutShort);
  o.Add("leavesNestedTooDeep", r.leavesTooDeep);
  o.Add("replaysAbandoned", r.replayErrors);
  o.Add("entriesRecovered", r.entriesRecovered);
  o.Add("groupsCreated", r.groupsCreated);
  o.Add("duplicateKeysIgnored", r.duplicateKeys);
  o.Add("oldIndexEntriesLeft", r.indexEntriesLeftOut);
  JsonObject repairs;
  for (std::size_t i = 0; i < kRepairPhases; ++i) {
    JsonObject phase;
    phase.Add("deleted", r.repairs[i].deleted);
    phase.Add("recreated", r.repairs[i].recreated);
    repairs.AddRaw(kPhase[i], phase.Done());
  }
  o.AddRaw("repairs", repairs.Done());
  o.Add("recordsIndexed", r.recordsIndexed);
  std::string leaves = "[";
  for (std::uint32_t b : r.abandonedLeaves) leaves += (leaves.size() > 1 ? "," : "") + std::to_string(b);
  o.AddRaw("abandonedLeaves", leaves + "]");
  o.Add("outcome", OutcomeName(r.outcome));
  o.Add("inputBlocks", r.inputBlocks);
  o.Add("firstBlockNotRead", r.firstNotRead);
  o.Add("lastBlockNotRead", r.firstNotRead != 0 ? LastScanBlock(r) : 0);
  o.Add("blocksPastLimit", r.blocksPastLimit);
  std::printf("%s\n", o.Done().c_str());
}

int Run(const std::vector<std::string_view>& args) {
  CommandLine line;
  if (const int status = ParseCommandLine(kHelp, args, line); status >= 0) return status;
  std::string_view format;
  if (!ChooseFormat(kHelp, line, {"text", "json"}, format)) return 2;
  const std::string damagedPath(line.operands[0]);
  const std::string out(line.operands[1]);
  if (!ReadableDatabase(kHelp, damagedPath)) return 2;
  if (out == "-") return UsageError(kHelp.command, "a database cannot be written to standard output");

  SetToolCommand(kHelp.command);
  BlockFile damaged;
  int err = 0;
  if (!OpenDamaged(damagedPath, damaged, err)) return FileFailure(damagedPath, SystemErrorText(err));
  // Read only, so a journal left by an interrupted compress cannot be
  // applied here: the half-rewritten file is not read.
  if (const std::string journal = JournalPath(damagedPath); ::access(journal.c_str(), F_OK) == 0)
    return FileFailure(damagedPath, "an interrupted compress left its journal " + journal +
                                        "; any other command (qbxtool verify, say) puts the file back first");
  if (SameFile(damaged, out)) return FileFailure(out, "is the damaged file itself");
  if (IsNonEmptyFile(out) && !line.Has("force")) return FileFailure(out, "exists; give --force to recreate it");

  // A report met while a block is replayed abandons that block; the scan
  // then goes on (no goOn callback).
  const std::size_t blocks = std::min<std::uint64_t>(damaged.length / kBlockSize, kMaxBlockNumber);
  BeginToolSession(kHelp.command, std::clamp(blocks + kCacheHeadroom, kMinCacheBuffers, kDefaultCacheBuffers));
  NameToolFile(out);
  return RunReported([&] {
    RecoverOutput output;
    if (!CreateRecoverOutput(out, output)) return FileFailure(out, OpenFailureText());
    RecoverReport report;
    {
      RemoveTempOnInterrupt interrupts(output.tempPath);
      ProgressContext progress;
      progress.blocks = static_cast<std::uint32_t>(blocks);
      ProgressInit(progress.progress, line.Has("quiet"));
      report = RecoverFile(damaged, output, RecoverCallbacks{&OnStatus, &OnCount, nullptr, &progress});
    }
    CloseBlockFile(damaged);
    if (report.outcome == RecoverOutcome::Complete)
      if (const int lost = CheckWritten(); lost != 0) return lost;
    if (report.outcome == RecoverOutcome::Failed) {
      // No report on stdout: nothing of it is a result.
      std::string what;
      if (report.stop == RecoverStop::DiskFull) {
        what = SystemErrorText(ENOSPC);
      } else if (report.stop == RecoverStop::BlockLimit) {
        what = "the output would need more than 65535 blocks";
      } else if (report.stop == RecoverStop::WriteError) {
        what = SystemErrorText(LastHostError() != 0 ? LastHostError() : EIO);
        if (!report.abandonedLeaves.empty())
          what += ", replaying block " + std::to_string(report.abandonedLeaves.back());
      } else {
        what = report.failure;
      }
      return FileFailure(out, what + (report.outputKept ? "" : " (no output file was written)"));
    }
    if (format == "json") PrintJson(damagedPath, out, report);
    else PrintText(report);
    if (report.outcome == RecoverOutcome::Partial) {
      std::string why = StopText(report);
      const int status = FileFailure(out, "partial result: " + NotReadText(report) + " of " + damagedPath +
                                              " were not read" + (why.empty() ? "" : " (" + why + ")"));
      FinishStdout();
      return status;
    }
    if (!line.Has("quiet")) std::fprintf(stderr, "%.*s\n", int(kRecoverFinished.size()), kRecoverFinished.data());
    return FinishStdout();
  });
}

QbxCommand kCmd{"recover", "recover [OPTIONS] DAMAGED OUT", "salvage a damaged database file into a new one", &Run};

}  // namespace
