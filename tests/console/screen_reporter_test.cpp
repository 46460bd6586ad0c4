// The full-screen reporter: how each report and the device-error prompt
// look on row 24 and which keys answer them, run headless: scripted keys in,
// the cell buffer out.
#include <gtest/gtest.h>

#include <string>

#include "common/session.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "base/errors.h"

namespace {

int flushes = 0;
int helpCalls = 0;
void CountFlush() { ++flushes; }
void CountHelp() { ++helpCalls; }

const std::string kEnter = "\xE2\x97\x84\xE2\x94\x80\xE2\x94\x80\xE2\x94\x98";  // the Enter glyph in UTF-8

// Row 24 as the message line shows `text` (no leading or trailing blanks):
// from column 3, framed by one blank each side, the rest blank.
std::string MessageRow(const std::string& utf8Text, std::size_t cells) {
  std::string row = "    " + utf8Text;
  row += std::string(80 - 4 - cells, ' ');
  return row;
}

class ErrorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qbx_test::ResetConsoleState();
    flushes = 0;
    helpCalls = 0;
    SetErrorFlushHook(&CountFlush);
    SetHelpHook(&CountHelp);
  }
  void TearDown() override {
    SetErrorFlushHook(nullptr);
    SetHelpHook(nullptr);
    ResetErrors();
  }
  // Puts a recognisable text on row 24 so a restore can be checked.
  void FillMessageRow() { DrawText(kAttrNormal, 24, 0, "before the report"); }
};

TEST_F(ErrorsTest, CheckFileResultOkShowsNothing) {
  FillMessageRow();
  std::string before = RowText(24);
  CheckFileResult(true);
  EXPECT_EQ(RowText(24), before);
  EXPECT_EQ(Screen().beeps, 0);
  EXPECT_EQ(flushes, 0);
  EXPECT_FALSE(HasErrorLocation());
}

TEST_F(ErrorsTest, CheckFileResultEnterContinues) {
  FillMessageRow();
  SavedRect before;
  SaveScreenRect(before, 24, 0, 24, 79);
  PushKeys({'x', kKeyEnter});
  CheckFileResult(false);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(Screen().beeps, 3 + 1);  // the error signal, then one for 'x'
  SavedRect after;
  SaveScreenRect(after, 24, 0, 24, 79);
  EXPECT_EQ(after.cells, before.cells);
  EXPECT_FALSE(HasErrorLocation());
  EXPECT_EQ(PendingScriptedKeys(), 0u);
}

TEST_F(ErrorsTest, CheckFileResultEscEndsProgramWithMessageShown) {
  PushKeys({kKeyEsc});
  auto site = std::source_location::current(); EXPECT_THROW(CheckFileResult(false, site), ProgramEnd);
  std::string text = "Error in file (Error code " + LocationText(LocationOf(site)) + ").  To continue, press " + kEnter + ".";
  EXPECT_EQ(RowUtf8(24), MessageRow(text, 63));
  EXPECT_EQ(AttrAt(24, 4), kAttrMessage);
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\xE2\x94\x80";
  EXPECT_EQ(RowUtf8(23), rule);  // the prompt line stays a plain rule
}

TEST_F(ErrorsTest, EscUnwindsToInnermostRecoveryPoint) {
  std::string trail;
  bool outerOk = WithRecoveryPoint([&] {
    EXPECT_EQ(RecoveryDepth(), 1);
    bool innerOk = WithRecoveryPoint([&] {
      EXPECT_EQ(RecoveryDepth(), 2);
      PushKeys({kKeyEsc});
      CheckFileResult(false);
      trail += "not reached;";
    });
    trail += innerOk ? "inner ok;" : "inner unwound;";
    EXPECT_EQ(RecoveryDepth(), 1);
    Unwind();
  });
  EXPECT_FALSE(outerOk);
  EXPECT_EQ(trail, "inner unwound;");
  EXPECT_EQ(RecoveryDepth(), 0);
  EXPECT_TRUE(WithRecoveryPoint([] {}));
  EXPECT_THROW(Unwind(), ProgramEnd);
}

TEST_F(ErrorsTest, FatalMessageRepeatsUntilEsc) {
  PushKeys({kKeyEnter, kKeyF10, kKeyEsc});
  bool reached = WithRecoveryPoint([] { FatalMessage("Too many files are open.  Press Esc."); });
  EXPECT_FALSE(reached);
  EXPECT_EQ(PendingScriptedKeys(), 0u);
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(Screen().beeps, 3);
  EXPECT_EQ(RowUtf8(24), MessageRow("Too many files are open.  Press Esc.", 36));
}

