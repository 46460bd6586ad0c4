// HELP: help pages declared by every screen and shown from QBXHELP.HLP on F1.
//
// The page shown is the one declared with SetHelpContext (help_context.h).
//
// ShowHelp opens the help window for that page (GetKey calls it on F1) and
// returns when the user closes it with Enter, Esc or F10. It looks for the
// help file in the current directory, then in each PATH directory, then
// where it is installed: share/qbxutils beside the program's directory, the
// program's directory (the build), the installed data directory. It draws
// one page (rows 2-22, columns 20-79) or the not-found text, and afterwards
// puts back the screen it covered, the current drive and the current
// directory of every drive it touched. Nothing happens when the context is 0; F1 inside the
// window does nothing. It has its own recovery point: an unwind from inside
// ends it at once and leaves screen, drive and directories as they are then.
// A damaged or short help file only shows less; reads never pass a page.
//
// The help file: page n (1..255) is 21 lines of 62 bytes at byte offset
// (n - 1) * 1302; of each line the first 60 bytes are shown (code page 437),
// the last 2 never. There is no header.
#pragma once

#include <cstdint>
#include <string_view>

#include "console/help_context.h"

inline constexpr int kHelpPageLines = 21;
inline constexpr int kHelpLineBytes = 62;
inline constexpr int kHelpLineShown = 60;

void ShowHelp();

// Byte offset of page n (n >= 1) in the help file, in 32 bits.
std::uint32_t HelpPageOffset(std::uint8_t page);

// The one host directory searched after PATH in place of the installed
// places (empty: none). For tests and unusual installs.
void SetHelpDataDirectory(std::string_view hostDir);

// Context 0 and the installed places again (tests).
void ResetHelp();
