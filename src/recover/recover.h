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
// RecoverFile (damaged, callbacks): the run after the output exists, used
//   by the screen operation (dialogs/recover_dialog.h) and qbxtool.
//   REQUIRES: `damaged` opened with OpenBlockFile; file pointer 1 owns the
//   new output (DbCreateNew); no pool file pointer taken. Leaves file
//   pointer 1 released and `damaged` open; returns the figures of the run.
//   Tells `callbacks` each stage's status text and counts as it goes, and
//   after an error report that abandoned a block's replay asks whether to
//   go on with the next block. Draws nothing and reads no key. Errors after
//   the scan are not caught here.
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

#include "recover/repair.h"
#include "storage/block_file.h"
#include "storage/format.h"

inline constexpr int kFixedLevelPointers = 20;  // file pointers 1..20
inline constexpr int kMaxReplayDepth = 80;      // the rest from the pool

// The stages of a run, numbered as the status lines the screen shows them
// on, and the texts of their lines (the repair phases name themselves).
enum class RecoverStage : std::uint8_t { Scanning = 1, Repairing = 2, Indexing = 3, Writing = 4 };
inline constexpr std::string_view kRecoveringStatus = "Recovering Block ";
inline constexpr std::string_view kIndexingStatus = "Indexing Record ";
inline constexpr std::string_view kWritingStatus = "Writing File";

// What a run tells the program above it. Null members are left out; a null
// goOn goes on after every error.
//   status (stage, text)  a stage or a repair phase begins.
//   count (stage, n)      Scanning: block n was read and is replayed next;
//                         Indexing: record n is indexed next.
//   goOn (block)          an error report abandoned the replay of `block`:
//                         true goes on with the next block, false ends the
//                         scan (the repair phases and the indexing still run).
struct RecoverCallbacks {
  void (*status)(void* context, RecoverStage stage, std::string_view text) = nullptr;
  void (*count)(void* context, RecoverStage stage, std::uint32_t count) = nullptr;
  bool (*goOn)(void* context, std::uint32_t block) = nullptr;
  void* context = nullptr;
};

struct RecoverReport {
  std::uint32_t blocksRead = 0;       // blocks read (device errors included)
  std::uint32_t deviceErrors = 0;     // of them, could not be read (skipped)
  std::uint32_t leavesReplayed = 0;   // blocks taken as leaves
  std::uint32_t blocksSkipped = 0;    // unreadable, not a leaf, or last position above 502
  std::uint32_t leavesCutShort = 0;   // replay stopped early: an entry past the
                                      // block's end or a closer below the root
  std::uint32_t leavesTooDeep = 0;    // replay stopped at nesting too deep
  std::uint32_t replayErrors = 0;     // replays abandoned by an error report
  std::uint64_t entriesRecovered = 0; // plain entries put into the output
  std::uint64_t groupsCreated = 0;
  std::uint64_t duplicateKeys = 0;    // plain entries whose key was there
  std::uint64_t indexEntriesLeftOut = 0;  // entries of the old field indexes
  bool scanCancelled = false;         // goOn said no after an error: the scan ended
  std::array<RepairStats, kRepairPhases> repairs{};
  std::uint32_t recordsIndexed = 0;
};

struct RecoverState {
  RecoverCallbacks callbacks;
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

RecoverReport RecoverFile(BlockFile& damaged, const RecoverCallbacks& callbacks = {});
void ReplayBlock(const BlockData& block);

// The message the run ends with, on the screen and in qbxtool.
inline constexpr std::string_view kRecoverFinished = "Recover finished.";
