// Screen model: the 80 x 25 cell buffer that is the program's truth.
//
// Every cell holds a code page 437 character byte and an attribute byte (low
// nibble foreground, high nibble background, bit 7 a bright background).
// Rows 0-24 and columns 0-79, 0-based. Drawing only changes the buffer; a
// backend (terminal.h) shows it, and without one (tests, qbxtool) nothing
// leaves the buffer. A text is written along its row and should end within
// it; what would pass the row's end (or lie off the screen) is cut, never
// written elsewhere. No drawing operation moves the cursor.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/codepage.h"  // the code page of the cells
#include "base/messages.h"

inline constexpr int kRows = 25;
inline constexpr int kCols = 80;

inline constexpr std::uint8_t kAttrNormal = 3;
inline constexpr std::uint8_t kAttrTitle = 6;
inline constexpr std::uint8_t kAttrField = 11;
inline constexpr std::uint8_t kAttrMessage = 14;
inline constexpr std::uint8_t kAttrWhite = 15;


struct Cell {
  std::uint8_t ch = ' ';
  std::uint8_t attr = kAttrNormal;
  bool operator==(const Cell&) const = default;
};

enum class CursorShape : std::uint8_t { Hidden = 0, Normal = 1, Insert = 2 };

struct ScreenState {
  std::array<Cell, kRows * kCols> cells{};
  int cursorRow = 0;
  int cursorCol = 0;
  CursorShape shape = CursorShape::Hidden;
  bool isColour = true;
  bool moreAbove = false;  // page marks
  bool moreBelow = false;
  int beeps = 0;           // Beep() calls so far (tests read it)
};

ScreenState& Screen();     // the one screen
void ResetScreen();        // blank screen in attribute 3, for tests

void VideoInit();
void VideoRestore();

void DrawText(std::uint8_t attr, int row, int col, std::string_view text);
void DrawChars(int row, int col, std::string_view text);
void SetAttributes(std::uint8_t attr, int row, int col, int count);
void ScrollUp(int lines, int top, int left, int bottom, int right, std::uint8_t attr);
void ScrollDown(int lines, int top, int left, int bottom, int right, std::uint8_t attr);
void ClearRows(int top, int bottom, std::uint8_t attr);

// A saved rectangle: its corners and its cells, row after row.
struct SavedRect {
  int top = 0, left = 0, bottom = -1, right = -1;
  std::vector<Cell> cells;
};
void SaveScreenRect(SavedRect& buffer, int top, int left, int bottom, int right);
void RestoreScreenRect(const SavedRect& buffer);

void SetCursor(int row, int col);
void SetCursorShape(CursorShape shape);

void DrawRule(int row);
void DrawScreenFrame(std::string_view title);
void ShowPageMarks(bool moreAbove, bool moreBelow);
struct PageMarks { bool moreAbove = false, moreBelow = false; };
void SavePageMarks(PageMarks& pair);
void RestorePageMarks(const PageMarks& pair);
void OpenLowerWindow(SavedRect& buffer);
void CloseLowerWindow(const SavedRect& buffer);
void ShowBusy(bool on);

void Beep();

// Backend seam. A backend shows the cell buffer and rings the bell; without
// one (tests, qbxtool) drawing stays in the buffer. PresentScreen() pushes
// the buffer to the backend now; the drawing operations used for progress
// (DrawText, ShowBusy) call PresentIfDue(), which presents when at least
// kPresentIntervalMs passed since the last present, so that long operations
// that read no keys still show their status lines.
// RestartPresentInterval() starts that interval anew: the key reader calls
// it for every key it hands on, so that the answer to a key is shown once,
// whole, at the next key wait (not half drawn, with the cursor hidden).
struct ScreenBackend {
  void (*present)() = nullptr;
  void (*bell)() = nullptr;
};
inline constexpr int kPresentIntervalMs = 40;
void SetScreenBackend(ScreenBackend backend);
void PresentScreen();
void PresentIfDue();
void RestartPresentInterval();

// Text of a row as code page 437 bytes (tests compare rows as text).
std::string RowText(int row);
// The same row as UTF-8 (tests that compare against glyphs like "◄──┘").
std::string RowUtf8(int row);
std::uint8_t AttrAt(int row, int col);
