/*
 * Keeps one 80 by 25 grid of cells, with the cursor, page marks and beep count, in the static
 * `module`, and passes it to a backend if one is set. Text and attribute runs go through ForCells
 * and rectangles through ClipRect, because At does not check its arguments. DrawText and what is
 * built on it may present when the interval has passed; DrawChars, SetAttributes, scrolling,
 * restoring and cursor changes only alter the model and show at some later present. Callers own
 * the saved rectangles and page marks, and must hand back the same ones to restore.
 */
#include "console/screen.h"

#include <algorithm>
#include <chrono>
#include <string>

namespace {

constexpr std::uint8_t kRuleChar = 0xC4;
constexpr std::uint8_t kBusyChar = 0x07;
constexpr int kTitleRow = 0;
constexpr int kPageMarkCol = 72;
constexpr int kBusyCol = 79;
constexpr int kLowerWindowTop = 12;
constexpr int kLowerWindowBottom = 22;
constexpr int kPromptRow = 23;
constexpr int kMessageRow = 24;

struct ScreenModule {
  ScreenState screen;
  ScreenBackend backend;
  std::chrono::steady_clock::time_point lastPresent{};
};
ScreenModule module;

int Clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

// The index is not checked per column: row 0, column 80 gives index 80, which is row 1, column 0.
// Callers must clip first.
Cell& At(int row, int col) { return module.screen.cells[static_cast<std::size_t>(row * kCols + col)]; }

bool OnScreen(int row, int col) { return row >= 0 && row < kRows && col >= 0 && col < kCols; }

// Runs fn(cell) for each cell of a text of n cells from (row, col), cut to
// the row: nothing is ever written outside the buffer.
template <class Fn>
void ForCells(int row, int col, int n, Fn fn) {
  if (row < 0 || row >= kRows) return;
  for (int i = 0; i < n; ++i) {
    int c = col + i;
    // Skipped cells still count in i, so a text at column -2 shows its third character in column
    // 0.
    if (c < 0) continue;
    if (c >= kCols) break;
    fn(At(row, c), i);
  }
}

void FillRect(int top, int left, int bottom, int right, std::uint8_t attr) {
  for (int r = top; r <= bottom; ++r)
    for (int c = left; c <= right; ++c) At(r, c) = Cell{' ', attr};
}

// Clips a rectangle to the screen; false when nothing of it is left.
bool ClipRect(int& top, int& left, int& bottom, int& right) {
  top = std::max(top, 0);
  left = std::max(left, 0);
  bottom = std::min(bottom, kRows - 1);
  right = std::min(right, kCols - 1);
  return top <= bottom && left <= right;
}

}  // namespace

ScreenState& Screen() { return module.screen; }

void ResetScreen() {
  // Only the screen state is replaced; the backend and the time of the last present stay as they
  // are.
  module.screen = ScreenState{};
  module.screen.cells.fill(Cell{' ', kAttrNormal});
}

void VideoInit() {
  module.screen.isColour = true;
  SetCursorShape(CursorShape::Hidden);
}

void VideoRestore() {
  SetCursorShape(CursorShape::Normal);
  // Setting the shape only changes the model, so this present is what carries the visible cursor
  // to the backend.
  PresentScreen();
}

void DrawText(std::uint8_t attr, int row, int col, std::string_view text) {
  ForCells(row, col, static_cast<int>(text.size()), [&](Cell& cell, int i) {
    cell = Cell{static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]), attr};
  });
  // Presenting after the whole text is in the buffer keeps a half-written text from being shown.
  PresentIfDue();
}

void DrawChars(int row, int col, std::string_view text) {
  ForCells(row, col, static_cast<int>(text.size()), [&](Cell& cell, int i) {
    cell.ch = static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]);
  });
}

void SetAttributes(std::uint8_t attr, int row, int col, int count) {
  ForCells(row, col, count, [&](Cell& cell, int) { cell.attr = attr; });
}

void ScrollUp(int lines, int top, int left, int bottom, int right, std::uint8_t attr) {
  if (!ClipRect(top, left, bottom, right)) return;
  int height = bottom - top + 1;
  // Zero lines, or at least the full height, blanks the whole rectangle; ClearRows relies on the
  // zero case.
  if (lines <= 0 || lines >= height) {
    FillRect(top, left, bottom, right, attr);
    return;
  }
  // Copying from the top down reads each source row before it is overwritten. With rows 5 to 9 and
  // 2 lines, 7, 8 and 9 go to 5, 6 and 7, then rows 8 and 9 are filled.
  for (int r = top; r + lines <= bottom; ++r)
    for (int c = left; c <= right; ++c) At(r, c) = At(r + lines, c);
  FillRect(bottom - lines + 1, left, bottom, right, attr);
}

void ScrollDown(int lines, int top, int left, int bottom, int right, std::uint8_t attr) {
  if (!ClipRect(top, left, bottom, right)) return;
  int height = bottom - top + 1;
  if (lines <= 0 || lines >= height) {
    FillRect(top, left, bottom, right, attr);
    return;
  }
  // The copy runs from the bottom up for the same reason: with rows 5 to 9 and 2 lines, 7, 6 and 5
  // go to 9, 8 and 7, then rows 5 and 6 are filled.
  for (int r = bottom; r - lines >= top; --r)
    for (int c = left; c <= right; ++c) At(r, c) = At(r - lines, c);
  FillRect(top, left, top + lines - 1, right, attr);
}

