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
//   (RecoverEndText, or the standard prompt when cancelled); `name` is only
//   read; row 21 is cleared and the damaged file closed. The output is
//   written under a temporary name and renamed into place when whole
//   (recover/recover.h): a failed run leaves an earlier file untouched.
// RecoverEndText (report): "Recover finished." for a complete run; for a
//   partial one which blocks of the damaged file were not read and why; for
//   a failed one that no output was written.
// DefaultOutputName (name): its base name + ".rec", with neither drive nor
//   directory (empty when the name has no base name).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/lstring.h"
#include "recover/recover.h"

void Recover(std::size_t nameMax, LString& name, std::size_t textMax, LString& text);

LString DefaultOutputName(const LString& name);
std::string RecoverEndText(const RecoverReport& report);

inline constexpr std::string_view kRecoverFailed = "Recover failed: the output file could not be written.";
inline constexpr std::string_view kRecoverFailedDiskFull = "Recover failed: the disk is full.  No output file was written.";
inline constexpr std::string_view kRecoverFailedLimit =
    "Recover failed: over 65535 blocks.  No output file was written.";
inline constexpr std::string_view kRecoverPastLimit = "Partial: the blocks past 65535 were not read.";

inline constexpr std::string_view kOutputPrompt =
    "Type the name of the output file, then press \x11\xC4\xC4\xD9.  Press Esc to cancel.";
inline constexpr std::string_view kFileExistsQuestion =
    "This file already exists.  Press \x11\xC4\xC4\xD9 to recreate it or press Esc to cancel.";
inline constexpr std::string_view kContinueQuestion =
    "To continue Recovery, press \x11\xC4\xC4\xD9.  To cancel, press Esc.";
// Shown when the output name names the damaged file itself.
inline constexpr std::string_view kSameFilePrompt =
    "This is the file being recovered.  Type another filename or press Esc to exit.";
