// SHOWFILE: the F2 file picker of the file name prompt.
//
// Lets the user choose drive, extension and directory, lists the matching
// files sorted in a scrollable list and puts the chosen name into the
// prompt's buffer. The sorted lists live in a scratch database on "nul:"
// (group key 5), whose blocks all stay in the block cache; nothing is
// written to a disk.
//
// OpenFilePicker(defaultExtension, maxLength, name)
//   REQUIRES: the storage engine is initialised; name.capacity >= maxLength
//             >= 14; defaultExtension with its dot (".db").
//   True: name holds the chosen file in lower case ("budget.db"), with the
//   drive and ":" in front when the listing's drive is not the current drive
//   or the typed name carried one, and with the typed directory in front
//   when the file was chosen in the directory of the typed name. False (Esc):
//   name holds the typed text, lowered and without blanks when it was not
//   empty. The screen it covered is put back; a directory entered only to
//   look into the typed name's directory is left again; a drive chosen in
//   the Drive entry and a directory chosen in the Path entry stay current.
//   The two file pointers it takes from the pool are given back on every
//   way out, an unwind included.
//
//
// The picker's internals, shared with the Path entry (path_entry.h), are in
// picker_internal.h.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/lstring.h"

bool OpenFilePicker(std::string_view defaultExtension, std::size_t maxLength, LString& name);
