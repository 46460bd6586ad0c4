// qbxtool's session: the line of each kind of failure, which file it names,
// and that only the report that ends a command is printed.
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "session.h"

namespace {

class ToolSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetErrors();
    BeginToolSession(kMinCacheBuffers);
  }
  void TearDown() override {
    SetReporter(Reporter{});
    ResetErrors();
  }
};

Failure Make(FailureKind kind, std::string fileName = {}, std::uint32_t block = 0) {
  Failure f;
  f.kind = kind;
  f.fileName = std::move(fileName);
  f.block = block;
  return f;
}

TEST_F(ToolSessionTest, LineOfEachKind) {
  NameToolFile("BAD.DB", "data/bad.db");
  Failure check = Make(FailureKind::FileCheck);
  check.location = ErrorLocation{0x0024, 0x0030};
  Failure internal = Make(FailureKind::Internal, "BAD.DB");
  internal.code = 1001;
  internal.location = ErrorLocation{0x0040, 0x01A2};
  Failure tooMany = Make(FailureKind::Fatal);
  tooMany.text = "Too many files are open.  Press Esc.";
  Failure glyphs = Make(FailureKind::Fatal);
  glyphs.text = "Caf\x82 is closed.  To continue, press \x11\xC4\xC4\xD9.";
  Failure onlyKeys = Make(FailureKind::Fatal);
  onlyKeys.text = "Press Esc.";
  const struct {
    Failure failure;
    std::string line;
  } cases[] = {
      {check, "qbxtool: data/bad.db: an operation on the file failed (error code 0024:0030)"},
      {tooMany, "qbxtool: data/bad.db: Too many files are open"},
      {glyphs, "qbxtool: data/bad.db: Café is closed"},
      {onlyKeys, "qbxtool: data/bad.db: Press Esc"},
      {internal, "qbxtool: data/bad.db: internal error 1001 (0040:01A2)"},
      {Make(FailureKind::NotEnoughMemory), "qbxtool: data/bad.db: not enough memory"},
      {Make(FailureKind::DamagedFile, "BAD.DB", 2), "qbxtool: data/bad.db: the file is damaged (block 2)"},
      {Make(FailureKind::DamagedFile, "BAD.DB", 0), "qbxtool: data/bad.db: the file is damaged"},
      {Make(FailureKind::DamagedFile, "OTHER.DB", 9), "qbxtool: OTHER.DB: the file is damaged (block 9)"},
      {Make(FailureKind::NotCompressed, "BAD.DB"),
       "qbxtool: data/bad.db: the disk is full and compressing the file freed no block"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureLine(c.failure), c.line);
}

TEST_F(ToolSessionTest, FileNamedLastIsTheOneWithoutAName) {
  EXPECT_EQ(FailureLine(Make(FailureKind::NotEnoughMemory)), "qbxtool: not enough memory");
  NameToolFile("IN.DB", "in.db");
  NameToolFile("OUT.REC", "/tmp/out.rec");
  EXPECT_EQ(FailureLine(Make(FailureKind::NotEnoughMemory)), "qbxtool: /tmp/out.rec: not enough memory");
  EXPECT_EQ(FailureLine(Make(FailureKind::DamagedFile, "IN.DB", 3)), "qbxtool: in.db: the file is damaged (block 3)");
}

// A report caught by a recovery point is not the end of the command; the
// one that unwinds past every point is printed, once, and gives status 1.
TEST_F(ToolSessionTest, OnlyTheReportThatEndsTheCommandIsPrinted) {
  NameToolFile("BAD.DB", "bad.db");
  testing::internal::CaptureStderr();
  const int caught = RunReported([] {
    const bool finished = WithRecoveryPoint([] { ReportDamagedFile("BAD.DB", 5); });
    return finished ? 2 : 0;
  });
  EXPECT_EQ(caught, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  const int ended = RunReported([] {
    WithRecoveryPoint([] { ReportDamagedFile("BAD.DB", 5); });
    CheckFileResult(false, "BAD.DB");
    return 0;
  });
  EXPECT_EQ(ended, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("qbxtool: bad.db: an operation on the file failed (error code ", 0), 0u) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

}  // namespace
