// The Compress operation of the full-screen program: the confirmation, the
// status lines and the count while the core runs, the finished message and
// the open failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "compress/compress.h"
#include "compress/compress_fixture.h"
#include "common/fault_files.h"
#include "compress/packed_image.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "dialogs/compress_dialog.h"
#include "storage/file_pointers.h"

namespace compress_test {
namespace {

// The engine base installs the screen reporter and the storage hooks of the
// full-screen program.
using CompressDialogTest = CompressBlocksTest;

// Drives the core directly instead of through Compress, which blanks rows 10 to 13 when it ends,
// so the status lines are still on the screen to be read afterwards.
TEST_F(CompressDialogTest, ScreenShowsTheStatusLinesAndTheCount) {
  std::uint8_t key = 'a';
  Bytes leaves[6];
  leaves[0] = Join({Signature(), Values(key, 1, 30)});
  for (int i = 1; i < 6; ++i) leaves[i] = Values(key, 2, 150 + i);
  // The six leaves hold one group, so only the last carries the end mark.
  leaves[5].push_back(kEndOfGroup);
  std::vector<BlockData> blocks{Root(1, 0, 7, Join({FirstChild(2), {kEndOfGroup}}))};
  // The root is block 1 and leaf i is block i + 2, which makes its left neighbour i + 1 and its
  // right one i + 3, with 0 at either end of the chain. Leaf 0 is block 2 with links 0 and 3; leaf
  // 5 is block 7 with links 6 and 0.
  for (int i = 0; i < 6; ++i)
    blocks.push_back(Leaf(i == 0 ? 0 : static_cast<std::uint16_t>(i + 1), i == 5 ? 0 : static_cast<std::uint16_t>(i + 3),
                          {}, leaves[i]));
  WriteBlocks("scr.db", blocks);
  ASSERT_TRUE(DbOpen(1, "scr.db"));

  struct Seen {
    std::vector<std::string> row11;
    std::uint8_t attr = 0;
  } seen;
  // Captures nothing, so what it sees travels through the context pointer. It draws first and then
  // reads the row back, recording what a user would see at that moment; calls with a count of 0
  // draw but are not recorded.
  auto show = [](void* context, CompressPhase phase, std::uint32_t done, std::uint32_t) {
    ShowCompressProgress(phase, done);
    auto* s = static_cast<Seen*>(context);
    if (phase == CompressPhase::Packing && done > 0) {
      // The label "Compressing Block " takes 18 cells from column 10, so the count starts at
      // column 28 and its five-cell field ends the 23 cells read here.
      s->row11.push_back(RowText(11).substr(10, 23));
      s->attr = AttrAt(11, 28);
    }
  };
  CompressOpenFile(1, CompressProgress{show, &seen});

  // Six leaves go in but the count ends at 5, so it does not step once for each leaf of the old
  // file.
  EXPECT_EQ(seen.row11, (std::vector<std::string>{"Compressing Block 1    ", "Compressing Block 2    ",
                                                  "Compressing Block 3    ", "Compressing Block 4    ",
                                                  "Compressing Block 5    "}));
  EXPECT_EQ(seen.attr, kAttrNormal);
  EXPECT_EQ(RowText(10).substr(10, 14), "Erasing B-Tree");
  EXPECT_EQ(RowText(12).substr(10, 17), "Rebuilding B-Tree");
  EXPECT_EQ(RowText(13).substr(10, 12), "Writing File");
  // Five digits fill the field exactly, columns 28 to 32; the sixth cell read must still be blank.
  ShowCompressProgress(CompressPhase::Packing, 65535);
  EXPECT_EQ(RowText(11).substr(28, 6), "65535 ");
}

TEST_F(CompressDialogTest, ConfirmedRunLeavesTheFinishedMessage) {
  std::uint8_t key = 'a';
  WriteBlocks("run.db", {Root(1, 0, 3, Join({FirstChild(2), {kEndOfGroup}})), Leaf(0, 3, {}, Join({Signature()})),
                         Leaf(2, 0, {}, Join({Values(key, 2, 40), {kEndOfGroup}}))});
  // The name is given in capitals while the file on disk is in small letters, so the run also
  // depends on the lookup ignoring case.
  LString name = MakeLString(64, "RUN.DB");
  LString text = MakeLString(80, "old text");
  PushKeys({kKeyEnter});

  Compress(64, name, 80, text);

  EXPECT_EQ(text.view(), "Compress finished.");
  EXPECT_NE(RowUtf8(24).find("To Compress this file, press ◄──┘.  To cancel, press Esc."), std::string::npos);
  for (int row = 10; row <= 13; ++row) EXPECT_EQ(RowText(row).substr(10, 25), std::string(25, ' ')) << row;
  // Three blocks went in, the root and two leaves; the packed file needs only two.
  EXPECT_EQ(packed::ReadImage(Path("run.db")).size(), 2u);
  EXPECT_EQ(Hbam().slots[1].kind, kSlotFree);
}

// The file does not exist, so an attempt to open it would replace the text with a not-found
// message. The old text surviving shows that Esc returns before the open.
TEST_F(CompressDialogTest, EscAtTheConfirmationOpensNothing) {
  LString name = MakeLString(64, "missing.db");
  LString text = MakeLString(80, "old text");
  PushKeys({kKeyEsc});
  Compress(64, name, 80, text);
  EXPECT_EQ(text.view(), "old text");
  EXPECT_EQ(Hbam().slots[1].kind, kSlotFree);
}

TEST_F(CompressDialogTest, OpenFailuresLeaveTheirMessage) {
  WriteFile("junk.db", std::string(1024, 'x'));
  BlockData old = Leaf(0, 0, {}, Join({Signature(), {kEndOfGroup}}));
  EntryByte(old, 7) = '2';  // HBAM2...
  WriteBlocks("old.db", {Root(1, 0, 2, Join({FirstChild(2), {kEndOfGroup}})), old});
  const std::string junk = ReadFile("junk.db");
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"*.db", "This is not a valid filename.  Type another or press Esc to exit."},
      {"none.db", "This file was not found.  Type another filename or press Esc to exit."},
      {"junk.db", "This is not a Quillbox file.  Type another filename or press Esc to exit."},
      {"old.db", "This file was made by an old version.  Type another, or press Esc to exit."},
  };
  for (const Case& c : cases) {
    LString name = MakeLString(64, c.name);
    LString text = MakeLString(80, "old text");
    // Each case needs its own Enter, because the confirmation comes before the file is opened.
    PushKeys({kKeyEnter});
    Compress(64, name, 80, text);
    EXPECT_EQ(text.view(), c.text) << c.name;
  }
  EXPECT_EQ(ReadFile("junk.db"), junk);
}

