// STATUS LINES: the four lines on which Compress and Recover show where a
// run is, drawn the same way for both.
//
// Status line n (1..4) is row 9 + n from column 10, attribute 3. A count
// stands right of its line's text, in decimal, left-aligned in a field of
// at least `width` cells padded with blanks (a longer number is drawn
// whole). When the run ends each line is overwritten with 25 blanks. Draws
// into the screen buffer only: the caller decides when the terminal sees it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr int kStatusLines = 4;

void ShowStatusLine(int line, std::string_view text);
// The count of a line whose text is `label` long, right of it.
void ShowStatusCount(int line, std::size_t labelLength, std::size_t width, std::uint32_t count);
void BlankStatusLines();
