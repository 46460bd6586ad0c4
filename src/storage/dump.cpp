/*
 * Turns the leaf stream into one line per entry. The sink overload of DumpDatabase does the walk:
 * it reads entries through an EntryCursor, keeps the keys of the open groups in a path vector, and
 * has a formatter build each line in a reused string before the sink gets it. The string overload
 * wraps that walk with an appending sink.
 */
#include "storage/dump.h"

#include <string_view>
#include <vector>

#include "storage/entry_cursor.h"
#include "storage/format.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kLastPrintable = 0x7E;

void AppendHex(std::string& out, std::string_view bytes) { out += HexBytes(bytes); }

// Quotes and backslashes count as unprintable, so quoted text needs no escaping: a" comes out as
// [61 22]. Empty bytes fail too and show as [].
bool Printable(std::string_view bytes) {
  if (bytes.empty()) return false;
  for (unsigned char b : bytes)
    if (b < kFirstPrintable || b > kLastPrintable || b == '"' || b == '\\') return false;
  return true;
}

// Text form of a key or value: "text" when printable, else [hex bytes].
void AppendShown(std::string& out, std::string_view bytes) {
  if (Printable(bytes)) {
    out.push_back('"');
    out.append(bytes);
    out.push_back('"');
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(' ');
    AppendHex(out, bytes.substr(i, 1));
  }
  out.push_back(']');
}

void AppendJsonLine(std::string& out, const std::vector<std::string>& path, std::string_view key, bool group,
                    std::string_view value) {
  out.append("{\"path\":[");
  // Each ancestor brings its own trailing comma and the entry's key closes the array, so path 01
  // with key 02 gives "01","02".
  for (const std::string& k : path) {
    out.push_back('"');
    AppendHex(out, k);
    out.append("\",");
  }
  out.push_back('"');
  AppendHex(out, key);
  out.append("\"],\"kind\":\"");
  if (group) {
    out.append("group\"}\n");
    return;
  }
  out.append("entry\",\"value\":\"");
  AppendHex(out, value);
  out.append("\"}\n");
}

void AppendTextLine(std::string& out, std::size_t depth, std::string_view key, bool group, bool hasValue,
                    std::string_view value) {
  out.append(depth * 2, ' ');
  AppendShown(out, key);
  if (group) out.append(" {group}");
  else if (hasValue) {
    out.append(" = ");
    AppendShown(out, value);
  }
  out.push_back('\n');
}

}  // namespace

void DumpDatabase(BlockFile& file, DumpFormat format, std::string& out) {
  const DumpSink append{[](void* context, std::string_view text) {
                          static_cast<std::string*>(context)->append(text);
                          return true;
                        },
                        &out};
  DumpDatabase(file, format, append);
}

bool DumpDatabase(BlockFile& file, DumpFormat format, const DumpSink& sink) {
  std::string out;  // the line being made
  EntryCursor c;
  PlaceCursor(c, file, kFirstLeafBlock, 1);
  std::vector<std::string> path;
  for (;;) {
    ReadEntry(c);
    if (c.state == kEntryGroupEnd) {
      // Groups push and end bytes pop, so an end byte met with an empty path closes the stream's
      // top group.
      if (path.empty()) return true;  // the end of the top group
      path.pop_back();
      continue;
    }
    const std::string key(CursorKey(c));
    const bool group = c.state == kEntryGroupOpen;
    std::string_view value;
    // An entry without a value sets valueLength to 0 but leaves valueStart from an earlier entry,
    // so the length must be tested first. The view points into the cache buffer and is used up
    // before the next ReadEntry.
    if (!group && c.valueLength > 0) {
      const BlockData& d = CursorBuffer(c).data;
      value = {reinterpret_cast<const char*>(d.data() + EntryOffset(c.valueStart)), c.valueLength};
    }
    if (format == DumpFormat::kJsonl) AppendJsonLine(out, path, key, group, value);
    else AppendTextLine(out, path.size(), key, group, c.valueLength > 0, value);
    if (!sink.line(sink.context, out)) return false;
    out.clear();
    // Pushed only after the group's own line is out: the opener prints at its parent's depth, its
    // members one deeper.
    if (group) path.push_back(key);
  }
}

std::string HexBytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned bytes keep the shift from giving a negative index: 0xAF becomes a, then f.
  for (unsigned char b : bytes) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0F]);
  }
  return out;
}
