#include "console/terminal.h"

#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
#include "platform/signals.h"

namespace {

constexpr int kEscDelayMs = 25;       // curses' own wait after a lone Esc
constexpr int kSequenceGapMs = 25;    // our wait for the rest of a sequence
constexpr int kWaitSliceMs = 100;     // longest single wait of curses
constexpr int kDosToAnsi[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kBrightBit = 8;
constexpr int kColourCount = 16;
constexpr int kUnderlineCursor = 4;   // DECSCUSR styles
constexpr int kBlockCursor = 2;
// Unchanged cells between two changed ones on a row are written again, in
// place of a cursor move, when there are at most this many of them.
constexpr int kGapRewrite = 3;

// xterm's modifyOtherKeys (mode 1): keys such as Ctrl+Tab are reported as
// escape sequences; terminals that do not know it ignore it.
constexpr std::string_view kAskExtendedKeys = "\x1b[>4;1m";
constexpr std::string_view kResetExtendedKeys = "\x1b[>4m";

struct ScreenDeleter {
  void operator()(SCREEN* s) const { delscreen(s); }
};
struct WindowDeleter {
  void operator()(WINDOW* w) const { delwin(w); }
};

// The terminal's drawing state: the colours as terminal colour numbers (-1
// the terminal's default), and the bold and reverse attributes.
struct Pen {
  int fg = -1;
  int bg = -1;
  bool bold = false;
  bool reverse = false;
  bool operator==(const Pen&) const = default;
};

// The terminal description's strings that the output uses (null when the
// terminal has none).
struct Capabilities {
  const char* cup = nullptr;     // cursor address
  const char* hpa = nullptr;     // column address
  const char* clear = nullptr;
  const char* sgr0 = nullptr;
  const char* bold = nullptr;
  const char* rev = nullptr;
  const char* setaf = nullptr;
  const char* setab = nullptr;
  const char* civis = nullptr;
  const char* cnorm = nullptr;
  const char* cvvis = nullptr;
  const char* smam = nullptr;
  const char* rmam = nullptr;
  const char* cursorStyle = nullptr;  // Ss
  const char* cursorReset = nullptr;  // Se
  bool autoMargins = false;           // am
  bool wrapGlitch = false;            // xenl: the last column does not wrap at once
};

struct TerminalModule {
  std::unique_ptr<SCREEN, ScreenDeleter> screen;
  // Keys are read through a pad of one cell: curses never draws for it, so
  // every byte on the screen is ours.
  std::unique_ptr<WINDOW, WindowDeleter> input;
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
  CursorShape shownStyle = CursorShape::Hidden;  // the last visible shape sent
  // Where the terminal's cursor is and how it draws, as our output left it.
  bool cursorKnown = false;
  int cursorRow = 0;
  int cursorCol = 0;
  Pen pen;
  bool penKnown = false;

  Capabilities caps;
  int colours = 0;                // 0: monochrome (bold and reverse)
  std::string out;                // the bytes of the output being built

  // The size asked for at start when the terminal was too small, and the
  // size to give back at the end.
  bool sizeAsked = false;
  int oldRows = 0, oldCols = 0, askedRows = 0, askedCols = 0;

  TerminalKeys keys;
  std::vector<int> pending;           // read from curses, not yet decoded
};
TerminalModule tty;

volatile std::sig_atomic_t stoppedBySignal = 0;

bool ValidCapability(const char* s) { return s != nullptr && s != reinterpret_cast<const char*>(-1); }

const char* Capability(const char* name) {
  const char* s = tigetstr(name);
  return ValidCapability(s) ? s : nullptr;
}

bool Flag(const char* name) { return tigetflag(name) > 0; }

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A capability into the output. Padding ("$<5>", "$<2*/>") is left out:
// the terminals this program runs on take their input as fast as it comes.
void Put(const char* s) {
  if (s == nullptr) return;
  for (std::string_view rest = s; !rest.empty();) {
    if (rest.size() >= 2 && rest[0] == '$' && rest[1] == '<') {
      const std::size_t close = rest.find('>');
      if (close != std::string_view::npos) {
        rest.remove_prefix(close + 1);
        continue;
      }
    }
    tty.out.push_back(rest.front());
    rest.remove_prefix(1);
  }
}

void SendRaw(std::string_view bytes) {
  std::fflush(stdout);
  WriteAll(STDOUT_FILENO, bytes);
}

void FlushOut() {
  if (tty.out.empty()) return;
  SendRaw(tty.out);
  tty.out.clear();
}

// --- Output --------------------------------------------------------------

int AnsiColour(int dos) { return kDosToAnsi[dos & 7] + ((dos & kBrightBit) ? kBrightBit : 0); }

// The pen for an attribute byte: the 16 colours; on an 8-colour terminal
// bold for the bright foregrounds; without colours bold and reverse.
Pen PenFor(std::uint8_t attr) {
  int fg = attr & 0x0F;
  int bg = attr >> 4;
  Pen p;
  if (tty.colours < 8) {
    p.bold = (fg & kBrightBit) != 0;
    p.reverse = bg != 0;
    return p;
  }
  if (tty.colours < kColourCount) {
    p.bold = (fg & kBrightBit) != 0;
    fg &= 7;
    bg &= 7;
  }
  p.fg = AnsiColour(fg);
  p.bg = AnsiColour(bg);
  return p;
}

void ResetPen() {
  Put(tty.caps.sgr0);
  tty.pen = Pen{};
  tty.penKnown = true;
}

// Only what differs is sent; bold and reverse go off only with a reset.
void UsePen(const Pen& want) {
  const Pen& now = tty.pen;
  if (!tty.penKnown || (now.bold && !want.bold) || (now.reverse && !want.reverse) ||
      (want.fg < 0 && now.fg >= 0) || (want.bg < 0 && now.bg >= 0))
    ResetPen();
  if (want.bold && !tty.pen.bold) Put(tty.caps.bold);
  if (want.reverse && !tty.pen.reverse) Put(tty.caps.rev);
  if (want.fg >= 0 && want.fg != tty.pen.fg) Put(tiparm(tty.caps.setaf, want.fg));
  if (want.bg >= 0 && want.bg != tty.pen.bg) Put(tiparm(tty.caps.setab, want.bg));
  tty.pen = want;
}

void MoveTo(int row, int col) {
  if (tty.cursorKnown && tty.cursorRow == row && tty.cursorCol == col) return;
  if (tty.cursorKnown && tty.cursorRow == row && tty.caps.hpa != nullptr)
    Put(tiparm(tty.caps.hpa, col));
  else
    Put(tiparm(tty.caps.cup, row, col));
  tty.cursorKnown = true;
  tty.cursorRow = row;
  tty.cursorCol = col;
}

void AppendUtf8(char32_t u) {
  if (u < 0x80) {
    tty.out.push_back(static_cast<char>(u));
  } else if (u < 0x800) {
    tty.out.push_back(static_cast<char>(0xC0 | (u >> 6)));
    tty.out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  } else {
    tty.out.push_back(static_cast<char>(0xE0 | (u >> 12)));
    tty.out.push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
    tty.out.push_back(static_cast<char>(0x80 | (u & 0x3F)));
  }
}

// Writes one cell where the cursor is. The last column leaves the cursor's
// place to the terminal (it may wrap), so the next cell moves there anew.
void WriteCell(int row, int col, const Cell& cell) {
  const bool corner = row == kRows - 1 && col == kCols - 1;
  // Without the wrap glitch the bottom-right cell would scroll the screen:
  // it is written with the margins off, or not at all.
  const bool marginsOff = corner && tty.caps.autoMargins && !tty.caps.wrapGlitch;
  if (marginsOff && (tty.caps.rmam == nullptr || tty.caps.smam == nullptr)) return;
  MoveTo(row, col);
  UsePen(PenFor(cell.attr));
  if (marginsOff) Put(tty.caps.rmam);
  AppendUtf8(Cp437ToUnicode(cell.ch));
  if (marginsOff) Put(tty.caps.smam);
  tty.cursorCol = col + 1;
  if (tty.cursorCol >= kCols) tty.cursorKnown = false;
}

void ShowCursorShape(CursorShape shape) {
  if (tty.shapeValid && shape == tty.shownShape) return;
  const bool wasVisible = tty.shapeValid && tty.shownShape != CursorShape::Hidden;
  tty.shownShape = shape;
  tty.shapeValid = true;
  if (shape == CursorShape::Hidden) {
    Put(tty.caps.civis);
    return;
  }
  if (tty.caps.cursorStyle != nullptr) {
    if (!wasVisible) Put(tty.caps.cnorm);
    if (shape != tty.shownStyle) Put(tiparm(tty.caps.cursorStyle, shape == CursorShape::Insert ? kBlockCursor : kUnderlineCursor));
  } else {
    Put(shape == CursorShape::Insert && tty.caps.cvvis != nullptr ? tty.caps.cvvis : tty.caps.cnorm);
  }
  tty.shownStyle = shape;
}

// Everything on the screen is unknown again (start, resize, the notice).
void ForgetTerminalState() {
  tty.shownValid = false;
  tty.penKnown = false;
  tty.cursorKnown = false;
  tty.shapeValid = false;
  tty.shownStyle = CursorShape::Hidden;
}

void ClearTerminal() {
  ResetPen();
  Put(tty.caps.clear);
  tty.cursorKnown = true;  // clear homes the cursor
  tty.cursorRow = 0;
  tty.cursorCol = 0;
}

void ShowTooSmallNotice() {
  const std::string notice[] = {
      "Please make the terminal at least 80 x 25 (now " + std::to_string(COLS) + " x " + std::to_string(LINES) + ").",
      "Or press Esc to end qbxutils.",
  };
  ForgetTerminalState();
  ClearTerminal();
  const std::size_t width = static_cast<std::size_t>(std::max(COLS, 1));
  for (int row = 0; row < 2 && row < LINES; ++row) {
    Put(tiparm(tty.caps.cup, row, 0));
    tty.out += notice[row].substr(0, width);
  }
  tty.cursorKnown = false;
  ShowCursorShape(CursorShape::Hidden);
  FlushOut();
}

std::size_t CellIndex(int row, int col) { return static_cast<std::size_t>(row * kCols + col); }

void Present() {
  if (!tty.started) return;
  if (LINES < kRows || COLS < kCols) {
    if (!tty.tooSmall) {
      tty.tooSmall = true;
      ShowTooSmallNotice();
    }
    return;
  }
  if (tty.tooSmall) {
    tty.tooSmall = false;
    ForgetTerminalState();
  }
  const ScreenState& s = Screen();
  if (!tty.shownValid) ClearTerminal();
  auto changed = [&](int r, int c) {
    const std::size_t i = CellIndex(r, c);
    return !tty.shownValid || !(tty.shown[i] == s.cells[i]);
  };
  for (int r = 0; r < kRows; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if (!changed(r, c)) continue;
      WriteCell(r, c, s.cells[CellIndex(r, c)]);
      tty.shown[CellIndex(r, c)] = s.cells[CellIndex(r, c)];
      // A few unchanged cells up to the next changed one, in the pen in
      // use, cost less than a cursor move over them.
      int next = c + 1;
      while (next < kCols && next - c <= kGapRewrite && !changed(r, next)) ++next;
      if (next >= kCols || next == c + 1 || !changed(r, next) || !tty.cursorKnown) continue;
      bool samePen = true;
      for (int g = c + 1; g < next; ++g) samePen = samePen && PenFor(s.cells[CellIndex(r, g)].attr) == tty.pen;
      if (samePen)
        for (int g = c + 1; g < next; ++g) WriteCell(r, g, s.cells[CellIndex(r, g)]);
    }
  }
  tty.shownValid = true;
  MoveTo(s.cursorRow, s.cursorCol);
  ShowCursorShape(s.shape);
  FlushOut();
}

void Repaint() {
  ForgetTerminalState();
  tty.tooSmall = false;
  Present();
}

void Bell() {
  if (tty.started) beep();
}

// --- Input ---------------------------------------------------------------

int ReadInput(int timeoutMs) {
  wtimeout(tty.input.get(), timeoutMs);
  return wgetch(tty.input.get());
}

// While the notice hides the screen, Esc and Ctrl+C end the program as Esc
// at the file name prompt does: the termination request closes the prompts
// in front of the user one by one.
void KeyWhileTooSmall(KeyCode key) {
  if (key == kKeyEsc || key == kKeyBreak) RequestTermination();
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
  if (drop > 0 && tty.tooSmall) KeyWhileTooSmall(kKeyBreak);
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
    if (tty.tooSmall) {
      KeyWhileTooSmall(d.key);
      continue;
    }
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
      if (tty.tooSmall) KeyWhileTooSmall(d.key);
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
  // Mouse reports reach the key decoder whole (which reads and ignores
  // every form of them): curses would otherwise take their first bytes for
  // its mouse key and hand on the rest as typed characters.
  if (const char* mouse = Capability("kmous")) define_key(mouse, 0);
}

void LookUpCapabilities() {
  Capabilities& c = tty.caps;
  c = Capabilities{};
  c.cup = Capability("cup");
  c.hpa = Capability("hpa");
  c.clear = Capability("clear");
  c.sgr0 = Capability("sgr0");
  c.bold = Capability("bold");
  c.rev = Capability("rev");
  c.setaf = Capability("setaf");
  c.setab = Capability("setab");
  c.civis = Capability("civis");
  c.cnorm = Capability("cnorm");
  c.cvvis = Capability("cvvis");
  c.smam = Capability("smam");
  c.rmam = Capability("rmam");
  c.cursorStyle = Capability("Ss");
  c.cursorReset = Capability("Se");
  c.autoMargins = Flag("am");
  c.wrapGlitch = Flag("xenl");
  // Bold and reverse go off only with a reset: without one they are not used.
  if (c.sgr0 == nullptr) c.bold = c.rev = nullptr;
}

// The colours in use: the terminal's, unless NO_COLOR is set (to anything
// but the empty text) or the terminal cannot set both colours; then the
// monochrome rendering.
void SetUpColours() {
  tty.colours = 0;
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour != nullptr && noColour[0] != '\0') return;
  if (tty.caps.setaf == nullptr || tty.caps.setab == nullptr) return;
  tty.colours = std::max(tigetnum("colors"), 0);
}

