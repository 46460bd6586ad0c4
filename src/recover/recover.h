// RECOVER: salvages a damaged database file into a new one.
//
// The damaged file is read in physical order with raw block reads into
// private buffers (its header, free list and index are never trusted, its
// blocks never enter the cache, and it is never written). Every block that
// looks like a leaf is walked from position 1, so that its context prefix
// names the groups it lies in, and the output is built from all of them in
// key order, together with the new file's own skeleton (which comes before
// every block); the first copy of a key met wins. Then the objects are
// repaired (repair.h) in this first output, the draft; the field indexes
// and the record count are gathered from it (indexing.h) and spliced into
// the draft in place, in the cache: its leaves up to the end of the root's
// [02] are streamed again into the same file with [01] holding the field
// indexes, the last new leaf is linked to the draft leaf where the stream
// goes on unchanged, the leaves are made blocks 2 .. the last one again
// (spare block numbers first, then leaves of the highest numbers moved
// into the holes left), and the index is built anew over them. Only a
// draft whose blocks do not add up to its leaves, free list and index
// blocks is built a second time instead, under the same temporary name
// (the draft's name goes first; its blocks are read through a file of
// their own). The output is then flushed, cut to its highest block and
// made durable.
//
// The output is built under a temporary name in its own directory and put
// in place by a rename only once it is complete and durable, so that the
// output's name only ever holds a whole database: a run that fails or is
// killed leaves whatever was there before untouched (a killed run leaves
// its temporary file, ".qbxrec-PID.tmp" beside the output, which no later
// run reads or reuses unless it has the same process id).
//
// CreateRecoverOutput (name, output): the new, empty database (DbCreateNew)
//   as file pointer 1 under the temporary name beside the host file that
//   `name` stands for (a DOS name, or a host path under HostPaths naming),
//   its messages naming `name`. The null device and the printers are
//   created as themselves. A file already at the output name is held
//   locked (LockBlockFile) until the run has put the new one in its place,
//   so that no Compress rewrites it meanwhile and no other Recover replaces
//   it; when another program holds it, the create is refused with
//   LastFileError kFileInUse. False with LastFileError set.
// DiscardRecoverOutput (output): file pointer 1 released without writing a
//   changed block and the temporary file removed.
// RecoverFile (damaged, output, callbacks): the run after the output exists,
//   used by the screen operation (dialogs/recover_dialog.h) and qbxtool.
//   REQUIRES: `damaged` opened with OpenBlockFile; file pointer 1 owns the
//   new output (CreateRecoverOutput); no pool file pointer taken. Leaves
//   file pointer 1 released and `damaged` open; returns the figures of the
//   run. Tells `callbacks` each stage's status text and counts as it goes,
//   and after an error report that abandoned a block's replay asks whether
//   to go on with the next block. Draws nothing and reads no key.
//   When the output cannot grow (a full disk, or block 65,535 reached) the
//   run is made again with a scan that stops early enough for the repairs
//   and the indexing to fit, so that what is kept is whole and consistent:
//   the outcome is Partial, and firstNotRead names the first input block
//   left out. A write error on the output that is not a full disk, or a
//   failed commit or rename, is Failed: the output is removed (a failed
//   sync of the directory after the rename keeps the renamed file, still
//   Failed). Other errors after the scan are not caught here; the output is
//   removed on their way out.
// The scan reads the damaged file in large pieces and cuts the entries of
//   each leaf into runs in key order (leaf_runs.h), taking no file pointer
//   and writing nothing; the pieces' leaves are walked by up to four worker
//   threads while the calling thread reads on, and the merge's blocks are
//   read again and walked the same way (scan_pieces.h): every read, report,
//   count and callback stays on the calling thread. The output is then built
//   in key order through a TreeBuilder from the merge of the runs: a path
//   that any leaf opens as a group is a group, any other the first copy of
//   its plain entry (lower block first, then lower position). No leaf holds
//   an entry too large to insert with the openers around it (the walk meets
//   only openers that lie before it in the same block), so no replay is
//   abandoned by an error report: goOn is never called, replayErrors stays
//   0, abandonedLeaves empty and scanCancelled false.
// When the output is a device, or the draft lacks [01] as a group or
//   [02]/[04] as a plain entry, the field indexes are inserted into the
//   draft one by one (IndexRecords) instead of by the stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recover/leaf_runs.h"
#include "recover/repair.h"
#include "storage/block_file.h"
#include "storage/format.h"

inline constexpr int kMaxReplayDepth = kMaxLeafDepth;

// The stages of a run, numbered as the status lines the screen shows them
// on, and the texts of their lines (the repair phases name themselves).
enum class RecoverStage : std::uint8_t { Scanning = 1, Repairing = 2, Indexing = 3, Writing = 4 };
inline constexpr std::string_view kRecoveringStatus = "Recovering Block ";
inline constexpr std::string_view kIndexingStatus = "Indexing Record ";
inline constexpr std::string_view kWritingStatus = "Writing File";

