/*
 * Rebuilds a damaged file into a new output file, from the open to the closing message. Recover
 * first lets RecoverJournal settle a left-over journal, then loops until an output is created or
 * the user cancels, and only then hands both files to RecoverFile. That reports back through
 * OnStatus, OnCount and AskGoOn, and its report becomes text in RecoverEndText. `text` serves
 * twice: as the prompt of the name loop and as the result for the caller.
 */
#include "dialogs/recover_dialog.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>

#include "console/help_context.h"
#include "console/keyboard.h"
#include "console/prompt_line.h"
#include "console/screen.h"
#include "dialogs/status_lines.h"
#include "files/file_prompt.h"
#include "platform/dos_drives.h"
#include "recover/recover.h"
#include "storage/block_file.h"
#include "storage/file_pointers.h"
#include "storage/journal.h"
#include "storage/object_ids.h"

namespace {

constexpr std::string_view kStandardPrompt =
    "Type the filename and press \x11\xC4\xC4\xD9.  Press F2 for menu or Esc to exit.";
constexpr std::string_view kOutputLabel = "Output File: ";
constexpr std::string_view kOutputExtension = ".rec";
// Both the capacity of the default name and the limit of the prompt; from column 58, 20 characters
// end at column 77, inside the 80 columns.
constexpr std::size_t kOutputNameMax = 20;
// The help page of the output file's name (and the question about an
// existing file): what the name is for, and what Enter and Esc do there.
constexpr std::uint8_t kHelpOutputName = 46;
constexpr int kOutputRow = 21;
constexpr int kOutputLabelColumn = 45;
// Directly behind the label: 45 plus the 13 characters of "Output File: ".
constexpr int kOutputFieldColumn = 58;

// The count fields right of "Recovering Block " and "Indexing Record ".
constexpr std::size_t kBlockCountWidth = 5;
constexpr std::size_t kRecordCountWidth = 10;

// The stage's enumerator value is used as the status line number, here and in OnCount.
void OnStatus(void*, RecoverStage stage, std::string_view text) {
  ShowStatusLine(static_cast<int>(stage), text);
}

void OnCount(void*, RecoverStage stage, std::uint32_t count) {
  const int line = static_cast<int>(stage);
  if (stage == RecoverStage::Scanning) {
    ShowStatusCount(line, kRecoveringStatus.size(), kBlockCountWidth, count);
    PresentIfDue();
  } else {
    ShowStatusCount(line, kIndexingStatus.size(), kRecordCountWidth, count);
  }
}

// The question is wiped from the message line whatever the answer, so it does not stand there
// while the run goes on. False asks the run to stop.
bool AskGoOn(void*, std::uint32_t) {
  const bool goOn = AskEnterOrEsc(kContinueQuestion);
  ShowMessage({});
  return goOn;
}

// Compares device and inode, not spelling, so another path or a hard link to the damaged file is
// recognised too. An output that does not exist yet fails the stat and counts as different.
bool SameHostFile(const BlockFile& damaged, const LString& outName) {
  DosName parsed;
  std::string host;
  // The NUL device and printers have no host file to compare, so they are never taken for the
  // damaged file.
  if (ParseDosName(outName.view(), parsed) != ParseResult::Ok || parsed.isNul || parsed.printer != 0 ||
      !HostPathFor(parsed, host))
    return false;
  struct stat a {}, b {};
  if (!damaged.handle.IsOpen() || ::fstat(damaged.handle.fd, &a) != 0 || ::stat(host.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string RecoverEndText(const RecoverReport& report) {
  const auto range = [&] {
    // The range ends at the highest block number allowed, even when the input is longer. For 120
    // input blocks and firstNotRead 87 it reads "87-120"; for firstNotRead 120 just "120".
    const std::uint32_t last = std::min<std::uint32_t>(report.inputBlocks, kMaxBlockNumber);
    return report.firstNotRead >= last ? std::to_string(last)
                                       : std::to_string(report.firstNotRead) + "-" + std::to_string(last);
  };
  switch (report.outcome) {
    case RecoverOutcome::Complete:
      return std::string(kRecoverFinished);
    case RecoverOutcome::Failed:
      if (report.stop == RecoverStop::DiskFull) return std::string(kRecoverFailedDiskFull);
      if (report.stop == RecoverStop::BlockLimit) return std::string(kRecoverFailedLimit);
      return std::string(kRecoverFailed);
    case RecoverOutcome::Partial:
      break;
  }
  // Zero means no block within the limit was missed, so there is no range to name. This must come
  // before range(), which would otherwise print one starting at 0.
  if (report.firstNotRead == 0) return std::string(kRecoverPastLimit);
  const std::string why = report.stop == RecoverStop::DiskFull ? "Disk full" : "File limit";
  return "Partial: " + why + ", blocks " + range() + " not read" +
         (report.blocksPastLimit != 0 ? " (nor past 65535)." : ".");
}

LString DefaultOutputName(const LString& name) {
  LString out = MakeLString(kOutputNameMax);
  LString text = MakeLString(kDirectoryCapacity);
  // Only the first 64 characters can hold a name the prompt accepted.
  StrAssign(text, name.view().substr(0, std::min(name.size(), kDirectoryCapacity)));
  FileNameParts parts;
  LString rest = MakeLString(1);
  // When the split fails, `out` is still empty and the prompt starts without a proposal.
  if (SplitFileName(text, kOutputExtension, parts, 1, rest)) {
    StrAssign(out, parts.baseName.view());
    StrConcat(out, kOutputExtension);
  }
  return out;
}

void Recover(std::size_t, LString& name, std::size_t, LString& text) {
  ShowPrompt({});
  auto damaged = std::make_unique<BlockFile>();
  // The status is read from the BlockFile itself, as this open goes past the file pointers.
  if (!OpenBlockFile(*damaged, name.view())) {
    const int code = damaged->status;
    StrAssign(text, code >= kFileBadName ? FileErrorMessages(code) : kStandardPrompt);
    return;
  }
  // A file an interrupted Compress left half rewritten is put back first.
  switch (RecoverJournal(*damaged)) {
    // In these three cases the file can be read as it stands, and the run goes on.
    case JournalRecovery::None:
    case JournalRecovery::RolledBack:
    case JournalRecovery::Finished:
      break;
    case JournalRecovery::InUse:
      StrAssign(text, FileErrorMessages(kFileInUse));
      return;
    case JournalRecovery::Foreign:
    case JournalRecovery::Failed:
      StrAssign(text, FileErrorMessages(kFileJournalFailed));
      return;
  }
  DrawText(kAttrNormal, kOutputRow, kOutputLabelColumn, kOutputLabel);
  LString outName = DefaultOutputName(name);
  StrAssign(text, kOutputPrompt);

  enum class Answer { AskAgain, Cancelled, Created };
  RecoverOutput output;
  Answer state = Answer::AskAgain;
  // Kept so that the operation's own help page is back once the name is settled; both ways out of
  // the loop pass the restore below it.
  const std::uint8_t operationHelp = HelpContext();
  SetHelpContext(kHelpOutputName);
  while (state == Answer::AskAgain) {
    ShowPrompt(text.view());
    if (!PromptFileName(kOutputRow, kOutputFieldColumn, text.view(), kOutputExtension, kOutputNameMax, outName)) {
      state = Answer::Cancelled;
      break;
    }
    // Provisional: each check below that fails sets the state back to AskAgain, and the loop asks
    // again with `text` as its prompt.
    state = Answer::Created;
    // Trimmed before the checks, so that they and CreateRecoverOutput all see the same name.
    TrimLeading(outName);
    TrimTrailing(outName);
    if (SameHostFile(*damaged, outName)) {
      // Recreating it would destroy the very file being recovered.
      Beep();
      StrAssign(text, kSameFilePrompt);
      state = Answer::AskAgain;
      continue;
    }
    if (FileExistsNonEmpty(outName.view())) {
      // Keys typed ahead are thrown away first; otherwise an Enter already waiting would agree to
      // recreate the file before the question was read.
      Beep();
      while (KeyAvailable()) GetKey();
      // Esc here does not cancel the operation; it only leads back to the name prompt.
      if (!AskEnterOrEsc(kFileExistsQuestion)) state = Answer::AskAgain;
      ShowMessage({});
    }
    // Skipped when the user has just declined, so an existing file is not touched without consent.
    if (state == Answer::Created && !CreateRecoverOutput(outName.view(), output)) {
      const int code = LastFileError();
      StrAssign(text, code >= kFileBadName ? FileErrorMessages(code) : kStandardPrompt);
      state = Answer::AskAgain;
    }
  }
  SetHelpContext(operationHelp);

  if (state == Answer::Cancelled) {
    StrAssign(text, kStandardPrompt);
  } else {
    ShowPrompt({});
    // The callbacks get a null context; they work on the screen alone.
    const RecoverReport report = RecoverFile(*damaged, output, RecoverCallbacks{&OnStatus, &OnCount, &AskGoOn, nullptr});
    BlankStatusLines();
    StrAssign(text, RecoverEndText(report));
    // Not all was recovered: signalled as an error is.
    if (report.outcome != RecoverOutcome::Complete)
      for (int i = 0; i < 3; ++i) Beep();
  }
  // Reached by cancelled and completed runs alike, as is the close of the damaged file.
  ClearRows(kOutputRow, kOutputRow, kAttrNormal);
  CloseBlockFile(*damaged);
}
