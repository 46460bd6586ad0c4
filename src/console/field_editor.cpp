/*
 * Edits one line of text on screen, changing the caller's string in place until an ending key
 * arrives. Each key becomes a change of text, cursor column or scroll. Typing and some movement
 * keys may push the cursor past the right edge; the top of the loop turns that excess into scroll
 * before the next key is read. Scroll and column are handed back packed in one word, so an edit
 * can be resumed.
 */
#include "console/field_editor.h"

#include <algorithm>
#include <string>

#include "console/screen.h"

// Written as each edit ends; it tells Enter from F10 and Esc from F2, which the bool result
// merges.
KeyCode lastEditKey = 0;

namespace {

constexpr char kFieldFill = '\xFA';  // middle dot in the empty positions
constexpr std::uint8_t kBright = 8;
constexpr int kScrollShift = 8;
constexpr std::uint16_t kColumnMask = 0xFF;
constexpr KeyCode kFirstNonChar = 256;

// One edit in progress; every key works on this record.
struct Field {
  std::size_t maxLen;
  LString& text;
  int row, col, width;
  std::uint8_t attr;
  int lastCol;
  // Negative when the field is wider than maxLen; ScrollTo then holds the scroll at 0.
  int maxScroll;
  int cursorCol = 0;
  int scroll = 0;

  int Length() const { return static_cast<int>(text.size()); }
  // 1-based text position under the cursor.
  int Pos() const { return scroll + (cursorCol - col) + 1; }

  void Redraw() const {
    std::string shown;
    if (scroll < Length()) shown = text.text.substr(static_cast<std::size_t>(scroll), static_cast<std::size_t>(width));
    shown.resize(static_cast<std::size_t>(width), kFieldFill);
    DrawText(static_cast<std::uint8_t>(attr + kBright), row, col, shown);
  }

  void ScrollTo(int wanted) {
    wanted = std::clamp(wanted, 0, std::max(maxScroll, 0));
    if (wanted != scroll) {
      scroll = wanted;
      Redraw();
    }
  }

  void TypeCharacter(KeyCode key, bool insert) {
    char c = static_cast<char>(key);
    // The cursor may stand beyond the text, so the gap is filled with spaces: with "ab" and
    // position 5, two are added and the character lands fifth.
    std::size_t pos = static_cast<std::size_t>(Pos());
    while (text.size() < pos - 1) StrConcat(text, " ");
    if (insert) {
      // A full text gives up its last character to make room for the inserted one.
      if (text.size() >= maxLen) StrTruncate(text, text.size() - 1);
      if (pos > text.size())
        StrConcat(text, std::string_view(&c, 1));
      else
        StrInsert(text, std::string_view(&c, 1), pos);
    } else if (pos > text.size()) {
      StrConcat(text, std::string_view(&c, 1));
    } else {
      text.text[pos - 1] = c;
    }
    Redraw();
    ++cursorCol;
  }

  void Backspace(bool insert) {
    if (cursorCol == col) return;
    // At the last column of a full text the cursor stays: the last
    // character is the one taken away.
    if (!(cursorCol == lastCol && text.size() == maxLen)) --cursorCol;
    std::size_t pos = static_cast<std::size_t>(Pos());
    if (pos > text.size()) return;
    // Overwriting in mid-text blanks the character instead, so that those after it keep their
    // positions.
    if (insert || pos == text.size())
      StrDelete(text, pos, 1);
    else
      text.text[pos - 1] = ' ';
    Redraw();
  }
};

}  // namespace

bool EditText(std::size_t maxLen, LString& text, int row, int col, int width, std::uint8_t attr, bool allowF2,
              std::uint16_t& state) {
  Field f{maxLen, text, row, col, width, attr, col + width - 1, static_cast<int>(maxLen) - width};
  if (state != 0) {
    f.scroll = state >> kScrollShift;
    f.cursorCol = std::max(static_cast<int>(state & kColumnMask), col);
  } else {
    f.cursorCol = col;
    f.scroll = 0;
  }
  f.Redraw();

  KeyCode key;
  for (;;) {
    int wanted = f.scroll;
    // With columns 5 to 14, a cursor at 15 becomes column 14 and one more scroll; at the scroll
    // limit ScrollTo clamps and the cursor stays on the last column.
    if (f.cursorCol > f.lastCol) {
      wanted += f.cursorCol - f.lastCol;
      f.cursorCol = f.lastCol;
    }
    f.ScrollTo(wanted);
    SetCursor(row, f.cursorCol);
    key = GetKey();
    bool insert = Keyboard().insertMode;

    if (key == kKeyEnter || key == kKeyEsc || key == kKeyF10) break;
    if (key == kKeyF2) {
      if (allowF2) break;
      Beep();
      continue;
    }
    switch (key) {
      case kKeyTab:
        break;
      case kKeyLeft:
        if (f.cursorCol > col)
          --f.cursorCol;
        else if (f.scroll > 0)
          f.ScrollTo(f.scroll - 1);
        break;
      case kKeyRight:
        if (f.cursorCol < f.lastCol || f.Length() > f.scroll + width) ++f.cursorCol;
        break;
      case kKeyHome:
      case kKeyShiftTab:
        f.ScrollTo(0);
        f.cursorCol = col;
        break;
      case kKeyEnd:
        if (f.Length() < f.scroll) f.ScrollTo(f.Length());
        // May lie far past lastCol: 30 characters, width 10, col 5 and scroll 0 give 35, so the
        // loop asks for scroll 21. If maxLen is 30 that is clamped to 20, with the cursor on the
        // last character.
        f.cursorCol = col + f.Length() - f.scroll;
        break;
      case kKeyCtrlLeft:
        if (f.cursorCol == col) f.ScrollTo(f.scroll <= width ? 0 : f.scroll - width);
        f.cursorCol = col;
        break;
      case kKeyCtrlRight:
        if (f.cursorCol == f.lastCol && f.Length() > f.scroll + width) f.ScrollTo(f.scroll + width);
        f.cursorCol = f.lastCol;
        break;
      case kKeyDel:
        if (f.Pos() <= f.Length()) {
          StrDelete(text, static_cast<std::size_t>(f.Pos()), 1);
          f.Redraw();
        }
        break;
      case kKeyCtrlDel:
        if (f.Pos() <= f.Length()) {
          StrTruncate(text, static_cast<std::size_t>(f.Pos() - 1));
          f.Redraw();
        }
        break;
      case kKeyBackspace:
        f.Backspace(insert);
        break;
      default:
        if (key >= kFirstNonChar)
          Beep();
        else
          f.TypeCharacter(key, insert);
    }
  }

  // F2 keeps the scroll and the bright field for a later resume. Other endings show the start of
  // the text in the plain attribute, after blanks that clear the fill dots.
  if (key != kKeyF2) {
    f.scroll = 0;
    DrawText(attr, row, col, std::string(static_cast<std::size_t>(width), ' '));
    DrawText(attr, row, col, text.view().substr(0, static_cast<std::size_t>(width)));
  }
  lastEditKey = key;
  state = static_cast<std::uint16_t>((f.scroll << kScrollShift) + f.cursorCol);
  // Esc does not undo: the text keeps its edits whatever is returned.
  return key == kKeyEnter || key == kKeyF10;
}

bool EditField(std::size_t maxLen, LString& text, int row, int col, int width) {
  std::uint16_t state = 0;
  return EditText(maxLen, text, row, col, width, kAttrNormal, false, state);
}
