// Record-oriented file access: every file the program reads or writes.
//
// A file is a row of 512-byte blocks numbered from 1 (block n is a positioned
// read or write of 512 bytes at (n - 1) * 512), or a byte stream read or
// written in sequence (help file, print output). Names are DOS names resolved
// through the drive and directory layer (platform/dos_drives.h); "nul" is the
// null device, whose writes vanish and whose reads are at end of file. With
// SetFileNaming(HostPaths) (qbxtool) names are Linux paths taken as they are.
//
// Every operation reports through the file's status (kFileOk .. kFileNotFound)
// and those with a boolean return true exactly when the status is 0 (but a
// commit or close that succeeds leaves the status as it was). Every request
// that can lose data says so: a write, a cut (SetBlockCount), a commit and a
// close of a changed file that fail return false. Nothing
// here shows a message: device errors go to CriticalErrorPrompt (once the
// handler is installed), and a cancelled one is status 1. A full disk
// (ENOSPC, EFBIG) is status 3. A cancel at the device-error prompt counts
// only for the operation it happened in. The host file calls go through the
// table of platform/host_files.h.
//
// REQUIRES of callers: open or create first; block operations and byte
// operations are not mixed on one open file; a BlockFile whose open or create
// failed is only read for its status. The OS descriptor is closed by
// CloseBlockFile or, failing that, by the BlockFile's destructor.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/lstring.h"
#include "platform/host_files.h"
#include "storage/format.h"

inline constexpr std::uint8_t kFileOk = 0;
inline constexpr std::uint8_t kFileDeviceError = 1;
inline constexpr std::uint8_t kFileBadName = 2;
inline constexpr std::uint8_t kFileCannotWrite = 3;
inline constexpr std::uint8_t kFileNotFound = 4;

inline constexpr std::size_t kMaxFileNameLength = 80;

struct BlockFile {
  std::uint8_t status = kFileOk;
  // 1 once a block has been written since open or the last commit; set by the
  // block cache, cleared on open/create and by HbamFlush.
  std::uint8_t written = 0;
  // System file data.
  FileHandle handle;
  bool readOnly = false;       // opened for reading only: writes meet a write-protected disk
  int readOnlyCause = 0;       // then the system's error that refused writing (EACCES, EROFS)
  bool isNul = false;          // the null device
  int printer = 0;             // 1 or 2 for LPT1 / LPT2 (byte writes only)
  std::string hostPath;        // the Linux path the name resolved to
  std::uint64_t position = 0;  // sequential byte position
  std::uint64_t length = 0;    // file length in bytes, kept up to date
  std::uint32_t cuts = 0;      // SetBlockCount calls since open or create
  bool changed = false;        // a write or cut was asked of it since open or create
  int cutError = 0;            // the system's error of a cut that failed since the last commit
  bool locked = false;         // LockBlockFile holds the file's lock
  std::string name;            // the caller's name: a DOS name cut to 80 characters, a host path whole
};

// How OpenBlockFile and CreateBlockFile read a name. Dos (the default, the
// full-screen program): a DOS name resolved through the drives, "nul" and
// the printers included. HostPaths (qbxtool): a Linux path used as it is,
// relative to the working directory: any length, any characters, letter
// case as given, never shortened; no DOS devices; an empty path is a bad
// name. ResetBlockFiles puts Dos back.
enum class FileNaming : std::uint8_t { Dos, HostPaths };
void SetFileNaming(FileNaming naming);
FileNaming CurrentFileNaming();

// The system's error (errno) behind the last failure of an open, a create
// or a request on an open file; 0 after an open or create that succeeded
// (and when a failure had no system error, such as a short final block).
// For messages that name the true cause (qbxtool).
int LastHostError();

// Whole 512-byte blocks the file holds (a short final block does not count).
// For the null device: as many as have been written, since writes vanish.
std::uint32_t BlockCount(const BlockFile& file);

// Failures: 1, 2 or 4. On success status 0, written 0, position 0.
bool OpenBlockFile(BlockFile& file, std::string_view name);
// Creates or truncates to length 0. Failures: 1, 2 or 3.
bool CreateBlockFile(BlockFile& file, std::string_view name);
// Closes the file. True when the system closed it cleanly (or nothing was
// open); false with status 3 and LastHostError the cause when the close
// reported an error (EIO, ENOSPC or EDQUOT of a network file system: data
// written may be lost). The descriptor is gone either way. On success no
// status is set.
bool CloseBlockFile(BlockFile& file);

// Block n (1-based) into / from a 512-byte buffer. A block beyond the end or a
// short final block fails with 3; a write past the end extends the file.
bool ReadBlock(BlockFile& file, std::uint32_t block, std::span<std::uint8_t, kBlockSize> buffer);
bool WriteBlock(BlockFile& file, std::uint32_t block,
                std::span<const std::uint8_t, kBlockSize> buffer);

