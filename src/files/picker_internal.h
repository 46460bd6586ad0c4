// The file picker's internals, shared by the picker (picker.cpp) and its
// Path entry (path_entry.cpp); nothing else includes this header but tests.
//
// PickerListSource is the list navigator's data source over the list group:
// keys are one-component key paths (length byte + the 13-character text);
// First is the one-byte key 00, Last the one-byte key FF.
//
// FillList(pattern, attribute) empties the list and stores every entry of
// the directory search (attribute 0: files; otherwise only the entries whose
// attribute byte is exactly `attribute`). True when it stored one or more.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/lstring.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "files/list_navigator.h"
#include "files/picker.h"

inline constexpr std::size_t kListTextLength = 13;
inline constexpr std::size_t kPickerPathCapacity = 64;
inline constexpr std::size_t kPathEditMax = 63;
inline constexpr int kPickerBoxTopWithDirs = 5;
inline constexpr int kPickerBoxTopNoDirs = 2;
inline constexpr int kPickerBoxBottom = 22;
inline constexpr int kPickerBoxLeft = 5;
inline constexpr int kPickerBoxRight = 34;
inline constexpr int kPathBoxTop = 2;
inline constexpr int kPathBoxBottom = 4;
inline constexpr int kPathRow = 3;
inline constexpr int kPathColumn = 14;
inline constexpr int kListBottom = 20;
inline constexpr int kListLeft = 12;
inline constexpr int kListRight = 32;
inline constexpr int kMaxListRows = kListBottom - (kPickerBoxTopNoDirs + 7) + 1;

// Marks the start of a path shown shortened: it stands for the hidden head.
inline constexpr char kPathMark = '\xAE';  // "«"

inline constexpr std::uint8_t kHelpFileList = 20;
inline constexpr std::uint8_t kHelpDirectoryList = 21;

struct PickerState {
  LString pickerDrive = MakeLString(1);
  bool pickerDriveTyped = false;
  LString pickerExtension = MakeLString(3);
  // What the path box shows and the Path entry edits: currentDirectory, or
  // when that is longer than the field's 63 characters its end behind the
  // mark (ShownPath).
  LString pickerPath = MakeLString(kPickerPathCapacity);
  // The current directory of pickerDrive as the path box last read it, whole.
  std::string currentDirectory;
  // Where the picker came from before it entered the typed name's directory.
  DirectoryMark savedPickerDirectory;
  bool restoreDirectoryOnExit = false;
  // The typed name's directory as typed (with its final "\") and its drive,
  // while the picker stands in it: a file chosen there gets it in front, and
  // savedPickerDirectory is put back on that drive.
  std::string enteredDirectory;
  char enteredDrive = 0;
  bool directoriesSupported = false;
  int boxTop = kPickerBoxTopWithDirs;
  bool driveInvalid = false;
  bool refillList = true;
  bool listNonEmpty = false;
  int listFile = 0;
  int listGroup = 0;
  bool pathAreaSaved = false;
  SavedRect pathArea;   // rows 2-4, columns 5-79 under the path box
  SavedRect pickerArea; // rows 2-22, columns 5-34 under the picker box
  ListWindow window;
  std::array<LString, kMaxListRows> rowKeys;
};
PickerState& Picker();
void ResetPicker();

bool PickerListSource(ListOp op, LString& key, LString& text);
bool FillList(std::string_view pattern, std::uint8_t attribute);

// The 13-character list text of a directory entry (name and extension
// fields as the directory search returns them) and its display form.
std::string ListTextFor(std::string_view nameField, std::string_view extField, bool directory);
std::string DisplayFormOf(std::string_view listText);

// A directory as the path box and the Path field show it: whole when it
// has at most 63 characters; else kPathMark and its last components within
// kShownTailMax characters (at least the last component, and of one longer
// than the field its last 62 characters), so that the box never passes
// column 79 and the field keeps room for typing.
inline constexpr std::size_t kShownTailMax = 40;
std::string ShownPath(std::string_view directory);
// The directory a Path field text names: a text that begins with the mark
// while the current directory is shown shortened gets the hidden head of
// currentDirectory in place of the mark; any other text is the path typed.
std::string FullPathOf(std::string_view field);

// Puts back the area under the path box, reads the current directory of
// pickerDrive into currentDirectory (and its shown form into pickerPath) and
// draws the box; sets driveInvalid (and draws nothing) when that directory
// cannot be read.
void DrawPathBox();
// The path box lengthened to column 78 for the Path entry.
void DrawPathEditBox();
// Sets up the list window (rows boxTop + 7 to 20, columns 12 to 32) and runs
// the navigator from the first entry; any key other than Enter, F10, Esc and
// (when f2Ends) F2 beeps and the list goes on where it was. Returns the key
// that ended it; after Enter or F10, chosen holds the entry's list text.
KeyCode RunPickerList(std::string& chosen, bool f2Ends);
