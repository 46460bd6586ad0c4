// qbxtool recover DAMAGED OUT [--force]: the Recover operation for scripts.
//
// No prompts: an OUT that exists and is not empty is only recreated with
// --force, and OUT may never be DAMAGED itself. DAMAGED is opened for
// reading only. Progress goes to stderr: each status line's text as it
// begins, the block number every 4096 blocks and the record count every
// 10000 records; the figures of the run go to stdout at the end. An error
// report met while a block is replayed abandons that block and the scan goes
// on; a report after the scan ends the command (a full disk is packed first,
// as in every command). Exit 0 when Recover finished; 1 when a file could
// not be opened or created or a report ended the run; 2 for a usage error.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/codepage.h"
#include "commands.h"
#include "session.h"
#include "platform/dos_drives.h"
#include "recover/recover.h"
#include "storage/block_file.h"
#include "storage/object_ids.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/block_cache.h"

namespace {

constexpr int kOutputFile = 1;
constexpr std::size_t kCacheHeadroom = 256;
constexpr std::string_view kCommand = "recover";
// Progress lines of the counts, every so many blocks and records.
constexpr std::uint32_t kBlockProgressStep = 4096;
constexpr std::uint32_t kRecordProgressStep = 10000;

void PrintStatus(void*, RecoverStage, std::string_view text) {
  std::fprintf(stderr, "%s\n", Cp437ToUtf8(text).c_str());
}

void PrintCount(void*, RecoverStage stage, std::uint32_t count) {
  if (stage == RecoverStage::Scanning && count % kBlockProgressStep == 0)
    std::fprintf(stderr, "%s%u\n", Cp437ToUtf8(kRecoveringStatus).c_str(), count);
  else if (stage == RecoverStage::Indexing && count % kRecordProgressStep == 0)
    std::fprintf(stderr, "%s%u\n", Cp437ToUtf8(kIndexingStatus).c_str(), count);
}

// The damaged file, opened for reading only by its host path.
bool OpenDamaged(const std::filesystem::path& path, BlockFile& file) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  FileHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  file.handle = std::move(handle);
  file.hostPath = path.string();
  file.name = path.filename().string().substr(0, kMaxFileNameLength);
  file.length = static_cast<std::uint64_t>(st.st_size);
  file.status = kFileOk;
  return true;
}

bool SameFile(const BlockFile& damaged, const std::filesystem::path& out) {
  struct stat a {}, b {};
  return ::fstat(damaged.handle.fd, &a) == 0 && ::stat(out.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void PrintReport(const RecoverReport& r) {
  static const char* kPhase[] = {"records", "layouts", "fields", "links"};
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

int Run(const std::vector<std::string_view>& args) {
  std::vector<std::string_view> names;
  bool force = false;
  for (std::string_view a : args) {
    if (a == "--force") {
      force = true;
    } else {
      names.push_back(a);
    }
  }
  if (names.size() != 2) {
    std::fprintf(stderr, "usage: qbxtool recover DAMAGED OUT [--force]\n");
    return 2;
  }
  std::error_code ec;
  const std::filesystem::path damagedPath = std::filesystem::absolute(std::string(names[0]), ec);
  BlockFile damaged;
  if (ec || !OpenDamaged(damagedPath, damaged)) return ToolFailure(kCommand, "The damaged file could not be opened.");

  // OUT is named the program's way: a DOS name in the current directory, so
  // a directory part of the argument becomes that directory.
  std::string out, error;
  if (!EnterDirectoryOf(names[1], out, error)) return ToolFailure(kCommand, error);
  DosName dos;
  std::string host;
  if (ParseDosName(out, dos) != ParseResult::Ok || !HostPathFor(dos, host))
    return ToolFailure(kCommand, FileErrorMessages(kFileBadName));
  if (!dos.isNul && dos.printer == 0 && SameFile(damaged, host))
    return ToolFailure(kCommand, "OUT is the damaged file itself.");
  if (FileExistsNonEmpty(out) && !force) return ToolFailure(kCommand, "OUT exists; give --force to recreate it.");

  // A report met while a block is replayed abandons that block; the scan
  // then goes on (no goOn callback).
  const std::size_t blocks = std::min<std::uint64_t>(damaged.length / kBlockSize, kMaxBlockNumber);
  BeginToolSession(std::clamp(blocks + kCacheHeadroom, kMinCacheBuffers, kDefaultCacheBuffers));
  NameToolFile(out, names[1]);
  return RunReported([&] {
    if (!DbCreateNew(kOutputFile, out)) {
      const int code = LastFileError();
      return ToolFailure(kCommand, code >= kFileBadName ? FileErrorMessages(code) : "The output file could not be created.");
    }
    const RecoverReport report = RecoverFile(damaged, RecoverCallbacks{&PrintStatus, &PrintCount, nullptr, nullptr});
    CloseBlockFile(damaged);
    PrintReport(report);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kRecoverFinished.size()), kRecoverFinished.data());
    return 0;
  });
}

QbxCommand kCmd{"recover", "recover DAMAGED OUT [--force]", "salvage a damaged database file into a new one", &Run};

}  // namespace
