// The repair phases: a file with one defect for each rule goes through
// Recover; the table says what each path holds afterwards.
#include "recover/recover_fixture.h"

#include "storage/entry_cursor.h"
#include "storage/verify.h"

namespace recover_test {
namespace {

const std::string kAbsent = "(absent)";

std::string Element(int kind, int fieldLength, std::initializer_list<int> rest, std::size_t size) {
  std::string v(10, '\0');
  v[2] = static_cast<char>(kind);
  v.push_back(static_cast<char>(fieldLength));
  for (int b : rest) v.push_back(static_cast<char>(b));
  v.resize(size, '\0');
  return v;
}

// A link value: name length, name, count at byte 22.
std::string Link(std::size_t size, int nameLength, int count) {
  std::string v(size, '\0');
  v[0] = static_cast<char>(nameLength);
  v[21] = static_cast<char>(count);
  return v;
}

class RepairTest : public RecoverTest {
 protected:
  void Put(std::initializer_list<int> path, const std::string& value = {}) { HbamPut(1, P(path), value); }

  void BuildSource() {
    ASSERT_TRUE(DbCreateNew(1, "src.db"));
    // Records.
    Put({1, 5, 1, 1, 1, 1}, "alpha");
    Put({1, 5, 1, 1, 1, 3});                         // empty field value
    Put({1, 5, 1, 1, 1, 7}, "abc");                  // field 07 has no definition
    Put({1, 5, 1, 1, 1, 0}, "zero");                 // field id 00
    Put({1, 5, 1, 1, 1, 0x81}, "bad");               // 0x81 is no one-byte id
    Put({1, 5, 1, 1, 1, 0x0D, 2, 0, 1}, "x");        // repeated values of field 0D
    Put({1, 5, 1, 1, 1, 0x0D, 1, 7}, "y");           // one-byte key
    Put({1, 5, 1, 1, 1, 0x0D, 2, 0, 3, 0});          // a nested group
    Put({1, 5, 1, 1, 1, 0x0D, 2, 0, 4});             // an empty value
    Put({1, 5, 1, 5}, "notagroup");
    Put({1, 5, 2, 0, 1, 1, 1}, "x");                 // key 00 01: not an id
    Put({1, 5, 1, 2, 1, 2}, "5");
    Put({1, 5, 1, 2, 1, 0x0C}, "1/2/90");
    Put({1, 5, 1, 2, 1, 0x08}, "hello");             // field 08: its type has no value
    Put({1, 5, 1, 2, 1, 0x0B}, "word");              // field 0B: its definition is a plain value
    Put({1, 5, 1, 2, 1, 0x0E}, "42");                // field 0E: its type is a group
    // Fields.
    Put({1, 3, 1, 5, 1, 1, 1, 1}, "F1");
    Put({1, 3, 1, 5, 1, 1, 1, 2}, P({1}));
    Put({1, 3, 1, 5, 1, 2, 1, 2}, P({2}));           // no name
    Put({1, 3, 1, 5, 1, 4, 1, 1}, "F4");
    Put({1, 3, 1, 5, 1, 4, 1, 2}, P({5}));           // no choices [05]
    Put({1, 3, 1, 5, 1, 5, 1, 1}, "F5");
    Put({1, 3, 1, 5, 1, 5, 1, 2}, P({6}));           // no options [06]
    Put({1, 3, 1, 5, 1, 6, 1, 1}, "F6");             // no type
    Put({1, 3, 1, 5, 1, 8, 1, 1}, "F8");
    Put({1, 3, 1, 5, 1, 8, 1, 2});                   // a type without a byte
    Put({1, 3, 1, 5, 1, 0x90, 1, 1}, "bad key");
    Put({1, 3, 1, 5, 1, 0x0B}, "plain");
    Put({1, 3, 1, 5, 1, 0x0E, 1, 1}, "F14");
    Put({1, 3, 1, 5, 1, 0x0E, 1, 2, 0});
    // Layouts: 01 (empty, from the skeleton) is followed by others.
    const std::initializer_list<int> el = {1, 4, 1, 5, 1, 2, 1, 5};
    auto putElement = [&](int key, const std::string& v) {
      std::string path = P(el) + P({2, 0, key});
      HbamPut(1, path, v);
    };
    putElement(1, Element(1, 1, {1}, 12));
    putElement(2, Element(1, 1, {}, 11));            // no first id byte
    putElement(3, Element(0, 0, {}, 11));            // without a field
    putElement(4, std::string(10, '\x01'));          // too short
    putElement(5, Element(3, 1, {0x0C}, 12));        // field 0C of kind 3
    putElement(6, Element(1, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 9}, 23));  // link 09
    putElement(7, Element(1, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1}, 22));     // no link id byte
    HbamPut(1, P(el) + P({2, 0, 8, 0}), {});                                  // a group
    putElement(9, Element(1, 1, {0x85}, 12));        // 0x85 starts no one-byte id
    Put({1, 4, 1, 5, 1, 3}, "plain");
    Put({1, 4, 1, 5, 1, 4, 1, 1}, "no element list");
    // Links: [0A] without its groups [01] and [03].
    Put({1, 0x0A, 1, 5, 1, 1}, Link(36, 4, 2));
    Put({1, 0x0A, 1, 5, 1, 2}, Link(35, 4, 2));
    Put({1, 0x0A, 1, 5, 1, 3}, Link(36, 4, 11));
    Put({1, 0x0A, 1, 5, 1, 4}, Link(36, 21, 2));
    Put({1, 0x0A, 1, 5, 1, 5}, Link(162, 20, 10));
    Put({1, 0x0A, 1, 5, 1, 6}, Link(163, 4, 2));
    Put({1, 0x0A, 1, 0x0C, 1, 1}, "abc");
    Put({1, 0x0A, 1, 0x0C, 1, 2}, "abcd");
    Put({1, 0x0A, 1, 0x0C, 1, 3}, std::string(71, 'x'));
    Put({1, 0x0A, 1, 0x0C, 1, 4}, std::string(70, 'x'));
    Put({1, 0x0A, 1, 0x0C, 1, 5, 0});
    // Root entries that go.
    Put({1, 7}, "x");
    Put({1, 8, 1, 1}, "y");
    Put({1, 9}, "z");
    Put({1, 0xFE, 1, 3, 1, 1}, "stale");
    HbamFlush();
    ReleaseFilePointer(1);
  }
};

