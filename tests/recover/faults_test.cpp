// Recover under failing and dying disks: for every k, the k-th write failing
// once, the disk full from the k-th write on or only at it, the k-th fsync
// failing, and everything stopping after the k-th host call (as a SIGKILL
// there would). After each: no crash, the damaged file unchanged, the
// output's name holding either the file that was there before or a sound
// database, no temporary file left behind, and no injected failure reported
// as a complete run. Also: the format's block limit, input blocks past it,
// and the list of abandoned leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fault_files.h"
#include "recover_fixture.h"
#include "storage/block_cache.h"
#include "storage/sample.h"
#include "storage/tree_builder.h"
#include "storage/verify.h"

namespace recover_test {
namespace {

using qbx_test::FaultFiles;
using qbx_test::HostCall;

constexpr const char* kOldOutput = "an earlier file under the output's name";

class RecoverFaultTest : public RecoverTest {
 protected:
  // The smallest cache: blocks are written back during the scan too.
  void Fresh() {
    HbamInit(kMinCacheBuffers);
    ResetFilePointerIds();
    ResetRecover();
    ResetRepair();
  }

  // Temporary files of Recover left in the folder.
  int Leftovers() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".qbxrec-", 0) == 0) ++n;
    return n;
  }

  void RemoveLeftovers() const {
    for (const auto& e : std::filesystem::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".qbxrec-", 0) == 0) std::filesystem::remove(e.path());
  }

  // One run of "s.db" into "out.rec"; the outcome in words.
  // `seen` is told the layer's counts at the end.
  std::string RunOnce(const std::function<void(FaultFiles&)>& arm, bool& injected, RecoverReport& report,
                      const std::function<void(const FaultFiles&)>& seen = {}) {
    Fresh();
    std::string outcome;
    BlockFile damaged;
    EXPECT_TRUE(OpenBlockFile(damaged, "s.db"));
    {
      FaultFiles disk;
      arm(disk);
      RecoverOutput output;
      try {
        if (!CreateRecoverOutput("out.rec", output)) {
          outcome = "create refused";
        } else {
          report = RecoverFile(damaged, output);
          outcome = report.outcome == RecoverOutcome::Complete  ? "complete"
                    : report.outcome == RecoverOutcome::Partial ? "partial"
                    : report.outputKept                         ? "failed, output kept"
                                                                : "failed";
        }
      } catch (const ProgramEnd&) {
        outcome = LastFailure().kind == FailureKind::DamagedFile ? "ended by a report (damaged)" : "ended by a report";
      }
      injected = false;
      for (HostCall kind : {HostCall::Write, HostCall::Fsync}) injected = injected || disk.Failures(kind) > 0;
      if (seen) seen(disk);
    }
    CloseBlockFile(damaged);
    HbamInit(kSmallCache);  // nothing of the run stays open or cached
    return outcome;
  }
};

