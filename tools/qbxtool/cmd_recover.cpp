// qbxtool recover DAMAGED OUT: the Recover operation for scripts.
//
// No prompts: an OUT that exists and is not empty is only recreated with
// --force, and OUT may never be DAMAGED itself. DAMAGED is opened for
// reading only. Progress goes to stderr (output.h): the block scan with a
// bar of the file's blocks on a terminal, then the repair phases, the
// records indexed and the writing; the figures of the run go to stdout at
// the end, as text or one JSON object. An error report met while a block is
// replayed abandons that block and the scan goes on; a report after the
// scan ends the command (a full disk is packed first, as in every command).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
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
    "is only read. The figures of the run go to stdout.\n",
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

constexpr const char* kPhase[] = {"records", "layouts", "fields", "links"};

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
    if (!DbCreateNew(kOutputFile, out)) return FileFailure(out, OpenFailureText());
    RecoverReport report;
    {
      ProgressContext progress;
      progress.blocks = static_cast<std::uint32_t>(blocks);
      ProgressInit(progress.progress, line.Has("quiet"));
      report = RecoverFile(damaged, RecoverCallbacks{&OnStatus, &OnCount, nullptr, &progress});
    }
    CloseBlockFile(damaged);
    if (const int lost = CheckWritten(); lost != 0) return lost;
    if (format == "json") PrintJson(damagedPath, out, report);
    else PrintText(report);
    if (!line.Has("quiet")) std::fprintf(stderr, "%.*s\n", int(kRecoverFinished.size()), kRecoverFinished.data());
    return FinishStdout();
  });
}

QbxCommand kCmd{"recover", "recover [OPTIONS] DAMAGED OUT", "salvage a damaged database file into a new one", &Run};

}  // namespace
