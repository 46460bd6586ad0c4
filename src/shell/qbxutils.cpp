/*
 * Runs the full-screen shell: it answers the two start-up options, takes over the terminal, then
 * loops over a file name prompt and an operation menu until the user leaves the prompt. All passes
 * share one QbxUtilsState, which carries the file name and the prompt text from one pass to the
 * next. Key reads go through a wrapper that turns a termination request into Esc, so the normal
 * way out also serves signals. The terminal must be started before the key source is wrapped and
 * the loop is run, and it is stopped again before anything is printed.
 */
#include "shell/qbxutils.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>

#include "console/keyboard.h"
#include "console/menu.h"
#include "console/prompt_line.h"
#include "console/screen.h"
#include "console/screen_reporter.h"
#include "console/terminal.h"
#include "dialogs/compress_dialog.h"
#include "dialogs/recover_dialog.h"
#include "platform/dos_drives.h"
#include "platform/signals.h"
#include "files/file_prompt.h"
#include "help/help.h"
#include "base/errors.h"
#include "storage/file_pointers.h"
#include "storage/storage_hooks.h"

namespace {

constexpr std::string_view kTitle = "Quillbox Utilities";
constexpr std::string_view kVersion = "Ver. 2.08  11/1/90 ";
// The version text is 19 characters long, so from column 61 it ends at column 79, the last one of
// an 80-column screen.
constexpr int kVersionCol = 61;

constexpr std::uint8_t kHelpFileName = 44;
constexpr std::uint8_t kHelpOperationMenu = 45;
constexpr int kOperationMenu = 5;
constexpr std::uint8_t kChoiceCompress = 1;
constexpr std::uint8_t kChoiceRecover = 2;

constexpr int kFieldRow = 19;
// The label is drawn at column 45 and is 13 characters long with its trailing blanks, so the input
// field begins right behind it: 45 + 13 = 58. Change the label, its column and this value
// together.
constexpr int kFieldCol = 58;
constexpr std::string_view kDefaultExtension = ".db";

// Notice block A: a notice of rights, rows 5-10 at column 45.
constexpr int kNoticeCol = 45;
constexpr int kNoticeATop = 5;
constexpr std::size_t kNoticeAWidth = 31;
constexpr std::array<std::string_view, 6> kNoticeA{{
    "qbxutils keeps Quillbox",
    "database files in repair.",
    "Free software: you may run,",
    "copy and change it under the",
    "terms of its licence.",
    "",
}};

// Notice block B: heading, the project's name and an address, rows 10-18.
// Each line is 30 characters; the highlighted lines differ on colour and
// monochrome displays.
constexpr int kNoticeBTop = 10;
constexpr std::size_t kNoticeBWidth = 30;
struct NoticeLine {
  std::string_view text;
  std::uint8_t mono;
  std::uint8_t colour;
};
constexpr std::array<NoticeLine, 9> kNoticeB{{
    {"", kAttrNormal, kAttrNormal},
    {"Maintained by", kAttrNormal, kAttrNormal},
    {"  The qbxutils project", kAttrField, kAttrMessage},
    {"  qbxutils maintainers", kAttrField, kAttrMessage},
    {"  see README.md for contacts", kAttrField, kAttrMessage},
    {"", kAttrNormal, kAttrNormal},
    {"Keep a copy of your files:", kAttrNormal, kAttrNormal},
    {"Compress rewrites in place.", kAttrField, kAttrWhite},
    {"", kAttrNormal, kAttrNormal},
}};
constexpr std::string_view kFileNameLabel = "Filename:    ";

#ifndef QBX_VERSION
// A build that defines this must give a string literal, because kVersionLine joins it to its
// neighbours at compile time.
#define QBX_VERSION "0"
#endif

// What --help prints: the file argument, the settings and the keys.
constexpr std::string_view kUsage =
    "Usage: qbxutils [FILE]\n"
    "Compresses and recovers Quillbox database files, full screen, on a UTF-8\n"
    "terminal of at least 80 x 25. FILE is the database file offered first at the\n"
    "file name prompt.\n"
    "\n"
    "Settings (environment):\n"
    "  TERM, LANG        the terminal's type; a UTF-8 locale (LANG=C.UTF-8)\n"
    "  QBX_DRIVES        more drive letters: 'a=/mnt/floppy;d=/srv/data'\n"
    "  QBX_PRINTER       where LPT1: prints: a device or file, or '|command'\n"
    "  QBX_PRINTER2      the same for LPT2:\n"
    "  NO_COLOR          any value but the empty one: no colours\n"
    "  PATH              also searched for the help file QBXHELP.HLP\n"
    "\n"
    "Keys:\n"
    "  Enter, F10        accept; choose the marked menu item\n"
    "  Esc               cancel, leave; at the file name prompt: end the program\n"
    "  F1                help for the screen in front of you (also Alt+1)\n"
    "  F2                the menu of the prompt; Alt+letter picks an item\n"
    "  Arrows, PgUp, PgDn, Home, End   move in a field, a menu or a list\n"
    "  Ins               switch insert and overwrite\n"
    "  F12               print a file list (Ctrl+PrtSc on a PC)\n"
    "  Ctrl+C            throw away the keys typed ahead; it ends the program only\n"
    "                    at the notice of a terminal too small, as Esc does there\n"
    "\n"
    "  qbxutils --help     this text\n"
    "  qbxutils --version  the version\n";
constexpr std::string_view kVersionLine = "qbxutils " QBX_VERSION " (Quillbox Utilities Ver. 2.08)\n";

// Exit status when the terminal cannot be used (nothing was started).
constexpr int kRefused = 1;

// After a termination request every key read gives Esc; a prompt that keeps
// asking after this many of them is left by ending the program.
constexpr int kTerminationEscLimit = 200;
// The longest single wait for a key, and so about how long a termination request can go unnoticed
// while a prompt is idle.
constexpr int kTerminationPollMs = 100;

QbxUtilsState* shellState = nullptr;
// Counts the Esc keys handed out since the last ResetTermination. It lives outside the key source,
// so wrapping a source again does not restart the count.
int terminationEscs = 0;

std::string Padded(std::string_view text, std::size_t width) {
  std::string s(text.substr(0, width));
  s.resize(width, ' ');
  return s;
}

// UTF-8 bytes into code page 437; a character without a byte there, or a
// broken sequence, is left out.
std::string Utf8ToCp437(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    char32_t cp = 0;
    std::size_t n = 0;
    if (b < 0x80) {
      cp = b;
      n = 1;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      n = 2;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      n = 3;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      n = 4;
    } else {
      ++i;
      continue;
    }
    // A sequence cut off by the end of the input fails here, before any byte past the end is read.
    bool ok = i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      ok = (c & 0xC0) == 0x80;
      // Each continuation byte adds six bits: C3 A9 starts with 3 and becomes (3 << 6) | 29 hex =
      // E9 hex.
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      // Only the lead byte is skipped, so the byte that broke the sequence is looked at afresh: C3
      // 41 loses C3 but keeps the letter A.
      ++i;
      continue;
    }
    i += n;
    std::uint8_t byte = 0;
    if (cp < 0x80)
      out += static_cast<char>(cp);
    else if (UnicodeToCp437(cp, byte))
      out += static_cast<char>(byte);
  }
  return out;
}

