#include "recover/recover.h"

// Not yet built: the menu choice comes back to the file name prompt.
void Recover(std::size_t, LString&, std::size_t, LString& text) {
  StrAssign(text, "Type the filename and press \x11\xC4\xC4\xD9.  Press F2 for menu or Esc to exit.");
}
