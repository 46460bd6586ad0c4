// Drives, directories, names, directory search and PATH over a scratch tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include "common/tempdir.h"
#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "base/errors.h"
#include "console/screen_reporter.h"

namespace fs = std::filesystem;

namespace {

using qbx_test::EnvGuard;
using qbx_test::ScratchDir;

// The temporary stream is destroyed at the end of the statement, so the bytes are on file before
// the caller goes on. Empty bytes still create the file, which is how empty.db is made. The parent
// directory must exist already, because a failed open is not reported.
void WriteFile(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

class DosDirTest : public ::testing::Test {
 protected:
  // The tree comes first, then the current directory and QBX_DRIVES, and ResetDrives last, so that
  // each test starts from drive c in "work" with this mapping in place.
  void SetUp() override {
    // Drive c's current directory: a folder with the files of the cases.
    fs::create_directories(root_ / "work" / "old.db");
    // Mixed case on purpose: the tests ask for "sub" and "SUB" and must reach this one folder.
    fs::create_directories(root_ / "work" / "Sub");
    WriteFile(root_ / "work" / "budget.db", "data");
    // Zero bytes: a directory search lists this file, while FileExistsNonEmpty must answer false
    // for it.
    WriteFile(root_ / "work" / "empty.db", "");
    WriteFile(root_ / "work" / ".secret.db", "data");
    // Ten characters before the dot here and five after it in x.dbase: neither fits 8.3, so a
    // search for "*.db" must leave both out instead of listing them shortened.
    WriteFile(root_ / "work" / "longername.db", "data");
    WriteFile(root_ / "work" / "x.dbase", "data");
    // Drive a: mapped to a folder of its own.
    fs::create_directories(root_ / "floppy" / "data");
    WriteFile(root_ / "floppy" / "a.txt", "data");
    fs::current_path(root_ / "work");
    // Only the first entry is a usable mapping. The second has a digit where the drive letter
    // belongs, and the third names a host folder that is not absolute.
    setenv("QBX_DRIVES", ("a=" + (root_ / "floppy").string() + ";1=/nowhere;b=relative").c_str(), 1);
    ResetDrives();
    ResetErrors();
  }
  // Runs before the fixture's members are destroyed, so the scratch tree still exists at this
  // point.
  void TearDown() override { ResetDrives(); }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed read is
  // recorded and the string is returned as it stands.
  std::string Dir(char drive) {
    std::string d;
    EXPECT_TRUE(GetCurrentDirectory(drive, d));
    return d;
  }
  // Each entry becomes "name|ext|attribute", with the name padded to 8 characters, the extension
  // to 3 and the attribute in decimal, as in "BUDGET  |DB |32". The set makes the host's directory
  // order irrelevant, but it would also merge an entry delivered twice.
  std::set<std::string> Found(std::string_view pattern, std::uint8_t attribute) {
    std::set<std::string> names;
    DirectorySearch s;
    // The search state in s is filled by the first call and carried on by the later ones, so the
    // same object must serve the whole loop.
    for (bool ok = FindFirstEntry(pattern, attribute, s); ok; ok = FindNextEntry(s))
      names.insert(s.name + "|" + s.ext + "|" + std::to_string(s.attribute));
    return names;
  }

  EnvGuard drivesGuard_{"QBX_DRIVES"};
  ScratchDir scratch_{"qbx-dosdir-"};
  // Must stay declared after scratch_, since members are initialised in the order of their
  // declaration and this one copies its path.
  const fs::path root_ = scratch_.path;
};

TEST_F(DosDirTest, DrivesAndDirectories) {
  EXPECT_TRUE(DosHasDirectories());
  EXPECT_EQ(GetCurrentDrive(), 'c');
  // Drive c stands for the whole host tree, so its directory string is the host path with the
  // slashes turned: /tmp/t/work reads \tmp\t\work.
  std::string cwd = fs::current_path().string();
  std::replace(cwd.begin(), cwd.end(), '/', '\\');
  EXPECT_EQ(Dir('C'), cwd);

  SelectDrive('q');  // not mapped: no change
  EXPECT_EQ(GetCurrentDrive(), 'c');
  std::string d;
  EXPECT_FALSE(GetCurrentDirectory('q', d));
  EXPECT_FALSE(GetCurrentDirectory('b', d));  // a relative mapping is not taken

  EXPECT_EQ(Dir('a'), "\\");
  EXPECT_TRUE(ChangeDirectory("a:\\DATA"));  // case-insensitive, drive unchanged
  EXPECT_EQ(GetCurrentDrive(), 'c');
  EXPECT_EQ(Dir('a'), "\\data");
  EXPECT_EQ(fs::current_path(), root_ / "work");  // drive c untouched
  EXPECT_TRUE(ChangeDirectory("A:.."));
  EXPECT_EQ(Dir('a'), "\\");
  EXPECT_FALSE(ChangeDirectory("a:.."));  // never above the root
  EXPECT_FALSE(ChangeDirectory("a:\\missing"));
  // A drive letter alone names no directory to change to, so the call fails.
  EXPECT_FALSE(ChangeDirectory("a:"));
  EXPECT_FALSE(ChangeDirectory("q:\\"));

  SelectDrive('A');
  EXPECT_EQ(GetCurrentDrive(), 'a');
  EXPECT_TRUE(ChangeDirectory("data"));  // relative to the current drive's directory
  EXPECT_EQ(Dir('a'), "\\data");
  // Back to c, because the "sub" below has no drive letter and is taken on the current drive.
  SelectDrive('c');

  // Drive c is the process's directory; its root comes back as "\" alone.
  EXPECT_TRUE(ChangeDirectory("sub"));
  EXPECT_EQ(fs::current_path(), root_ / "work" / "Sub");
  EXPECT_TRUE(ChangeDirectory("c:\\"));
  EXPECT_EQ(Dir('c'), "\\");
  EXPECT_EQ(fs::current_path(), fs::path("/"));
}

// Folders far deeper than a 64-character directory string: their strings
// come back whole, they can be entered by absolute and relative paths, and a
// mark brings the program back to exactly the folder it was taken in.
TEST_F(DosDirTest, DeepFoldersWholeAndMarked) {
  const std::string level(30, 'q');
  fs::path deep = root_ / "work";
  // Each level adds a separator, 30 letters and a digit, 32 characters in all. Eight levels make
  // 256, so the path passes 255 however short the scratch path is.
  for (int i = 0; i < 8; ++i) deep /= level + std::to_string(i);
  fs::create_directories(deep / "sub");
  std::string dosDeep = deep.string();
  std::replace(dosDeep.begin(), dosDeep.end(), '/', '\\');
  ASSERT_GT(dosDeep.size(), 255u);

  // dosDeep begins with a backslash, so this is an absolute path on drive c.
  ASSERT_TRUE(ChangeDirectory("c:" + dosDeep));
  EXPECT_EQ(fs::current_path(), deep);
  EXPECT_EQ(Dir('c'), dosDeep);
  EXPECT_TRUE(ChangeDirectory("SUB"));
  EXPECT_EQ(Dir('c'), dosDeep + "\\sub");
  EXPECT_TRUE(ChangeDirectory(".."));
  EXPECT_EQ(Dir('c'), dosDeep);

  DirectoryMark mark;
  ASSERT_TRUE(MarkCurrentDirectory('C', mark));
  EXPECT_EQ(mark.drive, 'c');
  EXPECT_EQ(mark.directory, dosDeep);
  ASSERT_TRUE(ChangeDirectory("c:\\"));
  EXPECT_TRUE(ReturnToDirectory(mark));
  EXPECT_EQ(fs::current_path(), deep);

  // Renamed while marked: the mark still finds it.
  ASSERT_TRUE(ChangeDirectory("sub"));
  DirectoryMark subMark;
  ASSERT_TRUE(MarkCurrentDirectory('c', subMark));
  ASSERT_TRUE(ChangeDirectory("c:\\"));
  // The program stands in the root by now and the old path no longer exists. A mark that kept only
  // the string would fail here, so it has to hold on to the directory itself.
  fs::rename(deep / "sub", deep / "moved");
  EXPECT_TRUE(ReturnToDirectory(subMark));
  EXPECT_EQ(fs::current_path(), deep / "moved");

  // Removed while the program stands in it: its string cannot be read any
  // more, yet a mark taken there still goes back to it, and one taken
  // before leads out again.
  fs::create_directories(root_ / "gone");
  ASSERT_TRUE(ChangeDirectory("c:" + (root_ / "gone").string()));
  // Linux lets an empty directory be removed while a process stands in it. The process keeps its
  // place there, but asking for the path then fails.
  fs::remove(root_ / "gone");
  std::string text;
  EXPECT_FALSE(GetCurrentDirectory('c', text));
  DirectoryMark goneMark;
  // Success with an empty directory string: callers must judge a mark by the return value, not by
  // whether the string is filled.
  EXPECT_TRUE(MarkCurrentDirectory('c', goneMark));
  EXPECT_TRUE(goneMark.directory.empty());
  EXPECT_TRUE(ReturnToDirectory(mark));
  EXPECT_EQ(fs::current_path(), deep);
  EXPECT_TRUE(ReturnToDirectory(goneMark));
  EXPECT_FALSE(GetCurrentDirectory('c', text));
  // Leaves the removed folder, so that the rest of the test has a current directory that exists.
  EXPECT_TRUE(ReturnToDirectory(mark));

  // A mapped drive's mark is its directory string; marks move, and an
  // empty one leads nowhere.
  ASSERT_TRUE(ChangeDirectory("a:\\data"));
  DirectoryMark floppy;
  ASSERT_TRUE(MarkCurrentDirectory('a', floppy));
  EXPECT_EQ(floppy.fd, -1);
  ASSERT_TRUE(ChangeDirectory("a:\\"));
  DirectoryMark moved = std::move(floppy);
  // Moving empties the source, so the old object no longer leads anywhere, while the new one still
  // does.
  EXPECT_FALSE(ReturnToDirectory(floppy));
  EXPECT_TRUE(ReturnToDirectory(moved));
  EXPECT_EQ(Dir('a'), "\\data");
  EXPECT_EQ(GetCurrentDrive(), 'c');
  EXPECT_FALSE(MarkCurrentDirectory('q', floppy));
  EXPECT_FALSE(ReturnToDirectory(DirectoryMark{}));
}

// A name with a directory part, as the file name prompt accepts it, names
// the file in that directory: relative to the drive's current directory or
// from its root, each component found whatever its case.
TEST_F(DosDirTest, NamesWithADirectoryPartResolveThere) {
  WriteFile(root_ / "work" / "Sub" / "Data.DB", "data");
  WriteFile(root_ / "floppy" / "data" / "f.db", "data");
  struct Case {
    std::string_view name;
    // No value means that HostPathFor must fail because a directory in the name is missing. A
    // missing file alone is no failure: new.db still gets a path, with its name as typed.
    std::optional<fs::path> host;
  } cases[] = {
      {"sub\\data.db", root_ / "work" / "Sub" / "Data.DB"},
      {"SUB/DATA.db", root_ / "work" / "Sub" / "Data.DB"},
      {"..\\work\\sub\\new.db", root_ / "work" / "Sub" / "new.db"},
      {"a:\\DATA\\F.DB", root_ / "floppy" / "data" / "f.db"},
      {"nosuch\\x.db", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    DosName n;
    // Parsing succeeds even for nosuch\x.db. The directory part is looked up on disk only when the
    // host path is built.
    ASSERT_EQ(ParseDosName(c.name, n), ParseResult::Ok);
    std::string host;
    ASSERT_EQ(HostPathFor(n, host), c.host.has_value());
    if (c.host) {
      EXPECT_EQ(fs::path(host), *c.host);
    }
  }
  EXPECT_TRUE(FileExistsNonEmpty("sub\\data.db"));
  EXPECT_FALSE(FileExistsNonEmpty("nosuch\\data.db"));
  EXPECT_EQ(fs::current_path(), root_ / "work");  // nothing was entered
}

// Names are cut to 8.3, so verylongname.dbase gives "verylong" and "dba". Leading blanks are
// skipped and a later blank ends the name. A "*" fills the field with "?", 8 in the base or 3 in
// the extension. An unmapped letter is InvalidDrive, but a digit before the colon is BadName.
TEST_F(DosDirTest, ParseNames) {
  struct Case {
    std::string_view in;
    ParseResult result;
    std::string base, ext;
    char drive;
  } cases[] = {
      {"  budget.db", ParseResult::Ok, "budget", "db", 'c'},
      {"verylongname.dbase", ParseResult::Ok, "verylong", "dba", 'c'},
      {"A:x", ParseResult::Ok, "x", "", 'a'},
      {"budget.db extra", ParseResult::Ok, "budget", "db", 'c'},
      {"a:*.db", ParseResult::Wildcard, "????????", "db", 'a'},
      {"b?g.*", ParseResult::Wildcard, "b?g", "???", 'c'},
      {"q:x.db", ParseResult::InvalidDrive, "", "", 'c'},
      {"sub\\x.db", ParseResult::Ok, "x", "db", 'c'},
      {"c:\\data\\old\\x", ParseResult::Ok, "x", "", 'c'},
      {"sub\\", ParseResult::BadName, "", "", 'c'},
      {".db", ParseResult::BadName, "", "db", 'c'},
      {"", ParseResult::BadName, "", "", 'c'},
      {"1:x", ParseResult::BadName, "", "", 'c'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    DosName n;
    EXPECT_EQ(ParseDosName(c.in, n), c.result);
    // For the failing results only the result code is compared; the other columns of those rows
    // are not checked.
    if (c.result == ParseResult::Ok || c.result == ParseResult::Wildcard) {
      EXPECT_EQ(n.base, c.base);
      EXPECT_EQ(n.ext, c.ext);
      EXPECT_EQ(n.drive, c.drive);
    }
  }
  DosName n;
  // The device is recognised in either case, with a colon or with an extension.
  for (std::string_view nul : {"nul", "NUL:", "Nul.xyz"}) {
    ASSERT_EQ(ParseDosName(nul, n), ParseResult::Ok);
    EXPECT_TRUE(n.isNul) << nul;
  }
  ASSERT_EQ(ParseDosName("LPT2:", n), ParseResult::Ok);
  EXPECT_EQ(n.printer, 2);
  EXPECT_FALSE(n.isNul);
}

TEST_F(DosDirTest, HostPathsExactMatchFirst) {
  // MIX.DB and Mix.db differ only in case, so the test needs a host file system that tells them
  // apart. Asking for either must give that very file, whichever the directory lists first.
  WriteFile(root_ / "work" / "MIX.DB", "1");
  WriteFile(root_ / "work" / "Mix.db", "2");
  WriteFile(root_ / "work" / "case.Db", "3");
  auto host = [](std::string_view name) {
    DosName n;
    EXPECT_EQ(ParseDosName(name, n), ParseResult::Ok) << name;
    std::string path;
    EXPECT_TRUE(HostPathFor(n, path)) << name;
    return path;
  };
  fs::path w = root_ / "work";
  EXPECT_EQ(host("Mix.db"), (w / "Mix.db").string());
  EXPECT_EQ(host("MIX.DB"), (w / "MIX.DB").string());
  // No file has exactly this spelling, so the match that ignores case decides and the host's own
  // spelling comes back.
  EXPECT_EQ(host("CASE.DB"), (w / "case.Db").string());
  EXPECT_EQ(host("New.db"), (w / "New.db").string());  // created as given
  EXPECT_EQ(host("a:A.TXT"), (root_ / "floppy" / "a.txt").string());
  EXPECT_EQ(host("nul:"), "/dev/null");
  DosName wild;
  ParseDosName("*.db", wild);
  std::string path;
  // A pattern stands for no single file, so there is no host path for it.
  EXPECT_FALSE(HostPathFor(wild, path));
}

// True needs a regular file with content. The directory old.db, the devices, a pattern, an
// unmapped drive and a name that does not parse all give false.
TEST_F(DosDirTest, FileExistsNonEmpty) {
  struct Case {
    std::string_view name;
    bool exists;
  } cases[] = {
      {"budget.db", true},   {"BUDGET.DB", true},   {"budget.db extra", true}, {"c:budget.db", true},
      {"empty.db", false},   {"old.db", false},     {"missing.db", false},     {"*.db", false},
      {"q:budget.db", false}, {"nul", false},       {"LPT1:", false},          {".db", false},
      {"a:a.txt", true},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExistsNonEmpty(c.name), c.exists) << c.name;
}

TEST_F(DosDirTest, DirectorySearch) {
  fs::path ro = root_ / "work" / "ro.db";
  WriteFile(ro, "r");
  // Replaces the whole mode, which takes away the owner's write permission. The file can still be
  // deleted, as that depends on its directory.
  fs::permissions(ro, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  bool rootUser = geteuid() == 0;  // root may write anything: no read-only entries
  std::string roAttr = std::to_string(rootUser ? kAttrArchive : kAttrArchive | kAttrReadOnly);

  // Files only: no hidden name, no directory, no name that is not 8.3.
  EXPECT_EQ(Found("c:*.db", 0),
            (std::set<std::string>{"BUDGET  |DB |32", "EMPTY   |DB |32", "RO      |DB |" + roAttr}));
  // With directories, inside a subdirectory of drive c: "." and "..".
  EXPECT_EQ(Found("*.*", kAttrDirectory),
            (std::set<std::string>{".       |   |16", "..      |   |16", "BUDGET  |DB |32", "EMPTY   |DB |32",
                                   "OLD     |DB |16", "RO      |DB |" + roAttr, "SUB     |   |16"}));
  // The root of a drive has neither "." nor "..".
  EXPECT_EQ(Found("a:*.*", kAttrDirectory), (std::set<std::string>{"A       |TXT|32", "DATA    |   |16"}));
  // The same mapped drive one level down: "." and ".." now appear, and nothing else, since the
  // folder is empty.
  ASSERT_TRUE(ChangeDirectory("a:data"));
  EXPECT_EQ(Found("a:*.*", kAttrDirectory), (std::set<std::string>{".       |   |16", "..      |   |16"}));
  EXPECT_EQ(Found("a:*", 0), std::set<std::string>{});
  EXPECT_EQ(Found("BUD?ET.D?", 0), (std::set<std::string>{"BUDGET  |DB |32"}));

  DirectorySearch s;
  // The search fails at the start for an unmapped drive and for a name that does not parse, the
  // same as when nothing matches.
  EXPECT_FALSE(FindFirstEntry("q:*.*", 0, s));
  EXPECT_FALSE(FindFirstEntry(".db", 0, s));
}

TEST_F(DosDirTest, PathElements) {
  EnvGuard pathGuard("PATH");
  // Sets PATH, or removes it for a null value, and then collects every element. The position
  // starts at 0 and carries the progress from call to call.
  auto elements = [](const char* value) {
    if (value)
      setenv("PATH", value, 1);
    else
      unsetenv("PATH");
    std::vector<std::string> out;
    int position = 0;
    LString dir = MakeLString(64);
    while (NextPathDirectory(position, dir)) {
      out.push_back(dir.text);
      // Ends the loop if the position ever stops advancing; the longest list expected below has
      // three elements.
      if (out.size() > 10) break;
    }
    return out;
  };
  using V = std::vector<std::string>;
  // A semicolon anywhere makes it the separator, so the colon in C:\DOS stays part of the element.
  // An empty element in the middle is kept, but a semicolon at the end adds none.
  EXPECT_EQ(elements("C:\\DOS;;D:\\UTIL"), (V{"C:\\DOS", "", "D:\\UTIL"}));
  EXPECT_EQ(elements("A;B;"), (V{"A", "B"}));
  // Without a semicolon the colon separates, as in a Linux PATH.
  EXPECT_EQ(elements("/usr/bin::/bin"), (V{"/usr/bin", "", "/bin"}));
  // 70 characters do not fit the 64 of the string. The element is skipped whole, not cut, and the
  // walk goes on to /b.
  EXPECT_EQ(elements(("/a;" + std::string(70, 'x') + ";/b").c_str()), (V{"/a", "/b"}));
  EXPECT_EQ(elements(nullptr), V{});
  // The name ends in "PATH", so a lookup that matched only the tail of a name would wrongly take
  // its value while PATH itself is unset.
  setenv("MYPATH", "/x", 1);
  EXPECT_EQ(elements(nullptr), V{});
  unsetenv("MYPATH");
}

TEST_F(DosDirTest, DeviceErrors) {
  struct Case {
    int err;
    DeviceRequest request;
    // -1 marks an error that is no device error, such as a full disk or a missing file. EIO is the
    // one whose code depends on the request: 11 for a read, 10 for a write, 12 for anything else.
    int code;
  } cases[] = {
      {EROFS, DeviceRequest::Write, 0},  {ENXIO, DeviceRequest::Read, 2},   {ENODEV, DeviceRequest::Other, 2},
      {EIO, DeviceRequest::Read, 11},    {EIO, DeviceRequest::Write, 10},   {EIO, DeviceRequest::Other, 12},
      {ENOSPC, DeviceRequest::Write, -1}, {ENOENT, DeviceRequest::Read, -1}, {EFBIG, DeviceRequest::Write, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceErrorCode(c.err, c.request), c.code) << c.err;
  // With a bool as second argument, true counts as a write, hence the same 10 as in the table.
  EXPECT_EQ(DeviceErrorCode(EIO, true), 10);

  ResetScreen();
  ResetKeyboard();
  UseScriptedKeys();
  InstallScreenReporter();
  InstallCriticalErrorHandler();
  EXPECT_FALSE(RetryAfterDeviceError(ENOSPC, DeviceRequest::Write));  // a full disk: no prompt
  EXPECT_EQ(Screen().beeps, 0);
  // The answer must be queued before the call, because the prompt reads its key inside it.
  PushKeys({kKeyEnter});
  EXPECT_TRUE(RetryAfterDeviceError(EIO, DeviceRequest::Read));
  // The count was still 0 after the full disk, so all three beeps come from this one prompt.
  EXPECT_EQ(Screen().beeps, 3);
  {
    // Inside this scope Esc gives up: the call returns false and the cancellation can be asked for
    // afterwards.
    DeviceErrorScope mode = DeviceErrorScope::Cancellable();
    PushKeys({kKeyEsc});
    EXPECT_FALSE(RetryAfterDeviceError(EROFS, DeviceRequest::Write));
    EXPECT_TRUE(DeviceErrorCancelled());
  }
  ResetErrors();
}

}  // namespace
