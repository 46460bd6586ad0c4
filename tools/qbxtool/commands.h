// qbxtool subcommands. Each command file registers itself with a static
// QbxCommand object, so commands can be added without touching main.cpp.
//
// A command returns the exit status: 0 success, 1 the file is damaged or the
// operation failed, 2 a usage error. Messages go to stderr.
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
