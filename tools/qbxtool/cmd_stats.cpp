// qbxtool stats FILE [--format=text|json]: the figures of a database file
// (export/stats.h), the Compress figure from a run that changes nothing.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "export/stats.h"
#include "session.h"

namespace {

constexpr int kDb = 1;
constexpr std::string_view kUsage = "usage: qbxtool stats FILE [--format=text|json]\n";
constexpr std::string_view kHelp =
    "Prints the figures of FILE: blocks in all, per level and free; leaf fill (the bytes a\n"
    "leaf holds of its 502); entries and groups; records, fields, layouts and links; index\n"
    "entries; and the blocks a Compress would save, found by running Compress with its\n"
    "writes kept in memory (FILE is opened for reading only and never changes).\n"
    "\n"
    "  --format=text    a figure a line (default)\n"
    "  --format=json    one JSON object\n"
    "\n"
    "Exit status: 0 done, 1 the file could not be read, 2 usage.\n";

int Run(const std::vector<std::string_view>& args) {
  std::string_view file;
  bool json = false;
  for (std::string_view a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      std::fputs(kHelp.data(), stdout);
      return 0;
    } else if (a == "--format=text") json = false;
    else if (a == "--format=json") json = true;
    else if (a.substr(0, 1) != "-" && file.empty()) file = a;
    else {
      std::fputs(kUsage.data(), stderr);
      return 2;
    }
  }
  if (file.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  std::string name, error;
  if (!EnterDirectoryOf(file, name, error)) return ToolFailure("stats", std::string(file) + ": " + error);
  BeginToolSession();
  NameToolFile(name, file);
  return RunReported([&] {
    DatabaseStats stats;
    if (!ReadDatabaseStats(kDb, name, stats, error)) return ToolFailure("stats", std::string(file) + ": " + error);
    const std::string out = json ? StatsJson(stats) : StatsText(stats);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  });
}

QbxCommand kCmd{"stats", "stats FILE [--format=text|json]", "the figures of a database file and what Compress would save",
                &Run};

}  // namespace
