// A fresh console for a test: a blank screen, fresh key state, reset error
// state, an empty scripted key queue (a read past its end throws
// ProgramEnd), no help or idle-flush hook, and the reports and storage
// questions of the full-screen program. Touches nothing on disk.
#pragma once

#include "base/errors.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "console/screen_reporter.h"
#include "storage/storage_hooks.h"

namespace qbx_test {

inline void ResetConsoleState() {
  ResetScreen();
  ResetKeyboard();
  ResetErrors();
  UseScriptedKeys();
  SetHelpHook(nullptr);
  SetIdleFlushHook(nullptr);
  InstallScreenReporter();
  SetStorageHooks(StorageHooks{&ShowBusy, &KeyAvailable, &AskDiskFull});
}

}  // namespace qbx_test
