// qbxtool: the storage engine for scripts, without the full screen.
#include <cstdio>
#include <string_view>
#include <vector>

#include "commands.h"

namespace {

std::vector<const QbxCommand*>& Registry() {
  static std::vector<const QbxCommand*> commands;
  return commands;
}

void Usage(std::FILE* out) {
  std::fprintf(out, "usage: qbxtool COMMAND [ARGS]\n\ncommands:\n");
  for (const QbxCommand* c : Registry())
    std::fprintf(out, "  %-40.*s %.*s\n", int(c->usage.size()), c->usage.data(),
                 int(c->summary.size()), c->summary.data());
  std::fprintf(out, "\n  --help     this text\n  --version  the version\n");
}

}  // namespace

QbxCommand::QbxCommand(std::string_view n, std::string_view u, std::string_view s, Run r)
    : name(n), usage(u), summary(s), run(r) {
  Registry().push_back(this);
}

const std::vector<const QbxCommand*>& QbxCommands() { return Registry(); }

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    Usage(stdout);
    return 0;
  }
  if (cmd == "--version") {
    std::printf("qbxtool 0.1.0\n");
    return 0;
  }
  std::vector<std::string_view> args(argv + 2, argv + argc);
  for (const QbxCommand* c : Registry())
    if (c->name == cmd) return c->run(args);
  std::fprintf(stderr, "qbxtool: unknown command '%.*s'\n", int(cmd.size()), cmd.data());
  Usage(stderr);
  return 2;
}
