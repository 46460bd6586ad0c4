// NAVLIST: the list navigator and list printing.
//
// Shows an ordered list in a window of screen rows and moves a cursor through
// it with the cursor keys, page keys and type-ahead letters. It never holds
// the whole list: it keeps the key of each row shown and asks the caller's
// data source for the items before or after a key. Keys it does not handle
// are handed back. Ctrl+PrtSc prints the whole list, one item per line, to a
// printer ("LPT1:", "LPT2:") or a file the user names.
//
// NavigateList(mode, window, rowKeys, source)
//   REQUIRES: top <= bottom, left + 2 <= right, all within the screen;
//             rowKeys.size() == bottom - top + 1 (keys of capacity 65);
//             mode 0 only after an earlier call on the same window.
//   Returns the key that ended it: Enter or F10 (only when the window shows
//   an item), Esc, or any key the navigator does not handle. The chosen item's
//   key is rowKeys[cursorRow - top].
//   Draws only inside [top, bottom] x [left, right], apart from the key read's
//   hint, the page marks on row 0 (put back on return) and, while printing,
//   the destination prompt on rows 12-24 (rows 12-22 put back afterwards).
#pragma once

#include <cstdint>
#include <span>

#include "console/keyboard.h"
#include "base/lstring.h"

inline constexpr std::size_t kListKeyCapacity = 65;
inline constexpr std::size_t kListTextCapacity = 255;

// The operations a data source answers.
enum class ListOp : std::uint8_t {
  First = 0,     // key := a position before the first item
  Last = 1,      // key := a position after the last item
  Previous = 2,  // key := the item before it; true with its text, else false
                 // with key at the First position
  Next = 3,      // key := the item after it; true with its text, else false
                 // with key at the Last position
  Find = 4,      // true with the text of key when key is an item
  Letter = 5,    // text holds one upper-case letter: key := the item that
                 // should come under the cursor for it; true with its text
};

// The data source: the program's one callback.
using ListSource = bool (*)(ListOp op, LString& key, LString& text);

// The caller's window, kept between calls so that a list can be resumed.
struct ListWindow {
  int top = 0;        // first screen row
  int bottom = 0;     // last screen row
  int left = 0;       // column of the cursor mark; texts start at left + 2
  int right = 0;      // last column of the texts
  int lastRow = -1;   // row of the last item shown; top - 1 when none
  int cursorRow = 0;  // from top to lastRow (top when empty)
};

// Module-wide state kept from one call to the next.
struct NavigatorState {
  bool moreAbove = false;  // the list goes on before the first row shown
  bool moreBelow = false;  // ... after the last row shown
};
NavigatorState& Navigator();
void ResetNavigator();

inline constexpr int kStartAtFirst = 1;
inline constexpr int kResume = 0;

KeyCode NavigateList(int mode, ListWindow& window, std::span<LString> rowKeys, ListSource source);

// Code page 437 upper case of the letter search: a-z, and the accented
// letters 0x80-0xA7 to the capital they stand for; every other code as is.
std::uint8_t LetterSearchUpper(std::uint8_t ch);
