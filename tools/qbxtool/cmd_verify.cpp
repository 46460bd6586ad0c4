// qbxtool verify FILE: checks the whole file; every problem on stdout, one a
// line, then a summary. Exit 0 when the file is sound, 1 when it is not.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "session.h"
#include "storage/verify.h"

namespace {

int Run(const std::vector<std::string_view>& args) {
  if (args.size() != 1 || args[0].substr(0, 2) == "--") {
    std::fprintf(stderr, "usage: qbxtool verify FILE\n");
    return 2;
  }
  std::string name, error;
  if (!EnterDirectoryOf(args[0], name, error)) return ToolFailure("verify", error);
  BeginToolSession();
  NameToolFile(name, args[0]);
  return RunReported([&] {
    const VerifyResult r = VerifyDatabase(name);
    for (const std::string& p : r.problems) std::printf("%s\n", p.c_str());
    if (!r.ok()) {
      std::printf("damaged: %zu problem%s\n", r.problems.size(), r.problems.size() == 1 ? "" : "s");
      return 1;
    }
    std::printf("sound: %u blocks, %zu index level%s, %u leaves, %llu entries, %u free\n", r.highestBlock,
                r.blocksPerLevel.size() - 1, r.blocksPerLevel.size() == 2 ? "" : "s", r.blocksPerLevel[0],
                static_cast<unsigned long long>(r.entries), r.freeBlocks);
    return 0;
  });
}

QbxCommand kCmd{"verify", "verify FILE", "check a database file and list its problems", &Run};

}  // namespace
