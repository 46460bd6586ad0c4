// qbxtool's session: the line of each kind of failure, which file it names,
// the system's error it carries, and that only the report that ends a
// command is printed.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/errors.h"
#include "common/fault_files.h"
#include "common/tempdir.h"
#include "session.h"
#include "storage/block_file.h"

namespace {

// Each test runs against process-wide state: the error state, the open block files, the session's
// command and file names, and the reporter. Setting up and tearing down around each test keeps a
// name or system error left by one test out of the next one's lines.
class ToolSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetErrors();
    ResetBlockFiles();
    // The command name given here is the "dump" in each expected "qbxtool dump: " prefix.
    BeginToolSession("dump", kMinCacheBuffers);
  }
  void TearDown() override {
    SetReporter(Reporter{});
    ResetBlockFiles();
    ResetErrors();
  }
};

// Fields not passed keep their defaults. An empty fileName leaves the choice of file to the
// session, and block 0 means no block is known, so the line ends at "damaged".
Failure Make(FailureKind kind, std::string fileName = {}, std::uint32_t block = 0) {
  Failure f;
  f.kind = kind;
  f.fileName = std::move(fileName);
  f.block = block;
  return f;
}

TEST_F(ToolSessionTest, LineOfEachKind) {
  // Stands in for the failures below that carry no name; one that has its own, such as "other
  // file.db", keeps it.
  NameToolFile("data/bad.db");
  Failure check = Make(FailureKind::FileCheck);
  check.location = ErrorLocation{0x0024, 0x0030};
  Failure internal = Make(FailureKind::Internal, "data/bad.db");
  internal.code = 1001;
  internal.location = ErrorLocation{0x0040, 0x01A2};
  Failure tooMany = Make(FailureKind::Fatal);
  // The line drops the key instruction and the full stop before it, since a command has no screen
  // waiting for a key.
  tooMany.text = "Too many files are open.  Press Esc.";
  Failure glyphs = Make(FailureKind::Fatal);
  // Byte 0x82 must come out as é in UTF-8, and the key glyphs go with the instruction they belong
  // to.
  glyphs.text = "Caf\x82 is closed.  To continue, press \x11\xC4\xC4\xD9.";
  Failure onlyKeys = Make(FailureKind::Fatal);
  // With nothing before the instruction, cutting it would leave no message, so only its full stop
  // goes.
  onlyKeys.text = "Press Esc.";
  const struct {
    Failure failure;
    std::string line;
  } cases[] = {
      {check, "qbxtool dump: data/bad.db: an operation on the file failed (error code 0024:0030)"},
      {tooMany, "qbxtool dump: data/bad.db: Too many files are open"},
      {glyphs, "qbxtool dump: data/bad.db: Café is closed"},
      {onlyKeys, "qbxtool dump: data/bad.db: Press Esc"},
      {internal, "qbxtool dump: data/bad.db: internal error 1001 (0040:01A2)"},
      {Make(FailureKind::NotEnoughMemory), "qbxtool dump: data/bad.db: not enough memory"},
      {Make(FailureKind::DamagedFile, "data/bad.db", 2), "qbxtool dump: data/bad.db: damaged at block 2"},
      {Make(FailureKind::DamagedFile, "data/bad.db", 0), "qbxtool dump: data/bad.db: damaged"},
      {Make(FailureKind::DamagedFile, "other file.db", 9), "qbxtool dump: other file.db: damaged at block 9"},
      {Make(FailureKind::NotCompressed, "data/bad.db"),
       "qbxtool dump: data/bad.db: No space left on device (packing the file freed no block)"},
  };
  for (const auto& c : cases) EXPECT_EQ(FailureLine(c.failure), c.line);
}

// A failed check after a request the system refused gives the system's text.
TEST_F(ToolSessionTest, AFailedCheckCarriesTheSystemsError) {
  qbx_test::ScratchDir dir("qbx-session-");
  const std::string path = (dir.path / "io.db").string();
  NameToolFile(path);
  BlockFile f;
  // The file is created before the fault is armed, so write 1 of the fault's count is the one
  // WriteBlock makes.
  ASSERT_TRUE(CreateBlockFile(f, path));
  {
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, 1, EIO);
    BlockData d{};
    EXPECT_FALSE(WriteBlock(f, 1, d));
  }
  // The fault has ended by now, yet the refused write's error must outlast this close to appear in
  // the line.
  CloseBlockFile(f);
  Failure check = Make(FailureKind::FileCheck, path);
  check.location = ErrorLocation{0x0024, 0x0030};
  EXPECT_EQ(FailureLine(check), "qbxtool dump: " + path + ": Input/output error (error code 0024:0030)");
}

TEST_F(ToolSessionTest, FileNamedLastIsTheOneWithoutAName) {
  // Before any file is named, the file part is left out altogether.
  EXPECT_EQ(FailureLine(Make(FailureKind::NotEnoughMemory)), "qbxtool dump: not enough memory");
  NameToolFile("in.db");
  NameToolFile("/tmp/out.rec");
  EXPECT_EQ(FailureLine(Make(FailureKind::NotEnoughMemory)), "qbxtool dump: /tmp/out.rec: not enough memory");
  EXPECT_EQ(FailureLine(Make(FailureKind::DamagedFile, "in.db", 3)), "qbxtool dump: in.db: damaged at block 3");
}

// A report caught by a recovery point is not the end of the command; the
// one that unwinds past every point is printed, once, and gives status 1.
TEST_F(ToolSessionTest, OnlyTheReportThatEndsTheCommandIsPrinted) {
  NameToolFile("bad.db");
  testing::internal::CaptureStderr();
  const int caught = RunReported([] {
    // The inner call gives false when a report cut it short, so 0 shows that the body went on
    // after the catch; 2 would mean no report was raised, and 1 that it escaped.
    const bool finished = WithRecoveryPoint([] { ReportDamagedFile("bad.db", 5); });
    return finished ? 2 : 0;
  });
  EXPECT_EQ(caught, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  testing::internal::CaptureStderr();
  const int ended = RunReported([] {
    WithRecoveryPoint([] { ReportDamagedFile("bad.db", 5); });
    // No recovery point encloses this check, so its report unwinds the whole body and the return
    // of 0 is not reached.
    CheckFileResult(false, "bad.db");
    return 0;
  });
  EXPECT_EQ(ended, 1);
  const std::string err = testing::internal::GetCapturedStderr();
  // Only the start is compared, because the code depends on where the check was raised.
  EXPECT_EQ(err.rfind("qbxtool dump: bad.db: an operation on the file failed (error code ", 0), 0u) << err;
  // The first newline being the last character rules out a second line from the caught report.
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
}

}  // namespace