void ClearRows(int top, int bottom, std::uint8_t attr) { ScrollUp(0, top, 0, bottom, kCols - 1, attr); }

void SaveScreenRect(SavedRect& buffer, int top, int left, int bottom, int right) {
  buffer.cells.clear();
  if (!ClipRect(top, left, bottom, right)) {
    buffer.top = buffer.left = 0;
    // A bottom above the top marks an empty save, so restoring it loops over nothing.
    buffer.bottom = buffer.right = -1;
    return;
  }
  buffer.top = top;
  buffer.left = left;
  buffer.bottom = bottom;
  buffer.right = right;
  for (int r = top; r <= bottom; ++r)
    for (int c = left; c <= right; ++c) buffer.cells.push_back(At(r, c));
}

void RestoreScreenRect(const SavedRect& buffer) {
  std::size_t i = 0;
  // The loops follow the row-by-row order of saving, and i advances even past a cell that is not
  // written, which keeps cells and positions in step.
  for (int r = buffer.top; r <= buffer.bottom; ++r)
    for (int c = buffer.left; c <= buffer.right; ++c, ++i)
      if (OnScreen(r, c) && i < buffer.cells.size()) At(r, c) = buffer.cells[i];
}

void SetCursor(int row, int col) {
  module.screen.cursorRow = Clamp(row, 0, kRows - 1);
  module.screen.cursorCol = Clamp(col, 0, kCols - 1);
}

void SetCursorShape(CursorShape shape) { module.screen.shape = shape; }

void DrawRule(int row) { DrawText(kAttrTitle, row, 0, std::string(kCols, static_cast<char>(kRuleChar))); }

void DrawScreenFrame(std::string_view title) {
  ClearRows(0, kRows - 1, kAttrNormal);
  SetAttributes(kAttrTitle, kTitleRow, 0, kCols);
  // A title of 20 characters starts at column 30. One longer than the row gives a negative column,
  // raised to 0 below so that only its end is cut.
  int col = (kCols - static_cast<int>(title.size())) / 2;
  DrawText(kAttrTitle, kTitleRow, std::max(col, 0), title);
  DrawRule(1);
  DrawRule(kPromptRow);
  SetAttributes(kAttrTitle, kMessageRow, 0, kCols);
}

void ShowPageMarks(bool moreAbove, bool moreBelow) {
  module.screen.moreAbove = moreAbove;
  module.screen.moreBelow = moreBelow;
  // Each variant is seven characters long, so it fully replaces the previous one in columns 72 to
  // 78 and leaves column 79 to the busy mark.
  std::string_view text = "       ";
  if (moreAbove && moreBelow)
    text = "  Pg \x12 ";
  else if (moreAbove)
    text = "  Pg \x18 ";
  else if (moreBelow)
    text = "  Pg \x19 ";
  DrawText(kAttrTitle, kTitleRow, kPageMarkCol, text);
}

void SavePageMarks(PageMarks& pair) {
  pair.moreAbove = module.screen.moreAbove;
  pair.moreBelow = module.screen.moreBelow;
}

void RestorePageMarks(const PageMarks& pair) { ShowPageMarks(pair.moreAbove, pair.moreBelow); }

void OpenLowerWindow(SavedRect& buffer) {
  // The save must come before the drawing, or closing the window would bring back the rule and
  // blanks.
  SaveScreenRect(buffer, kLowerWindowTop, 0, kLowerWindowBottom, kCols - 1);
  DrawRule(kLowerWindowTop);
  ClearRows(kLowerWindowTop + 1, kLowerWindowBottom, kAttrNormal);
}

void CloseLowerWindow(const SavedRect& buffer) { RestoreScreenRect(buffer); }

void ShowBusy(bool on) {
  char mark = on ? static_cast<char>(kBusyChar) : ' ';
  DrawText(kAttrTitle, kTitleRow, kBusyCol, std::string_view(&mark, 1));
}

void Beep() {
  ++module.screen.beeps;
  if (module.backend.bell) module.backend.bell();
}

void SetScreenBackend(ScreenBackend backend) { module.backend = backend; }

void PresentScreen() {
  if (!module.backend.present) return;
  // The time is taken before the backend runs, so the time it spends drawing counts towards the
  // next interval.
  module.lastPresent = std::chrono::steady_clock::now();
  module.backend.present();
}

void PresentIfDue() {
  if (!module.backend.present) return;
  auto now = std::chrono::steady_clock::now();
  // Nothing is queued when the interval is not over: a change made 39 ms after the last present
  // waits in the buffer for a later call.
  if (now - module.lastPresent >= std::chrono::milliseconds(kPresentIntervalMs)) PresentScreen();
}

void RestartPresentInterval() { module.lastPresent = std::chrono::steady_clock::now(); }

std::string RowText(int row) {
  std::string s;
  if (row < 0 || row >= kRows) return s;
  for (int c = 0; c < kCols; ++c) s += static_cast<char>(At(row, c).ch);
  return s;
}

std::string RowUtf8(int row) { return Cp437ToUtf8(RowText(row)); }

// Off the screen the answer is 0, which a cell could also hold, so it does not prove the position
// was invalid.
std::uint8_t AttrAt(int row, int col) { return OnScreen(row, col) ? At(row, col).attr : 0; }

