#include "session.h"

#include "console/keyboard.h"
#include "console/screen.h"
#include "console/screen_reporter.h"
#include "platform/dos_drives.h"
#include "base/errors.h"
#include "storage/file_pointers.h"

namespace {

constexpr int kMessageRow = 24;
constexpr std::string_view kDiskFullMark = "The disk is full.";

KeyCode AnswerReport(int) {
  // The disk-full question only leaves on Enter; every other report ends.
  if (RowText(kMessageRow).find(kDiskFullMark) != std::string::npos) return kKeyEnter;
  return kKeyEsc;
}

}  // namespace

void BeginToolSession(std::size_t buffers) {
  KeySource source;
  source.available = [] { return false; };
  source.read = &AnswerReport;
  source.discardTypeAhead = [] {};
  SetKeySource(source);
  InstallScreenReporter();
  HbamInit(buffers);
  ResetFilePointerIds();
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

std::string MessageLineText() {
  std::string text = RowUtf8(kMessageRow);
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

int ToolFailure(std::string_view command, std::string_view message) {
  std::fprintf(stderr, "qbxtool %.*s: %.*s\n", int(command.size()), command.data(), int(message.size()),
               message.data());
  return 1;
}

int RunReported(std::string_view command, const std::function<int()>& body) {
  try {
    return body();
  } catch (const ProgramEnd&) {
    return ToolFailure(command, MessageLineText());
  }
}
