#include "files/list_navigator.h"

#include <algorithm>
#include <array>

#include "console/field_editor.h"
#include "console/prompt_line.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "platform/printer.h"
#include "base/errors.h"
#include "storage/block_file.h"

namespace {

constexpr int kMarkWidth = 2;  // the cursor mark and the blank after it
constexpr char kCursorMark = '\xFE';
constexpr char kItemMark = '_';

// Upper case of the accented letters 0x80-0xA7 of code page 437.
constexpr std::uint8_t kAccentedFirst = 0x80;
constexpr std::array<std::uint8_t, 40> kAccentedUpper = {
    0x80, 0x9A, 0x90, 0x41, 0x8E, 0x41, 0x8F, 0x80, 0x45, 0x45, 0x45, 0x49, 0x49, 0x49,
    0x8E, 0x8F, 0x90, 0x92, 0x92, 0x4F, 0x99, 0x4F, 0x55, 0x55, 0x59, 0x99, 0x9A, 0x9B,
    0x9C, 0x9D, 0x9E, 0x9F, 0x41, 0x49, 0x4F, 0x55, 0xA5, 0xA5, 0x41, 0x4F};
constexpr std::uint8_t kSharpS = 0xE1;

// Printing.
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kFormFeedLine = "\x0C\r\n";
constexpr std::size_t kDestinationCapacity = 14;
constexpr int kDestinationRow = 17;
constexpr int kDestinationLabelCol = 27;
constexpr int kDestinationFieldCol = 40;
constexpr int kDestinationFieldWidth = 14;
constexpr int kDestinationHintCol = 55;
constexpr int kPromptRow = 23;
constexpr std::string_view kDestinationLabel = "Destination: ";
constexpr std::string_view kDestinationHint = "(LPT1:, LPT2:, filename)";
constexpr std::string_view kDefaultDestination = "LPT1:";
constexpr std::string_view kAskDestination =
    "Type a filename or device, then press \x11\xC4\xC4\xD9" ".  To cancel, press Esc.";
constexpr std::string_view kAskReplace =
    "The file already exists.  To replace it, press \x11\xC4\xC4\xD9" ". To cancel, press Esc.";
constexpr std::string_view kPrintFailed =
    "Printing to this Destination was unsuccessful.  Press Esc to cancel.";

NavigatorState navigator;

// One call of NavigateList.
struct Call {
  ListWindow& w;
  std::span<LString> rowKeys;
  ListSource source;
  LString key = MakeLString(kListKeyCapacity);    // the working key
  LString text = MakeLString(kListTextCapacity);  // the text buffer
  int width = 0;                                  // of the text column
  std::size_t offset = 0;                         // horizontal offset
  int markRow = 0;                                // row where the mark is drawn

  LString& RowKey(int row) { return rowKeys[static_cast<std::size_t>(row - w.top)]; }
  bool Empty() const { return w.lastRow < w.cursorRow; }
  int Rows() const { return w.bottom - w.top + 1; }

