// The block scan and replay, what the run tells its callbacks, and going on
// (or not) after an error in a block's replay.
#include "recover/recover_fixture.h"

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fault_files.h"
#include "console/keyboard.h"
#include "console/screen_reporter.h"
#include "storage/block_cache.h"
#include "storage/verify.h"

namespace recover_test {
namespace {

// What Recover makes of a file in which no leaf survives: the new database
// after the repair phases and the indexing, worked out from the skeleton.
EntryMap EmptyRecovery() {
  return {
      {"", Hex("HBAM1205DEC84")},
      {"01", kGroupMark},
      {"02", kGroupMark},
      {"02/01", "0101"},
      {"02/02", "0101"},
      {"02/04", "0000000000"},  // no records; byte 1 the fixed mark 0
      {"02/05", Hex("X.0")},
      {"02/06", Hex("0")},
      {"02/09", Hex("X.0")},
      {"03", kGroupMark},
      {"03/05", kGroupMark},  // no fields: [03]/[00] gone
      {"04", kGroupMark},
      {"04/00", "0101"},  // the one empty layout stays
      {"04/05", kGroupMark},
      {"04/05/01", kGroupMark},
      {"04/05/01/05", kGroupMark},
      {"05", kGroupMark},  // no records: the root's [00] gone
      {"06", kGroupMark},
      {"06/05", kGroupMark},
      {"0a", kGroupMark},
      {"0a/01", kGroupMark},
      {"0a/03", kGroupMark},
      {"0a/05", kGroupMark},
      {"0a/0c", kGroupMark},
  };
}

TEST_F(RecoverTest, NothingToReplayGivesTheEmptyDatabase) {
  BlockData index{};
  SetBlockLevel(index, 1);
  SetBlockLast(index, 5);
  BlockData tooLong = Leaf("\x41\x0B\x01x");
  SetBlockLast(tooLong, kEntrySpace + 1);
  struct Case {
    const char* what;
    std::string bytes;
    std::uint32_t read, skipped;
  } cases[] = {
      {"empty file", "", 0, 0},
      {"only index blocks", Bytes({index, index, tooLong}), 3, 3},
      {"a part block only", std::string(300, '\0'), 0, 0},
  };
  for (const Case& c : cases) {
    WriteFile("bad.db", c.bytes);
    RecoverReport r = RunRecover("bad.db", "out.rec");
    EXPECT_EQ(r.blocksRead, c.read) << c.what;
    EXPECT_EQ(r.blocksSkipped, c.skipped) << c.what;
    EXPECT_EQ(r.entriesRecovered, 0u) << c.what;
    EXPECT_EQ(Walk("out.rec"), EmptyRecovery()) << c.what;
    EXPECT_TRUE(VerifyDatabase("out.rec").ok()) << c.what;
    EXPECT_EQ(Hbam().highestSlot, 0) << c.what;
  }
}

// Entries at the root under keys no repair phase looks at.
TEST_F(RecoverTest, LowerBlockWinsAndGroupsComeFromContextPrefixes) {
  const std::string b1 = "\x4B\x03old" "\xC1\x0C" "\x41\x01" "a" "\xC0";
  const std::string b2 = "\x4B\x03new" "\x4D\x01n";
  // Begins inside group 0C / group 0102 (context prefix), whose openers are
  // in no block of the file at all.
  const std::string b3 = "\xC1\x0E\xC2\x01\x02" "\x43\x02zz" "\x81\x04";
  // A new group whose keys repeat or fall: the first copy still wins and
  // a lower key still goes in.
  const std::string b4 = "\xC1\x0F" "\x42\x01" "a" "\x42\x01" "b" "\x41\x01" "c" "\xC0";
  // The old field indexes are not replayed; the indexing makes [01] anew.
  const std::string b5 = "\xC1\x01\xC1\x07" "\x42\x02" "zz" "\xC0\xC0" "\x50\x01" "p";
  WriteFile("bad.db", Bytes({Leaf(b1), Leaf(b2), Leaf(b3, 6), Leaf(b4), Leaf(b5)}));
  RecoverReport r = RunRecover("bad.db", "out.rec");
  EXPECT_EQ(r.leavesReplayed, 5u);
  EXPECT_EQ(r.duplicateKeys, 2u);
  EXPECT_EQ(r.entriesRecovered, 8u);
  EXPECT_EQ(r.indexEntriesLeftOut, 1u);
  EntryMap out = Walk("out.rec");
  EXPECT_EQ(out["0b"], Hex("old"));
  EXPECT_EQ(out["0c/01"], Hex("a"));
  EXPECT_EQ(out["0d"], Hex("n"));
  EXPECT_EQ(out["0e"], kGroupMark);
  EXPECT_EQ(out["0e/0102/03"], Hex("zz"));
  EXPECT_EQ(out["0e/0102/04"], "");
  EXPECT_EQ(out["0f/02"], Hex("a"));
  EXPECT_EQ(out["0f/01"], Hex("c"));
  EXPECT_EQ(out["01"], kGroupMark);
  EXPECT_FALSE(out.count("01/07"));
  EXPECT_EQ(out["10"], Hex("p"));
  EXPECT_TRUE(VerifyDatabase("out.rec").ok());
}

TEST_F(RecoverTest, ReplayStopsWhereTheBlockCannotBeRead) {
  struct Case {
    const char* what;
    std::string entries;
    std::vector<std::string> present, absent;
    std::uint32_t cutShort;
  } cases[] = {
      // A closer below the root ends the block; the top group's own end in
      // the last leaf is no damage.
      {"more closers than openers", "\xC1\x0B\x41\x01" "a" "\xC0\xC0\xC1\x0C\x41\x01" "b", {"0b/01"}, {"0c"}, 1},
      {"end of the top group", "\x4B\x01" "a" "\xC0", {"0b"}, {}, 0},
      // A value length running past the last position.
      {"value past the end", "\x4B\x01" "a" "\x4C\x09" "bc", {"0b"}, {"0c"}, 1},
      {"key past the end", "\x4B\x01" "a" "\x05\x0C", {"0b"}, {}, 1},
  };
  for (const Case& c : cases) {
    WriteFile("bad.db", Bytes({Leaf(c.entries)}));
    RecoverReport r = RunRecover("bad.db", "out.rec");
    EXPECT_EQ(r.leavesCutShort, c.cutShort) << c.what;
    EntryMap out = Walk("out.rec");
    for (const auto& p : c.present) EXPECT_TRUE(out.count(p)) << c.what << " " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(out.count(p)) << c.what << " " << p;
  }
}

// Block 2 of three leaves cannot be read (EIO). The scan reads many blocks
// at a time and, where such a read fails, block by block. Without the
// device-error prompt, as qbxtool runs, the block is counted as a device
// error and skipped, and the scan goes on with block 3. At the prompt Enter reads it
// again; Esc in cancellable mode skips it the same way.
TEST_F(RecoverTest, ReadErrorDuringTheScan) {
  using qbx_test::HostCall;
  struct Case {
    const char* what;
    bool prompt;
    KeyCode key;
    std::uint32_t read, deviceErrors, replayed;
    std::uint64_t duplicates;
    std::vector<std::string> present, absent;
  } cases[] = {
      // Without the handler (so first).
      {"no prompt", false, kNoKey, 3, 1, 2, 0, {"0b", "0d"}, {"0c"}},
      {"Enter", true, kKeyEnter, 3, 0, 3, 0, {"0b", "0c", "0d"}, {}},
      {"Esc", true, kKeyEsc, 3, 1, 2, 0, {"0b", "0d"}, {"0c"}},
  };
  for (const Case& c : cases) {
    ResetErrors();  // no device-error handler until the case installs it
    WriteFile("bad.db", Bytes({Leaf("\x4B\x01" "a"), Leaf("\x4C\x01" "b"), Leaf("\x4D\x01" "c")}));
    if (c.prompt) {
      InstallScreenReporter();  // the device-error prompt of the full screen
      InstallCriticalErrorHandler();
    }
    if (c.key != kNoKey) PushKeys({c.key});
    BlockFile file;
    ASSERT_TRUE(OpenBlockFile(file, "bad.db"));
    RecoverOutput output;
    ASSERT_TRUE(CreateRecoverOutput("out.rec", output));
    RecoverReport r;
    {
      std::optional<DeviceErrorScope> cancellable;
      if (c.key == kKeyEsc) cancellable.emplace(true, false);
      qbx_test::FaultFiles disk;
      // Every read that covers block 2 fails: the scan's first read (blocks
      // 1 to 3), the read of the rest from block 2 after block 1 was read
      // alone, and block 2 read alone.
      disk.Fail(HostCall::Read, 1, EIO);
      disk.Fail(HostCall::Read, 3, EIO, 2);
      r = RecoverFile(file, output, RecoverCallbacks{});
      EXPECT_EQ(disk.Failures(HostCall::Read), 3) << c.what;
    }
    CloseBlockFile(file);
    EXPECT_EQ(PendingScriptedKeys(), 0u) << c.what;
    EXPECT_EQ(r.blocksRead, c.read) << c.what;
    EXPECT_EQ(r.deviceErrors, c.deviceErrors) << c.what;
    EXPECT_EQ(r.blocksSkipped, c.deviceErrors) << c.what;
    EXPECT_EQ(r.leavesReplayed, c.replayed) << c.what;
    EXPECT_EQ(r.duplicateKeys, c.duplicates) << c.what;
    EntryMap out = Walk("out.rec");
    for (const auto& p : c.present) EXPECT_TRUE(out.count(p)) << c.what << " " << p;
    for (const auto& p : c.absent) EXPECT_FALSE(out.count(p)) << c.what << " " << p;
    EXPECT_TRUE(VerifyDatabase("out.rec").ok()) << c.what;
    SetReporter(Reporter{});
  }
}

// Twenty levels use the fixed numbers 1..20, deeper ones pool numbers; past
// the deepest level the rest of the block is left out and counted.
TEST_F(RecoverTest, DeepNestingUsesPoolPointersAndStopsPastTheLimit) {
  for (int levels : {30, kMaxReplayDepth + 5}) {
    std::string entries;
    for (int i = 0; i < levels; ++i) entries += "\xC1\x10";
    entries += "\x41\x01" "z";
    WriteFile("bad.db", Bytes({Leaf(entries)}));
    RecoverReport r = RunRecover("bad.db", "out.rec");
    EntryMap out = Walk("out.rec");
    // The groups made: every level up to the deepest one allowed.
    const int kept = std::min(levels, kMaxReplayDepth - 1);
    std::string path = "10";
    for (int i = 1; i < kept; ++i) path += "/10";
    EXPECT_EQ(out[path], kGroupMark) << levels;
    EXPECT_FALSE(out.count(path + "/10")) << levels;
    EXPECT_EQ(out.count(path + "/01") ? out[path + "/01"] : "none", levels == kept ? Hex("z") : "none") << levels;
    EXPECT_EQ(r.leavesTooDeep, levels == kept ? 0u : 1u) << levels;
    EXPECT_TRUE(VerifyDatabase("out.rec").ok()) << levels;
    EXPECT_EQ(Hbam().highestSlot, 0) << levels;
    for (int n = kFirstPoolNumber; n <= kLastPoolNumber; ++n)
      EXPECT_TRUE(Hbam().poolFree[n - kFirstPoolNumber]) << levels << " pool number " << n;
  }
}

// What a run tells its callbacks, recorded. At the first error it gives
// back the pool numbers the test held, so that the run can go on.
struct Seen {
  std::vector<std::pair<RecoverStage, std::string>> status;
  std::vector<std::uint32_t> blocks, records, asked;
  std::vector<int> held;
  bool answer = true;
};

void OnStatus(void* context, RecoverStage stage, std::string_view text) {
  static_cast<Seen*>(context)->status.emplace_back(stage, std::string(text));
}

void OnCount(void* context, RecoverStage stage, std::uint32_t count) {
  auto* seen = static_cast<Seen*>(context);
  (stage == RecoverStage::Scanning ? seen->blocks : seen->records).push_back(count);
}

bool OnError(void* context, std::uint32_t block) {
  auto* seen = static_cast<Seen*>(context);
  seen->asked.push_back(block);
  for (int n : seen->held) FreeFilePointer(n);
  seen->held.clear();
  return seen->answer;
}

std::vector<std::uint32_t> OneTo(std::uint32_t n) {
  std::vector<std::uint32_t> v(n);
  for (std::uint32_t i = 0; i < n; ++i) v[i] = i + 1;
  return v;
}

TEST_F(RecoverTest, TellsEachStageItsTextAndCounts) {
  CopyTestData("objects.db", "objects.db");
  const auto blocks = static_cast<std::uint32_t>(ReadFile("objects.db").size() / kBlockSize);
  Seen seen;
  const RecoverReport r = RunRecover("objects.db", "out.rec", RecoverCallbacks{&OnStatus, &OnCount, &OnError, &seen});
  using S = RecoverStage;
  const std::vector<std::pair<RecoverStage, std::string>> expected = {
      {S::Scanning, "Recovering Block "}, {S::Repairing, "Repairing Records"}, {S::Repairing, "Repairing Layouts"},
      {S::Repairing, "Repairing Fields "}, {S::Repairing, "Repairing Links  "}, {S::Indexing, "Indexing Record "},
      {S::Writing, "Writing File"}};
  EXPECT_EQ(seen.status, expected);
  EXPECT_EQ(seen.blocks, OneTo(blocks));
  EXPECT_EQ(seen.records, OneTo(300));
  EXPECT_EQ(r.recordsIndexed, 300u);
  EXPECT_TRUE(seen.asked.empty());
}

// The scan and the build of the output take no file pointer, however deep
// a leaf nests: with every pool number held until the repairs begin, a leaf
// 26 levels deep is replayed whole, nothing is asked and the repairs and
// the indexing make a sound file.
void OnStatusGivingBack(void* context, RecoverStage stage, std::string_view text) {
  auto* seen = static_cast<Seen*>(context);
  if (stage != RecoverStage::Scanning) {
    for (int n : seen->held) FreeFilePointer(n);
    seen->held.clear();
  }
  OnStatus(context, stage, text);
}

TEST_F(RecoverTest, DeepLeavesTakeNoFilePointer) {
  std::string deep;
  for (int i = 0; i < 25; ++i) deep += "\xC1\x10";
  deep += "\x41\x01" "z";
  WriteFile("bad.db", Bytes({Leaf(deep), Leaf("\x4B\x01" "a"), Leaf("\x4C\x01" "b")}));
  BlockFile file;
  ASSERT_TRUE(OpenBlockFile(file, "bad.db"));
  RecoverOutput output;
  ASSERT_TRUE(CreateRecoverOutput("out.rec", output));
  Seen seen;
  for (int n = kFirstPoolNumber; n <= kLastPoolNumber; ++n) seen.held.push_back(AllocFilePointer());
  const RecoverReport r = RecoverFile(file, output, RecoverCallbacks{&OnStatusGivingBack, &OnCount, &OnError, &seen});
  CloseBlockFile(file);
  EXPECT_TRUE(seen.asked.empty());
  EXPECT_TRUE(seen.held.empty()) << "the repairs began";
  EXPECT_EQ(r.replayErrors, 0u);
  EXPECT_TRUE(r.abandonedLeaves.empty());
  EXPECT_EQ(r.leavesReplayed, 3u);
  EXPECT_EQ(r.leavesTooDeep, 0u);
  EXPECT_EQ(r.groupsCreated, 25u);
  EXPECT_EQ(r.entriesRecovered, 3u);
  EXPECT_EQ(r.outcome, RecoverOutcome::Complete);
  EXPECT_EQ(seen.blocks, OneTo(3));
  EntryMap out = Walk("out.rec");
  EXPECT_EQ(out.count("0b"), 1u);
  EXPECT_EQ(out.count("0c"), 1u);
  std::string deepPath;
  for (int i = 0; i < 25; ++i) deepPath += "10/";
  EXPECT_EQ(out.count(deepPath + "01"), 1u);
  EXPECT_TRUE(VerifyDatabase("out.rec").ok());
  for (int n = kFirstPoolNumber; n <= kLastPoolNumber; ++n)
    EXPECT_TRUE(Hbam().poolFree[n - kFirstPoolNumber]) << "pool number " << n;
}

// The field indexes go into the draft itself: with many records, [01] needs
// far more leaves than the draft has spare blocks (its index blocks, the
// leaves before the root's [02]) and the file grows past them; with few
// records behind a large group, the spares are more than [01] needs and
// the leaves of the highest numbers fill the holes. Each with a cache that
// holds the whole file and with the smallest one. Either way the output is
// sound, every block up to its highest is in use, and it holds the intact
// input's field indexes, records and other group, and its record count.
TEST_F(RecoverTest, TheFieldIndexesGoIntoTheDraftInPlace) {
  struct Case {
    const char* what;
    int records;
    int otherEntries;  // plain entries of a group [30] of the root
  };
  const Case cases[] = {{"more new leaves than spares", 400, 0}, {"spares left over", 3, 4000}};
  for (const Case& c : cases) {
    for (const std::size_t buffers : {kDefaultCacheBuffers, kMinCacheBuffers}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(buffers) + " buffers");
      HbamInit(kSmallCache);
      ResetFilePointerIds();
      BuildSample("in.db", c.records);
      if (c.otherEntries > 0) {
        ASSERT_TRUE(DbOpen(1, "in.db"));
        const int group = CreateGroupAndOpen(1, P({1, 0x30, 0}));
        for (int i = 0; i < c.otherEntries; ++i)
          HbamPut(group, P({2, 0x40 + i / 256, i % 256}), std::string(60, static_cast<char>('a' + i % 26)));
        CloseFilePointer(group);
        HbamFlush();
        ReleaseFilePointer(1);
        ResetFilePointerIds();
      }
      const EntryMap in = Walk("in.db");
      ASSERT_EQ(in.count("30"), c.otherEntries > 0 ? 1u : 0u);
      HbamInit(buffers);
      ResetFilePointerIds();
      const RecoverReport r = RunRecover("in.db", "out.rec");
      EXPECT_EQ(r.outcome, RecoverOutcome::Complete);
      EXPECT_EQ(r.recordsIndexed, static_cast<std::uint32_t>(c.records));
      const VerifyResult v = VerifyDatabase("out.rec");
      EXPECT_TRUE(v.ok()) << (v.problems.empty() ? "" : v.problems.front());
      EXPECT_EQ(v.freeBlocks, 0u);
      std::uint32_t inUse = 0;
      for (const std::uint32_t n : v.blocksPerLevel) inUse += n;
      EXPECT_EQ(inUse, v.highestBlock);
      const EntryMap out = Walk("out.rec");
      // The field indexes, the records and the group behind them as the
      // input has them (the repairs drop the sample's layout elements,
      // which name no field: that part is not this test's).
      const auto part = [](const EntryMap& m) {
        EntryMap kept;
        for (const auto& [path, value] : m)
          for (const char* top : {"01", "05", "30"})
            if (path.rfind(top, 0) == 0) kept.emplace(path, value);
        return kept;
      };
      EXPECT_EQ(part(out), part(in));
      EXPECT_GT(part(in).size(), static_cast<std::size_t>(c.records * 5 + c.otherEntries));
      EXPECT_EQ(out.at("02/04"), Hex(RecordCountValue(static_cast<std::uint32_t>(c.records))));
      std::filesystem::remove(dir_ / "in.db");
      std::filesystem::remove(dir_ / "out.rec");
    }
  }
}

// A draft whose blocks do not add up to its leaves, free list and index
// (here a block taken from its end and left unused, as the indexing
// begins) is not spliced but built a second time from its stream: the
// output is sound, has no such block, and holds what a run without it
// makes.
void LeakABlock(void* context, RecoverStage stage, std::string_view) {
  auto* leaked = static_cast<std::uint16_t*>(context);
  if (stage != RecoverStage::Indexing || *leaked != 0) return;
  CacheBuffer& b = CacheAllocBlock(FileOf(1), *leaked);
  CacheMarkDirty(b);
}

TEST_F(RecoverTest, ADraftWhoseBlocksDoNotAddUpIsBuiltASecondTime) {
  BuildSample("in.db", 300);
  HbamInit(kDefaultCacheBuffers);
  ResetFilePointerIds();
  ASSERT_EQ(RunRecover("in.db", "plain.rec").outcome, RecoverOutcome::Complete);
  const EntryMap plain = Walk("plain.rec");
  HbamInit(kDefaultCacheBuffers);
  ResetFilePointerIds();
  std::uint16_t leaked = 0;
  const RecoverReport r = RunRecover("in.db", "out.rec", RecoverCallbacks{&LeakABlock, nullptr, nullptr, &leaked});
  EXPECT_EQ(r.outcome, RecoverOutcome::Complete);
  EXPECT_NE(leaked, 0u);
  EXPECT_EQ(r.recordsIndexed, 300u);
  const VerifyResult v = VerifyDatabase("out.rec");
  EXPECT_TRUE(v.ok()) << (v.problems.empty() ? "" : v.problems.front());
  EXPECT_EQ(v.freeBlocks, 0u);
  EXPECT_EQ(Walk("out.rec"), plain);
}

}  // namespace
}  // namespace recover_test
