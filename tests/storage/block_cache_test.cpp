// Block cache: hits and misses, the order of reuse, write-back, pinning,
// relabelling, the free-block list and the disk-full and damaged-file
// dialogs.
#include "storage/block_cache.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "engine_fixture.h"
#include "common/fault_files.h"

namespace {

constexpr std::uint16_t kFileBlocks = 20;

class CacheTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Block i is filled with the byte i.
    std::vector<BlockData> blocks(kFileBlocks);
    for (std::uint16_t i = 0; i < kFileBlocks; ++i)
      blocks[i].fill(static_cast<std::uint8_t>(i + 1));
    WriteBlocks("blocks.db", blocks);
    ASSERT_TRUE(OpenBlockFile(file_, "blocks.db"));
  }
  void TearDown() override {
    CacheForgetFile(file_);
    CloseBlockFile(file_);
    EngineTest::TearDown();
  }
  std::uint64_t Reads() const { return BlockFileStats().blockReads; }

  void ExpectDamaged(const std::function<void()>& body) {
    PushKeys({kKeyEsc});
    EXPECT_THROW(body(), ProgramEnd);
    EXPECT_NE(MessageLine().find(kDamagedFileMessage), std::string::npos) << MessageLine();
    EXPECT_EQ(HelpContext(), kHelpDamagedFile);
  }

  // A database of one root and leaves 2..highest, with the given free list
  // head; each leaf links to nothing.
  void WriteDatabase(const std::string& name, std::uint16_t highest, std::uint16_t freeHead,
                     const std::vector<std::pair<std::uint16_t, std::uint16_t>>& freeLinks = {}) {
    std::vector<BlockData> blocks(highest);
    blocks[0] = Block(1, freeHead, highest, 1, {0x00, 0x02, 0x02, 0x00, 0xC0});
    blocks[1] = Block(0, 0, 0, 1, {0x81, 'a', 0xC0});
    for (auto [block, next] : freeLinks) SetBlockPrevious(blocks[block - 1], next);
    WriteBlocks(name, blocks);
  }

  BlockFile file_;
};

TEST_F(CacheTest, FewerThanElevenBuffersIsNotEnoughMemory) {
  PushKeys({kKeyEnter, kKeyEsc});  // only Esc goes on
  EXPECT_THROW(CacheInit(kMinCacheBuffers - 1), ProgramEnd);
  EXPECT_NE(
      MessageLine().find("There is not enough memory in your system to run Quillbox. Press Esc."),
      std::string::npos)
      << MessageLine();
  EXPECT_EQ(PendingScriptedKeys(), 0u);
  CacheInit(kMinCacheBuffers);
  EXPECT_EQ(CacheBufferCount(), kMinCacheBuffers);
}

TEST_F(CacheTest, SameBlockTwiceIsReadOnce) {
  auto before = Reads();
  CacheBuffer& a = CacheGetBlock(file_, 3);
  CacheBuffer& b = CacheGetBlock(file_, 3);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(Reads() - before, 1u);
  EXPECT_EQ(a.data[0], 3);
  EXPECT_EQ(CacheListPosition(a), 0u);
}

TEST_F(CacheTest, LeastRecentlyUsedIsReusedAndDirtyDataWrittenFirst) {
  CacheInit(kMinCacheBuffers);
  const std::uint16_t n = kMinCacheBuffers;
  for (std::uint16_t b = 1; b <= n; ++b) CacheGetBlock(file_, b);
  CacheBuffer& first = CacheGetBlock(file_, 1);  // used again: now at the front
  first.data[100] = 0xAB;
  first.dirty = true;
  auto before = Reads();
  CacheGetBlock(file_, n + 1);  // reuses block 2's buffer, not block 1's
  CacheGetBlock(file_, 1);
  EXPECT_EQ(Reads() - before, 1u);
  CacheGetBlock(file_, 2);  // block 2 comes back from the file
  EXPECT_EQ(Reads() - before, 2u);

  // n further distinct blocks push block 1 out: it is written before reuse.
  for (std::uint16_t b = 3; b <= n + 2; ++b) CacheGetBlock(file_, b);
  EXPECT_EQ(static_cast<std::uint8_t>(ReadFile("blocks.db")[100]), 0xAB);
  EXPECT_EQ(file_.written, 1);
  before = Reads();
  EXPECT_EQ(CacheGetBlock(file_, 1).data[100], 0xAB);
  EXPECT_EQ(Reads() - before, 1u);
}

