// EXPORT: the records of a database as a table, written as CSV, JSON or a
// new SQLite database.
//
// One row per record ([05]) in record-id order, one column per field in
// field-id order, headed by the field names ([03]/[05]/f/[01]); or, for a
// layout, the fields of its elements in element order (elements without a
// field and elements that name a link are left out). A record naming a
// field with no definition gets a column of its own, named "field N" after
// the field id N. Names and values are decoded from code page 437 to UTF-8;
// a name that is empty or repeats another (letter case aside) gets " #N"
// added, N its field id.
//
// Formats. CSV (RFC 4180): a header line "_id" and the column names, then a
// line a record, CR LF after each, fields quoted when they hold a comma, a
// quote or a line break. JSON: one array of objects, an object a record,
// "_id" the record id as a number, a missing field null. SQLite: a table
// `records` ("_id" INTEGER PRIMARY KEY and a column a field) and a table
// `fields` (id, name, type, column), written in one transaction through
// prepared statements. Repeated values are a JSON array; in CSV and SQLite
// they are joined with a line feed (kRepeatSeparator), a character no decoded
// value holds (code page 437 shows its control bytes as glyphs).
//
// Typed (ExportOptions::typed): number, date and time fields carry the value
// the field indexes see (export/typed_values.h): JSON numbers, SQLite
// INTEGER or REAL, ISO dates, HH:MM times; a value that does not parse stays
// text and is counted (ExportReport::untyped).
//
// Streaming: rows are written as they are read, the records taken from the
// leaf level in one pass; memory holds one record (a batch of at most 64
// for SQLite) and the columns. The header needs every record's field ids
// first: without a layout they are collected by a walk over the leaf blocks
// before the rows.
// ExportDatabase REQUIRES fp to own an open database. A damaged block is
// the storage engine's damaged-file report (it does not return); the output
// is closed first (a JSON array ended, the SQLite transaction committed), so
// what was read before the damage is kept, and ExportReport says where the
// export stopped. Entries that are not records or field values are skipped
// and counted.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "export/typed_values.h"

enum class ExportFormat : std::uint8_t { kCsv, kJson, kSqlite };

inline constexpr std::string_view kRepeatSeparator = "\n";

struct ExportOptions {
  ExportFormat format = ExportFormat::kCsv;
  bool typed = false;
  std::optional<std::uint64_t> layout;  // the layout id, when the columns follow a layout
};

// Where the table goes: a stream for CSV and JSON, a path for SQLite (a new
// database; the caller makes sure nothing is there).
struct ExportTarget {
  std::FILE* stream = nullptr;
  std::string sqlitePath;
};

struct ExportReport {
  std::uint64_t records = 0;         // rows written
  std::uint64_t skippedRecords = 0;  // members of [05] that are no record
  std::uint64_t skippedValues = 0;   // members of a record that are no field value
  std::uint64_t untyped = 0;         // values of typed fields that stayed text
  bool stopped = false;              // a damaged block ended the walk
  bool outputFailed = false;         // the error is the output's, not the database's
};

struct ExportColumn {
  std::string key;   // the field id as a key component
  std::uint64_t id = 0;
  std::string name;  // the column name (UTF-8, unique)
  std::string fieldName;  // the field's own name (UTF-8); empty when undefined
  std::uint8_t type = 0;  // 0 when the field has no definition
  bool defined = false;
};

// A field id held as a key component (its length byte, then the number
// bytes) and the number it stands for; false when it is no well-formed id.
bool IdNumber(std::string_view key, std::uint64_t& number);
std::string IdKey(std::uint64_t number);

// The columns of the export (see above). False with `error` when the layout
// asked for is not there.
bool ExportColumns(int fp, const ExportOptions& options, std::vector<ExportColumn>& columns,
                   std::string& error);

// Writes the table. False with `error` when the output cannot be written
// (the SQLite database cannot be made, the stream fails).
bool ExportDatabase(int fp, const ExportOptions& options, const ExportTarget& target, ExportReport& report,
                    std::string& error);

// What the report has to say on stderr, a sentence a line (none when every
// record and value went out as it was).
std::vector<std::string> ExportNotes(const ExportReport& report);
