// qbxtool export FILE [--format=csv|json|sqlite] [--layout ID] [--typed]
// [-o OUT] [--force]: the records as a table (export/export.h).
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "export/export.h"
#include "output_file.h"
#include "session.h"
#include "storage/file_pointers.h"

namespace {

constexpr int kDb = 1;
// A small cache: the walk reads each block about twice, in order, so a
// cache the size of the file would only make memory grow with it.
constexpr std::size_t kExportBuffers = 256;
constexpr std::string_view kUsage =
    "usage: qbxtool export FILE [--format=csv|json|sqlite] [--layout ID] [--typed] [-o OUT] [--force]\n";
constexpr std::string_view kHelp =
    "Writes the records of FILE as a table: a row per record in record-id order, a column\n"
    "per field in field-id order (with --layout ID, the fields of that layout's elements in\n"
    "their order), headed by the field names. Text is decoded from code page 437 to UTF-8.\n"
    "\n"
    "  --format=csv     RFC 4180: a header line (_id, then the field names), CR LF line ends (default)\n"
    "  --format=json    one array of objects; \"_id\" is the record id, a missing field null\n"
    "  --format=sqlite  a new SQLite database: table records (_id INTEGER PRIMARY KEY and a\n"
    "                   column per field) and table fields (id, name, type, column); needs -o\n"
    "  --layout ID      the columns of layout ID\n"
    "  --typed          number, date and time fields as the field indexes read them: numbers as\n"
    "                   numbers, dates as YYYY-MM-DD, times as HH:MM; values that do not parse stay\n"
    "                   text and are counted on stderr\n"
    "  -o OUT           write to OUT ('-' or none: standard output, for csv and json)\n"
    "  --force          replace OUT when it exists\n"
    "\n"
    "Repeated values are a JSON array; in CSV and SQLite they are joined with a line feed.\n"
    "A field a record names without a definition gets a column \"field N\" (N its id).\n"
    "Exit status: 0 done, 1 the file could not be read whole or the output not written, 2 usage.\n";

int Usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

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
  std::string_view file, out = "-";
  ExportOptions options;
  bool force = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    std::uint64_t layout = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage.data(), stdout);
      std::fputs(kHelp.data(), stdout);
      return 0;
    } else if (a == "--format=csv") options.format = ExportFormat::kCsv;
    else if (a == "--format=json") options.format = ExportFormat::kJson;
    else if (a == "--format=sqlite") options.format = ExportFormat::kSqlite;
    else if (a == "--typed") options.typed = true;
    else if (a == "--force") force = true;
    else if ((a == "-o" || a == "--output") && i + 1 < args.size()) out = args[++i];
    else if (a.substr(0, 9) == "--output=") out = a.substr(9);
    else if (a == "--layout" && i + 1 < args.size() && ParseNumber(args[i + 1], layout)) options.layout = layout, ++i;
    else if (a.substr(0, 9) == "--layout=" && ParseNumber(a.substr(9), layout)) options.layout = layout;
    else if ((a == "-" || a.substr(0, 1) != "-") && file.empty()) file = a;
    else return Usage();
  }
  if (file.empty() || out.empty()) return Usage();
  const bool sqlite = options.format == ExportFormat::kSqlite;
  if (sqlite && out == "-") {
    std::fputs("qbxtool export: --format=sqlite needs -o OUT\n", stderr);
    return Usage();
  }
  // The output is opened first, relative to the directory the command was
  // started in (FILE's directory becomes current below).
  OutputFile output;
  std::string error;
  if (!OpenOutputFile(out, sqlite, force, output, error)) return ToolFailure("export", std::string(out) + ": " + error);
  std::string name;
  if (!EnterDirectoryOf(file, name, error)) return ToolFailure("export", std::string(file) + ": " + error);
  BeginToolSession(kExportBuffers);
  NameToolFile(name, file);
  ExportTarget target{output.stream, output.path};
  ExportReport report;
  auto notes = [&] {
    for (const std::string& n : ExportNotes(report))
      std::fprintf(stderr, "qbxtool export: %.*s: %s\n", int(file.size()), file.data(), n.c_str());
  };
  return RunReported([&] {
    if (!DbOpen(kDb, name)) {
      const int code = LastFileError();
      return ToolFailure("export", std::string(file) + ": " +
                                       (code >= kFileBadName ? std::string(FileErrorMessages(code)) : "The file could not be read."));
    }
    bool ok = false;
    try {
      ok = ExportDatabase(kDb, options, target, report, error);
    } catch (...) {
      notes();
      throw;
    }
    ReleaseFilePointer(kDb);
    notes();
    if (!ok) return ToolFailure("export", std::string(report.outputFailed ? out : file) + ": " + error);
    return CloseOutputFile(output, error) ? 0 : ToolFailure("export", std::string(out) + ": " + error);
  });
}

QbxCommand kCmd{"export", "export FILE [--format=csv|json|sqlite] [-o OUT]",
                "the records as a table: CSV, JSON or a new SQLite database", &Run};

}  // namespace
