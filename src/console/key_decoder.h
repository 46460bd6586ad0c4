// KEYDECODE: what the terminal delivers, turned into the program's key codes.
//
// Input is a sequence of ints as the curses key read returns them: bytes
// 0-255 (escape sequences, UTF-8) and curses key numbers (256 and above).
// DecodeKey is a pure function: it looks at the start of the input and says
// which key it makes and how many ints that key used. It never reads past
// the span, and never fails: bytes that make no key are consumed and give
// kNoKey. Ctrl+C gives kKeyBreak (it empties the type-ahead and is never
// delivered) and a terminal resize gives kKeyResize.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "console/keyboard.h"

inline constexpr KeyCode kKeyBreak = 0xFFFD;
inline constexpr KeyCode kKeyResize = 0xFFFC;

// Curses numbers of keys whose terminfo names are extensions (their numbers
// differ from one terminal description to the next, so the terminal backend
// looks them up at start).
struct ExtendedKey {
  int curses = 0;
  KeyCode key = kNoKey;
};
struct TerminalKeys {
  std::vector<ExtendedKey> extended;
};

struct ExtendedKeyName {
  std::string_view name;
  KeyCode key;
};
inline constexpr std::array<ExtendedKeyName, 10> kExtendedKeyNames{{
    {"kUP5", kKeyCtrlUp},
    {"kDN5", kKeyCtrlDown},
    {"kDC5", kKeyCtrlDel},
    {"kLFT5", kKeyCtrlLeft},
    {"kRIT5", kKeyCtrlRight},
    {"kHOM5", kKeyCtrlHome},
    {"kEND5", kKeyCtrlEnd},
    {"kPRV5", kKeyCtrlPgUp},
    {"kNXT5", kKeyCtrlPgDn},
    {"kpADD", kKeyF10},
}};

struct DecodedKey {
  KeyCode key = kNoKey;  // kNoKey: nothing to deliver
  std::size_t used = 0;  // 0: the input so far may be the start of a longer key
};

// REQUIRES: input not empty. `more` tells whether more input may still
// arrive for an unfinished sequence; with more == false, used is never 0.
DecodedKey DecodeKey(std::span<const int> input, bool more, const TerminalKeys& names);

// Ctrl+C empties the type-ahead, as Ctrl-Break does: the number of ints at
// the start of the input that a Ctrl+C in it throws away (everything up to
// and with the last Ctrl+C; 0 when there is none).
std::size_t BrokenTypeAhead(std::span<const int> input);
