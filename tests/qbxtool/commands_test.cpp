// qbxtool's commands run in-process where the system's refusals cannot be
// made for real: a read-only file system and a full disk, put in front of
// the engine's file calls. Each gives its failure line with the system's
// text and leaves the database as it was. (The command lines, the paths
// and the permissions of a real file tree: tests/e2e/qbxtool_cli_test.sh.)
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "commands.h"
#include "common/fault_files.h"
#include "common/tempdir.h"
#include "platform/host_files.h"
#include "recover/recover.h"
#include "storage/block_file.h"

namespace {

// The OS's calls, but every open that would write meets a read-only file
// system.
int ReadOnlyOpen(const char* path, int flags, mode_t mode) {
  if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) {
    errno = EROFS;
    return -1;
  }
  return OsHostFileCalls().open(path, flags, mode);
}

struct ToolRun {
  int status;
  std::string out, err;
};

class ToolCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::current_path(dir_.path);
    ResetErrors();
    ResetBlockFiles();
    ASSERT_EQ(Tool({"sample", "--records", "30", "db.db"}).status, 0);
    sound_ = qbx_test::ReadFileBytes("db.db");
  }
  void TearDown() override {
    ResetHostFiles();
    SetReporter(Reporter{});
    ResetBlockFiles();
    ResetErrors();
  }

  static ToolRun Tool(const std::vector<std::string_view>& args) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ToolRun r;
    r.status = RunQbxtool(args);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
  }

  qbx_test::ScratchDir dir_{"qbx-tool-"};
  std::string sound_;
};

