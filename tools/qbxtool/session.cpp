#include "session.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "base/codepage.h"
#include "platform/dos_drives.h"
#include "storage/file_pointers.h"
#include "storage/storage_hooks.h"

namespace {

struct NamedFile {
  std::string name;  // as the engine opened it
  std::string path;  // as the user gave it
};

struct ToolSession {
  std::vector<NamedFile> files;
  std::optional<Failure> ending;  // the report that ends the command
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
  if (failure.fileName.empty()) return session.files.empty() ? std::string() : session.files.back().path;
  for (const NamedFile& f : session.files)
    if (f.name == failure.fileName) return f.path;
  return Cp437ToUtf8(failure.fileName);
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
    case FailureKind::FileCheck:
      return "an operation on the file failed (error code " + LocationText(failure.location) + ")";
    case FailureKind::Fatal:
      return PlainText(failure.text);
    case FailureKind::Internal:
      return "internal error " + std::to_string(failure.code) + " (" + LocationText(failure.location) + ")";
    case FailureKind::NotEnoughMemory:
      return "not enough memory";
    case FailureKind::DamagedFile:
      return failure.block == 0 ? std::string("the file is damaged")
                                : "the file is damaged (block " + std::to_string(failure.block) + ")";
    case FailureKind::NotCompressed:
      return "the disk is full and compressing the file freed no block";
  }
  return "the command was abandoned";
}

}  // namespace

void BeginToolSession(std::size_t buffers) {
  session = ToolSession{};
  SetReporter(Reporter{&ToolReport, nullptr});
  SetStorageHooks(StorageHooks{});
  HbamInit(buffers);
  ResetFilePointerIds();
}

void NameToolFile(std::string_view name, std::string_view path) {
  session.files.push_back(NamedFile{std::string(name), std::string(path)});
}

bool EnterDirectoryOf(std::string_view arg, std::string& name, std::string& error) {
  const auto slash = arg.rfind('/');
  if (slash != std::string_view::npos) {
    const std::string dir(arg.substr(0, slash == 0 ? 1 : slash));
    if (!ChangeDirectory(dir)) {
      error = "This directory was not found.";
      return false;
    }
    arg.remove_prefix(slash + 1);
  }
  name.assign(arg);
  return true;
}

std::string FailureLine(const Failure& failure) {
  const std::string file = FileOfFailure(failure);
  return "qbxtool: " + (file.empty() ? std::string() : file + ": ") + WhatHappened(failure);
}

int ToolFailure(std::string_view command, std::string_view message) {
  std::fprintf(stderr, "qbxtool %.*s: %.*s\n", int(command.size()), command.data(), int(message.size()),
               message.data());
  return 1;
}

int RunReported(const std::function<int()>& body) {
  try {
    return body();
  } catch (const ProgramEnd&) {
    // The line is printed only now, after the command's own clean-up (a
    // progress line closed, signals let through) has run on the way out.
    const std::string line = FailureLine(session.ending ? *session.ending : LastFailure());
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
  }
}
