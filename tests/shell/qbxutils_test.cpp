// The main program run headless: the title screen cell by cell, the main loop
// with scripted keys, the command-line tail and the termination request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "common/session.h"
#include "common/tempdir.h"
#include "common/testdata.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "help/help.h"
#include "base/errors.h"
#include "shell/qbxutils.h"

namespace {

constexpr std::size_t kTestBuffers = 16;

std::string Cells(int row, int col, int count) { return RowText(row).substr(col, count); }

std::string Rule() { return std::string(80, '\xC4'); }

class QbxUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qbx_test::ResetConsoleState();
    ResetTermination();
  }
  void TearDown() override {
    ResetTermination();
    ResetErrors();
  }
};

// Checks row, attribute by attribute, over [from, to).
void ExpectAttrs(int row, int from, int to, std::uint8_t attr) {
  for (int c = from; c < to; ++c) EXPECT_EQ(AttrAt(row, c), attr) << "row " << row << " col " << c;
}

TEST_F(QbxUtilsTest, TitleScreenColour) {
  DrawTitleScreen();
  std::string row0 = std::string(31, ' ') + "Quillbox Utilities" + std::string(12, ' ') + "Ver. 2.08  11/1/90 ";
  EXPECT_EQ(RowText(0), row0);
  ExpectAttrs(0, 0, 80, kAttrTitle);
  EXPECT_EQ(RowText(1), Rule());
  EXPECT_EQ(RowText(23), Rule());
  EXPECT_EQ(RowText(24), std::string(80, ' '));
  ExpectAttrs(24, 0, 80, kAttrTitle);
  for (int r : {2, 3, 4, 20, 21, 22}) {
    EXPECT_EQ(RowText(r), std::string(80, ' ')) << r;
    ExpectAttrs(r, 0, 80, kAttrNormal);
  }
  // Notice block A: rows 5-9 hold its text from column 45, at most 31 cells.
  for (int r = 5; r <= 9; ++r) {
    EXPECT_EQ(Cells(r, 0, 45), std::string(45, ' ')) << r;
    EXPECT_NE(Cells(r, 45, 31), std::string(31, ' ')) << r;
    EXPECT_EQ(Cells(r, 76, 4), std::string(4, ' ')) << r;
    ExpectAttrs(r, 0, 80, kAttrNormal);
  }
  // Notice block B: rows 10-18, 30 cells from column 45; its first line blank,
  // a heading on the second, a name and an address on the fourth and fifth.
  EXPECT_EQ(Cells(10, 0, 80), std::string(80, ' '));
  for (int r : {11, 13, 14}) EXPECT_NE(Cells(r, 45, 30), std::string(30, ' ')) << r;
  const std::uint8_t colourAttrs[9] = {3, 3, 14, 14, 14, 3, 3, 15, 3};
  for (int i = 0; i < 9; ++i) {
    ExpectAttrs(10 + i, 45, 75, colourAttrs[i]);
    EXPECT_EQ(Cells(10 + i, 0, 45), std::string(45, ' '));
    EXPECT_EQ(Cells(10 + i, 75, 5), std::string(5, ' '));
  }
  EXPECT_EQ(RowText(19), std::string(45, ' ') + "Filename:    " + std::string(22, ' '));
  ExpectAttrs(19, 0, 80, kAttrNormal);
}

TEST_F(QbxUtilsTest, TitleScreenMonochrome) {
  Screen().isColour = false;
  DrawTitleScreen();
  const std::uint8_t monoAttrs[9] = {3, 3, 11, 11, 11, 3, 3, 11, 3};
  for (int i = 0; i < 9; ++i) ExpectAttrs(10 + i, 45, 75, monoAttrs[i]);
  Screen().isColour = true;
}

