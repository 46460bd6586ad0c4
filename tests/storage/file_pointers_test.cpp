// File pointer table and pool, flushing, and the database header: the bytes
// of a new file and the checks an existing one must pass.
#include "storage/file_pointers.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <tuple>

#include "engine_fixture.h"
#include "common/fault_files.h"
#include "common/testdata.h"

namespace {

// The two blocks of a new file, laid out from the header table.
std::string NewFileBytes() {
  std::string bytes(2 * kBlockSize, '\0');
  auto put = [&](std::size_t at, std::initializer_list<int> values) {
    for (int v : values) bytes[at++] = static_cast<char>(v);
  };
  put(0, {1, 0, 0, 0, 2, 0, 1, 0, 5, 0, 0x00, 0x02, 0x02, 0x00, 0xC0});
  put(kBlockSize, {0, 0, 0, 0, 0, 0, 1, 0, 16, 0, 0x00, 0x0D});
  bytes.replace(kBlockSize + 12, 13, "HBAM1205DEC84");
  bytes[kBlockSize + 25] = static_cast<char>(0xC0);
  return bytes;
}

class HbamTest : public EngineTest {
 protected:
  void ExpectFatal(const std::function<void()>& body, std::string_view message) {
    PushKeys({kKeyEsc});
    EXPECT_THROW(body(), ProgramEnd);
    EXPECT_NE(MessageLine().find(message), std::string::npos) << MessageLine();
  }
};

TEST_F(HbamTest, NewDatabaseIsExactlyTheTwoBlocksOfTheTable) {
  ASSERT_TRUE(DbCreate(1, "new.db"));
  EXPECT_EQ(LastFileError(), kFileOk);
  // New blocks reach the disk at once, zero-filled; their contents follow.
  EXPECT_EQ(ReadFile("new.db"), std::string(2 * kBlockSize, '\0'));
  const FilePointer& slot = Slot(1);
  EXPECT_EQ(slot.kind, kSlotOwner);
  EXPECT_EQ(slot.currentState, kEntryNone);
  EXPECT_EQ(std::make_tuple(slot.groupBlock, slot.groupPosition), std::make_tuple(1, 1));
  EXPECT_EQ(std::make_tuple(slot.currentBlock, slot.currentEntry, slot.currentPosition),
            std::make_tuple(2, 1, 1));
  EXPECT_EQ(slot.groupPathLength, 0);
  EXPECT_EQ(Hbam().highestSlot, 1);
  HbamFlush();
  EXPECT_EQ(slot.file->written, 0);
  EXPECT_EQ(ReadFile("new.db"), NewFileBytes());

  EXPECT_EQ(qbx_test::TestDataBytes("empty.db"), NewFileBytes());

  ReleaseFilePointer(1);
  EXPECT_EQ(Slot(1).kind, kSlotFree);
  EXPECT_EQ(Hbam().highestSlot, 0);
  EXPECT_TRUE(DbOpen(1, "NEW.DB"));
  EXPECT_EQ(LastFileError(), kFileOk);
}

TEST_F(HbamTest, OpenChecksBlocksOneAndTwo) {
  struct Case {
    const char* what;
    std::size_t offset;  // byte changed in the new file
    int value;           // new byte; -1 cuts the file at the offset
    std::uint8_t code;
  } cases[] = {
      {"signature HBAM2", kBlockSize + 16, '2', kFileOldVersion},
      {"signature HBAX", kBlockSize + 15, 'X', kFileNotDatabase},
      {"signature HBAM1 then anything", kBlockSize + 18, 'Z', kFileOk},
      {"signature length byte", kBlockSize + 11, 0x05, kFileOk},
      {"file shorter than two blocks", 1000, -1, kFileNotDatabase},
      {"root last position 503", 8, 503 & 0xFF, kFileNotDatabase},
      {"root level 0", 0, 0, kFileNotDatabase},
      {"root first position 2", 6, 2, kFileNotDatabase},
      {"root last equals first", 8, 1, kFileNotDatabase},
      {"leaf level 1", kBlockSize, 1, kFileNotDatabase},
      {"leaf first entry type", kBlockSize + 10, 0x01, kFileNotDatabase},
      {"leaf last position 503", kBlockSize + 8, 503 & 0xFF, kFileNotDatabase},
  };
  for (const Case& c : cases) {
    std::string bytes = NewFileBytes();
    if (c.value < 0) {
      bytes.resize(c.offset);
    } else {
      bytes[c.offset] = static_cast<char>(c.value);
      if (c.offset % kBlockSize == 8 && c.value == (503 & 0xFF)) bytes[c.offset + 1] = 503 >> 8;
    }
    WriteFile("check.db", bytes);
    bool ok = DbOpen(2, "check.db");
    EXPECT_EQ(LastFileError(), c.code) << c.what;
    EXPECT_EQ(ok, c.code == kFileOk) << c.what;
    EXPECT_EQ(Slot(2).kind, ok ? kSlotOwner : kSlotFree) << c.what;
    if (ok) ReleaseFilePointer(2);
    EXPECT_EQ(Screen().beeps, 0) << c.what;  // never the damaged-file report
  }
  struct NameCase {
    const char* name;
    std::uint8_t code;
  } names[] = {{"missing.db", kFileNotFound}, {"*.db", kFileBadName}, {"q:x.db", kFileBadName}};
  for (const NameCase& c : names) {
    EXPECT_FALSE(DbOpen(2, c.name)) << c.name;
    EXPECT_EQ(LastFileError(), c.code) << c.name;
    EXPECT_FALSE(FileErrorMessages(c.code).empty());
  }
  EXPECT_FALSE(DbCreate(2, "*.db"));
  EXPECT_EQ(LastFileError(), kFileBadName);
}

TEST_F(HbamTest, CreateOnAFullDiskFailsWithCodeThree) {
  for (int failing : {1, 2}) {
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, failing, ENOSPC);  // block 1, then block 2
    EXPECT_FALSE(DbCreate(1, "full.db"));
    EXPECT_EQ(LastFileError(), kFileCannotWrite);
    EXPECT_EQ(Slot(1).kind, kSlotFree);
  }
  // Nothing of the failed attempts is left in the cache to be written.
  HbamFlush();
  EXPECT_EQ(ReadFile("full.db").size(), kBlockSize);
  EXPECT_EQ(FileErrorMessages(kFileCannotWrite),
            "This device is full.  Type another filename or press Esc to exit.");
}

