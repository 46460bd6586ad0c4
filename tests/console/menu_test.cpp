/*
 * Runs ChooseFromMenu on row 24 and checks the item number it returns, what it draws and where it
 * leaves the cursor. Scripted keys are enough to test the choice. The row is blanked when a menu
 * closes, so the drawing tests install a key source that copies the row at each read, while the
 * menu is still up, and then answers with the next key.
 */
#include "console/menu.h"

#include <vector>

#include "console_fixture.h"

namespace {

using MenuTest = ConsoleTest;

struct MenuCase {
  const char* name;
  int menu;
  std::vector<KeyCode> keys;
  // Items count from 1; 0 means the menu was left with Esc.
  int expected;
};

// Menu 5 has two items, so in "space and tab" the marker goes 1, 2, 1, 2 and Enter returns 2. An
// Alt letter that matches an item chooses it without Enter, wherever the marker stands: in menu 3,
// Right moves to item 2 and Alt+D still returns 1.
TEST_F(MenuTest, KeysChooseItems) {
  const MenuCase cases[] = {
      {"enter at once", 5, {kKeyEnter}, 1},
      {"initial R", 5, {'R', kKeyEnter}, 2},
      {"lower-case r", 5, {'r', kKeyEnter}, 2},
      {"left wraps to the last", 5, {kKeyLeft, kKeyEnter}, 2},
      {"right wraps to the first", 5, {kKeyLeft, kKeyRight, kKeyEnter}, 1},
      {"backspace and shift+tab", 5, {kKeyBackspace, kKeyShiftTab, kKeyEnter}, 1},
      {"space and tab", 5, {' ', kKeyTab, ' ', kKeyEnter}, 2},
      {"end and home", 5, {kKeyEnd, kKeyF10}, 2},
      {"home", 5, {kKeyEnd, kKeyHome, kKeyEnter}, 1},
      {"esc", 5, {kKeyRight, kKeyEsc}, 0},
      {"unknown letter and f2 change nothing", 5, {'R', 'x', kKeyF2, kKeyDown, kKeyEnter}, 2},
      {"alt+r", 5, {AltKey('r')}, 2},
      {"alt+c", 5, {AltKey('c')}, 1},
      {"alt letter without item is ignored", 5, {AltKey('x'), kKeyRight, kKeyEnter}, 2},
      {"alt+p in the path menu", 3, {AltKey('p')}, 3},
      {"alt+d in the path menu", 3, {kKeyRight, AltKey('d')}, 1},
      {"alt+s in show files", 1, {AltKey('s')}, 1},
      {"e marks extension", 2, {'e', kKeyEnter}, 2},
  };
  for (const MenuCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one test, so the fixture does not run between them. Without these resets,
    // beeps and leftover keys would carry over into the next case.
    ResetScreen();
    ResetKeyboard();
    for (KeyCode k : c.keys) PushKeys({k});
    EXPECT_EQ(ChooseFromMenu(c.menu), c.expected);
    EXPECT_EQ(PendingScriptedKeys(), 0u);
    // Keys the menu does not know are ignored without a sound.
    EXPECT_EQ(Screen().beeps, 0);
    EXPECT_EQ(RowText(24), std::string(80, ' '));
    EXPECT_EQ(AttrAt(24, 0), kAttrTitle);
  }
}

TEST_F(MenuTest, PickerOpenedByAltLetterGetsInitialThenSelect) {
  // Alt+S at a prompt arrives as F2; the menu opened on it chooses at once.
  PushKeys({AltKey('S')});
  EXPECT_EQ(GetKey(), kKeyF2);
  // The script is empty by now, so the choice comes from the 'S' and kKeySelect that the keyboard
  // still holds back from Alt+S.
  EXPECT_EQ(ChooseFromMenu(1), 1);
  EXPECT_EQ(PendingScriptedKeys(), 0u);
}

TEST_F(MenuTest, PathMenuLayoutAndMarking) {
  DrawMenuLine(3);
  EXPECT_EQ(RowText(24), "  _ Drive  _ Extension  _ Path" + std::string(50, ' '));
  // Drawing alone highlights no item; column 29 is the last letter of "Path".
  for (int col : {0, 29}) EXPECT_EQ(AttrAt(24, col), kAttrTitle);

  static std::string row;
  static std::vector<std::uint8_t> attrs;
  SetKeySource(KeySource{[] { return true; },
                         [](int) -> KeyCode {
                           row = RowText(24);
                           attrs.clear();
                           for (int c = 0; c < 32; ++c) attrs.push_back(AttrAt(24, c));
                           return kKeyEnter;
                         },
                         [] {}});
  EXPECT_EQ(ChooseFromMenu(3), 1);
  // The blank after \xFE is needed in the literal too: a hex escape takes in any hex digits that
  // follow, and 'D' is one.
  EXPECT_EQ(row, "  \xFE Drive  _ Extension  _ Path" + std::string(50, ' '));
  for (int c = 0; c < 32; ++c) {
    std::uint8_t want = (c >= 2 && c <= 8) ? kAttrMessage : kAttrTitle;  // marker, blank, "Drive"
    EXPECT_EQ(attrs[static_cast<std::size_t>(c)], want) << c;
  }
  EXPECT_EQ(Screen().cursorRow, 24);
  EXPECT_EQ(Screen().cursorCol, 2);
}

TEST_F(MenuTest, MarkerMovesAndCursorFollows) {
  static std::vector<std::string> rows;
  static std::vector<int> cursor;
  rows.clear();
  cursor.clear();
  static int n;
  // A static initialiser runs once per process, so the counter is set here for the case that the
  // test is repeated.
  n = 0;
  SetKeySource(KeySource{[] { return true; },
                         [](int) -> KeyCode {
                           rows.push_back(RowText(24));
                           cursor.push_back(Screen().cursorCol);
                           // Answers Right, Right, Esc, which makes three reads and three
                           // snapshots.
                           return ++n < 3 ? kKeyRight : kKeyEsc;
                         },
                         [] {}});
  EXPECT_EQ(ChooseFromMenu(3), 0);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].substr(0, 30), "  _ Drive  \xFE Extension  _ Path");
  EXPECT_EQ(rows[2].substr(0, 30), "  _ Drive  _ Extension  \xFE Path");
  // These are the marker columns: "_ Drive" fills 2 to 8, and two blanks later the next marker
  // stands at 11.
  EXPECT_EQ(cursor, (std::vector<int>{2, 11, 24}));
}

int helpShown;
TEST_F(MenuTest, F1InsideTheMenuOpensHelp) {
  helpShown = 0;
  SetHelpHook([] { ++helpShown; });
  PushKeys({kKeyRight, kKeyF1, kKeyEnter});
  // Right moves to item 2, and the marker is still there when help returns.
  EXPECT_EQ(ChooseFromMenu(5), 2);
  EXPECT_EQ(helpShown, 1);
}

}  // namespace