TEST_F(RepairTest, EachRule) {
  BuildSource();
  RecoverReport report = RunRecover("src.db", "out.rec");
  EntryMap out = Walk("out.rec");
  const std::string recovered = Hex("<recovered>");
  const std::string defaultLink = "09" + Hex("Recovered") + std::string(22, '0') + "0100" + "020100000000" +
                                  "020100000000" + "00";
  EXPECT_EQ(Hex(DefaultLinkValue()), defaultLink);
  const std::pair<std::string, std::string> table[] = {
      // Records.
      {"05/01/01", Hex("alpha")},
      {"05/01/03", kAbsent},
      {"05/01/07", Hex("abc")},
      {"05/01/00", Hex("zero")},
      {"05/01/81", kAbsent},
      {"05/01/0d/0001", Hex("x")},
      {"05/01/0d/07", kAbsent},
      {"05/01/0d/0003", kAbsent},
      {"05/01/0d/0004", kAbsent},
      {"05/05", kAbsent},
      {"05/0001", kAbsent},
      {"05/02/0c", Hex("1/2/90")},
      {"00", "0102"},
      // Fields: used but missing ones recreated, defaults filled in.
      {"03/05/00/01", recovered},
      {"03/05/00/02", "01"},
      {"03/05/01/01", Hex("F1")},
      {"03/05/02/01", recovered},
      {"03/05/02/02", "02"},
      {"03/05/04/05", "010201fe"},
      {"03/05/05/06", ""},
      {"03/05/06/02", "01"},
      {"03/05/07/01", recovered},
      {"03/05/07/02", "01"},
      {"03/05/08/02", ""},  // a type without a value stays: its kind, 1, is the type
      {"03/05/90", kAbsent},
      {"03/05/0b/01", recovered},  // deleted as a plain value, made again: in use
      {"03/05/0b/02", "01"},
      {"03/05/0c/02", "03"},  // the layout's kind wins over the record's mark
      {"03/05/0d/02", "01"},
      {"03/05/0e/02", kGroupMark},  // a group as the type stays: its kind, 2, is the type
      {"03/00", "010e"},
      // Layouts.
      {"04/05/01", kAbsent},
      {"04/05/02/05/0001", Hex(Element(1, 1, {1}, 12))},
      {"04/05/02/05/0002", kAbsent},
      {"04/05/02/05/0003", Hex(Element(0, 0, {}, 11))},
      {"04/05/02/05/0004", kAbsent},
      {"04/05/02/05/0005", Hex(Element(3, 1, {0x0C}, 12))},
      {"04/05/02/05/0006", Hex(Element(1, 1, {1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 9}, 23))},
      {"04/05/02/05/0007", kAbsent},
      {"04/05/02/05/0008", kAbsent},
      {"04/05/02/05/0009", kAbsent},
      {"04/05/03", kAbsent},
      {"04/05/04/01", Hex("no element list")},
      {"04/05/04/05", kGroupMark},
      {"04/00", "0104"},
      // Links.
      {"0a/01", kGroupMark},
      {"0a/03", kGroupMark},
      {"0a/05/01", Hex(Link(36, 4, 2))},
      {"0a/05/02", kAbsent},
      {"0a/05/03", kAbsent},
      {"0a/05/04", kAbsent},
      {"0a/05/05", Hex(Link(162, 20, 10))},
      {"0a/05/06", kAbsent},
      {"0a/05/09", defaultLink},
      {"0a/00", "0109"},
      {"0a/0c/01", kAbsent},
      {"0a/0c/02", Hex("abcd")},
      {"0a/0c/03", kAbsent},
      {"0a/0c/04", Hex(std::string(70, 'x'))},
      {"0a/0c/05", kAbsent},
      // The root.
      {"07", kAbsent},
      {"08", kAbsent},
      {"09", kAbsent},
      {"fe", kAbsent},
      // The recreated field 0C is indexed as a date, 08 (type 1) as text, 0B
      // (made again) as text, 0E (type 2) as a number.
      {"01/0c/13b422/02", ""},
      {"01/08/" + Hex("Hello") + "/02", ""},
      {"01/0b/" + Hex("Word") + "/02", ""},
      {"01/0e/8253/02", ""},
  };
  for (const auto& [path, expected] : table) {
    auto it = out.find(path);
    EXPECT_EQ(it == out.end() ? kAbsent : it->second, expected) << path;
  }
  const RepairStats& records = report.repairs[int(RepairPhase::Records)];
  const RepairStats& layouts = report.repairs[int(RepairPhase::Layouts)];
  const RepairStats& fields = report.repairs[int(RepairPhase::Fields)];
  const RepairStats& links = report.repairs[int(RepairPhase::Links)];
  EXPECT_EQ(records.deleted, 7u);
  EXPECT_EQ(layouts.deleted, 7u);
  EXPECT_EQ(layouts.recreated, 1u);
  EXPECT_EQ(fields.deleted, 2u);
  EXPECT_EQ(fields.recreated, 14u);
  EXPECT_EQ(links.deleted, 7u);
  EXPECT_EQ(links.recreated, 3u);
  EXPECT_TRUE(VerifyDatabase("out.rec").ok());
}

