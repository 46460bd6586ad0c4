#include "console/keyboard.h"

#include <string>
#include <utility>

#include "console/screen.h"
#include "base/errors.h"

namespace {

constexpr KeyCode kPrefixChar = 255;
constexpr KeyCode kFirstNonChar = 256;
constexpr KeyCode kAltScanFirst = 0x10;
constexpr std::uint8_t kPendingNone = 0;
constexpr std::uint8_t kPendingNext = 2;   // pendingKey goes to the next read
constexpr std::uint8_t kPendingMenu = 3;   // pendingKey goes to the next menu read
constexpr int kHintRow = 0;
constexpr int kHintWidth = 27;
constexpr KeyCode kScriptedIdle = 0xFFFE;  // queue marker: one read times out

// Initials of the Alt codes by scan code 10h..32h; "c" and "x" stand where
// the keyboard has no Alt code (they never match an upper-case initial).
constexpr std::string_view kAltInitials = "QWERTYUIOP[]ccASDFGHJKL;c`x\\ZXCVBNM";

struct KeyboardModule {
  KeyboardState state;
  KeySource source;
  std::deque<KeyCode> script;
  bool prefixRead = false;  // reading the key after a 255 prefix
  void (*showHelp)() = nullptr;
  void (*flushUntilKey)(bool&) = nullptr;
};
KeyboardModule module;

KeyboardState& St() { return module.state; }

void DrawKeyHint() {
  std::string hint = "F1: Help  F2: Menu";
  hint.resize(kHintWidth, ' ');
  DrawText(kAttrTitle, kHintRow, 0, hint);
}

KeySource ScriptedSource() {
  KeySource s;
  s.available = [] {
    return !module.script.empty() && module.script.front() != kScriptedIdle;
  };
  s.read = [](int idleMs) -> KeyCode {
    if (module.script.empty()) throw ProgramEnd{};
    KeyCode k = module.script.front();
    if (k == kScriptedIdle) {
      module.script.pop_front();
      // A read that waits forever sees the pause end with the next key.
      if (idleMs >= 0) return kNoKey;
      if (module.script.empty()) throw ProgramEnd{};
      k = module.script.front();
    }
    module.script.pop_front();
    return k;
  };
  s.discardTypeAhead = [] { module.script.clear(); };
  return s;
}

KeyCode SourceRead(int idleMs) {
  if (!module.source.read) throw ProgramEnd{};
  const KeyCode k = module.source.read(idleMs);
  if (k != kNoKey) RestartPresentInterval();
  return k;
}

}  // namespace

KeyCode AltKey(char letter) {
  char up = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  if (up == 'c' || up == 'x') return kNoKey;
  std::size_t i = kAltInitials.find(up);
  if (i == std::string_view::npos) return kNoKey;
  return static_cast<KeyCode>(kFirstNonChar + kAltScanFirst + i);
}

KeyboardState& Keyboard() { return module.state; }

void ResetKeyboard() {
  module.state = KeyboardState{};
  module.prefixRead = false;
}

void SetKeySource(KeySource source) { module.source = std::move(source); }

const KeySource& CurrentKeySource() { return module.source; }

void UseScriptedKeys() {
  module.script.clear();
  module.source = ScriptedSource();
}

void PushKeys(std::initializer_list<KeyCode> keys) {
  for (KeyCode k : keys) module.script.push_back(k);
}

void PushText(std::string_view cp437) {
  for (char c : cp437) module.script.push_back(static_cast<unsigned char>(c));
}

void PushIdle() { module.script.push_back(kScriptedIdle); }

std::size_t PendingScriptedKeys() {
  std::size_t n = 0;
  for (KeyCode k : module.script)
    if (k != kScriptedIdle) ++n;
  return n;
}

bool KeyAvailable() { return module.source.available && module.source.available(); }

KeyCode ReadKeyCode() {
  KeyCode k = kNoKey;
  while (k == kNoKey) k = SourceRead(-1);
  return k;
}

KeyCode RawReadKey() {
  KeyboardState& s = St();
  s.menuActive = false;
  s.altMenuKey = false;
  s.pendingState = kPendingNone;
  DrawKeyHint();
  if (!s.inHelp) SetCursorShape(s.insertMode ? CursorShape::Insert : CursorShape::Normal);

  // Wait about a second; then let the storage engine write its changed
  // blocks once (not from inside a device-error prompt, whose failing
  // request must not be joined by other writes), and go on waiting.
  KeyCode k = SourceRead(kIdleFlushMs);
  if (k == kNoKey) {
    if (module.flushUntilKey && !InCriticalErrorPrompt()) {
      bool stopped = false;
      module.flushUntilKey(stopped);
    }
    k = ReadKeyCode();
  }
  SetCursorShape(CursorShape::Hidden);
  s.lastKey = k;

  // 255 is a prefix: the key after it is read at once. A character is held
  // back for the next read (255 + 255 combine into one 255); any other key
  // after the prefix is dropped.
  if (k == kPrefixChar && !module.prefixRead) {
    module.prefixRead = true;
    KeyCode next;
    try {
      next = GetKey();
    } catch (...) {
      module.prefixRead = false;
      throw;
    }
    module.prefixRead = false;
    s.pendingState = kPendingNone;
    s.altMenuKey = false;
    if (next < kFirstNonChar && next != kPrefixChar) {
      s.pendingKey = next;
      s.pendingState = kPendingNext;
    }
    k = kPrefixChar;
  }
  DrawKeyHint();
  return k;
}

KeyCode GetKey() {
  KeyboardState& s = St();
  for (;;) {
    DrawKeyHint();
    KeyCode key;
    if (s.pendingState == kPendingNext) {
      key = s.pendingKey;
      s.pendingState = kPendingNone;
    } else if (s.pendingState == kPendingMenu && s.menuActive) {
      key = s.pendingKey;
      s.pendingState = kPendingNext;
      s.pendingKey = kKeySelect;
    } else {
      key = RawReadKey();
      if (key >= kKeyAltFirst && key <= kKeyAltLast) {
        s.pendingKey = static_cast<unsigned char>(kAltInitials[key - kKeyAltFirst]);
        s.pendingState = kPendingMenu;
        s.altMenuKey = true;
        key = kKeyF2;
      }
    }
    s.lastKey = key;
    if (key == kKeyF1) {
      if (!s.inHelp) {
        s.inHelp = true;
        struct Reset {
          ~Reset() { St().inHelp = false; }
        } reset;
        if (module.showHelp) module.showHelp();
      }
      continue;
    }
    if (key == kKeyIns) {
      s.insertMode = !s.insertMode;
      continue;
    }
    return key;
  }
}

void SetHelpHook(void (*showHelp)()) { module.showHelp = showHelp; }

void SetIdleFlushHook(void (*flushUntilKey)(bool& stopped)) { module.flushUntilKey = flushUntilKey; }
