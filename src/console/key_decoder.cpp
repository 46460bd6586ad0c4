/*
 * Turns the front of a queue of terminal ints into one key and the number of ints it took.
 * DecodeKey sends curses numbers to a lookup, control bytes to fixed codes, and ESC and high bytes
 * to parsers that may need several ints. Those parsers answer used 0 while a sequence is
 * unfinished and `more` is true; the caller then keeps the input and asks again. Nothing is
 * remembered between calls, so each one parses from the first int.
 */
#include "console/key_decoder.h"

#include <curses.h>

#include "console/screen.h"

namespace {

constexpr int kEsc = 27;
constexpr int kCtrlC = 3;
constexpr int kBackspaceBS = 8;
constexpr int kTab = 9;
constexpr int kLineFeed = 10;
constexpr int kReturn = 13;
constexpr int kDelete = 127;
constexpr int kFirstCursesKey = 256;
constexpr std::size_t kMaxSequence = 32;  // longer escape sequences are noise

constexpr KeyCode kShiftF1 = 340;  // Shift+F1..F10 340-349
constexpr KeyCode kCtrlF1 = 350;   // Ctrl+F1..F10 350-359
constexpr KeyCode kAltF1 = 360;    // Alt+F1..F10 360-369
constexpr KeyCode kF11 = 389;
// No terminal sends Ctrl+PrtSc: F12 stands for it.
constexpr KeyCode kF12Substitute = kKeyCtrlPrtSc;
constexpr KeyCode kKeypadCentre = 332;

// Modifier bits of the xterm modifier parameter (value - 1).
constexpr int kModShift = 1;
constexpr int kModAlt = 2;
constexpr int kModCtrl = 4;

// Kitty keyboard protocol numbers of the keypad + and Enter.
constexpr int kKittyKeypadEnter = 57414;
constexpr int kKittyKeypadPlus = 57413;

DecodedKey Key(KeyCode k, std::size_t used) { return DecodedKey{k, used}; }

// With several modifiers Ctrl wins over Alt, and Alt over Shift: n 3 with mods 5 (Ctrl and Shift)
// gives 350 + 2 = 352. F11 and F12 ignore modifiers.
KeyCode FunctionKey(int n, int mods) {
  if (n == 12) return kF12Substitute;
  if (n == 11) return kF11;
  if (n < 1 || n > 10) return kNoKey;
  KeyCode base = static_cast<KeyCode>(kKeyF1 + n - 1);
  if (mods & kModCtrl) return static_cast<KeyCode>(kCtrlF1 + n - 1);
  if (mods & kModAlt) return static_cast<KeyCode>(kAltF1 + n - 1);
  if (mods & kModShift) return static_cast<KeyCode>(kShiftF1 + n - 1);
  return base;
}

// Cursor and page keys with their Ctrl forms.
KeyCode NavigationKey(KeyCode plain, int mods) {
  // Only the Ctrl bit counts, so Shift+Up gives the same code as Up.
  if (!(mods & kModCtrl)) return plain;
  switch (plain) {
    case kKeyUp: return kKeyCtrlUp;
    case kKeyDown: return kKeyCtrlDown;
    case kKeyLeft: return kKeyCtrlLeft;
    case kKeyRight: return kKeyCtrlRight;
    case kKeyHome: return kKeyCtrlHome;
    case kKeyEnd: return kKeyCtrlEnd;
    case kKeyPgUp: return kKeyCtrlPgUp;
    case kKeyPgDn: return kKeyCtrlPgDn;
    case kKeyDel: return kKeyCtrlDel;
    default: return plain;
  }
}

KeyCode FromUnicode(char32_t u) {
  std::uint8_t ch = 0;
  // A character with no code page 437 form is consumed without delivering a key.
  return UnicodeToCp437(u, ch) ? ch : kNoKey;
}

// A key reported as a code point with modifiers (CSI code;mod u and the
// xterm form CSI 27;mod;code ~).
KeyCode ModifiedCharacter(int code, int mods) {
  bool ctrl = mods & kModCtrl, alt = mods & kModAlt, shift = mods & kModShift;
  switch (code) {
    case kTab: return ctrl ? kKeyCtrlTab : shift ? kKeyShiftTab : kKeyTab;
    case kReturn: return kKeyEnter;
    case kEsc: return kKeyEsc;
    case kDelete:
    case kBackspaceBS: return kKeyBackspace;
    case kKittyKeypadEnter: return kKeyEnter;
    case kKittyKeypadPlus: return kKeyF10;
    default: break;
  }
  bool letter = (code >= 'a' && code <= 'z') || (code >= 'A' && code <= 'Z');
  if (letter) {
    // The low five bits are the letter's place in the alphabet in either case: 'a' is 97, 97 & 31
    // is 1, and Ctrl+A becomes 513.
    if (ctrl) return static_cast<KeyCode>(kKeyCtrlBase + (code & 31));
    if (alt) return AltKey(static_cast<char>(code));
    // The report may carry the unshifted letter: 97 with Shift becomes 65, while a capital stays
    // as it is.
    if (shift && code >= 'a') code -= 'a' - 'A';
    return static_cast<KeyCode>(code);
  }
  if (ctrl) {
    // These give the bare control character (0 or 27 to 31), without the 512 that Ctrl+letter
    // adds.
    switch (code) {
      case '2': case ' ': case '@': return kKeyCtrl2;
      case '[': return static_cast<KeyCode>(kEsc);
      case '\\': return 28;
      case ']': return 29;
      case '6': case '^': return 30;
      case '-': case '_': return 31;
      default: return kNoKey;
    }
  }
  if (alt) {
    // Alt with a digit stands for a function key, as ESC and a digit do in Escape: '3' gives 315 +
    // 2 = 317, F3.
    if (code >= '1' && code <= '9') return static_cast<KeyCode>(kKeyF1 + (code - '1'));
    if (code == '0') return kKeyF10;
    return code > ' ' && code < kDelete ? AltKey(static_cast<char>(code)) : kNoKey;
  }
  // Csi passes -1 when the code is missing; it must not be cast to a code point.
  if (code < 0) return kNoKey;
  return FromUnicode(static_cast<char32_t>(code));
}

// The terminal's extended keys are tried first. After that the higher function key numbers are
// read as modified F1 to F12: KEY_F(27) is 27 - 24 = 3 with Ctrl, code 352.
KeyCode CursesKey(int c, const TerminalKeys& names) {
  for (const ExtendedKey& e : names.extended)
    if (e.curses == c) return e.key;
  if (c >= KEY_F(1) && c <= KEY_F(12)) return FunctionKey(c - KEY_F0, 0);
  if (c >= KEY_F(13) && c <= KEY_F(24)) return FunctionKey(c - KEY_F(12), kModShift);
  if (c >= KEY_F(25) && c <= KEY_F(36)) return FunctionKey(c - KEY_F(24), kModCtrl);
  if (c >= KEY_F(49) && c <= KEY_F(60)) return FunctionKey(c - KEY_F(48), kModAlt);
  switch (c) {
    // Shifted cursor keys share the plain code; many terminal descriptions report Shift+Up and
    // Shift+Down as KEY_SR and KEY_SF.
    case KEY_UP: case KEY_SR: return kKeyUp;
    case KEY_DOWN: case KEY_SF: return kKeyDown;
    case KEY_LEFT: case KEY_SLEFT: return kKeyLeft;
    case KEY_RIGHT: case KEY_SRIGHT: return kKeyRight;
    case KEY_HOME: case KEY_SHOME: case KEY_A1: return kKeyHome;
    case KEY_END: case KEY_SEND: case KEY_C1: return kKeyEnd;
    case KEY_PPAGE: case KEY_SPREVIOUS: case KEY_A3: return kKeyPgUp;
    case KEY_NPAGE: case KEY_SNEXT: case KEY_C3: return kKeyPgDn;
    case KEY_IC: case KEY_SIC: return kKeyIns;
    case KEY_DC: case KEY_SDC: return kKeyDel;
    case KEY_B2: return kKeypadCentre;
    case KEY_BTAB: return kKeyShiftTab;
    case KEY_ENTER: return kKeyEnter;
    case KEY_BACKSPACE: return kKeyBackspace;
    case KEY_RESIZE: return kKeyResize;
    default: return kNoKey;
  }
}

// ESC [ M and three bytes: a mouse report in the X10 form (button, column,
// row, each 32 + the value). In the UTF-8 form of the report a value past 95
// takes two bytes; such a pair counts as one. Nothing is delivered.
DecodedKey MouseX10(std::span<const int> in, bool more) {
  constexpr std::size_t kFirst = 3;
  constexpr int kValues = 3;
  std::size_t pos = kFirst;
  for (int value = 0; value < kValues; ++value) {
    // A report cut short waits while more may come; otherwise what has arrived is dropped whole.
    if (pos >= in.size()) return more ? Key(kNoKey, 0) : Key(kNoKey, in.size());
    const int b = in[pos];
    if (b >= kFirstCursesKey) break;  // a key of its own
    // In the UTF-8 form column 100 is 132, sent as C2 84. The pair is taken only when a
    // continuation byte follows; otherwise the byte is a complete value by itself.
    if (b >= 0xC2 && b <= 0xDF) {
      if (pos + 1 >= in.size()) return more ? Key(kNoKey, 0) : Key(kNoKey, in.size());
      const int next = in[pos + 1];
      if (next >= 0x80 && next <= 0xBF) {
        pos += 2;
        continue;
      }
    }
    ++pos;
  }
  return Key(kNoKey, pos);
}

// ESC [ ... : parameters, then the final byte. Mouse reports in the SGR form
// (ESC [ < b ; x ; y M or m) and the urxvt form (ESC [ b ; x ; y M) end like
// any other sequence and give no key.
DecodedKey Csi(std::span<const int> in, bool more) {
  std::vector<int> params;
  // -1 means no digit seen yet, which keeps an omitted parameter apart from a 0 and lets param()
  // supply its default.
  int current = -1;
  std::size_t i = 2;
  for (; i < in.size() && i < kMaxSequence; ++i) {
    int b = in[i];
    if (b >= '0' && b <= '9') {
      current = (current < 0 ? 0 : current) * 10 + (b - '0');
      // Capping the value here keeps the next multiplication by ten within int, however many
      // digits arrive.
      if (current > 0xFFFFF) current = 0xFFFFF;
    } else if (b == ';' || b == ':') {
      params.push_back(current);
      current = -1;
    } else if (b >= 0x3C && b <= 0x3F) {
      // private markers (<, =, >, ?): reports, not keys
    } else if (b >= 0x20 && b <= 0x2F) {
      // intermediate bytes
    } else {
      break;
    }
  }
  // The input ended before a final byte. Once nothing more can come, only ESC and [ are used up,
  // and parameter bytes behind them are decoded as keys of their own.
  if (i >= in.size()) {
    if (more) return Key(kNoKey, 0);
    return Key(AltKey('['), 2);  // Alt+[ with nothing after it
  }
  // Reached only with more than 32 ints waiting. The first 32, ESC and [ included, are dropped and
  // decoding goes on with the next one.
  if (i >= kMaxSequence) return Key(kNoKey, i);
  int final = in[i];
  // i == 2 means no parameters came before the M, which marks the X10 form. An M after parameters
  // ends one of the other mouse reports and gets no key from the switch below.
  if (final == 'M' && i == 2) return MouseX10(in, more);
  std::size_t used = i + 1;
  if (final < 0x40 || final > 0x7E) return Key(kNoKey, i);  // broken: drop it, keep the byte
  params.push_back(current);
  auto param = [&](std::size_t n, int dflt) { return n < params.size() && params[n] >= 0 ? params[n] : dflt; };
  // The second parameter is 1 plus the modifier bits: ESC [ 1 ; 5 A gives mods 4, which is Ctrl,
  // and so kKeyCtrlUp. Without it the default 1 means no modifiers.
  int mods = param(1, 1) - 1;
  // A parameter of 0 would give -1, which has every modifier bit set.
  if (mods < 0) mods = 0;

  switch (final) {
    case 'A': return Key(NavigationKey(kKeyUp, mods), used);
    case 'B': return Key(NavigationKey(kKeyDown, mods), used);
    case 'C': return Key(NavigationKey(kKeyRight, mods), used);
    case 'D': return Key(NavigationKey(kKeyLeft, mods), used);
    case 'H': return Key(NavigationKey(kKeyHome, mods), used);
    case 'F': return Key(NavigationKey(kKeyEnd, mods), used);
    case 'E': return Key(kKeypadCentre, used);
    case 'P': return Key(FunctionKey(1, mods), used);
    case 'Q': return Key(FunctionKey(2, mods), used);
    case 'R': return Key(FunctionKey(3, mods), used);
    case 'S': return Key(FunctionKey(4, mods), used);
    case 'Z': return Key(kKeyShiftTab, used);
    case 'u': return Key(ModifiedCharacter(param(0, -1), mods), used);
    case '~': break;
    default: return Key(kNoKey, used);
  }
  switch (param(0, -1)) {
    case 1: case 7: return Key(NavigationKey(kKeyHome, mods), used);
    case 4: case 8: return Key(NavigationKey(kKeyEnd, mods), used);
    case 2: return Key(kKeyIns, used);
    case 3: return Key(NavigationKey(kKeyDel, mods), used);
    case 5: return Key(NavigationKey(kKeyPgUp, mods), used);
    case 6: return Key(NavigationKey(kKeyPgDn, mods), used);
    // The numbering skips 16 and 22, so each group has its own offset: 15 - 10 is F5, 17 - 11 is
    // F6, 24 - 12 is F12.
    case 11: case 12: case 13: case 14: case 15:
      return Key(FunctionKey(param(0, 0) - 10, mods), used);
    case 17: case 18: case 19: case 20: case 21:
      return Key(FunctionKey(param(0, 0) - 11, mods), used);
    case 23: case 24:
      return Key(FunctionKey(param(0, 0) - 12, mods), used);
    // Here the character is the third parameter: ESC [ 27 ; 5 ; 97 ~ is Ctrl+A, 513.
    case 27: {
      int m = param(1, 1) - 1;
      return Key(ModifiedCharacter(param(2, -1), m < 0 ? 0 : m), used);
    }
    default: return Key(kNoKey, used);
  }
}

// ESC O x: keypad and cursor keys in application mode.
DecodedKey Ss3(std::span<const int> in, bool more) {
  // ESC O alone can be Alt+O or the start of a keypad key; it counts as Alt+O only when no more
  // input can come.
  if (in.size() < 3) return more ? Key(kNoKey, 0) : Key(AltKey('O'), 2);
  int b = in[2];
  switch (b) {
    case 'A': return Key(kKeyUp, 3);
    case 'B': return Key(kKeyDown, 3);
    case 'C': return Key(kKeyRight, 3);
    case 'D': return Key(kKeyLeft, 3);
    case 'H': return Key(kKeyHome, 3);
    case 'F': return Key(kKeyEnd, 3);
    case 'E': return Key(kKeypadCentre, 3);
    case 'P': return Key(kKeyF1, 3);
    case 'Q': return Key(kKeyF1 + 1, 3);
    case 'R': return Key(kKeyF1 + 2, 3);
    case 'S': return Key(kKeyF1 + 3, 3);
    case 'k': return Key(kKeyF10, 3);  // the keypad + acts as F10
    case 'M': return Key(kKeyEnter, 3);
    case 'j': return Key('*', 3);
    case 'm': return Key('-', 3);
    case 'o': return Key('/', 3);
    case 'n': return Key('.', 3);
    case 'l': return Key(',', 3);
    case 'X': return Key('=', 3);
    default:
      // The keypad digits run from 'p' to 'y': 's' is three past 'p' and gives '3'.
      if (b >= 'p' && b <= 'y') return Key(static_cast<KeyCode>('0' + (b - 'p')), 3);
      // An unknown third byte is left in the input and starts the next key.
      return Key(AltKey('O'), 2);
  }
}

DecodedKey Escape(std::span<const int> in, bool more) {
  // A lone ESC is the Esc key only once `more` is false; until then it may open a sequence.
  if (in.size() < 2) return more ? Key(kNoKey, 0) : Key(kKeyEsc, 1);
  int b = in[1];
  if (b == '[') return Csi(in, more);
  if (b == 'O') return Ss3(in, more);
  // Esc then a digit (Alt+digit): the function key, where the desktop keeps
  // F1 or F10 for itself.
  if (b >= '1' && b <= '9') return Key(static_cast<KeyCode>(kKeyF1 + (b - '1')), 2);
  if (b == '0') return Key(kKeyF10, 2);
  if (b == kTab) return Key(kKeyCtrlTab, 2);
  if (b > ' ' && b < kDelete) {
    // AltKey has no code for some characters, such as '!'. Esc is then delivered alone and the
    // character follows as the next key.
    KeyCode alt = AltKey(static_cast<char>(b));
    if (alt != kNoKey) return Key(alt, 2);
  }
  return Key(kKeyEsc, 1);  // the next input starts a key of its own
}

DecodedKey Utf8(std::span<const int> in, bool more) {
  int lead = in[0];
  std::size_t n;
  char32_t u;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    u = static_cast<char32_t>(lead & 0x1F);
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    u = static_cast<char32_t>(lead & 0x0F);
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    u = static_cast<char32_t>(lead & 0x07);
  } else {
    // Stray continuation bytes and bytes that cannot lead a valid UTF-8 character are dropped one
    // at a time.
    return Key(kNoKey, 1);
  }
  for (std::size_t i = 1; i < n; ++i) {
    if (i >= in.size()) return more ? Key(kNoKey, 0) : Key(kNoKey, in.size());
    int b = in[i];
    // Only the bytes before the intruder are dropped, so it can begin a key of its own.
    if (b < 0x80 || b > 0xBF) return Key(kNoKey, i);
    // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233,
    // U+00E9.
    u = (u << 6) | static_cast<char32_t>(b & 0x3F);
  }
  return Key(FromUnicode(u), n);
}

}  // namespace

