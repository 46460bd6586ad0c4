// Where a command's output goes: standard output ("-"), or a file named by
// the user, as a plain path of the host (relative to the directory the
// command was started in). One place for it, so that every command opens
// its output the same way.
//
// OpenOutputFile (path, byName, force, out, error): "-" is standard output.
//   Any other path is refused when a file (or a link, or a directory) is
//   there, unless `force` (which removes a file or link first). A device or
//   a pipe is written as it is, never removed (refused with byName). With byName the file is not opened, only its
//   absolute path settled (for a library that opens it itself, as SQLite
//   does); otherwise it is created and `out.stream` set. False with `error`.
// CloseOutputFile: flushes and closes (standard output is flushed only);
//   false with `error` (the system's error text) when anything written was
//   lost.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

struct OutputFile {
  std::FILE* stream = nullptr;
  std::string path;  // absolute; empty for standard output
  bool owned = false;
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();
};

bool OpenOutputFile(std::string_view path, bool byName, bool force, OutputFile& out, std::string& error);
bool CloseOutputFile(OutputFile& out, std::string& error);
