// The dump and the checker against the files of an independent writer, and
// the checker against a table of damaged files.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "engine_fixture.h"
#include "storage/dump.h"
#include "storage/verify.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class VerifyTest : public EngineTest {
 protected:
  // Copies a fixture database into the test directory.
  void CopyFixture(const std::string& name) { WriteFile(name, Slurp(std::string(QBX_TESTDATA_DIR) + "/" + name)); }
};

TEST_F(VerifyTest, FixturesDumpAsTheirJsonlAndPassTheChecks) {
  for (const char* base : {"empty", "nested", "deep", "objects"}) {
    SCOPED_TRACE(base);
    const std::string db = std::string(base) + ".db";
    CopyFixture(db);
    ASSERT_TRUE(DbOpen(1, db));
    std::string out;
    DumpDatabase(FileOf(1), DumpFormat::kJsonl, out);
    EXPECT_TRUE(out == Slurp(std::string(QBX_TESTDATA_DIR) + "/" + base + ".jsonl"));
    ReleaseFilePointer(1);
    VerifyResult r = VerifyDatabase(db);
    for (const std::string& p : r.problems) ADD_FAILURE() << p;
  }
}

}  // namespace
