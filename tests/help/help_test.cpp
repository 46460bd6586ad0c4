// The help window over help files made by the tests, and the project's own
// help file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/tempdir.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "help/help.h"
#include "base/errors.h"

namespace fs = std::filesystem;

namespace {

constexpr int kPageBytes = 1302;

using qbx_test::EnvGuard;
using qbx_test::ScratchDir;

// Line k of page n: "page n line k" filled with dots to 60 characters, then
// two hidden bytes "<>".
std::string HelpLine(int page, int line) {
  std::string s = "page " + std::to_string(page) + " line " + std::to_string(line) + " ";
  s.resize(60, '.');
  return s + "<>";
}

std::string HelpPages(int pages) {
  std::string out;
  for (int p = 1; p <= pages; ++p)
    for (int k = 1; k <= 21; ++k) out += HelpLine(p, k);
  return out;
}

void WriteFile(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Keys from a queue that keeps a copy of the screen at every read, so that a
// test sees the help window while it waits.
struct Recorder {
  std::deque<KeyCode> keys;
  std::vector<ScreenState> screens;
} recorder;

void UseRecordedKeys(std::initializer_list<KeyCode> keys) {
  recorder = Recorder{};
  recorder.keys = keys;
  SetKeySource(KeySource{[] { return false; },
                         [](int) -> KeyCode {
                           recorder.screens.push_back(Screen());
                           if (recorder.keys.empty()) throw ProgramEnd{};
                           KeyCode k = recorder.keys.front();
                           recorder.keys.pop_front();
                           return k;
                         },
                         [] {}});
}

std::string Row(const ScreenState& s, int row, int col, int count) {
  std::string out;
  for (int c = col; c < col + count; ++c) out += static_cast<char>(s.cells[static_cast<std::size_t>(row * kCols + c)].ch);
  return out;
}

class HelpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "work");
    fs::current_path(dir_ / "work");
    setenv("PATH", (dir_ / "empty").c_str(), 1);
    unsetenv("QBX_DRIVES");
    ResetDrives();
    ResetHelp();
    SetHelpDataDirectory("");
    ResetScreen();
    ResetKeyboard();
    ResetErrors();
    SetHelpHook(&ShowHelp);
    // Something to cover: every cell a "#".
    for (int r = 0; r < kRows; ++r) DrawText(kAttrNormal, r, 0, std::string(kCols, '#'));
    before_ = Screen();
  }
  void TearDown() override {
    SetHelpHook(nullptr);
    ResetDrives();
    ResetHelp();
  }

  // Shows the page and returns the screen as it was while help waited.
  ScreenState Show(std::uint8_t page) {
    SetHelpContext(page);
    UseRecordedKeys({kKeyEsc});
    ShowHelp();
    EXPECT_EQ(recorder.screens.size(), 1u);
    return recorder.screens.empty() ? ScreenState{} : recorder.screens.front();
  }

  // Rows 1-24 (the key read draws its hint on row 0).
  void ExpectScreenPutBack() {
    for (int r = 1; r < kRows; ++r)
      for (int c = 0; c < kCols; ++c) {
        std::size_t i = static_cast<std::size_t>(r * kCols + c);
        ASSERT_TRUE(Screen().cells[i] == before_.cells[i]) << "row " << r << " column " << c;
      }
  }

  EnvGuard path_{"PATH"};
  EnvGuard drives_{"QBX_DRIVES"};
  ScratchDir scratch_{"qbx-help-"};
  const fs::path dir_ = scratch_.path;
  ScreenState before_;
};

TEST_F(HelpTest, PageOffsets) {
  EXPECT_EQ(HelpPageOffset(1), 0u);
  EXPECT_EQ(HelpPageOffset(44), 43u * kPageBytes);
  EXPECT_EQ(HelpPageOffset(45), 44u * kPageBytes);
  EXPECT_EQ(HelpPageOffset(60), 59u * kPageBytes);  // past 65,535
  EXPECT_EQ(HelpPageOffset(255), 254u * kPageBytes);
}

