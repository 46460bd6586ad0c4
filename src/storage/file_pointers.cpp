#include "storage/file_pointers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string>

#include "base/errors.h"
#include "storage/format.h"
#include "storage/journal.h"
#include "storage/storage_hooks.h"

namespace {

constexpr int kBadSlot = 2310;        // a slot number outside 0..100
constexpr int kBadPoolNumber = 2311;  // freeing a number outside 21..100
constexpr int kSlotInUse = 2312;      // create/open/duplicate onto a used slot
constexpr int kSlotIsFree = 2313;     // an operation on a free slot

HbamState state;

// The busy mark for the length of a scope.
struct BusyMark {
  BusyMark() { MarkBusy(true); }
  ~BusyMark() { MarkBusy(false); }
  BusyMark(const BusyMark&) = delete;
  BusyMark& operator=(const BusyMark&) = delete;
};

// A BlockFile being opened or created: unless handed to a slot, its blocks
// leave the cache and the file is closed, on every way out.
struct PendingFile {
  std::unique_ptr<BlockFile> file = std::make_unique<BlockFile>();
  ~PendingFile() {
    if (file) {
      CacheForgetFile(*file);
      CloseBlockFile(*file);
    }
  }
};

void ResetSlot(FilePointer& slot) { slot = FilePointer{}; }

// The system's error behind the request on a file that just failed.
int FailureCause() { return LastHostError() != 0 ? LastHostError() : EIO; }

// Commits a written file. A commit that fails keeps the written flag, so
// that the next flush tries it again, and is reported unless `quiet` (the
// idle flush) or a report is flushing before its message; Continue tries
// again. True once committed.
bool CommitWritten(BlockFile& file, bool quiet) {
  while (file.written) {
    if (CommitBlockFile(file)) {
      file.written = 0;
      return true;
    }
    if (quiet || FlushingForReport()) return false;
    CheckFileRequest(false, file.name, 0, FailureCause());
  }
  return true;
}

void LowerHighestMark(int released) {
  if (released != state.highestSlot) return;
  int h = state.highestSlot;
  while (h > 0 && state.slots[static_cast<std::size_t>(h)].kind == kSlotFree) --h;
  state.highestSlot = static_cast<std::int8_t>(h);
}

void TakeOwnership(int n, std::unique_ptr<BlockFile> file) {
  FilePointer& slot = state.slots[static_cast<std::size_t>(n)];
  ResetSlot(slot);
  slot.file = file.get();
  slot.owned = std::move(file);
  slot.kind = kSlotOwner;
  slot.currentState = kEntryNone;
  slot.groupBlock = kRootBlock;
  slot.groupPosition = 1;
  slot.currentBlock = kFirstLeafBlock;
  slot.currentEntry = 1;
  slot.currentPosition = 1;
  slot.groupPathLength = 0;
  RaiseHighestSlot(n);
}

// The exact bytes of the two blocks of a new file (the root: WriteNewRoot).
void WriteNewFirstLeaf(BlockData& d) {
  SetBlockLevel(d, 0);
  SetBlockPrevious(d, 0);
  SetBlockNext(d, 0);
  SetBlockFirst(d, 1);
  std::uint16_t p = 1;
  EntryByte(d, p++) = kTypeValue;  // the empty key
  EntryByte(d, p++) = static_cast<std::uint8_t>(kSignature.size());
  for (char c : kSignature) EntryByte(d, p++) = static_cast<std::uint8_t>(c);
  EntryByte(d, p) = kEndOfGroup;
  SetBlockLast(d, p);
}

bool HeaderFits(const BlockData& d) {
  return BlockFirst(d) == 1 && BlockLast(d) > BlockFirst(d) && BlockLast(d) <= kEntrySpace;
}

// Code 0 when blocks 1 and 2 are those of a database file of this version.
std::uint8_t CheckHeader(BlockFile& file) {
  CacheBuffer& root = CacheGetBlock(file, kRootBlock);
  if (file.status != kFileOk || BlockLevel(root.data) == 0 || !HeaderFits(root.data))
    return kFileNotDatabase;
  CacheBuffer& leaf = CacheGetBlock(file, kFirstLeafBlock);
  const BlockData& d = leaf.data;
  if (file.status != kFileOk || BlockLevel(d) != 0 || !HeaderFits(d) ||
      EntryByte(d, 1) != kTypeValue)
    return kFileNotDatabase;
  // The signature value starts after the type and length bytes.
  constexpr std::uint16_t kValueAt = 3;
  constexpr std::size_t kFamily = 4;  // "HBAM"
  for (std::size_t i = 0; i < kFamily; ++i)
    if (EntryByte(d, static_cast<std::uint16_t>(kValueAt + i)) !=
        static_cast<std::uint8_t>(kSignature[i]))
      return kFileNotDatabase;
  if (EntryByte(d, kValueAt + kFamily) != static_cast<std::uint8_t>(kSignature[kFamily]))
    return kFileOldVersion;
  return kFileOk;
}

// A journal left by an interrupted rewrite is applied before a block is read.
std::uint8_t ApplyLeftoverJournal(BlockFile& file) {
  switch (RecoverJournal(file)) {
    case JournalRecovery::None:
    case JournalRecovery::RolledBack:
    case JournalRecovery::Finished:
      return kFileOk;
    case JournalRecovery::InUse:
      return kFileInUse;
    case JournalRecovery::Foreign:
    case JournalRecovery::Failed:
      break;
  }
  return kFileJournalFailed;
}

enum class DbMode { Create, Open };

bool CreateOrOpen(int n, std::string_view name, DbMode mode, std::source_location where) {
  FilePointer& slot = Slot(n, where);
  if (slot.kind != kSlotFree) InternalError(kSlotInUse, where);
  BusyMark busy;
  DeviceErrorScope cancellable = DeviceErrorScope::Cancellable();
  PendingFile pending;
  BlockFile& file = *pending.file;
  if (mode == DbMode::Create) {
    CreateBlockFile(file, name);
    state.lastFileError = file.status;
    CacheBuffer* block = nullptr;
    if (state.lastFileError == kFileOk) {
      CacheNewBlock(file, kRootBlock, block);
      state.lastFileError = file.status;
      if (state.lastFileError == kFileOk) {
        WriteNewRoot(block->data);
        block->dirty = true;
      }
    }
    if (state.lastFileError == kFileOk) {
      CacheNewBlock(file, kFirstLeafBlock, block);
      state.lastFileError = file.status;
      if (state.lastFileError == kFileOk) {
        WriteNewFirstLeaf(block->data);
        block->dirty = true;
      }
    }
  } else {
    OpenBlockFile(file, name);
    state.lastFileError = file.status;
    if (state.lastFileError == kFileOk) state.lastFileError = ApplyLeftoverJournal(file);
    if (state.lastFileError == kFileOk) state.lastFileError = CheckHeader(file);
  }
  if (state.lastFileError != kFileOk) return false;
  TakeOwnership(n, std::move(pending.file));
  return true;
}

}  // namespace