// Blocks written behind are on disk and clean once taken back; one changed
// and marked dirty while under way stays dirty, and so does a run whose
// write the file refused, for a later write-back to write.
TEST_F(CacheTest, WrittenBehindBlocksAreCleanOnceTakenBackUnlessChangedMeanwhile) {
  using qbx_test::HostCall;
  for (std::uint16_t b = 1; b <= 4; ++b) {
    CacheBuffer& buffer = CacheGetBlock(file_, b);
    buffer.data[7] = 0xC0 + b;
    CacheMarkDirty(buffer);
  }
  CacheWriteBehind(file_, 2, 5);  // blocks 2, 3 and 4
  CacheBuffer& three = CacheGetBlock(file_, 3);
  EXPECT_EQ(three.pins, 1u);
  three.data[8] = 0x77;
  CacheMarkDirty(three);
  CacheWriteBehindWait();
  EXPECT_TRUE(CacheGetBlock(file_, 1).dirty);  // not handed
  EXPECT_FALSE(CacheGetBlock(file_, 2).dirty);
  EXPECT_TRUE(three.dirty);
  EXPECT_EQ(three.pins, 0u);
  EXPECT_FALSE(CacheGetBlock(file_, 4).dirty);
  EXPECT_EQ(file_.written, 1);
  const std::string bytes = ReadFile("blocks.db");
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[kBlockSize + 7]), 0xC2);
  EXPECT_EQ(static_cast<std::uint8_t>(bytes[3 * kBlockSize + 7]), 0xC4);

  qbx_test::FaultFiles faults;
  faults.Fail(HostCall::Write, 1, ENOSPC);
  CacheBuffer& two = CacheGetBlock(file_, 2);
  two.data[9] = 0x55;
  CacheMarkDirty(two);
  CacheWriteBehind(file_, 2, 3);
  CacheWriteBehindWait();
  EXPECT_TRUE(two.dirty);
}

// A write-back the file refuses, when a buffer is reused or at a flush, is
// the "Error in file" report naming the file, the block and the system's
// error, and the buffer stays dirty: Esc ends the command with the change
// still held, Enter tries the write again.
TEST_F(CacheTest, RefusedWriteBackIsReportedAndTheBufferStaysDirty) {
  using qbx_test::HostCall;
  CacheInit(kMinCacheBuffers);
  CacheBuffer& one = CacheGetBlock(file_, 1);
  one.data[0] = 0xEE;
  one.dirty = true;
  auto expectReported = [&](const char* where) {
    EXPECT_NE(MessageLine().find("Error in file (Error code "), std::string::npos) << where;
    EXPECT_EQ(LastFailure().kind, FailureKind::FileCheck) << where;
    EXPECT_EQ(LastFailure().fileName, "blocks.db") << where;
    EXPECT_EQ(LastFailure().block, 1u) << where;
    EXPECT_EQ(LastFailure().hostError, ENOSPC) << where;
    EXPECT_TRUE(one.dirty) << where;
    EXPECT_EQ(one.owner, &file_) << where;
    EXPECT_EQ(one.blockNumber, 1) << where;
  };
  {
    qbx_test::FaultFiles disk;
    disk.Fail(HostCall::Write, 1, ENOSPC, qbx_test::kAllLater);
    PushKeys({kKeyEsc});
    EXPECT_THROW(
        for (std::uint16_t b = 2; b <= kMinCacheBuffers + 1; ++b) CacheGetBlock(file_, b),  // block 1's buffer goes
        ProgramEnd);
    expectReported("reuse");
    PushKeys({kKeyEsc});
    EXPECT_THROW(CacheFlushAll(), ProgramEnd);
    expectReported("flush");
  }
  EXPECT_EQ(static_cast<std::uint8_t>(ReadFile("blocks.db")[0]), 1);
  EXPECT_EQ(CacheGetBlock(file_, 1).data[0], 0xEE);  // the change is still held

  // The flush's write and the one the report's own flush tries are refused
  // (each the run, then the block on its own); Enter tries again, and the
  // disk takes it.
  qbx_test::FaultFiles disk;
  disk.Fail(HostCall::Write, 1, EIO, 4);
  const int beeps = Screen().beeps;
  PushKeys({kKeyEnter});
  EXPECT_TRUE(CacheFlushAll());
  EXPECT_EQ(disk.Calls(HostCall::Write), 5);
  EXPECT_EQ(Screen().beeps - beeps, 3);  // one report
  EXPECT_FALSE(one.dirty);
  EXPECT_EQ(static_cast<std::uint8_t>(ReadFile("blocks.db")[0]), 0xEE);
}