DecodedKey DecodeKey(std::span<const int> in, bool more, const TerminalKeys& names) {
  if (in.empty()) return Key(kNoKey, 0);
  int c = in[0];
  if (c >= kFirstCursesKey) return Key(CursesKey(c, names), 1);
  // A negative value, such as curses' ERR, is used up without a key.
  if (c < 0) return Key(kNoKey, 1);
  // These cases must precede the Ctrl+letter range: bytes 3, 8, 9 and 13 lie within 1 to 26 and
  // would otherwise become 512 plus the byte.
  switch (c) {
    case kEsc: return Escape(in, more);
    case kCtrlC: return Key(kKeyBreak, 1);
    case kReturn: return Key(kKeyEnter, 1);
    case kTab: return Key(kKeyTab, 1);
    case kBackspaceBS:
    case kDelete: return Key(kKeyBackspace, 1);
    case 0: return Key(kKeyCtrl2, 1);
    default: break;
  }
  // A line feed counts as Ctrl+J, 522, and not as Enter.
  if (c == kLineFeed || (c >= 1 && c <= 26)) return Key(static_cast<KeyCode>(kKeyCtrlBase + c), 1);
  if (c < 0x80) return Key(static_cast<KeyCode>(c), 1);
  return Utf8(in, more);
}

std::size_t BrokenTypeAhead(std::span<const int> in) {
  // Searching from the end lets the last Ctrl+C decide: for 'a', Ctrl+C, 'b' the result is 2 and
  // 'b' is kept.
  for (std::size_t i = in.size(); i > 0; --i)
    if (in[i - 1] == kCtrlC) return i;
  return 0;
}
