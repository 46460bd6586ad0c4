// CODEPAGE: the PC's code page 437, in which the program holds every text
// it shows, and its Unicode.
//
// Each of the 256 bytes has one Unicode character: 0x00 shows as a blank and
// the control range carries the PC's glyphs (0x07 bullet, 0x11 left pointer,
// ...). A few characters with no byte of their own stand for one (the Greek
// small beta and mu, which the PC font draws as 0xE1 and 0xE6). Pure
// functions: no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

char32_t Cp437ToUnicode(std::uint8_t ch);
// Returns false when the character has no code page 437 byte.
bool UnicodeToCp437(char32_t u, std::uint8_t& out);
std::string Cp437ToUtf8(std::string_view cp437);
