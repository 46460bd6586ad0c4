// Compress of a small fragmented sample under a fault at every k through the
// test file layer: the k-th write failing, the k-th fsync failing, every
// fsync failing from the k-th on, the disk full from the k-th write on, and
// a kill at the k-th call of any kind. After each: no crash; a run that met
// a fault never reports success; after the next open the file is byte for
// byte the old one or the new one (and so dumps alike) and passes verify, no
// journal is left, and a run that reported success left exactly the new
// file.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/errors.h"
#include "common/fault_files.h"
#include "compress/compress.h"
#include "compress/compress_fixture.h"
#include "storage/dump.h"
#include "storage/journal.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/sample.h"
#include "storage/verify.h"

namespace compress_test {
namespace {

using qbx_test::FaultFiles;
using qbx_test::HostCall;

// Few buffers, so that write-backs are forced in the middle of the run too
// (the whole file is then journalled before the first), and enough for the
// whole run (only the blocks the flush changes are journalled, after it).
constexpr std::size_t kFaultCache = 24;
constexpr std::size_t kWholeRunCache = 4096;

enum class Fault { FailedWrite, FailedFsync, FsyncsFailing, FullDisk, Kill };

struct Outcome {
  bool threw = false;
  CompressStats stats;
  bool faultMet = false;
  bool Succeeded() const { return !threw && stats.Done(); }
};

class CompressFaultTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    ASSERT_TRUE(MakeSampleDatabase("s.db", 25));
    // Fragmented: entries put in among the records, two of three taken out.
    ASSERT_TRUE(DbOpen(1, "s.db"));
    for (int i = 0; i < 150; ++i) HbamPut(1, Key(i), std::string(40 + i % 50, static_cast<char>('a' + i % 26)));
    for (int i = 0; i < 150; ++i)
      if (i % 3 != 0) HbamDelete(1, Key(i));
    ReleaseFilePointer(1);
    old_ = ReadFile("s.db");
    oldDump_ = DumpOf();
    ASSERT_TRUE(VerifyDatabase("s.db").ok());
    Restore();
    ASSERT_TRUE(DbOpen(1, "s.db"));
    ASSERT_TRUE(CompressOpenFile(1).Done());
    new_ = ReadFile("s.db");
    newDump_ = DumpOf();
    ASSERT_NE(new_, old_);
    ASSERT_EQ(newDump_, oldDump_);
    ASSERT_LT(new_.size(), old_.size()) << "the sample must be fragmented";
  }

  static std::string Key(int i) {
    const std::string k = "z" + std::to_string(1000 + i);
    return std::string(1, static_cast<char>(k.size())) + k;
  }

  void Restore() {
    std::filesystem::remove(Path("s.qbj"));
    WriteFile("s.db", old_);
    HbamInit(cache_);
  }

  // The dump of s.db through DbOpen (which applies a journal left behind).
  std::string DumpOf() {
    HbamInit(cache_);
    EXPECT_TRUE(DbOpen(1, "s.db")) << "LastFileError " << int(LastFileError());
    std::string out;
    DumpDatabase(FileOf(1), DumpFormat::kJsonl, out);
    ReleaseFilePointer(1);
    return out;
  }

  Outcome RunWith(Fault fault, int k) {
    Restore();
    Outcome o;
    EXPECT_TRUE(DbOpen(1, "s.db"));
    FaultFiles disk;
    switch (fault) {
      case Fault::FailedWrite:
        disk.Fail(HostCall::Write, k, EIO);
        break;
      case Fault::FailedFsync:
        disk.Fail(HostCall::Fsync, k, EIO);
        break;
      case Fault::FsyncsFailing:  // a disk gone bad: the roll-back fails too
        disk.Fail(HostCall::Fsync, k, EIO, qbx_test::kAllLater);
        break;
      case Fault::FullDisk:
        disk.Fail(HostCall::Write, k, ENOSPC, qbx_test::kAllLater);
        break;
      case Fault::Kill:
        disk.KillAfter(k);
        break;
    }
    try {
      o.stats = CompressOpenFile(1);
    } catch (const ProgramEnd&) {
      o.threw = true;
    }
    o.faultMet = fault == Fault::Kill ? disk.Killed()
                                      : disk.Failures(HostCall::Write) + disk.Failures(HostCall::Fsync) > 0;
    return o;
  }

  std::string old_, new_, oldDump_, newDump_;
  std::size_t cache_ = kFaultCache;
};

