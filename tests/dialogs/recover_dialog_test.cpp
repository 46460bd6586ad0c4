// The Recover operation of the full-screen program: the output name on row
// 21, the questions, the status lines and "Recover finished.".
#include "recover/recover_fixture.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/fault_files.h"
#include "common/session.h"
#include "console/help_context.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "dialogs/recover_dialog.h"
#include "storage/file_pointers.h"
#include "storage/verify.h"

namespace recover_test {
namespace {

TEST(RecoverName, DefaultOutputName) {
  const std::pair<const char*, const char*> table[] = {
      {"c:\\data\\sales.db", "sales.rec"},
      {"budget", "budget.rec"},
      {"verylongname.dbase", "verylong.rec"},
      {"Sales.DB", "Sales.rec"},
      {"", ""},
  };
  for (auto [in, out] : table) {
    LString name = MakeLString(64, in);
    EXPECT_EQ(DefaultOutputName(name).view(), out) << in;
  }
}

// The recover fixture with the console of the full-screen program put back:
// the screen reporter, the storage hooks and scripted keys.
class RecoverScreenTest : public RecoverTest {
 protected:
  void SetUp() override {
    RecoverTest::SetUp();
    qbx_test::ResetConsoleState();
    CopyTestData("objects.db", "objects.db");
  }