void WriteNewRoot(BlockData& d) {
  SetBlockLevel(d, 1);
  SetFreeListHead(d, 0);
  SetHighestBlock(d, kFirstLeafBlock);
  SetBlockFirst(d, 1);
  constexpr std::array<std::uint8_t, 5> kEntries = {0x00, 0x02, kFirstLeafBlock, 0x00, kEndOfGroup};
  std::copy(kEntries.begin(), kEntries.end(), d.begin() + EntryOffset(1));
  SetBlockLast(d, kEntries.size());
}

HbamState& Hbam() { return state; }

FilePointer& Slot(int n, std::source_location where) {
  if (n < 0 || n >= kFilePointerCount) InternalError(kBadSlot, where);
  return state.slots[static_cast<std::size_t>(n)];
}

BlockFile& FileOf(int n, std::source_location where) {
  FilePointer& slot = Slot(n, where);
  if (slot.file == nullptr) InternalError(kSlotIsFree, where);
  return *slot.file;
}

std::string_view GroupPathOf(const FilePointer& slot) {
  if (!GroupPathKnown(slot)) return {};
  return {reinterpret_cast<const char*>(slot.groupPath.data()), slot.groupPathLength};
}

bool GroupPathKnown(const FilePointer& slot) { return slot.groupPathLength <= kMaxGroupPath; }

void SetGroupPath(FilePointer& slot, std::string_view path) {
  if (path.size() > kMaxGroupPath) {
    slot.groupPathLength = kGroupPathUnknown;
    return;
  }
  std::copy(path.begin(), path.end(), slot.groupPath.begin());
  slot.groupPathLength = static_cast<std::uint8_t>(path.size());
}

void RaiseHighestSlot(int n) {
  if (n > state.highestSlot) state.highestSlot = static_cast<std::int8_t>(n);
}

void HbamInit(std::size_t bufferCount) {
  // Files still open from an earlier start (tests) are closed unwritten.
  for (FilePointer& slot : state.slots) ResetSlot(slot);
  state.highestSlot = 0;
  state.lastFileError = 0;
  CacheInit(bufferCount);
  ResetFilePointerIds();
  SetErrorFlushHook(&HbamFlush);
}

void ResetFilePointerIds() {
  state.poolFree.fill(true);
  state.nextPoolNumber = kFirstPoolNumber;
}

