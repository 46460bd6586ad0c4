// The dispatch of qbxtool: the command named first, or the program's own
// help and version.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "commands.h"
#include "options.h"

#ifndef QBX_VERSION
// Printed through %s, so a value given by the build has to be a string literal, quotes included.
#define QBX_VERSION "0"
#endif

namespace {

// The list is created on the first call, so a QbxCommand constructed during static initialisation
// can register whatever order the source files are initialised in.
std::vector<const QbxCommand*>& Registry() {
  static std::vector<const QbxCommand*> commands;
  return commands;
}

// Names match exactly and in full; if two commands share a name, the one registered first wins.
const QbxCommand* Named(std::string_view name) {
  for (const QbxCommand* c : Registry())
    if (c->name == name) return c;
  return nullptr;
}

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: qbxtool COMMAND [OPTIONS] FILE...\n\n"
               "Compresses, recovers, checks and lists Quillbox database files, for scripts.\n"
               "Every FILE is a path, used as it is given.\n\ncommands:\n");
  // Commands appear in registration order. The .* precision is needed because a string_view need
  // not end in a null; a usage longer than 44 characters is not cut but pushes its summary to the
  // right.
  for (const QbxCommand* c : Registry())
    std::fprintf(out, "  %-44.*s %.*s\n", int(c->usage.size()), c->usage.data(), int(c->summary.size()),
                 c->summary.data());
  std::fprintf(out,
               "\n  qbxtool COMMAND --help   the options of a command\n"
               "  qbxtool --help           this text\n"
               "  qbxtool --version        the version\n\n"
               "A failure is one line on stderr: qbxtool COMMAND: FILE: what happened\n\n"
               "exit status:\n"
               "  0  success (verify: the file is sound)\n"
               "  1  the operation failed, or verify found the file damaged\n"
               "  2  usage error\n");
}

// 0 when what went to stdout reached it; else 1 after the line that says why.
int Flushed() {
  // ferror catches a write that failed earlier, which a successful last flush would not show.
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
  // Read before fprintf can change errno; EIO stands in when errno holds nothing.
  const int err = errno != 0 ? errno : EIO;
  std::fprintf(stderr, "qbxtool: standard output: %s\n", std::strerror(err));
  return 1;
}

}  // namespace

QbxCommand::QbxCommand(std::string_view n, std::string_view u, std::string_view s, Run r)
    : name(n), usage(u), summary(s), run(r) {
  // The registry keeps this address, so the object must stay alive and in place as long as
  // commands are looked up.
  Registry().push_back(this);
}

const std::vector<const QbxCommand*>& QbxCommands() { return Registry(); }

int RunQbxtool(const std::vector<std::string_view>& args) {
  if (args.empty()) {
    // With no command the help goes to stderr, keeping stdout empty for a script that reads it.
    Usage(stderr);
    return 2;
  }
  const std::string_view cmd = args[0];
  if (cmd == "--help" || cmd == "-h") {
    Usage(stdout);
    return Flushed();
  }
  if (cmd == "--version") {
    std::printf("qbxtool %s\n", QBX_VERSION);
    return Flushed();
  }
  // "qbxtool help COMMAND" is "qbxtool COMMAND --help".
  if (cmd == "help" && args.size() == 2 && Named(args[1]) != nullptr) return Named(args[1])->run({"--help"});
  if (cmd == "help" && args.size() == 1) {
    Usage(stdout);
    return Flushed();
  }
  // The command receives only what follows its name: for "NAME --help FILE" that is {"--help",
  // "FILE"}. Its result is returned unchanged.
  if (const QbxCommand* c = Named(cmd)) return c->run(std::vector<std::string_view>(args.begin() + 1, args.end()));
  std::fprintf(stderr, "qbxtool: unknown command '%.*s'; try 'qbxtool --help'\n", int(cmd.size()), cmd.data());
  return 2;
}
