// HELP: help pages declared by every screen, shown from QBXHELP.HLP on F1.
#include "help/help.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "console/keyboard.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "base/errors.h"
#include "storage/block_file.h"

#ifndef QBX_DATA_DIR
#define QBX_DATA_DIR "/usr/local/share/qbxutils"
#endif

namespace {

constexpr std::string_view kHelpFileName = "QBXHELP.HLP";
constexpr std::string_view kInstalledDataDir = QBX_DATA_DIR;

// The help file: fixed pages of 21 lines of 62 bytes, of which the first 60
// are shown; page n at byte (n - 1) * 1302; no header.
constexpr std::uint32_t kPageSize = kHelpPageLines * kHelpLineBytes;
static_assert(kPageSize == 1302);

// The help window: rows 2-22, columns 20-79, and the prompt line it covers.
constexpr int kWindowTop = 2;
constexpr int kWindowBottom = 22;
constexpr int kWindowLeft = 20;
constexpr int kWindowRight = 79;
constexpr int kPromptRow = 23;
constexpr std::uint8_t kAttrHelp = 7;
constexpr std::uint8_t kAttrBright = kAttrWhite;
// Columns 44-75 of the last row, characters 25-56 of the page's last line.
constexpr int kBrightCol = 44;
constexpr int kBrightCount = 32;

// The not-found text, drawn over rows 3-21 cleared.
constexpr int kNotFoundClearTop = 3;
constexpr int kNotFoundClearBottom = 21;
constexpr int kNotFoundCol = 21;
constexpr int kNotFoundRow1 = 10;
constexpr int kNotFoundRow2 = 12;
constexpr std::string_view kNotFound1 = "The help file QBXHELP.HLP was not found on the current";
constexpr std::string_view kNotFound2 = "drive and directory or on the Path.  To cancel, press Esc.";

constexpr std::size_t kDirectoryCapacity = 64;
constexpr char kHostDrive = 'c';  // the Linux tree

// The host directories searched after PATH: share/qbxutils beside the
// program's own directory (an installed program, wherever its prefix was
// put), the program's own directory (the build, where the help file is
// compiled beside the programs), then the installed data directory.
std::vector<std::string> InstalledPlaces() {
  std::vector<std::string> dirs;
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && program.has_parent_path()) {
    const std::filesystem::path bin = program.parent_path();
    dirs.push_back((bin.parent_path() / "share" / "qbxutils").string());
    dirs.push_back(bin.string());
  }
  if (!kInstalledDataDir.empty() && std::find(dirs.begin(), dirs.end(), kInstalledDataDir) == dirs.end())
    dirs.emplace_back(kInstalledDataDir);
  return dirs;
}

struct HelpState {
  std::vector<std::string> dataDirs = InstalledPlaces();
};

HelpState help;

// The drive and directory that a step of the search changed, so that the
// next step (or the end) can put them back exactly, however long the
// directory's path.
struct SearchPlace {
  char drive = 'c';
  DirectoryMark directory;
};

std::string DrivePath(char drive, std::string_view directory) {
  std::string path(1, drive);
  path += ':';
  path += directory;
  return path;
}

void PutBack(const SearchPlace& place) {
  SelectDrive(place.drive);
  ReturnToDirectory(place.directory);
}

void Record(SearchPlace& place, char drive) {
  place.drive = drive;
  MarkCurrentDirectory(drive, place.directory);
}

// The directories after the current one: those of PATH, then the places
// where the help file is installed. False when there are no more.
bool NextSearchDirectory(int& position, std::size_t& nextDataDir, LString& dir) {
  if (NextPathDirectory(position, dir)) return true;
  while (nextDataDir < help.dataDirs.size()) {
    // The host tree is drive c; the data directories are host paths. One
    // too long for a directory string is passed over.
    std::string path = DrivePath(kHostDrive, help.dataDirs[nextDataDir++]);
    if (path.size() > dir.capacity) continue;
    StrAssign(dir, path);
    return true;
  }
  return false;
}