int AllocFilePointer(std::source_location where) {
  ErrorMark mark(where);
  int n = state.nextPoolNumber;
  // At most one pass over the 80 numbers, starting at the next one to try.
  for (int tries = 0; tries < kPoolSize; ++tries, ++n) {
    if (n > kLastPoolNumber) n = kFirstPoolNumber;
    if (state.poolFree[static_cast<std::size_t>(n - kFirstPoolNumber)]) {
      state.poolFree[static_cast<std::size_t>(n - kFirstPoolNumber)] = false;
      state.nextPoolNumber = n + 1;
      return n;
    }
  }
  FatalMessage(kTooManyFilesMessage);
}

void FreeFilePointer(int n, std::source_location where) {
  ErrorMark mark(where);
  if (n < kFirstPoolNumber || n > kLastPoolNumber) InternalError(kBadPoolNumber, where);
  state.poolFree[static_cast<std::size_t>(n - kFirstPoolNumber)] = true;
  state.nextPoolNumber = n;
}

void ReleaseFilePointer(int n, std::source_location where) {
  ErrorMark mark(where);
  FilePointer& slot = Slot(n, where);
  if (slot.kind == kSlotOwner && slot.owned) {
    BlockFile* file = slot.owned.get();
    CacheFlushAll();
    CacheForgetFile(*file);
    const bool closed = CloseBlockFile(*file) || !file->changed;
    const std::string name = file->name;
    const int cause = FailureCause();
    // Slots still sharing the file would name a closed file: they are
    // emptied with it, so a later use is a plain error, not a stale read.
    for (FilePointer& other : state.slots)
      if (&other != &slot && other.kind == kSlotShared && other.file == file) ResetSlot(other);
    ResetSlot(slot);
    LowerHighestMark(n);
    // A close that reports an error may have lost what was written: the
    // slot is free all the same, as the file is gone.
    CheckFileRequest(closed, name, 0, cause, where);
    return;
  }
  ResetSlot(slot);
  LowerHighestMark(n);
}

void CloseFilePointer(int n, std::source_location where) {
  ErrorMark mark(where);
  ReleaseFilePointer(n, where);
  FreeFilePointer(n, where);
}

void DuplicateFilePointer(int source, int target, std::source_location where) {
  ErrorMark mark(where);
  FilePointer& from = Slot(source, where);
  FilePointer& to = Slot(target, where);
  if (from.file == nullptr) InternalError(kSlotIsFree, where);
  if (to.kind == kSlotOwner) InternalError(kSlotInUse, where);
  if (&from == &to) return;
  to.owned.reset();
  to.file = from.file;
  to.kind = kSlotShared;
  to.currentState = from.currentState;
  to.groupBlock = from.groupBlock;
  to.groupPosition = from.groupPosition;
  to.currentBlock = from.currentBlock;
  to.currentEntry = from.currentEntry;
  to.currentPosition = from.currentPosition;
  to.groupPathLength = from.groupPathLength;
  to.groupPath = from.groupPath;
  RaiseHighestSlot(target);
}

void HbamFlush() {
  BusyMark busy;
  CacheFlushAll();
  for (FilePointer& slot : state.slots)
    if (slot.kind == kSlotOwner && slot.file != nullptr) CommitWritten(*slot.file, false);
}

void HbamFlushUntilKey(bool& stopped) {
  // Never from inside a failing request that waits at the device-error
  // prompt.
  if (InCriticalErrorPrompt()) {
    stopped = KeyWaiting();
    return;
  }
  CacheFlushUntilKey(stopped);
  for (std::size_t i = 0; i < state.slots.size() && !stopped; ++i) {
    FilePointer& slot = state.slots[i];
    if (slot.kind == kSlotOwner && slot.file != nullptr) CommitWritten(*slot.file, true);
    stopped = KeyWaiting();
  }
}

bool DbCreate(int n, std::string_view name, std::source_location where) {
  ErrorMark mark(where);
  return CreateOrOpen(n, name, DbMode::Create, where);
}

bool DbOpen(int n, std::string_view name, std::source_location where) {
  ErrorMark mark(where);
  return CreateOrOpen(n, name, DbMode::Open, where);
}

std::uint8_t LastFileError() { return state.lastFileError; }

std::string_view FileErrorMessages(int code) {
  switch (code) {
    case kFileBadName:
      return "This is not a valid filename.  Type another or press Esc to exit.";
    case kFileCannotWrite:
      return "This device is full.  Type another filename or press Esc to exit.";
    case kFileNotFound:
      return "This file was not found.  Type another filename or press Esc to exit.";
    case kFileNotDatabase:
      return "This is not a Quillbox file.  Type another filename or press Esc to exit.";
    case kFileOldVersion:
      return "This file was made by an old version.  Type another, or press Esc to exit.";
    case kFileInUse:
      return "This file is in use.  Type another filename or press Esc to exit.";
    case kFileJournalFailed:
      return "This file's journal could not be applied.  Type another or press Esc.";
    default:
      return {};
  }
}
