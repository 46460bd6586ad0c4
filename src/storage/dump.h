// DUMP: every entry of a database file in stream order, for people or for
// scripts.
//
// DumpDatabase (file, format, out): REQUIRES an open database file (blocks
// read through the cache). Walks the leaf stream from block 2 and appends
// one line per entry, a group's line before its members.
//   jsonl: {"path":[components in lowercase hex],"kind":"group"|"entry"}
//          with ,"value":"<hex>" for entries ("" when there is none); the
//          signature's empty key is "".
//   text:  two blanks of indentation per depth, the key as text when every
//          byte is printable ASCII, else as [hex bytes]; "= value" likewise
//          for entries with a value, "{group}" for groups.
// A stream that breaks the format is the damaged-file report (never returns).
// Never changes the file.
// DumpDatabase (file, format, sink): the same lines handed to `sink` one at
//   a time as they are made, each with its newline, so that nothing but the
//   line being made is held; a sink that returns false ends the dump at once
//   and DumpDatabase then returns false.
#pragma once

#include <string>
#include <string_view>

#include "storage/block_file.h"

enum class DumpFormat { kText, kJsonl };

struct DumpSink {
  bool (*line)(void* context, std::string_view text) = nullptr;
  void* context = nullptr;
};

void DumpDatabase(BlockFile& file, DumpFormat format, std::string& out);
bool DumpDatabase(BlockFile& file, DumpFormat format, const DumpSink& sink);

// Bytes as lowercase hex, two digits each ("" for none), as the dump writes them.
std::string HexBytes(std::string_view bytes);
