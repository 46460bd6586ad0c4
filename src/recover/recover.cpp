#include "recover/recover.h"

#include <string>

#include "recover/indexing.h"
#include "base/errors.h"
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

// Root entries that a recovered file must not keep, and the scratch groups.
constexpr std::string_view kDroppedRootKeys[] = {{"\x01\x07", 2}, {"\x01\x08", 2}, {"\x01\x09", 2}};
constexpr std::string_view kScratchKey{"\x01\xFE", 2};
constexpr std::string_view kUsedFieldsGroup{"\x01\xFE\x01\x03\x00", 5};
constexpr std::string_view kUsedLinksGroup{"\x01\xFE\x01\x0A\x00", 5};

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
  const RecoverCallbacks& c = recovery.callbacks;
  return c.goOn == nullptr || c.goOn(c.context, block);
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

RecoverReport RecoverFile(BlockFile& damaged, const RecoverCallbacks& callbacks) {
  ResetRecover();
  ResetRepair();
  recovery.callbacks = callbacks;
  RecoverReport& report = recovery.report;

  Status(RecoverStage::Scanning, kRecoveringStatus);
  bool stopScan = false;
  // Block numbers are 16 bits in the format: nothing past 65,535 is a block.
  // The scan ends with the file's last whole block, not at the first read
  // that fails: a block that cannot be read is left out (its bytes are not
  // those of any block) and the blocks after it are still salvaged.
  const std::uint32_t blocks = std::min<std::uint32_t>(BlockCount(damaged), kMaxBlockNumber);
  for (std::uint32_t blockNo = 1; !stopScan && blockNo <= blocks; ++blockNo) {
    const bool read = ReadBlock(damaged, blockNo, recovery.block);
    ++report.blocksRead;
    recovery.blockNo = static_cast<std::uint16_t>(blockNo);
    Count(RecoverStage::Scanning, blockNo);
    if (!read) {
      ++report.deviceErrors;
      ++report.blocksSkipped;
      continue;
    }
    const bool replayed = WithRecoveryPoint([] { ReplayBlock(recovery.block); });
    if (!replayed) {
      ++report.replayErrors;
      stopScan = !GoOnAfterError(blockNo);
      report.scanCancelled = stopScan;
    }
  }
  ReleaseLevelPointers();

  Repair().currentDbPointer = kOutputFile;
  for (std::string_view key : kDroppedRootKeys) HbamDelete(kOutputFile, key);
  Repair().usedFields = CreateGroupAndOpen(kOutputFile, kUsedFieldsGroup);
  Repair().usedLinks = CreateGroupAndOpen(kOutputFile, kUsedLinksGroup);
  const RepairProgress repairProgress{&RepairStatus, nullptr};
  RepairRecords(repairProgress);
  RepairLayouts(repairProgress);
  RepairFields(repairProgress);
  RepairLinks(repairProgress);
  CloseFilePointer(Repair().usedFields);
  CloseFilePointer(Repair().usedLinks);
  HbamDelete(kOutputFile, kScratchKey);
  report.repairs = Repair().stats;

  report.recordsIndexed = IndexRecords(kOutputFile, IndexProgress{&IndexingProgress, nullptr});
  Status(RecoverStage::Writing, kWritingStatus);
  HbamFlush();
  ReleaseFilePointer(kOutputFile);
  return report;
}
