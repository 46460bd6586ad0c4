/*
 * Sorts one command's arguments into operands and option/value pairs, checking them against the
 * same CommandHelp table that the help text is printed from. A command calls ParseCommandLine
 * first and goes on only when it returns -1; ChooseFormat and ReadableDatabase then judge what was
 * parsed, printing the usage error themselves and leaving the caller to return 2. The CommandLine
 * holds views, not copies, so the argument strings and option tables must outlive it.
 */
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr OptionSpec kCommonOptions[] = {
    {"quiet", "", "no progress on stderr", "-q"},
    {"help", "", "this text", "-h"},
};

// The command's own options are searched first, so they win over a common option of the same name.
const OptionSpec* Find(const CommandHelp& help, std::string_view name) {
  for (const OptionSpec& o : help.options)
    if (o.name == name) return &o;
  for (const OptionSpec& o : kCommonOptions)
    if (o.name == name) return &o;
  return nullptr;
}

// A command's own option by its short name ("-o").
const OptionSpec* FindShort(const CommandHelp& help, std::string_view shortName) {
  // Short names are stored with their dash and compared whole: "-o" can match, but "-ofile" does
  // not and ends as an unknown option.
  for (const OptionSpec& o : help.options)
    if (!o.shortName.empty() && o.shortName == shortName) return &o;
  return nullptr;
}

void PrintOption(const OptionSpec& o) {
  // Four blanks take the place of "-q, " so that the long names line up.
  std::string left = o.shortName.empty() ? "    " : std::string(o.shortName) + ", ";
  left += "--" + std::string(o.name);
  if (!o.value.empty()) left += "=" + std::string(o.value);
  std::printf("  %-24s %.*s\n", left.c_str(), int(o.help.size()), o.help.data());
}

void PrintHelp(const CommandHelp& help) {
  std::printf("usage: qbxtool %.*s\n\n%.*s\noptions:\n", int(help.usage.size()), help.usage.data(),
              int(help.description.size()), help.description.data());
  for (const OptionSpec& o : help.options) PrintOption(o);
  for (const OptionSpec& o : kCommonOptions) PrintOption(o);
  std::printf("\nexit status:\n  0  success\n  1  %.*s\n     (a failure is one line on stderr: qbxtool %.*s: FILE: what happened)\n"
              "  2  usage error\n",
              int(help.exitOne.size()), help.exitOne.data(), int(help.command.size()), help.command.data());
}

}  // namespace

bool CommandLine::Has(std::string_view name) const {
  for (const auto& [option, value] : given)
    if (option == name) return true;
  return false;
}

std::string_view CommandLine::Value(std::string_view name, std::string_view otherwise) const {
  // The search runs to the end, so "--format=text --format=json" yields json.
  std::string_view found = otherwise;
  for (const auto& [option, value] : given)
    if (option == name) found = value;
  return found;
}

int UsageError(std::string_view command, std::string_view what) {
  std::fprintf(stderr, "qbxtool %.*s: %.*s; try 'qbxtool %.*s --help'\n", int(command.size()), command.data(),
               int(what.size()), what.data(), int(command.size()), command.data());
  return 2;
}

int ParseCommandLine(const CommandHelp& help, const std::vector<std::string_view>& args, CommandLine& out) {
  out = CommandLine{};
  bool optionsEnded = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // The test for an empty argument must come before front(), which is undefined on an empty
    // view.
    if (optionsEnded || a == "-" || a.empty() || a.front() != '-') {
      out.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsEnded = true;
      continue;
    }
    std::string_view name, value;
    bool hasValue = false;
    // -h and -q are settled before FindShort is asked, so a command cannot give them another
    // meaning.
    if (a == "-h") {
      name = "help";
    } else if (a == "-q") {
      name = "quiet";
    } else if (a.substr(0, 2) == "--") {
      name = a.substr(2);
      // The cut is at the first '=': "--format=a=b" gives the value "a=b". "--format=" counts as
      // having a value, an empty one, so the next argument is not taken.
      const auto eq = name.find('=');
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
        hasValue = true;
      }
    } else if (const OptionSpec* byShort = FindShort(help, a)) {
      name = byShort->name;
    } else {
      return UsageError(help.command, "unknown option '" + std::string(a) + "'");
    }
    const OptionSpec* option = Find(help, name);
    if (option == nullptr) return UsageError(help.command, "unknown option '--" + std::string(name) + "'");
    if (option->value.empty() && hasValue)
      return UsageError(help.command, "option '--" + std::string(name) + "' takes no value");
    if (!option->value.empty() && !hasValue) {
      if (i + 1 >= args.size())
        return UsageError(help.command, "option '--" + std::string(name) + "' needs a value");
      // The next argument is taken whatever it looks like, so in "--format --help" the value is
      // "--help".
      value = args[++i];
    }
    out.given.emplace_back(name, value);
  }
  // Help comes before the operand counts, so that "verify --help" works without a FILE. A bad
  // option anywhere has already returned 2.
  if (out.Has("help")) {
    PrintHelp(help);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return 0;
    const int err = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "qbxtool %.*s: standard output: %s\n", int(help.command.size()), help.command.data(),
                 std::strerror(err));
    return 1;
  }
  const std::string usage = " (usage: qbxtool " + std::string(help.usage) + ")";
  if (out.operands.size() < help.minOperands) return UsageError(help.command, "missing operand" + usage);
  // With maxOperands 1 and the operands A and B, index 1 names B, the first one too many.
  if (out.operands.size() > help.maxOperands)
    return UsageError(help.command,
                      "unexpected operand '" + std::string(out.operands[help.maxOperands]) + "'" + usage);
  return -1;
}

bool ChooseFormat(const CommandHelp& help, const CommandLine& line, std::initializer_list<std::string_view> known,
                  std::string_view& format) {
  // `known` must not be empty, as its first entry is read here even when --format was given.
  format = line.Value("format", *known.begin());
  for (std::string_view k : known)
    if (format == k) return true;
  UsageError(help.command, "unknown format '" + std::string(format) + "'");
  return false;
}

bool ReadableDatabase(const CommandHelp& help, std::string_view operand) {
  if (operand != "-") return true;
  UsageError(help.command, "a database cannot be read from standard input");
  return false;
}
