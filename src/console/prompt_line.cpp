#include "console/prompt_line.h"

#include <algorithm>

#include "console/keyboard.h"
#include "console/screen.h"
#include "base/lstring.h"

namespace {

constexpr int kPromptRow = 23;
constexpr int kMessageRow = 24;
constexpr std::size_t kLineCapacity = 80;
constexpr int kTextColumn = 3;
constexpr int kLastColumn = 79;
constexpr int kAskCursorOffset = 4;

// The one style of both lines: the message row is cleared, the prompt row
// ruled, then the trimmed text framed by a blank each side, from column 3 or
// further left when the text would not fit.
void ShowLine(int row, std::string_view text) {
  if (row == kMessageRow)
    ClearRows(kMessageRow, kMessageRow, kAttrTitle);
  else
    DrawRule(kPromptRow);
  if (text.empty()) return;
  LString work = MakeLString(kLineCapacity, text);
  TrimLeading(work);
  TrimTrailing(work);
  if (work.size() < kLineCapacity) StrConcat(work, " ");
  if (work.size() < kLineCapacity) StrInsert(work, " ", 1);
  int col = std::min(kTextColumn, static_cast<int>(kLineCapacity - work.size()));
  DrawText(kAttrMessage, row, col, work.view());
}

}  // namespace

void ShowMessage(std::string_view text) { ShowLine(kMessageRow, text); }

void ShowPrompt(std::string_view text) { ShowLine(kPromptRow, text); }

bool AskEnterOrEsc(std::string_view text) {
  ShowPrompt("");
  ShowMessage(text);
  int col = std::min(static_cast<int>(text.size()) + kAskCursorOffset, kLastColumn);
  for (;;) {
    SetCursor(kMessageRow, col);
    KeyCode key = GetKey();
    if (key == kKeyEnter || key == kKeyF10) return true;
    if (key == kKeyEsc) return false;
    Beep();
  }
}