// A write, a cut or an fsync that the system refuses, at any point of the
// run, never ends in "Compress finished." unless the file is whole: the run
// stops with a message on the prompt line and the file, opened again, is the
// old one or the compressed one, nothing between.
TEST_F(CompressDialogTest, ARefusedRequestIsNeverFinished) {
  using qbx_test::HostCall;
  std::uint8_t key = 'a';
  const auto write = [&] {
    // Setting key back to 'a' on each call makes every rewrite give the same bytes, which the
    // comparisons with `before` rely on.
    WriteBlocks("sync.db", {Root(1, 0, 3, Join({FirstChild(2), {kEndOfGroup}})), Leaf(0, 3, {}, Join({Signature()})),
                            Leaf(2, 0, {}, Join({Values(key = 'a', 2, 40), {kEndOfGroup}}))});
  };
  const auto run = [](LString& text) {
    LString name = MakeLString(64, "SYNC.DB");
    UseScriptedKeys();
    PushKeys({kKeyEnter});
    Compress(64, name, 80, text);
  };
  write();
  const std::string before = ReadFile("sync.db");
  LString text = MakeLString(80, "old text");
  run(text);
  ASSERT_EQ(text.view(), "Compress finished.");
  const std::string after = ReadFile("sync.db");
  // If compressing changed nothing, the check for the old or the new file below could not tell the
  // two apart.
  ASSERT_NE(after, before);

  for (const HostCall kind : {HostCall::Write, HostCall::Truncate, HostCall::Fsync}) {
    // k is the first call of that kind to fail, and all later ones fail too: with Write and 3, two
    // writes succeed and the rest return EIO.
    for (int k = 1; k <= 8; ++k) {
      write();
      text = MakeLString(80, "old text");
      int failures = 0;
      {
        // The faults last only for this block, so the reopening below meets a working disk; the
        // failure count has to be taken before the block ends.
        qbx_test::FaultFiles disk;
        disk.Fail(kind, k, EIO, qbx_test::kAllLater);
        run(text);
        failures = disk.Failures(kind);
      }
      const std::string which = std::to_string(static_cast<int>(kind)) + " " + std::to_string(k);
      // A run may make fewer than k calls of this kind. Then nothing failed and finishing is the
      // right outcome.
      if (failures != 0) {
        EXPECT_NE(text.view(), "Compress finished.") << which;
      }
      ASSERT_TRUE(DbOpen(1, "SYNC.DB")) << which;  // puts right what the run left
      // Gives number 1 back, since the next run of Compress opens its file there.
      ReleaseFilePointer(1);
      const std::string now = ReadFile("sync.db");
      EXPECT_TRUE(now == before || now == after) << which << " " << text.view();
      // The old file is an acceptable result only when the run admitted that it stopped.
      if (text.view() == "Compress finished.") {
        EXPECT_EQ(now, after) << which;
      }
    }
  }
}

