// The file picker: list texts and their order, the set-up from the typed
// name, the Drive and Extension entries and the names it hands back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "files/file_prompt.h"
#include "files/picker_fixture.h"
#include "files/picker_internal.h"
#include "storage/file_pointers.h"

namespace {

constexpr KeyCode kKeyF3 = 317;
const std::string kSelectFile = "To select a file, press \x11\xC4\xC4\xD9.  To cancel, press Esc.";
const std::string kInvalidDrive = "This is not a valid drive.  Type a new drive name, then press \x11\xC4\xC4\xD9.";

// A scratch list opened the way the picker opens it, for FillList and the
// data source on their own.
struct Scratch {
  Scratch() {
    Picker().listFile = AllocFilePointer();
    Picker().listGroup = AllocFilePointer();
    EXPECT_TRUE(DbCreate(Picker().listFile, "nul:"));
  }
  ~Scratch() {
    CloseFilePointer(Picker().listFile);
    CloseFilePointer(Picker().listGroup);
  }
};

std::vector<std::string> Walk(bool forward) {
  LString key = MakeLString(kListKeyCapacity);
  LString text = MakeLString(kListTextCapacity);
  std::vector<std::string> out;
  PickerListSource(forward ? ListOp::First : ListOp::Last, key, text);
  while (PickerListSource(forward ? ListOp::Next : ListOp::Previous, key, text)) out.push_back(text.text);
  return out;
}

TEST(PickerTexts, ListTextsAndDisplayForms) {
  const struct {
    const char* name;
    const char* ext;
    bool directory;
    const char* text;
    const char* shown;
  } cases[] = {
      {"BUDGET  ", "DB ", false, "BUDGET   .DB ", "budget   .db "},
      {"README  ", "   ", false, "README   .   ", "readme   .   "},
      {"DATA    ", "   ", true, "DATA         ", "data         "},
      {"OLD     ", "DIR", true, "OLD      .DIR", "old      .dir"},
      {"..      ", "   ", true, "<parent>     ", "<parent>     "},
      {".       ", "   ", true, "<<root>      ", "<root>      "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = ListTextFor(c.name, c.ext, c.directory);
    EXPECT_EQ(text, c.text);
    EXPECT_EQ(text.size(), kListTextLength);
    EXPECT_EQ(DisplayFormOf(text), c.shown);
  }
}

TEST_F(PickerTest, FileListIsSortedAndWalksBothWays) {
  for (const char* n : {"B.DB", "A.DB", "AB.DB", "D.DB", "X.TXT"}) File(std::string("work/") + n);
  Dir("work/ARCH.DB");
  Scratch scratch;
  EXPECT_TRUE(FillList("c:*.db", 0));
  const std::vector<std::string> sorted = {"a        .db ", "ab       .db ", "b        .db ",
                                           "d        .db "};
  EXPECT_EQ(Walk(true), sorted);
  EXPECT_EQ(Walk(false), std::vector<std::string>(sorted.rbegin(), sorted.rend()));
  EXPECT_FALSE(FillList("c:*.xyz", 0));
  EXPECT_TRUE(Walk(true).empty());
}

TEST_F(PickerTest, LetterSearchAndFind) {
  for (const char* n : {"A.DB", "AB.DB", "B.DB", "D.DB"}) File(std::string("work/") + n);
  Scratch scratch;
  ASSERT_TRUE(FillList("c:*.db", 0));
  auto keyOf = [](const char* base) {
    return std::string(1, '\x0D') + ListTextFor(base, "DB", false);
  };
  const struct {
    const char* from;  // base name of the cursor's entry
    char letter;
    const char* shown;
  } cases[] = {
      {"A", 'A', "ab       .db "},   // the next entry begins with A
      {"AB", 'A', "a        .db "},  // it does not: the first A
      {"A", 'C', "d        .db "},   // none: the first after C
      {"A", 'Z', "d        .db "},   // beyond the last: the last
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + c.letter);
    LString key = MakeLString(kListKeyCapacity, keyOf(c.from));
    LString text = MakeLString(kListTextCapacity, std::string(1, c.letter));
    EXPECT_TRUE(PickerListSource(ListOp::Letter, key, text));
    EXPECT_EQ(text.text, c.shown);
    LString found = MakeLString(kListTextCapacity);
    EXPECT_TRUE(PickerListSource(ListOp::Find, key, found));
    EXPECT_EQ(found.text, c.shown);
  }
  LString missing = MakeLString(kListKeyCapacity, keyOf("C"));
  LString text = MakeLString(kListTextCapacity);
  EXPECT_FALSE(PickerListSource(ListOp::Find, missing, text));
}

TEST_F(PickerTest, DirectoryListOrder) {
  Dir("work/sub/DATA");
  Dir("work/sub/OLD.DIR");
  Dir("work/sub/1ST");
  File("work/sub/X.DB");
  ASSERT_TRUE(ChangeDirectory("sub"));
  Scratch scratch;
  EXPECT_TRUE(FillList("c:*.*", kAttrDirectory));
  EXPECT_EQ(Walk(true), (std::vector<std::string>{"1st          ", "<root>      ", "<parent>     ",
                                                   "data         ", "old      .dir"}));
  // The root directory has neither "<parent>" nor "<root>".
  ASSERT_TRUE(ChangeDirectory("c:\\"));
  FillList("c:*.*", kAttrDirectory);
  for (const std::string& t : Walk(true)) EXPECT_NE(t[0], '<') << t;
}

TEST_F(PickerTest, ListingScreenAndClosing) {
  for (const char* n : {"B.DB", "A.DB", "AB.DB"}) File(std::string("work/") + n);
  LString name = MakeLString(64);
  PushKeys({kKeyEnter, kKeyF1, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 1u);
  const ScreenShot& s = shots[0];
  EXPECT_EQ(s.helpPage, kHelpFileList);
  EXPECT_EQ(s.cols(12, 12, 21), "\xFE a        .db       ");
  EXPECT_EQ(s.cols(13, 12, 21), "_ ab       .db       ");
  EXPECT_EQ(s.cols(14, 12, 21), "_ b        .db       ");
  EXPECT_EQ(s.cols(15, 12, 21), std::string(21, ' '));
  EXPECT_EQ(s.cols(7, 16, 10), "Drive:  c:");
  EXPECT_EQ(s.cols(8, 12, 15), "Extension: .db ");
  EXPECT_NE(s.row(23).find(kSelectFile), std::string::npos);
  EXPECT_EQ(s.cols(24, 0, 30), "  _ Drive  _ Extension  _ Path");
  // Picker box, separator and path box.
  EXPECT_EQ(s.cols(5, 5, 30), "\xC9" + std::string(28, '\xCD') + "\xBB");
  EXPECT_EQ(s.cols(10, 5, 30), "\xBA  " + std::string(24, '\xC4') + "  \xBA");
  EXPECT_EQ(s.cols(22, 5, 30), "\xC8" + std::string(28, '\xCD') + "\xBC");
  const std::string path = DosPath("work");
  const int right = std::max(34, 16 + static_cast<int>(path.size()));
  EXPECT_EQ(s.cols(3, 5, right - 5 + 1),
            "\xBA  Path: " + path + std::string(static_cast<std::size_t>(right - 14 - static_cast<int>(path.size())), ' ') + "\xBA");
  EXPECT_EQ(s.cols(2, right, 1), "\xBB");

  // Everything it covered is back, and so are its file pointers.
  for (int r = 2; r <= 22; ++r) EXPECT_EQ(Cols(r, 5, 75), std::string(75, ' ')) << r;
  EXPECT_TRUE(PoolAllFree());
  EXPECT_EQ(HelpContext(), 0);
  EXPECT_EQ(name.text, "");
}

TEST_F(PickerTest, OtherKeysBeepAndTheListGoesOn) {
  for (const char* n : {"A.DB", "AB.DB", "B.DB"}) File(std::string("work/") + n);
  LString name = MakeLString(64);
  PushKeys({kKeyEnter, kKeyDown, kKeyF3, kKeyEnter});
  EXPECT_TRUE(OpenFilePicker(".db", 64, name));
  EXPECT_EQ(name.text, "ab.db");
  EXPECT_EQ(Screen().beeps, 1);
}

TEST_F(PickerTest, ResultNamesWithTypedAndChosenDrives) {
  File("floppy/BUDGET.DB");
  File("work/OTHER.DB");
  // A typed drive stays in front of the chosen name.
  LString typed = MakeLString(64, "a:x");
  PushKeys({kKeyEnter, kKeyEnter});
  EXPECT_TRUE(OpenFilePicker(".db", 64, typed));
  EXPECT_EQ(typed.text, "a:budget.db");
  EXPECT_EQ(GetCurrentDrive(), 'c');

  // A drive chosen in the Drive entry becomes current: no drive in front.
  UseScriptedKeys();
  LString chosen = MakeLString(64);
  PushKeys({kKeyEnter, kKeyF2, kKeyEnter});  // Show files, menu, Drive
  PushText("a");
  PushKeys({kKeyEnter, kKeyEnter});
  EXPECT_TRUE(OpenFilePicker(".db", 64, chosen));
  EXPECT_EQ(chosen.text, "budget.db");
  EXPECT_EQ(GetCurrentDrive(), 'a');
}

TEST_F(PickerTest, TypedNameIsLoweredAndUnblanked) {
  File("work/ZZ.DB");
  LString name = MakeLString(64, "My Budget.DB");
  PushKeys({kKeyEnter, kKeyF1, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".rec", 64, name));
  EXPECT_EQ(name.text, "mybudget.db");
  ASSERT_EQ(shots.size(), 1u);
  // The extension is shown as taken from the name, and lowered for the search.
  EXPECT_EQ(shots[0].cols(8, 24, 3), "DB ");
  EXPECT_EQ(std::filesystem::current_path(), root_ / "work");
}

TEST_F(PickerTest, ExtensionFromTheTypedNameOrTheDefault) {
  File("work/OUT.REC");
  File("work/SUB/IN.DB");
  const struct {
    const char* typed;
    const char* ext;
  } cases[] = {{"x.rec", "rec"}, {"x", "rec"}, {"c:\\nowhere\\x", "db "}, {"sub\\x", "db "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    UseScriptedKeys();
    shots.clear();
    LString name = MakeLString(20, c.typed);
    PushKeys({kKeyEnter, kKeyF1, kKeyEsc});
    EXPECT_FALSE(OpenFilePicker(".rec", 20, name));
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].cols(8, 24, 3), c.ext);
  }
}

// The picker looks into the directory of a typed name and leaves it again;
// a file chosen there keeps that directory in its name.
TEST_F(PickerTest, DirectoryOfTheTypedNameIsEnteredAndLeft) {
  File("work/data/Y.DB");
  File("work/TOP.DB");
  const std::string absolute = "c:" + DosPath("work/data") + "\\";
  std::string lowered = absolute;
  for (char& ch : lowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const struct {
    std::string typed;
    std::string chosen;
  } cases[] = {{"data\\x.db", "data\\y.db"}, {absolute + "X.DB", lowered + "y.db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    UseScriptedKeys();
    shots.clear();
    LString name = MakeLString(64, c.typed);
    PushKeys({kKeyEnter, kKeyF1, kKeyEsc});
    EXPECT_FALSE(OpenFilePicker(".db", 64, name));
    ASSERT_EQ(shots.size(), 1u);
    EXPECT_EQ(shots[0].cols(3, 14, DosPath("work/data").size()), DosPath("work/data"));
    EXPECT_EQ(shots[0].cols(12, 14, 13), "y        .db ");
    EXPECT_EQ(std::filesystem::current_path(), root_ / "work");
    std::string typedLowered = c.typed;
    for (char& ch : typedLowered) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(name.text, typedLowered);

    PushKeys({kKeyEnter, kKeyEnter});
    EXPECT_TRUE(OpenFilePicker(".db", 64, name));
    EXPECT_EQ(name.text, c.chosen);
    EXPECT_EQ(std::filesystem::current_path(), root_ / "work");
  }
}

TEST_F(PickerTest, InvalidDriveOpensTheDriveEntry) {
  File("work/BUDGET.DB");
  LString name = MakeLString(64, "q:x");
  // Show files; the Drive entry opens at once; Esc falls back to drive c.
  PushKeys({kKeyEnter, kKeyF1, kKeyEsc, kKeyEnter});
  EXPECT_TRUE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_NE(shots[0].row(24).find(kInvalidDrive), std::string::npos);
  EXPECT_EQ(name.text, "c:budget.db");  // the typed name carried a drive
}

// The current directory was removed: no drive can be listed, and Esc in the
// Drive entry closes the picker instead of asking again.
TEST_F(PickerTest, EscLeavesWhenNoDriveCanBeListed) {
  Dir("work/gone");
  std::filesystem::current_path(root_ / "work" / "gone");
  std::filesystem::remove(root_ / "work" / "gone");
  LString name = MakeLString(64, "x.db");
  // Enter on the current drive asks again; Esc then closes the picker.
  PushKeys({kKeyEnter, kKeyF1, kKeyEnter, kKeyF1, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 2u);
  for (const ScreenShot& s : shots) EXPECT_NE(s.row(24).find(kInvalidDrive), std::string::npos);
  EXPECT_EQ(name.text, "x.db");
  EXPECT_TRUE(PoolAllFree());
}

TEST_F(PickerTest, EmptyExtensionListsFilesWithoutOne) {
  File("work/README");
  File("work/X.DB");
  LString name = MakeLString(64);
  // Show files, menu, Extension; Ctrl+Del empties the field.
  PushKeys({kKeyEnter, kKeyF2, 'e', kKeyEnter, kKeyCtrlDel, kKeyEnter, kKeyF1, kKeyEnter});
  EXPECT_TRUE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].cols(12, 14, 13), "readme   .   ");
  EXPECT_EQ(shots[0].cols(13, 14, 13), std::string(13, ' '));
  EXPECT_EQ(name.text, "readme.");
}

TEST_F(PickerTest, NoFilesFound) {
  LString name = MakeLString(64);
  PushKeys({kKeyEnter, kKeyF1, kKeyEnter, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_NE(shots[0].row(23).find("No files were found on this drive with this extension.  To cancel, press Esc."),
            std::string::npos);
  EXPECT_EQ(Screen().beeps, 1);  // Enter in an empty list
}

// F2 in the file name prompt opens the picker.
TEST_F(PickerTest, PromptHandsF2ToThePicker) {
  File("work/A.DB");
  LString name = MakeLString(64);
  PushText("My A.DB");
  // F2, Show files, Esc in the list; then Esc at the prompt.
  PushKeys({kKeyF2, kKeyEnter, kKeyEsc, kKeyF1, kKeyEsc});
  EXPECT_FALSE(PromptFileName(19, 58, "Type a name", ".db", 64, name));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_NE(shots[0].row(23).find("Type a name"), std::string::npos);
  EXPECT_EQ(shots[0].cols(19, 58, 14), "mya.db" + std::string(8, '\xFA'));
  EXPECT_EQ(name.text, "mya.db");

  UseScriptedKeys();
  PushKeys({kKeyF2, kKeyEnter, kKeyEnter});
  EXPECT_TRUE(PromptFileName(19, 58, "Type a name", ".db", 64, name));
  EXPECT_EQ(name.text, "a.db");
  EXPECT_EQ(Cols(19, 58, 14), "a.db          ");
}

}  // namespace
