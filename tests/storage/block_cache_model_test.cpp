// Block cache against a plain model of its list: a random mix of fetches,
// changes, new blocks, detaches, drops past an end, relabels and swaps, pins, flushes,
// forgets and read-aheads, with after every step the same buffer handed out,
// the same list order, the same misses and the same bytes as the model's
// walk of one list gives. Then the drop, flush and read-ahead cases that
// matter one by one.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "common/fault_files.h"

namespace {

constexpr std::size_t kBuffers = 13;
constexpr std::uint16_t kFixedBlocks = 40;  // file 0, never cut
constexpr std::size_t kProbe = 100;         // the byte of a block the model follows
constexpr std::size_t kMaxPins = 3;

struct ModelBuffer {
  int owner = -1;  // file 0 or 1, -1 = free
  std::uint16_t block = 0;
  bool dirty = false;
  std::uint8_t probe = 0;
  unsigned pins = 0;
  CacheBuffer* real = nullptr;  // bound when the cache first hands it out
};

// The cache as the list of the format's own description: front first,
// a linear walk for every lookup.
struct Model {
  std::vector<ModelBuffer> buffers{kBuffers};
  std::vector<std::size_t> list;  // buffer ids, front first
  std::map<std::uint16_t, std::uint8_t> disk[2];
  std::uint64_t misses = 0;

  Model() {
    for (std::size_t i = 0; i < kBuffers; ++i) list.push_back(i);
  }
  std::size_t Position(std::size_t id) const {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), id) - list.begin());
  }
  void ToFront(std::size_t id) {
    list.erase(list.begin() + static_cast<long>(Position(id)));
    list.insert(list.begin(), id);
  }
  int Find(int f, std::uint16_t n) const {
    for (std::size_t id : list)
      if (buffers[id].owner == f && buffers[id].block == n) return static_cast<int>(id);
    return -1;
  }
  void WriteBack(ModelBuffer& b) {
    if (b.owner >= 0 && b.dirty) disk[b.owner][b.block] = b.probe;
    b.dirty = false;
  }
  std::size_t LastUnpinned() const {
    for (auto it = list.rbegin(); it != list.rend(); ++it)
      if (buffers[*it].pins == 0) return *it;
    return kBuffers;
  }
  std::size_t Get(int f, std::uint16_t n) {
    int found = Find(f, n);
    if (found < 0) {
      ++misses;
      found = static_cast<int>(LastUnpinned());
      ModelBuffer& b = buffers[static_cast<std::size_t>(found)];
      WriteBack(b);
      b.owner = f;
      b.block = n;
      b.probe = disk[f][n];
    }
    ToFront(static_cast<std::size_t>(found));
    return static_cast<std::size_t>(found);
  }
  std::size_t New(int f, std::uint16_t n) {
    std::size_t id = kBuffers;
    for (std::size_t i : list)
      if (buffers[i].owner < 0 && buffers[i].pins == 0) {
        id = i;
        break;
      }
    if (id == kBuffers) id = LastUnpinned();
    ModelBuffer& b = buffers[id];
    WriteBack(b);
    b.owner = f;
    b.block = n;
    b.probe = 0;
    disk[f][n] = 0;
    ToFront(id);
    return id;
  }
  void Free(ModelBuffer& b) {
    b.owner = -1;
    b.dirty = false;
  }
};

class CacheModelTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::vector<BlockData> blocks(kFixedBlocks);
    for (std::uint16_t n = 1; n <= kFixedBlocks; ++n) {
      blocks[n - 1u][kProbe] = static_cast<std::uint8_t>(n);
      model_.disk[0][n] = static_cast<std::uint8_t>(n);
    }
    WriteBlocks("fixed.db", blocks);
    ASSERT_TRUE(OpenBlockFile(files_[0], "fixed.db"));
    ASSERT_TRUE(CreateBlockFile(files_[1], "grown.db"));
    CacheInit(kBuffers);
  }
  void TearDown() override {
    pins_.clear();
    for (BlockFile& f : files_) {
      CacheForgetFile(f);
      CloseBlockFile(f);
    }
    EngineTest::TearDown();
  }

  // The cache handed out `real` where the model chose buffer `id`.
  void Bind(std::size_t id, CacheBuffer* real) {
    ModelBuffer& b = model_.buffers[id];
    if (b.real == nullptr) {
      for (const ModelBuffer& other : model_.buffers) ASSERT_NE(other.real, real) << "buffer " << id;
      b.real = real;
    }
    ASSERT_EQ(b.real, real) << "buffer " << id;
  }

  void ExpectSameList() {
    for (std::size_t id = 0; id < kBuffers; ++id) {
      const ModelBuffer& b = model_.buffers[id];
      if (b.real == nullptr) continue;
      ASSERT_EQ(CacheListPosition(*b.real), model_.Position(id)) << "buffer " << id;
      ASSERT_EQ(b.real->owner == nullptr, b.owner < 0) << "buffer " << id;
      if (b.owner >= 0) {
        ASSERT_EQ(b.real->blockNumber, b.block) << "buffer " << id;
      }
    }
    ASSERT_EQ(CacheStats().misses, model_.misses);
  }

  // Some cached block of file f, or 0.
  std::uint16_t CachedBlock(int f, std::mt19937& rng) {
    std::vector<std::uint16_t> cached;
    for (const ModelBuffer& b : model_.buffers)
      if (b.owner == f) cached.push_back(b.block);
    if (cached.empty()) return 0;
    return cached[std::uniform_int_distribution<std::size_t>(0, cached.size() - 1)(rng)];
  }

  void Step(std::mt19937& rng) {
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int f = pick(0, 1);
    BlockFile& file = files_[static_cast<std::size_t>(f)];
    const auto length = static_cast<std::uint16_t>(BlockCount(file));
    switch (pick(0, 12)) {
      case 0:
      case 1:
      case 2:
      case 3: {  // fetch, and now and then change it
        if (length == 0) break;
        const auto n = static_cast<std::uint16_t>(pick(1, length));
        const std::size_t id = model_.Get(f, n);
        CacheBuffer& real = CacheGetBlock(file, n);
        Bind(id, &real);
        ASSERT_EQ(real.data[kProbe], model_.buffers[id].probe) << "block " << n << " of file " << f;
        if (pick(0, 1) == 0) {
          const auto value = static_cast<std::uint8_t>(pick(1, 255));
          real.data[kProbe] = value;
          CacheMarkDirty(real);
          model_.buffers[id].probe = value;
          model_.buffers[id].dirty = true;
        }
        break;
      }
      case 4: {  // a new block at the end of the growing file
        const auto n = static_cast<std::uint16_t>(BlockCount(files_[1]) + 1);
        if (n > 60) break;
        const std::size_t id = model_.New(1, n);
        CacheBuffer* real = nullptr;
        ASSERT_TRUE(CacheNewBlock(files_[1], n, real));
        Bind(id, real);
        break;
      }
      case 5: {  // detach
        const std::uint16_t n = CachedBlock(f, rng);
        if (n == 0) break;
        const int id = model_.Find(f, n);
        model_.Free(model_.buffers[static_cast<std::size_t>(id)]);
        CacheDetach(*model_.buffers[static_cast<std::size_t>(id)].real);
        break;
      }
      case 6: {  // cut the growing file, dropping what lies past the new end
        const auto keep = static_cast<std::uint16_t>(pick(0, BlockCount(files_[1])));
        for (std::uint32_t n = keep + 1u; n <= 0xFFFF; ++n) {
          const int id = model_.Find(1, static_cast<std::uint16_t>(n));
          if (id < 0) continue;
          model_.ToFront(static_cast<std::size_t>(id));
          model_.Free(model_.buffers[static_cast<std::size_t>(id)]);
        }
        for (auto it = model_.disk[1].begin(); it != model_.disk[1].end();)
          it = it->first > keep ? model_.disk[1].erase(it) : std::next(it);
        CacheDropBlocksFrom(files_[1], keep + 1u);
        SetBlockCount(files_[1], keep);
        break;
      }
      case 7: {  // two cached blocks trade their numbers
        const std::uint16_t a = CachedBlock(f, rng), b = CachedBlock(f, rng);
        if (a == 0 || a == b) break;
        ModelBuffer& x = model_.buffers[static_cast<std::size_t>(model_.Find(f, a))];
        ModelBuffer& y = model_.buffers[static_cast<std::size_t>(model_.Find(f, b))];
        std::swap(x.block, y.block);
        x.dirty = y.dirty = true;
        CacheSwapBlockNumbers(*x.real, *y.real);
        break;
      }
      case 8: {  // pin a cached block, or let the oldest pin go
        const std::uint16_t n = CachedBlock(f, rng);
        if (pins_.size() < kMaxPins && n != 0) {
          ModelBuffer& b = model_.buffers[static_cast<std::size_t>(model_.Find(f, n))];
          ++b.pins;
          pins_.emplace_back(*b.real);
          pinned_.push_back(&b);
        } else if (!pins_.empty()) {
          if (pinned_.front()->pins > 0) --pinned_.front()->pins;
          pins_.erase(pins_.begin());
          pinned_.erase(pinned_.begin());
        }
        break;
      }
      case 9:
        for (ModelBuffer& b : model_.buffers) model_.WriteBack(b);
        CacheFlushAll();
        break;
      case 10:
        if (pick(0, 3) != 0) break;
        for (ModelBuffer& b : model_.buffers) {
          if (b.owner != f) continue;
          model_.Free(b);
          b.pins = 0;
        }
        CacheForgetFile(file);
        break;
      case 12: {  // a cached block takes the number of one not cached
        const std::uint16_t a = CachedBlock(f, rng);
        if (a == 0) break;
        const auto n = static_cast<std::uint16_t>(pick(1, length));
        if (model_.Find(f, n) >= 0) break;
        ModelBuffer& x = model_.buffers[static_cast<std::size_t>(model_.Find(f, a))];
        x.block = n;
        CacheRelabel(*x.real, n);
        break;
      }
      case 11:  // changes nothing the model can see
        CacheReadAhead(file, static_cast<std::uint16_t>(pick(1, 70)));
        break;
    }
  }

  BlockFile files_[2];
  Model model_;
  std::vector<PinnedBuffer> pins_;
  std::vector<ModelBuffer*> pinned_;
};

