#include "session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "base/codepage.h"
#include "storage/block_file.h"
#include "storage/file_pointers.h"
#include "storage/journal.h"
#include "storage/storage_hooks.h"

namespace {

constexpr std::string_view kNotAllWritten = " (not all of the file was written)";

struct ToolSession {
  std::string command;
  std::vector<std::string> files;  // as the user gave them
  std::optional<Failure> ending;   // the report that ends the command
};
ToolSession session;

// A report with no recovery point active ends the command once it has
// unwound; one inside a recovery point is left to what caught it. Either
// way the answer is to abandon (a failed check goes no further in a script).
ReportAnswer ToolReport(const Failure& failure) {
  if (RecoveryDepth() == 0) session.ending = failure;
  return ReportAnswer::Abandon;
}

std::string FileOfFailure(const Failure& failure) {
  if (!failure.fileName.empty()) return failure.fileName;
  return session.files.empty() ? std::string() : session.files.back();
}

bool MentionsAKey(std::string_view sentence) {
  for (std::string_view word : {"Press", "press", "Esc"})
    if (sentence.find(word) != std::string_view::npos) return true;
  return false;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

// A message of the screen without the sentences that tell which key to
// press, without its closing full stop, in UTF-8. A message that is nothing
// but key hints is kept whole.
std::string PlainText(std::string_view text) {
  std::string kept;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t stop = text.find(". ", start);
    stop = stop == std::string_view::npos ? text.size() : stop + 1;
    const std::string_view sentence = Trimmed(text.substr(start, stop - start));
    if (!sentence.empty() && !MentionsAKey(sentence)) {
      if (!kept.empty()) kept += ". ";
      kept.append(sentence);
    }
    start = stop;
  }
  if (kept.empty()) kept = Trimmed(text);
  return Cp437ToUtf8(kept);
}

std::string WhatHappened(const Failure& failure) {
  switch (failure.kind) {
    case FailureKind::FileCheck: {
      // A request the system refused (a block written back, a commit, a
      // cut, a close): its changes did not all reach the disk.
      if (failure.hostError != 0) return SystemErrorText(failure.hostError) + std::string(kNotAllWritten);
      const std::string where = "(error code " + LocationText(failure.location) + ")";
      const int err = LastHostError();
      return err != 0 ? SystemErrorText(err) + " " + where : "an operation on the file failed " + where;
    }
    case FailureKind::Fatal:
      return PlainText(failure.text);
    case FailureKind::Internal:
      return "internal error " + std::to_string(failure.code) + " (" + LocationText(failure.location) + ")";
    case FailureKind::NotEnoughMemory:
      return "not enough memory";
    case FailureKind::DamagedFile:
      return failure.block == 0 ? std::string("damaged") : "damaged at block " + std::to_string(failure.block);
    case FailureKind::NotCompressed:
      return SystemErrorText(ENOSPC) + " (packing the file freed no block)";
  }
  return "the command was abandoned";
}

}  // namespace

void BeginToolSession(std::string_view command, std::size_t buffers) {
  session = ToolSession{};
  session.command = command;
  SetReporter(Reporter{&ToolReport, nullptr});
  SetStorageHooks(StorageHooks{});
  ResetBlockFiles();
  SetFileNaming(FileNaming::HostPaths);
  HbamInit(buffers);
  ResetFilePointerIds();
}

void SetToolCommand(std::string_view command) { session.command = command; }

void NameToolFile(std::string_view path) { session.files.emplace_back(path); }

std::string FailureLine(const Failure& failure) {
  const std::string file = FileOfFailure(failure);
  return "qbxtool " + session.command + ": " + (file.empty() ? std::string() : file + ": ") + WhatHappened(failure);
}

int FileFailure(std::string_view file, std::string_view what) {
  std::fprintf(stderr, "qbxtool %s: %.*s: %.*s\n", session.command.c_str(), int(file.size()), file.data(),
               int(what.size()), what.data());
  return 1;
}

std::string SystemErrorText(int err) { return std::strerror(err); }

std::string OpenFailureText() {
  switch (LastFileError()) {
    case kFileNotDatabase:
      return "not a Quillbox database";
    case kFileOldVersion:
      return "made by an old version of Quillbox";
    case kFileBadName:
      return "not a valid file name";
    case kFileInUse:
      return "the file is in use";
    case kFileJournalFailed:
      return "the journal of an interrupted compress could not be applied: " +
             SystemErrorText(LastJournalError() != 0 ? LastJournalError() : EIO);
    default:
      break;
  }
  if (LastHostError() != 0) return SystemErrorText(LastHostError());
  return LastFileError() == kFileCannotWrite ? "cannot be written" : "cannot be opened";
}

int CheckWritten() {
  const BlockFileCounters& files = BlockFileStats();
  if (CacheStats().failedWriteBacks == 0 && files.failedCommits == 0 && files.failedCuts == 0 &&
      files.failedCloses == 0)
    return 0;
  const int err = LastHostError() != 0 ? LastHostError() : EIO;
  const std::string file = session.files.empty() ? std::string() : session.files.back();
  return FileFailure(file, SystemErrorText(err) + std::string(kNotAllWritten));
}

int RunReported(const std::function<int()>& body) {
  try {
    const int status = body();
    return status == 0 ? CheckWritten() : status;
  } catch (const ProgramEnd&) {
    // The line is printed only now, after the command's own clean-up (a
    // progress line closed, signals let through) has run on the way out.
    const std::string line = FailureLine(session.ending ? *session.ending : LastFailure());
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
}
