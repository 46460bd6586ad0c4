// The list navigator over a list held in memory, and printing a list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/session.h"
#include "common/tempdir.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "files/list_navigator.h"
#include "base/errors.h"

namespace fs = std::filesystem;

namespace {

// The list the test source serves: sorted texts, each its own key. The key
// "" stands before the first item and "\xFF" after the last.
struct TestList {
  // Has to be in ascending byte order, because Source looks up neighbours by binary search.
  std::vector<std::string> items;
  // Counts the letter searches, so that a test can show that none was made.
  int letterCalls = 0;
  // The letter as the source received it, after the navigator turned it into a capital.
  std::string lastLetter;
} list;

// A key the navigator does not act on but hands back, used to leave the list in the middle of a
// test and resume it later.
constexpr KeyCode kKeyF3 = 317;

const std::string kBeforeFirst;
// std::string compares bytes as unsigned, so this key sorts behind the items used here, and
// Previous from it reaches the last item without a special case.
const std::string kAfterLast = "\xFF";

// The key is the position in the list: each successful step moves it to the item given. The text
// brings the letter in for a search and takes the item's text out. True means that an item was
// given.
bool Source(ListOp op, LString& key, LString& text) {
  const auto& items = list.items;
  std::string k = key.text;
  // The letter is copied before the text is cleared below, since both use the same argument.
  // Clearing it means that a false return leaves no old text behind.
  const std::string letter(text.view());
  auto set = [&](const std::string& to) { StrAssign(key, to); };
  auto give = [&](std::size_t i) {
    set(items[i]);
    StrAssign(text, items[i]);
    return true;
  };
  StrAssign(text, "");
  switch (op) {
    // First and Last give no item: they set the key outside the list and return false, and the
    // following Next or Previous fetches the item at that end.
    case ListOp::First:
      set(kBeforeFirst);
      return false;
    case ListOp::Last:
      set(kAfterLast);
      return false;
    case ListOp::Previous: {
      // The item before the first one not less than the key, so the key need not be in the list.
      // From "ITEM03" the search stops at index 2 and index 1, "ITEM02", is given.
      auto it = std::lower_bound(items.begin(), items.end(), k);
      if (it == items.begin()) {
        set(kBeforeFirst);
        return false;
      }
      return give(static_cast<std::size_t>(it - items.begin() - 1));
    }
    case ListOp::Next: {
      // The first item greater than the key, which again works for a key that is not in the list.
      // At the end the key moves behind the last item, so that Previous can come back to it.
      auto it = std::upper_bound(items.begin(), items.end(), k);
      if (k == kAfterLast || it == items.end()) {
        set(kAfterLast);
        return false;
      }
      return give(static_cast<std::size_t>(it - items.begin()));
    }
    case ListOp::Find: {
      auto it = std::find(items.begin(), items.end(), k);
      // A key that is not found stays unchanged, unlike at the two ends of the list.
      if (it == items.end()) return false;
      return give(static_cast<std::size_t>(it - items.begin()));
    }
    case ListOp::Letter: {
      // The entry after the key when it begins with the letter, else the
      // first entry at or after the letter, else the last entry.
      ++list.letterCalls;
      list.lastLetter = letter;
      // Starting behind the key makes a repeated letter walk on: with B, "BETA" leads to "BRAVO".
      // From there the next item is "CHARLIE", so the search below starts over and finds "BETA"
      // again.
      auto next = std::upper_bound(items.begin(), items.end(), k);
      if (next != items.end() && !next->empty() && next->front() == letter.front())
        return give(static_cast<std::size_t>(next - items.begin()));
      auto at = std::lower_bound(items.begin(), items.end(), letter);
      // Needs at least one item. The test of the empty list checks that the navigator asks for no
      // letter there.
      if (at == items.end()) return give(items.size() - 1);
      return give(static_cast<std::size_t>(at - items.begin()));
    }
  }
  return false;
}

// "ITEM01" ... in order.
std::vector<std::string> Numbered(int n) {
  std::vector<std::string> v;
  for (int i = 1; i <= n; ++i) {
    std::ostringstream s;
    // The leading zero keeps byte order equal to number order up to 99; without it "ITEM10" would
    // sort before "ITEM2".
    s << "ITEM" << (i < 10 ? "0" : "") << i;
    v.push_back(s.str());
  }
  return v;
}

// The file picker's window: nine rows 12-20, marks at column 12, texts at
// 14-32 (19 columns).
constexpr int kTop = 12;
constexpr int kBottom = 20;
constexpr int kLeft = 12;
constexpr int kRight = 32;
// The 21 columns from 12 to 32, less the mark and the blank behind it: 19.
constexpr int kWidth = kRight - kLeft - 1;

class NavListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qbx_test::ResetConsoleState();
    ResetNavigator();
    // The list is shared by all tests in this file, so the items and counters of the test before
    // have to go.
    list = TestList{};
    // The last two values are the last used row and the cursor row as they stand for an empty
    // list.
    window = ListWindow{kTop, kBottom, kLeft, kRight, kTop - 1, kTop};
    // One key for each window row, nine in all; the navigator fills them as it draws.
    keys.assign(kBottom - kTop + 1, MakeLString(kListKeyCapacity));
  }

  // The keys go behind those already queued, so a test can push its own first. The last one has to
  // be a key that ends the call. With kResume the navigator goes on from the window and keys that
  // the call before left here.
  KeyCode Run(std::initializer_list<KeyCode> k, int mode = kStartAtFirst) {
    PushKeys(k);
    return NavigateList(mode, window, keys, &Source);
  }

  std::string TopItem() { return keys[0].text; }
  // The key of a row is at its distance from the top: with the cursor on row 14 it is keys[2].
  std::string CursorItem() { return keys[static_cast<std::size_t>(window.cursorRow - kTop)].text; }
  std::string RowItemText(int row) { return RowText(row).substr(kLeft + 2, kWidth); }

  ListWindow window;
  std::vector<LString> keys;
};

