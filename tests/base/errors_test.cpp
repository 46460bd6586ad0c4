// Failures, their reporter, error locations, recovery points and the logic of
// the device-error prompt, without a screen: a recording reporter stands in
// for whatever the program installs above.
#include "base/errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

struct Recorded {
  std::vector<Failure> failures;
  ReportAnswer answer = ReportAnswer::Abandon;
  std::vector<int> deviceCodes;
  DeviceAnswer deviceAnswer = DeviceAnswer::Retry;
  int flushes = 0;
};
Recorded rec;

ReportAnswer Record(const Failure& f) {
  rec.failures.push_back(f);
  return rec.answer;
}
DeviceAnswer RecordDevice(int code, bool) {
  rec.deviceCodes.push_back(code);
  return rec.deviceAnswer;
}
void CountFlush() { ++rec.flushes; }

class FailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = Recorded{};
    ResetErrors();
    SetReporter(Reporter{&Record, &RecordDevice});
    SetErrorFlushHook(&CountFlush);
  }
  void TearDown() override {
    SetReporter(Reporter{});
    SetErrorFlushHook(nullptr);
    ResetErrors();
  }
};

TEST(ErrorLocationTest, TextAndModuleNumbers) {
  EXPECT_EQ(LocationText({0x0051, 0x00AB}), "0051:00AB");
  EXPECT_EQ(LocationText({0xFFFF, 0x0000}), "FFFF:0000");
  // The program's own files have fixed numbers whatever the directory.
  EXPECT_EQ(ModuleNumber("/a/src/shell/qbxutils.cpp"), ModuleNumber("qbxutils.cpp"));
  EXPECT_NE(ModuleNumber("file_pointers.cpp"), ModuleNumber("block_cache.cpp"));
  // Any other file: a stable number outside the table's range.
  std::uint16_t other = ModuleNumber("/x/tests/shell/some_test.cpp");
  EXPECT_EQ(other, ModuleNumber("/elsewhere/some_test.cpp"));
  EXPECT_GE(other, kHashedModuleBase);
  EXPECT_NE(other, ModuleNumber("other_test.cpp"));
}

// The table names exactly the full-screen program's source files, each with
// a number of its own, so every call site of the program has a fixed
// location (qbxtool's own files get their hashed numbers).
TEST(ErrorLocationTest, TableMatchesTheSourceFiles) {
  namespace fs = std::filesystem;
  std::set<std::string> sources;
  for (const auto& e : fs::recursive_directory_iterator(fs::path(QBX_SOURCE_DIR) / "src"))
    if (e.path().extension() == ".cpp") {
      EXPECT_TRUE(sources.insert(e.path().filename().string()).second) << "two files named " << e.path().filename();
    }
  std::set<std::string> named;
  std::set<std::uint16_t> numbers;
  for (const ModuleNumberEntry& m : ModuleNumberTable()) {
    EXPECT_TRUE(named.insert(std::string(m.name)).second) << m.name;
    EXPECT_TRUE(numbers.insert(m.number).second) << m.name;
    EXPECT_LT(m.number, kHashedModuleBase) << m.name;
  }
  EXPECT_EQ(named, sources);
}

TEST(ErrorLocationTest, OutermostMarkWins) {
  ResetErrors();
  auto outerSite = std::source_location::current();
  {
    ErrorMark outer(outerSite);
    {
      ErrorMark inner(std::source_location::current());
      EXPECT_EQ(CurrentErrorLocation().offset, outerSite.line());
    }
    EXPECT_TRUE(HasErrorLocation());
    EXPECT_EQ(CurrentErrorLocation().module, LocationOf(outerSite).module);
  }
  EXPECT_FALSE(HasErrorLocation());
  // A stale location left behind is cleared by the first activation that
  // finds it recorded at its own level or deeper.
  {
    ErrorMark first(std::source_location::current());
    ClearAllErrorLocations();
    { ErrorMark nested(std::source_location::current()); }
    EXPECT_FALSE(HasErrorLocation());
  }
}