// xterm's window operation "resize the text area": asked for when the
// terminal is smaller than the screen, and for the old size at the end.
std::string SizeRequest(int rows, int cols) {
  return "\x1b[8;" + std::to_string(rows) + ";" + std::to_string(cols) + "t";
}

void AskForFullSize() {
  tty.sizeAsked = false;
  if (LINES >= kRows && COLS >= kCols) return;
  tty.oldRows = LINES;
  tty.oldCols = COLS;
  tty.askedRows = std::max(LINES, kRows);
  tty.askedCols = std::max(COLS, kCols);
  tty.sizeAsked = true;
  SendRaw(SizeRequest(tty.askedRows, tty.askedCols));
}

// The old size back, when the terminal took the one asked for and still
// has it (a size the user chose since is left alone).
std::string SizeRestoreBytes() {
  if (!tty.sizeAsked || LINES != tty.askedRows || COLS != tty.askedCols) return {};
  return SizeRequest(tty.oldRows, tty.oldCols);
}

// The bytes that put the terminal back without curses (signal path).
std::string SignalRestoreBytes() {
  std::string out(kResetExtendedKeys);
  auto add = [&](const char* cap) {
    if (cap != nullptr) out += cap;
  };
  add(tty.caps.sgr0);
  add(tty.caps.cursorReset);
  add(tty.caps.cnorm);
  add(Capability("rmcup"));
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
                 "qbxutils: the character set is %s, not UTF-8, so the screen's characters cannot be shown; "
                 "set a UTF-8 locale, for example LANG=C.UTF-8.\n",
                 codeset ? codeset : "unknown");
    return false;
  }
  if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
    std::fprintf(stderr, "qbxutils: standard input and output must be a terminal.\n");
    return false;
  }
  if (const std::string refusal = TerminalTypeRefusal(std::getenv("TERM")); !refusal.empty()) {
    std::fprintf(stderr, "%s\n", refusal.c_str());
    return false;
  }
  tty.haveSavedModes = tcgetattr(STDIN_FILENO, &tty.savedModes) == 0;
  set_escdelay(kEscDelayMs);
  SCREEN* s = newterm(nullptr, stdout, stdin);
  if (s == nullptr) {
    std::fprintf(stderr, "qbxutils: the terminal (TERM=%s) could not be set up.\n",
                 std::getenv("TERM") ? std::getenv("TERM") : "");
    return false;
  }
  tty.screen.reset(s);
  set_term(s);
  tty.input.reset(newpad(1, 1));
  if (!tty.input) {
    endwin();
    tty.screen.reset();
    std::fprintf(stderr, "qbxutils: the terminal could not be set up (no memory).\n");
    return false;
  }
  raw();
  noecho();
  nonl();
  intrflush(tty.input.get(), FALSE);
  keypad(tty.input.get(), TRUE);
  meta(tty.input.get(), TRUE);
  LookUpCapabilities();
  SetUpColours();
  LookUpExtendedKeys();
  tty.pending.clear();
  ForgetTerminalState();
  tty.tooSmall = false;
  tty.out.clear();
  tty.started = true;
  stoppedBySignal = 0;

  SendRaw(kAskExtendedKeys);
  AskForFullSize();
  // A signal handler cannot tell whether the terminal took the size asked
  // for; asking for the old one again is harmless where it did not.
  tty.signalRestore = SignalRestoreBytes() + (tty.sizeAsked ? SizeRequest(tty.oldRows, tty.oldCols) : "");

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
  std::string bytes(kResetExtendedKeys);
  tty.out.clear();
  ResetPen();
  Put(tty.caps.cursorReset);
  Put(tty.caps.cnorm);
  bytes += tty.out;
  tty.out.clear();
  bytes += SizeRestoreBytes();
  SendRaw(bytes);
  endwin();
  tty.input.reset();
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
