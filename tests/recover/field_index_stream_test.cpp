// The field indexes gathered in one pass and given out in key order: the
// stream holds exactly what IndexRecords leaves under [01], in the order of
// a leaf stream, whether the triples stayed in memory or were merged from
// spilled runs; a spill that cannot be written or read back is reported.
#include "recover/recover_fixture.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "common/fault_files.h"
#include "storage/entry_cursor.h"
#include "storage/entry_decoder.h"

namespace recover_test {
namespace {

// A sink that writes what it is given into an EntryMap under the prefix
// "01", as WalkGroup names the entries, and checks what a sink may rely on:
// members in ascending key order, no key twice, every group closed.
struct StreamCheck {
  EntryMap entries;
  std::vector<std::string> path;              // hex keys of the open groups
  std::vector<std::string> lastKey{""};       // last member key on each level
  std::vector<bool> anyMember{false};
  std::vector<std::string> faults;

  void Member(std::string_view key) {
    if (key.empty() || key.size() > kMaxKeyLength) faults.push_back("bad key length " + std::to_string(key.size()));
    if (anyMember.back() && CompareKeys(lastKey.back(), key) >= 0)
      faults.push_back("out of order: " + Hex(lastKey.back()) + " then " + Hex(key));
    lastKey.back().assign(key);
    anyMember.back() = true;
  }
  std::string Joined(std::string_view key) const {
    std::string p = "01";
    for (const std::string& g : path) p += "/" + g;
    return p + "/" + Hex(key);
  }
  static void Opener(void* c, std::string_view key) {
    auto& s = *static_cast<StreamCheck*>(c);
    s.Member(key);
    s.entries[s.Joined(key)] = kGroupMark;
    s.path.push_back(Hex(key));
    s.lastKey.emplace_back();
    s.anyMember.push_back(false);
  }
  static void Plain(void* c, std::string_view key, std::string_view value) {
    auto& s = *static_cast<StreamCheck*>(c);
    s.Member(key);
    s.entries[s.Joined(key)] = Hex(value);
  }
  static void Closer(void* c) {
    auto& s = *static_cast<StreamCheck*>(c);
    if (s.path.empty()) {
      s.faults.push_back("a closer without an opener");
      return;
    }
    s.path.pop_back();
    s.lastKey.pop_back();
    s.anyMember.pop_back();
  }
  EntrySink Sink() { return EntrySink{&Opener, &Plain, &Closer, this}; }
};

// The members of [01] as a walk of the file lists them.
EntryMap IndexMembers(const EntryMap& all) {
  EntryMap out;
  for (const auto& [path, value] : all)
    if (path.rfind("01/", 0) == 0) out[path] = value;
  return out;
}

// A sink that only lists its calls, in order.
struct CallList {
  std::vector<std::string> calls;
  static void Opener(void* c, std::string_view key) { static_cast<CallList*>(c)->calls.push_back("( " + Hex(key)); }
  static void Plain(void* c, std::string_view key, std::string_view value) {
    static_cast<CallList*>(c)->calls.push_back(Hex(key) + " = " + Hex(value));
  }
  static void Closer(void* c) { static_cast<CallList*>(c)->calls.push_back(")"); }
  EntrySink Sink() { return EntrySink{&Opener, &Plain, &Closer, this}; }
};

// How the gathering divides its work: on the calling thread alone, or
// with workers on small segments, so that a small sample is cut into many.
struct Division {
  unsigned threads;
  std::size_t segmentBytes;
};
constexpr Division kDivisions[] = {{1, 0}, {3, 2048}};

class FieldIndexStreamTest : public RecoverTest {
 protected:
  void SetUp() override {
    RecoverTest::SetUp();
    ResetIndexingSettings();
  }
  void TearDown() override {
    ResetIndexingSettings();
    RecoverTest::TearDown();
  }

  struct Streamed {
    EntryMap entries;
    std::uint32_t records = 0;
    std::size_t runs = 0;
  };

