// The check of the terminal type before the terminal is taken over. On its
// own: the terminal description header defines macros (lines, bell, ...)
// that would take names of the rest of the console.
#include "console/terminal.h"

#include <unistd.h>

#include <string>

#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace {

bool HasString(const char* name) {
  const char* s = tigetstr(name);
  return s != nullptr && s != reinterpret_cast<const char*>(-1);
}

}  // namespace

std::string TerminalTypeRefusal(const char* term) {
  const std::string setIt = "; set TERM to the type of a full-screen terminal, for example TERM=xterm-256color.";
  if (term == nullptr || term[0] == '\0') return "qbxutils: TERM is not set" + setIt;
  int err = 0;
  TERMINAL* previous = cur_term;
  if (setupterm(term, STDOUT_FILENO, &err) != OK)
    return std::string("qbxutils: the terminal type TERM=") + term + " is not known here" + setIt;
  const bool usable = HasString("cup") && HasString("clear");
  TERMINAL* checked = set_curterm(previous);
  if (checked != nullptr && checked != previous) del_curterm(checked);
  if (!usable)
    return std::string("qbxutils: the terminal TERM=") + term + " cannot place the cursor or clear the screen" + setIt;
  return {};
}
