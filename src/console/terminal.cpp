#include "console/terminal.h"

#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Curses as functions only: its macros (clear, erase, ...) would take the
// names of the standard containers' members.
#define NCURSES_NOMACROS 1
#include <curses.h>

#include "console/keyboard.h"
#include "console/key_decoder.h"
#include "console/screen.h"

namespace {

constexpr int kEscDelayMs = 25;       // curses' own wait after a lone Esc
constexpr int kSequenceGapMs = 25;    // our wait for the rest of a sequence
constexpr int kWaitSliceMs = 100;     // longest single wait of curses
constexpr int kDosToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kBrightBit = 8;
constexpr int kColourCount = 16;
constexpr int kUnderlineCursor = 4;   // DECSCUSR styles
constexpr int kBlockCursor = 2;
constexpr int kCursesVisible = 1;
constexpr int kCursesVeryVisible = 2;

// xterm's modifyOtherKeys (mode 1): keys such as Ctrl+Tab are reported as
// escape sequences; terminals that do not know it ignore it.
constexpr std::string_view kAskExtendedKeys = "\x1b[>4;1m";
constexpr std::string_view kResetExtendedKeys = "\x1b[>4m";

struct ScreenDeleter {
  void operator()(SCREEN* s) const { delscreen(s); }
};

struct TerminalModule {
  std::unique_ptr<SCREEN, ScreenDeleter> screen;
  bool started = false;
  bool haveSavedModes = false;
  termios savedModes{};
  std::string signalRestore;     // bytes written by TerminalStopFromSignal

  // What the terminal shows now.
  std::array<Cell, kRows * kCols> shown{};
  bool shownValid = false;
  bool tooSmall = false;
  CursorShape shownShape = CursorShape::Hidden;
  bool shapeValid = false;
  const char* cursorStyle = nullptr;  // terminfo Ss, when the terminal has it
  const char* cursorReset = nullptr;  // terminfo Se

  int colours = 0;
  std::array<short, 256> pairOf{};    // colour pair of each attribute byte
  short nextPair = 1;

  TerminalKeys keys;
  std::vector<int> pending;           // read from curses, not yet decoded
};
TerminalModule tty;

volatile std::sig_atomic_t stoppedBySignal = 0;

bool ValidCapability(const char* s) { return s != nullptr && s != reinterpret_cast<const char*>(-1); }

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void PutCapability(const char* s) {
  if (ValidCapability(s)) putp(s);
}

void SendRaw(std::string_view bytes) {
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, bytes);
}

// --- Output --------------------------------------------------------------

int AnsiColour(int dos) { return kDosToAnsi[dos & 7] + ((dos & kBrightBit) ? kBrightBit : 0); }

// The curses attributes and colour pair for an attribute byte.
void CursesAttr(std::uint8_t attr, attr_t& a, short& pair) {
  int fg = attr & 0x0F;
  int bg = attr >> 4;
  a = A_NORMAL;
  pair = 0;
  if (tty.colours < 8) {
    if (fg & kBrightBit) a |= A_BOLD;
    if (bg != 0) a |= A_REVERSE;
    return;
  }
  if (tty.colours < kColourCount) {
    if (fg & kBrightBit) a |= A_BOLD;
    fg &= 7;
    bg &= 7;
  }
  short& p = tty.pairOf[attr];
  if (p == 0 && tty.nextPair < COLOR_PAIRS) {
    if (init_pair(tty.nextPair, static_cast<short>(AnsiColour(fg)), static_cast<short>(AnsiColour(bg))) == OK)
      p = tty.nextPair++;
  }
  pair = p;
}

void PutCell(int row, int col, const Cell& cell) {
  wchar_t wch[2] = {static_cast<wchar_t>(Cp437ToUnicode(cell.ch)), L'\0'};
  attr_t a;
  short pair;
  CursesAttr(cell.attr, a, pair);
  cchar_t cc;
  setcchar(&cc, wch, a, pair, nullptr);
  mvwadd_wch(stdscr, row, col, &cc);
}

void ShowCursorShape(CursorShape shape) {
  if (tty.shapeValid && shape == tty.shownShape) return;
  tty.shownShape = shape;
  tty.shapeValid = true;
  if (shape == CursorShape::Hidden) {
    curs_set(0);
    return;
  }
  if (ValidCapability(tty.cursorStyle)) {
    curs_set(kCursesVisible);
    int style = shape == CursorShape::Insert ? kBlockCursor : kUnderlineCursor;
    PutCapability(tiparm(tty.cursorStyle, style));
    std::fflush(stdout);
  } else {
    curs_set(shape == CursorShape::Insert ? kCursesVeryVisible : kCursesVisible);
  }
}

