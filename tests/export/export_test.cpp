// Export: the records of a database as CSV, JSON and SQLite, checked cell
// by cell through the sqlite3 client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "export/export.h"
#include "export/typed_values.h"
#include "export/export_fixture.h"
#include "recover/field_keys.h"
#include "storage/sample.h"

namespace export_test {
namespace {

constexpr std::uint8_t kText = 1, kNumber = 2, kDate = 3, kTime = 9;

ExportOptions As(ExportFormat f, bool typed = false) {
  ExportOptions o;
  o.format = f;
  o.typed = typed;
  return o;
}

TEST_F(ExportTest, SampleInAllThreeFormatsHoldsTheSameCells) {
  constexpr int kRecords = 120;
  ASSERT_TRUE(MakeSampleDatabase("s.db", kRecords));
  EXPECT_EQ(Export("s.db", As(ExportFormat::kCsv), "s.csv").records, kRecords);
  EXPECT_EQ(Export("s.db", As(ExportFormat::kJson), "s.json").records, kRecords);
  EXPECT_EQ(Export("s.db", As(ExportFormat::kSqlite), "s.sqlite").records, kRecords);

  const std::string csv = ReadFile("s.csv");
  EXPECT_EQ(csv.substr(0, csv.find("\r\n")), "_id,Name,Amount,Date,Time,City,Notes");
  EXPECT_EQ(Sqlite("s.sqlite", "SELECT count(*), min(_id), max(_id) FROM records"), "120|1|120\n");
  EXPECT_EQ(Sqlite("s.sqlite", "SELECT id, name, type, \\\"column\\\" FROM fields"),
            "1|Name|1|Name\n2|Amount|2|Amount\n3|Date|3|Date\n4|Time|9|Time\n5|City|1|City\n6|Notes|6|Notes\n");

  // The CSV read back by sqlite3 itself: the same cells as the SQLite export.
  const std::string all = "SELECT _id, Name, Amount, Date, Time, City, Notes FROM ";
  const std::string fromSqlite = Sqlite("s.sqlite", all + "records ORDER BY _id");
  const std::string fromCsv = Sqlite(":memory:", all + "t ORDER BY CAST(_id AS INTEGER)", "-cmd '.import --csv s.csv t'");
  EXPECT_EQ(fromCsv, fromSqlite);
  EXPECT_EQ(std::count(fromSqlite.begin(), fromSqlite.end(), '\n') >= kRecords, true);

  // The JSON: one object a record, every member equal to the SQLite cell; a
  // repeated value an array whose members joined with a line feed are it.
  const std::string json = "json_each(readfile('s.json')) j JOIN records r ON j.value->>'_id' = r._id";
  EXPECT_EQ(Sqlite("s.sqlite", "SELECT count(*) FROM " + json), "120\n");
  EXPECT_EQ(Sqlite("s.sqlite", "SELECT count(*) FROM " + json +
                                   " WHERE j.value->>'Name' IS NOT r.Name OR j.value->>'Amount' IS NOT r.Amount"
                                   " OR j.value->>'Date' IS NOT r.Date OR j.value->>'City' IS NOT r.City"),
            "0\n");
  const std::string notes =
      "(CASE json_type(j.value->'Notes') WHEN 'array' THEN (SELECT group_concat(value, char(10)) FROM "
      "json_each(j.value->'Notes')) ELSE j.value->>'Notes' END)";
  EXPECT_EQ(Sqlite("s.sqlite", "SELECT count(*) FROM " + json + " WHERE " + notes + " IS NOT r.Notes"), "0\n");
  // The sample holds repeated values, code page 437 letters and records
  // without a date; each arrived.
  EXPECT_NE(Sqlite("s.sqlite", "SELECT count(*) FROM " + json + " WHERE json_type(j.value->'Notes') = 'array'"), "0\n");
  EXPECT_NE(Sqlite("s.sqlite", "SELECT count(*) FROM records WHERE City IN ('Zürich', 'Montréal', 'Crète')"), "0\n");
  EXPECT_NE(Sqlite("s.sqlite", "SELECT count(*) FROM records WHERE Date IS NULL"), "0\n");
}

// Every shape of cell in one small file, and the exact bytes of the CSV and
// the JSON: quoting, CR LF, repeated values, code page 437 (e acute 0x82,
// u diaeresis 0x81, n tilde 0xA4), a field with no definition (id 9), a
// record without some fields, a name that repeats another, ids above 127.
class SmallFile : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    MakeDatabase("small.db", {{1, "Name", kText}, {2, "Amount", kNumber}, {3, "name", kText}, {200, "Tags", kText}},
                 {{1, {{1, {"Jos\x82"}}, {2, {"12.50"}}, {200, {"a", "b,c"}, true}}},
                  {2, {{1, {"M\x81ller \"Max\""}}, {9, {"lost"}}}},
                  {300, {{3, {"Pe\xA4" "a"}}, {200, {"solo"}, true}}}});
  }
};