// Each page shows its 21 lines, 60 characters each, the 2 hidden bytes never.
TEST_F(HelpTest, PagesShownFromTheirOffsets) {
  WriteFile(dir_ / "work" / "QBXHELP.HLP", HelpPages(60));
  for (int page : {1, 44, 45, 51, 52, 60}) {
    ScreenState shown = Show(static_cast<std::uint8_t>(page));
    for (int k = 1; k <= 21; ++k)
      EXPECT_EQ(Row(shown, k + 1, 20, 60), HelpLine(page, k).substr(0, 60)) << "page " << page << " line " << k;
    for (int r = 0; r < kRows; ++r)
      EXPECT_EQ(Row(shown, r, 0, kCols).find('<'), std::string::npos) << "hidden byte on row " << r;
    // Columns 0-19 are not the window's.
    EXPECT_EQ(Row(shown, 2, 0, 20), std::string(20, '#'));
    ExpectScreenPutBack();
  }
}

TEST_F(HelpTest, AttributesOfTheWindow) {
  WriteFile(dir_ / "work" / "QBXHELP.HLP", HelpPages(2));
  ScreenState shown = Show(2);
  auto attr = [&](int r, int c) { return shown.cells[static_cast<std::size_t>(r * kCols + c)].attr; };
  EXPECT_EQ(attr(2, 20), 7);
  EXPECT_EQ(attr(22, 43), 7);
  EXPECT_EQ(attr(22, 44), 15);
  EXPECT_EQ(attr(22, 75), 15);
  EXPECT_EQ(attr(22, 76), 7);
  EXPECT_EQ(attr(21, 50), 7);
}

TEST_F(HelpTest, PagePastTheEndLeavesTheScreen) {
  WriteFile(dir_ / "work" / "QBXHELP.HLP", HelpPages(10));
  ScreenState shown = Show(44);
  for (int r = 2; r <= 22; ++r) EXPECT_EQ(Row(shown, r, 20, 60), std::string(60, '#')) << "row " << r;
  EXPECT_EQ(shown.cells[22 * kCols + 44].attr, 15);  // only the bright part changes
  ExpectScreenPutBack();
}

TEST_F(HelpTest, ShortPageShowsTheLinesRead) {
  // Page 2 stops after 3 lines and 30 bytes of the fourth.
  std::string file = HelpPages(1);
  for (int k = 1; k <= 3; ++k) file += HelpLine(2, k);
  file += HelpLine(2, 4).substr(0, 30);
  WriteFile(dir_ / "work" / "QBXHELP.HLP", file);
  ScreenState shown = Show(2);
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(Row(shown, k + 1, 20, 60), HelpLine(2, k).substr(0, 60));
  EXPECT_EQ(Row(shown, 5, 20, 30), HelpLine(2, 4).substr(0, 30));
  for (int r = 6; r <= 22; ++r) EXPECT_EQ(Row(shown, r, 20, 60), std::string(60, '#')) << "row " << r;
}

TEST_F(HelpTest, NotFoundText) {
  ScreenState shown = Show(44);
  EXPECT_EQ(Row(shown, 10, 21, 54), "The help file QBXHELP.HLP was not found on the current");
  EXPECT_EQ(Row(shown, 12, 21, 58), "drive and directory or on the Path.  To cancel, press Esc.");
  EXPECT_EQ(Row(shown, 3, 20, 60), std::string(60, ' '));
  EXPECT_EQ(shown.cells[3 * kCols + 20].attr, 7);
  EXPECT_EQ(shown.cells[10 * kCols + 21].attr, 7);
  // Rows 2 and 22 are not cleared.
  EXPECT_EQ(Row(shown, 2, 20, 60), std::string(60, '#'));
  EXPECT_EQ(Row(shown, 22, 20, 10), std::string(10, '#'));
  ExpectScreenPutBack();
}

