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

}  // namespace