TEST_F(CacheModelTest, RandomStepsFollowTheListOfTheModel) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int step = 0; step < 3000 && !HasFatalFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      Step(rng);
      ExpectSameList();
    }
    if (HasFatalFailure()) return;
    // Everything the model wrote is on the disk, and nothing else.
    for (ModelBuffer& b : model_.buffers) model_.WriteBack(b);
    CacheFlushAll();
    for (int f = 0; f < 2; ++f) {
      const std::string disk = ReadFile(f == 0 ? "fixed.db" : "grown.db");
      ASSERT_EQ(disk.size(), model_.disk[f].size() * kBlockSize);
      for (auto [n, probe] : model_.disk[f])
        EXPECT_EQ(static_cast<std::uint8_t>(disk[(n - 1u) * kBlockSize + kProbe]), probe)
            << "block " << n << " of file " << f;
    }
  }
}

class CacheCaseTest : public EngineTest {
 protected:
  static constexpr std::uint16_t kBlocks = 20;
  void SetUp() override {
    EngineTest::SetUp();
    std::vector<BlockData> blocks(kBlocks);
    for (std::uint16_t n = 1; n <= kBlocks; ++n) blocks[n - 1u].fill(static_cast<std::uint8_t>(n));
    WriteBlocks("blocks.db", blocks);
    ASSERT_TRUE(OpenBlockFile(file_, "blocks.db"));
    CacheInit(kMinCacheBuffers);
  }
  void TearDown() override {
    CacheForgetFile(file_);
    CloseBlockFile(file_);
    EngineTest::TearDown();
  }
  std::uint64_t Reads() const { return BlockFileStats().blockReads; }
  std::uint8_t DiskByte(std::uint16_t n) const {
    return static_cast<std::uint8_t>(ReadFile("blocks.db")[(n - 1u) * kBlockSize]);
  }
  // Fetches blocks from..to in turn.
  void Touch(std::uint16_t from, std::uint16_t to) {
    for (std::uint16_t n = from; n <= to; ++n) CacheGetBlock(file_, n);
  }
  BlockFile file_;
};

TEST_F(CacheCaseTest, ReadAheadServesMissesButNeverABlockThatChangedSince) {
  CacheBuffer& three = CacheGetBlock(file_, 3);  // cached before: left out
  three.data[0] = 0xA3;
  CacheMarkDirty(three);
  CacheReadAhead(file_, kBlocks);
  const auto reads = Reads();
  const auto misses = CacheStats().misses;
  EXPECT_EQ(CacheGetBlock(file_, 5).data[0], 5);
  EXPECT_EQ(CacheStats().misses, misses + 1);  // still a miss, but no read
  EXPECT_EQ(Reads(), reads);

  // A buffer that takes a block's number makes the kept copy old.
  CacheBuffer& six = CacheGetBlock(file_, 6);
  CacheRelabel(six, 7);
  six.data[0] = 0xA7;
  CacheMarkDirty(six);
  Touch(8, kBlocks);  // pushes 3 and 7 out, writing both back
  EXPECT_EQ(DiskByte(3), 0xA3);
  EXPECT_EQ(DiskByte(7), 0xA7);
  EXPECT_EQ(CacheGetBlock(file_, 3).data[0], 0xA3);
  EXPECT_EQ(CacheGetBlock(file_, 7).data[0], 0xA7);

  // Blocks past a cut are not handed out from memory.
  CacheReadAhead(file_, kBlocks);
  SetBlockCount(file_, 10);
  PushKeys({kKeyEsc});
  EXPECT_THROW(CacheGetBlock(file_, 11), ProgramEnd);  // kept, not cached
  EXPECT_NE(MessageLine().find(kDamagedFileMessage), std::string::npos) << MessageLine();
}