TEST_F(RecoverFaultTest, EveryFailurePointLeavesTheOutputSoundOrAsItWas) {
  ASSERT_TRUE(MakeSampleDatabase("s.db", 60));
  const std::string input = ReadFile("s.db");
  int writes = 0, fsyncs = 0, calls = 0;
  {
    bool injected = false;
    RecoverReport report;
    const auto count = [&](const FaultFiles& counting) {
      writes = counting.Calls(HostCall::Write);
      fsyncs = counting.Calls(HostCall::Fsync);
      calls = counting.AllCalls();
    };
    ASSERT_EQ(RunOnce([](FaultFiles&) {}, injected, report, count), "complete");
  }
  std::printf("a whole run: %d writes, %d fsyncs, %d host calls\n", writes, fsyncs, calls);
  std::fflush(stdout);
  ASSERT_TRUE(VerifyDatabase("out.rec").ok());
  const std::string whole = ReadFile("out.rec");

  struct Kind {
    const char* name;
    int last;
    std::function<void(FaultFiles&, int)> arm;
  };
  const Kind kinds[] = {
      {"write EIO once", writes, [](FaultFiles& d, int k) { d.Fail(HostCall::Write, k, EIO); }},
      {"disk full from k on", writes, [](FaultFiles& d, int k) { d.Fail(HostCall::Write, k, ENOSPC, qbx_test::kAllLater); }},
      {"disk full at k only", writes, [](FaultFiles& d, int k) { d.Fail(HostCall::Write, k, ENOSPC); }},
      {"fsync EIO once", fsyncs, [](FaultFiles& d, int k) { d.Fail(HostCall::Fsync, k, EIO); }},
      {"killed after call k", calls, [](FaultFiles& d, int k) { d.KillAfter(k); }},
  };
  for (const Kind& kind : kinds) {
    std::map<std::string, int> table;
    const bool killing = std::string(kind.name).rfind("killed", 0) == 0;
    for (int k = killing ? 0 : 1; k <= kind.last; ++k) {
      SCOPED_TRACE(std::string(kind.name) + ", k = " + std::to_string(k));
      WriteFile("out.rec", kOldOutput);
      bool injected = false;
      RecoverReport report;
      const std::string outcome = RunOnce([&](FaultFiles& d) { kind.arm(d, k); }, injected, report);
      ++table[outcome];
      EXPECT_EQ(ReadFile("s.db"), input);
      const std::string now = ReadFile("out.rec");
      if (now != kOldOutput) {
        const VerifyResult v = VerifyDatabase("out.rec");
        EXPECT_TRUE(v.ok()) << outcome << ": " << (v.problems.empty() ? "" : v.problems.front());
      }
      if (killing) {
        // Nothing after the kill reached the disk: the rename only if it
        // came before, and then the file is the whole one.
        if (now != kOldOutput) {
          EXPECT_EQ(now, whole);
        }
        RemoveLeftovers();
        continue;
      }
      EXPECT_EQ(Leftovers(), 0) << outcome;
      if (outcome == "complete" || outcome == "partial" || outcome == "failed, output kept") {
        EXPECT_NE(now, kOldOutput) << outcome;
      } else {
        EXPECT_EQ(now, kOldOutput) << outcome;
      }
      // A failure that a retry or a later sync made good leaves the same
      // file as a run without one; anything else must not pass for whole.
      if (outcome == "complete") {
        EXPECT_EQ(now, whole) << (injected ? "after an injected failure" : "");
      }
      if (outcome == "partial") {
        EXPECT_NE(report.firstNotRead, 0u);
      }
    }
    std::string line = std::string(kind.name) + " (" + std::to_string(kind.last) + " points):";
    for (const auto& [outcome, n] : table) line += " " + outcome + " " + std::to_string(n) + ";";
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    RecordProperty(kind.name, line);
  }
}

// An input of 65,535 full leaves needs more than 65,535 output blocks: the
// result is partial and sound, and says from which block on nothing was read.
TEST_F(RecoverFaultTest, AnOutputPastTheLastBlockIsAPartialSoundResult) {
  std::string bytes;
  bytes.reserve(std::size_t{kMaxBlockNumber} * kBlockSize);
  for (std::uint32_t i = 0; i < kMaxBlockNumber; ++i) {
    std::string entries;
    for (int j = 0; j < 4; ++j)
      entries += P({0x04, 0x20, int(i >> 8), int(i & 0xFF), j, 100}) + std::string(100, char('A' + j));
    const BlockData leaf = Leaf(entries);
    bytes.append(reinterpret_cast<const char*>(leaf.data()), leaf.size());
  }
  WriteFile("big.db", bytes);
  HbamInit(kDefaultCacheBuffers);
  const RecoverReport r = RunRecover("big.db", "big.rec");
  EXPECT_EQ(r.outcome, RecoverOutcome::Partial);
  EXPECT_EQ(r.stop, RecoverStop::BlockLimit);
  ASSERT_GT(r.firstNotRead, 1u);
  EXPECT_LT(r.firstNotRead, kMaxBlockNumber);
  EXPECT_EQ(r.blocksRead, r.firstNotRead - 1);
  EXPECT_EQ(r.entriesRecovered, 4u * r.blocksRead);
  const VerifyResult v = VerifyDatabase("big.rec");
  EXPECT_TRUE(v.ok()) << (v.problems.empty() ? "" : v.problems.front());
  EXPECT_LE(v.highestBlock, kMaxBlockNumber);
  EXPECT_EQ(Leftovers(), 0);
}

// Blocks past 65,535 are counted and never read; the rest is recovered.
TEST_F(RecoverFaultTest, InputBlocksPastTheLastAreCountedNotRead) {
  ASSERT_TRUE(MakeSampleDatabase("s.db", 20));
  std::filesystem::resize_file(Path("s.db"), (std::uintmax_t{kMaxBlockNumber} + 3) * kBlockSize);
  const RecoverReport r = RunRecover("s.db", "s.rec");
  EXPECT_EQ(r.outcome, RecoverOutcome::Partial);
  EXPECT_EQ(r.blocksPastLimit, 3u);
  EXPECT_EQ(r.firstNotRead, 0u);
  EXPECT_EQ(r.blocksRead, kMaxBlockNumber);
  EXPECT_EQ(r.recordsIndexed, 20u);
  EXPECT_TRUE(VerifyDatabase("s.rec").ok());
}