// The flush a report makes before its message meets the same refusal: it
// shows nothing of its own, so the report shown is the one raised, once,
// and the buffer is left dirty.
TEST_F(CacheTest, AReportsOwnFlushNeitherRepeatsNorHidesIt) {
  using qbx_test::HostCall;
  CacheBuffer& one = CacheGetBlock(file_, 1);
  one.data[0] = 0xEE;
  one.dirty = true;
  qbx_test::FaultFiles disk;
  disk.Fail(HostCall::Write, 1, ENOSPC, qbx_test::kAllLater);
  const int beeps = Screen().beeps;
  PushKeys({kKeyEsc});
  EXPECT_THROW(FatalMessage("Something went wrong."), ProgramEnd);
  EXPECT_EQ(LastFailure().kind, FailureKind::Fatal);
  EXPECT_EQ(LastFailure().text, "Something went wrong.");
  EXPECT_NE(MessageLine().find("Something went wrong."), std::string::npos) << MessageLine();
  EXPECT_EQ(Screen().beeps - beeps, 3);
  EXPECT_EQ(disk.Calls(HostCall::Write), 2);  // the run, then the block on its own: once
  EXPECT_TRUE(one.dirty);
  EXPECT_EQ(PendingScriptedKeys(), 0u);
}

// The idle flush reports nothing (it runs inside the key wait): a refused
// buffer stays dirty for the next flush.
TEST_F(CacheTest, IdleFlushLeavesARefusedBufferDirty) {
  using qbx_test::HostCall;
  CacheBuffer& one = CacheGetBlock(file_, 1);
  one.dirty = true;
  qbx_test::FaultFiles disk;
  disk.Fail(HostCall::Write, 1, EIO);
  bool stopped = false;
  CacheFlushUntilKey(stopped);
  EXPECT_EQ(disk.Failures(HostCall::Write), 1);
  EXPECT_TRUE(one.dirty);
  EXPECT_EQ(CacheStats().failedWriteBacks, 1u);
  EXPECT_TRUE(CacheFlushAll());
  EXPECT_FALSE(one.dirty);
}

TEST_F(CacheTest, PinnedBufferIsNeverReused) {
  CacheInit(kMinCacheBuffers);
  CacheBuffer& held = CacheGetBlock(file_, 1);
  {
    PinnedBuffer pin(held);
    for (std::uint16_t b = 2; b <= kFileBlocks; ++b) CacheGetBlock(file_, b);
    EXPECT_EQ(held.owner, &file_);
    EXPECT_EQ(held.blockNumber, 1);
    auto before = Reads();
    CacheGetBlock(file_, 1);
    EXPECT_EQ(Reads(), before);
  }
  EXPECT_EQ(held.pins, 0u);
}

TEST_F(CacheTest, NewBlockTakesTheFirstFreeBufferFromTheFront) {
  CacheInit(kMinCacheBuffers);
  for (std::uint16_t b = 1; b <= kMinCacheBuffers; ++b) CacheGetBlock(file_, b);
  CacheBuffer& five = CacheGetBlock(file_, 5);
  CacheGetBlock(file_, 6);
  CacheDetach(five);  // free, second in the list
  BlockFile other;
  ASSERT_TRUE(CreateBlockFile(other, "new.db"));
  CacheBuffer* fresh = nullptr;
  ASSERT_TRUE(CacheNewBlock(other, 1, fresh));
  EXPECT_EQ(fresh, &five);
  EXPECT_EQ(CacheListPosition(*fresh), 0u);
  EXPECT_EQ(fresh->data, BlockData{});
  EXPECT_EQ(other.written, 1);
  EXPECT_EQ(ReadFile("new.db"), std::string(kBlockSize, '\0'));
  auto before = Reads();
  CacheGetBlock(file_, 1);  // the tail was left alone
  EXPECT_EQ(Reads(), before);

  {
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, 1, ENOSPC);
    CacheBuffer* failed = nullptr;
    EXPECT_FALSE(CacheNewBlock(other, 2, failed));
    EXPECT_EQ(failed, nullptr);
  }

  // A buffer freed near the front is taken before the never used ones behind.
  CacheInit(kMinCacheBuffers);
  for (std::uint16_t b = 1; b <= 3; ++b) CacheGetBlock(file_, b);
  CacheBuffer& two = CacheGetBlock(file_, 2);
  CacheGetBlock(file_, 3);
  CacheDetach(two);
  ASSERT_TRUE(CacheNewBlock(other, 2, fresh));
  EXPECT_EQ(fresh, &two);
  CacheForgetFile(other);
  CloseBlockFile(other);
}