// The idle flush of the key wait; never from inside the device-error prompt,
// which sits in the middle of a failing request.
void IdleFlush(bool& stopped) {
  // Set before the early return, so that the caller gets a defined answer even when no flush takes
  // place.
  stopped = false;
  if (InCriticalErrorPrompt()) return;
  HbamFlushUntilKey(stopped);
}

void StartUp(std::string_view tail, std::size_t cacheBuffers) {
  QbxUtilsState& s = QbxUtils();
  SetHelpHook(&ShowHelp);
  SetIdleFlushHook(&IdleFlush);
  VideoInit();
  InstallScreenReporter();
  SetStorageHooks(StorageHooks{&ShowBusy, &KeyAvailable, &AskDiskFull});
  InstallCriticalErrorHandler();
  HbamInit(cacheBuffers);
  SetErrorFlushHook(&HbamFlush);
  // The drive and directory are recorded only when directories are supported. Exit tests the same
  // flag, so it does not go back to a place that was not saved.
  s.hasDirectories = DosHasDirectories();
  if (s.hasDirectories) {
    s.savedDrive = GetCurrentDrive();
    MarkCurrentDirectory(s.savedDrive, s.savedDirectory);
  }
  DrawTitleScreen();
  // The command line tail becomes the name first offered at the prompt; it is cut to kFileNameMax.
  StrAssign(s.dbFileName, tail.substr(0, kFileNameMax));
  StrAssign(s.promptText, kStandardPrompt);
  s.quitRequested = false;
}

