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
//   browsing then starts from the directory shown before the edit. Never
//   builds a path longer than 63 characters.
#pragma once

#include <cstdint>

#include "base/lstring.h"

// The state of one Path entry.
struct PathEntryState {
  bool notFound = false;
  LString pathBeforeEdit = MakeLString(64);
  std::uint16_t editState = 0;
};
PathEntryState& PathEntryStatus();

void PathEntry();
