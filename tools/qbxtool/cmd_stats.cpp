// qbxtool stats [--format=text|json] FILE: the figures of a database file
// (export/stats.h), the Compress figure from a run that changes nothing.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "export/stats.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "storage/file_pointers.h"

namespace {

constexpr int kDb = 1;

constexpr OptionSpec kOptions[] = {
    {"format", "text|json", "a figure a line (the default) or one JSON object"},
};
constexpr CommandHelp kHelp{
    "stats", "stats [OPTIONS] FILE",
    "Prints the figures of the database FILE: blocks in all, per level and free; leaf\n"
    "fill (the bytes a leaf holds of its 502); entries and groups; records, fields,\n"
    "layouts and links; index entries; and the blocks a Compress would save, found by\n"
    "running Compress with its writes kept in memory (FILE is opened for reading only\n"
    "and never changes).\n",
    kOptions, 1, 1, "the file could not be read"};

int Run(const std::vector<std::string_view>& args) {
  CommandLine line;
  if (const int status = ParseCommandLine(kHelp, args, line); status >= 0) return status;
  std::string_view format;
  if (!ChooseFormat(kHelp, line, {"text", "json"}, format)) return 2;
  const std::string file(line.operands[0]);
  if (!ReadableDatabase(kHelp, file)) return 2;

  BeginToolSession(kHelp.command);
  NameToolFile(file);
  return RunReported([&] {
    // Opened first as every command opens a database, so that a file that
    // cannot be one gets its true cause.
    if (!DbOpen(kDb, file)) return FileFailure(file, OpenFailureText());
    ReleaseFilePointer(kDb);
    DatabaseStats stats;
    std::string error;
    if (!ReadDatabaseStats(kDb, file, stats, error)) return FileFailure(file, error);
    const std::string out = format == "json" ? StatsJson(stats) : StatsText(stats);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return FinishStdout();
  });
}

QbxCommand kCmd{"stats", "stats [OPTIONS] FILE", "the figures of a database file and what Compress would save", &Run};

}  // namespace