TEST_F(ErrorsTest, InternalErrorWaitsForEscWithHelp) {
  PushKeys({'a', kKeyEnter, kKeyF1, kKeyEsc});
  ErrorLocation expected;
  {
    auto site = std::source_location::current();
    expected = LocationOf(site);
    EXPECT_THROW(InternalError(2151, site), ProgramEnd);
  }
  std::string text = "Internal error (" + LocationText(expected) + ").             Press Esc.  Call Customer Service.";
  EXPECT_EQ(RowUtf8(24), MessageRow(text, 74));
  EXPECT_EQ(Screen().beeps, 3);  // other keys are ignored without a sound
  EXPECT_EQ(helpCalls, 1);
  EXPECT_EQ(flushes, 1);
}

// The outermost marked call site is the one reported, not the inner one.
TEST_F(ErrorsTest, InternalErrorShowsOuterLocation) {
  PushKeys({kKeyEsc});
  auto outerSite = std::source_location::current();
  EXPECT_THROW(
      {
        ErrorMark outer(outerSite);
        InternalError(7);
      },
      ProgramEnd);
  EXPECT_NE(RowText(24).find(LocationText(LocationOf(outerSite))), std::string::npos);
  EXPECT_FALSE(HasErrorLocation());
}

TEST_F(ErrorsTest, NotEnoughMemory) {
  PushKeys({kKeyEnter, kKeyEsc});
  EXPECT_THROW(InternalError(kNotEnoughMemory), ProgramEnd);
  EXPECT_EQ(RowUtf8(24), MessageRow("There is not enough memory in your system to run Quillbox. Press Esc.", 69));
}

// A flush that itself reports must not flush again.
TEST_F(ErrorsTest, FlushFailureDoesNotRecurse) {
  static int depth = 0;
  depth = 0;
  SetErrorFlushHook(+[] {
    ++depth;
    FatalMessage("The flush failed.");
  });
  PushKeys({kKeyEsc});
  EXPECT_THROW(FatalMessage("first"), ProgramEnd);
  EXPECT_EQ(depth, 1);
}

struct DeviceCase {
  int code;
  bool cancellable;
  std::string text;  // as shown, UTF-8, trimmed
  std::size_t cells;
};

// Each text in its 40-character slot, then the suffix of the mode; the
// message line trims the leading blanks of an empty slot.
TEST_F(ErrorsTest, DeviceErrorTexts) {
  const DeviceCase cases[] = {
      {2, true, "Drive is not ready.  Close its door.    Press " + kEnter + ".  To cancel, press Esc.", 74},
      {0, false, "Remove the write protect tab.           To continue, press " + kEnter + ".", 64},
      {kCharacterDevice, false, "The printer is not responding.          To continue, press " + kEnter + ".", 64},
      {13, false, "To continue, press " + kEnter + ".", 24},
      {14, true, "Press " + kEnter + ".  To cancel, press Esc.", 34},
      {15, false, "Insert disk in drive and Press " + kEnter + "     To continue, press " + kEnter + ".", 64},
  };
  for (const DeviceCase& c : cases) {
    SCOPED_TRACE(c.code);
    ResetScreen();
    DeviceErrorScope mode(c.cancellable, false);
    // No key scripted: the read ends the test run while the prompt is shown.
    EXPECT_THROW(CriticalErrorPrompt(c.code), ProgramEnd);
    EXPECT_EQ(RowUtf8(24), MessageRow(c.text, c.cells));
    EXPECT_EQ(Screen().beeps, 3);
  }
}

TEST_F(ErrorsTest, DeviceErrorRetryRestoresRow) {
  FillMessageRow();
  SavedRect before;
  SaveScreenRect(before, 24, 0, 24, 79);
  PushKeys({'y', kKeyF1, kKeyF10});
  EXPECT_EQ(CriticalErrorPrompt(2), CriticalResult::Retry);
  SavedRect after;
  SaveScreenRect(after, 24, 0, 24, 79);
  EXPECT_EQ(after.cells, before.cells);
  EXPECT_EQ(Screen().beeps, 3);
  EXPECT_EQ(helpCalls, 0);  // the raw read: F1 does not open help here
  EXPECT_EQ(Keyboard().lastKey, kKeyF10);
  EXPECT_FALSE(InCriticalErrorPrompt());
}

TEST_F(ErrorsTest, DeviceErrorCancelFailsAndLaterErrorsFailSilently) {
  DeviceErrorScope mode = DeviceErrorScope::Cancellable();
  PushKeys({kKeyEsc});
  EXPECT_EQ(CriticalErrorPrompt(2), CriticalResult::Fail);
  EXPECT_TRUE(DeviceErrorCancelled());
  int beeps = Screen().beeps;
  EXPECT_EQ(CriticalErrorPrompt(11), CriticalResult::Fail);  // no key read, no signal
  EXPECT_EQ(Screen().beeps, beeps);
}

TEST_F(ErrorsTest, DeviceErrorEscWithoutCancelUnwinds) {
  PushKeys({kKeyEsc});
  bool reached = WithRecoveryPoint([] { CriticalErrorPrompt(10); });
  EXPECT_FALSE(reached);
  EXPECT_FALSE(DeviceErrorCancelled());
  EXPECT_FALSE(InCriticalErrorPrompt());
}

}  // namespace
