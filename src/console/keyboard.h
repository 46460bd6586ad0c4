// Key codes and the key read of every prompt.
//
// One 16-bit code per key: characters 0-255 (code page 437), Enter 257,
// Esc 258, Tab 259, Backspace 260, keys without a character 256 + scan code,
// Ctrl+letter 512 + control character. GetKey() draws the key hint, shows the
// cursor in the shape of the typing mode, opens help on F1, toggles insert
// mode on Ins and turns Alt+letter into F2 + the letter + kKeySelect (the
// letter and kKeySelect go only to the next reads of a menu). 255 is a
// prefix: the key after it is read at once and held back for the next read.
// After about a second without a key the idle flush hook runs once per wait.
// Keys come from a backend: the terminal (terminal.h) or a scripted queue.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string_view>

using KeyCode = std::uint16_t;

inline constexpr KeyCode kKeyCtrl2 = 0;
inline constexpr KeyCode kKeyCtrlTab = 16;
inline constexpr KeyCode kKeyEnter = 257;
inline constexpr KeyCode kKeyEsc = 258;
inline constexpr KeyCode kKeyTab = 259;
inline constexpr KeyCode kKeyBackspace = 260;
inline constexpr KeyCode kKeyCtrlUp = 266;
inline constexpr KeyCode kKeyCtrlDown = 267;
inline constexpr KeyCode kKeyCtrlDel = 268;
inline constexpr KeyCode kKeyShiftTab = 271;
inline constexpr KeyCode kKeyAltFirst = 272;  // Alt+Q, scan code 10h
inline constexpr KeyCode kKeyAltLast = 306;   // Alt+M, scan code 32h
inline constexpr KeyCode kKeyF1 = 315;
inline constexpr KeyCode kKeyF2 = 316;
inline constexpr KeyCode kKeyF10 = 324;       // also the keypad +
inline constexpr KeyCode kKeyHome = 327;
inline constexpr KeyCode kKeyUp = 328;
inline constexpr KeyCode kKeyPgUp = 329;
inline constexpr KeyCode kKeyLeft = 331;
inline constexpr KeyCode kKeyRight = 333;
inline constexpr KeyCode kKeyEnd = 335;
inline constexpr KeyCode kKeyDown = 336;
inline constexpr KeyCode kKeyPgDn = 337;
inline constexpr KeyCode kKeyIns = 338;
inline constexpr KeyCode kKeyDel = 339;
inline constexpr KeyCode kKeyCtrlPrtSc = 370;
inline constexpr KeyCode kKeyCtrlLeft = 371;
inline constexpr KeyCode kKeyCtrlRight = 372;
inline constexpr KeyCode kKeyCtrlEnd = 373;
inline constexpr KeyCode kKeyCtrlPgDn = 374;
inline constexpr KeyCode kKeyCtrlHome = 375;
inline constexpr KeyCode kKeyCtrlPgUp = 388;
inline constexpr KeyCode kKeyCtrlBase = 512;  // Ctrl+A = 513 ... Ctrl+Z = 538
inline constexpr KeyCode kKeySelect = 509;    // internal: choose the marked menu item
inline constexpr KeyCode kKeyIgnored = 511;   // internal: a key the menu ignores

// Alt code of a letter: the scan code table of the PC keyboard.
KeyCode AltKey(char letter);

struct KeyboardState {
  KeyCode lastKey = 0;
  bool insertMode = false;
  bool inHelp = false;
  std::uint8_t pendingState = 0;
  KeyCode pendingKey = 0;
  bool altMenuKey = false;
  bool menuActive = false;
};
KeyboardState& Keyboard();
void ResetKeyboard();

// Backend seam. The terminal backend installs its own; tests install a
// scripted queue (PushKeys) which, when empty, ends the program by throwing
// ProgramEnd so that a test that runs out of keys cannot hang.
struct KeySource {
  std::function<bool()> available;           // a key is waiting
  std::function<KeyCode(int idleMs)> read;   // waits; idleMs < 0 forever.
                                             // returns kNoKey on timeout
  std::function<void()> discardTypeAhead;    // Ctrl+C / Ctrl-Break
};
inline constexpr KeyCode kNoKey = 0xFFFF;
void SetKeySource(KeySource source);
// The source in use (the shell wraps the terminal's to see SIGTERM/SIGHUP).
const KeySource& CurrentKeySource();
void UseScriptedKeys();                      // the test queue, emptied
void PushKeys(std::initializer_list<KeyCode> keys);
void PushText(std::string_view cp437);        // one key per character
// A pause of a second or more without a key: the next scripted read times
// out once (so the idle flush runs), then the queue goes on.
void PushIdle();
std::size_t PendingScriptedKeys();

bool KeyAvailable();
KeyCode ReadKeyCode();   // waits for one key; no hint, no cursor, no F1
KeyCode RawReadKey();    // the raw read of GetKey (hint, cursor, idle flush)
KeyCode GetKey();        // never returns F1 or Ins

// About a second without a key before the idle flush runs.
inline constexpr int kIdleFlushMs = 1000;

// Hooks set at start: the help window for F1 and the idle flush of the
// storage engine (called once after about a second without a key; it sets
// stopped when a key arrived).
void SetHelpHook(void (*showHelp)());
void SetIdleFlushHook(void (*flushUntilKey)(bool& stopped));
