// HBAM: the file pointer table, the FPIDS pool, database create and open.
//
// A file pointer is a number 0..100 naming an open database file, or a group
// inside one, with a current entry. A slot of kind 1 owns its BlockFile (it
// lives exactly as long as the slot owns it); a slot of kind 2 shares the
// file of another slot and must be released before that one. Numbers 0..20
// are chosen by callers; 21..100 come from the pool in rotation.
//
// Marked routines (they take `where` and record the outermost call site for
// error reports): the operations on file pointers below. A slot number
// outside 0..100 is InternalError. Nothing here returns an error other than
// through booleans and LastFileError; what cannot go on is FatalMessage, and
// a commit or close of a file that the system refuses is the "Error in file"
// report (CheckFileRequest), never passed over as done.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <source_location>
#include <string_view>

#include "storage/block_file.h"
#include "storage/block_cache.h"

inline constexpr int kFilePointerCount = 101;  // slots 0..100
inline constexpr int kFirstPoolNumber = 21;
inline constexpr int kLastPoolNumber = 100;
inline constexpr int kPoolSize = kLastPoolNumber - kFirstPoolNumber + 1;

inline constexpr std::uint8_t kSlotFree = 0;
inline constexpr std::uint8_t kSlotOwner = 1;
inline constexpr std::uint8_t kSlotShared = 2;

inline constexpr std::size_t kMaxGroupPath = 9;
inline constexpr std::uint8_t kGroupPathUnknown = 255;

struct FilePointer {
  BlockFile* file = nullptr;         // none = slot free
  std::unique_ptr<BlockFile> owned;  // set while kind is kSlotOwner
  std::uint8_t kind = kSlotFree;
  std::uint8_t currentState = 0;  // kEntryNone .. kEntryGroupEnd
  std::uint16_t groupBlock = 1;
  std::uint16_t groupPosition = 1;  // just after the group's opener
  std::uint16_t currentBlock = 2;
  std::uint16_t currentEntry = 1;
  std::uint16_t currentPosition = 1;
  // Key path from the top of the file to the group, when at most 9 bytes;
  // length kGroupPathUnknown = not recorded.
  std::uint8_t groupPathLength = 0;
  std::array<std::uint8_t, kMaxGroupPath> groupPath{};
};

// Codes of LastFileError beyond the BlockFile statuses 0..4.
inline constexpr std::uint8_t kFileNotDatabase = 5;
inline constexpr std::uint8_t kFileOldVersion = 6;
// A journal of an interrupted rewrite (storage/journal.h) was found while its
// writer still holds the file: the file is in use.
inline constexpr std::uint8_t kFileInUse = 7;
// A journal of an interrupted rewrite was found and could not be applied
// (LastJournalError tells why); the file is not opened.
inline constexpr std::uint8_t kFileJournalFailed = 8;

inline constexpr std::string_view kTooManyFilesMessage = "Too many files are open.  Press Esc.";

struct HbamState {
  std::array<FilePointer, kFilePointerCount> slots{};
  std::int8_t highestSlot = 0;
  std::array<bool, kPoolSize> poolFree{};
  int nextPoolNumber = kFirstPoolNumber;
  std::uint8_t lastFileError = 0;
};
HbamState& Hbam();

// Slot n. REQUIRES: 0 <= n <= 100 (else InternalError).
FilePointer& Slot(int n, std::source_location where = std::source_location::current());
// The file of slot n; InternalError when the slot is free.
BlockFile& FileOf(int n, std::source_location where = std::source_location::current());
// The group path of a slot as bytes (empty view when not recorded or empty).
std::string_view GroupPathOf(const FilePointer& slot);
bool GroupPathKnown(const FilePointer& slot);
// Records the path when it is at most 9 bytes, else marks it not recorded.
void SetGroupPath(FilePointer& slot, std::string_view path);
// Raises the highest-slot mark to n when n is above it.
void RaiseHighestSlot(int n);

// Start-up: every slot free, highest 0, the cache built with `bufferCount`
// buffers, HbamFlush registered as the error flush hook. Also resets the
// pool. Any BlockFile still owned is closed without writing.
// The root block of a new file, written over a zeroed block: level 1, no
// free blocks, highest block 2, one entry (the empty key, child block 2)
// and the end of the top group.
void WriteNewRoot(BlockData& d);

void HbamInit(std::size_t bufferCount = kDefaultCacheBuffers);

void ResetFilePointerIds();
// A number from the pool; all 80 taken is FatalMessage("Too many files ...").
int AllocFilePointer(std::source_location where = std::source_location::current());
// Gives n back and makes it the next to try. Outside 21..100: InternalError.
void FreeFilePointer(int n, std::source_location where = std::source_location::current());
// Empties slot n; for an owner: flush all, forget the file's buffers, close.
// A close that fails for a file with changes is reported (CheckFileRequest)
// once the slot is empty.
void ReleaseFilePointer(int n, std::source_location where = std::source_location::current());
void CloseFilePointer(int n, std::source_location where = std::source_location::current());
// Copies every field of source into target (kind 2, sharing the file).
// REQUIRES: source is in use.
void DuplicateFilePointer(int source, int target,
                          std::source_location where = std::source_location::current());

// With the busy mark: CacheFlushAll, then commit every written owned file.
// A block the file refuses, or a commit that fails (CommitBlockFile false),
// is the "Error in file" report (CheckFileRequest: the file and the system's
// error); Continue tries it again. A file whose commit failed keeps its
// written flag. Inside the flush a report makes before its message nothing
// is reported: what failed stays dirty or written for the next flush.
void HbamFlush();
// The same in small steps, stopping as soon as a key is waiting. Reports
// nothing: a refused block stays dirty and a file whose commit failed stays
// written, for the next flush to try and report.
void HbamFlushUntilKey(bool& stopped);

// Create a new empty database (exactly blocks 1 and 2 of the format) or open
// and check an existing one as file pointer n, which must be free. Both set
// LastFileError: 0 ok, 1 device error cancelled, 2 bad name, 3 cannot write,
// 4 not found, 5 not a database file, 6 old version, 7 in use, 8 journal
// not applied. After a failure the slot is free, the file closed and none of
// its blocks cached. DbOpen first applies a journal left beside the file by
// an interrupted rewrite (storage/journal.h), so that no open ever reads a
// half-rewritten file.
bool DbCreate(int n, std::string_view name,
              std::source_location where = std::source_location::current());
bool DbOpen(int n, std::string_view name,
            std::source_location where = std::source_location::current());

std::uint8_t LastFileError();
// The prompt-line message for codes 2..8; empty for any other code.
std::string_view FileErrorMessages(int code);
