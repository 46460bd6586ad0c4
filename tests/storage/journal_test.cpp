// The rollback journal and the writers' lock: where the journal lies, what a
// later open does with one left behind (uncommitted, committed, torn, of
// another file, while its writer still holds the lock), and a kill at every
// moment of a rollback rolled back again.
#include "storage/journal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "common/fault_files.h"
#include "engine_fixture.h"
#include "storage/pointer_ops.h"

namespace {

TEST(JournalPathTest, ExtensionReplacedOrAppended) {
  const struct {
    const char* database;
    const char* journal;
  } cases[] = {
      {"a/b.db", "a/b.qbj"},     {"b", "b.qbj"},           {"a.d/b", "a.d/b.qbj"},
      {"x.qbj", "x.qbj.qbj"},    {"x.QBJ", "x.QBJ.qbj"},   {"/t/.hidden", "/t/.hidden.qbj"},
      {"c.tar.db", "c.tar.qbj"},
  };
  for (const auto& c : cases) EXPECT_EQ(JournalPath(c.database), c.journal) << c.database;
}

class JournalTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    SetFileNaming(FileNaming::HostPaths);
    db_ = Path("j.db");
    jr_ = Path("j.qbj");
    // Five blocks and a short tail: the length is restored to the byte.
    original_.clear();
    for (int i = 0; i < 5 * 512 + 100; ++i) original_ += static_cast<char>('A' + i % 23);
    WriteFile("j.db", original_);
  }

  // Opens j.db, begins a journal and rewrites it as a rewrite would: new
  // bytes in blocks 1 and 4 and the file cut to three blocks. The journal is
  // left as a kill would leave it.
  void InterruptedRewrite() {
    BlockFile file;
    ASSERT_TRUE(OpenBlockFile(file, db_));
    Journal journal;
    ASSERT_EQ(JournalBegin(journal, file), JournalStart::Ok);
    BlockData junk{};
    junk.fill(0x5A);
    ASSERT_TRUE(WriteBlock(file, 1, junk));
    ASSERT_TRUE(WriteBlock(file, 4, junk));
    SetBlockCount(file, 3);
    ASSERT_EQ(file.status, kFileOk);
  }

  JournalRecovery Recover() {
    BlockFile file;
    EXPECT_TRUE(OpenBlockFile(file, db_));
    return RecoverJournal(file);
  }

  std::string db_, jr_, original_;
};

TEST_F(JournalTest, UncommittedJournalPutsTheOriginalBackOnceOnly) {
  InterruptedRewrite();
  ASSERT_TRUE(std::filesystem::exists(jr_));
  ASSERT_NE(ReadFile("j.db"), original_);
  EXPECT_EQ(Recover(), JournalRecovery::RolledBack);
  EXPECT_EQ(ReadFile("j.db"), original_);
  EXPECT_FALSE(std::filesystem::exists(jr_));
  EXPECT_EQ(Recover(), JournalRecovery::None);
}

// A kill at every call of a rollback: the journal stays until the rollback
// is whole, and the next one puts the original back.
TEST_F(JournalTest, KillDuringTheRollbackIsRolledBackAgain) {
  int calls = 0;
  {
    InterruptedRewrite();
    qbx_test::FaultFiles count;
    ASSERT_EQ(Recover(), JournalRecovery::RolledBack);
    calls = count.AllCalls();
  }
  ASSERT_GT(calls, 4);
  for (int k = 0; k <= calls; ++k) {
    SCOPED_TRACE("kill after call " + std::to_string(k));
    WriteFile("j.db", original_);
    InterruptedRewrite();
    {
      qbx_test::FaultFiles disk;
      disk.KillAfter(k);
      Recover();
    }
    if (k < calls - 1) {  // the last two calls: the removal and its directory's fsync
      EXPECT_TRUE(std::filesystem::exists(jr_));
    }
    Recover();
    EXPECT_EQ(ReadFile("j.db"), original_);
    EXPECT_FALSE(std::filesystem::exists(jr_));
  }
}

// The database is written only once the whole journal is durable, so a
// journal with a torn tail (or a torn header) found the database as it was.
TEST_F(JournalTest, TornJournalCountsOnlyWholeCheckedRecords) {
  for (const std::uintmax_t keep : {std::uintmax_t{10}, kJournalHeaderSize + 2 * kJournalRecordSize + 300}) {
    SCOPED_TRACE("journal cut to " + std::to_string(keep));
    WriteFile("j.db", original_);
    {
      BlockFile file;
      ASSERT_TRUE(OpenBlockFile(file, db_));
      Journal journal;
      ASSERT_EQ(JournalBegin(journal, file), JournalStart::Ok);
    }
    std::filesystem::resize_file(jr_, keep);
    EXPECT_EQ(Recover(), JournalRecovery::RolledBack);
    EXPECT_EQ(ReadFile("j.db"), original_);
    EXPECT_FALSE(std::filesystem::exists(jr_));
  }
}

// A record that fails its check ends the records that count, wherever it is.
TEST_F(JournalTest, RecordThatFailsItsCheckEndsTheRollback) {
  InterruptedRewrite();
  std::string journal = ReadFile("j.qbj");
  journal[kJournalHeaderSize + 3 * kJournalRecordSize + 20] ^= 1;  // block 4's record
  WriteFile("j.qbj", journal);
  EXPECT_EQ(Recover(), JournalRecovery::RolledBack);
  const std::string after = ReadFile("j.db");
  ASSERT_EQ(after.size(), original_.size());
  EXPECT_EQ(after.substr(0, 3 * 512), original_.substr(0, 3 * 512));
  EXPECT_NE(after.substr(3 * 512, 512), original_.substr(3 * 512, 512)) << "block 4 is not taken from a bad record";
}

