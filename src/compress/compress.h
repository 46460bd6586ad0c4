// COMPRESS: packs a database file in place and rebuilds its B-tree index.
//
// The index levels are put on the free-block list, the entry stream of the
// leaf chain is slid together so that every leaf but the last is full up to
// the entry that would not fit, the leaves are renumbered 2, 3, ... in chain
// order by relabelling cache buffers (their contents are never copied), the
// index is rebuilt above them (storage/index_builder.h) and, once all of it
// is durable, the file is cut after its last block. When the cache has a
// buffer for every block of the file and every block but the root is on
// the leaf chain or the free list, the same bytes are made from a copy of
// the leaf chain read once from the mapped file, with buffers only for the
// packed leaves; any other file goes through the cache block by block. The
// disk sees the result at the flush, after the old contents of the blocks
// it changes have been saved in the rollback journal (storage/journal.h).
//
// CompressOpenFile (fp, progress, journal): REQUIRES file pointer `fp` to
//   own an open database (DbOpen). Takes the file's lock (LockBlockFile),
//   checks the leaf chain, erases, packs and rebuilds in the cache, saves
//   the blocks the flush changes in its journal (storage/journal.h),
//   flushes, checks the result in place (verify's linear pass over the
//   blocks that stay; the full check on a copy of them when that pass does
//   not take them) while the disk takes the writes, fsyncs, commits, cuts
//   and releases `fp`, telling `progress` where it is; returns the
//   figures of the run. Used by the screen operation
//   (dialogs/compress_dialog.h) and qbxtool. Draws nothing and reads no key.
//   It never leaves a mixture of the old file and the new one:
//   - refusals, with nothing changed and `fp` released (stats.refusal, and
//     the system's error in stats.error): a file that may only be read, one
//     whose lock another writer holds, no room for the journal or a journal
//     that cannot be written; a write, fsync or cut that failed, or a packed
//     file that does not verify, after the file was rolled back (when even
//     the rollback failed: JournalLeft, and the next open puts it back);
//   - reports (never returning): a damaged leaf chain found before anything
//     changed is the cache's damaged-file report; after a damage met on the
//     way, a failed check ("Error in file") or the full disk's report that
//     the file could not be compressed, the unwind forgets the half-packed
//     blocks (reports made during the rewrite flush nothing) and rolls the
//     file back from the journal.
//   Every walk over block links is bounded by the file's block count and
//   never leaves blocks 2 .. highest; nothing is written past the file's
//   blocks. With CompressJournal::None (a dry run whose writes reach only
//   memory) no journal is kept and no result is checked.
#pragma once

#include <cstdint>
#include <string_view>

// The four steps of a run, numbered as their status lines.
enum class CompressPhase : std::uint8_t { Erasing = 1, Packing = 2, Rebuilding = 3, Writing = 4 };

// Progress of a run: `report` (when set) is called once as each phase
// begins with done = 0, then while packing each time a source leaf is taken
// (done = its ordinal, block 2 never counted) and while rebuilding after each
// leaf. `total` is the number the count runs up to (0 when not known).
struct CompressProgress {
  void (*report)(void* context, CompressPhase phase, std::uint32_t done, std::uint32_t total) =
      nullptr;
  void* context = nullptr;
};

// Why a run changed nothing (None: it did its work).
enum class CompressRefusal : std::uint8_t {
  None,
  InUse,          // another program holds the file's lock
  ReadOnly,       // the file may only be read
  NoRoom,         // no room for the journal beside the file
  CannotJournal,  // the journal (or the lock) cannot be had
  Damaged,        // the packed file did not check: rolled back
  WriteFailed,    // a write, fsync or cut failed: rolled back
  JournalLeft,    // it failed and the journal is left for the next open
};
// In lower case without a final stop, for qbxtool's messages.
std::string_view CompressRefusalText(CompressRefusal refusal);

struct CompressStats {
  std::uint32_t blocksBefore = 0;  // highest block before the run
  std::uint32_t blocksAfter = 0;   // highest block after the rebuild
  std::uint32_t leaves = 0;        // leaf blocks after packing (2 .. leaves + 1)
  std::uint32_t indexBlocks = 0;   // blocks of the rebuilt index, root included
  std::uint32_t sourceLeaves = 0;  // source leaves taken (the last count drawn)
  CompressRefusal refusal = CompressRefusal::None;
  int error = 0;  // the system's error behind a refusal (0 when none)
  bool Done() const { return refusal == CompressRefusal::None; }
};


enum class CompressJournal : std::uint8_t { Kept, None };

CompressStats CompressOpenFile(int fp, const CompressProgress& progress = {},
                               CompressJournal journal = CompressJournal::Kept);
