// UTILS: length-prefixed strings and character sets, shared by every module.
//
// An LString is a text of at most `capacity` bytes (capacity 1..255), the
// bytes being code page 437 characters. No operation ever truncates: a result
// that would not fit, an insertion position beyond the end plus one, or a
// deletion reaching past the end is internal error 2151 (errors.h), which
// never returns. Positions are 1-based, as everywhere in the program. The
// operations that can overflow are marked routines: the error location
// names their caller (unless an outer marked routine is active).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

inline constexpr int kStringOverflow = 2151;

struct LString {
  std::size_t capacity = 255;
  std::string text;

  std::size_t size() const { return text.size(); }
  bool empty() const { return text.empty(); }
  std::string_view view() const { return text; }
  // 1-based byte access; REQUIRES: 1 <= i <= size().
  unsigned char at(std::size_t i) const { return static_cast<unsigned char>(text[i - 1]); }
};

// A string of the given capacity holding `init` (2151 when it does not fit).
LString MakeLString(std::size_t capacity, std::string_view init = {},
                    std::source_location where = std::source_location::current());

void StrAssign(LString& dst, std::string_view src, std::source_location where = std::source_location::current());
void StrConcat(LString& dst, std::string_view src, std::source_location where = std::source_location::current());
// Inserts src before position pos (1..size()+1).
void StrInsert(LString& dst, std::string_view src, std::size_t pos,
               std::source_location where = std::source_location::current());
// Deletes n characters starting at pos; pos + n - 1 must not pass the end.
void StrDelete(LString& dst, std::size_t pos, std::size_t n,
               std::source_location where = std::source_location::current());
// Cuts the text to n characters (n <= size()).
void StrTruncate(LString& dst, std::size_t n, std::source_location where = std::source_location::current());

// Byte-by-byte comparisons; a prefix sorts before the longer string.
inline bool StrEqual(std::string_view a, std::string_view b) { return a == b; }
inline bool StrLess(std::string_view a, std::string_view b) { return a < b; }
inline bool StrLessEqual(std::string_view a, std::string_view b) { return a <= b; }

// Copies src into a fixed-length array and fills the rest with blanks
// (a longer source is 2151).
void StrToFixed(std::span<char> dst, std::string_view src,
                std::source_location where = std::source_location::current());

// Scans from 1-based `from` forwards (or backwards) for the first byte equal
// to (or different from) `c`; returns its position, 0 when there is none.
std::size_t ScanForward(std::string_view s, std::size_t from, char c, bool equal);
std::size_t ScanBackward(std::string_view s, std::size_t from, char c, bool equal);

// Position (1-based) of sub in s at or after start, 0 when absent.
std::size_t StrFind(std::string_view s, std::string_view sub, std::size_t start = 1);

void TrimLeading(LString& s);
void TrimTrailing(LString& s);
// Keeps only the first blank-delimited word (leading blanks removed).
void KeepFirstWord(LString& s);

// A set of byte values: value v is a member when bit 7 - (v mod 8) of byte
// v div 8 is set. A set declared with fewer bytes has no members beyond them.
struct CharSet {
  std::array<std::uint8_t, 32> bits{};
  std::size_t bytes = 32;
};
bool InSet(const CharSet& set, unsigned char v);
void AddToSet(CharSet& set, unsigned char v);
CharSet MakeSet(std::string_view members, std::size_t bytes = 32);
