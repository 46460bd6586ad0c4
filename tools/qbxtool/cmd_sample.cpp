// qbxtool sample FILE [--records N]: a realistic database to try things on.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "recover/indexing.h"
#include "session.h"
#include "storage/block_file.h"
#include "storage/file_pointers.h"
#include "storage/sample.h"

namespace {

constexpr std::uint32_t kMaxRecords = 100000;
constexpr int kSampleFilePointer = 1;

int Usage() {
  std::fprintf(stderr, "usage: qbxtool sample FILE [--records N]\n");
  return 2;
}

int Run(const std::vector<std::string_view>& args) {
  std::string_view file;
  std::uint32_t records = kDefaultSampleRecords;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--records" || a.substr(0, 10) == "--records=") {
      std::string_view n = a.size() > 9 ? a.substr(10) : (i + 1 < args.size() ? args[++i] : std::string_view{});
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), records);
      if (n.empty() || ec != std::errc() || end != n.data() + n.size() || records > kMaxRecords) return Usage();
    } else if (a.substr(0, 2) != "--" && file.empty()) {
      file = a;
    } else {
      return Usage();
    }
  }
  if (file.empty()) return Usage();
  std::string name, error;
  if (!EnterDirectoryOf(file, name, error)) return ToolFailure("sample", error);
  BeginToolSession();
  NameToolFile(name, file);
  return RunReported([&] {
    if (!MakeSampleDatabase(name, records)) {
      const int code = LastFileError();
      return ToolFailure("sample", code >= kFileBadName ? FileErrorMessages(code) : "The file could not be created.");
    }
    // The field indexes and the record count, as the database manager keeps
    // them, built by the same code as Recover's.
    if (!DbOpen(kSampleFilePointer, name)) return ToolFailure("sample", "The file could not be opened again.");
    IndexRecords(kSampleFilePointer);
    HbamFlush();
    ReleaseFilePointer(kSampleFilePointer);
    return 0;
  });
}

QbxCommand kCmd{"sample", "sample FILE [--records N]", "make a sample database with N records (500)", &Run};

}  // namespace