// Blocks first, first + 1, ... written from `blocks` (each 512 bytes), in as
// few positioned writes as the OS allows. The outcome is that of WriteBlock
// for each block in turn: when the run cannot go in one piece (a write that
// would extend the file, a read-only file, any OS error) every block is
// written on its own through WriteBlock. True when all were written; the
// status is that of the last block.
bool WriteBlockRun(BlockFile& file, std::uint32_t first,
                   std::span<const std::uint8_t* const> blocks);

// Blocks first, first + 1, ... written from `blocks` in positioned writes
// on the file's descriptor and nothing else: no status, counter or length
// changes, no device prompt, so that a thread other than the engine's may
// call it while the file stays open. REQUIRES: the blocks lie inside the
// file's length. False, with errno set, on the first failure.
bool WriteBlocksInPlace(const BlockFile& file, std::uint32_t first, std::span<const std::uint8_t* const> blocks);

// Grows the file with zero bytes to `blocks` whole blocks (nothing when it
// holds that many already), in large writes, so that a builder of a new file
// can then fill its blocks through the cache without one write per new
// block. A failure is that of WriteBlock (a full disk is status 3) and
// leaves the file's length as it was.
bool ExtendBlockFile(BlockFile& file, std::uint32_t blocks);

// Read-ahead for the block cache: the whole blocks first, first + 1, ...
// that fit in `into` (a multiple of 512 bytes), in large positioned reads.
// Returns how many were read: it stops at the end of the file or at any
// failure, without the device-error prompt and without changing the status
// (a block it could not read is read again, the usual way, when wanted).
std::uint32_t ReadBlocksAhead(BlockFile& file, std::uint32_t first, std::span<std::uint8_t> into);

// Reads up to count (1..255, at most text.capacity) bytes from the sequential
// position into text (which then holds what was read). False with status 1
// when nothing could be read (end of file) or a device error was cancelled;
// a short read at the end is true with fewer bytes.
bool ReadBytes(BlockFile& file, std::size_t count, LString& text);
// Sets the sequential position; no status.
void SetBytePosition(BlockFile& file, std::uint32_t offset);
// Writes the bytes at the sequential position; an empty text succeeds and
// writes nothing. Failure gives 3.
bool WriteBytes(BlockFile& file, std::string_view bytes);
// File length := blocks * 512, truncating or extending. Failure: false with
// status 1 or 3 (LastHostError the cause); the length may then be either.
// A failure is also kept for the next commit (cutError, and the written flag
// set), so that a caller that goes on never has the file committed as if
// the cut had happened; a later cut that succeeds forgets it.
bool SetBlockCount(BlockFile& file, std::uint32_t blocks);
// Makes the file's data and directory entry durable (fsync of the file, then
// of its directory, both tried). True when both succeeded (nothing to do for
// the null device and printers); the status is then left as it was. False
// with status 3 and LastHostError the cause when either failed, or when a
// cut failed since the last commit (reported once: cutError is cleared):
// the file on the disk is not what was asked of it.
bool CommitBlockFile(BlockFile& file);
// LockBlockFile: one writer at a time. Takes an exclusive advisory lock
// (flock, never waiting) on the open file; it is held until UnlockBlockFile
// or the close. True when held (also when this BlockFile holds it already);
// false when any other open of the file, in this process or another, holds
// it (LastHostError EWOULDBLOCK: "the file is in use") or the lock cannot be
// had (LastHostError tells why). Every program that changes a database in
// place takes it before it reads what it will change; readers never take
// it. No status is set.
bool LockBlockFile(BlockFile& file);
void UnlockBlockFile(BlockFile& file);

// Printers ("lpt1", "lpt2") are driven by whoever registers these hooks:
// open at open/create (false: status 4 / 3), write for WriteBytes (false:
// status 3), close at CloseBlockFile. Without hooks a printer cannot be
// opened. Block operations on a printer fail with 3.
struct PrinterHooks {
  bool (*open)(int printer) = nullptr;
  bool (*write)(int printer, std::string_view bytes) = nullptr;
  void (*close)(int printer) = nullptr;
};
void SetPrinterHooks(PrinterHooks hooks);

// Counters of block transfers that reached the OS (or the null device), and
// of the requests that lose data when they fail, so that a caller about to
// report success can tell (qbxtool): failedCommits (CommitBlockFile false),
// failedCuts (SetBlockCount false), failedCloses (CloseBlockFile false for
// a file with changes).
struct BlockFileCounters {
  std::uint64_t blockReads = 0;
  std::uint64_t blockWrites = 0;
  std::uint64_t failedCommits = 0;
  std::uint64_t failedCuts = 0;
  std::uint64_t failedCloses = 0;
};
const BlockFileCounters& BlockFileStats();
// Clears the counters and the last host error; DOS names again.
void ResetBlockFiles();