// With no reporter nothing is shown and every report ends the operation at
// once; what was raised stays readable.
TEST(DefaultReporterTest, EveryReportUnwindsAndIsRemembered) {
  SetReporter(Reporter{});
  ResetErrors();
  EXPECT_THROW(CheckFileResult(false, "a.db"), ProgramEnd);
  EXPECT_EQ(LastFailure().kind, FailureKind::FileCheck);
  EXPECT_EQ(LastFailure().fileName, "a.db");
  EXPECT_THROW(ReportDamagedFile("b.db", 17), ProgramEnd);
  EXPECT_EQ(LastFailure().kind, FailureKind::DamagedFile);
  EXPECT_EQ(LastFailure().block, 17u);
  EXPECT_EQ(LastFailure().text, "Warning: The file is damaged.        Press F1 for Help, or Esc to cancel.");
  // Inside a recovery point the unwind stops there.
  EXPECT_FALSE(WithRecoveryPoint([] { InternalError(kNotEnoughMemory); }));
  EXPECT_EQ(LastFailure().kind, FailureKind::NotEnoughMemory);
  EXPECT_EQ(RecoveryDepth(), 0);
  // And a device error simply fails the request.
  EXPECT_EQ(CriticalErrorPrompt(2), CriticalResult::Fail);
  ResetErrors();
}

TEST_F(FailureTest, EachReportCarriesWhatItsReporterNeeds) {
  struct Case {
    const char* name;
    void (*raise)();
    FailureKind kind;
    const char* fileName;
    std::uint32_t block;
    const char* textStart;
    int hostError = 0;
  } cases[] = {
      {"check", [] { CheckFileResult(false, "x.db"); }, FailureKind::FileCheck, "x.db", 0, "Error in file (Error code "},
      {"request", [] { CheckFileRequest(false, "w.db", 7, ENOSPC); }, FailureKind::FileCheck, "w.db", 7,
       "Error in file (Error code ", ENOSPC},
      {"fatal", [] { FatalMessage("Too many files are open.  Press Esc."); }, FailureKind::Fatal, "", 0,
       "Too many files are open."},
      {"internal", [] { InternalError(2151); }, FailureKind::Internal, "", 0, "Internal error ("},
      {"memory", [] { InternalError(kNotEnoughMemory); }, FailureKind::NotEnoughMemory, "", 0,
       "There is not enough memory in your system to run Quillbox. Press Esc."},
      {"damaged", [] { ReportDamagedFile("d.db", 32767); }, FailureKind::DamagedFile, "d.db", 32767,
       "Warning: The file is damaged."},
      {"not compressed", [] { ReportNotCompressed("n.db"); }, FailureKind::NotCompressed, "n.db", 0,
       "The file could not be compressed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rec.failures.clear();
    rec.flushes = 0;
    EXPECT_THROW(c.raise(), ProgramEnd);
    ASSERT_EQ(rec.failures.size(), 1u);
    const Failure& f = rec.failures[0];
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.fileName, c.fileName);
    EXPECT_EQ(f.block, c.block);
    EXPECT_EQ(f.text.rfind(c.textStart, 0), 0u) << f.text;
    EXPECT_EQ(f.hostError, c.hostError);
    EXPECT_EQ(rec.flushes, 1);  // every report writes the changed blocks first
  }
}

// The flush before a report knows it is one (a write that fails there must
// not report again), and a flush that is itself abandoned (a device error
// answered with Esc) leaves the failure raised as the last one.
TEST_F(FailureTest, TheFlushBeforeAReportNeitherRecursesNorHidesIt) {
  SetErrorFlushHook(+[] {
    ++rec.flushes;
    EXPECT_TRUE(FlushingForReport());
    FatalMessage("from inside the flush");  // shown, but flushes nothing more
  });
  EXPECT_FALSE(FlushingForReport());
  EXPECT_THROW(FatalMessage("the first"), ProgramEnd);
  EXPECT_EQ(rec.flushes, 1);
  EXPECT_FALSE(FlushingForReport());
  SetErrorFlushHook(+[] {
    ++rec.flushes;
    Unwind();
  });
  rec.failures.clear();
  EXPECT_THROW(CheckFileRequest(false, "w.db", 3, EIO), ProgramEnd);
  EXPECT_TRUE(rec.failures.empty());
  EXPECT_EQ(LastFailure().fileName, "w.db");
  EXPECT_EQ(LastFailure().hostError, EIO);
  EXPECT_FALSE(FlushingForReport());
}

