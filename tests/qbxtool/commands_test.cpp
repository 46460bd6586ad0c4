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
      {10, {"recover", "--quiet", "--force", "db.db", "full.rec"},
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
