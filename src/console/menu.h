// UTILMENU: the menu line on row 24 and the menu chooser.
//
// Menus 1 "Show files"; 2 "Drive" "Extension"; 3 "Drive" "Extension" "Path";
// 4 "Show directories"; 5 "Compress" "Recover". ChooseFromMenu returns the
// chosen item (1-based) or 0 for Esc, and leaves row 24 cleared.
#pragma once

#include <cstdint>

void DrawMenuLine(int menuNumber);
std::uint8_t ChooseFromMenu(int menuNumber);
