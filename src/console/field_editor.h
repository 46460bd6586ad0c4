// EDITING: the single-line field editor used for every typed name.
//
// Edits text (capacity maxLen) in a field of `width` columns at (row, col),
// reading keys through GetKey (so F1 and Ins work inside it). REQUIRES:
// 1 <= width <= maxLen <= text.capacity, and the field within its row.
// Returns true when ended with Enter or F10, false with Esc or (allowF2) F2;
// lastEditKey holds the ending key. `state` is scroll * 256 + cursor column;
// 0 starts fresh, and the state left behind resumes where editing stopped.
// The text never grows past maxLen.
#pragma once

#include <cstdint>

#include "console/keyboard.h"
#include "base/lstring.h"

extern KeyCode lastEditKey;

bool EditText(std::size_t maxLen, LString& text, int row, int col, int width,
              std::uint8_t attr, bool allowF2, std::uint16_t& state);
bool EditField(std::size_t maxLen, LString& text, int row, int col, int width);