// PATH leads through drive d (no help file there) to drive e.
TEST_F(HelpTest, FoundInTheSecondPathDirectoryOnAnotherDrive) {
  for (const char* sub : {"d/first", "d/other", "e/second", "e/other", "e/third"})
    fs::create_directories(dir_ / sub);
  WriteFile(dir_ / "e" / "second" / "qbxhelp.hlp", HelpPages(44));
  WriteFile(dir_ / "e" / "third" / "QBXHELP.HLP", HelpPages(1));  // never reached
  setenv("QBX_DRIVES", ("d=" + (dir_ / "d").string() + ";e=" + (dir_ / "e").string()).c_str(), 1);
  ResetDrives();
  ASSERT_TRUE(ChangeDirectory("d:\\other"));
  ASSERT_TRUE(ChangeDirectory("e:\\other"));
  auto directories = [] {
    std::string all;
    for (char drive : {'c', 'd', 'e'}) {
      std::string dir;
      EXPECT_TRUE(GetCurrentDirectory(drive, dir));
      all += std::string(1, drive) + ":" + dir + " ";
    }
    return all;
  };
  const std::string before = directories();
  setenv("PATH", "d:\\first;e:\\second;e:\\third", 1);

  ScreenState shown = Show(44);
  EXPECT_EQ(Row(shown, 2, 20, 60), HelpLine(44, 1).substr(0, 60));
  EXPECT_EQ(GetCurrentDrive(), 'c');
  EXPECT_EQ(directories(), before);
  EXPECT_EQ(fs::current_path(), dir_ / "work");
  ExpectScreenPutBack();
}

// A Linux PATH is a list of host directories, also while a mapped drive is
// the current one.
TEST_F(HelpTest, LinuxPathWhileAnotherDriveIsCurrent) {
  fs::create_directories(dir_ / "d" / "sub");
  fs::create_directories(dir_ / "bin");
  WriteFile(dir_ / "bin" / "QBXHELP.HLP", HelpPages(7));
  setenv("QBX_DRIVES", ("d=" + (dir_ / "d").string()).c_str(), 1);
  ResetDrives();
  ASSERT_TRUE(ChangeDirectory("d:\\sub"));
  SelectDrive('d');
  setenv("PATH", ((dir_ / "empty").string() + ":" + (dir_ / "bin").string()).c_str(), 1);
  ScreenState shown = Show(7);
  EXPECT_EQ(Row(shown, 2, 20, 60), HelpLine(7, 1).substr(0, 60));
  EXPECT_EQ(GetCurrentDrive(), 'd');
  std::string d;
  ASSERT_TRUE(GetCurrentDirectory('d', d));
  EXPECT_EQ(d, "\\sub");
  EXPECT_EQ(fs::current_path(), dir_ / "work");
}

// Started in a folder whose path is far longer than a directory field: the
// search along PATH comes back to exactly that folder, found or not found.
TEST_F(HelpTest, DeepStartFolderIsPutBack) {
  fs::path deep = dir_ / "work";
  for (int i = 0; i < 7; ++i) deep /= std::string(30, static_cast<char>('a' + i));
  fs::create_directories(deep);
  fs::create_directories(dir_ / "bin");
  fs::current_path(deep);
  ASSERT_GT(deep.string().size(), 200u);
  setenv("PATH", ((dir_ / "empty").string() + ":" + (dir_ / "bin").string()).c_str(), 1);
  Show(9);
  EXPECT_EQ(fs::current_path(), deep);
  WriteFile(dir_ / "bin" / "QBXHELP.HLP", HelpPages(9));
  ScreenState shown = Show(9);
  EXPECT_EQ(Row(shown, 2, 20, 60), HelpLine(9, 1).substr(0, 60));
  EXPECT_EQ(fs::current_path(), deep);
}

TEST_F(HelpTest, InstalledDataDirectoryAfterPath) {
  fs::create_directories(dir_ / "share");
  WriteFile(dir_ / "share" / "QBXHELP.HLP", HelpPages(3));
  SetHelpDataDirectory((dir_ / "share").string());
  ScreenState shown = Show(3);
  EXPECT_EQ(Row(shown, 2, 20, 60), HelpLine(3, 1).substr(0, 60));
  EXPECT_EQ(fs::current_path(), dir_ / "work");
}

