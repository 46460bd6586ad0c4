// ERRORS: the program's error reports, recovery points and device errors.
//
// Expected failures travel as booleans and status codes. What a command
// cannot go on from is reported here in the program's own words and then
// abandoned: Unwind() resumes at the innermost recovery point, or, with none,
// ends the program (exit status 0). An unwind is a C++ exception: code that
// holds OS resources releases them through RAII on the way out.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

// Thrown by Unwind() when a recovery point is active; caught only by
// WithRecoveryPoint.
struct UnwindToRecoveryPoint {
  int depth;
};

// Thrown by Unwind() when no recovery point is active: the program ends.
// main() catches it, restores the terminal and exits with status 0.
struct ProgramEnd {};

// --- Recovery points -------------------------------------------------------

// Runs body inside a new recovery point. Returns true when body returned
// normally, false when an Unwind() reached this point (everything above it
// is abandoned). The point is removed in both cases.
template <class Body>
bool WithRecoveryPoint(Body&& body);

int RecoveryDepth();          // number of active recovery points
[[noreturn]] void Unwind();

// --- Error locations -------------------------------------------------------

// "xxxx:xxxx": a module number and the line of a call site, stable from run
// to run. The outermost marked routine that is active wins.
struct ErrorLocation {
  std::uint16_t module = 0;
  std::uint16_t offset = 0;
};

// RAII mark for a marked routine: records `where` when no location is
// recorded, forgets it on exit when this activation (or one nested in it)
// recorded it. Marked public routines take a defaulted
// `std::source_location where = std::source_location::current()` parameter
// and construct an ErrorMark from it, so the location names their caller.
class ErrorMark {
 public:
  explicit ErrorMark(std::source_location where);
  ~ErrorMark();
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;

 private:
  int depth_;  // nesting level of this activation among the active marks
};

// The pair of a call site: the module number of its source file (a fixed
// number for the program's own files, a stable hash of the name for any
// other) and its line.
ErrorLocation LocationOf(std::source_location where);
std::uint16_t ModuleNumber(std::string_view fileName);
bool HasErrorLocation();
ErrorLocation CurrentErrorLocation();
// "xxxx:xxxx" in upper-case hexadecimal.
std::string LocationText(ErrorLocation location);
void ClearAllErrorLocations();  // for tests and the start of each command

// --- Reports -----------------------------------------------------------------

// "Error in file (Error code xxxx:xxxx).  To continue, press ◄──┘." when ok
// is false: Enter/F10 returns to the caller, Esc unwinds.
void CheckFileResult(bool ok, std::source_location where = std::source_location::current());

// Flush, error signal, then the message until Esc, which unwinds.
[[noreturn]] void FatalMessage(std::string_view text);

// Code 2000: not enough memory; any other: "Internal error (xxxx:xxxx)...".
[[noreturn]] void InternalError(int code, std::source_location where = std::source_location::current());

inline constexpr int kNotEnoughMemory = 2000;

// --- Device errors -----------------------------------------------------------

inline constexpr int kCharacterDevice = 16;  // the printer row of the table
enum class CriticalResult { Retry, Fail };

// The device-error prompt: code 0..15 or kCharacterDevice (any other code
// shows the general-failure text). Shows the text in its 40-character slot
// and the suffix for the mode, then waits for Enter/F10 (Retry) or Esc (Fail
// in cancellable mode, else Unwind()). REQUIRES nothing of the caller; in
// cancellable mode, after one cancel it fails at once without a prompt.
CriticalResult CriticalErrorPrompt(int code);

// The text of a device-error code, blank-padded to its 40-character slot.
std::string DeviceErrorText(int code);

// True while the device-error prompt waits for a key: the idle flush must
// not write blocks from inside a failing request.
bool InCriticalErrorPrompt();

// While set, Esc at the device-error prompt makes the request fail (status 1)
// instead of unwinding.
extern bool cancellableCriticalErrors;
// Set when Esc was pressed at a device-error prompt in cancellable mode.
extern bool criticalErrorCancelled;

// From this call on, the file layers pass device errors to
// CriticalErrorPrompt; before it (qbxtool, tests that do not ask for it) a
// device error simply fails the request.
void InstallCriticalErrorHandler();

// cancellableCriticalErrors set for the length of a scope, then put back as
// it was (also when an unwind passes).
struct CancellableScope {
  bool saved = cancellableCriticalErrors;
  CancellableScope() { cancellableCriticalErrors = true; }
  ~CancellableScope() { cancellableCriticalErrors = saved; }
  CancellableScope(const CancellableScope&) = delete;
  CancellableScope& operator=(const CancellableScope&) = delete;
};
bool CriticalErrorHandlerInstalled();

// The storage engine registers HbamFlush here (reports flush before they
// show their message) without the error module depending on it.
void SetErrorFlushHook(void (*flush)());

// Resets the module's state (recovery points, location, device-error flags)
// for tests; the flush hook and the installed handler stay.
void ResetErrors();

// --- Implementation of the template -------------------------------------------
namespace errors_detail {
int PushRecoveryPoint();
void PopRecoveryPoint(int depth);
}  // namespace errors_detail

template <class Body>
bool WithRecoveryPoint(Body&& body) {
  int depth = errors_detail::PushRecoveryPoint();
  try {
    body();
  } catch (const UnwindToRecoveryPoint& u) {
    errors_detail::PopRecoveryPoint(depth);
    if (u.depth != depth) throw;
    return false;
  } catch (...) {
    errors_detail::PopRecoveryPoint(depth);
    throw;
  }
  errors_detail::PopRecoveryPoint(depth);
  return true;
}
