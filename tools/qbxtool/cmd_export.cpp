// qbxtool export [--format=csv|json|sqlite] [--layout ID] [--typed]
// [-o OUT] [--force] FILE: the records as a table (export/export.h).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "export/export.h"
#include "options.h"
#include "output_file.h"
#include "session.h"
#include "storage/file_pointers.h"

namespace {

// Run opens the database under this file pointer number, and ExportDatabase and ReleaseFilePointer
// must be given the same one to reach it.
constexpr int kDb = 1;
// A small cache: the walk reads each block about twice, in order, so a
// cache the size of the file would only make memory grow with it.
constexpr std::size_t kExportBuffers = 256;
// Run looks options up by the first string of each row, so a rename here must be made there too.
constexpr OptionSpec kOptions[] = {
    {"format", "csv|json|sqlite", "the kind of table (csv by default; see above)"},
    {"layout", "ID", "the columns of layout ID, in the order of its elements"},
    {"typed", "", "numbers, dates and times as the field indexes read them (see above)"},
    {"output", "OUT", "write to OUT ('-' or none: standard output, for csv and json)", "-o"},
    {"force", "", "replace OUT when it exists"},
};
// The two numbers after kOptions are the fewest and the most operands; exactly one is what lets
// Run take operands[0] without a check.
constexpr CommandHelp kHelp{
    "export", "export [OPTIONS] FILE",
    "Writes the records of the database FILE as a table: a row per record in\n"
    "record-id order, a column per field in field-id order, headed by the field\n"
    "names. Text is decoded from code page 437 to UTF-8.\n"
    "  csv     RFC 4180: a header line (_id, then the field names), CR LF line ends\n"
    "  json    one array of objects; \"_id\" is the record id, a missing field null\n"
    "  sqlite  a new SQLite database (needs -o): table records (_id INTEGER PRIMARY\n"
    "          KEY and a column per field) and table fields (id, name, type, column)\n"
    "Repeated values are a JSON array; in CSV and SQLite they are joined with a\n"
    "line feed. A field a record names without a definition gets a column\n"
    "\"field N\" (N its id). With --typed, number, date and time fields hold what\n"
    "the field indexes read: numbers as numbers, dates as YYYY-MM-DD, times as\n"
    "HH:MM; values that do not parse stay text and are counted on stderr.\n",
    kOptions, 1, 1, "the file could not be read whole, or the output not written"};

// Takes plain decimal digits only: an empty string, a sign or a space is refused. The cap of 15
// characters, leading zeros included, keeps n below 10^15, so the multiplication cannot overflow
// 64 bits. "407" goes 4, 40, 407. On a bad character n is left holding the digits before it, so
// use it only when the result is true.
bool ParseNumber(std::string_view s, std::uint64_t& n) {
  if (s.empty() || s.size() > 15) return false;
  n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

int Run(const std::vector<std::string_view>& args) {
  CommandLine line;
  // A status of zero or more is the final exit status; a negative one means go on.
  if (const int status = ParseCommandLine(kHelp, args, line); status >= 0) return status;
  ExportOptions options;
  std::string_view format;
  if (!ChooseFormat(kHelp, line, {"csv", "json", "sqlite"}, format)) return 2;
  // CSV is the fall-through: whatever is neither json nor sqlite ends up there.
  options.format = format == "json" ? ExportFormat::kJson : format == "sqlite" ? ExportFormat::kSqlite : ExportFormat::kCsv;
  if (line.Has("layout")) {
    std::uint64_t layout = 0;
    if (!ParseNumber(line.Value("layout"), layout)) return UsageError(kHelp.command, "--layout needs a number");
    options.layout = layout;
  }
  options.typed = line.Has("typed");
  const bool force = line.Has("force");
  const std::string out(line.Value("output", "-"));
  const std::string file(line.operands[0]);
  if (!ReadableDatabase(kHelp, file)) return 2;
  if (out.empty()) return UsageError(kHelp.command, "-o needs a file name");
  const bool sqlite = options.format == ExportFormat::kSqlite;
  if (sqlite && out == "-") return UsageError(kHelp.command, "--format=sqlite needs -o OUT");

  // Set ahead of BeginToolSession because OpenOutputFile can fail, and be reported, before the
  // session starts.
  SetToolCommand(kHelp.command);
  OutputFile output;
  std::string error;
  // The output is opened before the database, so an OUT that is refused ends the command before
  // any record is read.
  if (!OpenOutputFile(out, sqlite, force, output, error)) return FileFailure(out, error);
  BeginToolSession(kHelp.command, kExportBuffers);
  NameToolFile(file);
  ExportTarget target{output.stream, output.path};
  ExportReport report;
  // Captures report by reference and so prints what it holds at the time of the call: call it only
  // once ExportDatabase has returned or thrown. --quiet drops these notes but not the failure
  // messages.
  auto notes = [&] {
    if (line.Has("quiet")) return;
    for (const std::string& n : ExportNotes(report))
      std::fprintf(stderr, "qbxtool export: %s: %s\n", file.c_str(), n.c_str());
  };
  return RunReported([&] {
    if (!DbOpen(kDb, file)) return FileFailure(file, OpenFailureText());
    bool ok = false;
    // An exception out of the walk still has to reach RunReported, so it is rethrown unchanged;
    // the notes gathered up to that point are printed first, as the normal path below is skipped.
    try {
      ok = ExportDatabase(kDb, options, target, report, error);
    } catch (...) {
      notes();
      throw;
    }
    ReleaseFilePointer(kDb);
    notes();
    const std::string outName = out == "-" ? "standard output" : out;
    // Names the side that failed: with -o t.csv, outputFailed set blames t.csv, otherwise the
    // message names the database.
    if (!ok) return FileFailure(report.outputFailed ? outName : file, error);
    // Closing can fail too, so success is reported only after it; a failed export returns above
    // and does not get here.
    return CloseOutputFile(output, error) ? 0 : FileFailure(outName, error);
  });
}

QbxCommand kCmd{"export", "export [OPTIONS] FILE",
                "the records as a table: CSV, JSON or a new SQLite database", &Run};

}  // namespace