TEST_F(SmallFile, CsvBytes) {
  Export("small.db", As(ExportFormat::kCsv), "o.csv");
  EXPECT_EQ(ReadFile("o.csv"),
            "_id,Name,Amount,name #3,field 9,Tags\r\n"
            "1,José,12.50,,,\"a\nb,c\"\r\n"
            "2,\"Müller \"\"Max\"\"\",,,lost,\r\n"
            "300,,,Peña,,solo\r\n");
}

TEST_F(SmallFile, JsonBytesTyped) {
  const ExportReport r = Export("small.db", As(ExportFormat::kJson, true), "o.json");
  EXPECT_EQ(ReadFile("o.json"),
            "[\n"
            "{\"_id\":1,\"Name\":\"José\",\"Amount\":12.5,\"name #3\":null,\"field 9\":null,\"Tags\":[\"a\",\"b,c\"]},\n"
            "{\"_id\":2,\"Name\":\"Müller \\\"Max\\\"\",\"Amount\":null,\"name #3\":null,\"field 9\":\"lost\",\"Tags\":null},\n"
            "{\"_id\":300,\"Name\":null,\"Amount\":null,\"name #3\":\"Peña\",\"field 9\":null,\"Tags\":[\"solo\"]}\n"
            "]\n");
  EXPECT_EQ(r.records, 3u);
  EXPECT_EQ(r.untyped, 0u);
}

TEST_F(SmallFile, SqliteTablesAndUndefinedField) {
  Export("small.db", As(ExportFormat::kSqlite, true), "o.sqlite");
  EXPECT_EQ(Sqlite("o.sqlite", "SELECT id, quote(name), quote(type), \\\"column\\\" FROM fields"),
            "1|'Name'|1|Name\n2|'Amount'|2|Amount\n3|'name'|1|name #3\n9|NULL|NULL|field 9\n200|'Tags'|1|Tags\n");
  EXPECT_EQ(Sqlite("o.sqlite", "SELECT _id, typeof(Amount), Amount, hex(Tags) FROM records"),
            "1|real|12.5|610A622C63\n2|null||\n300|null||736F6C6F\n");
}

TEST_F(SmallFile, LayoutChoosesAndOrdersColumns) {
  // A layout 2 whose elements name fields 200 and 1, one element without a
  // field and one that names a link (both left out).
  ASSERT_TRUE(DbOpen(kDb, "small.db"));
  auto element = [](std::uint8_t kind, std::uint64_t field) {
    std::string v(10, '\0');
    v[2] = static_cast<char>(kind);
    v += IdKey(field);
    return v;
  };
  const std::string layout = B({1, 4, 1, 5}) + IdKey(2) + B({1, 5});
  HbamPut(kDb, layout + B({1, 1}), element(1, 200));
  HbamPut(kDb, layout + B({1, 2}), element(0, 2));
  HbamPut(kDb, layout + B({1, 3}), element(1, 1));
  HbamPut(kDb, layout + B({1, 4}), element(1, 3) + std::string(11, '\x01'));
  ReleaseFilePointer(kDb);
  ExportOptions o = As(ExportFormat::kCsv);
  o.layout = 2;
  Export("small.db", o, "l.csv");
  EXPECT_EQ(ReadFile("l.csv"), "_id,Tags,Name\r\n1,\"a\nb,c\",José\r\n2,,\"Müller \"\"Max\"\"\"\r\n300,solo,\r\n");

  o.layout = 7;
  ASSERT_TRUE(DbOpen(kDb, "small.db"));
  std::vector<ExportColumn> columns;
  std::string error;
  EXPECT_FALSE(ExportColumns(kDb, o, columns, error));
  EXPECT_EQ(error, "there is no layout 7");
  ReleaseFilePointer(kDb);
}

TEST_F(ExportTest, EntriesThatAreNoRecordAreSkippedAndCounted) {
  MakeDatabase("odd.db", {{1, "Name", kText}}, {{1, {{1, {"one"}}}}, {2, {{1, {"two"}}}}});
  ASSERT_TRUE(DbOpen(kDb, "odd.db"));
  HbamPut(kDb, B({1, 5, 1, 0x90}), "plain");            // a malformed id in the record list
  HbamPut(kDb, B({1, 5}) + IdKey(3), "not a group");     // a record that is no group
  HbamPut(kDb, B({1, 5}) + IdKey(2) + B({2, 1, 0x90}), "x");  // a malformed field key in a record
  ReleaseFilePointer(kDb);
  const ExportReport r = Export("odd.db", As(ExportFormat::kCsv), "o.csv");
  EXPECT_EQ(ReadFile("o.csv"), "_id,Name\r\n1,one\r\n2,two\r\n");
  EXPECT_EQ(r.skippedRecords, 2u);
  EXPECT_EQ(r.skippedValues, 1u);
  EXPECT_EQ(ExportNotes(r).size(), 2u);
}