  bool Ask(ListOp op) { return source(op, key, text); }
};

// The text columns of a row: the text without its first `offset` characters,
// cut or blank-padded to the width.
void DrawRowText(const Call& c, int row, std::string_view text, std::size_t offset) {
  std::string shown = offset < text.size() ? std::string(text.substr(offset)) : std::string();
  shown.resize(static_cast<std::size_t>(c.width), ' ');
  DrawText(kAttrNormal, row, c.w.left + kMarkWidth, shown);
}

void DrawRow(const Call& c, int row, bool hasItem, std::string_view text) {
  DrawText(kAttrNormal, row, c.w.left, hasItem ? std::string_view("_ ") : std::string_view("  "));
  DrawRowText(c, row, hasItem ? text : std::string_view(), 0);
}

void DrawCursor(Call& c) {
  DrawText(kAttrNormal, c.markRow, c.w.left, std::string_view(&kItemMark, 1));
  SetAttributes(kAttrNormal, c.markRow, c.w.left + kMarkWidth, c.width);
  DrawText(kAttrField, c.w.cursorRow, c.w.left, std::string_view(&kCursorMark, 1));
  SetAttributes(kAttrField, c.w.cursorRow, c.w.left + kMarkWidth, c.width);
  c.markRow = c.w.cursorRow;
  SetCursor(c.w.cursorRow, c.w.left);
  ShowPageMarks(navigator.moreAbove, navigator.moreBelow);
}

// Fills the window with the items after the working key.
void FillForward(Call& c) {
  c.w.lastRow = c.w.top - 1;
  for (int row = c.w.top; row <= c.w.bottom; ++row) {
    bool found = c.Ask(ListOp::Next);
    if (found) {
      c.w.lastRow = row;
      StrAssign(c.RowKey(row), c.key.view());
    }
    DrawRow(c, row, found, c.text.view());
  }
  navigator.moreBelow = c.Ask(ListOp::Next);
  if (c.w.cursorRow > c.w.lastRow) c.w.cursorRow = c.w.lastRow;
  if (c.w.cursorRow < c.w.top) c.w.cursorRow = c.w.top;
  // Every row was drawn afresh; the mark goes with the cursor, so that a
  // shorter page leaves no item mark on a row without an item.
  c.markRow = c.w.cursorRow;
}

void StartAtFirst(Call& c) {
  navigator.moreAbove = false;
  c.Ask(ListOp::First);
  c.w.cursorRow = c.w.top;
  FillForward(c);
  c.w.cursorRow = c.w.top;
}

// Down on the last row: one item more at the bottom.
void ScrollForward(Call& c) {
  ScrollUp(1, c.w.top, c.w.left, c.w.bottom, c.w.right, kAttrNormal);
  for (int row = c.w.top; row < c.w.bottom; ++row) StrAssign(c.RowKey(row), c.RowKey(row + 1).view());
  c.markRow = std::max(c.markRow - 1, c.w.top);
  StrAssign(c.key, c.RowKey(c.w.bottom).view());
  bool found = c.Ask(ListOp::Next);
  if (!found) {
    c.w.lastRow -= 1;
    // A source whose look-ahead promised an item it then did not deliver:
    // keep the cursor on an item.
    if (c.w.cursorRow > c.w.lastRow) c.w.cursorRow = std::max(c.w.lastRow, c.w.top);
  }
  StrAssign(c.RowKey(c.w.bottom), c.key.view());
  DrawRow(c, c.w.bottom, found, c.text.view());
  navigator.moreBelow = c.Ask(ListOp::Next);
  navigator.moreAbove = true;
}

// Up on the top row: one item more at the top.
void ScrollBack(Call& c) {
  ScrollDown(1, c.w.top, c.w.left, c.w.bottom, c.w.right, kAttrNormal);
  for (int row = c.w.bottom; row > c.w.top; --row) StrAssign(c.RowKey(row), c.RowKey(row - 1).view());
  c.markRow = std::min(c.markRow + 1, c.w.bottom);
  StrAssign(c.key, c.RowKey(c.w.top).view());
  // moreAbove promised an item before the top row.
  CheckFileResult(c.Ask(ListOp::Previous));
  StrAssign(c.RowKey(c.w.top), c.key.view());
  DrawRow(c, c.w.top, true, c.text.view());
  navigator.moreAbove = c.Ask(ListOp::Previous);
  if (c.w.lastRow < c.w.bottom) {
    c.w.lastRow += 1;
    navigator.moreBelow = false;
  } else {
    navigator.moreBelow = true;
  }
}

// The window starts as many items before the working key as it has rows, or
// at the first item.
void PageBack(Call& c) {
  for (int i = 0; i < c.Rows(); ++i) c.Ask(ListOp::Previous);
  if (c.Ask(ListOp::Previous)) {
    navigator.moreAbove = true;
  } else {
    navigator.moreAbove = false;
    c.Ask(ListOp::First);
  }
  FillForward(c);
}

void PageBackFromTop(Call& c) {
  StrAssign(c.key, c.RowKey(c.w.top).view());
  PageBack(c);
  navigator.moreBelow = true;
}

void NextPage(Call& c) {
  StrAssign(c.key, c.RowKey(c.w.bottom).view());
  FillForward(c);
  navigator.moreAbove = true;
}

void GoToEnd(Call& c) {
  navigator.moreBelow = false;
  c.Ask(ListOp::Last);
  PageBack(c);
}

void LetterSearch(Call& c, std::uint8_t letter) {
  StrAssign(c.key, c.RowKey(c.w.cursorRow).view());
  StrAssign(c.text, std::string_view(reinterpret_cast<const char*>(&letter), 1));
  if (!c.Ask(ListOp::Letter)) return;
  for (int row = c.w.top; row <= c.w.lastRow; ++row) {
    if (c.RowKey(row).view() == c.key.view()) {
      c.w.cursorRow = row;
      return;
    }
  }
  navigator.moreAbove = c.Ask(ListOp::Previous);
  c.w.cursorRow = c.w.top;
  FillForward(c);
}

bool IsHorizontalKey(KeyCode key) {
  return key == kKeyLeft || key == kKeyRight || key == kKeyCtrlLeft || key == kKeyCtrlRight;
}

// Left, Right, Ctrl+Left and Ctrl+Right move the text of the cursor row
// sideways; returns the first other key, with the offset back at 0.
KeyCode ScrollSideways(Call& c, KeyCode key) {
  std::size_t maxOffset = 0;
  if (!c.Empty()) {
    StrAssign(c.key, c.RowKey(c.w.cursorRow).view());
    if (c.Ask(ListOp::Find) && c.text.size() > static_cast<std::size_t>(c.width))
      maxOffset = c.text.size() - static_cast<std::size_t>(c.width);
  } else {
    StrAssign(c.text, "");
  }
  const std::size_t width = static_cast<std::size_t>(c.width);
  while (IsHorizontalKey(key)) {
    if (key == kKeyLeft) {
      if (c.offset > 0) c.offset -= 1;
    } else if (key == kKeyRight) {
      if (c.offset < maxOffset) c.offset += 1;
    } else if (key == kKeyCtrlLeft) {
      c.offset = c.offset > width ? c.offset - width : 0;
    } else {
      c.offset = c.offset + width < maxOffset ? c.offset + width : maxOffset;
    }
    DrawRowText(c, c.w.cursorRow, c.text.view(), c.offset);
    DrawCursor(c);
    key = GetKey();
  }
  c.offset = 0;
  DrawRowText(c, c.w.cursorRow, c.text.view(), 0);
  return key;
}

bool IsLetterKey(KeyCode key) {
  return (key >= 0x21 && key <= 0x7E) || (key >= 0x80 && key <= 0xA7) || key == kSharpS;
}

// Where the printed list goes: a printer port or a file.
struct PrintDestination {
  BlockFile file;
  PrinterJob printer;
  bool toPrinter = false;
};

bool OpenDestination(PrintDestination& dest, std::string_view name) {
  DosName parsed;
  if (ParseDosName(name, parsed) == ParseResult::Ok && parsed.printer != 0) {
    dest.toPrinter = true;
    return OpenPrinter(dest.printer, parsed.printer);
  }
  dest.toPrinter = false;
  return CreateBlockFile(dest.file, name);
}

// Results are not tested: a failing printer has had its device-error prompt.
void WriteDestination(PrintDestination& dest, std::string_view bytes) {
  if (dest.toPrinter)
    PrinterWrite(dest.printer, bytes);
  else
    WriteBytes(dest.file, bytes);
}

void CloseDestination(PrintDestination& dest) {
  if (dest.toPrinter)
    ClosePrinter(dest.printer);
  else
    CloseBlockFile(dest.file);
}

void DiscardTypeAhead() {
  while (KeyAvailable()) ReadKeyCode();
}

// Asks for the print destination in the lower window; true when one was
// opened, false when the user cancelled.
bool AskDestination(PrintDestination& dest) {
  SavedRect lower;
  OpenLowerWindow(lower);
  DrawText(kAttrNormal, kDestinationRow, kDestinationLabelCol, kDestinationLabel);
  DrawText(kAttrNormal, kDestinationRow, kDestinationHintCol, kDestinationHint);
  DrawRule(kPromptRow);
  ShowMessage(kAskDestination);
  LString destination = MakeLString(kDestinationCapacity, kDefaultDestination);
  bool opened = false;
  for (;;) {
    if (!EditField(kDestinationCapacity, destination, kDestinationRow, kDestinationFieldCol,
                   kDestinationFieldWidth))
      break;
    if (FileExistsNonEmpty(destination.view())) {
      DiscardTypeAhead();
      Beep();
      Beep();
      if (!AskEnterOrEsc(kAskReplace)) {
        ShowMessage(kAskDestination);
        continue;
      }
    }
    if (OpenDestination(dest, destination.view())) {
      opened = true;
      break;
    }
    ShowMessage(kPrintFailed);
  }
  CloseLowerWindow(lower);
  return opened;
}

// Ctrl+PrtSc: the whole list, one item per line, between an empty line and a
// form-feed line. The window is not touched.
void PrintList(ListSource source) {
  PrintDestination dest;
  if (!AskDestination(dest)) return;
  LString key = MakeLString(kListKeyCapacity);
  LString text = MakeLString(kListTextCapacity);
  WriteDestination(dest, kLineEnd);
  source(ListOp::First, key, text);
  while (source(ListOp::Next, key, text)) {
    WriteDestination(dest, text.view());
    WriteDestination(dest, kLineEnd);
  }
  WriteDestination(dest, kFormFeedLine);
  CloseDestination(dest);
}

// Acts on one key; true when the key ends the navigator.
bool ActOnKey(Call& c, KeyCode key) {
  ListWindow& w = c.w;
  switch (key) {
    case kKeyUp:
    case kKeyBackspace:
    case kKeyShiftTab:
      if (w.cursorRow > w.top)
        w.cursorRow -= 1;
      else if (navigator.moreAbove)
        ScrollBack(c);
      return false;
    case kKeyDown:
    case ' ':
    case kKeyTab:
      if (w.lastRow > w.cursorRow)
        w.cursorRow += 1;
      else if (w.cursorRow == w.lastRow && navigator.moreBelow)
        ScrollForward(c);
      return false;
    case kKeyPgUp:
      if (navigator.moreAbove) PageBackFromTop(c);
      return false;
    case kKeyPgDn:
      if (navigator.moreBelow) NextPage(c);
      return false;
    case kKeyCtrlUp:
      if (w.cursorRow > w.top)
        w.cursorRow = w.top;
      else if (navigator.moreAbove)
        PageBackFromTop(c);
      return false;
    case kKeyCtrlDown:
      if (w.cursorRow < w.lastRow)
        w.cursorRow = w.lastRow;
      else if (w.cursorRow == w.lastRow && navigator.moreBelow)
        NextPage(c);
      return false;
    case kKeyHome:
      w.cursorRow = w.top;
      return false;
    case kKeyEnd:
      if (!c.Empty()) w.cursorRow = w.lastRow;
      return false;
    case kKeyCtrlHome:
    case kKeyCtrlPgUp:
      if (navigator.moreAbove) StartAtFirst(c);
      w.cursorRow = w.top;
      return false;
    case kKeyCtrlEnd:
    case kKeyCtrlPgDn:
      if (navigator.moreBelow) GoToEnd(c);
      w.cursorRow = w.lastRow >= w.top ? w.lastRow : w.top;
      return false;
    case kKeyEnter:
    case kKeyF10:
      if (!c.Empty()) return true;
      Beep();
      return false;
    case kKeyEsc:
      return true;
    case kKeyCtrlPrtSc:
      PrintList(c.source);
      return false;
    default:
      break;
  }
  if (IsLetterKey(key)) {
    if (!c.Empty()) LetterSearch(c, LetterSearchUpper(static_cast<std::uint8_t>(key)));
    return false;
  }
  return true;
}

}  // namespace

NavigatorState& Navigator() { return navigator; }

void ResetNavigator() { navigator = NavigatorState{}; }

std::uint8_t LetterSearchUpper(std::uint8_t ch) {
  if (ch >= 'a' && ch <= 'z') return static_cast<std::uint8_t>(ch - 'a' + 'A');
  if (ch >= kAccentedFirst && ch < kAccentedFirst + kAccentedUpper.size())
    return kAccentedUpper[ch - kAccentedFirst];
  return ch;
}

KeyCode NavigateList(int mode, ListWindow& window, std::span<LString> rowKeys, ListSource source) {
  PageMarks savedMarks;
  SavePageMarks(savedMarks);
  Call c{window, rowKeys, source};
  c.width = window.right - window.left - 1;
  c.offset = 0;
  c.markRow = window.cursorRow;
  if (mode == kStartAtFirst) StartAtFirst(c);

  KeyCode key = 0;
  for (;;) {
    DrawCursor(c);
    key = GetKey();
    if (IsHorizontalKey(key)) key = ScrollSideways(c, key);
    if (ActOnKey(c, key)) break;
  }
  RestorePageMarks(savedMarks);
  return key;
}
