// Block files: names and their statuses, block and byte transfers at the
// edges of a file, the null device and the injected full disk.
#include "storage/block_file.h"

#include <gtest/gtest.h>

#include <string>

#include "engine_fixture.h"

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

TEST_F(BlockFileTest, InjectedFullDiskFailsTheChosenWrites) {
  BlockFile f;
  ASSERT_TRUE(CreateBlockFile(f, "full.db"));
  ASSERT_TRUE(WriteBlock(f, 1, Filled(1)));
  FailNextWrites(1, 1);
  EXPECT_TRUE(WriteBlock(f, 2, Filled(2)));
  EXPECT_FALSE(WriteBlock(f, 3, Filled(3)));
  EXPECT_EQ(f.status, kFileCannotWrite);
  EXPECT_EQ(ReadFile("full.db").size(), 2 * kBlockSize);  // nothing of block 3
  EXPECT_TRUE(WriteBlock(f, 3, Filled(3)));

  FailNextWrites(2);
  EXPECT_FALSE(WriteBytes(f, "x"));
  SetBlockCount(f, 10);
  EXPECT_EQ(f.status, kFileCannotWrite);
  EXPECT_EQ(ReadFile("full.db").size(), 3 * kBlockSize);
  SetBlockCount(f, 10);
  EXPECT_EQ(f.status, kFileOk);
  EXPECT_EQ(ReadFile("full.db").size(), 10 * kBlockSize);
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

}  // namespace
