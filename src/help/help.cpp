// HELP: help pages declared by every screen, shown from QBXHELP.HLP on F1.
#include "help/help.h"

namespace {

struct HelpState {
  std::uint8_t helpContext = 0;  // page of the screen in front of the user; 0 none
};

HelpState& State() {
  static HelpState state;
  return state;
}

}  // namespace

void SetHelpContext(std::uint8_t page) { State().helpContext = page; }

std::uint8_t HelpContext() { return State().helpContext; }

void ShowHelp() {
  // The help window joins once the file layer lands; until then F1 shows
  // nothing.
}
