// EDITING: the single-line field editor used for every typed name.
//
// Edits text (capacity maxLen) in a field of `width` columns at (row, col).
// Returns true when ended with Enter or F10, false with Esc or (allowF2) F2.
// `state` is scroll * 256 + cursor column; 0 starts fresh.
#pragma once

#include <cstdint>

#include "console/keyboard.h"
#include "console/utils.h"

extern KeyCode lastEditKey;

bool EditText(std::size_t maxLen, LString& text, int row, int col, int width,
              std::uint8_t attr, bool allowF2, std::uint16_t& state);
bool EditField(std::size_t maxLen, LString& text, int row, int col, int width);
