#include "platform/printer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/errors.h"

extern char** environ;

namespace {

constexpr std::string_view kSettingPrinter1 = "QBX_PRINTER";
constexpr std::string_view kSettingPrinter2 = "QBX_PRINTER2";
constexpr char kCommandMark = '|';
constexpr std::string_view kShell = "/bin/sh";
constexpr std::string_view kDevNull = "/dev/null";
constexpr std::array<std::string_view, 2> kSpoolers = {"lp", "lpr"};

// While a printer request runs, a device error may be cancelled (Esc makes
// the request fail, so that the user can name another destination); both
// flags of the device-error prompt are put back afterwards.
// Runs request until it succeeds, or until the user gives up at the
// device-error prompt (or there is no prompt to ask).
template <class Request>
bool WithPrinterRetry(Request&& request) {
  DeviceErrorScope scope = DeviceErrorScope::Cancellable();
  for (;;) {
    DeviceErrorScope attempt = DeviceErrorScope::Request();
    if (request()) return true;
    if (!CriticalErrorHandlerInstalled()) return false;
    if (CriticalErrorPrompt(kCharacterDevice) == CriticalResult::Fail) return false;
  }
}

std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

// The first executable file `name` along the host PATH, or "" when none.
std::string FindOnHostPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::string_view rest = path;
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

// Finds where printer n's bytes go; false when there is no printer.
bool ConnectPrinter(PrinterJob& job) {
  job.device.Reset();
  job.command.clear();
  const char* setting = std::getenv(std::string(PrinterSetting(job.printer)).c_str());
  if (setting != nullptr && setting[0] != '\0') {
    std::string_view value = setting;
    if (value.front() == kCommandMark) {
      job.command = value.substr(1);
      return job.command.find_first_not_of(' ') != std::string::npos;
    }
    int fd = HostFiles().open(setting, O_WRONLY | O_APPEND | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) return false;
    job.device.Reset(fd);
    return true;
  }
  for (std::string_view spooler : kSpoolers) {
    std::string found = FindOnHostPath(spooler);
    if (!found.empty()) {
      job.command = ShellQuote(found);
      return true;
    }
  }
  return false;
}

// Writes what is left of `rest`, dropping from it what was written, so that
// a retry goes on where the failure stopped.
bool WriteRest(int fd, std::string_view& rest) {
  while (!rest.empty()) {
    ssize_t n = HostFiles().write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Runs the shell command with the bytes on its standard input and its output
// thrown away; true when it exits with status 0.
bool RunCommand(const std::string& command, std::string_view bytes) {
  FileHandle input(::memfd_create("qbx-print", MFD_CLOEXEC));
  if (!input.IsOpen() || !WriteRest(input.fd, bytes) || ::lseek(input.fd, 0, SEEK_SET) != 0)
    return false;

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  std::string devNull(kDevNull);
  posix_spawn_file_actions_adddup2(&actions, input.fd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, devNull.c_str(), O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, devNull.c_str(), O_WRONLY, 0);

  std::string shell(kShell);
  std::string dashC = "-c";
  std::string commandCopy = command;
  std::array<char*, 4> argv = {shell.data(), dashC.data(), commandCopy.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::string_view PrinterSetting(int printer) {
  return printer == 2 ? kSettingPrinter2 : kSettingPrinter1;
}

bool OpenPrinter(PrinterJob& job, int printer) {
  job = PrinterJob{};
  job.printer = printer;
  if (WithPrinterRetry([&] { return ConnectPrinter(job); })) return true;
  job = PrinterJob{};
  return false;
}

bool PrinterWrite(PrinterJob& job, std::string_view bytes) {
  if (job.printer == 0) return false;
  if (!job.device.IsOpen()) {
    job.spooled.append(bytes);
    return true;
  }
  std::string_view rest = bytes;
  return WithPrinterRetry([&] { return WriteRest(job.device.fd, rest); });
}

bool ClosePrinter(PrinterJob& job) {
  bool ok = job.printer != 0;
  if (ok && !job.device.IsOpen())
    ok = WithPrinterRetry([&] { return RunCommand(job.command, job.spooled); });
  job = PrinterJob{};
  return ok;
}
