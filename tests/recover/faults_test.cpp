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

// Every abandoned replay is listed by its block; one caused by the output
// (a write-back that fails) fails the run and leaves no output.
TEST_F(RecoverFaultTest, AbandonedLeavesAreListedAndAnOutputErrorFailsTheRun) {
  std::string deep;
  for (int i = 0; i < 25; ++i) deep += "\xC1\x10";
  deep += "\x41\x01" "z";
  WriteFile("bad.db", Bytes({Leaf("\x4B\x01" "a"), Leaf(deep), Leaf("\x4C\x01" "b"), Leaf(deep)}));
  // Levels past 20 take pool numbers: with the pool held, both deep leaves
  // are abandoned by "Too many files"; the pool is given back after the
  // second, for the repairs.
  struct Held {
    std::vector<int> numbers;
    int asked = 0;
  } held;
  const auto goOn = [](void* context, std::uint32_t) {
    auto& h = *static_cast<Held*>(context);
    if (++h.asked == 2)
      for (int n : h.numbers) FreeFilePointer(n);
    return true;
  };
  BlockFile bad;
  ASSERT_TRUE(OpenBlockFile(bad, "bad.db"));
  RecoverOutput output;
  ASSERT_TRUE(CreateRecoverOutput("out.rec", output));
  for (int n = kFirstPoolNumber; n <= kLastPoolNumber; ++n) held.numbers.push_back(AllocFilePointer());
  const RecoverReport r = RecoverFile(bad, output, RecoverCallbacks{nullptr, nullptr, goOn, &held});
  CloseBlockFile(bad);
  EXPECT_EQ(r.abandonedLeaves, (std::vector<std::uint32_t>{2, 4}));
  EXPECT_EQ(r.replayErrors, 2u);
  EXPECT_FALSE(r.outputError);
  EXPECT_EQ(r.outcome, RecoverOutcome::Complete);
  EXPECT_TRUE(VerifyDatabase("out.rec").ok());

  // A leaf whose replay meets a failing write of the output.
  std::vector<BlockData> leaves;
  for (int b = 0; b < 40; ++b) {
    std::string entries;
    for (int j = 0; j < 4; ++j) entries += P({0x04, 0x30, b, j, 0, 100}) + std::string(100, 'v');
    leaves.push_back(Leaf(entries));
  }
  WriteFile("many.db", Bytes(leaves));
  WriteFile("out.rec", kOldOutput);
  RecoverReport failed;
  {
    FaultFiles disk;
    disk.Fail(HostCall::Write, 30, EIO, qbx_test::kAllLater);
    failed = RunRecover("many.db", "out.rec");
  }
  EXPECT_EQ(failed.outcome, RecoverOutcome::Failed);
  EXPECT_EQ(failed.stop, RecoverStop::WriteError);
  EXPECT_EQ(ReadFile("out.rec"), kOldOutput);
  EXPECT_EQ(Leftovers(), 0);
}

// A run made again after the disk filled up asks nothing it asked before:
// the answer for a block is kept.
TEST_F(RecoverFaultTest, ARunMadeAgainAsksNoQuestionTwice) {
  std::string deep;
  for (int i = 0; i < 25; ++i) deep += "\xC1\x10";
  deep += "\x41\x01" "z";
  std::vector<BlockData> leaves{Leaf(deep)};
  for (int b = 0; b < 60; ++b) {
    std::string entries;
    for (int j = 0; j < 4; ++j) entries += P({0x04, 0x30, b, j, 0, 100}) + std::string(100, 'v');
    leaves.push_back(Leaf(entries));
  }
  WriteFile("bad.db", Bytes(leaves));
  struct Asked {
    std::vector<int> held;
    std::vector<std::uint32_t> blocks;
    int scans = 0;
    void GiveBack() {
      for (int n : held) FreeFilePointer(n);
      held.clear();
    }
  };
  // Each scan begins with the pool held, so that the first leaf, nesting
  // past the fixed file pointers, is abandoned in every run; the pool is
  // given back before the second block.
  const auto status = [](void* context, RecoverStage stage, std::string_view) {
    auto& a = *static_cast<Asked*>(context);
    if (stage != RecoverStage::Scanning) return a.GiveBack();  // the scan may end before block 2
    ++a.scans;
    for (int n = kFirstPoolNumber; n <= kLastPoolNumber; ++n) a.held.push_back(AllocFilePointer());
  };
  const auto count = [](void* context, RecoverStage stage, std::uint32_t n) {
    if (stage == RecoverStage::Scanning && n == 2) static_cast<Asked*>(context)->GiveBack();
  };
  const auto goOn = [](void* context, std::uint32_t block) {
    static_cast<Asked*>(context)->blocks.push_back(block);
    return true;
  };
  const auto run = [&](int failingWrite, Asked& asked) {
    Fresh();
    HbamInit(4096);  // every write until the flush is one of a new block
    BlockFile bad;
    EXPECT_TRUE(OpenBlockFile(bad, "bad.db"));
    RecoverOutput output;
    EXPECT_TRUE(CreateRecoverOutput("out.rec", output));
    FaultFiles disk;
    if (failingWrite > 0) disk.Fail(HostCall::Write, failingWrite, ENOSPC);
    const RecoverReport r = RecoverFile(bad, output, RecoverCallbacks{status, count, goOn, &asked});
    CloseBlockFile(bad);
    return std::pair(r, disk.Calls(HostCall::Write));
  };
  Asked first;
  const auto [whole, writes] = run(0, first);
  ASSERT_EQ(whole.outcome, RecoverOutcome::Complete);
  ASSERT_EQ(first.blocks, (std::vector<std::uint32_t>{1}));
  Asked again;
  const auto [partial, ignored] = run(writes / 2, again);
  EXPECT_EQ(partial.outcome, RecoverOutcome::Partial);
  EXPECT_EQ(partial.stop, RecoverStop::DiskFull);
  EXPECT_EQ(partial.abandonedLeaves, (std::vector<std::uint32_t>{1}));
  EXPECT_EQ(again.scans, 2);
  EXPECT_EQ(again.blocks, (std::vector<std::uint32_t>{1}));
  EXPECT_TRUE(VerifyDatabase("out.rec").ok());
}

}  // namespace
}  // namespace recover_test
