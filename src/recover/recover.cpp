#include "recover/recover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "recover/indexing.h"
#include "base/errors.h"
#include "platform/dos_drives.h"
#include "platform/host_files.h"
#include "storage/block_cache.h"
#include "storage/block_file.h"
#include "storage/storage_hooks.h"
#include "storage/object_ids.h"
#include "storage/entry_cursor.h"
#include "storage/entry_decoder.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"

namespace {

constexpr int kOutputFile = 1;

constexpr std::size_t kValueMax = 255;
constexpr std::size_t kMaxPathLength = 255;
constexpr std::uint8_t kIndexGroupKey = 0x01;

// Root entries that a recovered file must not keep, the scratch group [FE] among them.
constexpr std::string_view kDroppedRootKeys[] = {{"\x01\x07", 2}, {"\x01\x08", 2}, {"\x01\x09", 2}};
constexpr std::string_view kScratchKey{"\x01\xFE", 2};

RecoverState recovery;

// --- Replay ------------------------------------------------------------------

// One entry decoded from the private buffer; key and value point into it
// (or into kOneByteKeys).
struct RawEntry {
  std::uint8_t state = kEntryNone;
  std::string_view key;
  std::string_view value;
  std::uint16_t next = 0;  // position after the entry
};

// The file pointer of a replay level: 1..20 are fixed numbers, deeper levels
// take pool numbers once and keep them for the run.
int LevelPointer(int depth) {
  int& fp = recovery.levelPointer[depth];
  if (fp == 0) fp = depth <= kFixedLevelPointers ? depth : AllocFilePointer();
  return fp;
}

// Gives back every level pointer after the scan, so that none still shares
// the output file when it is released.
void ReleaseLevelPointers() {
  for (int depth = 2; depth <= kMaxReplayDepth; ++depth) {
    int& fp = recovery.levelPointer[depth];
    if (fp == 0) continue;
    if (fp >= kFirstPoolNumber) {
      CloseFilePointer(fp);
    } else {
      ReleaseFilePointer(fp);
    }
    fp = 0;
  }
}

std::string Component(std::string_view key) {
  std::string c(1, static_cast<char>(key.size()));
  c.append(key);
  return c;
}

enum class ReplayStep { Next, CutShort, TooDeep, Done };

// True when the key cannot be in the level's group yet: the group is fresh
// and every key put into it sorts below this one.
bool IsNewKey(int depth, std::string_view key) {
  return recovery.freshGroup[depth] && CompareKeys(key, recovery.lastKey[depth]) > 0;
}

void NotePut(int depth, std::string_view key) {
  std::string& last = recovery.lastKey[depth];
  if (recovery.freshGroup[depth] && CompareKeys(key, last) > 0) last.assign(key);
}

// A group opener: the group is made unless it exists as a group, then opened
// as the next level.
ReplayStep ReplayOpener(std::string_view key) {
  RecoverReport& report = recovery.report;
  const int depth = recovery.depth;
  const std::size_t pathLength = recovery.pathLength[depth] + 1 + key.size();
  // The deepest entry must still be named by a path of 255 bytes.
  if (depth >= kMaxReplayDepth || pathLength + 1 > kMaxPathLength) return ReplayStep::TooDeep;
  const int fp = LevelPointer(depth);
  const std::string k = Component(key);
  bool created = false;
  if (IsNewKey(depth, key)) {
    created = true;
  } else {
    LString value = MakeLString(kValueMax);
    created = !HbamGet(fp, k, kValueMax, value) || !value.empty() || CurrentEntryState(fp) != kEntryGroupOpen;
  }
  if (created) {
    HbamPutKey(fp, k + '\0');
    ++report.groupsCreated;
  }
  NotePut(depth, key);
  // A group that could not be made (the user went on after a report).
  if (CurrentEntryState(fp) != kEntryGroupOpen) return ReplayStep::CutShort;
  const int inner = LevelPointer(depth + 1);
  HbamOpenInner(fp, inner);
  recovery.depth = depth + 1;
  recovery.pathLength[depth + 1] = pathLength;
  recovery.freshGroup[depth + 1] = created;
  recovery.lastKey[depth + 1].clear();
  return ReplayStep::Next;
}

// The root's [01] holds the field indexes, which the indexing phase builds
// again from the records after replacing [01] whole.
bool IsOldIndexGroup(int depth, std::string_view key) {
  return depth == 1 && key.size() == 1 && static_cast<std::uint8_t>(key[0]) == kIndexGroupKey;
}

// Inside the old index: only the nesting is followed, nothing is put.
ReplayStep SkipIndexEntry(const RawEntry& e) {
  if (e.state == kEntryGroupOpen) {
    ++recovery.indexDepth;
  } else if (e.state == kEntryGroupEnd) {
    --recovery.indexDepth;
  } else {
    ++recovery.report.indexEntriesLeftOut;
  }
  return ReplayStep::Next;
}

ReplayStep ReplayEntry(const RawEntry& e) {
  RecoverReport& report = recovery.report;
  if (recovery.indexDepth > 0) return SkipIndexEntry(e);
  if (e.state != kEntryGroupEnd && IsOldIndexGroup(recovery.depth, e.key)) {
    if (e.state == kEntryGroupOpen) recovery.indexDepth = 1;
    else ++report.indexEntriesLeftOut;
    return ReplayStep::Next;
  }
  switch (e.state) {
    case kEntryGroupOpen:
      return ReplayOpener(e.key);
    case kEntryGroupEnd:
      if (recovery.depth > 1) ReleaseFilePointer(LevelPointer(recovery.depth));
      --recovery.depth;
      return recovery.depth < 1 ? ReplayStep::Done : ReplayStep::Next;
    default:
      break;
  }
  // An empty key is never an object (the signature of block 2 among them).
  if (e.key.empty()) return ReplayStep::Next;
  if (recovery.pathLength[recovery.depth] + 1 + e.key.size() > kMaxPathLength) return ReplayStep::TooDeep;
  const int depth = recovery.depth;
  const int fp = LevelPointer(depth);
  const std::string k = Component(e.key);
  if (!IsNewKey(depth, e.key) && HbamExists(fp, k)) {
    ++report.duplicateKeys;
  } else {
    HbamPut(fp, k, e.value);
    NotePut(depth, e.key);
    ++report.entriesRecovered;
  }
  return ReplayStep::Next;
}

// --- Telling the program above ----------------------------------------------

void Status(RecoverStage stage, std::string_view text) {
  const RecoverCallbacks& c = recovery.callbacks;
  if (c.status != nullptr) c.status(c.context, stage, text);
}

void Count(RecoverStage stage, std::uint32_t count) {
  const RecoverCallbacks& c = recovery.callbacks;
  if (c.count != nullptr) c.count(c.context, stage, count);
}

bool GoOnAfterError(std::uint32_t block) {
  auto& answers = recovery.answers;  // in block order
  auto at = std::lower_bound(answers.begin(), answers.end(), block,
                             [](const auto& a, std::uint32_t b) { return a.first < b; });
  if (at != answers.end() && at->first == block) return at->second;
  const RecoverCallbacks& c = recovery.callbacks;
  const bool answer = c.goOn == nullptr || c.goOn(c.context, block);
  answers.insert(at, {block, answer});
  return answer;
}

void RepairStatus(void*, std::string_view text) { Status(RecoverStage::Repairing, text); }

// The indexing counts from 0 (it begins) up; 0 is the start of its line.
void IndexingProgress(void*, std::uint32_t count) {
  if (count == 0)
    Status(RecoverStage::Indexing, kIndexingStatus);
  else
    Count(RecoverStage::Indexing, count);
}

}  // namespace

