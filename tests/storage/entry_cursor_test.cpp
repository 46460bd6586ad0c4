// Entries inside blocks: decoding, searching and the open groups of a
// position, on hand-made blocks and on the databases of an independent
// writer; malformed blocks end in the damaged-file report.
#include "storage/entry_cursor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A leaf block whose own entries start after the context prefix.
BlockData Leaf(std::uint16_t previous, std::uint16_t next, const Bytes& prefix, const Bytes& own) {
  Bytes all = prefix;
  all.insert(all.end(), own.begin(), own.end());
  // Entry positions count from 1, so a 2-byte prefix makes 3 the block's first position; the last
  // position covers prefix and own bytes together.
  return EngineTest::Block(0, previous, next, static_cast<std::uint16_t>(prefix.size() + 1), all);
}

// A level 1 block with one entry: an empty key (0x00) whose 2-byte value, low byte first, names
// block 2 as the child; 0xC0 then ends the top group.
BlockData Root() { return EngineTest::Block(1, 0, 0, 1, {0x00, 0x02, 0x02, 0x00, 0xC0}); }

class EntriesTest : public EngineTest {
 protected:
  // A test that opens its own BlockFile leaves open_ false, so only a file opened through Use is
  // dropped from the cache and closed here, before the base class clears up.
  void TearDown() override {
    if (open_) {
      CacheForgetFile(file_);
      CloseBlockFile(file_);
    }
    EngineTest::TearDown();
  }

  // Writes block 1 (a root) and the given blocks 2.. and opens the file.
  void Use(const std::vector<BlockData>& leaves) {
    // Blocks are numbered from 1 in file order: the root takes block 1, so leaves[0] becomes block
    // 2 and leaves[1] block 3. The links that tests pass to Leaf rely on this numbering.
    std::vector<BlockData> blocks{Root()};
    blocks.insert(blocks.end(), leaves.begin(), leaves.end());
    WriteBlocks("entries.db", blocks);
    ASSERT_TRUE(OpenBlockFile(file_, "entries.db"));
    open_ = true;
  }

  EntryCursor At(std::uint16_t block, std::uint16_t position) {
    EntryCursor c;
    PlaceCursor(c, file_, block, position);
    return c;
  }

  // The value is taken from the buffer of the cursor's present block at valueStart, so it must be
  // fetched before the cursor goes on to another entry.
  static std::string Value(EntryCursor& c) {
    const BlockData& d = CursorBuffer(c).data;
    return {reinterpret_cast<const char*>(d.data() + EntryOffset(c.valueStart)), c.valueLength};
  }

  void ExpectDamaged(const std::string& what, const std::function<void()>& body) {
    // Screen and help context are cleared first, so that the report of an earlier case cannot
    // satisfy the checks below. Esc is queued before the body runs because the report waits for a
    // key.
    ResetScreen();
    SetHelpContext(0);
    PushKeys({kKeyEsc});
    EXPECT_THROW(body(), ProgramEnd) << what;
    EXPECT_NE(MessageLine().find(kDamagedFileMessage), std::string::npos)
        << what << ": " << MessageLine();
    EXPECT_EQ(HelpContext(), kHelpDamagedFile) << what;
  }

  BlockFile file_;
  bool open_ = false;
};

