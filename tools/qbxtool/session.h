// The set-up every qbxtool command shares: the engine without a terminal.
//
// BeginToolSession (buffers): builds the cache and file pointer table and
//   installs a key source that answers every report at once: Esc (so that
//   "Error in file", a fatal message or an internal error ends the command)
//   except at the disk-full question, which takes only Enter (the file is
//   then packed; if that frees nothing the fatal message ends the command).
//   Drawing stays in the screen buffer; nothing reaches the terminal.
// EnterDirectoryOf (arg, name): a FILE argument with a directory part makes
//   that directory current and leaves the bare DOS name; false with the
//   program's message when the directory does not exist.
// RunReported (command, body): runs body; when a report ended it, prints
//   "qbxtool COMMAND: " and the message that was on row 24 to stderr and
//   returns 1. Otherwise returns body's result.
// MessageLineText (): row 24 as UTF-8, without leading and trailing blanks.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "storage/block_cache.h"

void BeginToolSession(std::size_t buffers = kDefaultCacheBuffers);
bool EnterDirectoryOf(std::string_view arg, std::string& name, std::string& error);
int RunReported(std::string_view command, const std::function<int()>& body);
std::string MessageLineText();
// Prints "qbxtool COMMAND: message" to stderr and returns 1.
int ToolFailure(std::string_view command, std::string_view message);
