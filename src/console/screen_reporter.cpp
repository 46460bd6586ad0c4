/*
 * Shows failures and device errors on the message row and turns the user's keys into the answers
 * the error layer expects. InstallScreenReporter registers ShowFailure and DevicePrompt as
 * callbacks, while AskDiskFull is called directly with the work to run. Paths that go on restore
 * the cells they saved; abandoning leaves the message on the screen.
 */
#include "console/screen_reporter.h"

#include "base/errors.h"
#include "base/messages.h"
#include "console/help_context.h"
#include "console/keyboard.h"
#include "console/prompt_line.h"
#include "console/screen.h"

namespace {

constexpr int kMessageRow = 24;
constexpr int kErrorSignalBeeps = 3;
constexpr int kTitleSaveColumns = 27;  // the first 27 columns of row 0

void ErrorSignal() {
  for (int i = 0; i < kErrorSignalBeeps; ++i) Beep();
}

void SaveMessageRow(SavedRect& saved) { SaveScreenRect(saved, kMessageRow, 0, kMessageRow, kCols - 1); }

// The message until Esc: Enter and F10 only show it again.
void ShowUntilEsc(const Failure& failure) {
  // The signal sounds once, before the loop, so asking again after Enter or F10 does not repeat
  // it.
  ErrorSignal();
  while (AskEnterOrEsc(failure.text)) {
  }
}

ReportAnswer ShowFailure(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::FileCheck: {
      SavedRect saved;
      SaveMessageRow(saved);
      ErrorSignal();
      // Esc returns before the restore, so the message stays on row 24.
      if (!AskEnterOrEsc(failure.text)) return ReportAnswer::Abandon;
      RestoreScreenRect(saved);
      return ReportAnswer::Continue;
    }
    case FailureKind::DamagedFile:
      SetHelpContext(kHelpDamagedFile);
      ShowUntilEsc(failure);
      break;
    case FailureKind::NotCompressed:
      SetHelpContext(kHelpNotCompressed);
      ShowUntilEsc(failure);
      break;
    case FailureKind::Fatal:
      ShowUntilEsc(failure);
      break;
    case FailureKind::Internal:
    case FailureKind::NotEnoughMemory:
      // Unlike AskEnterOrEsc, this leaves the prompt row alone and drops other keys without a
      // beep.
      ShowMessage(failure.text);
      ErrorSignal();
      while (GetKey() != kKeyEsc) {
      }
      break;
  }
  return ReportAnswer::Abandon;
}

DeviceAnswer DevicePrompt(int code, bool cancellable) {
  SavedRect saved;
  SaveMessageRow(saved);
  ShowMessage(DeviceErrorMessage(code, cancellable));
  ErrorSignal();
  DeviceAnswer answer = DeviceAnswer::Retry;
  for (;;) {
    KeyCode key = RawReadKey();
    if (key == kKeyEnter || key == kKeyF10) break;
    if (key == kKeyEsc) {
      // Outside cancellable mode the request is abandoned with the message
      // still showing.
      if (!cancellable) return DeviceAnswer::Abandon;
      ShowMessage(kPleaseWait);
      answer = DeviceAnswer::Cancel;
      break;
    }
  }
  // Reached by retry and by cancel.
  RestoreScreenRect(saved);
  return answer;
}

}  // namespace

void InstallScreenReporter() { SetReporter(Reporter{&ShowFailure, &DevicePrompt}); }

void AskDiskFull(const std::function<void()>& pack) {
  SavedRect bottom, title;
  // Both rows are saved because AskEnterOrEsc redraws row 23 as a rule before it writes row 24.
  SaveScreenRect(bottom, 23, 0, kRows - 1, kCols - 1);
  SaveScreenRect(title, 0, 0, 0, kTitleSaveColumns - 1);
  SetHelpContext(kHelpDiskFull);
  for (;;) {
    ErrorSignal();
    // Esc gives false and starts another round with the signal, so only Enter or F10 leads on to
    // pack().
    if (AskEnterOrEsc(kDiskFullMessage)) break;
  }
  ShowMessage(kPleaseWait);
  pack();
  // Restoring after pack() also covers whatever it drew in these areas.
  RestoreScreenRect(bottom);
  RestoreScreenRect(title);
}