  LString Run(const std::string& dbName) {
    LString name = MakeLString(64, dbName);
    LString text = MakeLString(80);
    Recover(64, name, 80, text);
    EXPECT_EQ(name.view(), dbName) << "the name is only read";
    return text;
  }
};

TEST_F(RecoverScreenTest, DefaultNameToRecoverFinished) {
  const std::string before = ReadFile("objects.db");
  PushKeys({kKeyEnter});
  EXPECT_EQ(Run("objects.db").view(), kRecoverFinished);
  EXPECT_EQ(ReadFile("objects.db"), before) << "the damaged file is only read";
  EXPECT_EQ(RowText(21), std::string(80, ' ')) << "the output-file line is cleared";
  for (int row = 10; row <= 13; ++row) EXPECT_EQ(RowText(row).substr(10, 25), std::string(25, ' ')) << row;
  EXPECT_TRUE(VerifyDatabase("objects.rec").ok());
  EntryMap out = Walk("objects.rec");
  EXPECT_EQ(out["02/04"], "002c010000");  // 300 records
  EXPECT_EQ(PendingScriptedKeys(), 0u);
}

TEST_F(RecoverScreenTest, ExistingOutputFile) {
  const std::string junk(700, 'j');
  // Esc at the question asks for the name again; Esc there cancels.
  WriteFile("objects.rec", junk);
  // Keys typed ahead of the question ('x') are thrown away.
  PushKeys({kKeyEnter, 'x'});
  PushIdle();
  PushKeys({kKeyEsc, kKeyEsc});
  EXPECT_EQ(Run("objects.db").view(),
            "Type the filename and press \x11\xC4\xC4\xD9.  Press F2 for menu or Esc to exit.");
  EXPECT_EQ(ReadFile("objects.rec"), junk);
  EXPECT_GE(Screen().beeps, 1);

  // Enter at the question recreates the file.
  PushKeys({kKeyEnter});
  PushIdle();
  PushKeys({kKeyEsc, kKeyEnter});
  PushIdle();
  PushKeys({kKeyEnter});
  EXPECT_EQ(Run("objects.db").view(), kRecoverFinished);
  EXPECT_TRUE(VerifyDatabase("objects.rec").ok());
  EXPECT_EQ(PendingScriptedKeys(), 0u);
}

TEST_F(RecoverScreenTest, QuestionTextAndOutputLine) {
  WriteFile("objects.rec", std::string(600, 'j'));
  // Stop at the question: the scripted queue runs dry there.
  PushKeys({kKeyEnter});
  LString name = MakeLString(64, "objects.db");
  LString text = MakeLString(80);
  EXPECT_THROW(Recover(64, name, 80, text), ProgramEnd);
  EXPECT_NE(RowText(24).find(std::string(kFileExistsQuestion)), std::string::npos) << RowText(24);
  EXPECT_EQ(RowText(21).substr(45, 13), "Output File: ");
  EXPECT_EQ(RowText(21).substr(58, 11), "objects.rec");
}

// F1 at the output file's name and at the question about an existing file
// shows the page of that name; the page in force before comes back after.
std::vector<std::uint8_t> helpPagesShown;
void NoteHelpPage() { helpPagesShown.push_back(HelpContext()); }

TEST_F(RecoverScreenTest, OutputNameHasItsOwnHelpPage) {
  WriteFile("objects.rec", std::string(600, 'j'));
  helpPagesShown.clear();
  SetHelpHook(&NoteHelpPage);
  SetHelpContext(45);
  PushKeys({kKeyF1, kKeyEnter});
  PushIdle();  // keys typed ahead of the question are thrown away
  PushKeys({kKeyF1, kKeyEsc, kKeyEsc});
  EXPECT_EQ(Run("objects.db").view(),
            "Type the filename and press \x11\xC4\xC4\xD9.  Press F2 for menu or Esc to exit.");
  EXPECT_EQ(helpPagesShown, (std::vector<std::uint8_t>{46, 46}));
  EXPECT_EQ(HelpContext(), 45);
  SetHelpHook(nullptr);
}

TEST_F(RecoverScreenTest, DamagedFileIsNeverTheOutput) {
  const std::string before = ReadFile("objects.db");
  PushKeys({kKeyCtrlDel});
  PushText("objects.db");
  PushKeys({kKeyEnter});
  LString name = MakeLString(64, "objects.db");
  LString text = MakeLString(80);
  // The name is asked again (the queue runs dry there) and nothing written.
  EXPECT_THROW(Recover(64, name, 80, text), ProgramEnd);
  EXPECT_NE(RowText(23).find(std::string(kSameFilePrompt)), std::string::npos) << RowText(23);
  EXPECT_EQ(ReadFile("objects.db"), before);
}

TEST_F(RecoverScreenTest, MissingDamagedFile) {
  EXPECT_EQ(Run("missing.db").view(), FileErrorMessages(kFileNotFound));
  EXPECT_FALSE(std::filesystem::exists(Path("missing.rec")));
}

// A disk that is full once while the output grows: the run is made again
// with a shorter scan and says which blocks it left out; one that stays
// full: no output, the earlier file as it was, and the message says so.
TEST_F(RecoverScreenTest, AFullDiskIsAPartialResultOrNoOutput) {
  using qbx_test::FaultFiles;
  using qbx_test::HostCall;
  // A cache that holds the whole output: the writes are the new file's two
  // blocks, the growth of the file for the blocks the output is built in,
  // and the flush at the end.
  HbamInit(4096);
  int writes = 0;
  {
    FaultFiles counting;
    PushKeys({kKeyEnter});
    ASSERT_EQ(Run("objects.db").view(), kRecoverFinished);
    writes = counting.Calls(HostCall::Write);
  }
  const std::string earlier(700, 'j');
  const struct {
    int count;
    std::string_view text;  // the message, or its beginning
    bool earlierKept;
  } cases[] = {
      {1, "Partial: Disk full, blocks ", false},
      {qbx_test::kAllLater, kRecoverFailedDiskFull, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteFile("objects.rec", earlier);
    PushKeys({kKeyEnter});
    PushIdle();
    PushKeys({kKeyEnter});
    LString text = MakeLString(80);
    const int beeps = Screen().beeps;
    {
      FaultFiles disk;
      ASSERT_GE(writes, 4);
      disk.Fail(HostCall::Write, 3, ENOSPC, c.count);  // the file's growth
      text = Run("objects.db");
    }
    EXPECT_EQ(text.view().substr(0, c.text.size()), c.text);
    EXPECT_EQ(Screen().beeps - beeps, 1 + 3) << "the existing file's beep, then the error's three";
    if (c.earlierKept) {
      EXPECT_EQ(ReadFile("objects.rec"), earlier);
    } else {
      EXPECT_TRUE(VerifyDatabase("objects.rec").ok());
    }
    EXPECT_EQ(PendingScriptedKeys(), 0u);
  }
}

}  // namespace
}  // namespace recover_test
