#include "base/errors.h"

#include <array>
#include <cstddef>

#include "console/keyboard.h"
#include "console/prompt_line.h"
#include "console/screen.h"

bool cancellableCriticalErrors = false;
bool criticalErrorCancelled = false;

namespace {

constexpr int kMessageRow = 24;
constexpr int kSlotWidth = 40;
constexpr int kErrorSignalBeeps = 3;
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
  bool handlerInstalled = false;
  void (*flush)() = nullptr;
};
ErrorsState state;

// Numbers of the program's own source files. Any other file gets a number
// hashed from its name, above this table's range.
struct ModuleEntry {
  std::string_view name;
  std::uint16_t number;
};
constexpr std::array<ModuleEntry, 36> kModules{{
    {"qbxutils.cpp", 0x0001}, {"errors.cpp", 0x0002},    {"main.cpp", 0x0003},
    {"lstring.cpp", 0x0010},    {"screen.cpp", 0x0011},    {"keyboard.cpp", 0x0012},
    {"prompt_line.cpp", 0x0013},     {"field_editor.cpp", 0x0014},   {"menu.cpp", 0x0015},
    {"terminal.cpp", 0x0016}, {"showbusy.cpp", 0x0017},  {"block_file.cpp", 0x0020},
    {"fpids.cpp", 0x0021},    {"block_cache.cpp", 0x0022},    {"file_pointers.cpp", 0x0023},
    {"entry_cursor.cpp", 0x0024},  {"btree.cpp", 0x0025},    {"pointer_ops.cpp", 0x0026},
    {"object_ids.cpp", 0x0027},   {"verify.cpp", 0x0028},    {"dump.cpp", 0x0029},
    {"hbremove.cpp", 0x002A}, {"compress.cpp", 0x0030},  {"recover.cpp", 0x0040},
    {"repair.cpp", 0x0041},   {"indexing.cpp", 0x0042},  {"field_keys.cpp", 0x0043},
    {"file_prompt.cpp", 0x0050}, {"dos_drives.cpp", 0x0051},  {"list_navigator.cpp", 0x0052},
    {"picker.cpp", 0x0053},   {"showfile.cpp", 0x0054},  {"path_entry.cpp", 0x0055},
    {"printlist.cpp", 0x0056}, {"help.cpp", 0x0060},     {"helpfile.cpp", 0x0061},
}};
constexpr std::uint16_t kHashedModuleBase = 0x0100;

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

void ErrorSignal() {
  for (int i = 0; i < kErrorSignalBeeps; ++i) Beep();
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

void SaveMessageRow(SavedRect& saved) { SaveScreenRect(saved, kMessageRow, 0, kMessageRow, kCols - 1); }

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
  for (const ModuleEntry& m : kModules)
    if (m.name == base) return m.number;
  // FNV-1a of the base name: the same file gives the same number every run.
  std::uint32_t h = 2166136261u;
  for (char c : base) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return static_cast<std::uint16_t>(kHashedModuleBase + h % (0x10000u - kHashedModuleBase));
}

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

// --- Reports -----------------------------------------------------------------

void CheckFileResult(bool ok, std::source_location where) {
  ErrorMark mark(where);
  if (ok) return;
  FlushBeforeReport();
  SavedRect saved;
  SaveMessageRow(saved);
  std::string message = WithLocation("Error in file (Error code xxxx:xxxx).  To continue, press ");
  message += kEnterGlyph;
  message += '.';
  ErrorSignal();
  if (!AskEnterOrEsc(message)) Unwind();
  RestoreScreenRect(saved);
}

void FatalMessage(std::string_view text) {
  FlushBeforeReport();
  ErrorSignal();
  while (AskEnterOrEsc(text)) {
  }
  Unwind();
}

void InternalError(int code, std::source_location where) {
  ErrorMark mark(where);
  FlushBeforeReport();
  if (code == kNotEnoughMemory)
    ShowMessage("There is not enough memory in your system to run Quillbox. Press Esc.");
  else
    ShowMessage(WithLocation(PadToSlot("Internal error (xxxx:xxxx).") + "Press Esc.  Call Customer Service."));
  ErrorSignal();
  while (GetKey() != kKeyEsc) {
  }
  Unwind();
}

// --- Device errors -----------------------------------------------------------

std::string DeviceErrorText(int code) {
  if (code < 0 || code >= static_cast<int>(kDeviceErrorTexts.size())) code = kGeneralFailure;
  return PadToSlot(kDeviceErrorTexts[static_cast<std::size_t>(code)]);
}

CriticalResult CriticalErrorPrompt(int code) {
  if (cancellableCriticalErrors && criticalErrorCancelled) return CriticalResult::Fail;
  SavedRect saved;
  SaveMessageRow(saved);
  std::string message = DeviceErrorText(code);
  if (cancellableCriticalErrors) {
    message += "Press ";
    message += kEnterGlyph;
    message += ".  To cancel, press Esc.";
  } else {
    message += "To continue, press ";
    message += kEnterGlyph;
    message += '.';
  }
  ShowMessage(message);
  ErrorSignal();

  CriticalResult result = CriticalResult::Retry;
  {
    state.inCriticalPrompt = true;
    struct Reset {
      ~Reset() { state.inCriticalPrompt = false; }
    } reset;
    for (;;) {
      KeyCode key = RawReadKey();
      if (key == kKeyEnter || key == kKeyF10) break;
      if (key == kKeyEsc) {
        if (!cancellableCriticalErrors) Unwind();
        criticalErrorCancelled = true;
        ShowMessage("(Please wait)");
        result = CriticalResult::Fail;
        break;
      }
    }
  }
  RestoreScreenRect(saved);
  return result;
}

bool InCriticalErrorPrompt() { return state.inCriticalPrompt; }

void InstallCriticalErrorHandler() { state.handlerInstalled = true; }
bool CriticalErrorHandlerInstalled() { return state.handlerInstalled; }

void SetErrorFlushHook(void (*flush)()) { state.flush = flush; }

void ResetErrors() {
  state.recoveryDepth = 0;
  state.markDepth = 0;
  state.hasLocation = false;
  state.locationDepth = 0;
  state.flushing = false;
  state.inCriticalPrompt = false;
  cancellableCriticalErrors = false;
  criticalErrorCancelled = false;
}
