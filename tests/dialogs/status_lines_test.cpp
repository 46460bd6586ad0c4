// The status lines shared by Compress, Recover and the indexing: where a
// line and its count go, the count's field, and the blanks at the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "console/screen.h"
#include "dialogs/status_lines.h"

namespace {

class StatusLinesTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetScreen(); }
};

TEST_F(StatusLinesTest, LineAndCountRightOfItsText) {
  struct Case {
    int line;
    std::string label;
    std::size_t width;
    std::uint32_t count;
    std::string shown;  // from column 10, the label and the field
  } cases[] = {
      {1, "Recovering Block ", 5, 7, "Recovering Block 7    "},
      {1, "Recovering Block ", 5, 65535, "Recovering Block 65535"},
      {2, "Compressing Block ", 5, 123456, "Compressing Block 123456"},  // longer than its field: whole
      {3, "Indexing Record ", 10, 300, "Indexing Record 300       "},
  };
  for (const Case& c : cases) {
    ResetScreen();
    const int row = 9 + c.line;
    SetAttributes(0x1F, row, 0, kCols);  // the drawing must set attribute 3 itself
    ShowStatusLine(c.line, c.label);
    ShowStatusCount(c.line, c.label.size(), c.width, c.count);
    EXPECT_EQ(RowText(row).substr(10, c.shown.size()), c.shown) << c.shown;
    EXPECT_EQ(RowText(row).substr(10 + c.shown.size()), std::string(70 - c.shown.size(), ' ')) << c.shown;
    for (std::size_t col = 10; col < 10 + c.shown.size(); ++col)
      EXPECT_EQ(AttrAt(row, static_cast<int>(col)), 3u) << c.shown << " column " << col;
  }
}

TEST_F(StatusLinesTest, BlankingOverwritesTwentyFiveCellsOfEachLine) {
  for (int line = 1; line <= kStatusLines; ++line) ShowStatusLine(line, std::string(30, 'x'));
  ShowStatusLine(0, "above");
  ShowStatusLine(5, "below");
  BlankStatusLines();
  for (int row = 10; row <= 13; ++row) {
    EXPECT_EQ(RowText(row).substr(10, 25), std::string(25, ' ')) << row;
    EXPECT_EQ(RowText(row).substr(35, 5), "xxxxx") << row << ": only 25 cells";
  }
  EXPECT_EQ(RowText(9).substr(10, 5), "above");
  EXPECT_EQ(RowText(14).substr(10, 5), "below");
}

}  // namespace
