/*
 * Carries a command's progress to stderr, and its reports and data to stdout or a file. Progress
 * remembers what stands on the screen, so that a step that would change nothing is skipped and an
 * open line is ended once. Output collects bytes and hands them to WriteAll when 64 KiB are
 * reached, at OutputClose or in the destructor. The first error stays in Output::error and stops
 * later writes, so a caller may check only the result of OutputClose.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "session.h"

namespace {

constexpr int kBarWidth = 30;
constexpr std::uint32_t kPercent = 100;
constexpr std::uint32_t kPlainSteps = 10;        // plain lines per counted phase
constexpr std::uint32_t kPlainCountStep = 10000;  // plain lines of a count without total
constexpr std::uint32_t kRedrawCountStep = 64;    // redraws of a count without total
constexpr std::size_t kOutputBuffer = std::size_t{1} << 16;
// The umask takes bits away from this: 022 leaves 0644.
constexpr mode_t kCreateMode = 0666;

void Draw(Progress& p, std::uint32_t done, std::uint32_t total);

// The line ends with the last count of the phase drawn.
void EndLine(Progress& p) {
  // Only counts without a total are left undrawn, hence the 0. Of 100 steps, 1 and 64 are drawn as
  // they come and 100 is drawn here.
  if (p.undrawn != 0) Draw(p, p.undrawn, 0);
  p.undrawn = 0;
  if (p.lineOpen) std::fputc('\n', stderr);
  p.lineOpen = false;
}

void Draw(Progress& p, std::uint32_t done, std::uint32_t total) {
  if (total == 0) {
    std::fprintf(stderr, "\r%-18s %u", p.phase.c_str(), done);
  } else {
    // The product needs 64 bits, as done * 100 can pass the 32-bit range. The cap at 100 keeps the
    // blank part of the bar from getting a negative width. For 1 of 3: 33 percent, 9 marks, 21
    // blanks.
    const std::uint32_t percent =
        std::min<std::uint32_t>(kPercent, static_cast<std::uint32_t>(std::uint64_t{done} * kPercent / total));
    const int filled = static_cast<int>(percent) * kBarWidth / static_cast<int>(kPercent);
    std::fprintf(stderr, "\r%-18s [%.*s%*s] %3u%%  %u/%u", p.phase.c_str(), filled, "##############################",
                 kBarWidth - filled, "", percent, done, total);
  }
  std::fflush(stderr);
  p.lineOpen = true;
}

void AddKey(std::string& text, std::string_view key) {
  // An empty text means no member yet, so the comma is right only while each member is added
  // through here.
  if (!text.empty()) text += ',';
  text += JsonString(key);
  text += ':';
}

bool WriteAll(Output& out, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(out.fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = errno;
      return false;
    }
    // write() may take only part of the bytes: if 65536 of 100000 went out, the loop goes on with
    // the other 34464.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Progress::~Progress() { EndLine(*this); }

void ProgressInit(Progress& p, bool quiet) {
  p.quiet = quiet;
  p.terminal = ::isatty(STDERR_FILENO) != 0;
}

void ProgressPhase(Progress& p, std::string_view phase) {
  if (p.quiet) return;
  // This must run before the phase is replaced, or a count still undrawn would appear under the
  // new name.
  EndLine(p);
  while (!phase.empty() && phase.back() == ' ') phase.remove_suffix(1);
  p.phase = phase;
  p.shown = 0;
  if (!p.terminal) {
    std::fprintf(stderr, "%s\n", p.phase.c_str());
    return;
  }
  // The line stays open without a newline; the first Draw returns to its start with "\r" and
  // writes over it.
  std::fprintf(stderr, "%s", p.phase.c_str());
  std::fflush(stderr);
  p.lineOpen = true;
}

void ProgressStep(Progress& p, std::uint32_t done, std::uint32_t total) {
  if (p.quiet) return;
  if (total == 0) {
    if (p.terminal) {
      p.undrawn = done;
      if (done % kRedrawCountStep == 0 || done == 1) {
        Draw(p, done, 0);
        p.undrawn = 0;
      }
    } else if (done % kPlainCountStep == 0) {
      std::fprintf(stderr, "%s %u\n", p.phase.c_str(), done);
    }
    return;
  }
  if (p.terminal) {
    const std::uint32_t percent =
        std::min<std::uint32_t>(kPercent, static_cast<std::uint32_t>(std::uint64_t{done} * kPercent / total));
    // With a total of 1000, this draws at 1, 10, 20 and so on to 1000. Step 1 needs its own test
    // because its 0 percent equals the reset value of shown.
    if (percent == p.shown && done != total && done != 1) return;
    p.shown = percent;
    Draw(p, done, total);
    return;
  }
  // Here shown holds tenths, not percent. A total of 4 prints four lines, at tenths 2, 5, 7 and
  // 10.
  const auto step = static_cast<std::uint32_t>(std::uint64_t{done} * kPlainSteps / total);
  // The last count is the tenth tenth: printed once.
  if (step > p.shown) {
    p.shown = step;
    std::fprintf(stderr, "%s %u of %u\n", p.phase.c_str(), done, total);
  }
}

void ProgressEnd(Progress& p) { EndLine(p); }

std::string JsonString(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // As unsigned char, bytes from 0x80 up are not negative and so do not fall into the control
  // character case.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void JsonObject::Add(std::string_view key, std::uint64_t number) {
  AddKey(text, key);
  text += std::to_string(number);
}

void JsonObject::Add(std::string_view key, std::string_view string) {
  AddKey(text, key);
  text += JsonString(string);
}

void JsonObject::AddBool(std::string_view key, bool value) {
  AddKey(text, key);
  text += value ? "true" : "false";
}

void JsonObject::AddRaw(std::string_view key, std::string_view json) {
  AddKey(text, key);
  text += json;
}

// A command that a report ended still writes the lines it made.
Output::~Output() {
  // OutputClose empties the buffer, so nothing is written twice after it, even to standard output,
  // whose fd stays set.
  if (fd >= 0 && error == 0 && !buffer.empty()) WriteAll(*this, buffer);
  if (ownsFd && fd >= 0) ::close(fd);
}

bool OpenOutput(Output& out, std::string_view path) {
  out.error = 0;
  out.buffer.clear();
  if (path == "-") {
    // These bytes bypass stdio, so text printed with printf must be flushed first to keep its
    // place.
    out.fd = STDOUT_FILENO;
    out.ownsFd = false;
    out.name = "standard output";
    return true;
  }
  out.name = path;
  const std::string p(path);
  for (;;) {
    out.fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kCreateMode);
    if (out.fd >= 0 || errno != EINTR) break;
  }
  if (out.fd < 0) {
    out.error = errno;
    return false;
  }
  out.ownsFd = true;
  return true;
}

bool OutputWrite(Output& out, std::string_view bytes) {
  if (out.error != 0) return false;
  out.buffer.append(bytes);
  // True may mean only that the bytes are held here; a failure to write them can show as late as
  // OutputClose.
  if (out.buffer.size() < kOutputBuffer) return true;
  const bool ok = WriteAll(out, out.buffer);
  out.buffer.clear();
  return ok;
}

bool OutputClose(Output& out) {
  if (out.error == 0 && !out.buffer.empty()) WriteAll(out, out.buffer);
  out.buffer.clear();
  if (out.ownsFd && out.fd >= 0) {
    // close() can report a write that failed late, but it does not replace an earlier error.
    if (::close(out.fd) != 0 && out.error == 0) out.error = errno;
    out.fd = -1;
    out.ownsFd = false;
  }
  return out.error == 0;
}

int FinishStdout() {
  // The stream's error flag stays set, so one check here also covers earlier printf calls whose
  // results were not looked at.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  const int err = errno != 0 ? errno : EIO;
  return FileFailure("standard output", SystemErrorText(err));
}
