#include "export/export.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <unordered_set>

#include "base/codepage.h"
#include "base/lstring.h"
#include "recover/field_keys.h"
#include "storage/block_file.h"
#include "storage/entry_cursor.h"
#include "storage/entry_decoder.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"

namespace {

constexpr std::size_t kKeyMax = 64;
constexpr std::size_t kRepeatKeyMax = 5;
constexpr std::size_t kValueMax = 255;
constexpr std::size_t kMaxIdBytes = 8;

// First number byte of an id of 1..8 bytes; the next entry bounds it.
constexpr std::uint8_t kIdBase[] = {0x00, 0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};

constexpr std::string_view kRecordsKey{"\x01\x05", 2};
constexpr std::string_view kFieldsKey{"\x01\x03", 2};
constexpr std::string_view kLayoutsKey{"\x01\x04", 2};
constexpr std::string_view kListKey{"\x01\x05", 2};  // [05] inside an owner
constexpr std::string_view kFieldNameKey{"\x01\x01", 2};
constexpr std::string_view kFieldTypeKey{"\x01\x02", 2};

// Layout elements, value bytes counted from 1.
constexpr std::size_t kMinElementLength = 11;
constexpr std::size_t kElementKindByte = 3;
constexpr std::size_t kFieldIdLengthByte = 11;
constexpr std::size_t kLinkElementMin = 22;

// The group at `key` of fp's group opened on a pool number; 0 when there
// is no such group (a plain entry or nothing).
int OpenIfGroup(int fp, std::string_view key) {
  LString value = MakeLString(kValueMax);
  if (!HbamGet(fp, key, kValueMax, value) || !value.empty() || CurrentEntryState(fp) != kEntryGroupOpen) return 0;
  return OpenInner(fp);
}

struct Closer {
  int fp = 0;
  explicit Closer(int f) : fp(f) {}
  ~Closer() {
    if (fp != 0) CloseFilePointer(fp);
  }
  Closer(const Closer&) = delete;
  Closer& operator=(const Closer&) = delete;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A key as read from the stream (its bytes without the length byte) taken
// as a field or record id.
bool KeyId(std::string_view key, std::uint64_t& id) {
  const std::size_t n = key.size();
  if (n < 1 || n > kMaxIdBytes) return false;
  const auto first = static_cast<std::uint8_t>(key[0]);
  if (first < kIdBase[n] || first >= kIdBase[n + 1]) return false;
  std::uint64_t number = static_cast<std::uint64_t>(first - kIdBase[n]);
  for (std::size_t i = 1; i < n; ++i) number = (number << 8) | static_cast<std::uint8_t>(key[i]);
  id = number;
  return true;
}

struct FieldDef {
  std::string name;  // UTF-8
  std::uint8_t type = 0;
};

// Every well-formed field definition of [03]/[05], by field key.
std::map<std::string, FieldDef> ReadFieldDefs(int fp) {
  std::map<std::string, FieldDef> defs;
  const int fields = OpenIfGroup(fp, kFieldsKey);
  if (fields == 0) return defs;
  Closer closeFields(fields);
  const int list = OpenIfGroup(fields, kListKey);
  if (list == 0) return defs;
  Closer closeList(list);
  LString key = MakeLString(kKeyMax);
  LString value = MakeLString(kValueMax);
  std::vector<std::string> keys;
  while (HbamNextKey(list, kKeyMax, key)) {
    std::uint64_t id = 0;
    if (IdNumber(key.view(), id)) keys.push_back(key.text);
  }
  for (const std::string& k : keys) {
    FieldDef def;
    if (HbamGet(list, k + std::string(kFieldNameKey), kValueMax, value)) def.name = Cp437ToUtf8(value.view());
    if (HbamGet(list, k + std::string(kFieldTypeKey), kValueMax, value) && !value.empty()) def.type = value.at(1);
    defs[k] = def;
  }
  return defs;
}

ExportColumn MakeColumn(const std::string& key, const std::map<std::string, FieldDef>& defs) {
  ExportColumn c;
  c.key = key;
  IdNumber(key, c.id);
  auto it = defs.find(key);
  if (it != defs.end()) {
    c.defined = true;
    c.fieldName = it->second.name;
    c.type = it->second.type;
  }
  return c;
}

// Names: the field's own, or "field N"; " #N" added where empty or repeated.
void NameColumns(std::vector<ExportColumn>& columns) {
  std::set<std::string> taken{"_id"};
  for (ExportColumn& c : columns) {
    std::string name = c.defined ? c.fieldName : "field " + std::to_string(c.id);
    if (name.empty() || taken.count(Lower(name))) name += " #" + std::to_string(c.id);
    while (taken.count(Lower(name))) name += "+";
    taken.insert(Lower(name));
    c.name = name;
  }
}

// The field keys of the records that no definition names, added to `keys`
// (which holds the defined ones). Read straight from the leaf chain, each
// leaf on its own (its context prefix restates the groups open where it
// begins): a walk of the file's blocks in chain order, far cheaper than a
// second walk through the file pointers. The walk is bounded by the block
// count and stops a leaf at the first entry that does not decode; a field it
// misses is one the rows then count as skipped. Keys already met are known
// by their length and number (a well-formed id has at most 56 bits), so the
// common case is one hash look-up.
void AddUndefinedFields(int fp, std::set<std::string>& keys) {
  std::unordered_set<std::uint64_t> known;
  auto packed = [](std::size_t length, std::uint64_t id) { return id | (std::uint64_t{length} << 56); };
  std::uint64_t id = 0;
  for (const std::string& k : keys)
    if (IdNumber(k, id)) known.insert(packed(k.size(), id));
  BlockFile& file = FileOf(fp);
  const std::uint32_t count = BlockCount(file);
  BlockData block{};
  // The groups open in the leaf: how many, and whether the outermost is [05].
  std::size_t depth = 0;
  bool inRecords = false;
  std::uint32_t steps = 0;
  for (std::uint32_t n = kFirstLeafBlock; n != 0 && n <= count && ++steps <= count; n = BlockNext(block)) {
    if (!ReadBlock(file, n, block) || BlockLevel(block) != 0) return;
    const std::uint16_t first = BlockFirst(block), last = BlockLast(block);
    if (first < 1 || last > kEntrySpace || first > last + 1) return;
    depth = 0;
    inRecords = false;
    for (std::uint16_t p = 1; p <= last;) {
      const DecodedEntry e = DecodeEntry(block, p, last, BlockKind::kLeaf);
      if (e.fit == EntryFit::kPastEnd) break;
      p = e.next;
      if (e.state == kEntryGroupEnd) {
        if (depth > 0) --depth;
        continue;
      }
      const std::string_view key = EntryKey(block, e);
      if (e.start >= first && depth == 2 && inRecords && KeyId(key, id) &&
          known.insert(packed(key.size() + 1, id)).second) {
        std::string fieldKey(1, static_cast<char>(key.size()));
        fieldKey.append(key);
        keys.insert(fieldKey);
      }
      if (e.state == kEntryGroupOpen) {
        if (depth == 0) inRecords = key == kRecordsKey.substr(1);
        ++depth;
      }
    }
  }
}

bool LayoutColumns(int fp, std::uint64_t layout, const std::map<std::string, FieldDef>& defs,
                   std::vector<ExportColumn>& columns, std::string& error) {
  error = "there is no layout " + std::to_string(layout);
  const int layouts = OpenIfGroup(fp, kLayoutsKey);
  if (layouts == 0) return false;
  Closer closeLayouts(layouts);
  const int list = OpenIfGroup(layouts, kListKey);
  if (list == 0) return false;
  Closer closeList(list);
  const int one = OpenIfGroup(list, IdKey(layout));
  if (one == 0) return false;
  Closer closeOne(one);
  error.clear();
  const int elements = OpenIfGroup(one, kListKey);
  if (elements == 0) return true;  // a layout without elements: no columns
  Closer closeElements(elements);
  LString key = MakeLString(kKeyMax);
  LString value = MakeLString(kValueMax);
  std::set<std::string> seen;
  while (HbamNext(elements, key, kKeyMax, value, kValueMax)) {
    const std::string_view v = value.view();
    if (v.size() < kMinElementLength || v.size() >= kLinkElementMin) continue;
    if (v[kElementKindByte - 1] == 0) continue;
    const std::size_t n = static_cast<std::uint8_t>(v[kFieldIdLengthByte - 1]);
    if (kFieldIdLengthByte + n > v.size()) continue;
    const std::string fieldKey(v.substr(kFieldIdLengthByte - 1, n + 1));
    std::uint64_t id = 0;
    if (!IdNumber(fieldKey, id) || !seen.insert(fieldKey).second) continue;
    columns.push_back(MakeColumn(fieldKey, defs));
  }
  return true;
}

// --- Writers -----------------------------------------------------------------

// A column's values in one record: the first `count` of `values` (the rest
// is storage kept for the next records).
struct Cell {
  bool present = false;
  bool repeated = false;
  std::size_t count = 0;
  std::vector<TypedValue> values;
};

std::string Joined(const Cell& cell) {
  std::string s;
  for (std::size_t i = 0; i < cell.count; ++i) {
    if (i) s.append(kRepeatSeparator);
    s.append(cell.values[i].text);
  }
  return s;
}

struct TableWriter {
  virtual ~TableWriter() = default;
  virtual bool Begin(const std::vector<ExportColumn>& columns, bool typed) = 0;
  virtual bool Row(std::uint64_t id, const std::vector<Cell>& cells) = 0;
  virtual bool End() = 0;
  std::string error;
};

struct StreamWriter : TableWriter {
  explicit StreamWriter(std::FILE* s) : out(s) {}
  std::FILE* out;
  std::string line;
  // Put and Finish: the first failure's error is the one kept.
  bool Put() {
    // The stream may take the bytes into its buffer after a write of the
    // buffer failed: its error flag tells, while errno still holds why.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::ferror(out)) {
      if (error.empty()) error = std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    line.clear();
    return true;
  }
  bool Finish() {
    errno = 0;
    if (std::fflush(out) != 0 || std::ferror(out)) {
      if (error.empty()) error = std::strerror(errno != 0 ? errno : EIO);
      return false;
    }
    return true;
  }
};

void CsvField(std::string& line, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    line.append(s);
    return;
  }
  line.push_back('"');
  for (char c : s) {
    if (c == '"') line.push_back('"');
    line.push_back(c);
  }
  line.push_back('"');
}

struct CsvWriter : StreamWriter {
  using StreamWriter::StreamWriter;
  bool Begin(const std::vector<ExportColumn>& columns, bool) override {
    line = "_id";
    for (const ExportColumn& c : columns) {
      line.push_back(',');
      CsvField(line, c.name);
    }
    line.append("\r\n");
    return Put();
  }
  bool Row(std::uint64_t id, const std::vector<Cell>& cells) override {
    line = std::to_string(id);
    for (const Cell& c : cells) {
      line.push_back(',');
      if (c.present) CsvField(line, Joined(c));
    }
    line.append("\r\n");
    return Put();
  }
  bool End() override { return Finish(); }
};

void JsonString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c < 0x20) {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void JsonValue(std::string& out, const TypedValue& v) {
  if (v.kind == ValueKind::kNumber) out.append(v.text);
  else JsonString(out, v.text);
}

struct JsonWriter : StreamWriter {
  using StreamWriter::StreamWriter;
  std::vector<std::string> names;  // each already a JSON string and a colon
  bool first = true;
  bool Begin(const std::vector<ExportColumn>& columns, bool) override {
    for (const ExportColumn& c : columns) {
      std::string n;
      JsonString(n, c.name);
      names.push_back(n + ":");
    }
    line = "[";
    return Put();
  }
  bool Row(std::uint64_t id, const std::vector<Cell>& cells) override {
    line = first ? "\n{\"_id\":" : ",\n{\"_id\":";
    first = false;
    line += std::to_string(id);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      line.push_back(',');
      line += names[i];
      const Cell& c = cells[i];
      if (!c.present) {
        line += "null";
      } else if (c.repeated) {
        line.push_back('[');
        for (std::size_t k = 0; k < c.count; ++k) {
          if (k) line.push_back(',');
          JsonValue(line, c.values[k]);
        }
        line.push_back(']');
      } else {
        JsonValue(line, c.values.front());
      }
    }
    line.push_back('}');
    return Put();
  }
  bool End() override {
    line = first ? "]\n" : "\n]\n";
    return Put() && Finish();
  }
};