TEST_F(CacheTest, RelabelledBuffersAreWrittenToTheirNewPlaces) {
  CacheBuffer& three = CacheGetBlock(file_, 3);
  CacheBuffer& four = CacheGetBlock(file_, 4);
  CacheSwapBlockNumbers(three, four);
  auto before = Reads();
  EXPECT_EQ(&CacheGetBlock(file_, 4), &three);
  EXPECT_EQ(&CacheGetBlock(file_, 3), &four);
  EXPECT_EQ(Reads(), before);
  CacheBuffer& six = CacheGetBlock(file_, 6);
  CacheDetach(six);
  six.dirty = true;  // a detached buffer is never written back
  CacheFlushAll();
  std::string disk = ReadFile("blocks.db");
  EXPECT_EQ(disk[2 * kBlockSize], 4);
  EXPECT_EQ(disk[3 * kBlockSize], 3);
  EXPECT_EQ(disk[5 * kBlockSize], 6);
}

TEST_F(CacheTest, ForgottenFileLosesItsChangesAndIsReadAgain) {
  CacheBuffer& b = CacheGetBlock(file_, 2);
  b.data[0] = 0xEE;
  b.dirty = true;
  CacheForgetFile(file_);
  CacheFlushAll();
  EXPECT_EQ(ReadFile("blocks.db")[kBlockSize], 2);
  auto before = Reads();
  EXPECT_EQ(CacheGetBlock(file_, 2).data[0], 2);
  EXPECT_EQ(Reads() - before, 1u);
}

// Memory handed back holds only free buffers: the blocks cached (clean,
// dirty or pinned) stay as they were, and the free buffers are free and
// clean when used again, in their old places in the list.
TEST_F(CacheTest, ReleasedMemoryOfFreeBuffersLeavesTheCachedBlocksAsTheyWere) {
  CacheInit(4096);  // many pages of buffers, most of them never used
  for (std::uint16_t n = 1; n <= kFileBlocks; ++n) CacheGetBlock(file_, n);
  CacheBuffer& dirty = CacheGetBlock(file_, 3);
  dirty.data[7] = 0xEE;
  CacheMarkDirty(dirty);
  const PinnedBuffer pinned(CacheGetBlock(file_, 9));
  for (std::uint16_t n = 10; n <= kFileBlocks; ++n) CacheDetach(CacheGetBlock(file_, n));
  const std::size_t position = CacheListPosition(dirty);

  CacheReleaseFreeMemory();

  EXPECT_EQ(CacheListPosition(dirty), position);
  const auto reads = Reads();
  EXPECT_EQ(CacheGetBlock(file_, 3).data[7], 0xEE);
  EXPECT_TRUE(CacheFind(file_, 3)->dirty);
  EXPECT_EQ(CacheGetBlock(file_, 9).data[100], 9);
  for (std::uint16_t n = 1; n <= 9; ++n) EXPECT_NE(CacheFind(file_, n), nullptr) << n;
  EXPECT_EQ(Reads(), reads);
  // The released buffers take blocks again, read from the file.
  for (std::uint16_t n = 10; n <= kFileBlocks; ++n) EXPECT_EQ(CacheGetBlock(file_, n).data[511], n);
  CacheBuffer* fresh = nullptr;
  ASSERT_TRUE(CacheNewBlock(file_, kFileBlocks + 1, fresh));
  EXPECT_FALSE(fresh->dirty);
  EXPECT_EQ(fresh->pins, 0u);
  ASSERT_TRUE(CacheFlushAll());
  EXPECT_EQ(static_cast<std::uint8_t>(ReadFile("blocks.db")[2 * kBlockSize + 7]), 0xEE);
}