// One round of prompt, menu and operation. The prompt text shown at the start is what the previous
// round left in promptText, which is how an operation's outcome can reach the user; StartUp
// supplies the text for the first round.
void MainLoopPass() {
  QbxUtilsState& s = QbxUtils();
  SetHelpContext(kHelpFileName);
  ResetFilePointerIds();
  ShowPrompt(s.promptText.view());
  if (!PromptFileName(kFieldRow, kFieldCol, kStandardPrompt, kDefaultExtension, kFileNameMax, s.dbFileName)) {
    // Leaving the file name prompt is the one place in the loop that asks for the end; leaving the
    // menu only leads to another round.
    s.quitRequested = true;
    return;
  }
  SetHelpContext(kHelpOperationMenu);
  ShowPrompt("");
  s.operationChoice = ChooseFromMenu(kOperationMenu);
  switch (s.operationChoice) {
    case kChoiceCompress:
      Compress(kFileNameMax, s.dbFileName, kPromptTextMax, s.promptText);
      break;
    case kChoiceRecover:
      Recover(kFileNameMax, s.dbFileName, kPromptTextMax, s.promptText);
      break;
    default:
      // No operation ran, so the standard prompt replaces whatever text an earlier one left.
      StrAssign(s.promptText, kStandardPrompt);
      break;
  }
}

void Exit() {
  QbxUtilsState& s = QbxUtils();
  if (s.hasDirectories) {
    SelectDrive(s.savedDrive);
    ReturnToDirectory(s.savedDirectory);
  }
  VideoRestore();
}

}  // namespace

// The state is built on the first call and lives until the program ends. QbxUtilsMain makes that
// first call inside its memory check, so a failed allocation is reported before the terminal is
// touched.
QbxUtilsState& QbxUtils() {
  if (shellState == nullptr) {
    static QbxUtilsState state;
    shellState = &state;
  }
  return *shellState;
}

// Joins the arguments with a blank before each one, so "a" and "b" give " a b", leading blank
// included. A name with blanks typed without quotes is thus put together again, though a run of
// blanks between arguments shrinks to one.
std::string CommandLineTail(int argc, char** argv) {
  if (argc <= 1) return {};
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    tail += ' ';
    tail += Utf8ToCp437(argv[i]);
    // Once the limit is reached, further arguments could not show in the result; the last one
    // added may overshoot, so the return cuts again.
    if (tail.size() >= kFileNameMax) break;
  }
  return tail.substr(0, kFileNameMax);
}

// The order of the two notices matters: the sixth line of block A and the first of block B share
// row 10, and B, drawn later, has the last word there. B's lines are padded to 30 characters so
// that their attribute covers the full width, also behind short text.
void DrawTitleScreen() {
  DrawScreenFrame(kTitle);
  DrawText(kAttrTitle, 0, kVersionCol, kVersion);
  for (std::size_t i = 0; i < kNoticeA.size(); ++i)
    DrawText(kAttrNormal, kNoticeATop + static_cast<int>(i), kNoticeCol, kNoticeA[i].substr(0, kNoticeAWidth));
  bool colour = Screen().isColour;
  for (std::size_t i = 0; i < kNoticeB.size(); ++i)
    DrawText(colour ? kNoticeB[i].colour : kNoticeB[i].mono, kNoticeBTop + static_cast<int>(i), kNoticeCol,
             Padded(kNoticeB[i].text, kNoticeBWidth));
  DrawText(kAttrNormal, kFieldRow, kNoticeCol, kFileNameLabel);
}