  // Collects and emits the indexes of `name` (which IndexRecords has
  // indexed) with the given memory limit.
  Streamed Stream(const std::string& name, std::size_t memoryLimit) {
    Streamed out;
    EXPECT_TRUE(DbOpen(1, name)) << name;
    IndexSpill spill;
    spill.directory = dir_.string();
    spill.memoryLimit = memoryLimit;
    FieldIndexes indexes = CollectFieldIndexes(1, spill);
    out.records = indexes.recordCount;
    out.runs = indexes.triples.runs.size();
    StreamCheck check;
    EmitFieldIndexes(indexes, check.Sink());
    ReleaseFilePointer(1);
    for (const std::string& f : check.faults) ADD_FAILURE() << name << ": " << f;
    EXPECT_TRUE(check.path.empty()) << name << ": groups left open";
    out.entries = std::move(check.entries);
    return out;
  }

  // The stream equals the [01] of the file, and the count its [02]/[04],
  // for every memory limit; the smaller limits spill several runs.
  void ExpectSameAsFile(const std::string& name, bool spills) {
    const EntryMap all = Walk(name);
    const EntryMap expected = IndexMembers(all);
    auto count = all.find("02/04");
    ASSERT_NE(count, all.end()) << name;
    for (const Division& d : kDivisions) {
      IndexingSettings() = IndexingState{d.threads, d.segmentBytes};
      for (std::size_t limit : {kIndexMemoryLimit, std::size_t{64} << 10, std::size_t{1024}}) {
        SCOPED_TRACE(name + " with " + std::to_string(limit) + " bytes, " + std::to_string(d.threads) + " threads");
        const Streamed s = Stream(name, limit);
        EXPECT_EQ(s.entries, expected);
        EXPECT_EQ(Hex(RecordCountValue(s.records)), count->second);
        // Many short runs; workers merge theirs into one run each.
        if (spills && limit == 1024) {
          if (d.threads == 1) {
            EXPECT_GT(s.runs, 3u);
          } else {
            EXPECT_EQ(s.runs, d.threads);
          }
        }
        // On one thread the triples stay in memory; workers spill each
        // segment.
        if (limit == kIndexMemoryLimit && d.threads == 1) {
          EXPECT_EQ(s.runs, 0u);
        }
      }
    }
  }
};

TEST_F(FieldIndexStreamTest, SamplesOfSeveralSizes) {
  for (int records : {0, 1, 40, 2500}) {
    const std::string name = "s" + std::to_string(records) + ".db";
    BuildSample(name, records, static_cast<unsigned>(records) + 3);
    ExpectSameAsFile(name, records >= 40);
  }
  CopyTestData("objects.db", "objects.db");
  ExpectSameAsFile("objects.db", true);
}

// Recovered damaged files: the stream equals what Recover's own indexing
// left in the output.
TEST_F(FieldIndexStreamTest, RecoveredDamagedFiles) {
  BuildSample("sound.db", 1500, 11);
  const std::string sound = ReadFile("sound.db");
  const std::uint32_t blocks = static_cast<std::uint32_t>(sound.size() / kBlockSize);
  ASSERT_GT(blocks, 40u);
  struct Case {
    const char* what;
    void (*apply)(std::string& bytes, std::uint32_t blocks);
  };
  const Case cases[] = {
      {"index blocks zeroed",
       [](std::string& b, std::uint32_t n) {
         for (std::uint32_t i = 1; i <= n; ++i)
           if (BlockLevel(BlockAt(b, i)) > 0) BlockAt(b, i).fill(0);
       }},
      {"every seventh block overwritten with random bytes",
       [](std::string& b, std::uint32_t n) {
         std::mt19937 rng(5);
         for (std::uint32_t i = 3; i <= n; i += 7)
           for (auto& x : BlockAt(b, i)) x = static_cast<std::uint8_t>(rng());
       }},
      {"cut at two thirds", [](std::string& b, std::uint32_t n) { b.resize((2 * n / 3) * kBlockSize + 100); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = sound;
    c.apply(bytes, blocks);
    WriteFile("damaged.db", bytes);
    ResetFilePointerIds();
    RunRecover("damaged.db", "out.rec");
    ResetFilePointerIds();
    ExpectSameAsFile("out.rec", true);
  }
}

// Small files: a record whose value yields the same key twice, repeated
// values, a field whose type has no value, a field that is not in the field
// list and one without a type (reported each time they are met, and left
// out when the report is passed over), a field of the list no record uses.
TEST_F(FieldIndexStreamTest, SmallCasesAndTheirReports) {
  ASSERT_TRUE(DbCreateNew(1, "small.db"));
  HbamPut(1, P({1, 3, 1, 5, 1, 1, 1, 2}), P({1}));   // 01: text
  HbamPut(1, P({1, 3, 1, 5, 1, 2, 1, 2}), P({2}));   // 02: number
  HbamPut(1, P({1, 3, 1, 5, 1, 3, 1, 2}), {});         // 03: a type without a byte (1: text)
  HbamPut(1, P({1, 3, 1, 5, 1, 4, 1, 1}), "F4");     // 04: no type
  HbamPut(1, P({1, 3, 1, 5, 2, 0x80, 0, 1, 2}), P({3}));  // 8000: a date no record uses
  HbamPut(1, P({1, 5, 1, 7, 1, 1}), "amber amber Amber ocean");
  HbamPut(1, P({1, 5, 1, 7, 1, 2, 2, 0, 1}), "1..");
  HbamPut(1, P({1, 5, 1, 7, 1, 2, 2, 0, 2}), "1");
  HbamPut(1, P({1, 5, 1, 7, 1, 3}), "kettle");
  HbamPut(1, P({1, 5, 1, 7, 1, 4}), "lost");
  HbamPut(1, P({1, 5, 1, 7, 1, 9}), "unknown");      // 09: not in the field list
  HbamPut(1, P({1, 5, 2, 0x80, 1, 1, 1}), "ocean 12");
  HbamPut(1, P({1, 5, 2, 0x80, 1, 1, 4}), "x");
  HbamPut(1, P({1, 5, 2, 0x80, 1, 1, 9}), "y");
  // An empty value, one without a word or a digit, words and a number
  // longer than 8 key bytes, alike in their first ones.
  HbamPut(1, P({1, 5, 2, 0x80, 2, 1, 1}), {});
  HbamPut(1, P({1, 5, 2, 0x80, 2, 1, 2}), " ,;- $ ");
  HbamPut(1, P({1, 5, 2, 0x80, 2, 1, 3}), "Abcdefghijklmnopqrstuvwxy abcdefghij abcdefgh");
  HbamPut(1, P({1, 5, 2, 0x80, 3, 1, 2}), "123456789012345678901234567890");
  HbamPut(1, P({1, 5, 2, 0x80, 3, 1, 3}), "abcdefghi");
  HbamFlush();
  ReleaseFilePointer(1);
  static int reports = 0;
  SetReporter(Reporter{[](const Failure& f) {
                         if (f.kind == FailureKind::FileCheck) ++reports;
                         return ReportAnswer::Continue;
                       },
                       nullptr});
  reports = 0;
  ASSERT_TRUE(DbOpen(1, "small.db"));
  EXPECT_EQ(IndexRecords(1), 4u);
  HbamFlush();
  ReleaseFilePointer(1);
  const int indexReports = reports;
  EXPECT_EQ(indexReports, 4);
  reports = 0;
  ResetFilePointerIds();
  const Streamed s = Stream("small.db", kIndexMemoryLimit);
  EXPECT_EQ(reports, indexReports);
  EXPECT_EQ(s.records, 4u);
  const EntryMap expected = IndexMembers(Walk("small.db"));
  EXPECT_EQ(s.entries, expected);
  for (const std::string& path : std::vector<std::string>{"01/01/416d626572/07", "01/01/4f6365616e/07", "01/01/4f6365616e/8001",
                           "01/01/3132/8001", "01/02/8120/07", "01/03/4b6574746c65/07", "01/04", "01/8000",
                           "01/03/" + Hex("Abcdefghijklmnopqrst") + "/8002", "01/03/" + Hex("Abcdefghij") + "/8002",
                           "01/03/" + Hex("Abcdefgh") + "/8002", "01/03/" + Hex("Abcdefghi") + "/8003",
                           "01/02/9e23456789a123456789a123456789a1/8003"})
    EXPECT_EQ(expected.count(path), 1u) << path;
  // The empty value and the one without a word or digit yield no key.
  std::size_t of8002 = 0;
  for (const auto& [path, value] : expected)
    if (path.size() > 5 && path.compare(path.size() - 5, 5, "/8002") == 0) ++of8002;
  EXPECT_EQ(of8002, 3u);
  EXPECT_EQ(expected.count("01/09"), 0u);
}

// A spill that cannot be written, or read back, calls `full` with the
// system's error; nothing is given out after it.
TEST_F(FieldIndexStreamTest, AFailedSpillCallsFull) {
  BuildSample("s.db", 2000, 9);
  // The fault layer counts calls on one thread, and its read case needs
  // runs longer than a read buffer: one thread here, workers below.
  IndexingSettings().threads = 1;
  struct Full {
    int error;
  };
  struct Case {
    qbx_test::HostCall call;
    int error;
  };
  const Case cases[] = {{qbx_test::HostCall::Write, ENOSPC},
                        {qbx_test::HostCall::Write, EIO},
                        {qbx_test::HostCall::Read, EIO}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    ResetFilePointerIds();
    ASSERT_TRUE(DbOpen(1, "s.db"));
    IndexSpill spill;
    spill.directory = dir_.string();
    spill.memoryLimit = std::size_t{64} << 10;
    spill.full = [](void*, int error) { throw Full{error}; };
    int seen = 0;
    std::size_t given = 0;
    try {
      // Only the spill file is written while the triples are gathered, and
      // only it is read while they are given out.
      std::optional<qbx_test::FaultFiles> faults;
      if (c.call == qbx_test::HostCall::Write) faults.emplace().Fail(c.call, 2, c.error, qbx_test::kAllLater);
      FieldIndexes indexes = CollectFieldIndexes(1, spill);
      ASSERT_GT(indexes.triples.runs.size(), 3u);
      if (c.call == qbx_test::HostCall::Read) faults.emplace().Fail(c.call, 1, c.error, qbx_test::kAllLater);
      StreamCheck check;
      EmitFieldIndexes(indexes, check.Sink());
      given = check.entries.size();
    } catch (const Full& f) {
      seen = f.error;
    }
    EXPECT_EQ(seen, c.error);
    EXPECT_EQ(given, 0u);
    ReleaseFilePointer(1);
  }
}

}  // namespace
}  // namespace recover_test

namespace recover_test {
namespace {

// The calls the sink gets, and the record count, for one division of the
// work and one memory limit.
struct Given {
  std::vector<std::string> calls;
  std::uint32_t records = 0;
  std::size_t runs = 0;
};

class FieldIndexThreadsTest : public FieldIndexStreamTest {
 protected:
  Given Gather(const std::string& name, unsigned threads, std::size_t segmentBytes, std::size_t limit) {
    IndexingSettings() = IndexingState{threads, segmentBytes};
    Given out;
    ResetFilePointerIds();
    EXPECT_TRUE(DbOpen(1, name)) << name;
    IndexSpill spill;
    spill.directory = dir_.string();
    spill.memoryLimit = limit;
    struct Seen {
      std::thread::id caller = std::this_thread::get_id();
      bool elsewhere = false;
      std::uint32_t last = 0;
      bool inOrder = true;
    } seen;
    IndexProgress progress;
    progress.context = &seen;
    progress.report = [](void* c, std::uint32_t n) {
      auto& s = *static_cast<Seen*>(c);
      if (std::this_thread::get_id() != s.caller) s.elsewhere = true;
      if (n != 0 && n != s.last + 1) s.inOrder = false;
      s.last = n;
    };
    FieldIndexes indexes = CollectFieldIndexes(1, spill, progress);
    out.records = indexes.recordCount;
    out.runs = indexes.triples.runs.size();
    CallList list;
    EmitFieldIndexes(indexes, list.Sink());
    ReleaseFilePointer(1);
    EXPECT_FALSE(seen.elsewhere) << "progress told on another thread";
    EXPECT_TRUE(seen.inOrder);
    EXPECT_EQ(seen.last, out.records);
    out.calls = std::move(list.calls);
    return out;
  }
};

// The sample's words come from a small vocabulary, so most keys are met in
// many records, on both sides of every segment boundary; the records that
// yield a key twice give a repeat next to a boundary too. With 1 to 8
// workers, segments of a few hundred bytes and memory limits that keep a
// segment's triples in one run or spill several runs within a segment, the
// sink gets exactly the calls of the gathering on the calling thread alone.
TEST_F(FieldIndexThreadsTest, SameCallsForEveryNumberOfThreads) {
  BuildSample("dup.db", 3000, 21);
  CopyTestData("objects.db", "objects.db");
  for (const char* name : {"dup.db", "objects.db"}) {
    for (std::size_t limit : {kIndexMemoryLimit, std::size_t{8} << 10, std::size_t{1024}}) {
      SCOPED_TRACE(std::string(name) + " with " + std::to_string(limit) + " bytes");
      const Given alone = Gather(name, 1, 0, limit);
      ASSERT_GT(alone.calls.size(), 100u);
      for (unsigned threads = 1; threads <= 8; ++threads) {
        for (std::size_t segment : {std::size_t{300}, std::size_t{5000}}) {
          SCOPED_TRACE(std::to_string(threads) + " threads, segments of " + std::to_string(segment));
          const Given g = Gather(name, threads, segment, limit);
          EXPECT_EQ(g.records, alone.records);
          EXPECT_TRUE(g.calls == alone.calls);
          if (g.calls != alone.calls) {
            std::size_t i = 0;
            while (i < g.calls.size() && i < alone.calls.size() && g.calls[i] == alone.calls[i]) ++i;
            ADD_FAILURE() << "first difference at call " << i << " of " << alone.calls.size() << "/" << g.calls.size() << ": "
                          << (i < alone.calls.size() ? alone.calls[i] : "-") << " vs " << (i < g.calls.size() ? g.calls[i] : "-");
          }
          if (threads > 1) {
            EXPECT_GT(g.runs, 1u);  // the workers did the gathering
          }
        }
      }
    }
  }
}

// The sample really has keys shared across many records (else the test
// above would prove little): some key holds entries of more than 50 records.
TEST_F(FieldIndexThreadsTest, TheSampleSharesKeys) {
  BuildSample("dup.db", 3000, 21);
  const Given g = Gather("dup.db", 1, 0, kIndexMemoryLimit);
  std::size_t longest = 0;
  std::size_t here = 0;
  for (const std::string& c : g.calls) {
    if (c.rfind("( ", 0) == 0) here = 0;
    else if (c != ")") longest = std::max(longest, ++here);
  }
  EXPECT_GT(longest, 50u);
}

// The block walk's segments begin at leaf boundaries, most of them inside
// a record: a record goes on over the leaf its segment ends with, so the
// test above covers records split over segments. Here the samples are
// shown to have such leaves (the context prefix of a leaf of the record
// list names a record's opener).
TEST_F(FieldIndexThreadsTest, TheSamplesSplitRecordsOverLeaves) {
  BuildSample("dup.db", 3000, 21);
  CopyTestData("objects.db", "objects.db");
  for (const char* name : {"dup.db", "objects.db"}) {
    SCOPED_TRACE(name);
    const std::string bytes = ReadFile(name);
    std::size_t inRecord = 0;
    for (std::size_t b = 0; b + kBlockSize <= bytes.size(); b += kBlockSize) {
      BlockData d;
      std::memcpy(d.data(), bytes.data() + b, kBlockSize);
      if (BlockLevel(d) != 0 || BlockFirst(d) < 6 || BlockFirst(d) > kEntrySpace) continue;
      // C1 05, then the opener of a record.
      if (EntryByte(d, 1) == 0xC1 && EntryByte(d, 2) == 0x05 && (EntryByte(d, 3) & kTypeMask) == kTypeGroup) ++inRecord;
    }
    EXPECT_GT(inRecord, 20u);
  }
}

// Records the workers do not gather as they stand go back to the walk on
// the calling thread, from the beginning of their segment on, with its
// reports: a field missing from the field list, a field of the list
// without a type, a record longer than the copies of leaves a segment may
// take with it (with shorter segments; with longer ones the workers
// gather it over several leaves). In
// the middle of a list of many segments, the calls, the reports and the
// progress are those of the gathering on the calling thread alone.
TEST_F(FieldIndexThreadsTest, RecordsHandedBackToTheCallingThread) {
  struct Case {
    const char* what;
    void (*apply)(const std::string& id);  // the middle record's id, as a key component
  };
  const Case cases[] = {
      {"a field not in the field list", [](const std::string& id) { HbamPut(1, P({1, 5}) + id + P({1, 9}), "unknown"); }},
      {"a field without a type",
       [](const std::string& id) {
         HbamPut(1, P({1, 3, 1, 5, 1, 6, 1, 1}), "F6");
         HbamPut(1, P({1, 5}) + id + P({1, 6}), "untyped");
       }},
      {"a record over many leaves",
       [](const std::string& id) {
         std::string record = id + "\x02";
         record[0] = static_cast<char>(record[0] + 1);
         for (int v = 1; v <= 40; ++v)
           HbamPut(1, P({1, 5}) + record + P({1, 1, 2, 0, v}), "ocean harbor " + std::string(200, static_cast<char>('a' + v % 26)));
       }},
  };
  static int reports = 0;
  SetReporter(Reporter{[](const Failure& f) {
                         if (f.kind == FailureKind::FileCheck) ++reports;
                         return ReportAnswer::Continue;
                       },
                       nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildSample("odd.db", 1500, 7);
    ASSERT_TRUE(DbOpen(1, "odd.db"));
    std::vector<std::string> ids;
    int list = OpenGroup(1, P({1, 5, 0}));
    LString key = MakeLString(64);
    while (HbamNextKey(list, 64, key)) ids.emplace_back(key.view());
    CloseFilePointer(list);
    ASSERT_EQ(ids.size(), 1500u);
    c.apply(ids[ids.size() / 2]);
    HbamFlush();
    ReleaseFilePointer(1);
    reports = 0;
    const Given alone = Gather("odd.db", 1, 0, std::size_t{8} << 10);
    const int aloneReports = reports;
    for (unsigned threads : {2u, 4u}) {
      for (std::size_t segment : {std::size_t{600}, std::size_t{2000}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads, segments of " + std::to_string(segment));
        reports = 0;
        const Given g = Gather("odd.db", threads, segment, std::size_t{8} << 10);
        EXPECT_EQ(reports, aloneReports);
        EXPECT_EQ(g.records, alone.records);
        EXPECT_TRUE(g.calls == alone.calls);
      }
    }
  }
}

// A leaf of the record list that does not read as a sound one: the walk on
// the calling thread meets it as it would alone, and the gathering ends
// with the same report there, after the same progress (the damaged-file
// report for a leaf the cursor cannot read; a field missing from the field
// list where the records read otherwise). The leaf is in the middle of a
// list of many segments.
TEST_F(FieldIndexThreadsTest, DamagedLeavesEndAsOnOneThread) {
  struct Case {
    const char* what;
    FailureKind ending;  // the report that ends the walk on the calling thread alone
    // Changes the leaf; false when this leaf does not suit the case.
    bool (*apply)(BlockData& d, std::uint16_t lastEntry);
  };
  const Case cases[] = {
      {"the last entry cut short", FailureKind::DamagedFile,
       [](BlockData& d, std::uint16_t lastEntry) {
         if (EntryByte(d, lastEntry) == kEndOfGroup) return false;
         SetBlockLast(d, lastEntry);
         return true;
       }},
      {"a last position past the entry space", FailureKind::DamagedFile,
       [](BlockData& d, std::uint16_t) {
         SetBlockLast(d, kEntrySpace + 1);
         return true;
       }},
      // The next record reads as a field of this one: not in the field list.
      {"the end byte of a record left out", FailureKind::FileCheck,
       [](BlockData& d, std::uint16_t lastEntry) {
         if (EntryByte(d, lastEntry) != kEndOfGroup || lastEntry != BlockLast(d)) return false;
         SetBlockLast(d, static_cast<std::uint16_t>(lastEntry - 1));
         return true;
       }},
  };
  struct Outcome {
    bool ended = false;
    FailureKind kind = FailureKind::Fatal;
    std::uint32_t progress = 0;
    std::vector<std::string> calls;
  };
  auto gather = [this](unsigned threads, std::size_t segment) {
    IndexingSettings() = IndexingState{threads, segment};
    Outcome o;
    ResetFilePointerIds();
    EXPECT_TRUE(DbOpen(1, "bad.db"));
    IndexSpill spill;
    spill.directory = dir_.string();
    spill.memoryLimit = std::size_t{8} << 10;
    static std::uint32_t last = 0;
    last = 0;
    IndexProgress progress;
    progress.report = [](void*, std::uint32_t n) { last = n; };
    try {
      FieldIndexes indexes = CollectFieldIndexes(1, spill, progress);
      CallList list;
      EmitFieldIndexes(indexes, list.Sink());
      o.calls = std::move(list.calls);
      ReleaseFilePointer(1);
    } catch (const ProgramEnd&) {
      o.ended = true;
      o.kind = LastFailure().kind;
      HbamInit(kSmallCache);
    }
    o.progress = last;
    return o;
  };
  BuildSample("sound.db", 1500, 5);
  const std::string sound = ReadFile("sound.db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = sound;
    // The leaves of the record list, in file order, with the start of their
    // last entry; the first one past the middle the case suits is changed.
    std::vector<std::pair<std::uint32_t, std::uint16_t>> leaves;
    for (std::uint32_t n = 1; n * kBlockSize <= bytes.size(); ++n) {
      const BlockData& d = BlockAt(bytes, n);
      if (BlockLevel(d) != 0 || BlockFirst(d) < 3 || BlockLast(d) > kEntrySpace || EntryByte(d, 1) != 0xC1 ||
          EntryByte(d, 2) != 0x05)
        continue;
      std::uint16_t lastEntry = 0;
      for (std::uint16_t p = BlockFirst(d); p <= BlockLast(d);) {
        const DecodedEntry e = DecodeEntry(d, p, BlockLast(d), BlockKind::kLeaf);
        ASSERT_EQ(e.fit, EntryFit::kWhole);
        lastEntry = p;
        p = e.next;
      }
      if (lastEntry != 0) leaves.emplace_back(n, lastEntry);
    }
    ASSERT_GT(leaves.size(), 40u);
    bool changed = false;
    for (std::size_t i = leaves.size() / 2; i < leaves.size() && !changed; ++i)
      changed = c.apply(BlockAt(bytes, leaves[i].first), leaves[i].second);
    ASSERT_TRUE(changed);
    WriteFile("bad.db", bytes);
    const Outcome alone = gather(1, 0);
    EXPECT_TRUE(alone.ended);
    EXPECT_EQ(alone.kind, c.ending);
    EXPECT_GT(alone.progress, 500u);
    for (unsigned threads : {3u, 6u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      const Outcome o = gather(threads, 1200);
      EXPECT_EQ(o.ended, alone.ended);
      EXPECT_EQ(o.kind, alone.kind);
      EXPECT_EQ(o.progress, alone.progress);
      EXPECT_TRUE(o.calls == alone.calls);
    }
  }
}

// A worker whose spill file cannot be made does not report: the calling
// thread calls `full` with the system's error after the workers are
// joined, and nothing is given back.
TEST_F(FieldIndexThreadsTest, AWorkersSpillFailureIsRaisedByTheCaller) {
  BuildSample("s.db", 2000, 9);
  struct Full {
    int error;
    std::thread::id where;
  };
  for (unsigned threads : {2u, 8u}) {
    SCOPED_TRACE(threads);
    IndexingSettings() = IndexingState{threads, 1000};
    ResetFilePointerIds();
    ASSERT_TRUE(DbOpen(1, "s.db"));
    IndexSpill spill;
    spill.directory = (dir_ / "missing").string();
    spill.full = [](void*, int error) { throw Full{error, std::this_thread::get_id()}; };
    std::optional<Full> seen;
    try {
      CollectFieldIndexes(1, spill);
    } catch (const Full& f) {
      seen = f;
    }
    ReleaseFilePointer(1);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->error, ENOENT);
    EXPECT_EQ(seen->where, std::this_thread::get_id());
  }
}

}  // namespace
}  // namespace recover_test