// In a journal of changed blocks too: the records of blocks 1, 2 and 4 are
// saved (block 3 is left out), and one byte changed anywhere in block 2's
// record (the last word included) ends the records that count there.
TEST_F(JournalTest, ChangedBlockRecordThatFailsItsCheckEndsTheRollback) {
  const JournalBlockFilter notThree{
      [](void*, std::uint16_t block, const std::uint8_t*) { return block != 3; }, nullptr};
  for (const std::size_t at : {std::size_t{0}, std::size_t{9}, std::size_t{300}, kJournalRecordSize - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at) + " of the record");
    WriteFile("j.db", original_);
    {
      BlockFile file;
      ASSERT_TRUE(OpenBlockFile(file, db_));
      Journal journal;
      ASSERT_EQ(JournalBeginChanged(journal, file, 4, notThree), JournalStart::Ok);
      BlockData junk{};
      junk.fill(0x5A);
      for (const std::uint16_t n : {1, 2, 4}) ASSERT_TRUE(WriteBlock(file, n, junk));
    }
    std::string journal = ReadFile("j.qbj");
    ASSERT_EQ(journal.size(), kJournalHeaderSize + 3 * kJournalRecordSize);
    journal[kJournalHeaderSize + kJournalRecordSize + at] ^= 0x10;  // the second record: block 2
    WriteFile("j.qbj", journal);
    EXPECT_EQ(Recover(), JournalRecovery::RolledBack);
    const std::string after = ReadFile("j.db");
    ASSERT_EQ(after.size(), original_.size());
    EXPECT_EQ(after.substr(0, 512), original_.substr(0, 512));
    EXPECT_NE(after.substr(512, 512), original_.substr(512, 512)) << "block 2 is not taken from a bad record";
    EXPECT_EQ(after.substr(2 * 512, 512), original_.substr(2 * 512, 512));
  }
}

// Once the commit mark is durable the new file stands: a cut that did not
// happen is finished by the next open.
TEST_F(JournalTest, CommittedJournalFinishesTheCut) {
  {
    BlockFile file;
    ASSERT_TRUE(OpenBlockFile(file, db_));
    Journal journal;
    ASSERT_EQ(JournalBegin(journal, file), JournalStart::Ok);
    BlockData fresh{};
    fresh.fill(0x33);
    ASSERT_TRUE(WriteBlock(file, 2, fresh));
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Truncate, 1, EIO);
    EXPECT_FALSE(JournalComplete(journal, file, 2));
    EXPECT_FALSE(journal.active);
  }
  ASSERT_TRUE(std::filesystem::exists(jr_));
  EXPECT_EQ(Recover(), JournalRecovery::Finished);
  const std::string after = ReadFile("j.db");
  EXPECT_EQ(after, original_.substr(0, 512) + std::string(512, '\x33'));
  EXPECT_FALSE(std::filesystem::exists(jr_));
}

TEST_F(JournalTest, JournalOfAnotherFileIsLeftAlone) {
  InterruptedRewrite();
  std::filesystem::copy_file(db_, Path("k.db"));
  std::filesystem::copy_file(jr_, Path("k.qbj"));
  BlockFile other;
  ASSERT_TRUE(OpenBlockFile(other, Path("k.db")));
  EXPECT_EQ(RecoverJournal(other), JournalRecovery::Foreign);
  EXPECT_TRUE(std::filesystem::exists(Path("k.qbj")));
}

// A journal whose writer still holds the lock is its work in progress: the
// file is in use, and nothing is rolled back under the writer's feet.
TEST_F(JournalTest, LockHeldByAWriterMakesTheFileInUse) {
  BlockFile writer;
  ASSERT_TRUE(OpenBlockFile(writer, db_));
  ASSERT_TRUE(LockBlockFile(writer));
  EXPECT_TRUE(LockBlockFile(writer)) << "held already";
  BlockFile second;
  ASSERT_TRUE(OpenBlockFile(second, db_));
  EXPECT_FALSE(LockBlockFile(second));
  EXPECT_EQ(LastHostError(), EWOULDBLOCK);
  Journal journal;
  ASSERT_EQ(JournalBegin(journal, writer), JournalStart::Ok);
  EXPECT_EQ(RecoverJournal(second), JournalRecovery::InUse);
  EXPECT_TRUE(std::filesystem::exists(jr_));
  CloseBlockFile(writer);
  EXPECT_TRUE(LockBlockFile(second)) << "the lock goes with the close";
}

// DbOpen applies a journal left beside a database before it reads a block,
// and says "in use" while the writer is alive.
TEST_F(JournalTest, DbOpenFindsALeftoverJournal) {
  ASSERT_TRUE(DbCreate(1, db_));
  for (int i = 0; i < 30; ++i) HbamPut(1, std::string(1, '\x02') + "k" + static_cast<char>('a' + i), std::string(60, 'v'));
  ReleaseFilePointer(1);
  const std::string database = ReadFile("j.db");
  {
    BlockFile writer;
    ASSERT_TRUE(OpenBlockFile(writer, db_));
    ASSERT_TRUE(LockBlockFile(writer));
    Journal journal;
    ASSERT_EQ(JournalBegin(journal, writer), JournalStart::Ok);
    BlockData junk{};
    junk.fill(0xEE);
    ASSERT_TRUE(WriteBlock(writer, 2, junk));
    EXPECT_FALSE(DbOpen(1, db_));
    EXPECT_EQ(LastFileError(), kFileInUse);
  }
  ASSERT_TRUE(DbOpen(1, db_));
  ReleaseFilePointer(1);
  EXPECT_EQ(ReadFile("j.db"), database);
  EXPECT_FALSE(std::filesystem::exists(jr_));
}

}  // namespace