TEST_F(CompressFaultTest, EveryKOfEveryFaultLeavesTheOldFileOrTheNew) {
  for (const std::size_t cache : {kFaultCache, kWholeRunCache}) {
    SCOPED_TRACE(std::to_string(cache) + " buffers");
    cache_ = cache;
    std::printf("%zu buffers:\n", cache);
    // The calls of a run without faults give the range of k.
    Restore();
    ASSERT_TRUE(DbOpen(1, "s.db"));
    int writes = 0, fsyncs = 0, all = 0;
    {
      FaultFiles count;
      ASSERT_TRUE(CompressOpenFile(1).Done());
      writes = count.Calls(HostCall::Write);
      fsyncs = count.Calls(HostCall::Fsync);
      all = count.AllCalls();
    }
    ASSERT_EQ(ReadFile("s.db"), new_);
    ASSERT_GT(writes, 3);

    struct Case {
      Fault fault;
      const char* name;
      int calls;
    };
    const Case cases[] = {{Fault::FailedWrite, "failed write", writes},
                          {Fault::FailedFsync, "failed fsync", fsyncs},
                          {Fault::FsyncsFailing, "fsyncs fail", fsyncs},
                          {Fault::FullDisk, "full disk", writes},
                          {Fault::Kill, "kill", all}};
    for (const Case& c : cases) {
      int oldFiles = 0, newFiles = 0, failures = 0, absorbed = 0;
      for (int k = 1; k <= c.calls + 1; ++k) {
        SCOPED_TRACE(std::string(c.name) + " at k = " + std::to_string(k));
        const Outcome o = RunWith(c.fault, k);
        if (c.fault != Fault::Kill) {
          EXPECT_EQ(o.faultMet, k <= c.calls);
          // A failed fsync may have lost what it was to make durable: never a
          // success. A failed write the engine wrote again block by block (a
          // run of blocks is retried so) may end in success, but then with
          // exactly the new file, checked below.
          if (o.faultMet && (c.fault == Fault::FailedFsync || c.fault == Fault::FsyncsFailing)) {
            EXPECT_FALSE(o.Succeeded()) << "a failure reported as success";
          }
          if (o.faultMet && o.Succeeded()) ++absorbed;
          if (o.Succeeded()) {
            EXPECT_EQ(ReadFile("s.db"), new_);
          }
        }
        failures += o.Succeeded() ? 0 : 1;
        // Compress keeps every entry, so the old and the new file dump alike;
        // their bytes tell which one the next open found.
        EXPECT_EQ(DumpOf(), oldDump_);
        const std::string bytes = ReadFile("s.db");
        EXPECT_TRUE(bytes == old_ || bytes == new_) << "a mixture of the old file and the new";
        oldFiles += bytes == old_ ? 1 : 0;
        newFiles += bytes == new_ ? 1 : 0;
        const VerifyResult v = VerifyDatabase("s.db");
        EXPECT_TRUE(v.ok()) << (v.problems.empty() ? "" : v.problems.front());
        EXPECT_FALSE(std::filesystem::exists(Path("s.qbj")));
      }
      std::printf("%-12s k = 1..%d: %d failed runs, %d faults written again, %d old files, %d new files\n", c.name,
                  c.calls + 1, failures, absorbed, oldFiles, newFiles);
    }
  }
}

// With the whole run in the cache, the journal saves exactly the old
// contents of the blocks that the packed file changes (its blocks past the
// new end stay in the file until the commit): seen in the journal a kill
// leaves after the journal is durable and before the file is written.
TEST_F(CompressFaultTest, JournalOfTheWholeRunInTheCacheHoldsTheChangedBlocksOnly) {
  cache_ = kWholeRunCache;
  std::string journal;
  for (int k = 1; k < 200; ++k) {
    RunWith(Fault::Kill, k);
    if (ReadFile("s.db") == old_ && std::filesystem::exists(Path("s.qbj"))) journal = ReadFile("s.qbj");
  }
  Restore();
  ASSERT_GT(journal.size(), kJournalHeaderSize);
  ASSERT_EQ((journal.size() - kJournalHeaderSize) % kJournalRecordSize, 0u);
  std::string expected;  // the block numbers, then the old blocks, in order
  std::string saved;
  for (std::size_t n = 1; n * kBlockSize <= new_.size(); ++n) {
    const std::size_t at = (n - 1) * kBlockSize;
    if (old_.compare(at, kBlockSize, new_, at, kBlockSize) != 0)
      expected += std::to_string(n) + ":" + old_.substr(at, kBlockSize) + ";";
  }
  for (std::size_t at = kJournalHeaderSize; at < journal.size(); at += kJournalRecordSize) {
    std::uint32_t block = 0;
    for (int b = 3; b >= 0; --b) block = (block << 8) | static_cast<std::uint8_t>(journal[at + b]);
    ASSERT_EQ(journal.substr(at + 4, 4), "BLCK");
    saved += std::to_string(block) + ":" + journal.substr(at + 8, kBlockSize) + ";";
  }
  EXPECT_EQ(saved, expected);
  EXPECT_LT(journal.size(), kJournalHeaderSize + old_.size()) << "not the whole file";
}

}  // namespace
}  // namespace compress_test
