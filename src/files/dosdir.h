// Drive, directory and path services over the Linux file tree.
//
// The Linux tree is drive "c" (root "/", current directory the process's
// working directory); further letters may be mapped to host directories by
// the QBX_DRIVES setting (README). "\" in the program's paths is "/" on disk.
// A DOS name (optional drive letter and ":", up to 8 + 3 characters, no
// directory part) is looked up case-insensitively in the current directory of
// its drive, an exact match first; a new file is created with the name as
// given. "nul" (with or without ":" and extension) is the null device;
// "lpt1" and "lpt2" are the printers. Every failure is a false result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/utils.h"

// A parsed DOS file name.
struct DosName {
  char drive = 'c';          // lower case
  std::string base;          // as typed, up to 8 characters
  std::string ext;           // as typed, up to 3 characters, without the dot
  bool hasWildcard = false;
  bool isNul = false;        // the null device
  int printer = 0;           // 1 for LPT1, 2 for LPT2, else 0
};

enum class ParseResult { Ok, BadName, Wildcard, InvalidDrive };

// Parses a bare file name as DOS does: leading blanks and separators skipped,
// the name ends at its first blank.
ParseResult ParseDosName(std::string_view name, DosName& out);

// The host path of a parsed name in its drive's current directory: the
// existing entry that matches case-insensitively (exact match first), or, when
// none exists, the name as given (for creation). False for an invalid drive.
bool HostPathFor(const DosName& name, std::string& hostPath);

bool DosHasDirectories();
char GetCurrentDrive();
void SelectDrive(char letter);
bool GetCurrentDirectory(char letter, LString& dir);
bool ChangeDirectory(std::string_view path);
bool FileExistsNonEmpty(std::string_view name);

inline constexpr std::uint8_t kAttrReadOnly = 0x01;
inline constexpr std::uint8_t kAttrHidden = 0x02;
inline constexpr std::uint8_t kAttrSystem = 0x04;
inline constexpr std::uint8_t kAttrDirectory = 0x10;
inline constexpr std::uint8_t kAttrArchive = 0x20;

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

bool FindFirstEntry(std::string_view pattern, std::uint8_t attribute, DirectorySearch& search);
bool FindNextEntry(DirectorySearch& search);
bool NextPathDirectory(int& position, LString& dir);

// Resets the drive table and per-drive directories (tests; start-up reads
// QBX_DRIVES).
void ResetDrives();
