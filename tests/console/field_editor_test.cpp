/*
 * Drives the text field editor with scripted keys and checks the edited text, the key that ended
 * the edit, the screen cells and the state handed back. The key table covers editing keys in a
 * field left with Enter; the other tests cover scrolling, resuming, leaving with F2, Esc or F10,
 * and what stays on the screen. Keys are queued before the edit is called, since the call returns
 * only once a key ends it. One test installs its own key source instead, to see the screen while
 * the edit is waiting.
 */
#include "console/field_editor.h"

#include "console_fixture.h"

namespace {

constexpr int kRow = 19;
constexpr int kCol = 58;

using EditingTest = ConsoleTest;

struct EditCase {
  const char* name;
  const char* text;
  std::size_t maxLen;
  int width;
  bool insert;
  std::vector<KeyCode> keys;  // Enter is appended
  const char* expected;
  int beeps = 0;
};

TEST_F(EditingTest, KeyTable) {
  // Results follow from the cursor's index in the text. With "abcdefgh" in 5 columns, End puts the
  // cursor at index 8 with 4 characters hidden; four of the six Lefts reach the first column, two
  // more scroll, and X replaces the c at index 2.
  const EditCase cases[] = {
      {"type into empty", "", 64, 19, false, {'a', 'b'}, "ab"},
      {"overwrite past the end pads", "ab", 64, 19, false, {kKeyRight, kKeyRight, kKeyRight, kKeyRight, 'X'}, "ab  X"},
      {"overwrite replaces", "abc", 64, 19, false, {kKeyRight, 'X'}, "aXc"},
      {"insert inserts", "abc", 64, 19, true, {kKeyRight, 'X'}, "aXbc"},
      {"insert in a full field drops the last", "abcde", 5, 5, true, {kKeyRight, 'X'}, "aXbcd"},
      {"insert at the end of a full field", "abcde", 5, 5, true, {kKeyEnd, 'X'}, "abcdX"},
      {"ctrl+del cuts at the cursor", "abcde", 64, 19, false, {kKeyRight, kKeyRight, kKeyCtrlDel}, "ab"},
      {"ctrl+del beyond the end", "ab", 64, 19, false, {kKeyRight, kKeyRight, kKeyRight, kKeyCtrlDel}, "ab"},
      {"del removes under the cursor", "abc", 64, 19, false, {kKeyDel}, "bc"},
      {"backspace at first column", "abc", 64, 19, true, {kKeyBackspace}, "abc"},
      {"backspace overwrite blanks", "abc", 64, 19, false, {kKeyRight, kKeyBackspace}, " bc"},
      {"backspace insert removes", "abc", 64, 19, true, {kKeyRight, kKeyBackspace}, "bc"},
      {"backspace on the last character", "abc", 64, 19, false, {kKeyEnd, kKeyBackspace}, "ab"},
      {"backspace beyond the end", "ab", 64, 19, false, {kKeyEnd, kKeyRight, kKeyBackspace}, "ab"},
      {"backspace at last column of full text", "abcde", 5, 5, false, {kKeyEnd, kKeyBackspace}, "abcd"},
      {"home and shift+tab", "abc", 64, 19, true, {kKeyEnd, kKeyHome, 'X', kKeyEnd, kKeyShiftTab, 'Y'}, "YXabc"},
      {"tab does nothing", "abc", 64, 19, false, {kKeyTab, 'X'}, "Xbc"},
      {"f2 not allowed beeps", "abc", 64, 19, false, {kKeyF2, kKeyUp, 'X'}, "Xbc", 2},
      {"ctrl letter beeps", "", 64, 19, false, {static_cast<KeyCode>(kKeyCtrlBase + 1)}, "", 1},
      {"left scrolls back at the first column", "abcdefgh", 64, 5, false, {kKeyEnd, kKeyHome, kKeyEnd,
        kKeyLeft, kKeyLeft, kKeyLeft, kKeyLeft, kKeyLeft, kKeyLeft, 'X'}, "abXdefgh"},
      {"right scrolls when the text goes on", "abcdefgh", 64, 5, false, {kKeyRight, kKeyRight, kKeyRight,
        kKeyRight, kKeyRight, kKeyRight, 'X'}, "abcdefXh"},
      {"ctrl+right pages, ctrl+left back", "abcdefghijkl", 64, 4, false, {kKeyCtrlRight, kKeyCtrlRight, 'X',
        kKeyCtrlLeft, kKeyCtrlLeft, 'Y'}, "aYcdefgXijkl"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Beeps are compared as absolute counts, so each case must start from zero.
    ResetScreen();
    // Insert mode is shared keyboard state, not an argument, and would otherwise carry over from
    // the case before.
    Keyboard().insertMode = c.insert;
    LString text = MakeLString(c.maxLen, c.text);
    for (KeyCode k : c.keys) PushKeys({k});
    PushKeys({kKeyEnter});
    std::uint16_t state = 0;
    // With the flag before state false, F2 does not end the edit but beeps; the tests below pass
    // true.
    EXPECT_TRUE(EditText(c.maxLen, text, kRow, kCol, c.width, kAttrNormal, false, state));
    EXPECT_EQ(text.text, c.expected);
    EXPECT_EQ(Screen().beeps, c.beeps);
    // A key left over would mean that the edit ended before its Enter.
    EXPECT_EQ(PendingScriptedKeys(), 0u);
  }
}

TEST_F(EditingTest, EndScrollsLongTextAndF2KeepsTheView) {
  LString text = MakeLString(64, "abcdefghijklmnopqrst");  // 20 characters
  PushKeys({kKeyEnd, kKeyF2});
  std::uint16_t state = 0;
  EXPECT_FALSE(EditText(64, text, kRow, 10, 14, kAttrNormal, true, state));
  EXPECT_EQ(lastEditKey, kKeyF2);
  // The high byte counts hidden characters, the low byte is the screen column: the cursor stands
  // behind character 20 in the last of 14 columns, so 20 - 13 = 7 are hidden.
  EXPECT_EQ(state, 7 * 256 + 23);  // 7 characters hidden, cursor at the last column
  EXPECT_EQ(Screen().cursorCol, 23);
  EXPECT_EQ(Cols(kRow, 10, 14), "hijklmnopqrst\xFA");
  EXPECT_EQ(AttrAt(kRow, 10), kAttrField);

  // The kept state resumes where editing stopped.
  PushKeys({'X', kKeyF2});
  EXPECT_FALSE(EditText(64, text, kRow, 10, 14, kAttrNormal, true, state));
  EXPECT_EQ(text.text, "abcdefghijklmnopqrstX");
  // 21 characters now, so 21 - 13 = 8 are hidden.
  EXPECT_EQ(state, 8 * 256 + 23);
}

TEST_F(EditingTest, EscShowsTextFromTheStartInThePlainAttribute) {
  // The filler makes any cell the editor fails to redraw show up.
  DrawText(kAttrWhite, kRow, kCol, std::string(19, '#'));
  LString text = MakeLString(64, "budget.db");
  PushKeys({kKeyEnd, 'x', kKeyEsc});
  std::uint16_t state = 0;
  EXPECT_FALSE(EditText(64, text, kRow, kCol, 19, kAttrNormal, true, state));
  EXPECT_EQ(lastEditKey, kKeyEsc);
  EXPECT_EQ(text.text, "budget.dbx");
  EXPECT_EQ(Cols(kRow, kCol, 19), "budget.dbx         ");
  for (int c = kCol; c < kCol + 19; ++c) EXPECT_EQ(AttrAt(kRow, c), kAttrNormal);
  EXPECT_EQ(state, kCol + 10);
}

TEST_F(EditingTest, FieldShowsDotsWhileEditingAndF10Ends) {
  // Static, so that the lambda can write it without a capture.
  static std::string shown;
  LString text = MakeLString(64, "ab");
  SetKeySource(KeySource{[] { return true; },
                         [](int) -> KeyCode {
                           shown = RowText(kRow).substr(kCol, 6);
                           return kKeyF10;
                         },
                         [] {}});
  EXPECT_TRUE(EditField(64, text, kRow, kCol, 6));
  EXPECT_EQ(shown, "ab\xFA\xFA\xFA\xFA");
  EXPECT_EQ(lastEditKey, kKeyF10);
  EXPECT_EQ(Cols(kRow, kCol, 6), "ab    ");
}

TEST_F(EditingTest, LongScrolledTextEndsCutToTheField) {
  LString text = MakeLString(64, "abcdefghij");
  PushKeys({kKeyEnd, kKeyEnter});
  std::uint16_t state = 0;
  EXPECT_TRUE(EditText(64, text, kRow, kCol, 4, kAttrNormal, false, state));
  // The fifth column lies outside the field and must stay blank.
  EXPECT_EQ(Cols(kRow, kCol, 5), "abcd ");
  EXPECT_EQ(state >> 8, 0);
}

}  // namespace
