// COMMAND LINES: the options and operands of one qbxtool command, and its
// help text.
//
// Options may stand anywhere among the operands; "--" ends them (every
// argument after it is an operand, even one that begins with "-"), and "-"
// alone is an operand. A long option that takes a value has it after "=" or
// as the next argument; one that takes none refuses "=". Every command takes
// -h/--help and -q/--quiet besides its own.
//
// ParseCommandLine (help, args, out): fills `out`. Returns -1 when the
//   command is to run; 0 after printing the help text to stdout (usage, what
//   the command does, each option, the exit statuses); 2 after a usage error
//   (an unknown option, a missing value, too few or too many operands),
//   printed as the one line of UsageError.
// ChooseFormat (help, line, known, format): format := the value of
//   --format, the first of `known` when none is given. False after the usage
//   error of a value not in `known` (the command then returns 2).
// ReadableDatabase (help, operand): false after the usage error of "-" as a
//   database to read (a database is a file of blocks, never a stream).
// UsageError (command, what): "qbxtool COMMAND: WHAT; try 'qbxtool COMMAND
//   --help'" on stderr; returns 2.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

struct OptionSpec {
  std::string_view name;  // without the leading "--"
  std::string_view value; // the value's placeholder ("N", "text|jsonl"); empty: a flag
  std::string_view help;
  std::string_view shortName = {};  // "-q" and the like
};

struct CommandHelp {
  std::string_view command;
  std::string_view usage;        // after "qbxtool "
  std::string_view description;  // lines of text, each ending in "\n"
  std::span<const OptionSpec> options;
  std::size_t minOperands = 0;
  std::size_t maxOperands = 0;
  std::string_view exitOne = "the command failed";  // what exit status 1 means
};

struct CommandLine {
  std::vector<std::string_view> operands;
  std::vector<std::pair<std::string_view, std::string_view>> given;  // option, value
  bool Has(std::string_view name) const;
  // The value of the last `name` given; `otherwise` when none was.
  std::string_view Value(std::string_view name, std::string_view otherwise = {}) const;
};

int ParseCommandLine(const CommandHelp& help, const std::vector<std::string_view>& args, CommandLine& out);
bool ChooseFormat(const CommandHelp& help, const CommandLine& line, std::initializer_list<std::string_view> known,
                  std::string_view& format);
bool ReadableDatabase(const CommandHelp& help, std::string_view operand);
int UsageError(std::string_view command, std::string_view what);
