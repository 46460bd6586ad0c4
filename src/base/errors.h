// ERRORS: the program's failure reports, recovery points and device errors.
//
// Expected failures travel as booleans and status codes. What an operation
// cannot go on from is raised here as a Failure (kind, code, text, file,
// block) and handed to the reporter installed from above: the full-screen
// program draws it and waits for the user's key, qbxtool prints one line.
// Then it is abandoned: Unwind() resumes at the innermost recovery point, or,
// with none, ends the program. An unwind is a C++ exception: code that holds
// OS resources releases them through RAII on the way out.
//
// With no reporter installed (tests, the engine on its own) nothing is shown
// and every report abandons at once: it throws, and LastFailure() tells what
// was raised. Nothing here draws, reads a key or knows a file format.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

// Thrown by Unwind() when a recovery point is active; caught only by
// WithRecoveryPoint.
struct UnwindToRecoveryPoint {
  int depth;
};

// Thrown by Unwind() when no recovery point is active: the program (or the
// qbxtool command) ends.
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
  bool operator==(const ErrorLocation&) const = default;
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
// The table of fixed numbers: one per source file of the program (its base
// name), each number once, all below kHashedModuleBase.
struct ModuleNumberEntry {
  std::string_view name;
  std::uint16_t number;
};
std::span<const ModuleNumberEntry> ModuleNumberTable();
inline constexpr std::uint16_t kHashedModuleBase = 0x0100;
bool HasErrorLocation();
ErrorLocation CurrentErrorLocation();
// "xxxx:xxxx" in upper-case hexadecimal.
std::string LocationText(ErrorLocation location);
void ClearAllErrorLocations();  // for tests and the start of each command

// --- Failures and their reporter ------------------------------------------------

enum class FailureKind : std::uint8_t {
  FileCheck,        // a failed database operation (CheckFileResult): may be passed over
  Fatal,            // a fatal message of the caller (FatalMessage)
  Internal,         // an internal error (InternalError, any code but 2000)
  NotEnoughMemory,  // InternalError(2000)
  DamagedFile,      // bytes of a database file that break its format
  NotCompressed,    // the disk is full and packing the file freed no block
};

struct Failure {
  FailureKind kind = FailureKind::Fatal;
  int code = 0;               // the internal error code; 0 for the other kinds
  std::string text;           // the message in the program's words, as the screen shows it
  std::string fileName;       // the file concerned, when known
  std::uint32_t block = 0;    // the block concerned, when known (0: none)
  ErrorLocation location;     // FileCheck and Internal: the marked call site
  int hostError = 0;          // the system's error (errno) behind it, when known
};

enum class ReportAnswer : std::uint8_t { Abandon, Continue };
// What the device-error prompt answers: repeat the request, fail it (only
// while device errors are cancellable), or abandon it (Unwind).
enum class DeviceAnswer : std::uint8_t { Retry, Cancel, Abandon };

// The reporter: installed once from above. `report` shows a failure; its
// answer counts only for FileCheck (Continue returns to the caller, which
// carries on after the failed operation); every other kind abandons after
// it. `device` is the device-error prompt of a failing host request (code
// 0..15 or kCharacterDevice). Either may itself call Unwind(). Null members keep the
// default: nothing shown, FileCheck abandoned, device errors fail.
struct Reporter {
  ReportAnswer (*report)(const Failure& failure) = nullptr;
  DeviceAnswer (*device)(int code, bool cancellable) = nullptr;
};
void SetReporter(const Reporter& reporter);

// The failure most recently raised (kind Fatal with empty text when none).
const Failure& LastFailure();

// The storage engine registers HbamFlush here: every report writes all
// changed blocks before it shows its message.
void SetErrorFlushHook(void (*flush)());

// --- Reports -----------------------------------------------------------------

// "Error in file (Error code xxxx:xxxx).  To continue, press ◄──┘." when ok
// is false: returns when the reporter answers Continue, else unwinds.
void CheckFileResult(bool ok, std::source_location where = std::source_location::current());
void CheckFileResult(bool ok, std::string_view fileName,
                     std::source_location where = std::source_location::current());

