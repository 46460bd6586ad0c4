// QBXUTILS: start-up, the title screen, the main loop and the exit.
//
// QbxUtilsMain is the whole program: it starts the terminal, runs the main
// loop (file name prompt, Compress/Recover menu, the operation) until Esc at
// the file name prompt, puts drive, directory and terminal back, and returns
// the exit status: 0, or 1 when the terminal was refused at start ("--help"
// and "--version" print and return 0 without it). Every way out restores the
// terminal:
// an unwind with no recovery point also prints the last screen to the normal
// screen; SIGTERM and SIGHUP let the running operation finish and then end
// the program as Esc does; fatal signals restore the terminal and re-raise.
// The pieces below it are open for tests, which run them headless with
// scripted keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "console/keyboard.h"
#include "base/lstring.h"
#include "platform/dos_drives.h"
#include "platform/signals.h"

inline constexpr std::string_view kStandardPrompt =
    "Type the filename and press \x11\xC4\xC4\xD9.  Press F2 for menu or Esc to exit.";
inline constexpr std::size_t kFileNameMax = 64;
inline constexpr std::size_t kPromptTextMax = 80;

// The program-wide state of the main program.
struct QbxUtilsState {
  LString dbFileName = MakeLString(kFileNameMax);
  LString promptText = MakeLString(kPromptTextMax);
  bool quitRequested = false;
  std::uint8_t operationChoice = 0;
  bool hasDirectories = false;
  char savedDrive = 'c';
  // The current directory of savedDrive at start, whatever its length; put
  // back at the end (an empty mark, when it could not be taken, puts nothing
  // back).
  DirectoryMark savedDirectory;
};
QbxUtilsState& QbxUtils();

// The command-line tail as DOS delivers it: a blank, then the arguments
// joined with blanks (UTF-8 turned into code page 437, characters without a
// code page 437 byte left out), cut to 64 characters; empty without
// arguments.
std::string CommandLineTail(int argc, char** argv);

// The title screen: frame, version, the two notice blocks, "Filename:".
void DrawTitleScreen();

// Start-up from the critical-error handler on (the platform, terminal and
// keyboard, must be ready), the main loop and the exit. Returns after Esc at
// the file name prompt; an unwind with no recovery point leaves by
// ProgramEnd with drive and directory as they are.
void RunQbxUtils(std::string_view tail, std::size_t cacheBuffers);
void RunQbxUtils(std::string_view tail);

// The termination request of platform/signals.h, with the count of Esc keys
// given since, both cleared (tests).
void ResetTermination();
// Wraps the key source of the terminal: once termination is requested every
// read gives Esc (so the prompts in front of the user close as Esc closes
// them, up to the file name prompt); after 200 of them the program ends by
// ProgramEnd, in case a prompt keeps asking.
KeySource TerminationAwareKeys(KeySource inner);

// "--help" or "--version" as the first argument: the usage or the version
// on standard output, and true; the screen is never opened then.
bool PrintStartUpOption(int argc, char** argv);

// The whole program: returns the exit status, 0 (also when an error ends
// the program), or 1 when the terminal cannot be used (TerminalStart refused
// it with a line on stderr).
int QbxUtilsMain(int argc, char** argv);
