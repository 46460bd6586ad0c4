// qbxtool verify FILE: checks the whole file and reports on stdout: every
// problem, one a line, then a summary, or one JSON object. Exit 0 when the
// file is sound, 1 when it is damaged; a file that cannot be opened as a
// database (missing, unreadable, not a Quillbox database) is a failure, one
// line on stderr, exit 1 with nothing on stdout. Never changes the file.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "storage/file_pointers.h"
#include "storage/verify.h"

namespace {

constexpr int kDb = 1;

constexpr OptionSpec kOptions[] = {
    {"format", "text|json", "the findings as lines of text (the default) or one JSON object"},
};
constexpr CommandHelp kHelp{
    "verify", "verify [OPTIONS] FILE",
    "Checks every block of the database FILE: the chains of each level, the\n"
    "nesting, the order of keys, the index, the free list and the file's length.\n"
    "Each problem found is a line on stdout; exit status 1 when there is any.\n",
    kOptions, 1, 1, "the file is damaged (its problems on stdout), or it could not be checked"};

void PrintText(const VerifyResult& r) {
  for (const std::string& p : r.problems) std::printf("%s\n", p.c_str());
  if (!r.ok()) {
    std::printf("damaged: %zu problem%s\n", r.problems.size(), r.problems.size() == 1 ? "" : "s");
    return;
  }
  std::printf("sound: %u blocks, %zu index level%s, %u leaves, %llu entries, %u free\n", r.highestBlock,
              r.blocksPerLevel.size() - 1, r.blocksPerLevel.size() == 2 ? "" : "s", r.blocksPerLevel[0],
              static_cast<unsigned long long>(r.entries), r.freeBlocks);
}

void PrintJson(std::string_view file, const VerifyResult& r) {
  JsonObject o;
  o.Add("file", file);
  o.AddBool("sound", r.ok());
  std::string problems = "[";
  for (const std::string& p : r.problems) problems += (problems.size() > 1 ? "," : "") + JsonString(p);
  o.AddRaw("problems", problems + "]");
  if (r.ok()) {
    o.Add("blocks", r.highestBlock);
    o.Add("indexLevels", r.blocksPerLevel.size() - 1);
    o.Add("leaves", r.blocksPerLevel[0]);
    o.Add("entries", r.entries);
    o.Add("freeBlocks", r.freeBlocks);
  }
  std::printf("%s\n", o.Done().c_str());
}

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
    // cannot be one is told apart from a damaged one.
    if (!DbOpen(kDb, file)) return FileFailure(file, OpenFailureText());
    ReleaseFilePointer(kDb);
    const VerifyResult r = VerifyDatabase(file);
    if (format == "json") PrintJson(file, r);
    else PrintText(r);
    const int written = FinishStdout();
    return written != 0 ? written : (r.ok() ? 0 : 1);
  });
}

QbxCommand kCmd{"verify", "verify [OPTIONS] FILE", "check a database file and list its problems", &Run};

}  // namespace
