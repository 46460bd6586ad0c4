// Verify against the reference check (every leaf entry searched from the
// root, verify_reference.cpp): the whole result must be the same on every
// file: the fixtures, the fuzz corpora and regression cases, sample files of
// several sizes, and seeded damage of samples (single bit flips and zeroed
// blocks; those that leave the structure sound are searched entry by entry).
// QBX_VERIFY_COMPARE_RUNS sets the number of damaged files per sample
// (default 150).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "storage/btree.h"
#include "storage/pointer_ops.h"
#include "storage/sample.h"
#include "storage/verify.h"
#include "storage/verify_results.h"
#include "storage/verify_reference.h"

namespace {

class VerifyCompareTest : public EngineTest {
 protected:
  // Both checks on one file image; counts the files whose searches ran
  // (sound structure) and those where the searches found a problem.
  void Compare(const std::string& image, const std::string& what) {
    WriteFile("f.db", image);
    const VerifyResult fast = VerifyDatabase("f.db");
    const VerifyResult reference = ReferenceVerifyDatabase("f.db");
    ++compared_;
    if (fast.ok()) ++sound_;
    if (!Same(fast, reference)) {
      ADD_FAILURE() << what << ": the results differ\nverify:\n" << Describe(fast) << "reference:\n" << Describe(reference);
    }
    for (const std::string& p : reference.problems)
      if (p.find("search from the root") != std::string::npos) {
        ++searchProblems_;
        break;
      }
  }
  int compared_ = 0, sound_ = 0, searchProblems_ = 0;
};

TEST_F(VerifyCompareTest, FixturesAndFuzzFilesGiveTheSameResult) {
  namespace fs = std::filesystem;
  const fs::path source(QBX_SOURCE_DIR);
  std::vector<fs::path> files;
  for (const fs::path& dir : {source / "tests" / "data"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".db") files.push_back(e.path());
  for (const char* top : {"fuzz/corpus", "fuzz/regression"})
    for (const auto& sub : fs::directory_iterator(source / top))
      if (sub.is_directory())
        for (const auto& e : fs::directory_iterator(sub.path()))
          if (e.is_regular_file()) files.push_back(e.path());
  for (const fs::path& f : files) Compare(qbx_test::ReadFileBytes(f), f.string());
  std::printf("compared %d files (%d sound, %d with entries no search finds)\n", compared_, sound_, searchProblems_);
  EXPECT_GT(compared_, 100);
}

TEST_F(VerifyCompareTest, SamplesAndTheirDamageGiveTheSameResult) {
  const char* runsText = std::getenv("QBX_VERIFY_COMPARE_RUNS");
  const int runs = runsText != nullptr ? std::atoi(runsText) : 150;
  std::mt19937 random(20261223);
  for (std::uint32_t records : {0u, 1u, 40u, 300u, 1500u}) {
    SCOPED_TRACE(records);
    ResetHbsubs();
    const std::string name = "s" + std::to_string(records) + ".db";  // a short name, as DOS has them
    ASSERT_TRUE(MakeSampleDatabase(name, records));
    HbamFlush();
    const std::string base = ReadFile(name);
    Compare(base, name);
    const std::size_t blocks = base.size() / kBlockSize;
    ASSERT_GE(blocks, 2u) << base.size();
    for (int run = 0; run < runs; ++run) {
      std::string image = base;
      std::string what = name + " run " + std::to_string(run);
      if (run % 4 == 3) {
        // A whole block zeroed (block 1 and 2 too, now and then).
        const std::size_t n = random() % blocks;
        image.replace(n * kBlockSize, kBlockSize, kBlockSize, '\0');
        what += ": block " + std::to_string(n + 1) + " zeroed";
      } else {
        const std::size_t bit = random() % (image.size() * 8);
        image[bit / 8] = static_cast<char>(image[bit / 8] ^ (1 << (bit % 8)));
        what += ": bit " + std::to_string(bit) + " flipped";
      }
      Compare(image, what);
    }
  }
  std::printf("compared %d files (%d sound, %d with entries no search finds)\n", compared_, sound_, searchProblems_);
  // The searches run only on files whose structure is sound: many must be.
  EXPECT_GT(sound_, runs / 4);
}

}  // namespace
