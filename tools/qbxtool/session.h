// The set-up every qbxtool command shares: the engine without a terminal,
// files named by their host paths, and the one line a failure ends with.
//
// BeginToolSession (command, buffers): builds the cache and file pointer
//   table, forgets the files of an earlier session, installs the tool's
//   reporter and makes every name a host path (block_file.h, HostPaths):
//   a path is opened as given, relative to the working directory. The
//   storage hooks stay empty: no busy mark, no key ever waits, and a full
//   disk is packed without a question (when that frees nothing, the report
//   that the file could not be compressed ends the command). Device errors
//   simply fail their request.
// SetToolCommand (command): the command named in failure lines, for the
//   checks a command makes before its session begins (BeginToolSession
//   sets it too).
// NameToolFile (path): the command works on `path`; a failure that names no
//   file is about the file named last.
// RunReported (body): runs body and returns its result. When a report
//   ended it, prints that failure's line (FailureLine) to stderr once body
//   has unwound and returns 1. A body that returned 0 is then held to
//   CheckWritten.
// CheckWritten (): 0 when every block written back, every commit, every cut
//   (SetBlockCount) and every close of a changed file in the session
//   succeeded (block_cache.h, block_file.h counters); else 1
//   after the line of the file named last with the system's error. Commands
//   call it before they print a report of success. A report caught by a recovery point inside
//   the command (a block of Recover's scan, the checker's searches) does not
//   end it and is printed nowhere: what caught it counts it (Recover's
//   "replays abandoned").
// FailureLine (failure): "qbxtool COMMAND: FILE: what happened" in plain
//   UTF-8: no screen texts or key hints; the system's error text where the
//   storage engine met one (for a write, commit, cut or close the system
//   refused: "<error text> (not all of the file was written)"); FILE the failure's own file, or the one named
//   last, left out with its colon when none is known.
// FileFailure (file, what): prints "qbxtool COMMAND: FILE: what" to stderr
//   and returns 1, for the failures a command finds itself.
// OpenFailureText (): what made the last open or create of a database
//   (DbOpen, DbCreate, OpenBlockFile) fail: the system's error text (No
//   such file or directory, Permission denied, Is a directory, Read-only file
//   system, No space left on device, ...), or "not a Quillbox database",
//   "made by an old version of Quillbox", "not a valid file name".
// SystemErrorText (err): the system's text for errno `err`.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "storage/block_cache.h"

void BeginToolSession(std::string_view command, std::size_t buffers = kDefaultCacheBuffers);
void SetToolCommand(std::string_view command);
void NameToolFile(std::string_view path);
int RunReported(const std::function<int()>& body);
int CheckWritten();
std::string FailureLine(const Failure& failure);
int FileFailure(std::string_view file, std::string_view what);
std::string OpenFailureText();
std::string SystemErrorText(int err);