RecoverState& Recovery() { return recovery; }
void ResetRecover() { recovery = RecoverState{}; }

void ReplayBlock(const BlockData& block) {
  RecoverReport& report = recovery.report;
  const std::uint16_t last = BlockLast(block);
  if (BlockLevel(block) != 0 || last > kEntrySpace) {
    ++report.blocksSkipped;
    return;
  }
  ++report.leavesReplayed;
  recovery.depth = 1;
  recovery.levelPointer[1] = kOutputFile;
  recovery.pathLength[1] = 0;
  recovery.freshGroup[1] = false;
  recovery.indexDepth = 0;
  // From position 1: the context prefix reopens the groups the leaf lies in.
  std::uint16_t pos = 1;
  while (pos <= last) {
    const DecodedEntry decoded = DecodeEntry(block, pos, last, BlockKind::kLeaf);
    if (decoded.fit != EntryFit::kWhole) {
      ++report.leavesCutShort;
      return;
    }
    const RawEntry e{decoded.state, EntryKey(block, decoded), EntryValue(block, decoded), decoded.next};
    const ReplayStep step = ReplayEntry(e);
    if (step == ReplayStep::Done) {
      // Below the root: the end of the top group ends the last leaf; anything
      // after it is a closer too many.
      if (e.next <= last) ++report.leavesCutShort;
      return;
    }
    if (step == ReplayStep::CutShort) {
      ++report.leavesCutShort;
      return;
    }
    if (step == ReplayStep::TooDeep) {
      ++report.leavesTooDeep;
      return;
    }
    pos = e.next;
  }
}