std::string QuoteIdentifier(std::string_view name) {
  std::string q = "\"";
  for (char c : name) {
    if (c == '"') q.push_back('"');
    q.push_back(c);
  }
  q.push_back('"');
  return q;
}

// A number's text as an SQLite integer when it is one that fits.
bool AsInteger(const std::string& text, sqlite3_int64& out) {
  if (text.find('.') != std::string::npos) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

// Rows of one INSERT statement at most.
constexpr std::size_t kBatchRows = 64;

struct SqliteWriter : TableWriter {
  explicit SqliteWriter(std::string p) : path(std::move(p)) {}
  ~SqliteWriter() override {
    if (insert != nullptr) sqlite3_finalize(insert);
    if (batch != nullptr) sqlite3_finalize(batch);
    if (db != nullptr) sqlite3_close(db);
  }
  // A row's cell as it is bound: no value, an integer, a real, or text.
  struct Bound {
    enum Kind : std::uint8_t { kNull, kInteger, kReal, kText } kind = kNull;
    sqlite3_int64 integer = 0;
    double real = 0;
    std::string text;
  };
  std::string path;
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;  // one row
  sqlite3_stmt* batch = nullptr;   // batchRows rows in one statement
  bool inTransaction = false;
  std::size_t width = 0;      // values a row: the id and a cell per column
  std::size_t batchRows = 1;  // rows of a full batch
  std::size_t pending = 0;    // rows waiting in `rows`
  std::vector<Bound> rows;    // pending * width values, storage kept

  bool Fail(std::string_view what) {
    error = std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    return false;
  }
  bool Exec(const std::string& sql) {
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK || Fail("the SQLite database could not be written");
  }

  bool Begin(const std::vector<ExportColumn>& columns, bool typed) override {
    // One thread uses the connection: no mutex around each call.
    constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr) != SQLITE_OK)
      return Fail("the SQLite database could not be made");
    // A new file, written in one go: no rollback journal and no syncs until
    // the end (the caller's exit status says whether it is whole).
    if (!Exec("PRAGMA journal_mode=OFF") || !Exec("PRAGMA synchronous=OFF") || !Exec("BEGIN")) return false;
    inTransaction = true;
    if (!Exec("CREATE TABLE fields(id INTEGER PRIMARY KEY, name TEXT, type INTEGER, \"column\" TEXT NOT NULL)"))
      return false;
    std::string create = "CREATE TABLE records(\"_id\" INTEGER PRIMARY KEY";
    std::string values = "?";
    for (const ExportColumn& c : columns) {
      const bool number = typed && c.defined && KeyKindOf(c.type) == KeyKind::Number;
      create += ", " + QuoteIdentifier(c.name) + (number ? " NUMERIC" : " TEXT");
      values += ",?";
    }
    create += ")";
    if (!Exec(create)) return false;
    sqlite3_stmt* field = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT INTO fields VALUES(?,?,?,?)", -1, &field, nullptr) != SQLITE_OK)
      return Fail("the SQLite database could not be written");
    bool ok = true;
    for (const ExportColumn& c : columns) {
      sqlite3_bind_int64(field, 1, static_cast<sqlite3_int64>(c.id));
      if (c.defined) {
        sqlite3_bind_text(field, 2, c.fieldName.data(), static_cast<int>(c.fieldName.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(field, 3, c.type);
      } else {
        sqlite3_bind_null(field, 2);
        sqlite3_bind_null(field, 3);
      }
      sqlite3_bind_text(field, 4, c.name.data(), static_cast<int>(c.name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(field) != SQLITE_DONE) ok = false;
      sqlite3_reset(field);
    }
    sqlite3_finalize(field);
    if (!ok) return Fail("the SQLite database could not be written");
    if (sqlite3_prepare_v2(db, ("INSERT INTO records VALUES(" + values + ")").c_str(), -1, &insert, nullptr) !=
        SQLITE_OK)
      return Fail("the SQLite database could not be written");
    // Rows go in batches of one statement each, so the statement's start
    // and end (the table's cursor opened and closed, the statement halted
    // and reset) are paid once a batch. The rows are inserted in the order
    // they come, as one at a time would; the file is the same.
    width = columns.size() + 1;
    const auto variables = static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
    batchRows = std::min(kBatchRows, std::max<std::size_t>(1, variables / width));
    rows.resize(batchRows * width);
    if (batchRows > 1) {
      std::string sql = "INSERT INTO records VALUES";
      for (std::size_t r = 0; r < batchRows; ++r) sql += (r ? ",(" : "(") + values + ")";
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &batch, nullptr) != SQLITE_OK)
        return Fail("the SQLite database could not be written");
    }
    return true;
  }

  static void Bind(sqlite3_stmt* statement, int n, const Bound& b) {
    switch (b.kind) {
      case Bound::kNull:
        sqlite3_bind_null(statement, n);
        break;
      case Bound::kInteger:
        sqlite3_bind_int64(statement, n, b.integer);
        break;
      case Bound::kReal:
        sqlite3_bind_double(statement, n, b.real);
        break;
      case Bound::kText:
        // The rows outlive the step: their text is bound without a copy.
        sqlite3_bind_text(statement, n, b.text.data(), static_cast<int>(b.text.size()), SQLITE_STATIC);
        break;
    }
  }

  // Runs `statement` over `count` pending rows from row `first`.
  bool Insert(sqlite3_stmt* statement, std::size_t first, std::size_t count) {
    for (std::size_t i = 0; i < count * width; ++i)
      Bind(statement, static_cast<int>(i) + 1, rows[first * width + i]);
    const bool ok = sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    return ok;
  }

  // Writes the pending rows: a full batch at once, fewer one by one.
  bool Flush() {
    bool ok = true;
    if (pending == batchRows && batch != nullptr) {
      ok = Insert(batch, 0, pending);
    } else {
      for (std::size_t r = 0; ok && r < pending; ++r) ok = Insert(insert, r, 1);
    }
    pending = 0;
    return ok || Fail("a record could not be written to the SQLite database");
  }

  bool Row(std::uint64_t id, const std::vector<Cell>& cells) override {
    Bound* row = &rows[pending * width];
    row[0].kind = Bound::kInteger;
    row[0].integer = static_cast<sqlite3_int64>(id);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      Bound& b = row[i + 1];
      const Cell& c = cells[i];
      if (!c.present) {
        b.kind = Bound::kNull;
      } else if (!c.repeated && c.values.front().kind == ValueKind::kNumber) {
        const std::string& t = c.values.front().text;
        if (AsInteger(t, b.integer)) {
          b.kind = Bound::kInteger;
        } else {
          b.kind = Bound::kReal;
          b.real = std::strtod(t.c_str(), nullptr);
        }
      } else {
        b.kind = Bound::kText;
        if (c.repeated) b.text = Joined(c);
        else b.text.assign(c.values.front().text);
      }
    }
    return ++pending < batchRows || Flush();
  }

  bool End() override {
    if (db == nullptr || !inTransaction) return db != nullptr;
    inTransaction = false;
    const bool flushed = Flush();
    if (!Exec("COMMIT") || !flushed) return false;
    sqlite3_finalize(insert);
    insert = nullptr;
    sqlite3_finalize(batch);
    batch = nullptr;
    const bool closed = sqlite3_close(db) == SQLITE_OK;
    db = nullptr;
    // The syncs left out while writing, once, now that the file is whole.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!closed || !synced) error = "the SQLite database could not be written";
    return closed && synced;
  }
};

