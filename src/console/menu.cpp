/*
 * Draws one of a fixed set of menus on row 24 and lets the user pick an item with the cursor keys
 * or by its first letter. ChooseFromMenu draws the line, marks item 1 and turns keys from GetKey
 * into moves of the mark until one ends the choice. The functions share the single `menu` object,
 * in which DrawMenuLine must store the columns before MarkItem uses them. Item numbers start at 1,
 * the arrays behind them at 0.
 */
#include "console/menu.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "base/lstring.h"

namespace {

constexpr int kMenuRow = 24;
constexpr std::size_t kLineCapacity = 80;
constexpr std::size_t kItemCapacity = 21;
constexpr std::size_t kMaxItems = 3;
constexpr std::size_t kMenuCount = 11;  // menus 0..10
constexpr std::size_t kSeparatorWidth = 4;
constexpr char kMarkChar = '\xFE';
constexpr KeyCode kFirstNonChar = 256;

// The menus of the program. Menu 0 and menus 6 to 10 have no items.
using ItemList = std::array<std::string_view, kMaxItems>;
// Entries not listed are filled with empty strings. BuildMenuItems stops at the first empty one,
// so a menu's items must stand without gaps.
constexpr std::array<ItemList, kMenuCount> kMenus{{
    {},
    {"Show files"},
    {"Drive", "Extension"},
    {"Drive", "Extension", "Path"},
    {"Show directories"},
    {"Compress", "Recover"},
}};

struct MenuLine {
  std::array<LString, kMaxItems> menuItems;
  std::size_t menuItemCount = 0;
  // The column of the item's marker, not of its text.
  std::array<int, kMaxItems> itemColumn{};
  std::size_t currentItem = 1;
  // True while the latest character key found an item; kKeySelect leaves it as it is so that it
  // can be checked.
  bool letterMatched = false;
};
MenuLine menu;

const LString& Item(std::size_t i) { return menu.menuItems[i - 1]; }
int ItemLength(std::size_t i) { return static_cast<int>(Item(i).size()); }

// REQUIRES: 1 <= n <= menuItemCount unless the menu is empty. The old mark is removed first, so n
// may be the item already marked.
void MarkItem(std::size_t n) {
  if (menu.menuItemCount == 0) return;
  std::size_t old = menu.currentItem;
  DrawChars(kMenuRow, menu.itemColumn[old - 1], "_");
  // Two more columns than the text, for the marker and the space: 7 for "Drive".
  SetAttributes(kAttrTitle, kMenuRow, menu.itemColumn[old - 1], ItemLength(old) + 2);
  DrawChars(kMenuRow, menu.itemColumn[n - 1], std::string_view(&kMarkChar, 1));
  menu.currentItem = n;
  SetAttributes(kAttrMessage, kMenuRow, menu.itemColumn[n - 1], ItemLength(n) + 2);
  SetCursor(kMenuRow, menu.itemColumn[n - 1]);
}

// True when no other item begins with the marked item's first character.
bool MarkedInitialIsUnique() {
  if (Item(menu.currentItem).empty()) return false;
  char initial = Item(menu.currentItem).text[0];
  for (std::size_t i = 1; i <= menu.menuItemCount; ++i)
    if (i != menu.currentItem && !Item(i).empty() && Item(i).text[0] == initial) return false;
  return true;
}

// Marks the first item after the marked one (once round the list) whose
// first character is the key's capital or its lower-case form.
void SearchInitial(KeyCode key) {
  char capital = static_cast<char>(key);
  if (capital >= 'a' && capital <= 'z') capital = static_cast<char>(capital - 'a' + 'A');
  char lower = (capital >= 'A' && capital <= 'Z') ? static_cast<char>(capital - 'A' + 'a') : capital;
  std::size_t n = menu.currentItem;
  for (std::size_t step = 0; step < menu.menuItemCount; ++step) {
    // Steps through numbers that start at 1: of 3 items, 2 leads to 3 and 3 to 1. The marked item
    // comes last and can match again.
    n = n % menu.menuItemCount + 1;
    if (Item(n).empty()) continue;
    char first = Item(n).text[0];
    if (first == capital || first == lower) {
      MarkItem(n);
      menu.letterMatched = true;
      return;
    }
  }
}

}  // namespace

