// Splitting typed file names and the file name prompt.
#include <gtest/gtest.h>

#include <string>

#include "console/console_fixture.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "files/file_prompt.h"

namespace {

// One row of the table: the typed text, the return value, and the parts expected even when that
// value is false. The drive stands without its colon, the extension with its dot, and the
// directory without a closing backslash unless it is the root.
struct SplitCase {
  const char* typed;
  bool result;
  const char* drive;
  const char* directory;
  const char* baseName;
  const char* extension;
  const char* rest;
};

TEST(SplitFileName, PartsOfTypedNames) {
  // Names are cut to DOS lengths: "abcdefghij" keeps eight characters and ".dbfx" becomes ".dbf".
  // "LPT1:" and "nul:" keep their colon and get no extension, while "PRINTERS:" loses it and is
  // treated as a plain name.
  const SplitCase cases[] = {
      {"budget", true, "", "", "budget", ".db", ""},
      {"  Budget.DB  ", true, "", "", "Budget", ".DB", ""},
      {"c:\\data\\sub\\x", true, "c", "\\data\\sub", "x", ".db", ""},
      {"\\data\\sub\\x.db", true, "", "\\data\\sub", "x", ".db", ""},
      {"..\\x.dat", true, "", "..", "x", ".dat", ""},
      {"\\x", true, "", "\\", "x", ".db", ""},
      {"x.", true, "", "", "x", ".", ""},
      {"LPT1:", true, "", "", "LPT1:", "", ""},
      {"nul:", true, "", "", "nul:", "", ""},
      {"PRINTERS:", true, "", "", "PRINTERS", ".db", ""},
      {"abcdefghij", true, "", "", "abcdefgh", ".db", ""},
      {"x.dbfx", true, "", "", "x", ".dbf", ""},
      {"c:\\verylongdir\\x", true, "c", "\\verylong", "x", ".db", ""},
      {"c:x", true, "c", "", "x", ".db", ""},
      {"1:x", true, "1", "", "x", ".db", ""},
      {"a.b.c", true, "", "", "a", ".b", ".c"},
      {"my file.db", true, "", "", "my", ".db", "file.db"},
      {"a+b.db", true, "", "", "a", ".db", "+b.db"},
      {"x  y123456789012", true, "", "", "x", ".db", "y123456789"},
      {"*.db", false, "", "", "", ".db", "*.db"},
      {"c:", false, "c", "", "", ".db", ""},
      {".db", false, "", "", "", ".db", ""},
      {"   ", false, "", "", "", ".db", ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.typed);
    // SplitFileName edits this buffer and fills the other two, so each row starts with new ones
    // and cannot pass on the values of the row before.
    LString text = MakeLString(64, c.typed);
    FileNameParts parts;
    LString rest = MakeLString(10);
    EXPECT_EQ(SplitFileName(text, ".db", parts, 10, rest), c.result);
    EXPECT_EQ(parts.drive.text, c.drive);
    EXPECT_EQ(parts.directory.text, c.directory);
    EXPECT_EQ(parts.baseName.text, c.baseName);
    EXPECT_EQ(parts.extension.text, c.extension);
    EXPECT_EQ(rest.text, c.rest);
  }
}

TEST(SplitFileName, TrimsTheCallersBufferAndHonoursRestMax) {
  LString text = MakeLString(20, "  out.rec  ");
  FileNameParts parts;
  LString rest = MakeLString(1);
  EXPECT_TRUE(SplitFileName(text, ".rec", parts, 1, rest));
  // The text is an in-out argument: a caller that still needs the blanks must copy it first.
  EXPECT_EQ(text.text, "out.rec");

  // True does not mean that all the text was used. Here "xyz" is left over, cut to "x" by the
  // limit of 1, and the caller has to judge it.
  StrAssign(text, "out xyz");
  EXPECT_TRUE(SplitFileName(text, ".rec", parts, 1, rest));
  EXPECT_EQ(rest.text, "x");
}

class FilePromptTest : public ConsoleTest {
 protected:
  // Types `typed` into an empty field, then Enter; on rejection Esc ends the
  // prompt. Returns the prompt's result.
  bool Prompt(const std::string& typed, LString& name, std::string_view ext = ".db") {
    PushText(typed);
    // The spare Esc tells the outcomes apart: an accepted name leaves it in the queue, a rejected
    // one uses it up.
    PushKeys({kKeyEnter, kKeyEsc});
    return PromptFileName(19, 58, "Type a name", ext, name.capacity, name);
  }
};

TEST_F(FilePromptTest, AcceptedNamesAreRebuilt) {
  const struct {
    const char* typed;
    const char* accepted;
  } cases[] = {
      {"budget", "budget.db"},
      {"  Budget.DB  ", "Budget.DB"},
      {"c:\\data\\sub\\x", "c:\\data\\sub\\x.db"},
      {"..\\x.dat", "..\\x.dat"},
      {"\\x", "\\x.db"},
      {"x.", "x."},
      {"LPT1:", "LPT1:"},
      {"verylongname.dbase", "verylong.dba"},
      {"c:\\verylongdir\\x", "c:\\verylong\\x.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    // The round before left its Esc unread. Without a new start the next prompt would read that
    // Esc first.
    ResetScreen();
    UseScriptedKeys();
    LString name = MakeLString(64);
    EXPECT_TRUE(Prompt(c.typed, name));
    EXPECT_EQ(name.text, c.accepted);
    // "verylongname.dbase" shrinks from 18 characters to 12, so the blank fill also checks that
    // the end of the typed text was wiped.
    std::string shown = std::string(c.accepted).substr(0, kFileFieldWidth);
    shown.resize(kFileFieldWidth, ' ');
    EXPECT_EQ(Cols(19, 58, kFileFieldWidth), shown);
    EXPECT_EQ(AttrAt(19, 58), kAttrNormal);
    // The Enter key was taken; Esc is still waiting.
    EXPECT_EQ(PendingScriptedKeys(), 1u);
  }
}

TEST_F(FilePromptTest, RejectedNamesStayForCorrection) {
  // Two grounds for rejection: no base name, as in "*.db" or "c:", and text left over, as in
  // "a+b.db" or "a.b.c", for which SplitFileName itself returns true.
  const char* rejected[] = {"my file.db", "a+b.db", "*.db", "c:", ".db", "", "   ", "a.b.c"};
  for (const char* typed : rejected) {
    SCOPED_TRACE(typed);
    ResetScreen();
    UseScriptedKeys();
    LString name = MakeLString(64);
    EXPECT_FALSE(Prompt(typed, name));
    // The message is still on the screen after the Esc that ended the prompt.
    EXPECT_NE(RowText(23).find(kInvalidFileNamePrompt), std::string::npos);
    LString trimmed = MakeLString(64, typed);
    TrimLeading(trimmed);
    TrimTrailing(trimmed);
    EXPECT_EQ(name.text, trimmed.text);
  }
}

TEST_F(FilePromptTest, CorrectedNameIsAcceptedAfterRejection) {
  LString name = MakeLString(64);
  PushText("a+b");
  // Backspace twice leaves "a", which is then accepted.
  PushKeys({kKeyEnter, kKeyEnd, kKeyBackspace, kKeyBackspace, kKeyEnter});
  EXPECT_TRUE(PromptFileName(19, 58, "Type a name", ".db", 64, name));
  EXPECT_EQ(name.text, "a.db");
}

// At a 20-character prompt the rebuilt name must fit in 20 characters.
TEST_F(FilePromptTest, RebuiltNameMustFitTheCapacity) {
  LString fits = MakeLString(20);
  EXPECT_TRUE(Prompt("\\abcdefgh\\abcdefgh", fits, ".r"));  // 20 with ".r"
  EXPECT_EQ(fits.text, "\\abcdefgh\\abcdefgh.r");

  ResetScreen();
  UseScriptedKeys();
  LString tooLong = MakeLString(20);
  EXPECT_FALSE(Prompt("\\abcdefgh\\abcdefgh", tooLong, ".rec"));  // 22 with ".rec"
  // The 18 typed characters would fit; the four of ".rec" make it too long. What stays is the
  // typed name, without the extension.
  EXPECT_EQ(tooLong.text, "\\abcdefgh\\abcdefgh");
  EXPECT_NE(RowText(23).find(kInvalidFileNamePrompt), std::string::npos);
}

TEST_F(FilePromptTest, MenuOneIsShownWhileTyping) {
  LString name = MakeLString(64, "x");
  // Esc gives false although "x" would be a valid name, and leaves it as it was, with no extension
  // added.
  PushKeys({kKeyEsc});
  EXPECT_FALSE(PromptFileName(19, 58, "Type a name", ".db", 64, name));
  EXPECT_EQ(Cols(24, 0, 14), "  _ Show files");
  EXPECT_EQ(name.text, "x");
}

}  // namespace