TEST_F(CacheTest, BlockZeroIsTheDamagedFileReportWhateverTheMode) {
  for (bool cancellable : {false, true}) {
    ResetScreen();
    DeviceErrorScope mode(cancellable, false);
    ExpectDamaged([&] { CacheGetBlock(file_, 0); });
  }
}

TEST_F(CacheTest, UnreadableBlockIsDamagedUnlessOpening) {
  ExpectDamaged([&] { CacheGetBlock(file_, kFileBlocks + 1); });
  // Not left behind as if it had been read.
  auto before = Reads();
  ExpectDamaged([&] { CacheGetBlock(file_, kFileBlocks + 1); });
  EXPECT_EQ(Reads() - before, 1u);

  ResetScreen();
  int beeps = Screen().beeps;
  CacheBuffer* read = nullptr;
  {
    DeviceErrorScope mode = DeviceErrorScope::Cancellable();
    read = &CacheGetBlock(file_, kFileBlocks + 1);
  }
  CacheBuffer& b = *read;
  EXPECT_EQ(file_.status, kFileCannotWrite);
  EXPECT_EQ(Screen().beeps, beeps);
  EXPECT_EQ(b.data, BlockData{});
}

TEST_F(CacheTest, AllocationTakesTheFreeListFirstThenGrowsTheFile) {
  // Free list 7 -> 4.
  WriteDatabase("alloc.db", 8, 7, {{7, 4}, {4, 0}});
  BlockFile db;
  ASSERT_TRUE(OpenBlockFile(db, "alloc.db"));
  std::uint16_t n = 0;
  CacheAllocBlock(db, n);
  EXPECT_EQ(n, 7);
  EXPECT_EQ(FreeListHead(CacheGetBlock(db, 1).data), 4);
  CacheAllocBlock(db, n);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(FreeListHead(CacheGetBlock(db, 1).data), 0);
  CacheBuffer& fresh = CacheAllocBlock(db, n);
  EXPECT_EQ(n, 9);
  EXPECT_EQ(fresh.data, BlockData{});
  EXPECT_EQ(HighestBlock(CacheGetBlock(db, 1).data), 9);
  EXPECT_EQ(ReadFile("alloc.db").size(), 9 * kBlockSize);  // on disk at once
  EXPECT_TRUE(CacheGetBlock(db, 1).dirty);
  CacheForgetFile(db);
}

TEST_F(CacheTest, FreedBlockLeavesItsChainForTheFreeList) {
  std::vector<BlockData> blocks(5);
  blocks[0] = Block(1, 4, 5, 1, {0x00, 0x02, 0x02, 0x00, 0xC0});
  blocks[1] = Block(0, 0, 3, 1, {0x81, 'a'});
  blocks[2] = Block(0, 2, 5, 1, {0x81, 'b'});
  blocks[3] = Block(0, 0, 0, 1, {});
  blocks[4] = Block(0, 3, 0, 1, {0x81, 'c', 0xC0});
  WriteBlocks("free.db", blocks);
  BlockFile db;
  ASSERT_TRUE(OpenBlockFile(db, "free.db"));
  CacheFreeBlock(db, 3);
  CacheFlushAll();
  CacheForgetFile(db);
  std::string disk = ReadFile("free.db");
  auto word = [&](std::uint16_t block, std::size_t offset) {
    return static_cast<std::uint8_t>(disk[(block - 1) * kBlockSize + offset]);
  };
  EXPECT_EQ(word(1, kPreviousOffset), 3);  // free-list head
  EXPECT_EQ(word(3, kPreviousOffset), 4);  // the old head
  EXPECT_EQ(word(3, kNextOffset), 5);      // other words left as they were
  EXPECT_EQ(word(2, kNextOffset), 5);
  EXPECT_EQ(word(5, kPreviousOffset), 2);
}

// The help page declared while the disk-full question waits, and the row it
// shows, seen from the F1 hook.
std::uint8_t helpSeen = 0;
std::string rowSeen;
void RecordHelp() {
  helpSeen = HelpContext();
  rowSeen = RowText(24);
}

