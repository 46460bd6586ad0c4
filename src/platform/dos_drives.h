// Drive, directory and path services over the Linux file tree.
//
// The Linux tree is drive "c" (root "/", current directory the process's
// working directory); further letters may be mapped to host directories by
// the QBX_DRIVES setting (README, "Drives"), each with a current directory of
// its own that starts at its root. Unmapped letters are invalid drives.
// "\" in the program's paths is "/" on disk. A DOS name (optional drive letter
// and ":", up to 8 + 3 characters, no directory part) is looked up
// case-insensitively in the current directory of its drive, an exact match
// first; a new file is created with the name as given. "nul" (with or without
// ":" and extension) is the null device; "lpt1" and "lpt2" are the printers.
// Every failure is a false result; nothing here shows a message except the
// device-error prompt (a device error of the host, for instance an I/O error
// or a read-only file system, goes through CriticalErrorPrompt with its retry
// or fail; a full disk is not a device error).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/lstring.h"

// A parsed DOS file name.
struct DosName {
  char drive = 'c';          // lower case
  std::string base;          // as typed, up to 8 characters ("*" expanded to "?")
  std::string ext;           // as typed, up to 3 characters, without the dot
  // The directory part before the last "\" (or "/"), as typed, relative to
  // the drive's current directory unless it begins with "\"; empty when the
  // name has none. The file name prompt accepts such names, so every file
  // operation resolves them (each component case-insensitively).
  std::string directory;
  bool hasWildcard = false;
  bool isNul = false;        // the null device
  int printer = 0;           // 1 for LPT1, 2 for LPT2, else 0
};

enum class ParseResult { Ok, BadName, Wildcard, InvalidDrive };

// Parses a bare file name as DOS does: the name ends at its first blank,
// leading separators are skipped, an optional drive letter and ":" come
// first, then up to 8 characters of name and 3 of extension (longer parts are
// cut). Drive "x:" defaults to the current drive when absent. Returns
// InvalidDrive for an unmapped letter, BadName for a blank name part or a
// directory part ("\" or "/"), Wildcard when "*" or "?" occur (out is still
// filled, for directory searches), else Ok.
ParseResult ParseDosName(std::string_view name, DosName& out);

// The host path of a parsed name in its drive's current directory: the
// existing entry that matches case-insensitively (exact match first), or, when
// none exists, the name as given (for creation). "/dev/null" for the null
// device; an empty path for a printer (the caller drives the printer). False
// for an invalid drive or a name with wildcards.
bool HostPathFor(const DosName& name, std::string& hostPath);

bool DosHasDirectories();                       // always true here
char GetCurrentDrive();                         // lower case
void SelectDrive(char letter);                  // either case; invalid: no change
// dir := "\" + the drive's current directory ("\" alone for the root), whole
// whatever its length (Linux paths are often longer than the 64 characters of
// a directory field; callers that show it in such a field shorten it there).
// False for an invalid drive, one whose root is not there, or a current
// directory whose path cannot be read (it was removed).
bool GetCurrentDirectory(char letter, std::string& dir);
// Path with optional "x:" prefix; "\" or "/" separators; absolute from the
// drive's root or relative to its current directory; ".." goes up (never above
// the root). Changes that drive's current directory, not the current drive.
// False when the directory does not exist or the system refuses it (a path
// longer than the system's limit).
bool ChangeDirectory(std::string_view path);

// A drive's current directory, held so that it can be made current again
// exactly: for drive c the directory itself stays open, so that coming back
// works whatever the length of its path, and even when its path can no longer
// be read or was renamed meanwhile; for a mapped drive its directory string.
// Move-only; the open directory is closed when the mark goes away.
struct DirectoryMark {
  char drive = 0;          // 0: nothing marked
  std::string directory;   // the directory string when it could be read
  int fd = -1;             // drive c: the directory, opened to find it again

  DirectoryMark() = default;
  DirectoryMark(DirectoryMark&& other) noexcept;
  DirectoryMark& operator=(DirectoryMark&& other) noexcept;
  DirectoryMark(const DirectoryMark&) = delete;
  DirectoryMark& operator=(const DirectoryMark&) = delete;
  ~DirectoryMark();
};
// mark := the current directory of drive `letter`. False (and an empty mark)
// for an invalid drive or a directory that can neither be opened nor read.
bool MarkCurrentDirectory(char letter, DirectoryMark& mark);
// Makes the marked directory the current directory of its drive again (the
// current drive is not changed). False for an empty mark, or when the
// directory is gone.
bool ReturnToDirectory(const DirectoryMark& mark);
// True when the name (up to its first blank) names an existing file of
// non-zero length; wildcards, invalid drives, devices and directories give
// false.
bool FileExistsNonEmpty(std::string_view name);

inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;

// One directory search. Only host names that are valid 8.3 names appear,
// upper-cased into the name and extension fields; names beginning with "."
// are hidden; "." and ".." appear below the root; a file that is not writable
// carries kAttrReadOnly, an ordinary file kAttrArchive; entries that are
// neither files nor directories count as system entries.
struct DirectorySearch {
  std::string name;   // 8 characters, upper case, blank-padded
  std::string ext;    // 3 characters, upper case, blank-padded
  std::uint8_t attribute = 0;
  // search state
  std::string hostDir;
  std::string patternName, patternExt;  // 8 + 3 with '?' for wildcards
  std::uint8_t wanted = 0;
  std::size_t next = 0;
  std::vector<std::string> entries;     // host names, in the platform's order
};

// Attribute 0 finds ordinary files, 0x10 files and directories (hidden and
// system entries are found only when asked for). False for an invalid drive,
// a blank name part, or when nothing matches.
bool FindFirstEntry(std::string_view pattern, std::uint8_t attribute, DirectorySearch& search);
bool FindNextEntry(DirectorySearch& search);

// dir := element `position` (from 0) of PATH, position + 1. Elements are
// separated by ";" when the value holds a ";" or a "\" (the DOS form), else
// by ":" (the Linux form). An empty element between two separators is an
// element; a separator at the very end adds none. An element that would not
// fit in dir (or in 63 characters) is skipped. False when there is no PATH
// or no such element.
bool NextPathDirectory(int& position, LString& dir);

// Device errors of host requests. The code of the device-error table for an
// errno, or -1 when the errno is not a device error (a full disk is not):
// EROFS write-protect 0; ENXIO, ENODEV, ENOMEDIUM drive not ready 2; EIO read
// fault 11 or write fault 10 for a transfer, general failure 12 otherwise.
enum class DeviceRequest { Read, Write, Other };
int DeviceErrorCode(int err, DeviceRequest request);
inline int DeviceErrorCode(int err, bool writing) {
  return DeviceErrorCode(err, writing ? DeviceRequest::Write : DeviceRequest::Read);
}
// After a failed host request: true when the caller should repeat it (a
// device error, the handler installed, and the user chose retry at the
// device-error prompt). False when the request is to fail: not a device
// error, no handler (qbxtool), or the user cancelled (DeviceErrorCancelled()
// is then set). Esc outside cancellable mode unwinds from inside.
bool RetryAfterDeviceError(int err, DeviceRequest request);

// Resets the drive table and per-drive directories (tests; the first use
// reads QBX_DRIVES).
void ResetDrives();