TEST_F(NavListTest, ListAsLongAsTheWindowHasNoPageBelow) {
  list.items = Numbered(9);
  // End already reaches the ninth item, so the two Down keys must neither scroll nor leave the
  // last row.
  EXPECT_EQ(Run({kKeyEnd, kKeyDown, kKeyDown, kKeyEsc}), kKeyEsc);
  EXPECT_FALSE(Navigator().moreBelow);
  EXPECT_FALSE(Navigator().moreAbove);
  EXPECT_EQ(window.lastRow, kBottom);
  EXPECT_EQ(window.cursorRow, kBottom);
  EXPECT_EQ(TopItem(), "ITEM01");
  EXPECT_EQ(CursorItem(), "ITEM09");
}

TEST_F(NavListTest, RowsShowMarksTextsAndAttributes) {
  list.items = {"ALPHA", "B NAME LONGER THAN THE WINDOW", "CHARLIE"};
  Run({kKeyDown, kKeyEsc});
  // Cursor row: the square mark and the text in attribute 11.
  EXPECT_EQ(RowText(kTop + 1).substr(kLeft, 2 + kWidth), "\xFE B NAME LONGER THAN ");
  EXPECT_EQ(AttrAt(kTop + 1, kLeft), kAttrField);
  EXPECT_EQ(AttrAt(kTop + 1, kRight), kAttrField);
  // Other item rows: "_", attribute 3, the text blank-padded to the width.
  EXPECT_EQ(RowText(kTop).substr(kLeft, 2 + kWidth), "_ " + std::string("ALPHA").append(kWidth - 5, ' '));
  EXPECT_EQ(AttrAt(kTop, kLeft + 2), kAttrNormal);
  // A row without an item: blanks.
  EXPECT_EQ(RowText(kTop + 3).substr(kLeft, 2 + kWidth), std::string(2 + kWidth, ' '));
  // Nothing outside the window's columns.
  EXPECT_EQ(RowText(kTop).substr(kRight + 1), std::string(kCols - kRight - 1, ' '));
}

// The page marks are visible while the navigator waits for a key (F1 looks
// at them through the help hook) and are put back when it returns.
std::string marksSeen;
// Columns 72 to 78 of the top row, where the page marks stand.
void ProbeMarks() { marksSeen = RowText(0).substr(72, 7); }

