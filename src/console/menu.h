// UTILMENU: the menu line on row 24 and the menu chooser.
//
// Menus 1 "Show files"; 2 "Drive" "Extension"; 3 "Drive" "Extension" "Path";
// 4 "Show directories"; 5 "Compress" "Recover". ChooseFromMenu returns the
// chosen item (1-based) or 0 for Esc, and leaves row 24 cleared.
#pragma once

#include <cstdint>

// Fills the working item list with the items of a menu (none for an
// unknown number).
void BuildMenuItems(int menuNumber);
// Shows the menu on row 24 without waiting: each item behind a separator
// ("  _ ", or narrower when the line would not fit) whose "_" is the marker.
void DrawMenuLine(int menuNumber);
// Marks item 1 and reads keys through GetKey until Enter, F10, Esc or the
// select code after an Alt+letter; never beeps.
std::uint8_t ChooseFromMenu(int menuNumber);
