/*
 * Checks the two bottom rows: ShowMessage writes to row 24, and ShowPrompt writes into the
 * horizontal rule on row 23. Both put one blank on either side of the text and start at column 3
 * while there is room. AskEnterOrEsc builds on the message row and turns the key pressed into true
 * or false.
 */
#include "console/prompt_line.h"

#include <algorithm>

#include "console_fixture.h"

namespace {

using MiscTest = ConsoleTest;

TEST_F(MiscTest, MessageIsTrimmedFramedFromColumn3) {
  DrawText(kAttrMessage, 24, 0, std::string(80, 'x'));
  ShowMessage("  (Please wait)  ");
  // The trimmed text has 13 characters; with its two blanks it fills columns 3 to 17, and 62
  // blanks complete the row.
  EXPECT_EQ(RowText(24), std::string(3, ' ') + " (Please wait) " + std::string(62, ' '));
  EXPECT_EQ(AttrAt(24, 2), kAttrTitle);
  for (int col = 3; col <= 17; ++col) EXPECT_EQ(AttrAt(24, col), kAttrMessage) << col;
  EXPECT_EQ(AttrAt(24, 18), kAttrTitle);
}

TEST_F(MiscTest, StartColumnByLength) {
  struct Case {
    std::size_t length;
    int textCol;   // where the first character of the text lands
    int frameCol;  // first cell in attribute 14
  };
  // The frame moves left as the text grows: 76 characters plus two blanks need 78 cells, so it
  // starts at 2. With 78 the frame fills the row exactly, and from 79 on the text itself starts at
  // column 0.
  for (const Case& c : {Case{80, 0, 0}, Case{79, 0, 0}, Case{78, 1, 0}, Case{76, 3, 2}, Case{75, 4, 3}}) {
    std::string text(c.length, 'p');
    ShowPrompt(text);
    std::string row = RowText(23);
    EXPECT_EQ(row.find('p'), static_cast<std::size_t>(c.textCol)) << c.length;
    EXPECT_EQ(std::count(row.begin(), row.end(), 'p'), static_cast<long>(c.length));
    EXPECT_EQ(AttrAt(23, c.frameCol), kAttrMessage) << c.length;
    // A frame that starts at column 0 leaves no piece of the rule to its left.
    if (c.frameCol > 0) {
      EXPECT_EQ(static_cast<unsigned char>(row[0]), 0xC4) << c.length;
    }
  }
}

TEST_F(MiscTest, EmptyTextsLeaveBlankRowAndPlainRule) {
  ShowPrompt("a prompt");
  ShowMessage("a message");
  ShowPrompt("");
  ShowMessage("");
  EXPECT_EQ(RowText(23), std::string(80, '\xC4'));
  EXPECT_EQ(RowText(24), std::string(80, ' '));
  EXPECT_EQ(AttrAt(24, 5), kAttrTitle);
}

TEST_F(MiscTest, MessageLeavesPromptAlone) {
  ShowPrompt("Type a name");
  ShowMessage("hello");
  EXPECT_EQ(Cols(23, 3, 13), " Type a name ");
}

TEST_F(MiscTest, TooLongTextIsInternalError) {
  // Answers the internal error that a text one character wider than the row raises.
  PushKeys({kKeyEsc});
  EXPECT_THROW(ShowMessage(std::string(81, 'a')), ProgramEnd);
  EXPECT_NE(RowText(24).find("Internal error ("), std::string::npos);
}

TEST_F(MiscTest, AskEnterOrEscBeepsOnOtherKeys) {
  PushKeys({'x', kKeyDown, kKeyEnter});
  EXPECT_TRUE(AskEnterOrEsc("Press Enter  "));
  EXPECT_EQ(Screen().beeps, 2);
  EXPECT_EQ(Screen().cursorRow, 24);
  EXPECT_EQ(Screen().cursorCol, 17);  // untrimmed length 13 + 4
  EXPECT_EQ(RowText(23), std::string(80, '\xC4'));

  PushKeys({kKeyF10});
  EXPECT_TRUE(AskEnterOrEsc(std::string(78, 'q')));
  // 78 + 4 would be 82, so the cursor is held at the last column.
  EXPECT_EQ(Screen().cursorCol, 79);
  PushKeys({kKeyEsc});
  EXPECT_FALSE(AskEnterOrEsc("q"));
  // Still the two beeps from above: F10 counts as Enter, and neither it nor Esc beeps.
  EXPECT_EQ(Screen().beeps, 2);
}

}  // namespace
