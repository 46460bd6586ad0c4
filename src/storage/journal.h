// JOURNAL: the rollback journal that makes an in-place rewrite of a
// database file (Compress) crash-safe: a kill, a failed write or a full disk
// at any moment leaves the old file or the new one, never a mixture.
//
// The journal lies beside the database: the same name with the extension
// replaced by ".qbj" (appended when the name has none, or already ends in
// ".qbj"). Its layout (little-endian):
//   header, 64 bytes: "QBXJRNL1", the version, a record count, the
//     original length in bytes, the device and inode of the database (what
//     file the journal belongs to), a checksum of those fields;
//   block records, 528 bytes each: block number, tag "BLCK", the block's
//     original 512 bytes (a short final block padded with zeros), a
//     checksum that also covers the header's checksum (a record of another
//     journal never counts);
//   once the new file is durable, one commit record after the last block
//     record: block 0, tag "DONE", the new length, a checksum.
// Two kinds, told by the version:
//   2 (JournalBeginChanged, what Compress writes): the blocks the rewrite
//     changes, in ascending order, the count 0; the records count up to the
//     first that does not check or is no block record. The checksums are
//     FNV-1a over 8-byte words.
//   1 (JournalBegin): every block 1 .. ceil(length / 512), in order, the
//     count that number, the commit record right after them. FNV-1a over
//     bytes. Written where the blocks to change are not known beforehand.
//
// Order of writes (each step durable before the next begins):
//   1. JournalBegin or JournalBeginChanged: the journal is created (it must
//      not exist), the header and the block records written, the journal
//      fsynced and its directory fsynced. The database has not been touched
//      yet: a journal of changed blocks is begun once the rewrite is known
//      whole (Compress packs in the cache first), so that the old contents
//      of exactly the blocks it will write are saved.
//   2. the caller writes the database (only blocks saved in the journal, or
//      blocks past its original length) and fsyncs it; with a journal of
//      the whole file it may cut it too. It may check the new file here
//      (Compress verifies it, before its fsync) and roll back.
// The block records are written a megabyte at a time, each piece handed to
// the disk at once (StartWriteback), so that the fsync of step 1 has little
// left to wait for; the original blocks are read from a mapping of the
// database where it can be mapped.
//   3. JournalComplete: the commit record is written and fsynced; then the
//      database is cut to its new length and fsynced; then the journal is
//      unlinked and its directory fsynced. The blocks past the new end are
//      thus never lost before the commit, and a journal of changed blocks
//      need not hold them.
//
// Recovery (RecoverJournal, on every DbOpen and before a rewrite): no
// journal: nothing to do. A journal whose header does not check: it was
// never complete, so the database was never written: it is removed. A
// committed journal: the cut is finished and the journal removed. Any other
// journal: every whole, checked block record is written back, the file set
// to its original length (the blocks past it, added by the rewrite, go) and
// fsynced, and the journal removed. Every step is
// idempotent: a kill during recovery is recovered again at the next open.
// A journal found while another open of the file holds its lock
// (LockBlockFile) belongs to a writer still at work: the file is in use.
// Every host file call goes through the host file table
// (platform/host_files.h); only the room check (statvfs) asks the OS itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/host_files.h"
#include "storage/block_file.h"

inline constexpr std::string_view kJournalExtension = ".qbj";
inline constexpr std::size_t kJournalHeaderSize = 64;
inline constexpr std::size_t kJournalRecordSize = 528;

// The journal's path for a database at host path `database`.
std::string JournalPath(std::string_view database);

// Bytes a journal of a file of `length` bytes takes (commit record included).
std::uint64_t JournalSize(std::uint64_t length);

// One rewrite in progress.
struct Journal {
  FileHandle handle;
  std::string path;
  std::uint32_t version = 0;
  std::uint64_t originalLength = 0;
  std::uint32_t records = 0;  // block records saved
  std::uint64_t headerCheck = 0;
  bool active = false;  // begun and neither completed nor rolled back
  int error = 0;        // the system's error of the last failure
};

enum class JournalStart : std::uint8_t {
  Ok,
  NoRoom,       // the journal's file system has not the room (error ENOSPC)
  Exists,       // a journal is there already (another writer)
  Failed,       // it could not be written (error set)
};

// Step 1 for the open, writable, locked `file`, saving every block. On any
// failure nothing is left behind (the journal is removed) and the database
// is unchanged.
JournalStart JournalBegin(Journal& journal, BlockFile& file);

// Tells for block n of the file (1-based, its original 512 bytes in
// `original`, a short final block padded with zeros) whether the rewrite
// changes it: true saves it.
struct JournalBlockFilter {
  bool (*keep)(void* context, std::uint16_t block, const std::uint8_t* original) = nullptr;
  void* context = nullptr;
};
// Step 1 as above, saving only the blocks among 1 .. `last` (those the
// file holds) that `changed` keeps; the room checked is that of `last`
// records. The blocks are read in large pieces, and `changed` is asked in
// ascending order.
JournalStart JournalBeginChanged(Journal& journal, BlockFile& file, std::uint32_t last,
                                 const JournalBlockFilter& changed);

// Step 3: commit mark, cut to `blocks` blocks, removal. REQUIRES the
// rewrite durable (flushed and fsynced). False when a step failed (error
// set) and the journal no longer active: the new file stands on the disk,
// and the journal left behind gives the next open the old file (no commit
// record reached the disk) or the new one (it did, and the cut is finished).
// Never rolled back here: a commit record whose write or fsync failed may
// still be on the disk.
bool JournalComplete(Journal& journal, BlockFile& file, std::uint32_t blocks);

// The original file back from an active journal (the caller has dropped
// the file's cached blocks), then the journal removed. False when it could
// not be done (error set): the journal stays for the next open. Does
// nothing and returns true when the journal is not active.
bool JournalRollBack(Journal& journal, BlockFile& file);

enum class JournalRecovery : std::uint8_t {
  None,        // no journal
  RolledBack,  // the original file is back
  Finished,    // a committed rewrite was finished
  InUse,       // its writer still holds the file's lock
  Foreign,     // it belongs to another file: left alone
  Failed,      // it could not be applied (the file is read-only, say)
};

// Looks for a journal beside the open `file` and applies it as described
// above. The error of a failure is LastJournalError().
JournalRecovery RecoverJournal(BlockFile& file);
int LastJournalError();
