// Block files: names and their statuses, block and byte transfers at the
// edges of a file, the null device and the injected full disk.
#include "storage/block_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "common/fault_files.h"

namespace {

class BlockFileTest : public EngineTest {
 protected:
  static BlockData Filled(std::uint8_t value) {
    BlockData d;
    d.fill(value);
    return d;
  }
};

TEST_F(BlockFileTest, NamesThatDoNotResolveGiveTheirStatus) {
  WriteFile("there.db", "x");
  struct Case {
    const char* name;
    bool create;
    std::uint8_t status;
  } cases[] = {
      {"A:*.DB", false, kFileBadName},   {"*.db", true, kFileBadName},
      {"da?a.db", false, kFileBadName},  {"", false, kFileBadName},
      {"    ", true, kFileBadName},      {"q:data.db", false, kFileBadName},
      {"q:data.db", true, kFileBadName}, {"missing.db", false, kFileNotFound},
      {"THERE.DB", false, kFileOk},      {"  there.db", false, kFileOk},
  };
  for (const Case& c : cases) {
    BlockFile f;
    bool ok = c.create ? CreateBlockFile(f, c.name) : OpenBlockFile(f, c.name);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(ok, c.status == kFileOk) << c.name;
    CloseBlockFile(f);
  }
}

TEST_F(BlockFileTest, NameIsCutToEightyCharactersBeforeParsing) {
  // 78 blanks, then "ab" ends the 80 characters: "cd.db" is cut away.
  WriteFile("ab", "");
  BlockFile f;
  ASSERT_TRUE(OpenBlockFile(f, std::string(78, ' ') + "abcd.db"));
  EXPECT_EQ(f.name.size(), kMaxFileNameLength);
  EXPECT_EQ(f.hostPath, Path("ab"));
}

TEST_F(BlockFileTest, BlocksAtTheEdgesOfTheFile) {
  BlockFile f;
  ASSERT_TRUE(CreateBlockFile(f, "edge.db"));
  EXPECT_EQ(ReadFile("edge.db").size(), 0u);
  ASSERT_TRUE(WriteBlock(f, 1, Filled(0x11)));
  ASSERT_TRUE(WriteBlock(f, 2, Filled(0x22)));
  BlockData d{};
  EXPECT_FALSE(ReadBlock(f, 3, d));  // block n of a file of n - 1 blocks
  EXPECT_EQ(f.status, kFileCannotWrite);
  ASSERT_TRUE(ReadBlock(f, 2, d));
  EXPECT_EQ(d, Filled(0x22));

  ASSERT_TRUE(WriteBlock(f, 7, Filled(0x77)));  // n + 5 extends the file
  EXPECT_EQ(ReadFile("edge.db").size(), 7 * kBlockSize);
  EXPECT_EQ(BlockCount(f), 7u);
  ASSERT_TRUE(ReadBlock(f, 5, d));
  EXPECT_EQ(d, BlockData{});

  SetBlockCount(f, 3);
  EXPECT_EQ(f.status, kFileOk);
  EXPECT_EQ(ReadFile("edge.db").size(), 3 * kBlockSize);
  CloseBlockFile(f);

  // A final block shorter than 512 bytes cannot be read.
  WriteFile("short.db", std::string(kBlockSize + 100, 'x'));
  BlockFile s;
  ASSERT_TRUE(OpenBlockFile(s, "short.db"));
  EXPECT_TRUE(ReadBlock(s, 1, d));
  EXPECT_FALSE(ReadBlock(s, 2, d));
  EXPECT_EQ(s.status, kFileCannotWrite);
  EXPECT_FALSE(ReadBlock(s, 0, d));
}

TEST_F(BlockFileTest, BytesReadOnFromWhereTheyStopped) {
  std::string text;
  for (int i = 0; i < 250; ++i) text.push_back(static_cast<char>('a' + i % 26));
  WriteFile("help.txt", text);
  BlockFile f;
  ASSERT_TRUE(OpenBlockFile(f, "help.txt"));
  LString got = MakeLString(255);
  ASSERT_TRUE(ReadBytes(f, 10, got));
  EXPECT_EQ(got.text, text.substr(0, 10));
  ASSERT_TRUE(ReadBytes(f, 5, got));
  EXPECT_EQ(got.text, text.substr(10, 5));
  SetBytePosition(f, 200);
  ASSERT_TRUE(ReadBytes(f, 200, got));  // 50 before the end
  EXPECT_EQ(got.text, text.substr(200));
  EXPECT_FALSE(ReadBytes(f, 200, got));
  EXPECT_EQ(f.status, kFileDeviceError);
}

TEST_F(BlockFileTest, BytesAreWrittenInSequence) {
  BlockFile f;
  ASSERT_TRUE(CreateBlockFile(f, "out.prn"));
  EXPECT_TRUE(WriteBytes(f, ""));
  EXPECT_EQ(ReadFile("out.prn"), "");
  EXPECT_TRUE(WriteBytes(f, "\r\nline\r\n"));
  EXPECT_TRUE(WriteBytes(f, "\f\r\n"));
  EXPECT_TRUE(WriteBytes(f, ""));
  CloseBlockFile(f);
  EXPECT_EQ(ReadFile("out.prn"), "\r\nline\r\n\f\r\n");
}

TEST_F(BlockFileTest, CreateTruncatesAnExistingFile) {
  WriteFile("old.db", std::string(3000, 'z'));
  BlockFile f;
  ASSERT_TRUE(CreateBlockFile(f, "OLD.DB"));
  CloseBlockFile(f);
  EXPECT_EQ(ReadFile("old.db"), "");
}

TEST_F(BlockFileTest, NullDeviceSwallowsWritesAndReadsAtEnd) {
  for (const char* name : {"nul", "NUL:", "nul.db"}) {
    BlockFile f;
    ASSERT_TRUE(CreateBlockFile(f, name)) << name;
    EXPECT_TRUE(f.isNul);
    EXPECT_TRUE(WriteBlock(f, 3, Filled(1)));
    EXPECT_EQ(BlockCount(f), 3u);
    BlockData d{};
    EXPECT_FALSE(ReadBlock(f, 3, d));
    EXPECT_EQ(f.status, kFileCannotWrite);
    LString got = MakeLString(255);
    EXPECT_FALSE(ReadBytes(f, 10, got));
    EXPECT_EQ(f.status, kFileDeviceError);
    CloseBlockFile(f);
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(BlockFileTest, FullDiskFailsTheChosenWrites) {
  using qbx_test::HostCall;
  BlockFile f;
  ASSERT_TRUE(CreateBlockFile(f, "full.db"));
  ASSERT_TRUE(WriteBlock(f, 1, Filled(1)));
  {
    qbx_test::FaultFiles disk;
    disk.Fail(HostCall::Write, 2, ENOSPC);
    EXPECT_TRUE(WriteBlock(f, 2, Filled(2)));
    EXPECT_FALSE(WriteBlock(f, 3, Filled(3)));
    EXPECT_EQ(f.status, kFileCannotWrite);
    EXPECT_EQ(ReadFile("full.db").size(), 2 * kBlockSize);  // nothing of block 3
    EXPECT_TRUE(WriteBlock(f, 3, Filled(3)));
  }
  {
    qbx_test::FaultFiles disk;
    disk.Fail(HostCall::Write, 1, ENOSPC);
    disk.Fail(HostCall::Truncate, 1, EFBIG);
    EXPECT_FALSE(WriteBytes(f, "x"));
    EXPECT_FALSE(SetBlockCount(f, 10));
    EXPECT_EQ(f.status, kFileCannotWrite);
    EXPECT_EQ(LastHostError(), EFBIG);
    EXPECT_EQ(ReadFile("full.db").size(), 3 * kBlockSize);
    EXPECT_TRUE(SetBlockCount(f, 10));
    EXPECT_EQ(f.status, kFileOk);
    EXPECT_EQ(ReadFile("full.db").size(), 10 * kBlockSize);
  }
}

// CommitBlockFile asks for the file's fsync and then its directory's, the
// second also when the first failed. A failure of either fails the commit
// with status 3 and the system's error; one that succeeds leaves the status
// as it was. A directory that cannot be synced at all (EINVAL) is no
// failure.
TEST_F(BlockFileTest, CommitFailsWhenEitherFsyncFails) {
  using qbx_test::HostCall;
  BlockFile f;
  ASSERT_TRUE(CreateBlockFile(f, "sync.db"));
  ASSERT_TRUE(WriteBlock(f, 1, Filled(1)));
  const struct {
    int failing;
    int err;
    bool committed;
  } cases[] = {{1, EIO, false}, {2, EIO, false}, {1, ENOSPC, false}, {2, EINVAL, true}, {0, 0, true}};
  for (const auto& c : cases) {
    const std::uint64_t failedBefore = BlockFileStats().failedCommits;
    f.status = kFileDeviceError;
    qbx_test::FaultFiles disk;
    if (c.failing != 0) disk.Fail(HostCall::Fsync, c.failing, c.err);
    EXPECT_EQ(CommitBlockFile(f), c.committed) << c.failing << " " << c.err;
    EXPECT_EQ(disk.Calls(HostCall::Fsync), 2) << c.failing;
    EXPECT_EQ(f.status, c.committed ? kFileDeviceError : kFileCannotWrite) << c.failing;
    if (!c.committed) {
      EXPECT_EQ(LastHostError(), c.err) << c.failing;
    }
    EXPECT_EQ(BlockFileStats().failedCommits - failedBefore, c.committed ? 0u : 1u) << c.failing;
  }
  BlockFile nul;
  ASSERT_TRUE(CreateBlockFile(nul, "nul"));
  qbx_test::FaultFiles disk;
  disk.Fail(HostCall::Fsync, 1, EIO, qbx_test::kAllLater);
  EXPECT_TRUE(CommitBlockFile(nul));
  EXPECT_EQ(disk.Calls(HostCall::Fsync), 0);
}

// A close that reports an error fails (status 3, the system's error) and is
// counted as lost data only for a file that was changed; the descriptor is
// released either way.
TEST_F(BlockFileTest, AFailedCloseIsAFailureOfAChangedFile) {
  WriteFile("kept.db", std::string(kBlockSize, 'k'));
  for (const bool change : {false, true}) {
    BlockFile f;
    ASSERT_TRUE(OpenBlockFile(f, "kept.db"));
    if (change) {
      ASSERT_TRUE(WriteBlock(f, 1, Filled(7)));
    }
    const std::uint64_t before = BlockFileStats().failedCloses;
    qbx_test::FaultFiles disk;
    disk.FailClose(1, EIO);
    EXPECT_FALSE(CloseBlockFile(f)) << change;
    EXPECT_EQ(f.status, kFileCannotWrite);
    EXPECT_EQ(LastHostError(), EIO);
    EXPECT_FALSE(f.handle.IsOpen());
    EXPECT_EQ(BlockFileStats().failedCloses - before, change ? 1u : 0u);
    EXPECT_TRUE(CloseBlockFile(f));  // nothing left to close
    EXPECT_EQ(disk.Closes(), 1);
  }
}

// After a crash nothing more reaches the disk: the file holds what was
// written before it, while the program goes on as if all went well.
TEST_F(BlockFileTest, CrashLeavesWhatWasWrittenBeforeIt) {
  using qbx_test::HostCall;
  BlockFile f;
  qbx_test::FaultFiles disk;
  disk.KillAfter(2);
  ASSERT_TRUE(CreateBlockFile(f, "crash.db"));
  EXPECT_TRUE(WriteBlock(f, 1, Filled(1)));
  EXPECT_TRUE(WriteBlock(f, 2, Filled(2)));
  EXPECT_TRUE(disk.Killed());
  EXPECT_TRUE(WriteBlock(f, 1, Filled(9)));
  EXPECT_TRUE(WriteBlock(f, 3, Filled(3)));
  EXPECT_EQ(BlockCount(f), 3u);
  SetBlockCount(f, 1);
  EXPECT_EQ(f.status, kFileOk);
  CommitBlockFile(f);
  BlockData d{};
  EXPECT_TRUE(ReadBlock(f, 2, d));  // reads still see the disk
  EXPECT_EQ(d, Filled(2));
  CloseBlockFile(f);
  BlockFile again;
  EXPECT_TRUE(CreateBlockFile(again, "crash.db"));  // would empty it
  EXPECT_TRUE(WriteBytes(again, "x"));
  CloseBlockFile(again);
  EXPECT_EQ(ReadFile("crash.db"), std::string(kBlockSize, '\1') + std::string(kBlockSize, '\2'));
  EXPECT_EQ(disk.Calls(HostCall::Write), 5);
  EXPECT_EQ(disk.Calls(HostCall::Truncate), 1);
  EXPECT_EQ(disk.Calls(HostCall::Fsync), 2);
  EXPECT_EQ(disk.Calls(HostCall::Read), 1);
  EXPECT_EQ(disk.AllCalls(), 9);
}

TEST_F(BlockFileTest, CancelFlagIsKeptAcrossAnOperationAndCommitKeepsStatus) {
  BlockFile f;
  ASSERT_TRUE(CreateBlockFile(f, "flag.db"));
  BlockData d{};
  {
    DeviceErrorScope cancelled(false, true);
    EXPECT_TRUE(WriteBlock(f, 1, d));  // judged on its own: not a device error
    EXPECT_TRUE(DeviceErrorCancelled());
  }
  EXPECT_FALSE(ReadBlock(f, 9, d));
  CommitBlockFile(f);
  EXPECT_EQ(f.status, kFileCannotWrite);
}

TEST_F(BlockFileTest, WriteToAReadOnlyFileMeetsAWriteProtectedDisk) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  WriteFile("ro.db", std::string(kBlockSize, 'r'));
  std::filesystem::permissions(Path("ro.db"), std::filesystem::perms::owner_read);
  BlockFile f;
  ASSERT_TRUE(OpenBlockFile(f, "ro.db"));
  EXPECT_TRUE(f.readOnly);
  BlockData d{};
  EXPECT_TRUE(ReadBlock(f, 1, d));
  EXPECT_FALSE(WriteBlock(f, 1, Filled(0)));  // no device-error handler: fails
  EXPECT_EQ(f.status, kFileCannotWrite);

  InstallCriticalErrorHandler();
  DeviceErrorScope cancellable = DeviceErrorScope::Cancellable();
  PushKeys({kKeyEsc});
  EXPECT_FALSE(WriteBlock(f, 1, Filled(0)));
  EXPECT_EQ(f.status, kFileDeviceError);
  EXPECT_EQ(Screen().beeps, 3);
  EXPECT_EQ(ReadFile("ro.db"), std::string(kBlockSize, 'r'));

  // Made writable, the retry goes through.
  std::filesystem::permissions(Path("ro.db"), std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  PushKeys({kKeyEnter});
  EXPECT_TRUE(WriteBlock(f, 1, Filled(0)));
  EXPECT_EQ(ReadFile("ro.db"), std::string(kBlockSize, '\0'));
}

// qbxtool's naming: a path is used exactly as given, whatever DOS would make
// of it; each failure keeps the system's error. ResetBlockFiles gives DOS
// names back.
TEST_F(BlockFileTest, HostPathsAreUsedAsGivenAndFailuresKeepTheSystemError) {
  std::filesystem::create_directory(Path("sub dir"));
  WriteFile("Mixed.DB", "M");
  const std::string longName(200, 'n');
  SetFileNaming(FileNaming::HostPaths);
  struct Case {
    std::string name;
    bool create;
    std::uint8_t status;
    int err;
    std::string host;  // the file opened, when status 0
  } cases[] = {
      {longName + ".database", true, kFileOk, 0, longName + ".database"},
      {"sub dir/a b.c.d", true, kFileOk, 0, "sub dir/a b.c.d"},
      {"nul", true, kFileOk, 0, "nul"},
      {"lpt1", true, kFileOk, 0, "lpt1"},
      {"mixed.db", false, kFileNotFound, ENOENT, ""},
      {"Mixed.DB", false, kFileOk, 0, "Mixed.DB"},
      {Path("Mixed.DB"), false, kFileOk, 0, Path("Mixed.DB")},
      {"sub dir", false, kFileNotFound, EISDIR, ""},
      {"sub dir", true, kFileCannotWrite, EISDIR, ""},
      {"no dir/x.db", true, kFileCannotWrite, ENOENT, ""},
      {"Mixed.DB/x.db", false, kFileNotFound, ENOTDIR, ""},
      {"", false, kFileBadName, 0, ""},
  };
  for (const Case& c : cases) {
    BlockFile f;
    bool ok = c.create ? CreateBlockFile(f, c.name) : OpenBlockFile(f, c.name);
    EXPECT_EQ(f.status, c.status) << c.name;
    EXPECT_EQ(ok, c.status == kFileOk) << c.name;
    EXPECT_EQ(LastHostError(), c.err) << c.name;
    if (ok) {
      EXPECT_EQ(f.name, c.name);
      EXPECT_EQ(f.hostPath, c.host);
      EXPECT_FALSE(f.isNul || f.printer != 0) << c.name;
      EXPECT_TRUE(std::filesystem::is_regular_file(Path(c.host))) << c.name;
    }
    CloseBlockFile(f);
  }
  EXPECT_EQ(ReadFile("Mixed.DB"), "M");

  // A block file on a path too long for any DOS name makes a database.
  ASSERT_TRUE(DbCreate(1, "sub dir/" + longName + ".db"));
  ReleaseFilePointer(1);
  ASSERT_TRUE(DbOpen(1, "sub dir/" + longName + ".db"));
  ReleaseFilePointer(1);

  ResetBlockFiles();
  BlockFile dos;
  ASSERT_TRUE(OpenBlockFile(dos, "mixed.db"));  // case-insensitive again
  EXPECT_EQ(dos.hostPath, Path("Mixed.DB"));
}

TEST_F(BlockFileTest, AFileOpenedForReadingOnlyKeepsWhyAndAWriteGivesIt) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  WriteFile("ro.db", std::string(kBlockSize, 'r'));
  std::filesystem::permissions(Path("ro.db"), std::filesystem::perms::owner_read);
  SetFileNaming(FileNaming::HostPaths);
  BlockFile f;
  ASSERT_TRUE(OpenBlockFile(f, "ro.db"));
  EXPECT_TRUE(f.readOnly);
  EXPECT_EQ(f.readOnlyCause, EACCES);
  EXPECT_EQ(LastHostError(), 0);
  EXPECT_FALSE(WriteBlock(f, 1, Filled(0)));
  EXPECT_EQ(LastHostError(), EACCES);
}

TEST_F(BlockFileTest, AFailedWriteKeepsTheSystemError) {
  using qbx_test::HostCall;
  BlockFile f;
  ASSERT_TRUE(CreateBlockFile(f, "err.db"));
  qbx_test::FaultFiles disk;
  disk.Fail(HostCall::Write, 1, EIO);
  EXPECT_FALSE(WriteBlock(f, 1, Filled(1)));
  EXPECT_EQ(LastHostError(), EIO);
  disk.Fail(HostCall::Write, 2, ENOSPC);
  EXPECT_FALSE(WriteBlock(f, 1, Filled(1)));
  EXPECT_EQ(LastHostError(), ENOSPC);
}

// A truncate that fails leaves the length as it was and the status of the
// failure; at the device-error prompt Enter tries it again. Last of the
// file: the device-error handler it installs stays for the tests after it.
TEST_F(BlockFileTest, FailedTruncateKeepsTheLengthAndGivesItsStatus) {
  using qbx_test::HostCall;
  struct Case {
    const char* what;
    int err;
    bool prompt;  // the device-error handler installed, Esc cancels
    std::vector<KeyCode> keys;
    std::uint8_t status;
    int truncates;
  } cases[] = {
      // Without the handler (so first), as qbxtool runs.
      {"full disk", ENOSPC, false, {}, kFileCannotWrite, 1},
      {"device error", EIO, false, {}, kFileCannotWrite, 1},
      {"full disk, no prompt", ENOSPC, true, {}, kFileCannotWrite, 1},
      {"device error, Esc", EIO, true, {kKeyEsc}, kFileDeviceError, 1},
      {"device error, Enter", EIO, true, {kKeyEnter}, kFileOk, 2},
  };
  for (const Case& c : cases) {
    ResetErrors();  // no device-error handler until the case installs it
    BlockFile f;
    ASSERT_TRUE(CreateBlockFile(f, "cut.db"));
    for (std::uint32_t b = 1; b <= 3; ++b) ASSERT_TRUE(WriteBlock(f, b, Filled(static_cast<std::uint8_t>(b))));
    if (c.prompt) InstallCriticalErrorHandler();
    DeviceErrorScope cancellable = DeviceErrorScope::Cancellable();
    for (KeyCode k : c.keys) PushKeys({k});
    const int beeps = Screen().beeps;
    {
      qbx_test::FaultFiles disk;
      disk.Fail(HostCall::Truncate, 1, c.err);
      SetBlockCount(f, 1);
      EXPECT_EQ(disk.Calls(HostCall::Truncate), c.truncates) << c.what;
    }
    EXPECT_EQ(f.status, c.status) << c.what;
    EXPECT_EQ(f.cuts, 1u) << c.what;
    EXPECT_EQ(Screen().beeps > beeps, !c.keys.empty()) << c.what;  // the prompt was shown
    const std::size_t blocks = c.status == kFileOk ? 1 : 3;
    EXPECT_EQ(BlockCount(f), blocks) << c.what;
    EXPECT_EQ(ReadFile("cut.db").size(), blocks * kBlockSize) << c.what;
    EXPECT_EQ(PendingScriptedKeys(), 0u) << c.what;
    CloseBlockFile(f);
  }
}

}  // namespace