TEST_F(FailureTest, OnlyAFailedCheckMayBePassedOver) {
  rec.answer = ReportAnswer::Continue;
  const auto site = std::source_location::current();
  CheckFileResult(false, site);  // returns
  ASSERT_EQ(rec.failures.size(), 1u);
  EXPECT_EQ(rec.failures[0].location, LocationOf(site));
  EXPECT_NE(rec.failures[0].text.find(LocationText(LocationOf(site))), std::string::npos);
  EXPECT_FALSE(HasErrorLocation());
  EXPECT_THROW(FatalMessage("no way on"), ProgramEnd);
  EXPECT_THROW(ReportDamagedFile("d.db", 2), ProgramEnd);
  EXPECT_EQ(rec.failures.size(), 3u);
}

TEST_F(FailureTest, DeviceAnswers) {
  // Retry and Abandon, outside cancellable mode.
  rec.deviceAnswer = DeviceAnswer::Retry;
  EXPECT_EQ(CriticalErrorPrompt(4), CriticalResult::Retry);
  rec.deviceAnswer = DeviceAnswer::Abandon;
  EXPECT_FALSE(WithRecoveryPoint([] { CriticalErrorPrompt(4); }));
  EXPECT_FALSE(InCriticalErrorPrompt());
  // A cancel outside cancellable mode is no way out: the request is abandoned.
  rec.deviceAnswer = DeviceAnswer::Cancel;
  EXPECT_FALSE(WithRecoveryPoint([] { CriticalErrorPrompt(4); }));
  EXPECT_FALSE(DeviceErrorCancelled());

  // Cancellable: the cancel fails the request, and the same request's next
  // device error fails without asking; the next request asks again.
  rec.deviceCodes.clear();
  DeviceErrorScope mode = DeviceErrorScope::Cancellable();
  {
    DeviceErrorScope request = DeviceErrorScope::Request();
    EXPECT_EQ(CriticalErrorPrompt(2), CriticalResult::Fail);
    EXPECT_TRUE(DeviceErrorCancelled());
    EXPECT_EQ(CriticalErrorPrompt(11), CriticalResult::Fail);
  }
  EXPECT_FALSE(DeviceErrorCancelled());
  {
    DeviceErrorScope request = DeviceErrorScope::Request();
    EXPECT_EQ(CriticalErrorPrompt(0), CriticalResult::Fail);
  }
  EXPECT_EQ(rec.deviceCodes, (std::vector<int>{2, 0}));
}

TEST(DeviceErrorScopeTest, PutsBothSettingsBack) {
  ResetErrors();
  {
    DeviceErrorScope outer(true, true);
    EXPECT_TRUE(DeviceErrorsCancellable());
    {
      DeviceErrorScope request = DeviceErrorScope::Request();
      EXPECT_TRUE(DeviceErrorsCancellable());
      EXPECT_FALSE(DeviceErrorCancelled());
    }
    EXPECT_TRUE(DeviceErrorCancelled());
    // Also when an unwind passes.
    EXPECT_FALSE(WithRecoveryPoint([] {
      DeviceErrorScope inner(false, false);
      Unwind();
    }));
    EXPECT_TRUE(DeviceErrorsCancellable());
    EXPECT_TRUE(DeviceErrorCancelled());
  }
  EXPECT_FALSE(DeviceErrorsCancellable());
  EXPECT_FALSE(DeviceErrorCancelled());
}

TEST(DeviceErrorTextTest, SlotsAndSuffixes) {
  EXPECT_EQ(DeviceErrorText(2), "Drive is not ready.  Close its door.    ");
  EXPECT_EQ(DeviceErrorText(13), std::string(40, ' '));
  EXPECT_EQ(DeviceErrorText(99), DeviceErrorText(12));
  EXPECT_EQ(DeviceErrorText(kCharacterDevice).substr(0, 30), "The printer is not responding.");
  EXPECT_EQ(DeviceErrorMessage(0, true), DeviceErrorText(0) + "Press \x11\xC4\xC4\xD9.  To cancel, press Esc.");
  EXPECT_EQ(DeviceErrorMessage(0, false), DeviceErrorText(0) + "To continue, press \x11\xC4\xC4\xD9.");
}

}  // namespace