// The same report for a request on a file that the system refused (a block
// written back, a commit, a cut, a close): the failure carries the file, the
// block (0 when no one block) and the system's error (errno), so that a
// report outside the screen can name them.
void CheckFileRequest(bool ok, std::string_view fileName, std::uint32_t block, int hostError,
                      std::source_location where = std::source_location::current());

// True while a report writes the changed blocks before it shows its message:
// a write that fails then must not raise a report of its own (that would
// recurse, and hide the failure being reported); it is left for later.
bool FlushingForReport();

// Flush, then the message, then the unwind.
[[noreturn]] void FatalMessage(std::string_view text);

// Code 2000: not enough memory; any other: "Internal error (xxxx:xxxx)...".
[[noreturn]] void InternalError(int code, std::source_location where = std::source_location::current());

// The damaged-file report of block `block` (0 when no block is to blame) of
// the named file: "Warning: The file is damaged.        Press F1 for Help,
// or Esc to cancel.".
[[noreturn]] void ReportDamagedFile(std::string_view fileName, std::uint32_t block);

// The disk is full and packing freed nothing: "The file could not be
// compressed.    Press F1 for Help, or Esc to cancel.".
[[noreturn]] void ReportNotCompressed(std::string_view fileName);

inline constexpr int kNotEnoughMemory = 2000;

// --- Device errors -----------------------------------------------------------

inline constexpr int kCharacterDevice = 16;  // the printer row of the table
enum class CriticalResult { Retry, Fail };

// The device-error prompt of a failing host request: code 0..15 or
// kCharacterDevice. In cancellable mode, after one cancel within the same
// request it fails at once without asking. Otherwise the reporter's device
// prompt answers: Retry, Cancel (only in cancellable mode: the request fails
// and DeviceErrorCancelled() is set) or Abandon (Unwind()). Without a
// device prompt the request fails. The file layers ask only once the
// handler is installed.
CriticalResult CriticalErrorPrompt(int code);

// The text of a device-error code, blank-padded to its 40-character slot
// (any code outside the table shows the general-failure text).
std::string DeviceErrorText(int code);
// The text of the device-error prompt: the slot, then "Press ◄──┘.  To
// cancel, press Esc." when cancellable, else "To continue, press ◄──┘.".
std::string DeviceErrorMessage(int code, bool cancellable);

// True while the device-error prompt waits for a key: the idle flush must
// not write blocks from inside a failing request.
bool InCriticalErrorPrompt();

// From this call on, the file layers pass device errors to the reporter's
// device prompt; before it (qbxtool, tests that do not ask for it) a device
// error simply fails the request.
void InstallCriticalErrorHandler();
bool CriticalErrorHandlerInstalled();

// Whether Esc at the device-error prompt fails the request (cancellable) or
// abandons it, and whether the request under way was cancelled.
bool DeviceErrorsCancellable();
bool DeviceErrorCancelled();

// The device-error mode for the length of a scope; both settings are put
// back as they were when it ends (also when an unwind passes).
//   DeviceErrorScope::Cancellable()  database open and create, the help read:
//                                    Esc makes the request fail.
//   DeviceErrorScope::Request()      one host request of the file layers: the
//                                    cancel of an earlier request is not its own.
//   DeviceErrorScope(c, d)           both settings given (tests).
class DeviceErrorScope {
 public:
  DeviceErrorScope(bool cancellable, bool cancelled);
  static DeviceErrorScope Cancellable();
  static DeviceErrorScope Request();
  ~DeviceErrorScope();
  DeviceErrorScope(const DeviceErrorScope&) = delete;
  DeviceErrorScope& operator=(const DeviceErrorScope&) = delete;

 private:
  bool savedCancellable_;
  bool savedCancelled_;
};

// Resets the module's state (recovery points, location, device-error flags,
// the installed device-error handler, last failure) for tests; the reporter
// and the flush hook stay.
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
