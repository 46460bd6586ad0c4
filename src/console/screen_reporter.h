// The full-screen program's reporter: failures and device errors drawn on
// the message line, the way the user answers them, and the storage engine's
// disk-full question.
//
// InstallScreenReporter() makes these the reporter of errors.h. Each report
// gives the error signal (three beeps) and shows its message on row 24:
//   FileCheck      row 24 saved; Enter or F10 puts it back and goes on, Esc
//                  abandons.
//   Fatal          the message until Esc (Enter and F10 show it again).
//   DamagedFile    help page 43, then as Fatal.
//   NotCompressed  help page 42, then as Fatal.
//   Internal,
//   NotEnoughMemory the message, then keys until Esc (F1 shows help).
// The device-error prompt: row 24 saved, the text in its slot and the
// suffix of the mode; keys through the raw read (no help, no insert toggle)
// until Enter/F10 (retry) or Esc (in cancellable mode "(Please wait)" and
// the request fails; otherwise abandoned); row 24 put back.
//
// AskDiskFull(pack): rows 23-24 and the first 27 columns of row 0 saved,
// help page 41, the disk-full question until Enter (each time with the
// error signal), "(Please wait)", then pack() (which may itself report),
// then the rows put back.
#pragma once

#include <cstdint>
#include <functional>

inline constexpr std::uint8_t kHelpDiskFull = 41;
inline constexpr std::uint8_t kHelpNotCompressed = 42;
inline constexpr std::uint8_t kHelpDamagedFile = 43;

void InstallScreenReporter();
void AskDiskFull(const std::function<void()>& pack);
