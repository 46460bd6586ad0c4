/*
 * Confirms, opens, runs and reports a Compress. CompressOpenFile calls back through DrawProgress
 * into ShowCompressProgress, which turns each phase into a status line. Nothing here draws the
 * outcome on the prompt line; it goes back to the caller in `text`.
 */
#include "dialogs/compress_dialog.h"

#include <string_view>

#include "console/prompt_line.h"
#include "console/screen.h"
#include "dialogs/status_lines.h"
#include "storage/file_pointers.h"

namespace {

constexpr int kDatabaseFilePointer = 1;

constexpr std::string_view kConfirmMessage =
    "To Compress this file, press \x11\xC4\xC4\xD9.  To cancel, press Esc.";
constexpr std::string_view kStandardPrompt =
    "Type the filename and press \x11\xC4\xC4\xD9.  Press F2 for menu or Esc to exit.";
constexpr std::string_view kFinishedMessage = "Compress finished.";

// The prompt line after a run that changed nothing.
std::string_view RefusalMessage(CompressRefusal refusal) {
  // Without a default, a refusal added to the enum falls through to the empty text below, as None
  // does.
  switch (refusal) {
    case CompressRefusal::None:
      break;
    case CompressRefusal::InUse:
      return "This file is in use.  Type another filename or press Esc to exit.";
    case CompressRefusal::ReadOnly:
      return "This file cannot be written.  Type another filename or press Esc to exit.";
    case CompressRefusal::NoRoom:
      return "No room for the journal.  Type another filename or press Esc to exit.";
    case CompressRefusal::CannotJournal:
      return "The journal cannot be written.  Type another filename or press Esc to exit.";
    case CompressRefusal::Damaged:
      return "The file is damaged and unchanged.  Recover it, or press Esc to exit.";
    case CompressRefusal::WriteFailed:
      return "The file could not be written; it is unchanged.  Press Esc to exit.";
    case CompressRefusal::JournalLeft:
      return "The file could not be written; open it again to restore it.  Press Esc.";
  }
  return {};
}

constexpr std::string_view kErasingText = "Erasing B-Tree";
constexpr std::string_view kCompressingText = "Compressing Block ";
constexpr std::string_view kRebuildingText = "Rebuilding B-Tree";
constexpr std::string_view kWritingText = "Writing File";
constexpr std::size_t kCountWidth = 5;  // the packing count

// A status line reaches the terminal at once: no key is read during the
// run, and a phase may well end before the next timed present.
void ShowAndPresent(int line, std::string_view text) {
  ShowStatusLine(line, text);
  PresentScreen();
}

// Adapter to the callback signature: the context pointer is null in this dialog and the last
// number is not shown, so both go unnamed.
void DrawProgress(void*, CompressPhase phase, std::uint32_t done, std::uint32_t) {
  ShowCompressProgress(phase, done);
}

}  // namespace

void ShowCompressProgress(CompressPhase phase, std::uint32_t done) {
  // The phase's enumerator value is its status line number, so renumbering the phases moves their
  // lines; values outside 1 to 4 would escape BlankStatusLines.
  const int line = static_cast<int>(phase);
  switch (phase) {
    case CompressPhase::Erasing:
      if (done == 0) ShowAndPresent(line, kErasingText);
      break;
    case CompressPhase::Packing:
      // Report 0 draws the label; later ones rewrite only the field behind it. The label is 18
      // characters long and starts at column 10, so the count starts at column 28.
      if (done == 0)
        ShowAndPresent(line, kCompressingText);
      else
        ShowStatusCount(line, kCompressingText.size(), kCountWidth, done);
      break;
    case CompressPhase::Rebuilding:
      if (done == 0) ShowAndPresent(line, kRebuildingText);
      break;
    case CompressPhase::Writing:
      ShowAndPresent(line, kWritingText);
      break;
  }
}

void Compress(std::size_t, LString& name, std::size_t, LString& text) {
  ShowPrompt("");
  // Returning before any assignment is what keeps the caller's `text` on Esc.
  if (!AskEnterOrEsc(kConfirmMessage)) return;
  if (!DbOpen(kDatabaseFilePointer, name.view())) {
    // Only codes from kFileBadName upwards have a message of their own here; lower ones fall back
    // to the standard prompt.
    const int code = LastFileError();
    StrAssign(text, code >= kFileBadName ? FileErrorMessages(code) : kStandardPrompt);
    return;
  }
  const CompressStats stats = CompressOpenFile(kDatabaseFilePointer, CompressProgress{&DrawProgress, nullptr});
  // Blanking changes only the cell buffer, so the present after it is needed to take the lines off
  // the terminal.
  BlankStatusLines();
  PresentScreen();
  StrAssign(text, stats.Done() ? kFinishedMessage : RefusalMessage(stats.refusal));
}