TEST_F(HbamTest, ScratchDatabaseOnTheNullDeviceLivesInTheCache) {
  ASSERT_TRUE(DbCreate(3, "nul:"));
  HbamFlush();
  EXPECT_EQ(BlockLevel(CacheGetBlock(FileOf(3), 1).data), 1);
  EXPECT_FALSE(DbOpen(4, "nul"));
  EXPECT_EQ(LastFileError(), kFileNotDatabase);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(HbamTest, PoolHandsOutNumbersInRotation) {
  ResetFilePointerIds();
  EXPECT_EQ(AllocFilePointer(), 21);
  EXPECT_EQ(AllocFilePointer(), 22);
  EXPECT_EQ(AllocFilePointer(), 23);
  FreeFilePointer(22);
  EXPECT_EQ(AllocFilePointer(), 22);
  EXPECT_EQ(AllocFilePointer(), 24);  // 23 is taken

  ResetFilePointerIds();
  for (int n = kFirstPoolNumber; n <= kLastPoolNumber; ++n) ASSERT_EQ(AllocFilePointer(), n);
  FreeFilePointer(30);
  FreeFilePointer(60);
  EXPECT_EQ(AllocFilePointer(), 60);
  EXPECT_EQ(AllocFilePointer(), 30);  // on past 100, round to 21
  int beeps = Screen().beeps;
  ExpectFatal([] { AllocFilePointer(); }, kTooManyFilesMessage);
  EXPECT_EQ(Screen().beeps - beeps, 3);
}

TEST_F(HbamTest, FreeingANumberOutsideThePoolIsAnInternalError) {
  ExpectFatal([] { FreeFilePointer(20); }, "Internal error (");
  ExpectFatal([] { FreeFilePointer(101); }, "Internal error (");
}

TEST_F(HbamTest, HighestMarkFallsToTheNextSlotInUse) {
  ASSERT_TRUE(DbCreate(3, "mark.db"));
  FilePointer& owner = Slot(3);
  owner.currentBlock = 7;
  owner.currentEntry = 40;
  owner.currentPosition = 44;
  owner.currentState = kEntryPlain;
  SetGroupPath(owner, "\x01\x04");
  DuplicateFilePointer(3, 5);
  EXPECT_EQ(Hbam().highestSlot, 5);
  const FilePointer& copy = Slot(5);
  EXPECT_EQ(copy.kind, kSlotShared);
  EXPECT_EQ(copy.file, owner.file);
  EXPECT_EQ(std::make_tuple(copy.currentBlock, copy.currentEntry, copy.currentPosition,
                            copy.currentState),
            std::make_tuple(7, 40, 44, kEntryPlain));
  EXPECT_EQ(GroupPathOf(copy), "\x01\x04");

  ReleaseFilePointer(5);
  EXPECT_EQ(Hbam().highestSlot, 3);
  EXPECT_EQ(Slot(5).file, nullptr);

  // Releasing the owner empties slots still sharing its file.
  DuplicateFilePointer(3, 8);
  ReleaseFilePointer(3);
  EXPECT_EQ(Slot(8).kind, kSlotFree);
  EXPECT_EQ(Slot(8).file, nullptr);
  EXPECT_EQ(Hbam().highestSlot, 8);
  ReleaseFilePointer(8);
  EXPECT_EQ(Hbam().highestSlot, 0);
}

TEST_F(HbamTest, ReleaseWritesTheFileBeforeClosingIt) {
  ASSERT_TRUE(DbCreate(1, "rel.db"));
  CacheBuffer& leaf = CacheGetBlock(FileOf(1), 2);
  leaf.data[400] = 0x5A;
  leaf.dirty = true;
  ReleaseFilePointer(1);
  EXPECT_EQ(ReadFile("rel.db")[kBlockSize + 400], 0x5A);
}

TEST_F(HbamTest, IdleFlushGivesWayToAWaitingKey) {
  ASSERT_TRUE(DbCreate(1, "idle.db"));  // blocks 1 and 2 dirty
  BlockFile& file = FileOf(1);
  auto writes = BlockFileStats().blockWrites;
  PushKeys({'x'});
  bool stopped = false;
  HbamFlushUntilKey(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_LE(BlockFileStats().blockWrites - writes, 1u);
  EXPECT_EQ(file.written, 1);  // not committed

  UseScriptedKeys();
  HbamFlushUntilKey(stopped);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(file.written, 0);
  EXPECT_EQ(ReadFile("idle.db"), NewFileBytes());
}

// A commit that fails is the "Error in file" report naming the file and the
// system's error; the file stays written, so the next flush commits it. At
// the report Enter tries the commit again.
TEST_F(HbamTest, AFailedFsyncIsReportedAndTriedAgain) {
  using qbx_test::HostCall;
  ASSERT_TRUE(DbCreate(1, "sync.db"));  // blocks 1 and 2 dirty
  BlockFile& file = FileOf(1);
  {
    qbx_test::FaultFiles disk;
    disk.Fail(HostCall::Fsync, 1, EIO, qbx_test::kAllLater);
    PushKeys({kKeyEsc});
    EXPECT_THROW(HbamFlush(), ProgramEnd);
    EXPECT_EQ(ReadFile("sync.db"), NewFileBytes());
    EXPECT_NE(MessageLine().find("Error in file (Error code "), std::string::npos) << MessageLine();
    EXPECT_EQ(LastFailure().fileName, "sync.db");
    EXPECT_EQ(LastFailure().hostError, EIO);
    EXPECT_EQ(file.status, kFileCannotWrite);
    EXPECT_EQ(file.written, 1);
    // The idle flush reports nothing and leaves it written.
    bool stopped = false;
    HbamFlushUntilKey(stopped);
    EXPECT_EQ(file.written, 1);
  }
  HbamFlush();
  EXPECT_EQ(file.written, 0);

  // Refused once: the report's own flush commits it, Enter finds it done.
  CacheGetBlock(file, 2).dirty = true;
  qbx_test::FaultFiles disk;
  disk.Fail(HostCall::Fsync, 1, EIO);
  const int beeps = Screen().beeps;
  PushKeys({kKeyEnter});
  HbamFlush();
  EXPECT_EQ(file.written, 0);
  EXPECT_EQ(disk.Calls(HostCall::Fsync), 4);
  EXPECT_EQ(Screen().beeps - beeps, 3);
  HbamFlush();
  EXPECT_EQ(disk.Calls(HostCall::Fsync), 4);
}

// A cut of the file that failed is not forgotten by a caller that goes on:
// the next flush reports it (once), as the file is not what was asked.
TEST_F(HbamTest, AFailedCutIsReportedByTheNextFlush) {
  ASSERT_TRUE(DbCreate(1, "cut.db"));
  HbamFlush();
  BlockFile& file = FileOf(1);
  {
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Truncate, 1, EIO);
    EXPECT_FALSE(SetBlockCount(file, 1));
  }
  EXPECT_EQ(file.written, 1);
  PushKeys({kKeyEsc});
  EXPECT_THROW(HbamFlush(), ProgramEnd);
  EXPECT_EQ(LastFailure().fileName, "cut.db");
  EXPECT_EQ(LastFailure().hostError, EIO);
  HbamFlush();
  EXPECT_EQ(file.written, 0);
  EXPECT_EQ(ReadFile("cut.db"), NewFileBytes());
}

// A close that fails loses what the system had not yet written: for a file
// with changes it is reported once the slot is free; a file only read is
// closed without a word.
TEST_F(HbamTest, AFailedCloseOfAChangedFileIsReported) {
  WriteFile("close.db", NewFileBytes());
  for (const bool change : {false, true}) {
    ASSERT_TRUE(change ? DbCreate(1, "close.db") : DbOpen(1, "close.db"));
    qbx_test::FaultFiles disk;
    disk.FailClose(1, EIO);
    if (change) {
      PushKeys({kKeyEsc});
      EXPECT_THROW(ReleaseFilePointer(1), ProgramEnd);
      EXPECT_EQ(LastFailure().fileName, "close.db");
      EXPECT_EQ(LastFailure().hostError, EIO);
    } else {
      ReleaseFilePointer(1);
    }
    EXPECT_EQ(disk.Closes(), 1);
    EXPECT_EQ(Slot(1).kind, kSlotFree);
    EXPECT_EQ(Hbam().highestSlot, 0);
  }
}

TEST_F(HbamTest, ErrorReportsFlushTheCacheFirst) {
  ASSERT_TRUE(DbCreate(1, "report.db"));
  PushKeys({kKeyEsc});
  EXPECT_THROW(FatalMessage("Something went wrong."), ProgramEnd);
  EXPECT_EQ(ReadFile("report.db"), NewFileBytes());
}

}  // namespace