std::unique_ptr<TableWriter> MakeWriter(const ExportOptions& options, const ExportTarget& target) {
  switch (options.format) {
    case ExportFormat::kCsv:
      return std::make_unique<CsvWriter>(target.stream);
    case ExportFormat::kJson:
      return std::make_unique<JsonWriter>(target.stream);
    case ExportFormat::kSqlite:
      break;
  }
  return std::make_unique<SqliteWriter>(target.sqlitePath);
}

// --- Rows --------------------------------------------------------------------

// The column of each field id, sorted by id for a binary search.
struct ColumnIndex {
  std::vector<std::pair<std::uint64_t, std::size_t>> byId;
  explicit ColumnIndex(const std::vector<ExportColumn>& columns) {
    for (std::size_t i = 0; i < columns.size(); ++i) byId.emplace_back(columns[i].id, i);
    std::sort(byId.begin(), byId.end());
  }
  const std::pair<std::uint64_t, std::size_t>* Find(std::uint64_t id) const {
    auto it = std::lower_bound(byId.begin(), byId.end(), std::pair<std::uint64_t, std::size_t>{id, 0});
    return it != byId.end() && it->first == id ? &*it : nullptr;
  }
};

// Code page 437 to UTF-8 into `out`, reusing its storage: the printable
// ASCII range stands for itself.
void DecodeInto(std::string& out, std::string_view raw) {
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E) {
      out = Cp437ToUtf8(raw);
      return;
    }
  }
  out.assign(raw);
}

