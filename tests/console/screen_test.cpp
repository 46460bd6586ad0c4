/*
 * Draws into the buffer of 25 rows by 80 columns and reads characters and attributes back
 * separately, since an operation can get one right and the other wrong. Cells hold code page 437
 * bytes, so line-drawing characters are compared as bytes and arrows after conversion to UTF-8.
 * The save and restore tests overwrite an area between the two calls to prove that the old
 * contents return. The last test counts calls to a backend instead of looking at cells.
 */
#include "console/screen.h"

#include "console_fixture.h"

namespace {

using ScreenTest = ConsoleTest;

TEST_F(ScreenTest, FrameCentresTitleAndDrawsRules) {
  DrawText(kAttrWhite, 10, 5, "left over");
  DrawScreenFrame("Quillbox Utilities");  // 18 characters
  // (80 - 18) / 2 leaves 31 blanks on each side.
  EXPECT_EQ(RowText(0), std::string(31, ' ') + "Quillbox Utilities" + std::string(31, ' '));
  EXPECT_EQ(RowText(1), std::string(80, '\xC4'));
  EXPECT_EQ(RowText(23), std::string(80, '\xC4'));
  EXPECT_EQ(RowText(10), std::string(80, ' '));
  for (int col : {0, 31, 79}) {
    EXPECT_EQ(AttrAt(0, col), kAttrTitle);
    EXPECT_EQ(AttrAt(24, col), kAttrTitle);
    EXPECT_EQ(AttrAt(10, col), kAttrNormal);
  }
}

TEST_F(ScreenTest, PageMarksOverwriteColumns72To78) {
  DrawScreenFrame("T");
  // These 19 characters fill columns 61 to 79, with the date exactly in the seven cells the marks
  // overwrite. The version before it and the blank in column 79 must survive.
  DrawText(kAttrTitle, 0, 61, "Ver. 2.08  11/1/90 ");
  struct Case {
    bool above, below;
    const char* utf8;
  };
  for (const Case& c : {Case{true, true, "  Pg ↕ "}, Case{true, false, "  Pg ↑ "},
                        Case{false, true, "  Pg ↓ "}, Case{false, false, "       "}}) {
    ShowPageMarks(c.above, c.below);
    EXPECT_EQ(Cp437ToUtf8(Cols(0, 72, 7)), c.utf8);
    EXPECT_EQ(Cols(0, 61, 11), "Ver. 2.08  ");
    EXPECT_EQ(RowText(0)[79], ' ');
  }
  ShowPageMarks(true, false);
  PageMarks saved;
  SavePageMarks(saved);
  ShowPageMarks(false, false);
  RestorePageMarks(saved);
  EXPECT_EQ(Cp437ToUtf8(Cols(0, 72, 7)), "  Pg ↑ ");
}

TEST_F(ScreenTest, SavedRowComesBackWithAttributes) {
  DrawText(kAttrTitle, 24, 0, "menu line");
  SetAttributes(kAttrMessage, 24, 2, 3);
  std::string before = RowText(24);
  SavedRect saved;
  SaveScreenRect(saved, 24, 0, 24, 79);
  ClearRows(24, 24, kAttrNormal);
  DrawText(kAttrMessage, 24, 3, " a message ");
  RestoreScreenRect(saved);
  EXPECT_EQ(RowText(24), before);
  EXPECT_EQ(AttrAt(24, 1), kAttrTitle);
  EXPECT_EQ(AttrAt(24, 3), kAttrMessage);
  // The message had coloured this cell, so it shows that attributes are restored along with the
  // characters.
  EXPECT_EQ(AttrAt(24, 5), kAttrTitle);
}

TEST_F(ScreenTest, LowerWindowSavesAndRestoresRows12To22) {
  for (int r = 12; r <= 22; ++r) DrawText(kAttrWhite, r, 0, "row" + std::to_string(r));
  SavedRect saved;
  OpenLowerWindow(saved);
  // 11 rows of 80 cells.
  EXPECT_EQ(saved.cells.size(), 880u);
  EXPECT_EQ(RowText(12), std::string(80, '\xC4'));
  EXPECT_EQ(RowText(13), std::string(80, ' '));
  EXPECT_EQ(AttrAt(13, 0), kAttrNormal);
  CloseLowerWindow(saved);
  EXPECT_EQ(Cols(17, 0, 5), "row17");
  EXPECT_EQ(AttrAt(17, 0), kAttrWhite);
}

TEST_F(ScreenTest, ScrollMovesRowsAndBlanksTheRest) {
  // Rows 2 to 5 start as c, d, e, f. Scrolling up by 1 gives d, e, f, blank; scrolling down by 2
  // then gives blank, blank, d, e.
  for (int r = 2; r <= 5; ++r) DrawText(kAttrNormal, r, 0, std::string(1, static_cast<char>('a' + r)));
  ScrollUp(1, 2, 0, 5, 9, kAttrTitle);
  EXPECT_EQ(Cols(2, 0, 1), "d");
  EXPECT_EQ(Cols(4, 0, 1), "f");
  EXPECT_EQ(Cols(5, 0, 1), " ");
  EXPECT_EQ(AttrAt(5, 0), kAttrTitle);
  ScrollDown(2, 2, 0, 5, 9, kAttrNormal);
  EXPECT_EQ(Cols(2, 0, 1), " ");
  EXPECT_EQ(Cols(4, 0, 1), "d");
  EXPECT_EQ(Cols(5, 0, 1), "e");
  // A count of 0 blanks the whole window instead of moving nothing.
  ScrollUp(0, 2, 0, 5, 79, kAttrNormal);
  for (int r = 2; r <= 5; ++r) EXPECT_EQ(RowText(r), std::string(80, ' '));
}

TEST_F(ScreenTest, TextIsCutAtTheRowEnd) {
  DrawText(kAttrNormal, 3, 75, "abcdefgh");
  EXPECT_EQ(Cols(3, 75, 5), "abcde");
  EXPECT_EQ(Cols(4, 0, 3), "   ");
  DrawText(kAttrNormal, 25, 0, "off screen");  // nothing written, no crash
  DrawChars(-1, 0, "x");
  // Of the ten cells asked for, one fits before the row ends.
  SetAttributes(kAttrWhite, 24, 79, 10);
  EXPECT_EQ(AttrAt(24, 79), kAttrWhite);
}

TEST_F(ScreenTest, BusyMarkAtColumn79) {
  ShowBusy(true);
  EXPECT_EQ(static_cast<unsigned char>(RowText(0)[79]), 0x07);
  EXPECT_EQ(AttrAt(0, 79), kAttrTitle);
  ShowBusy(false);
  EXPECT_EQ(RowText(0)[79], ' ');
}

TEST_F(ScreenTest, CodePageGlyphsRoundTrip) {
  EXPECT_EQ(Cp437ToUtf8("\x11\xC4\xC4\xD9"), "◄──┘");
  EXPECT_EQ(Cp437ToUtf8("\x07\x12\x18\x19\xFE\xFA"), "•↕↑↓■·");
  for (int b = 1; b < 256; ++b) {
    std::uint8_t back = 0;
    // The round trip works just if no two of these bytes share a Unicode character; otherwise one
    // of them would come back as the other.
    ASSERT_TRUE(UnicodeToCp437(Cp437ToUnicode(static_cast<std::uint8_t>(b)), back)) << b;
    EXPECT_EQ(back, b);
  }
  std::uint8_t out = 0;
  // The euro sign is not in code page 437, so the conversion reports failure.
  EXPECT_FALSE(UnicodeToCp437(U'€', out));
}

TEST_F(ScreenTest, PresentIsThrottledButExplicitPresentIsNot) {
  static int presents;
  presents = 0;
  SetScreenBackend(ScreenBackend{[] { ++presents; }, nullptr});
  PresentScreen();
  for (int i = 0; i < 100; ++i) DrawText(kAttrNormal, 10, 10, "progress");
  // The single present is the explicit one above; the hundred draws added none.
  EXPECT_EQ(presents, 1);
  PresentScreen();
  EXPECT_EQ(presents, 2);
  // Takes the counting backend out again so that later drawing does not reach it.
  SetScreenBackend(ScreenBackend{});
}

}  // namespace