// --- The output under a temporary name ---------------------------------------

namespace {

constexpr std::string_view kTempPrefix = ".qbxrec-";
constexpr std::string_view kTempSuffix = ".tmp";
constexpr int kTempAttempts = 100;  // names tried before the create is refused

// The output cannot grow: thrown from the disk-full hook of a run, caught by
// the run itself (it passes through the recovery point of a block).
struct OutputCannotGrow {
  RecoverStop why;
};

// The blocks a run made again keeps free beyond its estimate of what the
// repairs and the indexing take; four times as many on each further run.
constexpr std::uint32_t kFirstReserve = 16;

// The system's error of the call that just failed.
int FailedCallError() { return errno != 0 ? errno : EIO; }

// The output's highest block, from its block 1.
std::uint32_t OutputHighestBlock() {
  return HighestBlock(CacheGetBlock(FileOf(kOutputFile), kRootBlock).data);
}

// Why the output could not take a block: the file at the largest block
// number, the disk full (the system said so), or any other write error.
RecoverStop StopCause() {
  if (OutputHighestBlock() >= kMaxBlockNumber) return RecoverStop::BlockLimit;
  const int err = LastHostError();
  return err == ENOSPC || err == EFBIG || err == EDQUOT ? RecoverStop::DiskFull : RecoverStop::WriteError;
}

// A run's own answer to a full output: no packing (it would move entries the
// replay still points into), the run ends and is made again smaller.
void OutputFull(const std::function<void()>&) { throw OutputCannotGrow{StopCause()}; }

// The run's disk-full hook, in force while it lives.
struct RunHooks {
  StorageHooks saved = CurrentStorageHooks();
  RunHooks() {
    StorageHooks mine = saved;
    mine.diskFull = &OutputFull;
    SetStorageHooks(mine);
  }
  ~RunHooks() { SetStorageHooks(saved); }
  RunHooks(const RunHooks&) = delete;
  RunHooks& operator=(const RunHooks&) = delete;
};

// Write-backs and commits that failed so far in the session.
std::uint64_t WriteFailures() { return CacheStats().failedWriteBacks + BlockFileStats().failedCommits; }

// One whole run into file pointer 1: scan, repairs, indexing, flush.
void RunOnce(BlockFile& damaged) {
  RecoverReport& report = recovery.report;
  Status(RecoverStage::Scanning, kRecoveringStatus);
  bool stopScan = false;
  // Block numbers are 16 bits in the format: nothing past 65,535 is a block.
  // The scan ends with the file's last whole block, not at the first read
  // that fails: a block that cannot be read is left out (its bytes are not
  // those of any block) and the blocks after it are still salvaged.
  const std::uint32_t blocks = std::min<std::uint32_t>(report.inputBlocks, kMaxBlockNumber);
  for (std::uint32_t blockNo = 1; !stopScan && blockNo <= blocks; ++blockNo) {
    if (recovery.scanCeiling < kMaxBlockNumber && OutputHighestBlock() >= recovery.scanCeiling) {
      report.firstNotRead = blockNo;
      break;
    }
    const bool read = ReadBlock(damaged, blockNo, recovery.block);
    ++report.blocksRead;
    recovery.blockNo = static_cast<std::uint16_t>(blockNo);
    Count(RecoverStage::Scanning, blockNo);
    if (!read) {
      ++report.deviceErrors;
      ++report.blocksSkipped;
      continue;
    }
    const std::uint64_t failuresBefore = WriteFailures();
    const bool replayed = WithRecoveryPoint([] { ReplayBlock(recovery.block); });
    // A block of the output that did not reach the disk: what the run reads
    // back of it later would not be what it put there.
    if (replayed && WriteFailures() != failuresBefore) {
      report.outputError = true;
      break;
    }
    if (!replayed) {
      ++report.replayErrors;
      report.abandonedLeaves.push_back(blockNo);
      // A report about the output, or a block of it that did not reach the
      // disk: the output no longer holds what the run put into it.
      const Failure& f = LastFailure();
      if (WriteFailures() != failuresBefore || (!f.fileName.empty() && f.fileName == FileOf(kOutputFile).name) ||
          FileOf(kOutputFile).status != kFileOk) {
        report.outputError = true;
        stopScan = true;
        continue;
      }
      stopScan = !GoOnAfterError(blockNo);
      report.scanCancelled = stopScan;
    }
  }
  ReleaseLevelPointers();
  if (report.outputError) return;
  recovery.scanEndHighest = OutputHighestBlock();
  // Between the steps: a block that did not reach the disk ends the run
  // before a later step reads it back.
  const std::uint64_t failuresAtScanEnd = WriteFailures();
  const auto checkWritten = [&] {
    if (WriteFailures() != failuresAtScanEnd) throw OutputCannotGrow{RecoverStop::WriteError};
  };

  Repair().currentDbPointer = kOutputFile;
  for (std::string_view key : kDroppedRootKeys) HbamDelete(kOutputFile, key);
  const RepairProgress repairProgress{&RepairStatus, nullptr};
  RepairRecords(repairProgress);
  checkWritten();
  RepairLayouts(repairProgress);
  checkWritten();
  RepairFields(repairProgress);
  checkWritten();
  RepairLinks(repairProgress);
  checkWritten();
  HbamDelete(kOutputFile, kScratchKey);
  report.repairs = Repair().stats;

  report.recordsIndexed = IndexRecords(kOutputFile, IndexProgress{&IndexingProgress, nullptr});
  checkWritten();
  Status(RecoverStage::Writing, kWritingStatus);
  // The last write-backs and the commit are judged here, like every step
  // before: a refused one fails the run, which then keeps no output.
  BlockFile& out = FileOf(kOutputFile);
  CacheFlushFileQuietly(out);
  checkWritten();
  if (out.written != 0 && !CommitBlockFile(out)) throw OutputCannotGrow{RecoverStop::WriteError};
  out.written = 0;
}

// Removes the temporary file (its name only: a file of ours).
void RemoveTemp(RecoverOutput& output) {
  if (output.tempPath.empty()) return;
  HostFiles().unlink(output.tempPath.c_str());
  output.tempPath.clear();
}

// The output made durable is renamed into place; false with `failure` set.
// A failed sync of the directory after the rename leaves the file in place.
bool PutInPlace(RecoverOutput& output, std::string& failure, bool& kept) {
  kept = false;
  ReleaseFilePointer(kOutputFile);
  if (output.tempPath.empty()) return true;  // a device: written as itself
  // A file replaced keeps its permissions, as one recreated in place would.
  struct stat st {};
  if (::stat(output.hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::chmod(output.tempPath.c_str(), st.st_mode & 07777) != 0) {
    // The new file keeps the default permissions: its data is whole either way.
  }
  const bool renamed = HostFiles().rename(output.tempPath.c_str(), output.hostPath.c_str()) == 0;
  const int renameError = errno;
  CloseBlockFile(output.replaced);  // its lock goes with it
  if (!renamed) {
    errno = renameError;
    failure = std::string("the finished output could not be renamed into place (") + std::strerror(FailedCallError()) + ")";
    RemoveTemp(output);
    return false;
  }
  output.tempPath.clear();
  kept = true;
  if (HostFiles().fsyncDirectory(DirectoryOf(output.hostPath).c_str()) != 0) {
    failure = "the output was renamed into place but its directory could not be synced";
    return false;
  }
  return true;
}

// True when nothing is at `host`, or a file there could be opened for writing.
bool Replaceable(const std::string& host) {
  const int fd = HostFiles().open(host.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) return errno == ENOENT;
  HostFiles().close(fd);
  return true;
}

}  // namespace

std::string RecoverTempPath(std::string_view hostPath, int attempt) {
  const std::string dir = DirectoryOf(hostPath);
  std::string temp = hostPath.find('/') == std::string_view::npos ? std::string() : dir + (dir == "/" ? "" : "/");
  temp.append(kTempPrefix);
  temp.append(std::to_string(static_cast<long>(::getpid())));
  if (attempt != 0) temp.append("-" + std::to_string(attempt));
  temp.append(kTempSuffix);
  return temp;
}

bool CreateRecoverOutput(std::string_view name, RecoverOutput& output) {
  std::string kept(name);  // `name` may be output.name itself
  output = RecoverOutput{};
  output.name = std::move(kept);
  output.writeFailuresBefore = WriteFailures();
  std::string host;
  if (CurrentFileNaming() == FileNaming::HostPaths) {
    host = output.name;
  } else {
    DosName parsed;
    if (ParseDosName(name, parsed) != ParseResult::Ok || parsed.base.empty() || parsed.isNul ||
        parsed.printer != 0 || !HostPathFor(parsed, host))
      host.clear();
  }
  // A device, a name the create refuses anyway, or a file there that could
  // not be written (a directory, a read-only file): made as itself, so that
  // it fails as it always did, before anything is written.
  if (host.empty() || !Replaceable(host)) return DbCreateNew(kOutputFile, name);
  // A symbolic link is written through, as a create would: the rename
  // replaces the file it names.
  struct stat st {};
  if (::lstat(host.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* target = ::realpath(host.c_str(), nullptr);
    if (target == nullptr) return DbCreateNew(kOutputFile, name);
    host = target;
    std::free(target);
  }
  output.hostPath = host;
  // The temporary name is made ours before it is written: created new, never
  // a file or a link that is there already (a stale one of a killed run, or
  // one planted in a shared folder to make the run write elsewhere).
  for (int attempt = 0; output.tempPath.empty(); ++attempt) {
    if (attempt == kTempAttempts) {
      Hbam().lastFileError = kFileCannotWrite;
      return false;
    }
    const std::string temp = RecoverTempPath(host, attempt);
    const int fd = HostFiles().open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) HostFiles().close(fd);
    // A folder that refuses the name: the create below fails the same way,
    // with its own error.
    if (fd >= 0 || errno != EEXIST) output.tempPath = temp;
  }
  const FileNaming naming = CurrentFileNaming();
  SetFileNaming(FileNaming::HostPaths);
  // One writer at a time: the file that the new one will replace is held
  // until then. One that cannot be opened has no other writer to meet.
  if (::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && OpenBlockFile(output.replaced, host) &&
      !LockBlockFile(output.replaced) && LastHostError() == EWOULDBLOCK) {
    SetFileNaming(naming);
    CloseBlockFile(output.replaced);
    RemoveTemp(output);
    Hbam().lastFileError = kFileInUse;
    return false;
  }
  bool created = false;
  try {
    created = DbCreateNew(kOutputFile, output.tempPath);
  } catch (...) {
    // A report while the skeleton is made: nothing of it stays.
    SetFileNaming(naming);
    DiscardRecoverOutput(output);
    throw;
  }
  SetFileNaming(naming);
  if (!created) {
    // A create that failed part-way may have left the file.
    RemoveTemp(output);
    return false;
  }
  FileOf(kOutputFile).name = output.name;
  return true;
}

void DiscardRecoverOutput(RecoverOutput& output) {
  if (Slot(kOutputFile).kind == kSlotOwner) {
    CacheForgetFile(FileOf(kOutputFile));
    ReleaseFilePointer(kOutputFile);
  }
  RemoveTemp(output);
  CloseBlockFile(output.replaced);
}

RecoverReport RecoverFile(BlockFile& damaged, RecoverOutput& output, const RecoverCallbacks& callbacks) {
  const std::uint32_t inputBlocks = BlockCount(damaged);
  std::uint32_t ceiling = kMaxBlockNumber;
  std::uint32_t reserve = kFirstReserve;
  RecoverStop stop = RecoverStop::None;
  ResetRecover();
  for (;;) {
    auto answers = std::move(recovery.answers);
    ResetRecover();
    recovery.answers = std::move(answers);
    ResetRepair();
    recovery.callbacks = callbacks;
    recovery.scanCeiling = ceiling;
    recovery.report.inputBlocks = inputBlocks;
    recovery.report.blocksPastLimit = inputBlocks > kMaxBlockNumber ? inputBlocks - kMaxBlockNumber : 0;
    std::uint32_t ceilingNext = 0;
    try {
      RunHooks hooks;
      RunOnce(damaged);
      if (recovery.report.outputError) {
        stop = RecoverStop::WriteError;
      } else if (WriteFailures() != output.writeFailuresBefore) {
        recovery.report.outputError = true;
        stop = RecoverStop::WriteError;
      } else {
        break;
      }
    } catch (const OutputCannotGrow& full) {
      stop = full.why;
      if (stop != RecoverStop::WriteError) {
        // Met in the scan: stop it an eighth below that point. Met after
        // it: the steps after the scan grow the output in proportion to
        // what the scan put in, and took more than they had: stop the scan
        // where the output and twice that growth fit.
        const std::uint64_t atFailure = OutputHighestBlock();
        std::uint64_t next = 0;
        if (recovery.scanEndHighest == 0) {
          const std::uint64_t room = std::max<std::uint64_t>(reserve, atFailure / 8);
          next = atFailure > room ? atFailure - room : 0;
        } else {
          const std::uint64_t scanned = recovery.scanEndHighest;
          const std::uint64_t grown = atFailure - std::min(atFailure, scanned);
          next = atFailure * scanned / (scanned + 2 * grown + 1);
          next = next > reserve ? next - reserve : 0;
        }
        ceilingNext = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, ceiling > 0 ? ceiling - 1 : 0));
      }
    } catch (...) {
      DiscardRecoverOutput(output);
      throw;
    }
    RecoverReport& report = recovery.report;
    report.stop = stop;
    if (stop == RecoverStop::WriteError) {
      DiscardRecoverOutput(output);
      report.outcome = RecoverOutcome::Failed;
      report.failure = "the output file could not be written";
      return report;
    }
    // Made again from the start, with a scan that leaves room for the rest.
    const std::uint32_t failedCeiling = ceiling;
    ceiling = ceilingNext;
    reserve *= 4;
    const RecoverReport failed = report;
    DiscardRecoverOutput(output);
    ResetFilePointerIds();
    bool again = failedCeiling > 0 && CreateRecoverOutput(output.name, output);
    if (!again) {
      RecoverReport r = failed;
      r.outcome = RecoverOutcome::Failed;
      r.failure = stop == RecoverStop::BlockLimit ? "the output would need more than 65,535 blocks"
                                                  : "the disk is full";
      return r;
    }
  }
  RecoverReport& report = recovery.report;
  report.stop = stop;
  std::string failure;
  if (!PutInPlace(output, failure, report.outputKept)) {
    report.outcome = RecoverOutcome::Failed;
    report.failure = failure;
    return report;
  }
  if (report.firstNotRead != 0 || report.blocksPastLimit != 0) report.outcome = RecoverOutcome::Partial;
  return report;
}