void ShowTooSmallNotice() {
  std::string notice = "Please make the terminal at least 80 x 25 (now " + std::to_string(COLS) + " x " +
                       std::to_string(LINES) + ").";
  werase(stdscr);
  mvwaddnstr(stdscr, 0, 0, notice.c_str(), std::max(COLS, 1));
  curs_set(0);
  tty.shapeValid = false;
  wrefresh(stdscr);
}

void Present() {
  if (!tty.started) return;
  if (LINES < kRows || COLS < kCols) {
    if (!tty.tooSmall) tty.shownValid = false;
    tty.tooSmall = true;
    ShowTooSmallNotice();
    return;
  }
  if (tty.tooSmall) {
    tty.tooSmall = false;
    werase(stdscr);
    tty.shownValid = false;
  }
  const ScreenState& s = Screen();
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      std::size_t i = static_cast<std::size_t>(r * kCols + c);
      if (tty.shownValid && tty.shown[i] == s.cells[i]) continue;
      PutCell(r, c, s.cells[i]);
      tty.shown[i] = s.cells[i];
    }
  }
  tty.shownValid = true;
  wmove(stdscr, s.cursorRow, s.cursorCol);
  wnoutrefresh(stdscr);
  doupdate();
  ShowCursorShape(s.shape);
}

void Repaint() {
  tty.shownValid = false;
  clearok(curscr, TRUE);
  Present();
}

void Bell() {
  if (tty.started) beep();
}

// --- Input ---------------------------------------------------------------

int ReadInput(int timeoutMs) {
  wtimeout(stdscr, timeoutMs);
  return wgetch(stdscr);
}

// Everything the terminal has sent so far goes into `pending`; a Ctrl+C in
// it throws away what was typed before it.
void DrainInput() {
  for (;;) {
    int c = ReadInput(0);
    if (c == ERR) break;
    tty.pending.push_back(c);
  }
  std::size_t drop = BrokenTypeAhead(tty.pending);
  tty.pending.erase(tty.pending.begin(), tty.pending.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The next key from `pending`, waiting briefly for the rest of a sequence.
// kNoKey when pending holds no key (yet).
KeyCode NextPendingKey() {
  while (!tty.pending.empty()) {
    DecodedKey d = DecodeKey(tty.pending, true, tty.keys);
    if (d.used == 0) {
      int c = ReadInput(kSequenceGapMs);
      if (c != ERR) {
        tty.pending.push_back(c);
        continue;
      }
      d = DecodeKey(tty.pending, false, tty.keys);
    }
    tty.pending.erase(tty.pending.begin(), tty.pending.begin() + static_cast<std::ptrdiff_t>(d.used));
    if (d.key == kKeyResize) {
      Repaint();
      continue;
    }
    if (d.key == kKeyBreak || d.key == kNoKey) continue;
    // Keys typed while the notice hides the screen would act unseen.
    if (tty.tooSmall) continue;
    return d.key;
  }
  return kNoKey;
}

KeyCode TerminalRead(int idleMs) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  for (;;) {
    DrainInput();
    KeyCode k = NextPendingKey();
    if (k != kNoKey) return k;
    Present();
    int wait = kWaitSliceMs;
    if (idleMs >= 0) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
      if (waited >= idleMs) return kNoKey;
      wait = std::min<int>(wait, static_cast<int>(idleMs - waited));
    }
    int c = ReadInput(wait);
    if (c != ERR) tty.pending.push_back(c);
  }
}

bool TerminalAvailable() {
  DrainInput();
  while (!tty.pending.empty()) {
    DecodedKey d = DecodeKey(tty.pending, true, tty.keys);
    if (d.used == 0) return true;  // a key is arriving
    if (d.key == kKeyResize) {
      tty.pending.erase(tty.pending.begin());
      Repaint();
      continue;
    }
    if (d.key == kNoKey || d.key == kKeyBreak || tty.tooSmall) {
      tty.pending.erase(tty.pending.begin(), tty.pending.begin() + static_cast<std::ptrdiff_t>(d.used));
      continue;
    }
    return true;
  }
  return false;
}