TEST(CommandLineTailTest, JoinedWithLeadingBlankAndCut) {
  auto tail = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    return CommandLineTail(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(tail({"qbxutils"}), "");
  EXPECT_EQ(tail({"qbxutils", "budget.db"}), " budget.db");
  EXPECT_EQ(tail({"qbxutils", "my", "file.db"}), " my file.db");
  std::string cut = tail({"qbxutils", std::string(40, 'a'), std::string(40, 'b')});
  EXPECT_EQ(cut, " " + std::string(40, 'a') + " " + std::string(22, 'b'));
  EXPECT_EQ(tail({"qbxutils", "caf\xC3\xA9.db", "\xE2\x82\xAC"}), " caf\x82.db ");  // é in 437, no euro sign
}

// Start-up without a tail, then Esc at the file name prompt: the loop ends.
TEST_F(QbxUtilsTest, EscAtPromptEnds) {
  PushKeys({kKeyEsc});
  RunQbxUtils("", kTestBuffers);
  EXPECT_TRUE(QbxUtils().quitRequested);
  EXPECT_EQ(QbxUtils().dbFileName.text, "");
  EXPECT_EQ(PendingScriptedKeys(), 0u);
}

// The scripted keys run dry while the prompt waits: the screen is as the user
// sees it then.
TEST_F(QbxUtilsTest, PromptOffersTheTail) {
  EXPECT_THROW(RunQbxUtils(" budget.db", kTestBuffers), ProgramEnd);
  EXPECT_EQ(Cells(0, 0, 27), "F1: Help  F2: Menu         ");
  EXPECT_EQ(Cells(19, 45, 27), "Filename:     budget.db\xFA\xFA\xFA\xFA");
  std::string prompt(kStandardPrompt);
  EXPECT_EQ(RowText(23), std::string(3, '\xC4') + " " + prompt + " " + std::string(80 - 5 - prompt.size(), '\xC4'));
  EXPECT_EQ(HelpContext(), 44);
}

TEST_F(QbxUtilsTest, EscAtMenuOffersSameNameWithStandardPrompt) {
  PushText("budget");
  PushKeys({kKeyEnter});
  // At the menu: check it, then Esc; the keys run dry at the next prompt.
  EXPECT_THROW(
      {
        PushKeys({kKeyEsc});
        RunQbxUtils("", kTestBuffers);
      },
      ProgramEnd);
  EXPECT_EQ(QbxUtils().dbFileName.text, "budget.db");
  EXPECT_EQ(QbxUtils().operationChoice, 0);
  EXPECT_EQ(RowText(23).substr(4, kStandardPrompt.size()), std::string(kStandardPrompt));
  EXPECT_EQ(Cells(19, 58, 14), "budget.db\xFA\xFA\xFA\xFA\xFA");
  EXPECT_EQ(HelpContext(), 44);
}

TEST_F(QbxUtilsTest, MenuShowsCompressAndRecover) {
  PushText("budget");
  PushKeys({kKeyEnter});
  EXPECT_THROW(RunQbxUtils("", kTestBuffers), ProgramEnd);
  EXPECT_EQ(RowText(24).substr(0, 23), "  \xFE Compress  _ Recover");
  EXPECT_EQ(RowText(23), Rule());
  EXPECT_EQ(HelpContext(), 45);
  EXPECT_EQ(Cells(19, 58, 14), "budget.db     ");
}

// A termination request turns every key read into Esc: the program leaves
// the menu and then the prompt, as the user would with Esc.
TEST_F(QbxUtilsTest, TerminationEndsAsByEsc) {
  std::deque<KeyCode> keys;
  for (char c : std::string("budget")) keys.push_back(static_cast<KeyCode>(c));
  keys.push_back(kKeyEnter);
  KeySource inner;
  inner.available = [&keys] { return !keys.empty(); };
  inner.read = [&keys](int) -> KeyCode {
    if (keys.empty()) {
      RequestTermination();  // the signal arrives while the menu waits
      return kNoKey;
    }
    KeyCode k = keys.front();
    keys.pop_front();
    return k;
  };
  inner.discardTypeAhead = [&keys] { keys.clear(); };
  SetKeySource(TerminationAwareKeys(inner));
  RunQbxUtils("", kTestBuffers);
  EXPECT_TRUE(QbxUtils().quitRequested);
  EXPECT_EQ(QbxUtils().dbFileName.text, "budget.db");
  EXPECT_EQ(QbxUtils().operationChoice, 0);
}

// A prompt that would never take Esc cannot hold the program forever.
TEST_F(QbxUtilsTest, TerminationHasABound) {
  KeySource inner;
  inner.available = [] { return false; };
  inner.read = [](int) -> KeyCode { return kNoKey; };
  inner.discardTypeAhead = [] {};
  SetKeySource(TerminationAwareKeys(inner));
  RequestTermination();
  EXPECT_THROW(
      {
        for (;;) EXPECT_EQ(ReadKeyCode(), kKeyEsc);
      },
      ProgramEnd);
}

}  // namespace

namespace {

// The message an operation leaves in the prompt text is what the next pass
// shows on row 23 while the file name is asked again.
TEST_F(QbxUtilsTest, NextPassShowsWhatCompressLeft) {
  namespace fs = std::filesystem;
  {
    qbx_test::ScratchDir dir("qbx-shell-");
    qbx_test::CopyTestData("nested.db", dir.path / "copy.db");
    fs::current_path(dir.path);
    ResetDrives();
    PushKeys({kKeyEnter, kKeyEnter, kKeyEnter});  // the name, Compress, the confirmation
    EXPECT_THROW(RunQbxUtils(" copy.db", kTestBuffers), ProgramEnd);
  }  // the working directory is put back and the folder removed
  ResetDrives();
  EXPECT_EQ(QbxUtils().operationChoice, 1);
  EXPECT_EQ(QbxUtils().promptText.text, "Compress finished.");
  EXPECT_EQ(RowText(23), std::string(3, '\xC4') + " Compress finished. " + std::string(57, '\xC4'));
  EXPECT_EQ(Cells(19, 58, 14), "copy.db\xFA\xFA\xFA\xFA\xFA\xFA\xFA");
  EXPECT_EQ(HelpContext(), 44);
}

}  // namespace
