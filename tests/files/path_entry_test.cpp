// The Path entry of the file picker and directory browsing.
#include <gtest/gtest.h>

#include <string>

#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "files/picker_fixture.h"
#include "files/picker_internal.h"

namespace {

namespace fs = std::filesystem;

const std::string kNotFound = "This path was not found.  Type another or press Esc to cancel.";
const std::string kTypePath =
    "Type a directory path name, then press \x11\xC4\xC4\xD9.  To cancel, press Esc.";
const std::string kSelectDirectory = "To select a directory, press \x11\xC4\xC4\xD9.  To cancel, press Esc.";

// Show files, the F2 menu, Path.
void OpenPathEntry() { PushKeys({kKeyEnter, kKeyF2, 'p', kKeyEnter}); }
// In the path field: F2 and "Show directories".
void Browse() { PushKeys({kKeyF2, kKeyEnter}); }

std::string ListRow(const ScreenShot& s, int i) { return s.cols(12 + i, 14, 13); }

TEST_F(PickerTest, BrowsingParentAndRoot) {
  Dir("work/data/sub");
  Dir("work/data/other");
  ASSERT_TRUE(ChangeDirectory("data\\sub"));
  LString name = MakeLString(64);
  OpenPathEntry();
  Browse();
  PushKeys({kKeyF1, kKeyDown, kKeyEnter});  // "<parent>"
  PushKeys({kKeyF1, kKeyEnter});            // "<root>"
  PushKeys({kKeyF1, kKeyEsc, kKeyEsc, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 3u);

  const ScreenShot& sub = shots[0];
  EXPECT_EQ(sub.helpPage, kHelpDirectoryList);
  EXPECT_NE(sub.row(24).find(kSelectDirectory), std::string::npos);
  EXPECT_EQ(ListRow(sub, 0), "<root>       ");
  EXPECT_EQ(ListRow(sub, 1), "<parent>     ");
  EXPECT_EQ(ListRow(sub, 2), std::string(13, ' '));

  const ScreenShot& data = shots[1];
  const std::string dataPath = DosPath("work/data");
  EXPECT_EQ(data.cols(3, 14, dataPath.size() + 1), dataPath + " ");
  EXPECT_EQ(ListRow(data, 2), "other        ");
  EXPECT_EQ(ListRow(data, 3), "sub          ");

  const ScreenShot& root = shots[2];
  EXPECT_EQ(root.cols(3, 8, 8), "Path: \\ ");
  EXPECT_NE(ListRow(root, 0)[0], '<');  // the root has neither entry

  // A directory chosen here stays current.
  EXPECT_EQ(fs::current_path(), fs::path("/"));
}

TEST_F(PickerTest, PathNotFoundThenBrowsingStartsFromTheShownPath) {
  Dir("work/data");
  LString name = MakeLString(64);
  OpenPathEntry();
  PushKeys({kKeyCtrlDel});
  PushText("\\nowhere");
  PushKeys({kKeyEnter, kKeyF1});
  Browse();
  PushKeys({kKeyF1, kKeyEsc, kKeyF1, kKeyEsc, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 3u);

  const ScreenShot& rejected = shots[0];
  EXPECT_NE(rejected.row(23).find(kNotFound), std::string::npos);
  EXPECT_EQ(rejected.cols(3, 14, 9), "\\nowhere\xFA");  // the typed text stays
  EXPECT_EQ(rejected.cols(2, 77, 2), "\xCD\xBB");       // the lengthened box
  EXPECT_EQ(rejected.cols(3, 76, 3), "\xFA \xBA");
  EXPECT_EQ(rejected.cols(4, 77, 2), "\xCD\xBC");

  const ScreenShot& listed = shots[1];
  const std::string work = DosPath("work");
  EXPECT_EQ(listed.cols(3, 14, work.size() + 1), work + " ");
  EXPECT_EQ(ListRow(listed, 2), "data         ");

  // After browsing the field is offered again with the usual prompt.
  EXPECT_NE(shots[2].row(23).find(kTypePath), std::string::npos);
  EXPECT_EQ(fs::current_path(), root_ / "work");
}

// An empty path is the root; a change made in the Path entry is not undone
// on closing, even when the picker had entered the typed name's directory.
TEST_F(PickerTest, EmptyPathMakesTheRootCurrent) {
  Dir("work/data");
  LString name = MakeLString(64, "data\\x.db");
  OpenPathEntry();
  PushKeys({kKeyCtrlDel, kKeyEnter, kKeyF1, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0].cols(3, 8, 8), "Path: \\ ");
  EXPECT_EQ(fs::current_path(), fs::path("/"));
}

TEST_F(PickerTest, EscInThePathFieldKeepsTheDirectory) {
  LString name = MakeLString(64);
  OpenPathEntry();
  PushKeys({kKeyCtrlDel});
  PushText("\\");
  PushKeys({kKeyEsc, kKeyF1, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 1u);
  const std::string work = DosPath("work");
  EXPECT_EQ(shots[0].cols(3, 14, work.size()), work);
  EXPECT_EQ(fs::current_path(), root_ / "work");
}

// The list shows the current directory, so a directory chosen in it is
// taken from there even when the field held an unconfirmed edit.
TEST_F(PickerTest, BrowsingAppliesTheChoiceToTheListedDirectory) {
  Dir("work/data");
  Dir("other/data");
  LString name = MakeLString(64);
  OpenPathEntry();
  PushKeys({kKeyCtrlDel});
  PushText(DosPath("other"));
  Browse();
  PushKeys({kKeyDown, kKeyDown, kKeyEnter, kKeyEsc, kKeyEsc, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  EXPECT_EQ(fs::current_path(), root_ / "work" / "data");
}

// A directory string longer than the 63-character field: shown by its end
// behind the mark, whole components where a "\" falls in the part shown.
TEST_F(PickerTest, ShownPathOfLongDirectories) {
  const std::string a(40, 'a'), b(30, 'b'), c(70, 'c'), e(50, 'e');
  struct Case {
    std::string directory, shown;
  } cases[] = {
      {"\\", "\\"},
      {"\\" + std::string(62, 'x'), "\\" + std::string(62, 'x')},
      {"\\" + a + "\\" + b, "\xAE\\" + b},                     // components within 40
      {"\\" + a + "\\" + b + "\\d", "\xAE\\" + b + "\\d"},
      {"\\" + a + "\\x\\" + b, "\xAE\\x\\" + b},
      {"\\" + a + "\\" + e, "\xAE\\" + e},                     // the last one, longer than 40
      {"\\" + c, "\xAE" + c.substr(8)},                        // longer than the field
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.directory);
    const std::string shown = ShownPath(k.directory);
    EXPECT_EQ(shown, k.shown);
    EXPECT_LE(shown.size(), 63u);
    // The mark stands for exactly the hidden head.
    Picker().currentDirectory = k.directory;
    EXPECT_EQ(FullPathOf(shown), k.directory);
    EXPECT_EQ(FullPathOf(shown + "\\sub"), k.directory + "\\sub");
  }
  Picker().currentDirectory = "\\short";
  EXPECT_EQ(FullPathOf("\xAEx"), "\xAEx");  // no hidden head: taken as typed
}

// Started in a folder whose path passes 63 characters: the picker lists it,
// the boxes end on the screen, Enter on the unchanged field keeps it, and an
// edit after the mark goes below it.
TEST_F(PickerTest, DeepFolderListedShortenedAndKept) {
  const fs::path deepRel = fs::path("work") / std::string(30, 'a') / std::string(30, 'b') / std::string(30, 'c');
  File(deepRel / "budget.db");
  Dir(deepRel / "sub");
  fs::current_path(root_ / deepRel);
  const std::string deep = DosPath(deepRel);
  ASSERT_GT(deep.size(), 63u);
  const std::string shown = ShownPath(deep);
  ASSERT_EQ(shown.front(), '\xAE');

  LString name = MakeLString(64);
  PushKeys({kKeyEnter, kKeyF1, kKeyF2, 'p', kKeyEnter, kKeyF1, kKeyEnter});  // Path, Enter unchanged
  PushKeys({kKeyF1, kKeyF2, 'p', kKeyEnter, kKeyEnd});
  PushText("\\sub");
  PushKeys({kKeyEnter, kKeyF1, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 4u);

  const ScreenShot& list = shots[0];
  EXPECT_EQ(list.cols(3, 14, shown.size()), shown);
  const int right = 16 + static_cast<int>(shown.size());
  ASSERT_LE(right, 79);
  EXPECT_EQ(list.cols(2, right, 1), "\xBB");
  EXPECT_EQ(list.cols(3, right, 1), "\xBA");
  EXPECT_EQ(list.cols(4, right, 1), "\xBC");
  EXPECT_EQ(list.cols(12, 14, 13), "budget   .db ");

  const ScreenShot& editing = shots[1];
  EXPECT_EQ(editing.cols(3, 14, shown.size()), shown);
  EXPECT_EQ(editing.cols(2, 77, 3), "\xCD\xBB ");
  EXPECT_EQ(editing.cols(3, 77, 3), " \xBA ");
  EXPECT_EQ(editing.cols(4, 77, 3), "\xCD\xBC ");

  // Enter on the unchanged field: still the same folder, listed again.
  EXPECT_EQ(shots[2].cols(3, 14, shown.size()), shown);
  EXPECT_EQ(shots[2].cols(12, 14, 13), "budget   .db ");
  // The edit after the mark went one level down, and stays there.
  const std::string below = ShownPath(deep + "\\sub");
  EXPECT_EQ(shots[3].cols(3, 14, below.size() + 1), below + " ");
  EXPECT_EQ(fs::current_path(), root_ / deepRel / "sub");
}

// A 63-character path reaches column 79 with the path box; the edit box
// ends at column 78 and gives column 79 back.
TEST_F(PickerTest, EditBoxLeavesNothingAtColumn79) {
  std::string prefix = DosPath("work");
  ASSERT_LT(prefix.size(), 60u);
  const fs::path rel = fs::path("work") / std::string(63 - prefix.size() - 1, 'p');
  Dir(rel);
  fs::current_path(root_ / rel);
  ASSERT_EQ(DosPath(rel).size(), 63u);
  LString name = MakeLString(64);
  PushKeys({kKeyEnter, kKeyF1, kKeyF2, 'p', kKeyEnter, kKeyF1, kKeyEsc, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].cols(3, 14, 63), DosPath(rel));
  EXPECT_EQ(shots[0].cols(3, 79, 1), "\xBA");
  for (int row = 2; row <= 4; ++row) EXPECT_EQ(shots[1].cols(row, 79, 1), " ") << row;
  EXPECT_EQ(shots[1].cols(3, 14, 63), DosPath(rel));
}

// Browsing goes below and back above a folder deeper than the field.
TEST_F(PickerTest, BrowsingInAndOutOfADeepFolder) {
  const fs::path deepRel = fs::path("work") / std::string(40, 'd') / std::string(40, 'e');
  Dir(deepRel / "inner");
  fs::current_path(root_ / deepRel);
  LString name = MakeLString(64);
  OpenPathEntry();
  Browse();
  PushKeys({kKeyDown, kKeyDown, kKeyEnter, kKeyF1});  // "inner"
  PushKeys({kKeyDown, kKeyEnter, kKeyF1});            // "<parent>"
  PushKeys({kKeyEsc, kKeyEsc, kKeyEsc});
  EXPECT_FALSE(OpenFilePicker(".db", 64, name));
  ASSERT_EQ(shots.size(), 2u);
  const std::string inner = ShownPath(DosPath(deepRel / "inner"));
  EXPECT_EQ(shots[0].cols(3, 14, inner.size()), inner);
  EXPECT_EQ(ListRow(shots[0], 1), "<parent>     ");
  EXPECT_EQ(ListRow(shots[1], 2), "inner        ");
  EXPECT_EQ(fs::current_path(), root_ / deepRel);
}

}  // namespace