void RunQbxUtils(std::string_view tail, std::size_t cacheBuffers) {
  QbxUtilsState& s = QbxUtils();
  // Assigned in place, so the reference stays valid and a second run in the same process starts
  // without the name, choice or quit flag of the first.
  s = QbxUtilsState{};
  StartUp(tail, cacheBuffers);
  while (!s.quitRequested) MainLoopPass();
  Exit();
}

void RunQbxUtils(std::string_view tail) { RunQbxUtils(tail, kDefaultCacheBuffers); }

// Clears the request and the Esc count together; with the old count kept, a later request would
// reach the limit too early.
void ResetTermination() {
  ResetSignals();
  terminationEscs = 0;
}

// The terminal's key source, with the termination request in front of it:
// once the flag is set every read gives Esc, so the prompts in front of the
// user close one by one as Esc closes them, up to the file name prompt.
KeySource TerminationAwareKeys(KeySource inner) {
  KeySource s;
  // A pending request counts as an available key, so code that polls before reading goes on to
  // read and receives the Esc.
  s.available = [inner] { return TerminationRequested() || inner.available(); };
  s.read = [inner](int idleMs) -> KeyCode {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      if (TerminationRequested()) {
        // With the limit at 200, the first 200 reads after a request give Esc and the next one
        // throws, which ends even a prompt that ignores Esc.
        if (++terminationEscs > kTerminationEscLimit) throw ProgramEnd{};
        return kKeyEsc;
      }
      int wait = kTerminationPollMs;
      // A negative idleMs means no time limit: the loop then goes on in slices until a key or a
      // termination request comes. With 250 the slices are about 100, 100 and 50 ms, after which
      // kNoKey is returned.
      if (idleMs >= 0) {
        // Time is measured from the start of the call rather than by adding up slices, so waits
        // that end early or late do not shift the limit.
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        int left = idleMs - static_cast<int>(spent.count());
        if (left <= 0) return kNoKey;
        wait = std::min(wait, left);
      }
      KeyCode key = inner.read(wait);
      if (key != kNoKey) return key;
    }
  };
  s.discardTypeAhead = inner.discardTypeAhead;
  return s;
}


bool PrintStartUpOption(int argc, char** argv) {
  if (argc < 2) return false;
  // Only the first argument is compared, and only in full; anything else, including an option in a
  // later place, is treated as part of the file name.
  const std::string_view option = argv[1];
  std::string_view text;
  if (option == "--help")
    text = kUsage;
  else if (option == "--version")
    text = kVersionLine;
  else
    return false;
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return true;
}

int QbxUtilsMain(int argc, char** argv) {
  if (PrintStartUpOption(argc, argv)) return 0;
  std::string tail;
  try {
    // The fixed data of the program, taken before anything else.
    QbxUtils();
    tail = CommandLineTail(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fputs("Not Enough Memory\n", stdout);
    return 0;
  }
  // Nothing has been started at this point, so there is nothing to undo. This is the only return
  // with a nonzero status.
  if (!TerminalStart()) return kRefused;
  // Wraps the source that is current once the terminal has started, so this has to follow
  // TerminalStart.
  SetKeySource(TerminationAwareKeys(CurrentKeySource()));
  InstallSignalHandlers(&TerminalStopFromSignal);
  bool printLastScreen = false;
  try {
    // Two levels are needed because a handler's own exception is not caught by the handlers beside
    // it: what InternalError throws from the inner handler can still reach the outer ones.
    try {
      RunQbxUtils(tail);
    } catch (const std::bad_alloc&) {
      InternalError(kNotEnoughMemory);
    }
  } catch (const ProgramEnd&) {
    printLastScreen = true;
  } catch (const std::exception& e) {
    // The terminal is given back first, so that the message lands on the ordinary screen and stays
    // readable.
    TerminalStop();
    std::fprintf(stderr, "qbxutils: %s\n", e.what());
    return 0;
  }
  TerminalStop();
  // Printed only after a ProgramEnd, and only once the terminal is back in its ordinary state; a
  // normal exit leaves no screen text behind from here.
  if (printLastScreen) TerminalPrintLastScreen();
  return 0;
}