// A file another writer holds, or one that may only be read, is refused
// with a message on the prompt line (never the write-protect prompt), and
// left as it was.
TEST_F(CompressDialogTest, RefusedRunsLeaveTheirMessage) {
  std::uint8_t key = 'a';
  WriteBlocks("held.db", {Root(1, 0, 3, Join({FirstChild(2), {kEndOfGroup}})), Leaf(0, 3, {}, Join({Signature()})),
                          Leaf(2, 0, {}, Join({Values(key, 2, 40), {kEndOfGroup}}))});
  const std::string before = ReadFile("held.db");
  // A second handle, outside the engine's slots, plays the other writer and keeps its lock for the
  // whole of the first run.
  BlockFile writer;
  ASSERT_TRUE(OpenBlockFile(writer, "held.db"));
  ASSERT_TRUE(LockBlockFile(writer));
  LString name = MakeLString(64, "HELD.DB");
  LString text = MakeLString(80, "old text");
  PushKeys({kKeyEnter});
  Compress(64, name, 80, text);
  EXPECT_EQ(text.view(), "This file is in use.  Type another filename or press Esc to exit.");
  EXPECT_EQ(Hbam().slots[1].kind, kSlotFree);
  // The lock has to go before the second half, or that run would be refused as in use and never
  // reach the write permission.
  CloseBlockFile(writer);
  EXPECT_EQ(ReadFile("held.db"), before);

  if (geteuid() == 0) return;  // root writes any file
  // Replaces all permissions with read for the owner, so the file can still be opened and compared
  // but not written.
  std::filesystem::permissions(Path("held.db"), std::filesystem::perms::owner_read);
  text = MakeLString(80, "old text");
  PushKeys({kKeyEnter});
  Compress(64, name, 80, text);
  EXPECT_EQ(text.view(), "This file cannot be written.  Type another filename or press Esc to exit.");
  EXPECT_EQ(ReadFile("held.db"), before);
}

}  // namespace
}  // namespace compress_test