// The records read straight from the stream of the leaf level, one cursor
// walking [05] from its first member to its end: a record's members follow
// its opener in key order, a repeated field's values follow the field's
// opener. The cursor's reads check every byte and bound the block links
// followed, as the file pointer steps do.
struct RowReader {
  const ExportOptions& options;
  const std::vector<ExportColumn>& columns;
  ColumnIndex index;
  ExportReport& report;
  std::vector<Cell> cells;

  std::string_view Value(EntryCursor& c) {
    if (c.valueLength == 0) return {};
    const BlockData& d = CursorBuffer(c).data;
    return {reinterpret_cast<const char*>(d.data() + EntryOffset(c.valueStart)), c.valueLength};
  }

  void AddValue(Cell& cell, const ExportColumn& column, std::string_view raw) {
    if (cell.count == cell.values.size()) cell.values.emplace_back();
    TypedValue& v = cell.values[cell.count++];
    if (options.typed && column.defined && KeyKindOf(column.type) != KeyKind::Text) {
      if (TypeFieldValue(column.type, raw, v)) return;
      if (!raw.empty()) ++report.untyped;
    }
    v.kind = ValueKind::kText;
    DecodeInto(v.text, raw);
  }

  // One record's cells; the cursor has just read the record's opener and is
  // left after its end byte.
  void Read(EntryCursor& c) {
    for (Cell& cell : cells) {
      cell.present = cell.repeated = false;
      cell.count = 0;
    }
    std::uint64_t id = 0;
    ReadEntry(c);
    while (c.state != kEntryGroupEnd) {
      const bool group = c.state == kEntryGroupOpen;
      const bool isId = KeyId(CursorKey(c), id);
      const auto* found = isId ? index.Find(id) : nullptr;
      if (found == nullptr) {
        // No field id; or without a layout a field the column walk missed
        // (with one, a field it does not show).
        if (!isId || !options.layout) ++report.skippedValues;
        SkipGroupThenRead(c);
        continue;
      }
      Cell& cell = cells[found->second];
      const ExportColumn& column = columns[found->second];
      cell.present = true;
      if (!group) {
        AddValue(cell, column, Value(c));
        ReadEntry(c);
        continue;
      }
      cell.repeated = true;
      ReadEntry(c);
      while (c.state != kEntryGroupEnd) {
        if (c.state == kEntryGroupOpen) {
          ++report.skippedValues;
          SkipGroupThenRead(c);
          continue;
        }
        AddValue(cell, column, Value(c));
        ReadEntry(c);
      }
      ReadEntry(c);  // after the repeated field's end byte
    }
  }
};

}  // namespace

