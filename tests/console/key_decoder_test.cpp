/*
 * Feeds input ints to DecodeKey and checks which key comes out and how many ints were used. One
 * test walks a table of single calls; another chains calls over pseudo-random input, cutting off
 * the used ints after each call as a reader loop would. A result that uses nothing tells the
 * caller to keep the ints and try again once more have come. BrokenTypeAhead is checked apart, on
 * the same kind of ints.
 */
#include "console/key_decoder.h"

#include <vector>

#include <curses.h>

#include <gtest/gtest.h>

namespace {

constexpr int E = 27;
constexpr int kCtrlUp5 = 0x300;  // a curses number that a terminal description gave kUP5

// One call and its expected result. `used` tells two kinds of kNoKey apart: with 0 the sequence is
// unfinished and stays with the caller, with a positive count those ints are swallowed without
// giving a key.
struct DecodeCase {
  std::vector<int> in;
  KeyCode key;
  std::size_t used;
  // True means further ints may still arrive, so a lone Esc stays undecided and uses 0. With false
  // the same Esc is settled as kKeyEsc and uses 1.
  bool more = true;
};

TEST(KeyDecodeTest, TableOfSequences) {
  TerminalKeys names;
  // The last two rows rely on this entry: 0x300 gives kKeyCtrlUp, while 0x301, which has no entry,
  // is used up as kNoKey.
  names.extended.push_back({kCtrlUp5, kKeyCtrlUp});
  // Ctrl+letter codes are 512 plus the letter's position, so 1 gives 513 and 26 gives 538, unless
  // the control character has a key of its own, as 9 has Tab. An int that breaks a sequence is
  // left for the next call: 0xC3 followed by 'a' uses 1, and a KEY_UP inside a mouse report leaves
  // 4 used.
  const DecodeCase cases[] = {
      // characters and control characters
      {{'a'}, 'a', 1},
      {{' '}, ' ', 1},
      {{13}, kKeyEnter, 1},
      {{9}, kKeyTab, 1},
      {{127}, kKeyBackspace, 1},
      {{8}, kKeyBackspace, 1},
      {{0}, kKeyCtrl2, 1},
      {{1}, 513, 1},
      {{10}, 522, 1},
      {{26}, 538, 1},
      {{28}, 28, 1},
      {{3}, kKeyBreak, 1},
      // Esc alone, Alt+letter, Esc then a digit
      {{E}, kNoKey, 0},
      {{E}, kKeyEsc, 1, false},
      {{E, E}, kKeyEsc, 1},
      {{E, 'r'}, 275, 2},
      {{E, 'R'}, 275, 2},
      {{E, 'c'}, 302, 2},
      {{E, 's'}, 287, 2},
      {{E, '1'}, kKeyF1, 2},
      {{E, '2'}, kKeyF2, 2},
      {{E, '0'}, kKeyF10, 2},
      {{E, 9}, kKeyCtrlTab, 2},
      {{E, ','}, kKeyEsc, 1},
      {{E, 'O'}, kNoKey, 0},
      {{E, 'O'}, AltKey('O'), 2, false},
      {{E, 'O', 'z'}, AltKey('O'), 2},
      {{E, '['}, AltKey('['), 2, false},
      // cursor, page and function keys as escape sequences
      {{E, '[', 'A'}, kKeyUp, 3},
      {{E, '[', 'D'}, kKeyLeft, 3},
      {{E, '[', '1', '~'}, kKeyHome, 4},
      {{E, '[', '4', '~'}, kKeyEnd, 4},
      {{E, '[', '2', '~'}, kKeyIns, 4},
      {{E, '[', '3', '~'}, kKeyDel, 4},
      {{E, '[', '3', ';', '5', '~'}, kKeyCtrlDel, 6},
      {{E, '[', '5', ';', '5', '~'}, kKeyCtrlPgUp, 6},
      {{E, '[', '6', ';', '5', '~'}, kKeyCtrlPgDn, 6},
      {{E, '[', '1', ';', '5', 'A'}, kKeyCtrlUp, 6},
      {{E, '[', '1', ';', '5', 'B'}, kKeyCtrlDown, 6},
      {{E, '[', '1', ';', '5', 'C'}, kKeyCtrlRight, 6},
      {{E, '[', '1', ';', '5', 'D'}, kKeyCtrlLeft, 6},
      {{E, '[', '1', ';', '5', 'H'}, kKeyCtrlHome, 6},
      {{E, '[', '1', ';', '5', 'F'}, kKeyCtrlEnd, 6},
      {{E, '[', 'Z'}, kKeyShiftTab, 3},
      {{E, '[', '1', '1', '~'}, kKeyF1, 5},
      {{E, '[', '2', '1', '~'}, kKeyF10, 5},
      {{E, '[', '2', '4', '~'}, kKeyCtrlPrtSc, 5},
      {{E, '[', '1', ';', '2', 'P'}, 340, 6},
      {{E, 'O', 'P'}, kKeyF1, 3},
      {{E, 'O', 'k'}, kKeyF10, 3},
      {{E, 'O', 'M'}, kKeyEnter, 3},
      {{E, 'O', 'p'}, '0', 3},
      // extended keys: Ctrl+Tab in both reports, Ctrl+letter, Alt+letter
      {{E, '[', '9', ';', '5', 'u'}, kKeyCtrlTab, 6},
      {{E, '[', '2', '7', ';', '5', ';', '9', '~'}, kKeyCtrlTab, 9},
      {{E, '[', '2', '7', ';', '5', ';', '9', '7', '~'}, 513, 10},
      {{E, '[', '1', '1', '4', ';', '3', 'u'}, 275, 8},
      {{E, '[', '1', '3', ';', '5', 'u'}, kKeyEnter, 7},
      // unfinished and broken sequences
      {{E, '[', '1'}, kNoKey, 0},
      {{E, '[', '1', ';'}, kNoKey, 0},
      {{E, '[', '1', 5}, kNoKey, 3},
      {{E, '[', '?', '1', 'c'}, kNoKey, 5},
      // mouse reports give no key: X10 (three bytes after ESC [ M, a value
      // past 95 in UTF-8 as one pair), SGR and urxvt forms
      {{E, '[', 'M', ' ', '!', '!', 'x'}, kNoKey, 6},
      {{E, '[', 'M', '#', 0xFF, 0xFF}, kNoKey, 6},
      {{E, '[', 'M', ' ', 0xC2, 0x80, '!', 'x'}, kNoKey, 7},
      {{E, '[', 'M', ' ', '!'}, kNoKey, 0},
      {{E, '[', 'M', ' ', '!'}, kNoKey, 5, false},
      {{E, '[', 'M', ' ', 0xC2}, kNoKey, 0},
      {{E, '[', 'M', ' ', KEY_UP}, kNoKey, 4},
      {{E, '[', '<', '0', ';', '1', '2', ';', '5', 'M', 'x'}, kNoKey, 10},
      {{E, '[', '<', '0', ';', '1', '2', ';', '5', 'm'}, kNoKey, 10},
      {{E, '[', '<', '0', ';', '1'}, kNoKey, 0},
      {{E, '[', '3', '2', ';', '1', '2', ';', '5', 'M'}, kNoKey, 10},
      // UTF-8 into code page 437
      {{0xC3, 0xA9}, 0x82, 2},
      {{0xE2, 0x96, 0xA0}, 0xFE, 3},
      {{0xC2, 0xA0}, 0xFF, 2},
      {{0xE2, 0x82, 0xAC}, kNoKey, 3},
      {{0xC3}, kNoKey, 0},
      {{0xC3}, kNoKey, 1, false},
      {{0xC3, 'a'}, kNoKey, 1},
      {{0xFF}, kNoKey, 1},
      {{0x80}, kNoKey, 1},
      // curses key numbers
      {{KEY_UP}, kKeyUp, 1},
      {{KEY_DOWN}, kKeyDown, 1},
      {{KEY_HOME}, kKeyHome, 1},
      {{KEY_END}, kKeyEnd, 1},
      {{KEY_PPAGE}, kKeyPgUp, 1},
      {{KEY_NPAGE}, kKeyPgDn, 1},
      {{KEY_IC}, kKeyIns, 1},
      {{KEY_DC}, kKeyDel, 1},
      {{KEY_BTAB}, kKeyShiftTab, 1},
      {{KEY_ENTER}, kKeyEnter, 1},
      {{KEY_BACKSPACE}, kKeyBackspace, 1},
      {{KEY_F(1)}, kKeyF1, 1},
      {{KEY_F(2)}, kKeyF2, 1},
      {{KEY_F(10)}, kKeyF10, 1},
      {{KEY_F(12)}, kKeyCtrlPrtSc, 1},
      {{KEY_F(13)}, 340, 1},
      {{KEY_RESIZE}, kKeyResize, 1},
      {{kCtrlUp5}, kKeyCtrlUp, 1},
      {{kCtrlUp5 + 1}, kNoKey, 1},
  };
  for (const DecodeCase& c : cases) {
    std::string shown;
    for (int v : c.in) shown += std::to_string(v) + " ";
    SCOPED_TRACE(shown + (c.more ? "(more)" : "(end)"));
    DecodedKey d = DecodeKey(c.in, c.more, names);
    EXPECT_EQ(d.key, c.key);
    EXPECT_EQ(d.used, c.used);
  }
}

// Whatever arrives, each step with no more input to come uses at least one
// and at most the remaining ints, so a reader always makes progress.
TEST(KeyDecodeTest, AlwaysConsumesWithinTheInput) {
  TerminalKeys names;
  std::vector<int> noise;
  unsigned x = 12345;
  for (int i = 0; i < 20000; ++i) {
    // Unsigned arithmetic wraps, so the fixed start value gives the same noise on each run and a
    // failure can be repeated.
    x = x * 1103515245u + 12345u;
    int v = static_cast<int>((x >> 16) % 300);
    if (v >= 256) v = "[O;~1579u"[v % 9];  // many sequence bytes
    if (v % 7 == 0) v = 27;
    noise.push_back(v);
  }
  std::span<const int> rest(noise);
  while (!rest.empty()) {
    // The window varies from 1 to 12 ints with the remaining length, so the input is cut at many
    // places; 20000 left gives 1 + 8 = 9. The minimum matters near the end, where 5 left would ask
    // for 6.
    std::size_t window = std::min<std::size_t>(rest.size(), 1 + rest.size() % 12);
    DecodedKey d = DecodeKey(rest.subspan(0, window), false, names);
    // These must be ASSERTs: a result of 0 would leave `rest` unchanged and loop forever, and one
    // that is too large could take the subspan below out of range.
    ASSERT_GE(d.used, 1u);
    ASSERT_LE(d.used, window);
    rest = rest.subspan(d.used);
  }
}

TEST(KeyDecodeTest, CtrlCDropsTheTypeAheadBeforeIt) {
  // The result counts the ints up to and including the last 3 (Ctrl+C), so in the second line the
  // 3 at index 2 decides. Without a 3 it is 0 and nothing is dropped.
  EXPECT_EQ(BrokenTypeAhead(std::vector<int>{'a', 'b', 3, 'c'}), 3u);
  EXPECT_EQ(BrokenTypeAhead(std::vector<int>{3, 'x', 3}), 3u);
  EXPECT_EQ(BrokenTypeAhead(std::vector<int>{'a', E, '[', 'A'}), 0u);
}

}  // namespace