// Opens the help file in the current directory, then along the search
// directories. `inPlay` ends as the drive (and its directory) that the last
// step changed.
bool OpenHelpFile(BlockFile& file, bool hasDirectories, SearchPlace& inPlay) {
  int position = 0;
  std::size_t nextDataDir = 0;
  LString dir = MakeLString(kDirectoryCapacity);
  for (;;) {
    if (OpenBlockFile(file, kHelpFileName)) return true;
    if (file.status != kFileNotFound || !hasDirectories) return false;
    PutBack(inPlay);
    if (!NextSearchDirectory(position, nextDataDir, dir)) return false;
    std::string_view d = dir.view();
    if (d.size() >= 2 && d[1] == ':' &&
        ((d[0] >= 'a' && d[0] <= 'z') || (d[0] >= 'A' && d[0] <= 'Z')))
      SelectDrive(d[0]);
    // A Linux PATH element ("/usr/bin") is a path of the host tree, drive c,
    // whichever drive is current.
    std::string path(d);
    if (!d.empty() && d.front() == '/') {
      SelectDrive(kHostDrive);
      path = DrivePath(kHostDrive, d);
    }
    Record(inPlay, GetCurrentDrive());
    ChangeDirectory(path);
  }
}

void ShowNotFound() {
  ScrollUp(0, kNotFoundClearTop, kWindowLeft, kNotFoundClearBottom, kWindowRight, kAttrHelp);
  DrawChars(kNotFoundRow1, kNotFoundCol, kNotFound1);
  DrawChars(kNotFoundRow2, kNotFoundCol, kNotFound2);
}

void ShowPage(BlockFile& file, std::uint8_t page) {
  SetBytePosition(file, HelpPageOffset(page));
  LString line = MakeLString(kHelpLineBytes);
  for (int row = kWindowTop; row <= kWindowBottom; ++row) {
    if (!ReadBytes(file, kHelpLineBytes, line)) break;
    DrawText(kAttrHelp, row, kWindowLeft, line.view().substr(0, kHelpLineShown));
  }
  SetAttributes(kAttrBright, kWindowBottom, kBrightCol, kBrightCount);
  CloseBlockFile(file);
}

bool IsClosingKey(KeyCode key) { return key == kKeyEnter || key == kKeyEsc || key == kKeyF10; }

void WaitForClosingKey() {
  std::uint8_t saved = HelpContext();
  SetHelpContext(0);
  struct Restore {
    std::uint8_t value;
    ~Restore() { SetHelpContext(value); }
  } restore{saved};
  while (!IsClosingKey(GetKey())) {
  }
}

void HelpWindow() {
  if (HelpContext() == 0) return;
  std::uint8_t page = HelpContext();

  SavedRect window;
  SavedRect promptLine;
  SaveScreenRect(window, kWindowTop, kWindowLeft, kWindowBottom, kWindowRight);
  SaveScreenRect(promptLine, kPromptRow, 0, kPromptRow, kCols - 1);

  const bool hasDirectories = DosHasDirectories();
  SearchPlace start;
  SearchPlace inPlay;
  {
    // A device error while the help file is looked for or read may be given
    // up: Esc fails that one request.
    DeviceErrorScope cancellable = DeviceErrorScope::Cancellable();
    if (hasDirectories) {
      Record(start, GetCurrentDrive());
      Record(inPlay, start.drive);
    }
    BlockFile file;
    if (OpenHelpFile(file, hasDirectories, inPlay))
      ShowPage(file, page);
    else
      ShowNotFound();
  }

  WaitForClosingKey();

  if (hasDirectories) {
    PutBack(inPlay);
    PutBack(start);
  }
  RestoreScreenRect(window);
  RestoreScreenRect(promptLine);
}

}  // namespace

std::uint32_t HelpPageOffset(std::uint8_t page) {
  return page == 0 ? 0 : static_cast<std::uint32_t>(page - 1) * kPageSize;
}

void ShowHelp() {
  // An unwind that reaches this point ends the help at once; what it covered
  // is then left as it is.
  WithRecoveryPoint([] { HelpWindow(); });
}

void SetHelpDataDirectory(std::string_view hostDir) {
  help.dataDirs.clear();
  if (!hostDir.empty()) help.dataDirs.emplace_back(hostDir);
}

void ResetHelp() {
  help = HelpState{};
  SetHelpContext(0);
}
