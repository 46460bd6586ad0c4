// A fresh console for a test: a blank screen, fresh key state, reset error
// state, an empty scripted key queue (a read past its end throws
// ProgramEnd), and no help or idle-flush hook. Touches nothing on disk.
#pragma once

#include "console/keyboard.h"
#include "console/screen.h"
#include "base/errors.h"

namespace qbx_test {

inline void ResetConsoleState() {
  ResetScreen();
  ResetKeyboard();
  ResetErrors();
  UseScriptedKeys();
  SetHelpHook(nullptr);
  SetIdleFlushHook(nullptr);
}

}  // namespace qbx_test
