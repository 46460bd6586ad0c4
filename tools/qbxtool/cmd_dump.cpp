// qbxtool dump FILE [--format=text|jsonl]: every entry in stream order.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "session.h"
#include "storage/dump.h"
#include "storage/file_pointers.h"

namespace {

constexpr int kDb = 1;

int Run(const std::vector<std::string_view>& args) {
  std::string_view file;
  DumpFormat format = DumpFormat::kText;
  bool bad = false;
  for (std::string_view a : args) {
    if (a == "--format=text") format = DumpFormat::kText;
    else if (a == "--format=jsonl") format = DumpFormat::kJsonl;
    else if (a.substr(0, 2) != "--" && file.empty()) file = a;
    else bad = true;
  }
  if (file.empty() || bad) {
    std::fprintf(stderr, "usage: qbxtool dump FILE [--format=text|jsonl]\n");
    return 2;
  }
  std::string name, error;
  if (!EnterDirectoryOf(file, name, error)) return ToolFailure("dump", error);
  BeginToolSession();
  NameToolFile(name, file);
  return RunReported([&] {
    if (!DbOpen(kDb, name)) {
      const int code = LastFileError();
      return ToolFailure("dump", code >= kFileBadName ? FileErrorMessages(code) : "The file could not be read.");
    }
    std::string out;
    DumpDatabase(FileOf(kDb), format, out);
    ReleaseFilePointer(kDb);
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  });
}

QbxCommand kCmd{"dump", "dump FILE [--format=text|jsonl]", "list every entry of a database file", &Run};

}  // namespace
