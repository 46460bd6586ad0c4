// The terminal backend end to end: this test program runs itself inside a
// tmux pane as a key-echo child, sends keys with tmux and reads the pane.
#include "console/terminal.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "base/errors.h"

namespace {

constexpr KeyCode kChildQuit = kKeyCtrlBase + 17;  // Ctrl+Q ends the child
constexpr int kEchoRow = 3;

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// One tmux server of our own, killed on every way out of the test.
struct TmuxPane {
  std::string tmux;
  TmuxPane(const std::string& term, const std::string& command) {
    tmux = "tmux -L qbxconsole" + std::to_string(getpid()) + " -f /dev/null";
    Run(tmux + " new-session -d -x 80 -y 25 -e LANG=C.UTF-8 -e TERM=" + term + " " + Quote(command) +
        " 2>&1");
  }
  ~TmuxPane() { Run(tmux + " kill-server 2>/dev/null"); }
  std::string Capture() { return Run(tmux + " capture-pane -p 2>/dev/null"); }
  std::string Display(const std::string& format) {
    std::string out = Run(tmux + " display-message -p " + Quote(format) + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string CaptureWithColours() { return Run(tmux + " capture-pane -p -e 2>/dev/null"); }
  void Send(const std::string& keys, bool literal = false) {
    Run(tmux + " send-keys " + (literal ? "-l " : "") + keys + " 2>/dev/null");
  }
  void Resize(int cols, int rows) {
    Run(tmux + " resize-window -x " + std::to_string(cols) + " -y " + std::to_string(rows) + " 2>/dev/null");
  }
  // Waits (at most about 3 s) until the pane shows `text`.
  bool WaitFor(const std::string& text) {
    for (int i = 0; i < 60; ++i) {
      if (Capture().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

bool HaveTmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

std::string ChildCommand() {
  std::string self = Run("readlink -f /proc/" + std::to_string(getpid()) + "/exe");
  while (!self.empty() && self.back() == '\n') self.pop_back();
  return "echo BEFORE; QBX_KEY_ECHO=1 " + self +
         " --gtest_also_run_disabled_tests --gtest_filter=TerminalChild.DISABLED_EchoKeys 2>/dev/null;"
         " echo AFTER; sleep 30";
}

// The child: shows each key code it reads, numbered, on row 3, and how often
// the idle flush ran on row 5; the cursor waits at row 10, column 20.
int idleFlushes = 0;
void CountIdleFlush(bool& stopped) {
  ++idleFlushes;
  DrawText(kAttrNormal, 5, 0, "idle flushes: " + std::to_string(idleFlushes) + ";");
  stopped = false;
}

TEST(TerminalChild, DISABLED_EchoKeys) {
  if (std::getenv("QBX_KEY_ECHO") == nullptr) GTEST_SKIP();
  ASSERT_TRUE(TerminalStart());
  ResetScreen();
  ResetKeyboard();
  SetIdleFlushHook(&CountIdleFlush);
  DrawScreenFrame("Key echo");
  DrawText(kAttrMessage, 24, 0, "\x11\xC4\xC4\xD9 ready");
  int n = 0;
  try {
    for (;;) {
      SetCursor(10, 20);
      KeyCode k = RawReadKey();
      if (k == kChildQuit) break;
      ++n;
      std::string line = "#" + std::to_string(n) + " = " + std::to_string(k) + ";";
      line.resize(kCols, ' ');
      DrawText(kAttrNormal, kEchoRow, 0, line);
    }
  } catch (const ProgramEnd&) {
  }
  SetIdleFlushHook(nullptr);
  TerminalStop();
}

struct KeyCase {
  const char* keys;  // tmux send-keys names
  int code;
  bool literal = false;
};

int IdleFlushesShown(TmuxPane& pane) {
  std::string screen = pane.Capture();
  std::size_t at = screen.find("idle flushes: ");
  return at == std::string::npos ? 0 : std::atoi(screen.c_str() + at + 14);
}

void CheckKeys(const std::string& term, bool checkIdle) {
  SCOPED_TRACE("TERM=" + term);
  TmuxPane pane(term, ChildCommand());
  ASSERT_TRUE(pane.WaitFor("ready")) << pane.Capture();

  std::string screen = pane.Capture();
  EXPECT_NE(screen.find(std::string("Key echo")), std::string::npos);
  EXPECT_NE(screen.find("────────"), std::string::npos);  // the rules as line glyphs
  EXPECT_NE(screen.find("◄──┘ ready"), std::string::npos);
  // Attribute 14 is light yellow (bright bit + DOS brown 6 = ANSI 3), 6 brown.
  std::string colours = pane.CaptureWithColours();
  EXPECT_NE(colours.find("\x1b[93m◄──┘ ready"), std::string::npos) << colours;
  EXPECT_NE(colours.find("\x1b[33m"), std::string::npos);

  const KeyCase cases[] = {
      {"a", 'a'}, {"Enter", kKeyEnter}, {"Escape", kKeyEsc}, {"Tab", kKeyTab}, {"BTab", kKeyShiftTab},
      {"BSpace", kKeyBackspace}, {"C-@", kKeyCtrl2}, {"C-a", 513}, {"C-z", 538}, {"C-s", 531},
      {"Home", kKeyHome}, {"End", kKeyEnd}, {"IC", kKeyIns}, {"DC", kKeyDel}, {"PPage", kKeyPgUp},
      {"NPage", kKeyPgDn}, {"Up", kKeyUp}, {"Down", kKeyDown}, {"Left", kKeyLeft}, {"Right", kKeyRight},
      {"C-Up", kKeyCtrlUp}, {"C-Down", kKeyCtrlDown}, {"C-DC", kKeyCtrlDel}, {"C-Left", kKeyCtrlLeft},
      {"C-Right", kKeyCtrlRight}, {"C-Home", kKeyCtrlHome}, {"C-End", kKeyCtrlEnd},
      {"C-PPage", kKeyCtrlPgUp}, {"C-NPage", kKeyCtrlPgDn}, {"C-Tab", kKeyCtrlTab},
      {"F1", kKeyF1}, {"F2", kKeyF2}, {"F10", kKeyF10}, {"F12", kKeyCtrlPrtSc}, {"KP+", kKeyF10},
      {"M-r", 275}, {"M-c", 302}, {"M-1", kKeyF1}, {"M-0", kKeyF10}, {"é", 0x82, true}, {"■", 0xFE, true},
  };
  int n = 0;
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.keys);
    pane.Send(c.literal ? Quote(c.keys) : c.keys, c.literal);
    ++n;
    std::string want = "#" + std::to_string(n) + " = ";
    ASSERT_TRUE(pane.WaitFor(want)) << pane.Capture();
    std::string screenNow = pane.Capture();
    std::size_t at = screenNow.find(want) + want.size();
    EXPECT_EQ(std::atoi(screenNow.c_str() + at), c.code);
  }

  // While a key is awaited the cursor is shown where the program put it.
  EXPECT_EQ(pane.Display("#{cursor_flag} #{cursor_x} #{cursor_y}"), "1 20 10");

  // The idle flush runs once after about a second without a key, not again
  // in the same wait, and once more in the next wait.
  if (checkIdle) {
    int before = IdleFlushesShown(pane);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(IdleFlushesShown(pane), before + 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(IdleFlushesShown(pane), before + 1);
    pane.Send("a");
    ++n;
    ASSERT_TRUE(pane.WaitFor("#" + std::to_string(n) + " = "));
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(IdleFlushesShown(pane), before + 2);
  }

  // Ctrl+C throws away what was typed before it and is not delivered.
  pane.Send("x C-c y");
  ++n;
  std::string want = "#" + std::to_string(n) + " = " + std::to_string('y') + ";";
  EXPECT_TRUE(pane.WaitFor(want)) << pane.Capture();

  // Too small: a notice; back to 80 x 25: everything repainted.
  pane.Resize(60, 20);
  EXPECT_TRUE(pane.WaitFor("Please make the terminal at least 80 x 25 (now 60 x 20).")) << pane.Capture();
  pane.Resize(80, 25);
  EXPECT_TRUE(pane.WaitFor("Key echo")) << pane.Capture();
  EXPECT_TRUE(pane.WaitFor(want));

  // Leaving gives the normal screen back, with the shell's text on it.
  pane.Send("C-q");
  ASSERT_TRUE(pane.WaitFor("AFTER")) << pane.Capture();
  std::string after = pane.Capture();
  EXPECT_NE(after.find("BEFORE"), std::string::npos);
  EXPECT_EQ(after.find("Key echo"), std::string::npos);
}

// The terminal types that cannot show the screen, each refused with one
// line that names what to set; a full-screen type passes.
TEST(TerminalTest, TerminalTypesRefused) {
  struct Case {
    const char* term;
    const char* says;  // nullptr: accepted
  } cases[] = {
      {"xterm-256color", nullptr},
      {"dumb", "TERM=dumb cannot place the cursor or clear the screen"},
      {"no-such-terminal-type", "TERM=no-such-terminal-type is not known"},
      {"", "TERM is not set"},
      {nullptr, "TERM is not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term ? c.term : "(unset)");
    const std::string refusal = TerminalTypeRefusal(c.term);
    if (c.says == nullptr) {
      EXPECT_EQ(refusal, "");
      continue;
    }
    EXPECT_NE(refusal.find(c.says), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("set TERM to"), std::string::npos) << refusal;
    EXPECT_EQ(refusal.find('\n'), std::string::npos);
  }
}

TEST(TerminalTest, KeysReachTheProgramUnderTmux) {
  if (!HaveTmux()) GTEST_SKIP() << "tmux is not installed";
  CheckKeys("xterm-256color", true);
  CheckKeys("tmux-256color", false);
}

}  // namespace
