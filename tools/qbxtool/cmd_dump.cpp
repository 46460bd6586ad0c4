// qbxtool dump FILE [OUT]: every entry in stream order, to standard output
// (OUT left out or "-") or to the file OUT.
//
// The lines are written as they are made, so memory stays the same whatever
// the size of the file, and `| head` stops the run early. OUT is replaced
// only with --force when it is a file that exists and is not empty, and is
// never FILE itself; it is made only once FILE has been opened. A write that
// fails (a full disk, a closed pipe) ends the command with the system's
// error; a damaged block ends it with the lines before it written.
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "session.h"
#include "storage/dump.h"
#include "storage/file_pointers.h"

namespace {

constexpr int kDb = 1;
constexpr std::size_t kDumpCacheBuffers = 1024;

constexpr OptionSpec kOptions[] = {
    {"format", "text|jsonl", "text for people (the default), or one JSON object a line"},
    {"force", "", "replace OUT when it exists"},
};
constexpr CommandHelp kHelp{
    "dump", "dump [OPTIONS] FILE [OUT]",
    "Lists every entry of the database FILE in stream order, a group before its\n"
    "members, to OUT, or to standard output when OUT is left out or is -.\n"
    "jsonl: {\"path\":[keys in hex],\"kind\":\"group\"|\"entry\",\"value\":\"hex\"} a line.\n",
    kOptions, 1, 2};

bool WriteLine(void* context, std::string_view text) { return OutputWrite(*static_cast<Output*>(context), text); }

bool IsNonEmptyFile(const std::string& path, struct stat& st) {
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

int Run(const std::vector<std::string_view>& args) {
  CommandLine line;
  if (const int status = ParseCommandLine(kHelp, args, line); status >= 0) return status;
  std::string_view formatName;
  if (!ChooseFormat(kHelp, line, {"text", "jsonl"}, formatName)) return 2;
  const DumpFormat format = formatName == "jsonl" ? DumpFormat::kJsonl : DumpFormat::kText;
  const std::string file(line.operands[0]);
  const std::string out(line.operands.size() > 1 ? line.operands[1] : "-");
  if (!ReadableDatabase(kHelp, file)) return 2;

  // The leaves are read once each, in chain order: a small cache is enough,
  // and keeps memory the same whatever the size of the file.
  BeginToolSession(kHelp.command, kDumpCacheBuffers);
  NameToolFile(file);
  return RunReported([&] {
    if (!DbOpen(kDb, file)) return FileFailure(file, OpenFailureText());
    if (out != "-") {
      struct stat db {}, existing {};
      if (::fstat(FileOf(kDb).handle.fd, &db) == 0 && ::stat(out.c_str(), &existing) == 0 &&
          db.st_dev == existing.st_dev && db.st_ino == existing.st_ino)
        return FileFailure(out, "is the database being dumped");
      if (IsNonEmptyFile(out, existing) && !line.Has("force"))
        return FileFailure(out, "exists; give --force to replace it");
    }
    Output output;
    if (!OpenOutput(output, out)) return FileFailure(out, SystemErrorText(output.error));
    const bool written = DumpDatabase(FileOf(kDb), format, DumpSink{&WriteLine, &output});
    ReleaseFilePointer(kDb);
    if (!OutputClose(output) || !written) return FileFailure(output.name, SystemErrorText(output.error));
    return 0;
  });
}

QbxCommand kCmd{"dump", "dump [OPTIONS] FILE [OUT]", "list every entry of a database file", &Run};

}  // namespace
