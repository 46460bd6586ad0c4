// PRINTER: the printer ports "LPT1:" and "LPT2:" on Linux.
//
// A print job collects the bytes written to a printer and hands them over
// when the job is closed. Where the bytes go, for printer n:
//   - the setting QBX_PRINTER (LPT1:) or QBX_PRINTER2 (LPT2:), when set: a
//     value beginning with "|" is a shell command that receives the bytes on
//     its standard input; any other value is a device or file that exists
//     and is written to (appended), as a printer port would be;
//   - otherwise the system's print spooler: "lp", or else "lpr", found along
//     the host PATH, given the bytes on its standard input;
//   - otherwise there is no printer.
// A printer that is missing or fails is the device error of a character
// device ("The printer is not responding."): CriticalErrorPrompt offers retry
// or cancel; cancel makes the request fail. Before the device-error handler
// is installed a failure simply fails. Nothing here shows anything else.
//
// OpenPrinter(job, n)   REQUIRES n == 1 or 2. True when the printer is there
//                       (the device opened, or a command to run found).
// PrinterWrite(job, b)  REQUIRES an open job. True when the bytes were taken.
// ClosePrinter(job)     Hands the bytes over (runs the command and waits for
//                       it; its output is discarded). True when the device
//                       took them or the command exited with status 0. The
//                       job is closed afterwards in every case.
// The command's standard output and error never reach the terminal.
#pragma once

#include <string>
#include <string_view>

#include "platform/host_files.h"

struct PrinterJob {
  int printer = 0;          // 1 or 2; 0 when not open
  FileHandle device;        // the device or file of the setting
  std::string command;      // shell command of the setting or the spooler
  std::string spooled;      // bytes waiting for the command
};

bool OpenPrinter(PrinterJob& job, int printer);
bool PrinterWrite(PrinterJob& job, std::string_view bytes);
bool ClosePrinter(PrinterJob& job);

// The name of the setting for printer n ("QBX_PRINTER", "QBX_PRINTER2").
std::string_view PrinterSetting(int printer);