// A write of the output that fails with EIO fails the run and leaves no
// output, the earlier file as it was: from the third write on (the first
// two make the new file's blocks 1 and 2) it is the growth of the file for
// the blocks the output is built in, and the last one is the flush.
TEST_F(RecoverFaultTest, AWriteErrorOfTheOutputFailsTheRun) {
  std::vector<BlockData> leaves;
  for (int b = 0; b < 40; ++b) {
    std::string entries;
    for (int j = 0; j < 4; ++j) entries += P({0x04, 0x30, b, j, 0, 100}) + std::string(100, 'v');
    leaves.push_back(Leaf(entries));
  }
  WriteFile("many.db", Bytes(leaves));
  int writes = 0;
  {
    FaultFiles counting;
    ASSERT_EQ(RunRecover("many.db", "clean.rec").outcome, RecoverOutcome::Complete);
    writes = counting.Calls(HostCall::Write);
  }
  ASSERT_GE(writes, 4);
  for (int k = 3; k <= writes; ++k) {
    SCOPED_TRACE(k);
    WriteFile("out.rec", kOldOutput);
    RecoverReport failed;
    {
      FaultFiles disk;
      disk.Fail(HostCall::Write, k, EIO, qbx_test::kAllLater);
      failed = RunRecover("many.db", "out.rec");
    }
    EXPECT_EQ(failed.outcome, RecoverOutcome::Failed);
    EXPECT_EQ(failed.stop, RecoverStop::WriteError);
    EXPECT_EQ(ReadFile("out.rec"), kOldOutput);
    EXPECT_EQ(Leftovers(), 0);
  }
}

// A disk that refuses one write (full at that moment), for each write after
// the new file's first two blocks of a run whose field indexes make the output grow past the room the file was
// grown to while the draft was built: each run is complete or partial, and
// a partial output is sound and holds what it says. The run made again
// keeps at least a third of the input, also when the full disk was met as
// the field indexes went into the draft (the next scan is measured at the
// fill of the first build), but for the very first growth of the output,
// where nothing had fitted yet.
TEST_F(RecoverFaultTest, AFullDiskWhileTheFieldIndexesGoInKeepsMostOfTheInput) {
  HbamInit(kSmallCache);
  BuildSample("big.db", 11500);
  const auto inputBlocks = static_cast<std::uint32_t>(ReadFile("big.db").size() / kBlockSize);
  int writes = 0;
  {
    FaultFiles counting;
    HbamInit(kDefaultCacheBuffers);
    ASSERT_EQ(RunRecover("big.db", "clean.rec").outcome, RecoverOutcome::Complete);
    writes = counting.Calls(HostCall::Write);
  }
  const auto outputBlocks = static_cast<std::uint32_t>(ReadFile("clean.rec").size() / kBlockSize);
  ASSERT_GT(outputBlocks, kTreeGrowBlocks + 2) << "the output grows past the first room";
  int partial = 0;
  for (int k = 3; k <= writes; ++k) {  // the first two make the new file's blocks 1 and 2
    SCOPED_TRACE(k);
    HbamInit(kDefaultCacheBuffers);
    ResetFilePointerIds();
    RecoverReport r;
    {
      FaultFiles disk;
      disk.Fail(HostCall::Write, k, ENOSPC);
      r = RunRecover("big.db", "out.rec");
    }
    ASSERT_NE(r.outcome, RecoverOutcome::Failed) << r.failure;
    if (r.outcome != RecoverOutcome::Partial) continue;
    ++partial;
    EXPECT_EQ(r.stop, RecoverStop::DiskFull);
    const VerifyResult v = VerifyDatabase("out.rec");
    EXPECT_TRUE(v.ok()) << (v.problems.empty() ? "" : v.problems.front());
    ASSERT_GT(r.firstNotRead, 1u);
    EXPECT_EQ(r.blocksRead, r.firstNotRead - 1);
    if (r.firstNotRead > kFirstLeafBlock) {
      EXPECT_GT(r.firstNotRead, inputBlocks / 3);
    }
  }
  EXPECT_GT(partial, 1);
}

}  // namespace
}  // namespace recover_test
