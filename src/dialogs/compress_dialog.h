// COMPRESS DIALOG: the Compress operation of the full-screen program.
//
// Compress (nameMax, name, textMax, text): called by the main loop as
//   Compress(64, dbFileName, 80, promptText). Asks for confirmation on the
//   message line (Esc: nothing happens and `text` is left as it was), opens
//   the file as file pointer 1 (a failed open leaves its message, or the
//   standard prompt, in `text`) and runs CompressOpenFile, showing each
//   phase on its status line as it begins and the packing count right of
//   "Compressing Block ". Then the status lines are blanked and `text` holds
//   "Compress finished.". `name` is only read. Reads no key after the
//   confirmation; the reports of the run are those of the installed
//   reporter.
// ShowCompressProgress (phase, done): the status lines for one progress
//   report of the run, each reaching the terminal at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/lstring.h"
#include "compress/compress.h"

void Compress(std::size_t nameMax, LString& name, std::size_t textMax, LString& text);

void ShowCompressProgress(CompressPhase phase, std::uint32_t done);