// What a run tells the program above it. Null members are left out.
//   status (stage, text)  a stage or a repair phase begins.
//   count (stage, n)      Scanning: block n was read and is replayed next;
//                         Indexing: record n is indexed next.
//   goOn (block)          the question after an error report that abandons a
//                         replay; no replay is abandoned so (see above): it
//                         stays for the programs that set it, never called.
struct RecoverCallbacks {
  void (*status)(void* context, RecoverStage stage, std::string_view text) = nullptr;
  void (*count)(void* context, RecoverStage stage, std::uint32_t count) = nullptr;
  bool (*goOn)(void* context, std::uint32_t block) = nullptr;
  void* context = nullptr;
};

// How a run ended. Complete: every block up to the input's end (or block
// 65,535) was read and the output is in place. Partial: the output is in
// place and sound but holds only the blocks before firstNotRead, or the
// input has blocks past 65,535. Failed: no output was put in place (or it
// could not be made durable).
enum class RecoverOutcome : std::uint8_t { Complete, Partial, Failed };
enum class RecoverStop : std::uint8_t { None, DiskFull, BlockLimit, WriteError };

struct RecoverReport {
  std::uint32_t blocksRead = 0;       // blocks read (device errors included)
  std::uint32_t deviceErrors = 0;     // of them, could not be read (skipped)
  std::uint32_t leavesReplayed = 0;   // blocks taken as leaves
  std::uint32_t blocksSkipped = 0;    // unreadable, not a leaf, or last position above 502
  std::uint32_t leavesCutShort = 0;   // replay stopped early: an entry past the
                                      // block's end or a closer below the root
  std::uint32_t leavesTooDeep = 0;    // replay stopped at nesting too deep
  std::uint32_t replayErrors = 0;     // replays abandoned by an error report: none (see above)
  std::uint64_t entriesRecovered = 0; // plain entries put into the output
  std::uint64_t groupsCreated = 0;
  std::uint64_t duplicateKeys = 0;    // plain entries whose key was there
  std::uint64_t indexEntriesLeftOut = 0;  // entries of the old field indexes
  bool scanCancelled = false;         // goOn said no after an error: never (see above)
  std::array<RepairStats, kRepairPhases> repairs{};
  std::uint32_t recordsIndexed = 0;
  // Blocks whose replay an error report abandoned, in scan order: none.
  std::vector<std::uint32_t> abandonedLeaves;
  RecoverOutcome outcome = RecoverOutcome::Complete;
  RecoverStop stop = RecoverStop::None;  // why the output could not grow
  std::uint32_t inputBlocks = 0;         // whole blocks the input holds
  std::uint32_t firstNotRead = 0;        // 0: the scan read to the end
  std::uint32_t blocksPastLimit = 0;     // input blocks after 65,535 (never read)
  bool outputError = false;              // an abandon was caused by an output error
  std::string failure;                   // Failed: what went wrong, in words
  bool outputKept = false;               // Failed, yet the whole output is in place
};

struct RecoverState {
  RecoverCallbacks callbacks;
  LeafRuns runs;
  // Per input block scanned: the bytes of the entries of blocks 1 .. n.
  std::vector<std::uint64_t> scannedBytes;
  RecoverReport report;
  // The scan reads blocks 1 .. scanLimit (a run made again after the output
  // could not grow reads fewer).
  std::uint32_t scanLimit = kMaxBlockNumber;
  std::uint32_t scanEndHighest = 0;   // the output's highest block after the build
  std::uint32_t failedAtBlock = 0;    // the output block the build could not take
  std::uint64_t builtBytes = 0;       // bytes of the entries the build handed on
  RecordListWatch watch;              // the records phase's reading, done on the build's entries
};
RecoverState& Recovery();
void ResetRecover();

struct RecoverOutput {
  std::string name;      // as the caller names it (messages)
  std::string hostPath;  // where the output ends up; empty: `name` itself
  std::string tempPath;  // the temporary file while it exists
  std::uint64_t writeFailuresBefore = 0;  // failed write-backs and commits before the create
  BlockFile replaced;    // the file at the output name, locked while the run lasts
};

// The temporary name for an output at `hostPath`: ".qbxrec-PID.tmp" in its
// folder, or ".qbxrec-PID-N.tmp" for the N-th name tried after the first was
// taken.
std::string RecoverTempPath(std::string_view hostPath, int attempt = 0);
bool CreateRecoverOutput(std::string_view name, RecoverOutput& output);
void DiscardRecoverOutput(RecoverOutput& output);

RecoverReport RecoverFile(BlockFile& damaged, RecoverOutput& output, const RecoverCallbacks& callbacks = {});

// The message the run ends with, on the screen and in qbxtool.
inline constexpr std::string_view kRecoverFinished = "Recover finished.";