TEST_F(CacheCaseTest, DropPastTheEndFreesOnlyCachedBlocksUnwritten) {
  Touch(1, 6);
  for (std::uint16_t n : {2, 5, 6}) {
    CacheBuffer& b = CacheGetBlock(file_, n);
    b.data[0] = 0xD0;
    CacheMarkDirty(b);
  }
  const auto reads = Reads();
  CacheDropBlocksFrom(file_, 5);  // 7..20 are not cached: nothing is read for them
  EXPECT_EQ(Reads(), reads);
  CacheFlushAll();
  EXPECT_EQ(DiskByte(2), 0xD0);
  EXPECT_EQ(DiskByte(5), 5);
  EXPECT_EQ(DiskByte(6), 6);
  // Dropped as if fetched and then detached: the highest at the front, and
  // the first free buffer taken for a new block.
  BlockFile other;
  ASSERT_TRUE(CreateBlockFile(other, "new.db"));
  CacheBuffer* fresh = nullptr;
  ASSERT_TRUE(CacheNewBlock(other, 1, fresh));
  EXPECT_EQ(CacheListPosition(*fresh), 0u);
  EXPECT_EQ(fresh->data, BlockData{});
  EXPECT_EQ(CacheListPosition(CacheGetBlock(file_, 4)), 0u);
  EXPECT_EQ(Reads(), reads);  // 1..4 stayed cached
  CacheForgetFile(other);
  CloseBlockFile(other);
}

TEST_F(CacheCaseTest, FlushWritesEveryDirtyBlockAndNoCleanOne) {
  Touch(1, 10);
  for (std::uint16_t n : {1, 3, 4, 5, 9}) {
    CacheBuffer& b = CacheGetBlock(file_, n);
    b.data.fill(static_cast<std::uint8_t>(0xF0 + n));
    CacheMarkDirty(b);
  }
  CacheGetBlock(file_, 7).data.fill(0xEE);  // changed but not marked: stays unwritten
  const auto writes = BlockFileStats().blockWrites;
  CacheFlushAll();
  EXPECT_EQ(BlockFileStats().blockWrites - writes, 5u);
  EXPECT_EQ(file_.written, 1);
  const std::string disk = ReadFile("blocks.db");
  for (std::uint16_t n = 1; n <= kBlocks; ++n) {
    const bool changed = n == 1 || (n >= 3 && n <= 5) || n == 9;
    const auto want = static_cast<std::uint8_t>(changed ? 0xF0 + n : n);
    EXPECT_EQ(std::string(disk, (n - 1u) * kBlockSize, kBlockSize), std::string(kBlockSize, static_cast<char>(want)))
        << "block " << n;
  }
  EXPECT_FALSE(CacheGetBlock(file_, 4).dirty);
  CacheFlushAll();
  EXPECT_EQ(BlockFileStats().blockWrites - writes, 5u);

  // A block of a run that fails costs its neighbours nothing.
  for (std::uint16_t n = 3; n <= 5; ++n) {
    CacheBuffer& b = CacheGetBlock(file_, n);
    b.data.fill(0x77);
    CacheMarkDirty(b);
  }
  {
    // The run goes out in one write; when that fails, block by block. The
    // refusal ends the flush with the run still dirty (the report's own
    // flush tries it once more, block 4 refused again).
    qbx_test::FaultFiles disk;
    disk.Fail(qbx_test::HostCall::Write, 1, ENOSPC);
    disk.Fail(qbx_test::HostCall::Write, 3, ENOSPC);
    disk.Fail(qbx_test::HostCall::Write, 5, ENOSPC);
    disk.Fail(qbx_test::HostCall::Write, 7, ENOSPC);
    PushKeys({kKeyEsc});
    EXPECT_THROW(CacheFlushAll(), ProgramEnd);
    EXPECT_EQ(disk.Calls(qbx_test::HostCall::Write), 8);
  }
  EXPECT_EQ(DiskByte(3), 0x77);
  EXPECT_EQ(DiskByte(4), 0xF4);
  EXPECT_EQ(DiskByte(5), 0x77);
  EXPECT_TRUE(CacheGetBlock(file_, 4).dirty);
  EXPECT_TRUE(CacheFlushAll());
  EXPECT_EQ(DiskByte(4), 0x77);
  EXPECT_FALSE(CacheGetBlock(file_, 4).dirty);
}

}  // namespace
