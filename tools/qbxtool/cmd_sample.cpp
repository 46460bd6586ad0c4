// qbxtool sample FILE: a realistic database to try things on.
//
// A FILE that exists and is not empty is only replaced with --force.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "options.h"
#include "recover/indexing.h"
#include "session.h"
#include "storage/block_file.h"
#include "storage/file_pointers.h"
#include "storage/sample.h"

namespace {

// The help text, the option text and the error message spell this limit out as 200000; change them
// together.
constexpr std::uint32_t kMaxRecords = 200000;
constexpr int kSampleFilePointer = 1;

constexpr OptionSpec kOptions[] = {
    {"records", "N", "records in the database, 0 to 200000 (500)"},
    {"force", "", "replace FILE when it exists"},
};
constexpr CommandHelp kHelp{
    "sample", "sample [OPTIONS] FILE",
    "Makes the database FILE to try the utilities on: six fields, two layouts, a\n"
    "link and N records with plausible values, indexed. The same N always gives\n"
    "the same file.\n",
    kOptions, 1, 1};

// Works in two passes over the same path: MakeSampleDatabase creates the file, then it is opened
// again as an ordinary database so that its records can be indexed.
int Run(const std::vector<std::string_view>& args) {
  CommandLine line;
  if (const int status = ParseCommandLine(kHelp, args, line); status >= 0) return status;
  // Stands unless --records is given.
  std::uint32_t records = kDefaultSampleRecords;
  if (line.Has("records")) {
    const std::string_view n = line.Value("records");
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), records);
    // Each test catches a different input: "12x" parses as 12 but stops short of the end, "-5" and
    // a number too big for 32 bits set ec, and 200001 parses whole but is over the limit. 0 and
    // 200000 both pass.
    if (n.empty() || ec != std::errc() || end != n.data() + n.size() || records > kMaxRecords)
      return UsageError(kHelp.command, "--records takes a number from 0 to 200000, not '" + std::string(n) + "'");
  }
  const std::string file(line.operands[0]);
  if (file == "-") return UsageError(kHelp.command, "a database cannot be written to standard output");

  BeginToolSession(kHelp.command);
  NameToolFile(file);
  struct stat st {};
  // A missing path, an empty file or something that is not a regular file passes without --force;
  // only a regular file with content is held back.
  if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && !line.Has("force"))
    return FileFailure(file, "exists; give --force to replace it");
  return RunReported([&] {
    if (!MakeSampleDatabase(file, records)) return FileFailure(file, OpenFailureText());
    // The field indexes and the record count, as the database manager keeps
    // them, built by the same code as Recover's.
    if (!DbOpen(kSampleFilePointer, file)) return FileFailure(file, OpenFailureText());
    IndexRecords(kSampleFilePointer);
    // Keep this order: the flush follows the last change made by IndexRecords and comes while the
    // file pointer is still open.
    HbamFlush();
    ReleaseFilePointer(kSampleFilePointer);
    return 0;
  });
}

QbxCommand kCmd{"sample", "sample [OPTIONS] FILE", "make a sample database with N records (500)", &Run};

}  // namespace