// The typed form of values of the scanner's own table: what it is, and, for
// every typed one, that scanning it again gives the key of the original.
TEST(TypedValues, ScannerTable) {
  struct Case {
    std::uint8_t type;
    const char* value;
    const char* typed;  // nullptr: stays text
  };
  const Case cases[] = {
      {kNumber, "0", "0"},           {kNumber, "5", "5"},
      {kNumber, "0.5", "0.5"},       {kNumber, "0.05", "0.05"},
      {kNumber, "-5", "-5"},         {kNumber, "-0.5", "-0.5"},
      {kNumber, "$1,250.50", "1250.5"}, {kNumber, "100", "100"},
      {kNumber, "1.200", "1.2"},     {kNumber, ">=5", "5"},
      {kNumber, "-250", "-250"},     {kNumber, "007", "7"},
      {kNumber, "10...20", nullptr}, {kNumber, "abc", nullptr},
      {kNumber, "", nullptr},        {kDate, "1/2/05", "1905-01-02"},
      {kDate, "2/29/2000", "2000-02-29"}, {kDate, "12/25/90", "1990-12-25"},
      {kDate, "2/29/1900", nullptr}, {kDate, "1/2/1990 ab", nullptr},
      {kDate, "13/1/1990", nullptr}, {kTime, "9:30 am", "09:30"},
      {kTime, "9:30 a.m.", "09:30"}, {kTime, "21:30", "21:30"},
      {kTime, "9:30:15 pm", "21:30:15"}, {kTime, "12:00 am", "00:00"},
      {kTime, "0:15", "00:15"},      {kTime, "9:30", nullptr},
      {kTime, "noon", nullptr},      {kText, "12", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " of type " + std::to_string(c.type));
    TypedValue v;
    const bool typed = TypeFieldValue(c.type, c.value, v);
    ASSERT_EQ(typed, c.typed != nullptr);
    if (!typed) continue;
    EXPECT_EQ(v.text, c.typed);
    // A date or time in the ISO form is no longer in the scanner's input
    // form; numbers are.
    if (c.type == kNumber) {
      EXPECT_EQ(ValueKeys(c.type, v.text), ValueKeys(c.type, c.value));
    }
  }
  // A number with more integer digits than the key counts stays text.
  TypedValue v;
  EXPECT_FALSE(TypeFieldValue(kNumber, std::string(99, '1'), v));
  EXPECT_TRUE(TypeFieldValue(kNumber, std::string(98, '1'), v));
  EXPECT_EQ(v.text, std::string(98, '1'));
}

TEST_F(ExportTest, TypedExportCountsWhatStaysText) {
  MakeDatabase("t.db", {{1, "N", kNumber}, {2, "D", kDate}, {3, "T", kTime}},
               {{1, {{1, {"$3.50"}}, {2, {"7/4/1976"}}, {3, {"9:05 pm"}}}},
                {2, {{1, {"n/a"}}, {2, {"someday"}}, {3, {"later"}}}},
                {3, {{1, {"12", "-4"}, true}}}});
  const ExportReport r = Export("t.db", As(ExportFormat::kSqlite, true), "t.sqlite");
  EXPECT_EQ(r.untyped, 3u);
  EXPECT_EQ(Sqlite("t.sqlite", "SELECT _id, quote(N), quote(D), quote(T) FROM records"),
            "1|3.5|'1976-07-04'|'21:05'\n2|'n/a'|'someday'|'later'\n3|'12\n-4'|NULL|NULL\n");
}

TEST(ExportIds, KeyAndNumberBothWays) {
  for (std::uint64_t n : {0ull, 1ull, 127ull, 128ull, 16383ull, 16384ull, 2097151ull, 2097152ull, 1ull << 40}) {
    std::uint64_t back = 0;
    EXPECT_TRUE(IdNumber(IdKey(n), back)) << n;
    EXPECT_EQ(back, n);
  }
  EXPECT_EQ(IdKey(128), B({2, 0x80, 0x80}));
  EXPECT_EQ(IdKey(16384), B({3, 0xC0, 0x40, 0x00}));
  std::uint64_t n = 0;
  EXPECT_FALSE(IdNumber(B({1, 0x80}), n));        // a two-byte lead in one byte
  EXPECT_FALSE(IdNumber(B({2, 0x05, 0x00}), n));  // a one-byte lead in two
  EXPECT_FALSE(IdNumber(B({2, 0x80}), n));        // cut short
}

}  // namespace
}  // namespace export_test