void DiscardTypeAhead() {
  flushinp();
  tty.pending.clear();
}

void LookUpExtendedKeys() {
  tty.keys.extended.clear();
  for (const ExtendedKeyName& n : kExtendedKeyNames) {
    std::string name(n.name);
    const char* seq = tigetstr(name.c_str());
    if (!ValidCapability(seq)) continue;
    int code = key_defined(seq);
    if (code > 0) tty.keys.extended.push_back(ExtendedKey{code, n.key});
  }
}

void SetUpColours() {
  tty.colours = 0;
  tty.pairOf.fill(0);
  tty.nextPair = 1;
  if (!has_colors()) return;
  start_color();
  tty.colours = COLORS;
}

// The bytes that put the terminal back without curses (signal path).
std::string SignalRestoreBytes() {
  std::string out(kResetExtendedKeys);
  auto add = [&](const char* cap) {
    if (ValidCapability(cap)) out += cap;
  };
  add(tigetstr("sgr0"));
  if (ValidCapability(tty.cursorReset)) out += tty.cursorReset;
  add(tigetstr("cnorm"));
  add(tigetstr("rmcup"));
  return out;
}

}  // namespace

bool TerminalStart() {
  if (tty.started) return true;
  // Only the character type: the glyphs need it, nothing else should change.
  std::setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || std::strcmp(codeset, "UTF-8") != 0) {
    std::fprintf(stderr,
                 "qbxutils: the terminal's character set is %s, not UTF-8; the screen's characters cannot "
                 "be shown.\nSet a UTF-8 locale, for example: LANG=C.UTF-8 qbxutils\n",
                 codeset ? codeset : "unknown");
    return false;
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "qbxutils: standard input and output must be a terminal.\n");
    return false;
  }
  tty.haveSavedModes = tcgetattr(STDIN_FILENO, &tty.savedModes) == 0;
  set_escdelay(kEscDelayMs);
  SCREEN* s = newterm(nullptr, stdout, stdin);
  if (s == nullptr) {
    std::fprintf(stderr, "qbxutils: this terminal (TERM=%s) is not known.\n",
                 std::getenv("TERM") ? std::getenv("TERM") : "");
    return false;
  }
  tty.screen.reset(s);
  set_term(s);
  raw();
  noecho();
  nonl();
  intrflush(stdscr, FALSE);
  keypad(stdscr, TRUE);
  meta(stdscr, TRUE);
  leaveok(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  SetUpColours();
  tty.cursorStyle = tigetstr("Ss");
  tty.cursorReset = tigetstr("Se");
  if (!ValidCapability(tty.cursorStyle)) tty.cursorStyle = nullptr;
  if (!ValidCapability(tty.cursorReset)) tty.cursorReset = nullptr;
  LookUpExtendedKeys();
  tty.signalRestore = SignalRestoreBytes();
  tty.pending.clear();
  tty.shownValid = false;
  tty.tooSmall = false;
  tty.shapeValid = false;
  tty.started = true;
  stoppedBySignal = 0;

  werase(stdscr);
  wrefresh(stdscr);
  SendRaw(kAskExtendedKeys);

  SetScreenBackend(ScreenBackend{&Present, &Bell});
  SetKeySource(KeySource{&TerminalAvailable, &TerminalRead, &DiscardTypeAhead});
  Present();
  return true;
}

void TerminalStop() {
  if (!tty.started) return;
  tty.started = false;
  SetScreenBackend(ScreenBackend{});
  SetKeySource(KeySource{});
  if (stoppedBySignal) return;
  SendRaw(kResetExtendedKeys);
  if (tty.cursorReset) PutCapability(tty.cursorReset);
  std::fflush(stdout);
  curs_set(kCursesVisible);
  endwin();
  tty.screen.reset();
}

void TerminalStopFromSignal() {
  if (!tty.started || stoppedBySignal) return;
  stoppedBySignal = 1;
  WriteAll(STDOUT_FILENO, tty.signalRestore);
  if (tty.haveSavedModes) tcsetattr(STDIN_FILENO, TCSANOW, &tty.savedModes);
}

void TerminalPrintLastScreen() {
  std::string out;
  for (int r = 0; r < kRows; ++r) {
    std::string row = RowText(r);
    std::size_t end = row.find_last_not_of(' ');
    row.resize(end == std::string::npos ? 0 : end + 1);
    out += Cp437ToUtf8(row);
    out += '\n';
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

