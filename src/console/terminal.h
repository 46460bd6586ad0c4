// TERMINAL: the screen and keyboard on a Linux terminal (ncursesw).
//
// TerminalStart() takes over the terminal: the alternate screen, raw mode
// (Ctrl+C, Ctrl+Z, Ctrl+S reach the program as keys), keypad keys, colours.
// It installs itself as the key source of keyboard.h and as the presenter
// and bell of screen.h. The cell buffer stays the truth: presenting sends
// only the cells that changed since the last present, with the code page
// 437 glyphs as Unicode and the attribute bytes as the 16 colours (bold for
// the bright foregrounds on an 8-colour terminal). A terminal smaller than
// 80 x 25 shows a notice instead (the size it needs, and that Esc ends the
// program), and keys typed then are dropped,
// until it is resized, except Esc and Ctrl+C, which request the program's
// termination (platform/signals.h), so that it ends as Esc at the file name
// prompt ends it; at start such a terminal is asked for 80 x 25 (xterm's
// window size request), and given its old size back at the end when it
// took it. A resize repaints everything. Ctrl+C empties the type-ahead and
// is never delivered. With NO_COLOR set (not empty) the screen is drawn
// as on a terminal without colours: bold for the bright foregrounds,
// reverse for the coloured backgrounds. Mouse reports are read and dropped.
//
// The output is written by this module itself from the terminal's
// description (curses only reads the keys): each present sends the cells
// that changed, the colours and cursor moves they need and nothing else;
// the cursor's visibility and shape only when they change.
#pragma once

#include <string>

// Returns false, after one message on stderr, when the locale's code set is
// not UTF-8, the standard streams are not a terminal, or the terminal type
// is refused (TerminalTypeRefusal); nothing is changed then. REQUIRES: not
// started.
bool TerminalStart();

// Why the terminal type `term` (the value of TERM, null when unset) cannot
// show the screen, as one line that names what to set; empty when it can.
// Its description must be known and able to place the cursor and clear the
// screen (so "dumb" is refused).
std::string TerminalTypeRefusal(const char* term);

// Gives the terminal back: raw mode off, the alternate screen left, the
// cursor shown in its usual shape. Idempotent; does nothing when not
// started.
void TerminalStop();

// The same from a signal handler: only async-signal-safe calls (write and
// tcsetattr with what TerminalStart saved). Idempotent.
void TerminalStopFromSignal();

// After TerminalStop: the 25 rows of the cell buffer as UTF-8 text on
// standard output (trailing blanks cut), so that the last message stays
// visible on the normal screen.
void TerminalPrintLastScreen();

