// RECOVER DIALOG: the Recover operation of the full-screen program.
//
// Recover (nameMax, name, textMax, text): called by the main loop as
//   Recover(64, dbFileName, 80, promptText). Opens the damaged file (a
//   failed open leaves its message, or the standard prompt, in `text`),
//   asks for the output name on row 21 ("Output File: ", the default name
//   DefaultOutputName(name)), refuses the damaged file itself, asks before
//   an existing non-empty output is recreated, creates it and runs
//   RecoverFile with the status lines: "Recovering Block " and the block
//   number, the repair phases, "Indexing Record " and the count, "Writing
//   File". After an error report in a block's replay it asks whether to go
//   on. On return `text` holds the message the main loop shows next
//   ("Recover finished." or the standard prompt when cancelled); `name` is
//   only read; row 21 is cleared and the damaged file closed.
// DefaultOutputName (name): its base name + ".rec", with neither drive nor
//   directory (empty when the name has no base name).
#pragma once

#include <cstddef>
#include <string_view>

#include "base/lstring.h"

void Recover(std::size_t nameMax, LString& name, std::size_t textMax, LString& text);

LString DefaultOutputName(const LString& name);

inline constexpr std::string_view kOutputPrompt =
    "Type the name of the output file, then press \x11\xC4\xC4\xD9.  Press Esc to cancel.";
inline constexpr std::string_view kFileExistsQuestion =
    "This file already exists.  Press \x11\xC4\xC4\xD9 to recreate it or press Esc to cancel.";
inline constexpr std::string_view kContinueQuestion =
    "To continue Recovery, press \x11\xC4\xC4\xD9.  To cancel, press Esc.";
// Shown when the output name names the damaged file itself.
inline constexpr std::string_view kSameFilePrompt =
    "This is the file being recovered.  Type another filename or press Esc to exit.";