TEST_F(NavListTest, PageMarksWhileWaitingAndPutBackAfter) {
  SetHelpHook(&ProbeMarks);
  list.items = Numbered(9);
  Run({kKeyF1, kKeyEsc});
  EXPECT_EQ(marksSeen, "       ");
  // A call that starts at the first item reads the list anew, so the items may be exchanged
  // between calls.
  list.items = Numbered(20);
  Run({kKeyF1, kKeyEsc});
  EXPECT_EQ(marksSeen, "  Pg \x19 ");
  // The second page holds ITEM10 to ITEM18 of 20, with items on both sides. In code page 437 the
  // mark changes from the down arrow to the double arrow.
  Run({kKeyPgDn, kKeyF1, kKeyEsc});
  EXPECT_EQ(marksSeen, "  Pg \x12 ");
  // The hook outlives the test, so it has to be taken out or later tests that press F1 would call
  // it.
  SetHelpHook(nullptr);
  // Put back as they were before the call.
  EXPECT_FALSE(Screen().moreAbove);
  EXPECT_FALSE(Screen().moreBelow);
  EXPECT_EQ(RowText(0).substr(72, 7), "       ");
}

struct MoveCase {
  const char* name;
  int items;
  std::vector<KeyCode> keys;
  std::string top;     // item on the top row afterwards
  std::string cursor;  // item under the cursor
  bool moreAbove, moreBelow;
};

// GoogleTest finds this by argument lookup and shows the case's name in a failure instead of its
// raw bytes.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class NavMoveTest : public NavListTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(NavMoveTest, WindowAndCursor) {
  const MoveCase& c = GetParam();
  list.items = Numbered(c.items);
  for (KeyCode k : c.keys) PushKeys({k});
  // This Esc is queued behind the keys of the case. Getting it back shows that each of them was
  // taken as a move and none ended the call early.
  EXPECT_EQ(Run({kKeyEsc}), kKeyEsc);
  EXPECT_EQ(TopItem(), c.top);
  EXPECT_EQ(CursorItem(), c.cursor);
  EXPECT_EQ(Navigator().moreAbove, c.moreAbove);
  EXPECT_EQ(Navigator().moreBelow, c.moreBelow);
}