// The top two bits of an entry's first byte choose its form. 0x41 is the one-byte key 01 with a
// length and value after it, 0x81 a key of 1 byte without a value, 0xC2 the opener of a group with
// a 2-byte key, and 0x03 a 3-byte key followed by value length and value. 0xC0 ends a group and
// leaves the cursor's key as it was, here "AB".
TEST_F(EntriesTest, EachEncodingReadsAsItsKind) {
  struct Read {
    std::uint8_t state;
    std::string key;
    std::string value;
  };
  struct Case {
    Bytes bytes;
    std::vector<Read> reads;
  } cases[] = {
      {{0x41, 0x03, 'a', 'b', 'c'}, {{kEntryPlain, "\x01", "abc"}}},
      {{0x81, 'X'}, {{kEntryPlain, "X", ""}}},
      {{0xC2, 'A', 'B', 0xC0}, {{kEntryGroupOpen, "AB", ""}, {kEntryGroupEnd, "AB", ""}}},
      {{0x03, 'a', 'b', 'c', 0x02, 'z', 'y'}, {{kEntryPlain, "abc", "zy"}}},
      {{0x00, 0x00}, {{kEntryPlain, "", ""}}},
      {{0x7F, 0x00}, {{kEntryPlain, "\x3F", ""}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string name = "case" + std::to_string(n++) + ".db";
    WriteBlocks(name, {Root(), Leaf(0, 0, {}, c.bytes)});
    BlockFile f;
    ASSERT_TRUE(OpenBlockFile(f, name));
    EntryCursor cur;
    PlaceCursor(cur, f, 2, 1);
    for (const Read& r : c.reads) {
      ReadEntry(cur);
      EXPECT_EQ(cur.state, r.state) << name;
      EXPECT_EQ(CursorKey(cur), r.key) << name;
      EXPECT_EQ(Value(cur), r.value) << name;
    }
    // Having read everything, the cursor stands one past the last byte: the five bytes of the
    // first case leave it at 6.
    EXPECT_EQ(cur.position, c.bytes.size() + 1) << name;
    CacheForgetFile(f);
  }
}

TEST_F(EntriesTest, IndexEntriesCarryChildNumbersAndSkipLeavesTheKey) {
  // Level 1 makes block 2 an index block, whose values are child numbers: the entry at position 1
  // names child 5, the one at position 5 has key "m" and names child 7.
  std::vector<BlockData> blocks{
      Block(1, 0, 0, 1, {0x00, 0x02, 0x05, 0x00, 0x01, 'm', 0x02, 0x07, 0x00, 0xC0})};
  Use(blocks);
  EntryCursor c = At(2, 1);
  ReadEntry(c);
  EXPECT_EQ(c.currentChild, 5);
  // SkipEntry moves the children and entryStart along but leaves key and value fields alone, so
  // after it those still describe the entry at position 1.
  SkipEntry(c);
  EXPECT_EQ(c.previousChild, 5);
  EXPECT_EQ(c.currentChild, 7);
  EXPECT_EQ(c.entryStart, 5);
  EXPECT_EQ(c.keyLength, 0);  // still the key of the entry ReadEntry read
  EXPECT_EQ(c.valueStart, 3);
}

TEST_F(EntriesTest, ReadingGoesOnAtTheNextBlocksFirstPosition) {
  // Block 3 restates the opener of group 05 in positions 1 and 2. Reading has to enter at position
  // 3, or the group would seem to open a second time inside itself.
  Use({Leaf(0, 3, {}, {0xC1, 0x05, 0x81, 'a'}), Leaf(2, 0, {0xC1, 0x05}, {0x81, 'b', 0xC0, 0xC0})});
  EntryCursor c = At(2, 3);
  ReadEntry(c);
  EXPECT_EQ(CursorKey(c), "a");
  ReadEntry(c);
  EXPECT_EQ(c.block, 3);
  EXPECT_EQ(c.entryStart, 3);
  EXPECT_EQ(CursorKey(c), "b");
  ReadEntry(c);
  EXPECT_EQ(c.state, kEntryGroupEnd);
}

TEST_F(EntriesTest, SeekKeyStopsAtTheKeyOrWhereItWouldGo) {
  // Group 09 holding 01, 01 02, 02 (one-byte key with value "v"), 02 05.
  Use({Leaf(
      0, 0, {},
      {0xC1, 0x09, 0x81, 0x01, 0x82, 0x01, 0x02, 0x42, 0x01, 'v', 0x82, 0x02, 0x05, 0xC0, 0xC0})});
  // Keys compare bytewise, and a key comes before its own extensions. So 02 01 lies between 02 at
  // position 8 and 02 05 at position 11 and stops at 11, while 03 is beyond every member and stops
  // at the group's end byte at 14.
  struct Case {
    std::string key;
    bool found;
    std::uint16_t entryStart;
    std::uint8_t state;
  } cases[] = {
      {"\x01\x02", true, 5, kEntryPlain},
      {"\x01\x01", false, 5, kEntryPlain},
      {std::string(1, '\0'), false, 3, kEntryPlain},
      {"\x01", true, 3, kEntryPlain},
      {"\x02", true, 8, kEntryPlain},
      {"\x02\x01", false, 11, kEntryPlain},
      {"\x02\x05", true, 11, kEntryPlain},
      {"\x03", false, 14, kEntryGroupEnd},
  };
  for (const Case& c : cases) {
    EntryCursor cur = At(2, 3);  // just inside group 09
    EXPECT_EQ(SeekKey(cur, c.key), c.found) << c.entryStart;
    EXPECT_EQ(cur.entryStart, c.entryStart) << c.entryStart;
    EXPECT_EQ(cur.state, c.state) << c.entryStart;
  }
  EntryCursor cur = At(2, 3);
  ASSERT_TRUE(SeekKey(cur, "\x02"));
  EXPECT_EQ(Value(cur), "v");
}

TEST_F(EntriesTest, SeekKeySkipsAGroupThatRunsOverTwoMoreBlocks) {
  // Group 01 runs from block 2 to position 5 of block 4, and the nested group 07 ends in block 3.
  // That inner end byte must not be taken for the end of 01, or the search would stop too early.
  Use({Leaf(0, 3, {}, {0xC1, 0x01, 0x81, 'a', 0xC1, 0x07, 0x81, 'x'}),
       Leaf(2, 4, {0xC1, 0x01, 0xC1, 0x07}, {0x81, 'y', 0xC0, 0x81, 'b'}),
       Leaf(3, 0, {0xC1, 0x01}, {0x81, 'c', 0xC0, 0x81, 0x02, 0xC0})});
  EntryCursor c = At(2, 1);
  ASSERT_TRUE(SeekKey(c, "\x02"));
  EXPECT_EQ(c.block, 4);
  EXPECT_EQ(c.entryStart, 6);
  // One hop for each link followed: 2 to 3 and 3 to 4.
  EXPECT_EQ(c.hops, 2u);
}

TEST_F(EntriesTest, GroupPrefixListsTheGroupsOpenAtThePosition) {
  Use({Leaf(0, 3, {}, {0xC1, 0x01, 0x81, 0x03, 0xC0, 0xC1, 0x02, 0xC1, 0x05, 0x81, 0x07}),
       Leaf(2, 0, {0xC1, 0x02, 0xC1, 0x05}, {0x81, 0x08, 0xC0, 0xC0, 0xC0})});
  for (std::uint16_t block : {2, 3}) {
    // Both positions lie inside group 05 within group 02: 12 is one past the last byte of block 2,
    // and 7 is the end byte of 05 in block 3. Group 01 was closed at position 5 of block 2 and so
    // is not listed.
    EntryCursor c = At(block, block == 2 ? 12 : 7);
    LString path = MakeLString(255), openers = MakeLString(255);
    GroupPrefix(c, path, 0);
    // The last argument marks the length byte of each key: 0 gives the plain path form 01 02, 0xC0
    // the opener form C1 02 that a block's prefix uses.
    GroupPrefix(c, openers, 0xC0);
    EXPECT_EQ(path.text, "\x01\x02\x01\x05") << block;
    EXPECT_EQ(openers.text, "\xC1\x02\xC1\x05") << block;
    EXPECT_EQ(c.position, block == 2 ? 12 : 7);
  }
  EntryCursor c = At(3, 8);  // after group 05's end byte
  LString path = MakeLString(255);
  GroupPrefix(c, path, 0);
  EXPECT_EQ(path.text, "\x01\x02");
}

TEST_F(EntriesTest, GroupWalkingWithinAndPastTheBlock) {
  Use({Leaf(0, 3, {}, {0xC1, 0x01, 0x81, 'a', 0xC0, 0xC1, 0x02, 0x81, 'b'}),
       Leaf(2, 0, {0xC1, 0x02}, {0x81, 'c', 0xC0, 0x81, 0x03, 0xC0})});
  // Group 01 has its end byte at position 5 of the same block. Group 02 has none in block 2, and
  // asking about it must leave the cursor where it was.
  EntryCursor inFirst = At(2, 3);
  EXPECT_FALSE(GroupContinuesPastBlock(inFirst));
  EntryCursor inSecond = At(2, 8);
  EXPECT_TRUE(GroupContinuesPastBlock(inSecond));
  EXPECT_EQ(inSecond.position, 8);

  EntryCursor c = At(2, 1);
  ReadEntry(c);
  // The cursor must have just read an opener. The call passes that group's end byte and reads what
  // follows, here the opener of group 02 at position 6.
  SkipGroupThenRead(c);  // group 01 stepped over as a whole
  EXPECT_EQ(CursorKey(c), "\x02");
  SkipGroupThenRead(c);  // group 02 ends in block 3
  EXPECT_EQ(c.block, 3);
  EXPECT_EQ(CursorKey(c), "\x03");
}

TEST_F(EntriesTest, MalformedBlocksEndInTheDamagedFileReport) {
  auto read = [](EntryCursor& c) { ReadEntry(c); };
  // The first read succeeds and uses up the block; the second has to follow the next link, where
  // the damage lies.
  auto readTwice = [](EntryCursor& c) {
    ReadEntry(c);
    ReadEntry(c);
  };
  BlockData badLast = Leaf(0, 0, {}, {0x81, 'a'});
  SetBlockLast(badLast, kEntrySpace + 1);
  BlockData badFirst = Leaf(2, 0, {}, {0x81, 'b'});
  SetBlockFirst(badFirst, 0);
  // 128 openers of two bytes make 256 bytes. They fit in a block but are one too many for the 255
  // characters of the receiving string.
  Bytes deep;
  for (int i = 0; i < 128; ++i) deep.insert(deep.end(), {0xC1, 0x01});
  struct Case {
    std::string what;
    std::vector<BlockData> blocks;
    std::uint16_t position;
    std::function<void(EntryCursor&)> op;
  } cases[] = {
      {"key past the last position", {Leaf(0, 0, {}, {0x03, 'a', 'b'})}, 1, read},
      {"value past the last position", {Leaf(0, 0, {}, {0x01, 'a', 0x05, 'a', 'b'})}, 1, read},
      {"value length byte missing", {Leaf(0, 0, {}, {0x41})}, 1, read},
      {"next link of 0 before the end", {Leaf(0, 0, {}, {0x81, 'a'})}, 1, readTwice},
      {"next link beyond the file", {Leaf(0, 9, {}, {0x81, 'a'})}, 1, readTwice},
      {"loop of empty blocks", {Leaf(0, 3, {}, {}), Leaf(2, 2, {}, {})}, 1, read},
      {"group in a loop of blocks",
       {Leaf(0, 3, {}, {0xC1, 0x01, 0x81, 0x02}), Leaf(2, 2, {0xC1, 0x01}, {0x81, 0x03})},
       1,
       [](EntryCursor& c) {
         ReadEntry(c);
         SkipGroupThenRead(c);
       }},
      {"search in a loop of blocks",
       {Leaf(0, 3, {}, {0xC1, 0x01, 0x81, 0x02}), Leaf(2, 2, {0xC1, 0x01}, {0x81, 0x03})},
       3,
       [](EntryCursor& c) { SeekKey(c, "\x09"); }},
      {"last position above 502", {badLast}, 1, read},
      {"first position 0 in the next block", {Leaf(0, 3, {}, {0x81, 'a'}), badFirst}, 1, readTwice},
      {"index value without a child", {Block(1, 0, 0, 1, {0x01, 'a', 0x01, 0x05})}, 1, read},
      {"search over a key past the end",
       {Leaf(0, 0, {}, {0x05, 'a', 'b'})},
       1,
       [](EntryCursor& c) { SeekKey(c, "\x7F"); }},
      {"open groups over a cut opener",
       {Leaf(0, 0, {}, {0x81, 'a', 0xC3, 'b'})},
       5,
       [](EntryCursor& c) {
         LString out = MakeLString(255);
         GroupPrefix(c, out, 0);
       }},
      {"open groups too deep for a path",
       {Leaf(0, 0, {}, deep)},
       static_cast<std::uint16_t>(deep.size() + 1),
       [](EntryCursor& c) {
         LString out = MakeLString(255);
         GroupPrefix(c, out, 0xC0);
       }},
      {"group end test over a cut entry",
       {Leaf(0, 0, {}, {0x02, 'a'})},
       1,
       [](EntryCursor& c) { GroupContinuesPastBlock(c); }},
  };
  int n = 0;
  for (Case& c : cases) {
    std::string name = "bad" + std::to_string(n++) + ".db";
    std::vector<BlockData> blocks{Root()};
    blocks.insert(blocks.end(), c.blocks.begin(), c.blocks.end());
    WriteBlocks(name, blocks);
    BlockFile f;
    ASSERT_TRUE(OpenBlockFile(f, name));
    // The cursor is placed inside the body too, so a report raised while placing it counts as well
    // as one raised by the operation.
    ExpectDamaged(c.what, [&] {
      EntryCursor cur;
      PlaceCursor(cur, f, 2, c.position);
      c.op(cur);
    });
    CacheForgetFile(f);
  }
}

// The leaf stream of a database in the line form of its expected dump.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned keeps the shift from giving a negative index for values from 0x80
  // up.
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// The keys of the open groups are kept as a stack. A group's own line is written before its key is
// pushed, so group 01 holding "a" gives path ["01"] and then ["01","61"].
std::vector<std::string> WalkLeaves(BlockFile& file) {
  std::vector<std::string> lines, path;
  EntryCursor c;
  PlaceCursor(c, file, kFirstLeafBlock, 1);
  for (;;) {
    ReadEntry(c);
    if (c.state == kEntryGroupEnd) {
      // An end byte with no group open closes the top level, and that is the only way out of the
      // loop.
      if (path.empty()) break;
      path.pop_back();
      continue;
    }
    std::string line = "{\"path\":[";
    for (const std::string& p : path) line += "\"" + p + "\",";
    line += "\"" + Hex(CursorKey(c)) + "\"],\"kind\":";
    if (c.state == kEntryGroupOpen) {
      line += "\"group\"}";
      path.push_back(Hex(CursorKey(c)));
    } else {
      const BlockData& d = CursorBuffer(c).data;
      std::string_view value(reinterpret_cast<const char*>(d.data() + EntryOffset(c.valueStart)),
                             c.valueLength);
      line += "\"entry\",\"value\":\"" + Hex(value) + "\"}";
    }
    lines.push_back(line);
  }
  return lines;
}

TEST_F(EntriesTest, LeafStreamsOfAnIndependentWriterReadAsTheirDumps) {
  for (const char* base : {"empty", "nested", "deep", "objects"}) {
    std::string src = std::string(QBX_TESTDATA_DIR) + "/" + base;
    std::filesystem::copy_file(src + ".db", Path(std::string(base) + ".db"));
    // The copy can take over a read-only mode from its source, so write permission is added before
    // the database is opened.
    std::filesystem::permissions(Path(std::string(base) + ".db"),
                                 std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
    ASSERT_TRUE(DbOpen(1, std::string(base) + ".db")) << base << " " << int(LastFileError());
    std::vector<std::string> lines = WalkLeaves(FileOf(1));
    ReleaseFilePointer(1);
    std::ifstream in(src + ".jsonl");
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) expected.push_back(line);
    // Stopping on unequal counts keeps the loop below from indexing past the end of expected.
    ASSERT_EQ(lines.size(), expected.size()) << base;
    for (std::size_t i = 0; i < lines.size(); ++i)
      ASSERT_EQ(lines[i], expected[i]) << base << " line " << i + 1;
  }
}

}  // namespace
