// The Path entry of the file picker and directory browsing.
//
// PathEntry()
//   REQUIRES: called by the file picker (menu choice "Path") while its
//             scratch list and path box are set up and directories exist.
//   Lets the user type a directory path in the path box lengthened to column
//   78, or, through F2 and "Show directories", browse the directories of the
//   current directory of pickerDrive in a sorted list with "<parent>" and
//   "<root>" entries, each chosen directory becoming current and listed in
//   turn. Returns when the user leaves it: Enter on a path that could be made
//   current, or Esc. A directory made current here stays current after the
//   picker closes (restoreDirectoryOnExit is cleared). A path that cannot be
//   made current is reported on row 23 and stays in the field for correction;
//   browsing then starts from the directory shown before the edit. The field
//   holds 63 characters: a longer current directory is shown by its end
//   behind a mark that stands for the rest (picker_internal.h, ShownPath),
//   so Enter on it unchanged keeps that directory, and an edit after the
//   mark applies to it. Browsing goes to any depth.
#pragma once

#include <cstdint>
#include <string>

// The state of one Path entry.
struct PathEntryState {
  bool notFound = false;
  std::string pathBeforeEdit;    // the current directory before the edit, whole
  std::string shownBeforeEdit;   // the field's text then
  std::uint16_t editState = 0;
};
PathEntryState& PathEntryStatus();

void PathEntry();
