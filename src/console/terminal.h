// TERMINAL: the screen and keyboard on a Linux terminal (ncursesw).
//
// TerminalStart() takes over the terminal: the alternate screen, raw mode
// (Ctrl+C, Ctrl+Z, Ctrl+S reach the program as keys), keypad keys, colours.
// It installs itself as the key source of keyboard.h and as the presenter
// and bell of screen.h. The cell buffer stays the truth: presenting sends
// only the cells that changed since the last present, with the code page
// 437 glyphs as Unicode and the attribute bytes as the 16 colours (bold for
// the bright foregrounds on an 8-colour terminal). A terminal smaller than
// 80 x 25 shows a one-line notice instead, and keys typed then are dropped,
// until it is resized; a resize repaints everything. Ctrl+C empties the
// type-ahead and is never delivered.
#pragma once

// Returns false, after a message on stderr, when the locale's code set is
// not UTF-8 or the standard streams are not a terminal; nothing is changed
// then. REQUIRES: not started.
bool TerminalStart();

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

