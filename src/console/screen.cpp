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

// Unicode of every code page 437 byte. 0x00 shows as a blank; the control
// range carries the PC's glyphs (0x07 bullet, 0x11 left pointer, ...).
constexpr std::array<char16_t, 256> kCp437 = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Characters typed in forms that have no byte of their own but stand for
// one: the Greek small beta and mu that the PC font draws as 0xE1 and 0xE6.
struct Alias {
  char32_t u;
  std::uint8_t ch;
};
constexpr std::array<Alias, 3> kAliases{{{0x03B2, 0xE1}, {0x03BC, 0xE6}, {0x2205, 0xED}}};

struct ScreenModule {
  ScreenState screen;
  ScreenBackend backend;
  std::chrono::steady_clock::time_point lastPresent{};
};
ScreenModule module;

int Clamp(int v, int lo, int hi) { return std::max(lo, std::min(v, hi)); }

Cell& At(int row, int col) { return module.screen.cells[static_cast<std::size_t>(row * kCols + col)]; }

bool OnScreen(int row, int col) { return row >= 0 && row < kRows && col >= 0 && col < kCols; }

// Runs fn(cell) for each cell of a text of n cells from (row, col), cut to
// the row: nothing is ever written outside the buffer.
template <class Fn>
void ForCells(int row, int col, int n, Fn fn) {
  if (row < 0 || row >= kRows) return;
  for (int i = 0; i < n; ++i) {
    int c = col + i;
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

void AppendUtf8(std::string& out, char32_t u) {
  if (u < 0x80) {
    out += static_cast<char>(u);
  } else if (u < 0x800) {
    out += static_cast<char>(0xC0 | (u >> 6));
    out += static_cast<char>(0x80 | (u & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (u >> 12));
    out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (u & 0x3F));
  }
}

}  // namespace

ScreenState& Screen() { return module.screen; }

void ResetScreen() {
  module.screen = ScreenState{};
  module.screen.cells.fill(Cell{' ', kAttrNormal});
}

void VideoInit() {
  module.screen.isColour = true;
  SetCursorShape(CursorShape::Hidden);
}

void VideoRestore() {
  SetCursorShape(CursorShape::Normal);
  PresentScreen();
}

void DrawText(std::uint8_t attr, int row, int col, std::string_view text) {
  ForCells(row, col, static_cast<int>(text.size()), [&](Cell& cell, int i) {
    cell = Cell{static_cast<std::uint8_t>(text[static_cast<std::size_t>(i)]), attr};
  });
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
  if (lines <= 0 || lines >= height) {
    FillRect(top, left, bottom, right, attr);
    return;
  }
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
  for (int r = bottom; r - lines >= top; --r)
    for (int c = left; c <= right; ++c) At(r, c) = At(r - lines, c);
  FillRect(top, left, top + lines - 1, right, attr);
}

void ClearRows(int top, int bottom, std::uint8_t attr) { ScrollUp(0, top, 0, bottom, kCols - 1, attr); }

void SaveScreenRect(SavedRect& buffer, int top, int left, int bottom, int right) {
  buffer.cells.clear();
  if (!ClipRect(top, left, bottom, right)) {
    buffer.top = buffer.left = 0;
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
  int col = (kCols - static_cast<int>(title.size())) / 2;
  DrawText(kAttrTitle, kTitleRow, std::max(col, 0), title);
  DrawRule(1);
  DrawRule(kPromptRow);
  SetAttributes(kAttrTitle, kMessageRow, 0, kCols);
}

void ShowPageMarks(bool moreAbove, bool moreBelow) {
  module.screen.moreAbove = moreAbove;
  module.screen.moreBelow = moreBelow;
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
  module.lastPresent = std::chrono::steady_clock::now();
  module.backend.present();
}

void PresentIfDue() {
  if (!module.backend.present) return;
  auto now = std::chrono::steady_clock::now();
  if (now - module.lastPresent >= std::chrono::milliseconds(kPresentIntervalMs)) PresentScreen();
}

std::string RowText(int row) {
  std::string s;
  if (row < 0 || row >= kRows) return s;
  for (int c = 0; c < kCols; ++c) s += static_cast<char>(At(row, c).ch);
  return s;
}

std::string RowUtf8(int row) { return Cp437ToUtf8(RowText(row)); }

std::uint8_t AttrAt(int row, int col) { return OnScreen(row, col) ? At(row, col).attr : 0; }

char32_t Cp437ToUnicode(std::uint8_t ch) { return kCp437[ch]; }

bool UnicodeToCp437(char32_t u, std::uint8_t& out) {
  // 0x00 shares the blank's glyph; a typed blank is 0x20.
  for (int i = 1; i < 256; ++i) {
    if (kCp437[static_cast<std::size_t>(i)] == u) {
      out = static_cast<std::uint8_t>(i);
      return true;
    }
  }
  for (const Alias& a : kAliases) {
    if (a.u == u) {
      out = a.ch;
      return true;
    }
  }
  return false;
}

std::string Cp437ToUtf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size() * 3);
  for (char c : cp437) AppendUtf8(out, Cp437ToUnicode(static_cast<std::uint8_t>(c)));
  return out;
}