TEST_F(ToolCommandsTest, AReadOnlyFileSystemIsNamedAndNothingIsWritten) {
  HostFileCalls table = OsHostFileCalls();
  table.open = &ReadOnlyOpen;
  SetHostFileCalls(table);
  const struct {
    std::vector<std::string_view> args;
    std::string err;
  } cases[] = {
      {{"compress", "db.db"}, "qbxtool compress: db.db: Read-only file system\n"},
      {{"sample", "new.db"}, "qbxtool sample: new.db: Read-only file system\n"},
      {{"recover", "--quiet", "db.db", "out.rec"}, "qbxtool recover: out.rec: Read-only file system\n"},
  };
  for (const auto& c : cases) {
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  // Reading is not writing.
  EXPECT_EQ(Tool({"verify", "db.db"}).status, 0);
  const ToolRun dump = Tool({"dump", "db.db"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out, "");
  ResetHostFiles();
  EXPECT_EQ(qbx_test::ReadFileBytes("db.db"), sound_);
  EXPECT_FALSE(std::filesystem::exists("new.db"));
  EXPECT_FALSE(std::filesystem::exists("out.rec"));
}

// A disk full from the first write fails the create; one that fills up
// while the file grows is packed first, and the run ends when that frees
// nothing (Recover writes no output then); one that refuses the last
// write-backs fails the run too, with no report of success on stdout.
TEST_F(ToolCommandsTest, AFullDiskIsNamed) {
  const struct {
    int firstFailingWrite;
    std::vector<std::string_view> args;
    std::string err;
  } cases[] = {
      {1, {"sample", "full.db"}, "qbxtool sample: full.db: No space left on device\n"},
      {1, {"recover", "--quiet", "db.db", "full.rec"}, "qbxtool recover: full.rec: No space left on device\n"},
      {20, {"sample", "--force", "full.db"},
       "qbxtool sample: full.db: No space left on device (packing the file freed no block)\n"},
      // The third write is the first after the new file's two blocks: the
      // one that grows the output for the blocks it is built in.
      {3, {"recover", "--quiet", "--force", "db.db", "full.rec"},
       "qbxtool recover: full.rec: No space left on device (no output file was written)\n"},
  };
  for (const auto& c : cases) {
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, c.firstFailingWrite, ENOSPC, qbx_test::kAllLater);
    const ToolRun r = Tool(c.args);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "") << c.err;
  }
  EXPECT_EQ(qbx_test::ReadFileBytes("db.db"), sound_);

  // The blocks are in place; the disk refuses the last write of the run (a
  // write-back of the final flush) and each block's write tried after it.
  int writes = 0;
  {
    qbx_test::FaultFiles counting;
    ASSERT_EQ(Tool({"recover", "--quiet", "--force", "db.db", "full.rec"}).status, 0);
    writes = counting.Calls(qbx_test::HostCall::Write);
  }
  qbx_test::FaultFiles disk;
  disk.Fail(qbx_test::HostCall::Write, writes, EIO, qbx_test::kAllLater);
  const ToolRun r = Tool({"recover", "--quiet", "--force", "db.db", "full.rec"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qbxtool recover: full.rec: Input/output error (no output file was written)\n");
  EXPECT_EQ(r.out, "");
}

// A link or a file already at Recover's temporary name (a stale one of a
// killed run, or one planted in a shared folder) is never written through:
// the run takes the next name, and what the link names stays as it was.
TEST_F(ToolCommandsTest, RecoverNeverWritesThroughAPlantedTemporaryName) {
  qbx_test::WriteFileBytes("victim", "not for you");
  std::filesystem::create_symlink("victim", RecoverTempPath("out.rec"));
  EXPECT_EQ(Tool({"recover", "--quiet", "db.db", "out.rec"}).status, 0);
  EXPECT_EQ(qbx_test::ReadFileBytes("victim"), "not for you");
  EXPECT_EQ(Tool({"verify", "out.rec"}).status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(RecoverTempPath("out.rec")));
  EXPECT_FALSE(std::filesystem::exists(RecoverTempPath("out.rec", 1)));
}

// A file at Recover's output name that another writer holds (a Compress at
// work, say) is not replaced: the run is refused before anything is
// written, and leaves no temporary file.
TEST_F(ToolCommandsTest, RecoverLeavesAnOutputInUseAlone) {
  ASSERT_EQ(Tool({"sample", "--records", "5", "out.rec"}).status, 0);
  const std::string before = qbx_test::ReadFileBytes("out.rec");
  SetFileNaming(FileNaming::HostPaths);
  BlockFile writer;
  ASSERT_TRUE(OpenBlockFile(writer, "out.rec"));
  ASSERT_TRUE(LockBlockFile(writer));
  const ToolRun r = Tool({"recover", "--quiet", "--force", "db.db", "out.rec"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "qbxtool recover: out.rec: the file is in use\n");
  EXPECT_EQ(r.out, "");
  CloseBlockFile(writer);
  EXPECT_EQ(qbx_test::ReadFileBytes("out.rec"), before);
  for (const auto& e : std::filesystem::directory_iterator("."))
    EXPECT_EQ(e.path().filename().string().rfind(".qbxrec-", 0), std::string::npos) << e.path();
  EXPECT_EQ(Tool({"recover", "--quiet", "--force", "db.db", "out.rec"}).status, 0);
}

// Compress changes nothing when it cannot finish: another writer holds the
// file, the journal finds no room or cannot be made durable, or the disk
// fills up in the middle (then the journal is left: recover, which only
// reads, refuses the file, and the next open, here that of a dump, puts the
// old file back).
TEST_F(ToolCommandsTest, CompressRefusalsLeaveTheFileAsItWas) {
  {
    SetFileNaming(FileNaming::HostPaths);
    BlockFile writer;
    ASSERT_TRUE(OpenBlockFile(writer, "db.db"));
    ASSERT_TRUE(LockBlockFile(writer));
    const ToolRun r = Tool({"compress", "db.db"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "qbxtool compress: db.db: the file is in use\n");
    EXPECT_EQ(r.out, "");
  }
  const struct {
    qbx_test::HostCall kind;
    int k;
    int err;
    std::string message;
  } cases[] = {
      {qbx_test::HostCall::Write, 1, ENOSPC, "no room for the journal: No space left on device"},
      {qbx_test::HostCall::Fsync, 1, EIO, "the journal cannot be written: Input/output error"},
      {qbx_test::HostCall::Write, 3, ENOSPC,
       "the file could not be written; its journal is left, and the next open of the file puts it right: No space "
       "left on device"},
  };
  for (const auto& c : cases) {
    {
      qbx_test::FaultFiles disk;
      disk.Fail(c.kind, c.k, c.err, qbx_test::kAllLater);
      const ToolRun r = Tool({"compress", "--quiet", "db.db"});
      EXPECT_EQ(r.status, 1) << c.message;
      EXPECT_EQ(r.err, "qbxtool compress: db.db: " + c.message + "\n");
      EXPECT_EQ(r.out, "") << c.message;
    }
    if (std::filesystem::exists("db.qbj")) {
      // Recover reads only: it will not read the half-rewritten file.
      const ToolRun r = Tool({"recover", "--quiet", "db.db", "out.rec"});
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("an interrupted compress left its journal db.qbj"), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists("out.rec"));
    }
    EXPECT_EQ(Tool({"dump", "db.db"}).status, 0);
    EXPECT_EQ(qbx_test::ReadFileBytes("db.db"), sound_) << c.message;
    EXPECT_FALSE(std::filesystem::exists("db.qbj")) << c.message;
  }
}

// qbxtool recover with a failing disk at every point of its run: exit 0
// only for the whole output, 1 with a line on stderr for everything else;
// OUT the earlier file or a sound database, the damaged file unchanged.
TEST_F(ToolCommandsTest, RecoverFailsWithStatusOneAtEveryFailurePoint) {
  const std::vector<std::string_view> args{"recover", "--quiet", "--force", "db.db", "out.rec"};
  int writes = 0, fsyncs = 0;
  {
    qbx_test::FaultFiles counting;
    ASSERT_EQ(Tool(args).status, 0);
    writes = counting.Calls(qbx_test::HostCall::Write);
    fsyncs = counting.Calls(qbx_test::HostCall::Fsync);
  }
  const std::string whole = qbx_test::ReadFileBytes("out.rec");
  const std::string earlier = "an earlier file";
  using Arm = std::function<void(qbx_test::FaultFiles&, int)>;
  const struct {
    const char* name;
    int last;
    Arm arm;
  } kinds[] = {
      {"write EIO once", writes, [](qbx_test::FaultFiles& d, int k) { d.Fail(qbx_test::HostCall::Write, k, EIO); }},
      {"disk full from k on", writes,
       [](qbx_test::FaultFiles& d, int k) { d.Fail(qbx_test::HostCall::Write, k, ENOSPC, qbx_test::kAllLater); }},
      {"disk full at k only", writes,
       [](qbx_test::FaultFiles& d, int k) { d.Fail(qbx_test::HostCall::Write, k, ENOSPC); }},
      {"fsync EIO once", fsyncs, [](qbx_test::FaultFiles& d, int k) { d.Fail(qbx_test::HostCall::Fsync, k, EIO); }},
  };
  for (const auto& kind : kinds) {
    std::map<std::string, int> table;
    for (int k = 1; k <= kind.last; ++k) {
      SCOPED_TRACE(std::string(kind.name) + ", k = " + std::to_string(k));
      {
        FILE* f = std::fopen("out.rec", "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(earlier.c_str(), f);
        std::fclose(f);
      }
      ToolRun r;
      {
        qbx_test::FaultFiles disk;
        kind.arm(disk, k);
        r = Tool(args);
      }
      EXPECT_EQ(qbx_test::ReadFileBytes("db.db"), sound_);
      const std::string now = qbx_test::ReadFileBytes("out.rec");
      if (r.status == 0) {
        EXPECT_EQ(now, whole);
        EXPECT_EQ(r.err, "");
        ++table["0"];
        continue;
      }
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err, "");
      if (now != earlier) {
        EXPECT_EQ(Tool({"verify", "out.rec"}).status, 0) << r.err;
      }
      ++table[now == earlier ? "1, OUT as it was" : "1, OUT sound"];
    }
    std::string line = std::string(kind.name) + " (" + std::to_string(kind.last) + " points): exit";
    for (const auto& [outcome, n] : table) line += " " + outcome + ": " + std::to_string(n) + ";";
    std::printf("%s\n", line.c_str());
  }
}

}  // namespace

// Every request that can lose what a command wrote is checked once the work
// is done: a refused write-back, a failed fsync, a failed cut of the file
// and a failed close each end the command with status 1, the file and the
// system's error, and no report of success on stdout.
TEST_F(ToolCommandsTest, ARequestThatLosesDataFailsTheCommand) {
  using qbx_test::HostCall;
  struct Case {
    const char* what;
    void (*fault)(qbx_test::FaultFiles& disk);
    std::vector<std::string_view> args;
    std::string err;
  };
  const Case cases[] = {
      {"write", [](qbx_test::FaultFiles& d) { d.Fail(HostCall::Write, 1, EIO, qbx_test::kAllLater); },
       {"compress", "--quiet", "db.db"}, "qbxtool compress: db.db: the journal cannot be written: Input/output error\n"},
      {"fsync", [](qbx_test::FaultFiles& d) { d.Fail(HostCall::Fsync, 1, EIO, qbx_test::kAllLater); },
       {"compress", "--quiet", "--format", "json", "db.db"},
       "qbxtool compress: db.db: the journal cannot be written: Input/output error\n"},
      {"truncate", [](qbx_test::FaultFiles& d) { d.Fail(HostCall::Truncate, 1, EIO, qbx_test::kAllLater); },
       {"compress", "--quiet", "db.db"},
       "qbxtool compress: db.db: the file could not be written; its journal is left, and the next open of the file "
       "puts it right: Input/output error\n"},
      {"close", [](qbx_test::FaultFiles& d) { d.FailClose(1, EIO, qbx_test::kAllLater); },
       {"compress", "--quiet", "db.db"}, "qbxtool compress: db.db: Input/output error (not all of the file was written)\n"},
      {"fsync", [](qbx_test::FaultFiles& d) { d.Fail(HostCall::Fsync, 1, ENOSPC, qbx_test::kAllLater); },
       {"sample", "--force", "db.db"},
       "qbxtool sample: db.db: No space left on device (not all of the file was written)\n"},
      {"close", [](qbx_test::FaultFiles& d) { d.FailClose(1, EDQUOT, qbx_test::kAllLater); },
       {"sample", "--force", "db.db"}, "qbxtool sample: db.db: Disk quota exceeded (not all of the file was written)\n"},
  };
  for (const Case& c : cases) {
    {
      qbx_test::FaultFiles disk;
      c.fault(disk);
      const ToolRun r = Tool(c.args);
      EXPECT_EQ(r.status, 1) << c.what << " " << c.args[0];
      EXPECT_EQ(r.err, c.err) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
    }
    ASSERT_EQ(Tool({"sample", "--force", "--records", "30", "db.db"}).status, 0);
  }
  // Reading is not writing: a failed close of a file only read costs nothing.
  qbx_test::FaultFiles disk;
  disk.FailClose(1, EIO, qbx_test::kAllLater);
  EXPECT_EQ(Tool({"verify", "db.db"}).status, 0);
}
