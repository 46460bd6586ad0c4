#include "base/errors.h"

#include <array>
#include <cstddef>

#include "base/messages.h"

namespace {

constexpr int kSlotWidth = 40;
constexpr int kGeneralFailure = 12;
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

struct ErrorsState {
  int recoveryDepth = 0;      // active recovery points
  int markDepth = 0;          // active ErrorMark activations
  bool hasLocation = false;
  // The call site as recorded; turned into its module number only when a
  // report asks for it, since marks are set on every storage operation.
  std::source_location location;
  int locationDepth = 0;      // markDepth of the activation that recorded it
  bool flushing = false;      // a report is flushing: no second flush inside it
  bool inCriticalPrompt = false;
  bool cancellable = false;   // Esc at the device-error prompt fails the request
  bool cancelled = false;     // ... and was pressed within the request under way
  Failure last;               // the failure most recently raised
  // Kept by ResetErrors: installed once from above.
  bool handlerInstalled = false;
  void (*flush)() = nullptr;
  Reporter reporter;
};
ErrorsState state;

// Numbers of the program's own source files, by layer: a file keeps its
// number when it moves or is renamed, so that a location reads the same in
// every version. Any other file gets a number hashed from its name, above
// this table's range.
constexpr ModuleNumberEntry kModules[] = {
    // shell
    {"qbxutils.cpp", 0x0001}, {"main.cpp", 0x0003},
    // base
    {"errors.cpp", 0x0002}, {"lstring.cpp", 0x0010}, {"codepage.cpp", 0x0070},
    // console
    {"screen.cpp", 0x0011}, {"keyboard.cpp", 0x0012}, {"prompt_line.cpp", 0x0013},
    {"field_editor.cpp", 0x0014}, {"menu.cpp", 0x0015}, {"terminal.cpp", 0x0016},
    {"key_decoder.cpp", 0x0017}, {"help_context.cpp", 0x0018}, {"screen_reporter.cpp", 0x0019},
    {"terminal_type.cpp", 0x001A},
    // storage
    {"index_builder.cpp", 0x002D},
    {"block_file.cpp", 0x0020}, {"block_cache.cpp", 0x0022}, {"file_pointers.cpp", 0x0023},
    {"entry_cursor.cpp", 0x0024}, {"btree.cpp", 0x0025}, {"pointer_ops.cpp", 0x0026},
    {"object_ids.cpp", 0x0027}, {"verify.cpp", 0x0028}, {"dump.cpp", 0x0029},
    {"sample.cpp", 0x002A}, {"storage_hooks.cpp", 0x002B}, {"journal.cpp", 0x002C},
    {"tree_builder.cpp", 0x002E}, {"verify_fast.cpp", 0x002F},
    // compress and recover
    {"compress.cpp", 0x0030}, {"recover.cpp", 0x0040}, {"repair.cpp", 0x0041},
    {"indexing.cpp", 0x0042}, {"field_keys.cpp", 0x0043}, {"leaf_runs.cpp", 0x0046},
    {"index_sort.cpp", 0x0048}, {"scan_pieces.cpp", 0x004A},
    // dialogs
    {"compress_dialog.cpp", 0x0031}, {"recover_dialog.cpp", 0x0044}, {"status_lines.cpp", 0x0045},
    // files and help
    {"file_prompt.cpp", 0x0050}, {"list_navigator.cpp", 0x0052}, {"picker.cpp", 0x0054},
    {"path_entry.cpp", 0x0055}, {"help.cpp", 0x0060},
    // platform
    {"dos_drives.cpp", 0x0051}, {"printer.cpp", 0x0056}, {"host_files.cpp", 0x0080},
    {"signals.cpp", 0x0081},
    // export
    {"export.cpp", 0x0090}, {"typed_values.cpp", 0x0091}, {"stats.cpp", 0x0092}, {"dry_run.cpp", 0x0093},
};

std::string_view BaseName(std::string_view path) {
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The device-error texts by code 0..15, then the character-device row.
constexpr std::array<std::string_view, 17> kDeviceErrorTexts{{
    "Remove the write protect tab.",
    "Unknown disk unit.",
    "Drive is not ready.  Close its door.",
    "PC-DOS error: Unknown command.",
    "Data Error.  The media is defective.",
    "PC-DOS error: Bad request length.",
    "PC-DOS error: Invalid Seek.",
    "Unknown media type.  Try another disk.",
    "Sector not found.  Media is defective.",
    "The printer is out of paper.",
    "PC-DOS error: Write fault.",
    "PC-DOS error: Read fault.",
    "PC-DOS error: General disk failure.",
    "",
    "",
    "Insert disk in drive and Press \x11\xC4\xC4\xD9",
    "The printer is not responding.",
}};

std::string PadToSlot(std::string_view text) {
  std::string s(text);
  if (s.size() < static_cast<std::size_t>(kSlotWidth)) s.resize(kSlotWidth, ' ');
  return s;
}

// Writes all changed blocks before a report. A failure inside the flush that
// reports again must not flush again (it would recurse without end).
void FlushBeforeReport() {
  if (state.flush == nullptr || state.flushing) return;
  state.flushing = true;
  struct Reset {
    ~Reset() { state.flushing = false; }
  } reset;
  state.flush();
}

std::string WithLocation(std::string_view pattern) {
  std::string text(pattern);
  std::size_t at = text.find("xxxx:xxxx");
  if (at != std::string::npos) text.replace(at, 9, LocationText(CurrentErrorLocation()));
  return text;
}

// Hands a failure to the reporter (after the flush) and says whether the
// caller may go on. Only FileCheck can go on.
ReportAnswer Raise(Failure failure) {
  // Recorded before the flush too: a flush that is itself abandoned (a
  // device error answered with Esc) leaves this failure as the last one.
  state.last = failure;
  FlushBeforeReport();
  state.last = std::move(failure);
  if (state.reporter.report == nullptr) return ReportAnswer::Abandon;
  // The reporter gets its own copy: a report made while it shows this one
  // (help on F1 failing, say) replaces state.last.
  const Failure shown = state.last;
  const ReportAnswer answer = state.reporter.report(shown);
  return shown.kind == FailureKind::FileCheck ? answer : ReportAnswer::Abandon;
}

}  // namespace

// --- Recovery points -------------------------------------------------------

namespace errors_detail {
int PushRecoveryPoint() { return ++state.recoveryDepth; }
void PopRecoveryPoint(int depth) { state.recoveryDepth = depth - 1; }
}  // namespace errors_detail

int RecoveryDepth() { return state.recoveryDepth; }

void Unwind() {
  if (state.recoveryDepth <= 0) throw ProgramEnd{};
  throw UnwindToRecoveryPoint{state.recoveryDepth};
}

// --- Error locations -------------------------------------------------------

std::uint16_t ModuleNumber(std::string_view fileName) {
  std::string_view base = BaseName(fileName);
  for (const ModuleNumberEntry& m : kModules)
    if (m.name == base) return m.number;
  // FNV-1a of the base name: the same file gives the same number every run.
  std::uint32_t h = 2166136261u;
  for (char c : base) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return static_cast<std::uint16_t>(kHashedModuleBase + h % (0x10000u - kHashedModuleBase));
}

std::span<const ModuleNumberEntry> ModuleNumberTable() { return kModules; }

ErrorLocation LocationOf(std::source_location where) {
  return ErrorLocation{ModuleNumber(where.file_name()), static_cast<std::uint16_t>(where.line())};
}

ErrorMark::ErrorMark(std::source_location where) : depth_(++state.markDepth) {
  if (!state.hasLocation) {
    state.hasLocation = true;
    state.location = where;
    state.locationDepth = depth_;
  }
}

ErrorMark::~ErrorMark() {
  if (state.hasLocation && state.locationDepth >= depth_) state.hasLocation = false;
  state.markDepth = depth_ - 1;
}

bool HasErrorLocation() { return state.hasLocation; }

ErrorLocation CurrentErrorLocation() {
  return state.hasLocation ? LocationOf(state.location) : ErrorLocation{};
}

std::string LocationText(ErrorLocation location) {
  std::string s;
  for (std::uint16_t n : {location.module, location.offset}) {
    if (!s.empty()) s += ':';
    for (int shift = 12; shift >= 0; shift -= 4) s += kHexDigits[(n >> shift) & 0xF];
  }
  return s;
}

void ClearAllErrorLocations() { state.hasLocation = false; }

// --- Failures and their reporter ------------------------------------------------

void SetReporter(const Reporter& reporter) { state.reporter = reporter; }
const Failure& LastFailure() { return state.last; }
void SetErrorFlushHook(void (*flush)()) { state.flush = flush; }

// --- Reports -----------------------------------------------------------------

void CheckFileResult(bool ok, std::source_location where) { CheckFileResult(ok, std::string_view{}, where); }

void CheckFileResult(bool ok, std::string_view fileName, std::source_location where) {
  CheckFileRequest(ok, fileName, 0, 0, where);
}

void CheckFileRequest(bool ok, std::string_view fileName, std::uint32_t block, int hostError,
                      std::source_location where) {
  ErrorMark mark(where);
  if (ok) return;
  Failure f;
  f.kind = FailureKind::FileCheck;
  f.location = CurrentErrorLocation();
  f.text = WithLocation("Error in file (Error code xxxx:xxxx).  To continue, press ");
  f.text += kEnterGlyph;
  f.text += '.';
  f.fileName = fileName;
  f.block = block;
  f.hostError = hostError;
  if (Raise(std::move(f)) == ReportAnswer::Abandon) Unwind();
}

bool FlushingForReport() { return state.flushing; }

void FatalMessage(std::string_view text) {
  Failure f;
  f.kind = FailureKind::Fatal;
  f.text = text;
  Raise(std::move(f));
  Unwind();
}

void InternalError(int code, std::source_location where) {
  ErrorMark mark(where);
  Failure f;
  f.code = code;
  if (code == kNotEnoughMemory) {
    f.kind = FailureKind::NotEnoughMemory;
    f.text = kNotEnoughMemoryMessage;
  } else {
    f.kind = FailureKind::Internal;
    f.location = CurrentErrorLocation();
    f.text = WithLocation(PadToSlot("Internal error (xxxx:xxxx).") + "Press Esc.  Call Customer Service.");
  }
  Raise(std::move(f));
  Unwind();
}

void ReportDamagedFile(std::string_view fileName, std::uint32_t block) {
  Failure f;
  f.kind = FailureKind::DamagedFile;
  f.text = kDamagedFileMessage;
  f.fileName = fileName;
  f.block = block;
  Raise(std::move(f));
  Unwind();
}

void ReportNotCompressed(std::string_view fileName) {
  Failure f;
  f.kind = FailureKind::NotCompressed;
  f.text = kNotCompressedMessage;
  f.fileName = fileName;
  Raise(std::move(f));
  Unwind();
}

// --- Device errors -----------------------------------------------------------

std::string DeviceErrorText(int code) {
  if (code < 0 || code >= static_cast<int>(kDeviceErrorTexts.size())) code = kGeneralFailure;
  return PadToSlot(kDeviceErrorTexts[static_cast<std::size_t>(code)]);
}

std::string DeviceErrorMessage(int code, bool cancellable) {
  std::string message = DeviceErrorText(code);
  if (cancellable) {
    message += "Press ";
    message += kEnterGlyph;
    message += ".  To cancel, press Esc.";
  } else {
    message += "To continue, press ";
    message += kEnterGlyph;
    message += '.';
  }
  return message;
}

CriticalResult CriticalErrorPrompt(int code) {
  if (state.cancellable && state.cancelled) return CriticalResult::Fail;
  if (state.reporter.device == nullptr) return CriticalResult::Fail;
  DeviceAnswer answer;
  {
    state.inCriticalPrompt = true;
    struct Reset {
      ~Reset() { state.inCriticalPrompt = false; }
    } reset;
    answer = state.reporter.device(code, state.cancellable);
  }
  if (answer == DeviceAnswer::Retry) return CriticalResult::Retry;
  if (answer == DeviceAnswer::Cancel && state.cancellable) {
    state.cancelled = true;
    return CriticalResult::Fail;
  }
  Unwind();
}

bool InCriticalErrorPrompt() { return state.inCriticalPrompt; }

void InstallCriticalErrorHandler() { state.handlerInstalled = true; }
bool CriticalErrorHandlerInstalled() { return state.handlerInstalled; }

bool DeviceErrorsCancellable() { return state.cancellable; }
bool DeviceErrorCancelled() { return state.cancelled; }

DeviceErrorScope::DeviceErrorScope(bool cancellable, bool cancelled)
    : savedCancellable_(state.cancellable), savedCancelled_(state.cancelled) {
  state.cancellable = cancellable;
  state.cancelled = cancelled;
}
DeviceErrorScope DeviceErrorScope::Cancellable() { return DeviceErrorScope(true, state.cancelled); }
DeviceErrorScope DeviceErrorScope::Request() { return DeviceErrorScope(state.cancellable, false); }
DeviceErrorScope::~DeviceErrorScope() {
  state.cancellable = savedCancellable_;
  state.cancelled = savedCancelled_;
}

void ResetErrors() {
  state.recoveryDepth = 0;
  state.markDepth = 0;
  state.hasLocation = false;
  state.locationDepth = 0;
  state.flushing = false;
  state.inCriticalPrompt = false;
  state.cancellable = false;
  state.cancelled = false;
  state.handlerInstalled = false;
  state.last = Failure{};
}