void BuildMenuItems(int menuNumber) {
  // Cleared first, so a number out of range leaves a menu without items.
  menu.menuItemCount = 0;
  if (menuNumber < 0 || static_cast<std::size_t>(menuNumber) >= kMenuCount) return;
  for (std::string_view text : kMenus[static_cast<std::size_t>(menuNumber)]) {
    if (text.empty()) break;
    menu.menuItems[menu.menuItemCount] = MakeLString(kItemCapacity, text);
    ++menu.menuItemCount;
  }
}

void DrawMenuLine(int menuNumber) {
  ClearRows(kMenuRow, kMenuRow, kAttrTitle);
  BuildMenuItems(menuNumber);
  std::size_t total = 0;
  // Menu 3 needs 9 + 13 + 8 = 30 columns, which fits with the wide separator.
  for (std::size_t i = 1; i <= menu.menuItemCount; ++i) total += Item(i).size() + kSeparatorWidth;
  std::string_view separator = "  _ ";
  int markerOffset = 2;
  if (total > kLineCapacity) {
    // The total assumes four columns per separator. One less for each item shows whether the
    // three-column form fits; failing that, two columns are used.
    separator = total - menu.menuItemCount <= kLineCapacity ? " _ " : " _";
    markerOffset = 1;
  }
  LString line = MakeLString(kLineCapacity);
  for (std::size_t i = 1; i <= menu.menuItemCount; ++i) {
    // Must be taken before the separator is added: in menu 2 the line is 9 long after "Drive", so
    // the second marker is at 11.
    menu.itemColumn[i - 1] = markerOffset + static_cast<int>(line.size());
    StrConcat(line, separator);
    StrConcat(line, Item(i).view());
  }
  DrawText(kAttrTitle, kMenuRow, 0, line.view());
}

std::uint8_t ChooseFromMenu(int menuNumber) {
  DrawMenuLine(menuNumber);
  menu.currentItem = 1;
  menu.letterMatched = false;
  MarkItem(1);
  bool firstKey = true;
  KeyboardState& kb = Keyboard();
  std::size_t count = menu.menuItemCount;

  KeyCode key;
  for (;;) {
    // Set before every read because RawReadKey clears it, and GetKey hands over the letter of an
    // Alt key only while it is set.
    kb.menuActive = true;
    key = GetKey();
    // After the F2 of an Alt+letter, an initial that is item 1's starts its
    // search from the last item, so that item 1 is the first one tried.
    if (firstKey && kb.altMenuKey && count > 0 && key < kFirstNonChar && !Item(1).empty() &&
        static_cast<char>(key) == Item(1).text[0])
      MarkItem(count);
    firstKey = false;

    if (key == kKeySelect) {
      // The kKeySelect after an Alt+letter chooses only if that letter found an item whose initial
      // no other item shares. Otherwise the menu stays open.
      if (!(menu.letterMatched && count > 0 && MarkedInitialIsUnique())) key = kKeyIgnored;
    } else {
      menu.letterMatched = false;
    }

    if (count > 0) {
      switch (key) {
        case kKeyBackspace:
        case kKeyLeft:
        case kKeyShiftTab:
          MarkItem(menu.currentItem == 1 ? count : menu.currentItem - 1);
          break;
        case ' ':
        case kKeyRight:
        case kKeyTab:
          MarkItem(menu.currentItem == count ? 1 : menu.currentItem + 1);
          break;
        case kKeyHome:
          MarkItem(1);
          break;
        case kKeyEnd:
          MarkItem(count);
          break;
        default:
          // Other codes must not get here: cast to char, F1 (315) would turn into ';'.
          if (key < kFirstNonChar) SearchInitial(key);
      }
    }
    // Tested outside the switch so that a menu without items can be ended too.
    if (key == kKeyF10 || key == kKeyEnter || key == kKeySelect || key == kKeyEsc) break;
  }

  std::uint8_t result = (key == kKeyEsc || count == 0) ? 0 : static_cast<std::uint8_t>(menu.currentItem);
  ClearRows(kMenuRow, kMenuRow, kAttrTitle);
  return result;
}
