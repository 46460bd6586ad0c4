// qbxtool subcommands. Each command file registers itself with a static
// QbxCommand object, so commands can be added without touching the
// dispatch (tool.cpp).
//
// A command returns the exit status: 0 success, 1 the file is damaged or the
// operation failed (one line on stderr), 2 a usage error. Its help text
// (--help, -h) goes to stdout.
//
// RunQbxtool (args): the whole program on its arguments (without the
// program's name): the command named first, or the program's own --help and
// --version; main() is only this.
#pragma once

#include <string_view>
#include <vector>

struct QbxCommand {
  using Run = int (*)(const std::vector<std::string_view>& args);
  QbxCommand(std::string_view name, std::string_view usage, std::string_view summary, Run run);
  std::string_view name, usage, summary;
  Run run;
};

const std::vector<const QbxCommand*>& QbxCommands();

int RunQbxtool(const std::vector<std::string_view>& args);
