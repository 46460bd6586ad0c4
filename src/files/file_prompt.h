// The file name prompt used for every file name (the database name at the
// title screen, Recover's output name), and the splitting of a typed name.
//
// SplitFileName(text, defaultExtension, parts, restMax, rest)
//   REQUIRES: text.capacity <= 65 (so its directory part fits), rest of
//             capacity >= restMax, defaultExtension at most 4 characters.
//   Trims leading and trailing blanks from text in place, then splits it into
//   drive, directory, base name (up to 8 characters, longer ones cut) and
//   extension (the dot and up to 3 characters, or ".."); the default
//   extension is added when there is none and the name is not a device
//   ("LPT1:"). What follows the name (after blanks) goes to rest, at most
//   restMax characters. Returns true when the base name is not empty.
//   Never changes the case of letters.
//
// PromptFileName(row, column, promptText, defaultExtension, maxLength, name)
//   REQUIRES: name.capacity >= maxLength; the 14-column field fits the row.
//   Edits name in a 14-column field with menu 1 on row 24 until a name is
//   accepted (true: name holds it in its rebuilt form and the field shows its
//   first 14 characters) or Esc (false). A name that does not split, leaves
//   trailing text, or whose rebuilt form would not fit maxLength characters
//   is rejected on row 23 and left in the field for correction. F2 opens the
//   file picker; a file chosen there is accepted as the picker wrote it, and
//   a picker left without a choice brings promptText back to row 23.
//   Keeps no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/lstring.h"

inline constexpr std::size_t kDriveCapacity = 1;
inline constexpr std::size_t kDirectoryCapacity = 65;
inline constexpr std::size_t kBaseNameCapacity = 8;
inline constexpr std::size_t kExtensionCapacity = 4;
inline constexpr int kFileFieldWidth = 14;

inline constexpr std::string_view kInvalidFileNamePrompt =
    "This is not a valid filename.  Type another or press Esc to cancel.";

struct FileNameParts {
  LString drive = MakeLString(kDriveCapacity);          // "c", or empty
  LString directory = MakeLString(kDirectoryCapacity);  // "\data\sub", "\", "..", or empty
  LString baseName = MakeLString(kBaseNameCapacity);    // "budget", "LPT1:"
  LString extension = MakeLString(kExtensionCapacity);  // ".db", ".", "..", or empty
};

bool SplitFileName(LString& text, std::string_view defaultExtension, FileNameParts& parts,
                   std::size_t restMax, LString& rest);

// The accepted form of split parts: drive and ":", the directory, "\" when
// the directory is neither empty nor the root, the base name, the extension.
std::string RebuildFileName(const FileNameParts& parts);

bool PromptFileName(int row, int column, std::string_view promptText,
                    std::string_view defaultExtension, std::size_t maxLength, LString& name);