TEST_F(CacheTest, DiskFullDialogRepeatsOnEscAndReportsWhenPackingFreesNothing) {
  WriteDatabase("fulldisk.db", 2, 0);
  BlockFile db;
  ASSERT_TRUE(OpenBlockFile(db, "fulldisk.db"));
  SetHelpHook(&RecordHelp);
  DrawText(kAttrTitle, 0, 0, "Quillbox Utilities");
  qbx_test::FaultFiles disk;
  disk.Fail(qbx_test::HostCall::Write, 1, ENOSPC);
  PushKeys({kKeyF1, kKeyEsc, kKeyEsc, kKeyEnter, kKeyEsc});
  int beeps = Screen().beeps;
  std::uint16_t n = 0;
  EXPECT_THROW(CacheAllocBlock(db, n), ProgramEnd);
  EXPECT_EQ(helpSeen, kHelpDiskFull);
  EXPECT_NE(Cp437ToUtf8(rowSeen).find(
                "Warning: The disk is full.  Press F1 for Help, or ◄──┘ to compress the file."),
            std::string::npos)
      << Cp437ToUtf8(rowSeen);
  EXPECT_EQ(Screen().beeps - beeps, 3 * 3 + 3);  // three questions, then the report
  EXPECT_EQ(HelpContext(), kHelpNotCompressed);
  EXPECT_NE(MessageLine().find(kNotCompressedMessage), std::string::npos) << MessageLine();
  EXPECT_EQ(ReadFile("fulldisk.db").size(), 2 * kBlockSize);
  SetHelpHook(nullptr);
  CacheForgetFile(db);
}

TEST_F(CacheTest, DiskFullDialogPacksTheLeavesOnEnterAndTakesAFreedBlock) {
  // Two small leaves: block 3 ("b") is reached through its separator.
  std::vector<BlockData> blocks(3);
  blocks[0] = Block(1, 0, 3, 1, {0x00, 0x02, 0x02, 0x00, 0x01, 'b', 0x02, 0x03, 0x00, 0xC0});
  std::vector<std::uint8_t> first = {0x00, 0x0D};
  for (char c : std::string_view("HBAM1205DEC84")) first.push_back(static_cast<std::uint8_t>(c));
  first.insert(first.end(), {0x81, 'a'});
  blocks[1] = Block(0, 0, 3, 1, first);
  blocks[2] = Block(0, 2, 0, 1, {0x81, 'b', 0xC0});
  WriteBlocks("pack.db", blocks);
  BlockFile db;
  ASSERT_TRUE(OpenBlockFile(db, "pack.db"));
  DrawText(kAttrTitle, 0, 0, "Quillbox Utilities");
  DrawText(kAttrNormal, 23, 3, "Type the filename");
  std::string row0 = RowText(0), row23 = RowText(23), row24 = RowText(24);
  std::uint16_t n = 0;
  {
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, 1, ENOSPC);
    PushKeys({kKeyEsc, kKeyEnter});
    CacheAllocBlock(db, n);
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(FreeListHead(CacheGetBlock(db, 1).data), 0);
  CacheBuffer& leaf = CacheGetBlock(db, 2);
  EXPECT_EQ(BlockNext(leaf.data), 0);
  EXPECT_EQ(BlockLast(leaf.data), first.size() + 3);  // "b" and the end byte moved in
  EXPECT_EQ(RowText(0), row0);
  EXPECT_EQ(RowText(23), row23);
  EXPECT_EQ(RowText(24), row24);
  CacheForgetFile(db);
}

TEST_F(CacheTest, FileAtTheLargestBlockNumberIsMetAsAFullDisk) {
  std::vector<BlockData> blocks(2);
  blocks[0] = Block(1, 0, kMaxBlockNumber, 1, {0x00, 0x02, 0x02, 0x00, 0xC0});
  blocks[1] = Block(0, 0, 0, 1, {0x81, 'a', 0xC0});
  WriteBlocks("limit.db", blocks);
  BlockFile db;
  ASSERT_TRUE(OpenBlockFile(db, "limit.db"));
  auto writes = BlockFileStats().blockWrites;
  PushKeys({kKeyEnter, kKeyEsc});
  std::uint16_t n = 0;
  EXPECT_THROW(CacheAllocBlock(db, n), ProgramEnd);
  EXPECT_EQ(HelpContext(), kHelpNotCompressed);
  EXPECT_EQ(BlockFileStats().blockWrites - writes, 0u);  // no block 65,536 was tried
  CacheForgetFile(db);
}

}  // namespace