// A plain entry where the link groups belong gives way to them.
TEST_F(RepairTest, LinkGroupsOverAPlainEntry) {
  ASSERT_TRUE(DbCreateNew(1, "src.db"));
  Put({1, 0x0A}, "plain");
  HbamFlush();
  ReleaseFilePointer(1);
  RunRecover("src.db", "out.rec");
  EntryMap out = Walk("out.rec");
  for (const char* p : {"0a", "0a/01", "0a/03", "0a/05", "0a/0c"}) EXPECT_EQ(out[p], kGroupMark) << p;
}

// The records phase on the entries as they are built finds what its walk of
// the built file finds: the same deletions, in the same order (the files
// end the same), and the same field marks.
TEST_F(RepairTest, WatchOfTheBuiltEntriesFindsWhatTheWalkFinds) {
  BuildSource();
  std::filesystem::copy_file("src.db", "watched.db");
  std::filesystem::copy_file("src.db", "walked.db");
  // The source's entries, in stream order, through a watch into nothing.
  RecordListWatch watch;
  const EntrySink none{[](void*, std::string_view) {}, [](void*, std::string_view, std::string_view) {},
                       [](void*) {}, nullptr};
  const EntrySink sink = WatchRecordList(watch, none);
  ASSERT_TRUE(DbOpen(1, "watched.db"));
  EntryCursor c;
  PlaceCursor(c, FileOf(1), kFirstLeafBlock, 1);
  for (int depth = 0; depth >= 0;) {
    ReadEntry(c);
    if (c.state == kEntryGroupEnd) {
      if (--depth >= 0) SinkCloser(sink);
    } else if (c.state == kEntryGroupOpen) {
      SinkOpener(sink, CursorKey(c));
      ++depth;
    } else {
      const BlockData& d = CursorBuffer(c).data;
      SinkPlain(sink, CursorKey(c),
                std::string_view(reinterpret_cast<const char*>(&d[EntryOffset(c.valueStart)]), c.valueLength));
    }
  }
  EXPECT_TRUE(watch.complete);
  EXPECT_EQ(watch.doomed.size(), 7u);

  ResetRepair();
  RepairRecords({}, watch);
  const auto watchedMarks = Repair().usedFields;
  const RepairStats watched = Repair().stats[int(RepairPhase::Records)];
  HbamFlush();
  ReleaseFilePointer(1);

  ResetRepair();
  ASSERT_TRUE(DbOpen(1, "walked.db"));
  RepairRecords();
  const RepairStats walked = Repair().stats[int(RepairPhase::Records)];
  HbamFlush();
  ReleaseFilePointer(1);

  EXPECT_EQ(watched.deleted, 7u);
  EXPECT_EQ(walked.deleted, watched.deleted);
  EXPECT_EQ(Repair().usedFields, watchedMarks);
  EXPECT_FALSE(watchedMarks.empty());
  EXPECT_EQ(Walk("watched.db"), Walk("walked.db"));
}

TEST(IdForm, WellFormedIds) {
  const std::pair<std::string, bool> table[] = {
      {P({1, 0x00}), true},   {P({1, 0x7F}), true},       {P({1, 0x80}), false},
      {P({2, 0x80, 0}), true}, {P({2, 0xBF, 0}), true},   {P({2, 0x00, 1}), false},
      {P({3, 0xC0, 0, 0}), true}, {P({3, 0xE0, 0, 0}), false},
      {P({8, 0xFE, 0, 0, 0, 0, 0, 0, 0}), true}, {P({8, 0xFF, 0, 0, 0, 0, 0, 0, 0}), false},
      {P({9, 0xFE, 0, 0, 0, 0, 0, 0, 0, 0}), false},  // ten bytes in all
      {P({1}), false},        {"", false},
      {P({5, 0x10}), true},   // only the first id byte is tested
  };
  for (const auto& [key, expected] : table) EXPECT_EQ(IsWellFormedId(key), expected) << Hex(key);
}

}  // namespace
}  // namespace recover_test