TEST_F(HelpTest, OnlyEnterEscAndF10CloseAndF1DoesNothing) {
  WriteFile(dir_ / "work" / "QBXHELP.HLP", HelpPages(5));
  for (KeyCode closing : {kKeyEnter, kKeyEsc, kKeyF10}) {
    SetHelpContext(5);
    // F1 inside the window (the hook is ShowHelp itself), then other keys.
    UseRecordedKeys({kKeyF1, 'a', kKeyF2, kKeyDown, closing, 'z'});
    ShowHelp();
    EXPECT_EQ(recorder.keys.size(), 1u) << "closing key " << closing;
    for (const ScreenState& s : recorder.screens) EXPECT_TRUE(s.cells == recorder.screens.front().cells);
    EXPECT_EQ(Screen().beeps, 0);
    EXPECT_EQ(HelpContext(), 5);
    ExpectScreenPutBack();
  }
}

TEST_F(HelpTest, NoPageDeclaredShowsNothing) {
  WriteFile(dir_ / "work" / "QBXHELP.HLP", HelpPages(5));
  SetHelpContext(0);
  UseRecordedKeys({kKeyEsc});
  ShowHelp();
  EXPECT_TRUE(recorder.screens.empty());
  ExpectScreenPutBack();
}

// Through the key read: F1 at a prompt shows the page and the prompt goes on.
TEST_F(HelpTest, F1AtAKeyRead) {
  WriteFile(dir_ / "work" / "QBXHELP.HLP", HelpPages(44));
  SetHelpContext(44);
  UseRecordedKeys({kKeyF1, kKeyF1, kKeyEsc, 'x'});
  EXPECT_EQ(GetKey(), 'x');
  ASSERT_EQ(recorder.screens.size(), 4u);
  EXPECT_EQ(Row(recorder.screens[1], 2, 20, 60), HelpLine(44, 1).substr(0, 60));
  EXPECT_TRUE(recorder.screens[2].cells == recorder.screens[1].cells);
  EXPECT_EQ(Row(recorder.screens[3], 2, 20, 60), std::string(60, '#'));
}

void UnwindFromHelp() { Unwind(); }

TEST_F(HelpTest, UnwindInsideEndsTheHelpAtOnce) {
  WriteFile(dir_ / "work" / "QBXHELP.HLP", HelpPages(5));
  SetHelpHook(&UnwindFromHelp);
  SetHelpContext(5);
  UseRecordedKeys({kKeyF1, kKeyEsc});
  ShowHelp();
  EXPECT_EQ(recorder.keys.size(), 1u);  // the Esc was never read
  EXPECT_EQ(RecoveryDepth(), 0);
  EXPECT_FALSE(DeviceErrorsCancellable());
  // The page stays on the screen.
  EXPECT_EQ(RowText(2).substr(20, 60), HelpLine(5, 1).substr(0, 60));
}

// The help file built with the program: 46 pages, those of the program's
// screens written (46: Recover's output file), the others blank, every line
// ending in CR LF.
TEST(ProjectHelpFile, PagesOfTheProgram) {
  std::ifstream in(std::string(QBX_BINARY_DIR) + "/QBXHELP.HLP", std::ios::binary);
  ASSERT_TRUE(in) << "QBXHELP.HLP not built";
  std::string file((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(file.size(), 46u * kPageBytes);
  const std::vector<int> written = {20, 21, 41, 42, 43, 44, 45, 46};
  for (int page = 1; page <= 46; ++page) {
    std::string text = file.substr(static_cast<std::size_t>(page - 1) * kPageBytes, kPageBytes);
    bool blank = true;
    for (int k = 0; k < 21; ++k) {
      std::string line = text.substr(static_cast<std::size_t>(k) * 62, 62);
      EXPECT_EQ(line.substr(60), "\r\n") << "page " << page << " line " << k + 1;
      if (line.substr(0, 60).find_first_not_of(' ') != std::string::npos) blank = false;
    }
    bool isWritten = std::find(written.begin(), written.end(), page) != written.end();
    EXPECT_EQ(blank, !isWritten) << "page " << page;
  }
  // The closing keys sit in the bright part of the last line.
  std::string last = file.substr(43 * kPageBytes + 20 * 62 + 24, 32);
  EXPECT_NE(last.find("Esc"), std::string::npos) << last;
}

}  // namespace