// With nine rows, the pages of 30 items start at ITEM01, ITEM10 and ITEM19, while Ctrl+End fills
// the window with the last nine, from 30 - 9 + 1 = 22. Of 20 items the third page has just two, so
// a cursor from the ninth row comes up to ITEM20. Ctrl+Down goes to the last row first and turns
// the page when already there; Ctrl+Up mirrors it. Space and Tab move down, Backspace and
// Shift+Tab up: three down, two up and one down end on ITEM03.
INSTANTIATE_TEST_SUITE_P(
    Keys, NavMoveTest,
    ::testing::Values(
        MoveCase{"PgDnShowsTheNextPageCursorStays", 30, {kKeyDown, kKeyDown, kKeyPgDn}, "ITEM10", "ITEM12", true, true},
        MoveCase{"PgUpFromPageTwoShowsTheFirstPage", 30, {kKeyDown, kKeyPgDn, kKeyPgUp}, "ITEM01", "ITEM02", false, true},
        MoveCase{"PgDnToAShorterPageCursorOnLastItem", 20, {kKeyEnd, kKeyPgDn, kKeyPgDn}, "ITEM19", "ITEM20", true, false},
        MoveCase{"CtrlEndShowsTheLastItems", 30, {kKeyCtrlEnd}, "ITEM22", "ITEM30", true, false},
        MoveCase{"CtrlHomeStartsAgain", 30, {kKeyCtrlEnd, kKeyCtrlHome}, "ITEM01", "ITEM01", false, true},
        MoveCase{"DownOnTheLastRowScrollsByOne", 30, {kKeyEnd, kKeyDown, kKeyDown}, "ITEM03", "ITEM11", true, true},
        MoveCase{"UpOnTheTopRowScrollsBack", 30, {kKeyEnd, kKeyDown, kKeyDown, kKeyHome, kKeyUp}, "ITEM02", "ITEM02", true, true},
        MoveCase{"ScrollBackToTheFirstItem", 30, {kKeyEnd, kKeyDown, kKeyHome, kKeyUp, kKeyUp}, "ITEM01", "ITEM01", false, true},
        MoveCase{"SpaceTabBackspaceShiftTab", 30, {' ', kKeyTab, kKeyTab, kKeyBackspace, kKeyShiftTab, ' '}, "ITEM01", "ITEM03", false, true},
        MoveCase{"CtrlDownThenNextPage", 30, {kKeyCtrlDown, kKeyCtrlDown}, "ITEM10", "ITEM18", true, true},
        MoveCase{"CtrlUpThenPreviousPage", 30, {kKeyPgDn, kKeyEnd, kKeyCtrlUp, kKeyCtrlUp}, "ITEM01", "ITEM01", false, true},
        MoveCase{"UpAtTheFirstItemDoesNothing", 30, {kKeyUp, kKeyPgUp, kKeyCtrlHome}, "ITEM01", "ITEM01", false, true},
        MoveCase{"CtrlEndInAShortListGoesToTheLastRow", 5, {kKeyCtrlEnd}, "ITEM01", "ITEM05", false, false},
        MoveCase{"EndInAShortList", 5, {kKeyEnd}, "ITEM01", "ITEM05", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NavListTest, CtrlEndDrawsTheLastNineItems) {
  list.items = Numbered(30);
  Run({kKeyCtrlEnd, kKeyEsc});
  for (int r = 0; r < 9; ++r)
    EXPECT_EQ(RowItemText(kTop + r).substr(0, 6), list.items[static_cast<std::size_t>(21 + r)]);
  EXPECT_EQ(window.cursorRow, kBottom);
  // The cast is needed where char is signed: the mark would be negative there and never equal
  // 0xFE.
  EXPECT_EQ(static_cast<unsigned char>(RowText(kBottom)[kLeft]), 0xFE);
}

TEST_F(NavListTest, ShorterPageLeavesNoMarksOnEmptyRows) {
  list.items = Numbered(20);
  // The third page has two items, so the seven rows below must lose the texts and marks of the
  // full page drawn before.
  Run({kKeyEnd, kKeyPgDn, kKeyPgDn, kKeyEsc});
  EXPECT_EQ(window.cursorRow, kTop + 1);
  for (int row = kTop + 2; row <= kBottom; ++row)
    EXPECT_EQ(RowText(row).substr(kLeft, 2 + kWidth), std::string(2 + kWidth, ' ')) << "row " << row;
}

TEST_F(NavListTest, ResumeKeepsWindowAndCursor) {
  list.items = Numbered(30);
  Run({kKeyPgDn, kKeyDown, kKeyDown, kKeyDown, kKeyF3});
  // Esc is the sole key here, so ITEM10 and ITEM13 can come only from the state that the first
  // call left. A new start would show ITEM01.
  EXPECT_EQ(Run({kKeyEsc}, kResume), kKeyEsc);
  EXPECT_EQ(TopItem(), "ITEM10");
  EXPECT_EQ(CursorItem(), "ITEM13");
  EXPECT_TRUE(Navigator().moreAbove);
}

struct LetterCase {
  const char* name;
  std::vector<KeyCode> keys;
  std::string cursor;
  std::string top;
};

void PrintTo(const LetterCase& c, std::ostream* os) { *os << c.name; }

class NavLetterTest : public NavListTest, public ::testing::WithParamInterface<LetterCase> {};

// Twelve items: the window of nine rows shows ALPHA to GOLF.
const std::vector<std::string> kWords = {"ALPHA", "BETA",  "BRAVO", "CHARLIE", "DELTA",  "ECHO",
                                         "FOX",   "GOLF",  "GONG",  "HOTEL",   "INDIA", "JULIET"};

TEST_P(NavLetterTest, CursorComesTo) {
  const LetterCase& c = GetParam();
  list.items = kWords;
  for (KeyCode k : c.keys) PushKeys({k});
  Run({kKeyEsc});
  EXPECT_EQ(CursorItem(), c.cursor);
  EXPECT_EQ(TopItem(), c.top);
}

// The first nine words, ALPHA to GONG, fit the window. A match among them moves just the cursor,
// as with ECHO; one outside becomes the new top row, as HOTEL does. No word begins with K or Z and
// none sorts behind them, so both searches end on the last item.
INSTANTIATE_TEST_SUITE_P(
    Letters, NavLetterTest,
    ::testing::Values(
        LetterCase{"NextItemBeginsWithTheLetter", {'b'}, "BETA", "ALPHA"},
        LetterCase{"AgainToTheFollowingOne", {'b', 'b'}, "BRAVO", "ALPHA"},
        LetterCase{"WrapsToTheFirstWithTheLetter", {'b', 'b', 'b'}, "BETA", "ALPHA"},
        LetterCase{"NoneWithTheLetterGoesToTheNextAfterIt", {'K'}, "JULIET", "JULIET"},
        LetterCase{"AfterTheLastItemGoesToTheLast", {'z'}, "JULIET", "JULIET"},
        LetterCase{"OutsideTheWindowComesToTheTopRow", {'h'}, "HOTEL", "HOTEL"},
        LetterCase{"FirstLetterUpperCaseAsTyped", {'E'}, "ECHO", "ALPHA"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NavListTest, LetterOutsideTheWindowLeavesAnItemAboveAndPagesBack) {
  list.items = kWords;
  Run({'h', kKeyEsc});
  EXPECT_TRUE(Navigator().moreAbove);
  EXPECT_EQ(window.lastRow, kTop + 2);  // HOTEL, INDIA, JULIET and nothing below
  EXPECT_EQ(list.lastLetter, "H");
  // HOTEL has nine items above it, exactly one page, so a single PgUp brings ALPHA to the top.
  Run({kKeyPgUp, kKeyEsc}, kResume);
  EXPECT_EQ(TopItem(), "ALPHA");
}

// Letters with a capital in the code page map to it, as 0x81 to 0x9A. The a circumflex, 0x83, has
// none there and becomes a plain A. Codes that are no letter with a capital, such as 0xE1 and
// 0xA8, come back unchanged.
TEST(LetterSearchUpper, CodePage437Capitals) {
  const std::vector<std::pair<int, int>> cases = {
      {'a', 'A'}, {'z', 'Z'}, {'A', 'A'}, {'1', '1'}, {0x81, 0x9A}, {0x82, 0x90}, {0x83, 'A'},
      {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}, {0xA7, 'O'}, {0xE1, 0xE1}, {0xA8, 0xA8}};
  for (auto [in, out] : cases)
    EXPECT_EQ(LetterSearchUpper(static_cast<std::uint8_t>(in)), out) << "code " << in;
}

TEST_F(NavListTest, AccentedLetterReachesTheSourceInCapitals) {
  list.items = kWords;
  // Codes above 127 can be letters too and start a search, whereas 0xB0, a shading character, is
  // handed back to the caller.
  Run({0x81, kKeyEsc});
  EXPECT_EQ(list.lastLetter, "\x9A");
}

TEST_F(NavListTest, EmptyListEnterBeepsLettersDoNothing) {
  // Enter and F10 choose an item, so with nothing to choose they beep, one time each, and the
  // navigator keeps waiting. With items in the list the same keys are handed back.
  EXPECT_EQ(Run({kKeyEnter, kKeyF10, 'a', kKeyDown, kKeyEnd, kKeyEsc}), kKeyEsc);
  EXPECT_EQ(Screen().beeps, 2);
  EXPECT_EQ(list.letterCalls, 0);
  EXPECT_EQ(window.lastRow, kTop - 1);
  EXPECT_EQ(window.cursorRow, kTop);
}

TEST_F(NavListTest, KeysHandedBack) {
  list.items = Numbered(3);
  const std::vector<KeyCode> handedBack = {kKeyF3, kKeyDel, kKeyF2, kKeyEnter, kKeyF10, 0x01,
                                           kKeyCtrlBase + 1, 0xB0};
  for (KeyCode k : handedBack) {
    // No Esc follows, so the call has to end on this key alone, and the empty queue below shows
    // that it read nothing further.
    EXPECT_EQ(Run({k}), k) << "key " << k;
    EXPECT_EQ(PendingScriptedKeys(), 0u);
  }
  // Alt+letter reaches the navigator as F2, the letter waiting for a menu.
  EXPECT_EQ(Run({AltKey('D')}), kKeyF2);
}

TEST_F(NavListTest, SidewaysScrollingOfALongText) {
  list.items = {"AAA", "Babcdefghijklmnopqrstuvwxyz0123"};  // 31 characters, 12 more than fit
  // While the keys are read the text is shifted: F1 looks through the help hook.
  static std::string seen;
  // The text has to be read during the wait, since it is back at its start once the call returns.
  // As a static, the string can be reached without a capture.
  SetHelpHook([] { seen = RowText(Screen().cursorRow).substr(kLeft + 2, kWidth); });
  struct Case {
    std::vector<KeyCode> keys;
    std::string shown;
  };
  // Right moves the text by one column, so two of them show it from the third character on. Left
  // does nothing at the start, and fourteen times Right stops at 12. Left after Ctrl+Right shows
  // it from 11, which proves that the offset itself was limited and not just the drawing.
  const std::vector<Case> cases = {
      {{kKeyRight, kKeyRight}, "bcdefghijklmnopqrst"},
      {{kKeyLeft, kKeyRight, kKeyLeft, kKeyLeft}, "Babcdefghijklmnopqr"},
      {{kKeyCtrlRight}, "lmnopqrstuvwxyz0123"},  // at most 31 - 19
      {std::vector<KeyCode>(14, kKeyRight), "lmnopqrstuvwxyz0123"},
      {{kKeyCtrlRight, kKeyLeft}, "klmnopqrstuvwxyz012"},
      {{kKeyCtrlRight, kKeyCtrlRight, kKeyCtrlLeft}, "Babcdefghijklmnopqr"},
  };
  // Puts the cursor on the long text and leaves, so that each case below can resume there.
  Run({kKeyDown, kKeyF3});
  for (const Case& c : cases) {
    for (KeyCode k : c.keys) PushKeys({k});
    // F1 looks at the shifted text, then F3 undoes the shift and ends the call, so each case
    // starts again from offset 0.
    Run({kKeyF1, kKeyF3}, kResume);
    EXPECT_EQ(seen, c.shown);
    // The first other key puts the text back at its start.
    EXPECT_EQ(RowItemText(kTop + 1), "Babcdefghijklmnopqr");
  }
  // A text that fits does not move.
  Run({kKeyUp, kKeyRight, kKeyRight, kKeyF1, kKeyF3}, kResume);
  EXPECT_EQ(seen, "AAA" + std::string(kWidth - 3, ' '));
  SetHelpHook(nullptr);
}

// --- Printing -------------------------------------------------------------

using qbx_test::EnvGuard;
using qbx_test::ReadFileBytes;
using qbx_test::ScratchDir;

class NavPrintTest : public NavListTest {
 protected:
  void SetUp() override {
    // The base set-up comes first because it empties the list that is filled below.
    NavListTest::SetUp();
    // The tests type bare file names, which have to end up in the scratch directory.
    fs::current_path(dir_);
    ResetDrives();
    list.items = {"budget   .db ", "data         ", "A TEXT WIDER THAN THE WINDOW IS PRINTED WHOLE"};
    // Capitals sort before small letters, so the order becomes "A TEXT", "budget", "data". The
    // source depends on it, and Expected reads the same list.
    std::sort(list.items.begin(), list.items.end());
  }
  void TearDown() override { ResetDrives(); }
  // Ctrl+PrtSc, the field emptied (Ctrl+Del at its first column), the name.
  void PrintTo(std::string_view name) {
    // This just queues keys. The printing happens in the Run that follows, whose own keys are read
    // after these.
    PushKeys({kKeyCtrlPrtSc, kKeyCtrlDel});
    PushText(name);
    PushKeys({kKeyEnter});
  }
  std::string Expected() const {
    // An empty line, then the items in full with their trailing blanks, not cut to the window's
    // width, and a form feed on a line of its own at the end.
    std::string out = "\r\n";
    for (const auto& item : list.items) out += item + "\r\n";
    return out + "\x0C\r\n";
  }

  ScratchDir scratch_{"qbx-navlist-"};
  // Has to stay below scratch_, since members are initialised in the order of their declaration.
  const fs::path dir_ = scratch_.path;
};

TEST_F(NavPrintTest, ToAFileGivesTheExactBytes) {
  PrintTo("list.txt");
  // Down comes after the printing keys, so the cursor's move to the second row shows that the list
  // goes on working afterwards.
  EXPECT_EQ(Run({kKeyDown, kKeyEsc}), kKeyEsc);
  EXPECT_EQ(ReadFileBytes(dir_ / "list.txt"), Expected());
  // The window is as it was and the lower window is put back.
  EXPECT_EQ(window.cursorRow, kTop + 1);
  EXPECT_EQ(RowText(kTop + 1).substr(kLeft + 2, 4), "budg");
  EXPECT_EQ(RowText(17), std::string(kCols, ' '));
}

TEST_F(NavPrintTest, DestinationPromptOffersLpt1) {
  static std::string row17, row24;
  SetHelpHook([] {
    row17 = RowUtf8(17);
    row24 = RowUtf8(24);
  });
  // F1 lets the hook copy the rows while the prompt waits, and this Esc cancels the prompt. The
  // one in Run leaves the list.
  PushKeys({kKeyCtrlPrtSc, kKeyF1, kKeyEsc});
  Run({kKeyEsc});
  SetHelpHook(nullptr);
  // The field (columns 40-53) is being edited: its empty places show dots.
  EXPECT_EQ(row17.substr(27), "Destination: LPT1:········· (LPT1:, LPT2:, filename) ");
  EXPECT_NE(row24.find("Type a filename or device, then press ◄──┘.  To cancel, press Esc."), std::string::npos);
}

TEST_F(NavPrintTest, ExistingFileIsReplacedOnlyAfterTheQuestion) {
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // navigator looks at the file.
  std::ofstream(dir_ / "list.txt") << "keep me";
  static std::string question;
  SetHelpHook([] { question = RowUtf8(24); });
  // Esc at the question asks for the destination again; Esc there cancels.
  PrintTo("list.txt");
  PushKeys({'x', 'y'});  // typed ahead before the question: thrown away
  // The pause divides the script: keys before it count as typed ahead, those behind it arrive when
  // the question is already on the screen.
  PushIdle();
  PushKeys({kKeyF1, kKeyEsc, kKeyEsc});
  Run({kKeyEsc});
  EXPECT_EQ(ReadFileBytes(dir_ / "list.txt"), "keep me");
  EXPECT_NE(question.find("The file already exists.  To replace it, press ◄──┘. To cancel, press Esc."),
            std::string::npos);
  EXPECT_EQ(Screen().beeps, 2);
  // Enter at the question replaces the file.
  PrintTo("list.txt");
  // Without the pause this Enter would be thrown away as typed ahead and the question would not be
  // answered.
  PushIdle();
  PushKeys({kKeyEnter});
  Run({kKeyEsc});
  SetHelpHook(nullptr);
  EXPECT_EQ(ReadFileBytes(dir_ / "list.txt"), Expected());
}

TEST_F(NavPrintTest, EmptyFileIsReplacedWithoutAsking) {
  std::ofstream(dir_ / "list.txt") << "";
  PrintTo("list.txt");
  // No pause and no second Enter are queued: a question here would have no answer waiting but Esc,
  // and the file would stay empty.
  Run({kKeyEsc});
  EXPECT_EQ(Screen().beeps, 0);
  EXPECT_EQ(ReadFileBytes(dir_ / "list.txt"), Expected());
}

TEST_F(NavPrintTest, DestinationThatCannotBeCreatedIsAskedAgain) {
  static std::string message;
  SetHelpHook([] { message = RowUtf8(24); });
  PrintTo("q:list.txt");  // no drive q
  // The message stands where the destination is asked for again. F1 copies it, Esc gives up, and
  // the Esc in Run leaves the list.
  PushKeys({kKeyF1, kKeyEsc});
  Run({kKeyEsc});
  SetHelpHook(nullptr);
  EXPECT_NE(message.find("Printing to this Destination was unsuccessful.  Press Esc to cancel."),
            std::string::npos);
}

TEST_F(NavPrintTest, PrinterSettingNamesADevice) {
  EnvGuard guard("QBX_PRINTER");
  fs::path device = dir_ / "printer";
  // The text put there beforehand shows that a device is written to at its end, with no question
  // about replacing it, unlike a file typed by name.
  std::ofstream(device) << "before|";
  setenv("QBX_PRINTER", device.c_str(), 1);
  PushKeys({kKeyCtrlPrtSc, kKeyEnter});  // "LPT1:" as offered
  Run({kKeyEsc});
  EXPECT_EQ(ReadFileBytes(device), "before|" + Expected());
}

TEST_F(NavPrintTest, PrinterSettingNamesACommand) {
  EnvGuard guard("QBX_PRINTER2");
  fs::path out = dir_ / "spooled";
  // A setting that begins with "|" is a shell command that gets the printout on its standard
  // input. The quotes keep the path together as one word.
  setenv("QBX_PRINTER2", ("|cat > '" + out.string() + "'").c_str(), 1);
  PrintTo("lpt2:");
  Run({kKeyEsc});
  EXPECT_EQ(ReadFileBytes(out), Expected());
}

TEST_F(NavPrintTest, WithoutASettingTheSpoolerAlongPath) {
  EnvGuard printer("QBX_PRINTER");
  EnvGuard path("PATH");
  unsetenv("QBX_PRINTER");
  // A stand-in "lpr" (no "lp") that keeps what it is given.
  fs::create_directories(dir_ / "bin");
  fs::path out = dir_ / "spooled";
  // The script calls cat by its full path because PATH, as set below, no longer leads to it.
  std::ofstream(dir_ / "bin" / "lpr") << "#!/bin/sh\n/bin/cat > '" << out.string() << "'\necho queued\n";
  fs::permissions(dir_ / "bin" / "lpr", fs::perms::owner_all);
  // The first directory does not exist, so the search has to go on to the second entry to find the
  // spooler.
  setenv("PATH", (dir_ / "none").string().append(":").append((dir_ / "bin").string()).c_str(), 1);
  PushKeys({kKeyCtrlPrtSc, kKeyEnter});
  Run({kKeyEsc});
  EXPECT_EQ(ReadFileBytes(out), Expected());
}

TEST_F(NavPrintTest, NoPrinterIsTheDeviceErrorWithRetryAndCancel) {
  EnvGuard printer("QBX_PRINTER");
  EnvGuard path("PATH");
  unsetenv("QBX_PRINTER");
  // PATH names a directory that does not exist, so no spooler can be found and printing to "LPT1:"
  // has to fail.
  setenv("PATH", (dir_ / "nothing-here").c_str(), 1);
  InstallCriticalErrorHandler();
  // Keys from a queue that notes the message line at every read, so that the
  // device-error prompt (which reads raw keys) can be seen.
  static std::deque<KeyCode> queue;
  // Static, so that the key functions below can use both without a capture.
  static std::vector<std::string> seen;
  queue = {kKeyCtrlPrtSc, kKeyEnter,  // print to "LPT1:"
           kKeyEnter,                 // retry at the device-error prompt
           kKeyEsc,                   // cancel it
           kKeyEsc,                   // give up at the destination
           kKeyEsc};                  // leave the list
  // Static data stays when the test is repeated in one process, and the count below would then be
  // wrong.
  seen.clear();
  SetKeySource(KeySource{[] { return false; },
                         [](int) -> KeyCode {
                           // The row is noted before the key is taken, so seen[i] is what stood
                           // there when key i was asked for.
                           seen.push_back(RowUtf8(24));
                           // A prompt too many ends the test here instead of waiting for a key
                           // that does not come.
                           if (queue.empty()) throw ProgramEnd{};
                           KeyCode k = queue.front();
                           queue.pop_front();
                           return k;
                         },
                         [] {}});
  // Called directly, since Run would put its keys into the script that this key source replaces.
  EXPECT_EQ(NavigateList(kStartAtFirst, window, keys, &Source), kKeyEsc);
  // Six reads for six keys: list, destination, device error, device error after the retry,
  // destination again, list. The indexes below rely on this count, so the test stops if it
  // differs.
  ASSERT_EQ(seen.size(), 6u);
  const std::string notResponding =
      "The printer is not responding.          Press ◄──┘.  To cancel, press Esc.";
  EXPECT_NE(seen[2].find(notResponding), std::string::npos) << seen[2];
  EXPECT_NE(seen[3].find(notResponding), std::string::npos) << seen[3];
  EXPECT_NE(seen[4].find("Printing to this Destination was unsuccessful.  Press Esc to cancel."),
            std::string::npos)
      << seen[4];
  // Both flags have to be down again, or a later device error would be treated as part of this
  // printing.
  EXPECT_FALSE(DeviceErrorsCancellable());
  EXPECT_FALSE(DeviceErrorCancelled());
}

}  // namespace