bool IdNumber(std::string_view key, std::uint64_t& number) {
  return !key.empty() && static_cast<std::uint8_t>(key[0]) == key.size() - 1 && KeyId(key.substr(1), number);
}

std::string IdKey(std::uint64_t number) {
  std::size_t n = 1;
  while (n < kMaxIdBytes && number >= (std::uint64_t{1} << (7 * n))) ++n;
  std::string key(n + 1, '\0');
  key[0] = static_cast<char>(n);
  for (std::size_t i = n; i >= 2; --i) {
    key[i] = static_cast<char>(number & 0xFF);
    number >>= 8;
  }
  key[1] = static_cast<char>(kIdBase[n] + number);
  return key;
}

bool ExportColumns(int fp, const ExportOptions& options, std::vector<ExportColumn>& columns, std::string& error) {
  columns.clear();
  const std::map<std::string, FieldDef> defs = ReadFieldDefs(fp);
  if (options.layout) {
    if (!LayoutColumns(fp, *options.layout, defs, columns, error)) return false;
  } else {
    std::set<std::string> keys;
    for (const auto& [key, def] : defs) keys.insert(key);
    AddUndefinedFields(fp, keys);
    // Byte order of id keys is numeric order.
    for (const std::string& key : keys) columns.push_back(MakeColumn(key, defs));
  }
  NameColumns(columns);
  return true;
}

