// The set-up every qbxtool command shares: the engine without a terminal.
//
// BeginToolSession (buffers): builds the cache and file pointer table,
//   forgets the names of an earlier session and installs the tool's
//   reporter. The storage hooks stay empty: no busy mark, no key ever
//   waits, and a full disk is packed without a question (when that frees
//   nothing, the report that the file could not be compressed ends the
//   command). Device errors simply fail their request.
// NameToolFile (name, path): the command opened (or created) the database
//   `name` from the argument `path`; failures about it name `path`, and so
//   do failures that name no file (the last file named is the one the
//   command works on).
// EnterDirectoryOf (arg, name): a FILE argument with a directory part makes
//   that directory current and leaves the bare DOS name; false with the
//   program's message when the directory does not exist.
// RunReported (body): runs body and returns its result. When a report
//   ended it, prints that failure's line (FailureLine) to stderr once body
//   has unwound and returns 1. A report caught by a recovery point inside
//   the command (a block of Recover's scan, the checker's searches) does not
//   end it and is printed nowhere: what caught it counts it (Recover's
//   "replays abandoned").
// FailureLine (failure): "qbxtool: FILE: what happened" in plain UTF-8,
//   FILE as NameToolFile gave it (the failure's own file name when it names
//   another; left out with its colon when no file is known).
// ToolFailure (command, message): "qbxtool COMMAND: message" on stderr;
//   returns 1. For the failures the commands find themselves.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "storage/block_cache.h"

void BeginToolSession(std::size_t buffers = kDefaultCacheBuffers);
void NameToolFile(std::string_view name, std::string_view path);
bool EnterDirectoryOf(std::string_view arg, std::string& name, std::string& error);
int RunReported(const std::function<int()>& body);
std::string FailureLine(const Failure& failure);
int ToolFailure(std::string_view command, std::string_view message);
