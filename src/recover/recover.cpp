#include "recover/recover.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "console/keyboard.h"
#include "console/prompt_line.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "files/file_prompt.h"
#include "recover/indexing.h"
#include "base/errors.h"
#include "storage/object_ids.h"
#include "storage/entry_cursor.h"
#include "storage/entry_decoder.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"

namespace {

constexpr int kOutputFile = 1;

constexpr std::string_view kStandardPrompt =
    "Type the filename and press \x11\xC4\xC4\xD9.  Press F2 for menu or Esc to exit.";
constexpr std::string_view kOutputLabel = "Output File: ";
constexpr std::string_view kOutputExtension = ".rec";
constexpr std::size_t kOutputNameMax = 20;
constexpr int kOutputRow = 21;
constexpr int kOutputLabelColumn = 45;
constexpr int kOutputFieldColumn = 58;

constexpr std::string_view kRecoveringStatus = "Recovering Block ";
constexpr std::string_view kWritingStatus = "Writing File";
constexpr int kStatusRowBase = 9;
constexpr int kStatusColumn = 10;
constexpr std::size_t kStatusBlankWidth = 25;
constexpr int kBlockCountRow = 10;
constexpr int kBlockCountColumn = 27;
constexpr std::size_t kBlockCountWidth = 5;

// Script-mode progress every so many blocks and records.
constexpr std::uint32_t kBlockProgressStep = 4096;
constexpr std::uint32_t kRecordProgressStep = 10000;

constexpr std::size_t kValueMax = 255;
constexpr std::size_t kMaxPathLength = 255;
constexpr std::uint8_t kIndexGroupKey = 0x01;

// Root entries that a recovered file must not keep, and the scratch groups.
constexpr std::string_view kDroppedRootKeys[] = {{"\x01\x07", 2}, {"\x01\x08", 2}, {"\x01\x09", 2}};
constexpr std::string_view kScratchKey{"\x01\xFE", 2};
constexpr std::string_view kUsedFieldsGroup{"\x01\xFE\x01\x03\x00", 5};
constexpr std::string_view kUsedLinksGroup{"\x01\xFE\x01\x0A\x00", 5};

RecoverState recovery;

void DrawLeftAligned(int row, int column, std::size_t width, std::uint32_t count) {
  std::string field = std::to_string(count);
  field.resize(std::max(field.size(), width), ' ');
  DrawText(kAttrNormal, row, column, field);
}

void BlankStatusLines() {
  const std::string blanks(kStatusBlankWidth, ' ');
  for (int line = 1; line <= kStatusLines; ++line)
    DrawText(kAttrNormal, kStatusRowBase + line, kStatusColumn, blanks);
}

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

void ScriptProgress(std::string_view what, std::uint32_t count) {
  std::fprintf(stderr, "%.*s%u\n", int(what.size()), what.data(), count);
}

bool SameHostFile(const BlockFile& damaged, const LString& outName) {
  DosName parsed;
  std::string host;
  if (ParseDosName(outName.view(), parsed) != ParseResult::Ok || parsed.isNul || parsed.printer != 0 ||
      !HostPathFor(parsed, host))
    return false;
  struct stat a {}, b {};
  if (!damaged.handle.IsOpen() || ::fstat(damaged.handle.fd, &a) != 0 || ::stat(host.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

RecoverState& Recovery() { return recovery; }
void ResetRecover() { recovery = RecoverState{}; }

void ShowStatusLine(int line, std::string_view text) {
  DrawText(kAttrNormal, kStatusRowBase + line, kStatusColumn, text);
  if (recovery.mode == RecoverMode::Script) std::fprintf(stderr, "%.*s\n", int(text.size()), text.data());
}

void ReportIndexingProgress(std::uint32_t count) {
  if (recovery.mode == RecoverMode::Script && count % kRecordProgressStep == 0) ScriptProgress("Indexing Record ", count);
}

LString DefaultOutputName(const LString& name) {
  LString out = MakeLString(kOutputNameMax);
  LString text = MakeLString(kDirectoryCapacity);
  // Only the first 64 characters can hold a name the prompt accepted.
  StrAssign(text, name.view().substr(0, std::min(name.size(), kDirectoryCapacity)));
  FileNameParts parts;
  LString rest = MakeLString(1);
  if (SplitFileName(text, kOutputExtension, parts, 1, rest)) {
    StrAssign(out, parts.baseName.view());
    StrConcat(out, kOutputExtension);
  }
  return out;
}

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

RecoverReport RecoverFile(BlockFile& damaged, RecoverMode mode) {
  const RecoverMode keepMode = mode;
  ResetRecover();
  ResetRepair();
  recovery.mode = keepMode;
  RecoverReport& report = recovery.report;

  ShowPrompt({});
  ShowStatusLine(1, kRecoveringStatus);
  bool stopScan = false;
  // Block numbers are 16 bits in the format: nothing past 65,535 is a block.
  for (std::uint32_t blockNo = 1; !stopScan && blockNo <= kMaxBlockNumber; ++blockNo) {
    const bool read = ReadBlock(damaged, blockNo, recovery.block);
    if (!read && damaged.status != kFileDeviceError) break;  // end of the file
    ++report.blocksRead;
    if (!read) ++report.deviceErrors;  // replayed from whatever the buffer holds
    recovery.blockNo = static_cast<std::uint16_t>(blockNo);
    DrawLeftAligned(kBlockCountRow, kBlockCountColumn, kBlockCountWidth, blockNo);
    if (mode == RecoverMode::Script && blockNo % kBlockProgressStep == 0) ScriptProgress(kRecoveringStatus, blockNo);
    PresentIfDue();
    const bool replayed = WithRecoveryPoint([] { ReplayBlock(recovery.block); });
    if (!replayed) {
      ++report.replayErrors;
      if (mode == RecoverMode::Screen) {
        stopScan = !AskEnterOrEsc(kContinueQuestion);
        ShowMessage({});
        report.scanCancelled = stopScan;
      }
    }
  }
  ReleaseLevelPointers();

  Repair().currentDbPointer = kOutputFile;
  for (std::string_view key : kDroppedRootKeys) HbamDelete(kOutputFile, key);
  Repair().usedFields = CreateGroupAndOpen(kOutputFile, kUsedFieldsGroup);
  Repair().usedLinks = CreateGroupAndOpen(kOutputFile, kUsedLinksGroup);
  RepairRecords();
  RepairLayouts();
  RepairFields();
  RepairLinks();
  CloseFilePointer(Repair().usedFields);
  CloseFilePointer(Repair().usedLinks);
  HbamDelete(kOutputFile, kScratchKey);
  report.repairs = Repair().stats;

  report.recordsIndexed = IndexRecords(kOutputFile);
  ShowStatusLine(4, kWritingStatus);
  HbamFlush();
  ReleaseFilePointer(kOutputFile);
  BlankStatusLines();
  return report;
}

void Recover(std::size_t, LString& name, std::size_t, LString& text) {
  ShowPrompt({});
  auto damaged = std::make_unique<BlockFile>();
  if (!OpenBlockFile(*damaged, name.view())) {
    const int code = damaged->status;
    StrAssign(text, code >= kFileBadName ? FileErrorMessages(code) : kStandardPrompt);
    return;
  }
  DrawText(kAttrNormal, kOutputRow, kOutputLabelColumn, kOutputLabel);
  LString outName = DefaultOutputName(name);
  StrAssign(text, kOutputPrompt);

  enum class Answer { AskAgain, Cancelled, Created };
  Answer state = Answer::AskAgain;
  while (state == Answer::AskAgain) {
    ShowPrompt(text.view());
    if (!PromptFileName(kOutputRow, kOutputFieldColumn, text.view(), kOutputExtension, kOutputNameMax, outName)) {
      state = Answer::Cancelled;
      break;
    }
    state = Answer::Created;
    TrimLeading(outName);
    TrimTrailing(outName);
    if (SameHostFile(*damaged, outName)) {
      // Recreating it would destroy the very file being recovered.
      Beep();
      StrAssign(text, kSameFilePrompt);
      state = Answer::AskAgain;
      continue;
    }
    if (FileExistsNonEmpty(outName.view())) {
      Beep();
      while (KeyAvailable()) GetKey();
      if (!AskEnterOrEsc(kFileExistsQuestion)) state = Answer::AskAgain;
      ShowMessage({});
    }
    if (state == Answer::Created && !DbCreateNew(kOutputFile, outName.view())) {
      const int code = LastFileError();
      StrAssign(text, code >= kFileBadName ? FileErrorMessages(code) : kStandardPrompt);
      state = Answer::AskAgain;
    }
  }

  if (state == Answer::Cancelled) {
    StrAssign(text, kStandardPrompt);
  } else {
    RecoverFile(*damaged, RecoverMode::Screen);
    StrAssign(text, kRecoverFinished);
  }
  ClearRows(kOutputRow, kOutputRow, kAttrNormal);
  CloseBlockFile(*damaged);
}