bool ExportDatabase(int fp, const ExportOptions& options, const ExportTarget& target, ExportReport& report,
                    std::string& error) {
  std::vector<ExportColumn> columns;
  if (!ExportColumns(fp, options, columns, error)) return false;
  std::unique_ptr<TableWriter> writer = MakeWriter(options, target);
  RowReader reader{options, columns, ColumnIndex(columns), report, std::vector<Cell>(columns.size())};
  if (!writer->Begin(columns, options.typed)) {
    report.outputFailed = true;
    error = writer->error;
    return false;
  }
  bool ok = true;
  try {
    const int records = OpenIfGroup(fp, kRecordsKey);
    Closer closeRecords(records);
    if (records != 0) {
      const FilePointer& list = Slot(records);
      EntryCursor c;
      PlaceCursor(c, FileOf(records), list.currentBlock, list.currentPosition);
      std::uint64_t id = 0;
      ReadEntry(c);
      while (ok && c.state != kEntryGroupEnd) {
        if (c.state != kEntryGroupOpen || !KeyId(CursorKey(c), id)) {
          ++report.skippedRecords;
          SkipGroupThenRead(c);
          continue;
        }
        reader.Read(c);
        ok = writer->Row(id, reader.cells);
        if (ok) ++report.records;
        ReadEntry(c);
      }
    }
  } catch (...) {
    // A damaged block: what was read is kept, the output closed properly.
    report.stopped = true;
    writer->End();
    throw;
  }
  ok = writer->End() && ok;
  if (!ok) {
    report.outputFailed = true;
    error = writer->error;
  }
  return ok;
}

std::vector<std::string> ExportNotes(const ExportReport& r) {
  std::vector<std::string> notes;
  auto plural = [](std::uint64_t n, std::string_view one) {
    if (one == "entry") return std::to_string(n) + (n == 1 ? " entry" : " entries");
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
  };
  if (r.stopped) notes.push_back("a damaged block ended the export after " + plural(r.records, "record"));
  if (r.skippedRecords > 0) notes.push_back("skipped " + plural(r.skippedRecords, "entry") + " of the record list that are no record");
  if (r.skippedValues > 0) notes.push_back("skipped " + plural(r.skippedValues, "entry") + " of records that are no field value");
  if (r.untyped > 0) notes.push_back(plural(r.untyped, "value") + " of number, date or time fields did not parse and stayed text");
  return notes;
}
