// What qbxtool writes besides its failure lines: the progress of a long
// command on stderr, reports as text or JSON on stdout, and the dump's
// stream to standard output or a file, every write checked.
//
// Progress: on a terminal, one line on stderr redrawn in place: the phase,
//   a bar, the percentage and done/total (the count alone where the total
//   is not known); otherwise plain lines: each phase as it begins and, for
//   a counted phase, a line at every tenth of its total (every 10000 where
//   the total is not known). Nothing at all when quiet. An open line is
//   ended when the next phase begins, at ProgressEnd and when the Progress
//   goes (also on the way out of a failed command).
// JsonObject: one JSON object built member by member, strings escaped
//   (quotes, backslashes and control characters; other bytes as they are).
// Output: OpenOutput (out, path) takes "-" for standard output, otherwise
//   creates or truncates the file `path` (false with the system's error in
//   out.error). OutputWrite buffers; OutputClose writes what is left and
//   closes a file. Both return false once any write failed, with its error
//   in out.error; out.name is "standard output" or the path, for messages.
//   An Output that goes without OutputClose (a report ended the command)
//   still writes what it holds.
// FinishStdout (): flushes stdout; 0, or 1 after the failure line naming
//   standard output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct Progress {
  bool terminal = false;
  bool quiet = false;
  bool lineOpen = false;  // a redrawn line wants its newline
  std::string phase;
  std::uint32_t shown = 0;  // last percent drawn, or last plain step printed
  std::uint32_t undrawn = 0;  // a count without total not drawn yet
  Progress() = default;
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
};
// quiet: --quiet was given; terminal: stderr is a terminal.
void ProgressInit(Progress& p, bool quiet);
void ProgressPhase(Progress& p, std::string_view phase);
// done of total (0: not known) in the current phase.
void ProgressStep(Progress& p, std::uint32_t done, std::uint32_t total);
void ProgressEnd(Progress& p);

struct JsonObject {
  std::string text;
  void Add(std::string_view key, std::uint64_t number);
  void Add(std::string_view key, std::string_view string);
  void AddBool(std::string_view key, bool value);
  void AddRaw(std::string_view key, std::string_view json);  // an array or object already made
  std::string Done() const { return "{" + text + "}"; }
};
std::string JsonString(std::string_view s);

struct Output {
  int fd = -1;
  bool ownsFd = false;
  std::string name;
  std::string buffer;
  int error = 0;
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
};
bool OpenOutput(Output& out, std::string_view path);
bool OutputWrite(Output& out, std::string_view bytes);
bool OutputClose(Output& out);

int FinishStdout();
