// RECOVER: salvages a damaged database file into a new one.
//
// The damaged file is read block by block in physical order with raw block
// reads into a private buffer (its header, free list and index are never
// trusted, its blocks never enter the cache, and it is never written). Every
// block that looks like a leaf is replayed into the output file through the
// file pointer operations, from position 1 so that its context prefix
// recreates the groups it lies in; the first copy of a key met wins. Then
// the scratch groups are made, the objects repaired (repair.h), the field
// indexes and record count rebuilt (indexing.h) and the output written.
//
// Recover (nameMax, name, textMax, text): the screen operation, called by
//   the main loop as Recover(64, dbFileName, 80, promptText). Asks for the
//   output name on row 21; on return `text` holds the message the main loop
//   shows next; `name` is only read.
// RecoverFile (damaged, mode): the run after the output exists, shared by
//   the screen and qbxtool. REQUIRES: `damaged` opened with OpenBlockFile;
//   file pointer 1 owns the new output (DbCreateNew); no pool file pointer
//   taken. Leaves file pointer 1 released and `damaged` open; returns the
//   figures of the run. Screen mode asks after an error in a replay whether
//   to go on; script mode never reads a key itself and goes on with the
//   next block. Errors after the scan are not caught here.
// ReplayBlock (block): one block into file pointer 1 (for tests as well).
//   Decodes only inside the block's positions 1..last; stops the block at an
//   entry running past it, at a closer below the root, or at nesting deeper
//   than kMaxReplayDepth or than a key path can name. Never overwrites an
//   existing entry and never touches a file pointer it did not open for a
//   level (levels 1..20 use the numbers 1..20, deeper ones pool numbers kept
//   for the run). The old field indexes (the root's [01]) are not replayed:
//   the indexing replaces [01] whole, so they could not reach the output.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/lstring.h"
#include "recover/repair.h"
#include "storage/block_file.h"
#include "storage/format.h"

void Recover(std::size_t nameMax, LString& name, std::size_t textMax, LString& text);

// Status lines 1..4: rows 10..13, column 10, attribute 3 (in script mode the
// text also goes to stderr).
inline constexpr int kStatusLines = 4;
void ShowStatusLine(int line, std::string_view text);

inline constexpr int kFixedLevelPointers = 20;  // file pointers 1..20
inline constexpr int kMaxReplayDepth = 80;      // the rest from the pool

enum class RecoverMode : std::uint8_t { Screen, Script };

struct RecoverReport {
  std::uint32_t blocksRead = 0;       // blocks read (device errors included)
  std::uint32_t deviceErrors = 0;     // of them, read with a device error
  std::uint32_t leavesReplayed = 0;   // blocks taken as leaves
  std::uint32_t blocksSkipped = 0;    // not a leaf, or last position above 502
  std::uint32_t leavesCutShort = 0;   // replay stopped early: an entry past the
                                      // block's end or a closer below the root
  std::uint32_t leavesTooDeep = 0;    // replay stopped at nesting too deep
  std::uint32_t replayErrors = 0;     // replays abandoned by an error report
  std::uint64_t entriesRecovered = 0; // plain entries put into the output
  std::uint64_t groupsCreated = 0;
  std::uint64_t duplicateKeys = 0;    // plain entries whose key was there
  std::uint64_t indexEntriesLeftOut = 0;  // entries of the old field indexes
  bool scanCancelled = false;         // Esc after an error ended the scan
  std::array<RepairStats, kRepairPhases> repairs{};
  std::uint32_t recordsIndexed = 0;
};

struct RecoverState {
  RecoverMode mode = RecoverMode::Screen;
  BlockData block{};  // the private block buffer
  std::uint16_t blockNo = 0;
  int depth = 0;
  // File pointer of each replay level (index = depth); 0 = not taken yet.
  std::array<int, kMaxReplayDepth + 1> levelPointer{};
  // Length of the key path from the root to each level's group.
  std::array<std::size_t, kMaxReplayDepth + 1> pathLength{};
  // A level whose group this block's replay created holds nothing but what
  // the block put into it, the greatest key last; a key above that one
  // cannot be there yet, so it needs no search before it is put.
  std::array<bool, kMaxReplayDepth + 1> freshGroup{};
  std::array<std::string, kMaxReplayDepth + 1> lastKey{};
  // Inside the old index group [01]: the nesting depth within it, 0 outside.
  int indexDepth = 0;
  RecoverReport report;
};
RecoverState& Recovery();
void ResetRecover();

RecoverReport RecoverFile(BlockFile& damaged, RecoverMode mode);
void ReplayBlock(const BlockData& block);

// The default output name for a database name: its base name + ".rec", with
// neither drive nor directory (empty when the name has no base name).
LString DefaultOutputName(const LString& name);

// Progress in script mode (stderr); nothing in screen mode.
void ReportIndexingProgress(std::uint32_t count);

inline constexpr std::string_view kRecoverFinished = "Recover finished.";
inline constexpr std::string_view kOutputPrompt =
    "Type the name of the output file, then press \x11\xC4\xC4\xD9.  Press Esc to cancel.";
inline constexpr std::string_view kFileExistsQuestion =
    "This file already exists.  Press \x11\xC4\xC4\xD9 to recreate it or press Esc to cancel.";
inline constexpr std::string_view kContinueQuestion =
    "To continue Recovery, press \x11\xC4\xC4\xD9.  To cancel, press Esc.";
// Shown when the output name names the damaged file itself.
inline constexpr std::string_view kSameFilePrompt =
    "This is the file being recovered.  Type another filename or press Esc to exit.";
