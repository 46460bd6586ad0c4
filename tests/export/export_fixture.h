// Shared set-up of the export and stats tests: a scratch folder as the
// current directory with the engine on a small cache (common/engine_fixture.h),
// a builder of small databases whose every object the test chooses, and the
// sqlite3 client run on files of the scratch folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/engine_fixture.h"
#include "export/export.h"
#include "storage/file_pointers.h"
#include "storage/object_ids.h"
#include "storage/pointer_ops.h"

namespace export_test {

constexpr int kDb = 1;

inline std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// A field value or a group of repeated values of one record.
struct Value {
  std::uint64_t field;
  std::vector<std::string> values;  // more than one (or repeated): a group
  bool repeated = false;
};
struct Record {
  std::uint64_t id;
  std::vector<Value> values;
};
struct FieldSpec {
  std::uint64_t id;
  std::string name;  // code page 437
  std::uint8_t type;
};

// A database made by DbCreateNew holding exactly these fields and records
// (ids as given; ids of fields not listed make fields with no definition).
inline void MakeDatabase(const std::string& name, const std::vector<FieldSpec>& fields,
                         const std::vector<Record>& records) {
  ASSERT_TRUE(DbCreateNew(kDb, name));
  const int list = OpenGroup(kDb, B({1, 3, 1, 5, 0}));
  for (const FieldSpec& f : fields) {
    HbamPut(list, IdKey(f.id) + B({1, 1}), f.name);
    HbamPut(list, IdKey(f.id) + B({1, 2}), std::string(1, static_cast<char>(f.type)));
  }
  CloseFilePointer(list);
  for (const Record& r : records) {
    const int rec = CreateGroupAndOpen(kDb, B({1, 5}) + IdKey(r.id) + B({0}));
    for (const Value& v : r.values) {
      if (!v.repeated) {
        HbamPut(rec, IdKey(v.field), v.values.at(0));
        continue;
      }
      HbamPutKey(rec, IdKey(v.field) + B({0}));
      for (std::size_t k = 0; k < v.values.size(); ++k)
        HbamPut(rec, IdKey(v.field) + B({2, 0, static_cast<int>(k + 1)}), v.values[k]);
    }
    CloseFilePointer(rec);
  }
  ReleaseFilePointer(kDb);
}

class ExportTest : public qbx_test::ScratchEngineTest {
 protected:
  ExportTest() : ScratchEngineTest("qbx-export-") {}

  // The export of `db` into the stream file `out` or the SQLite file.
  ExportReport Export(const std::string& db, const ExportOptions& options, const std::string& out) {
    ExportReport report;
    std::string error;
    EXPECT_TRUE(DbOpen(kDb, db));
    ExportTarget target;
    std::FILE* f = nullptr;
    if (options.format == ExportFormat::kSqlite) {
      target.sqlitePath = Path(out);
    } else {
      f = std::fopen(Path(out).c_str(), "wb");
      EXPECT_NE(f, nullptr);
      target.stream = f;
    }
    EXPECT_TRUE(ExportDatabase(kDb, options, target, report, error)) << error;
    if (f != nullptr) {
      EXPECT_EQ(std::fclose(f), 0);
    }
    ReleaseFilePointer(kDb);
    return report;
  }

  // What the sqlite3 client prints for `sql` on `db` (run in the scratch
  // folder; -bail, list output: cells joined with |, NULL as nothing).
  static std::string Sqlite(const std::string& db, const std::string& sql, const std::string& setup = "") {
    std::string cmd = "sqlite3 -bail -list " + setup + " '" + db + "' \"" + sql + "\" 2>&1";
    std::FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return "popen failed";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (status != 0) out += "[exit " + std::to_string(status) + "]";
    return out;
  }
};

}  // namespace export_test
