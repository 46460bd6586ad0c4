/*
 * Maps DOS drive letters, 8.3 names and backslash paths onto the host's directory tree, and builds
 * directory search, the PATH walk and device-error handling on that. A name is split into fields
 * by ParseDosName; NameDirectory and FindNoCase then turn the fields into a host path. One shared
 * table, filled from the environment on first use, holds the current drive and the drive roots.
 * Drive c takes the process's working directory as its current one, while other drives keep theirs
 * as a list of components in the table. Many host calls pass a failure to RetryAfterDeviceError,
 * which decides whether to try again.
 */
#include "platform/dos_drives.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>

#include "base/errors.h"

namespace {

constexpr char kHostDrive = 'c';
constexpr std::size_t kMaxPathElement = 63;  // what a PATH caller keeps
constexpr std::size_t kBaseLength = 8;
constexpr std::size_t kExtLength = 3;
constexpr int kLetters = 26;

struct DriveEntry {
  bool mapped = false;
  std::string root;                  // host directory of the drive's root
  // Stays empty for drive c, whose directory is asked from the process each time; an empty list on
  // another drive means its root.
  std::vector<std::string> current;  // components of its current directory
};

struct DrivesState {
  // False until the environment has been read; Drives() tests it, so code should reach the table
  // through Drives() or DriveOf.
  bool ready = false;
  char currentDrive = kHostDrive;
  std::array<DriveEntry, kLetters> drives{};
};
DrivesState drives;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// The characters a DOS file name may hold.
bool IsNameChar(char ch) {
  // The ranges leave out ".", "*", "?", ":", both slashes and the blank. ReadField depends on that
  // to stop at a field's end, and DosFields to refuse a second dot.
  unsigned char c = static_cast<unsigned char>(ch);
  if (c == '!' || c == '-' || c == '{' || c == '}') return true;
  if (c >= 0x23 && c <= 0x29) return true;
  if (c >= '0' && c <= '9') return true;
  if (c >= 0x40 && c <= 0x5A) return true;
  return c >= 0x5F && c <= 0x7A;
}

bool IsLeadingSeparator(char c) { return c == ' ' || c == '\t' || c == ';' || c == ',' || c == '=' || c == '+'; }

// Rebuilds the whole table, so the current drive is c again and the other drives stand at their
// roots. With "d=/srv/data/;e=/mnt", d gets "/srv/data" and e gets "/mnt". A malformed item is
// skipped without ending the scan, and a later item for the same letter replaces the earlier one.
void ReadDriveSetting() {
  drives = DrivesState{};
  drives.ready = true;
  DriveEntry& c = drives.drives[kHostDrive - 'a'];
  c.mapped = true;
  c.root = "/";
  const char* setting = std::getenv("QBX_DRIVES");
  if (setting == nullptr) return;
  std::string_view rest = setting;
  while (!rest.empty()) {
    std::size_t semi = rest.find(';');
    std::string_view item = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (item.size() < 3 || !IsLetter(item[0]) || item[1] != '=' || item[2] != '/') continue;
    char letter = Lower(item[0]);
    if (letter == kHostDrive) continue;  // drive c is always the whole tree
    DriveEntry& d = drives.drives[letter - 'a'];
    d.mapped = true;
    // JoinHost adds the separator itself; the size test keeps a root of "/" from being trimmed to
    // nothing.
    d.root = std::string(item.substr(2));
    while (d.root.size() > 1 && d.root.back() == '/') d.root.pop_back();
    d.current.clear();
  }
}

DrivesState& Drives() {
  if (!drives.ready) ReadDriveSetting();
  return drives;
}

// Null for a non-letter and for an unmapped letter alike. The pointer leads into the shared table,
// so a change made through it is a change to the drive.
DriveEntry* DriveOf(char letter) {
  letter = Lower(letter);
  if (letter < 'a' || letter > 'z') return nullptr;
  DriveEntry& d = Drives().drives[letter - 'a'];
  return d.mapped ? &d : nullptr;
}

// A cancel at the device-error prompt counts for one request, as in the
// block file primitives, so each request here is judged on its own.
struct RequestFrame {
  DeviceErrorScope scope = DeviceErrorScope::Request();
};

// stat() that passes device errors through the device-error prompt.
std::optional<struct stat> StatPath(const std::string& path) {
  for (;;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return st;
    // An error that is no device error, such as a missing file, gives false here at once, so the
    // caller gets nothing without a prompt.
    if (!RetryAfterDeviceError(errno, DeviceRequest::Other)) return std::nullopt;
  }
}

// Names in a host directory, in the platform's order.
std::optional<std::vector<std::string>> ListDirectory(const std::string& dir) {
  DirHandle handle;
  for (;;) {
    handle.reset(::opendir(dir.c_str()));
    if (handle) break;
    if (!RetryAfterDeviceError(errno, DeviceRequest::Other)) return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before the loop.
  errno = 0;
  while (const dirent* e = ::readdir(handle.get())) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  if (errno != 0 && !RetryAfterDeviceError(errno, DeviceRequest::Other)) return std::nullopt;
  return names;
}

// The test for a final slash keeps root "/" with {"usr", "bin"} from becoming "//usr/bin". Without
// parts the root comes back unchanged.
std::string JoinHost(const std::string& root, const std::vector<std::string>& parts) {
  std::string path = root;
  for (const std::string& p : parts) {
    if (path.empty() || path.back() != '/') path += '/';
    path += p;
  }
  return path;
}

// Empty components vanish: "/usr//bin/" gives {"usr", "bin"}. A leading slash leaves no trace
// either, so ResolveDirectory has to look for it before splitting.
std::vector<std::string> SplitHost(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path = path.substr(slash + 1);
  }
  return parts;
}

// The components of a drive's current directory (for c, the process's
// working directory).
std::optional<std::vector<std::string>> CurrentParts(const DriveEntry& d, char letter) {
  if (Lower(letter) != kHostDrive) return d.current;
  std::string cwd;
  std::vector<char> buf(256);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      cwd = buf.data();
      break;
    }
    if (errno == ERANGE) {
      // The path did not fit; the buffer grows from 256 to 512 and so on until it does, so a deep
      // directory is never cut.
      buf.resize(buf.size() * 2);
      continue;
    }
    if (!RetryAfterDeviceError(errno, DeviceRequest::Other)) return std::nullopt;
  }
  return SplitHost(cwd);
}

std::string DosDirectory(const std::vector<std::string>& parts) {
  std::string dir;
  for (const std::string& p : parts) dir += "\\" + p;
  return dir.empty() ? "\\" : dir;
}

// The entry of `dir` named `name`: the exact name when it exists, else the
// first name equal but for letter case (in sorted order, so the choice is the
// same every run), else nothing.
std::optional<std::string> FindNoCase(const std::string& dir, const std::string& name) {
  struct stat st {};
  // lstat finds a link by its own name even when its target is gone. The exact name is tried
  // first, which also saves reading the directory.
  if (::lstat(JoinHost(dir, {name}).c_str(), &st) == 0) return name;
  auto names = ListDirectory(dir);
  if (!names) return std::nullopt;
  std::sort(names->begin(), names->end());
  for (const std::string& n : *names)
    if (EqualNoCase(n, name)) return n;
  return std::nullopt;
}

// The 8 + 3 fields of a host name, or false when it is not a valid 8.3 name.
bool DosFields(std::string_view host, std::string& name, std::string& ext) {
  // Splits at the first dot, so in "a.b.c" the extension is "b.c" and fails on its dot. "readme."
  // fails for its empty extension, while "readme" passes with a blank one. The output fields are
  // written only after all checks, so a refused name leaves them as they were.
  std::size_t dot = host.find('.');
  std::string_view base = host.substr(0, dot);
  std::string_view extension = dot == std::string_view::npos ? std::string_view{} : host.substr(dot + 1);
  if (base.empty() || base.size() > kBaseLength) return false;
  if (dot != std::string_view::npos && (extension.empty() || extension.size() > kExtLength)) return false;
  for (char c : base)
    if (!IsNameChar(c)) return false;
  for (char c : extension)
    if (!IsNameChar(c)) return false;
  name.assign(kBaseLength, ' ');
  ext.assign(kExtLength, ' ');
  std::transform(base.begin(), base.end(), name.begin(), Upper);
  std::transform(extension.begin(), extension.end(), ext.begin(), Upper);
  return true;
}

bool FieldMatches(const std::string& pattern, const std::string& field) {
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != '?' && pattern[i] != field[i]) return false;
  return true;
}

// The part must not be longer than width, since the copy does not check. "db" with width 3 becomes
// "DB ".
std::string PatternField(const std::string& part, std::size_t width) {
  std::string field(width, ' ');
  std::transform(part.begin(), part.end(), field.begin(), Upper);
  return field;
}

// The components of a DOS directory path on a drive: from its root when the
// path begins with "\\", else from the drive's current directory; each
// component looked up case-insensitively. Nothing when one is missing.
std::optional<std::vector<std::string>> ResolveDirectory(const DriveEntry& d, char letter,
                                                         std::string_view path) {
  // Either slash is accepted. From {"usr", "lib"}, "..\bin" drops "lib" and then looks up "bin",
  // giving {"usr", "bin"}. The result only shows that the names were found; whether the last one
  // is a directory is left to the caller, as ChangeDirectory does with its stat.
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  std::vector<std::string> parts;
  if (p.empty() || p.front() != '/') {
    auto current = CurrentParts(d, letter);
    if (!current) return std::nullopt;
    parts = *current;
  }
  for (const std::string& comp : SplitHost(p)) {
    if (comp == ".") continue;
    if (comp == "..") {
      // Going above the drive's root fails the whole path, which also keeps ".." from leaving the
      // host directory the drive is mapped to.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    auto found = FindNoCase(JoinHost(d.root, parts), comp);
    if (!found) return std::nullopt;
    parts.push_back(*found);
  }
  return parts;
}

// The directory a parsed name lives in: its own directory part, else the
// drive's current directory.
std::optional<std::vector<std::string>> NameDirectory(const DriveEntry& d, const DosName& name) {
  if (name.directory.empty()) return CurrentParts(d, name.drive);
  return ResolveDirectory(d, name.drive, name.directory);
}

// Reads the part of a name that belongs to one field: up to `width`
// characters kept, further name characters dropped, "*" filling the rest of
// the field with "?".
std::size_t ReadField(std::string_view s, std::size_t i, std::size_t width, std::string& out, bool& wildcard) {
  bool star = false;
  while (i < s.size() && (IsNameChar(s[i]) || s[i] == '*' || s[i] == '?')) {
    if (s[i] == '*') star = true;
    if (s[i] == '*' || s[i] == '?') wildcard = true;
    if (!star && out.size() < width) out += s[i];
    ++i;
  }
  if (star) out.resize(width, '?');
  return i;
}

}  // namespace

// --- Names ---------------------------------------------------------------------

ParseResult ParseDosName(std::string_view name, DosName& out) {
  out = DosName{};
  std::size_t i = 0;
  while (i < name.size() && IsLeadingSeparator(name[i])) ++i;
  name = name.substr(i);
  // Whatever follows the first blank is ignored, so " ;d:x.db rest" is parsed as "d:x.db".
  name = name.substr(0, name.find(' '));
  out.drive = GetCurrentDrive();
  i = 0;
  if (name.size() >= 2 && name[1] == ':') {
    if (!IsLetter(name[0])) return ParseResult::BadName;
    if (DriveOf(name[0]) == nullptr) return ParseResult::InvalidDrive;
    out.drive = Lower(name[0]);
    i = 2;
  }
  const std::size_t slash = name.find_last_of("\\/");
  if (slash != std::string_view::npos && slash >= i) {
    // For "c:\data\x.db", i is 2 and slash is 7: the directory is "\data" and the base starts at
    // 8. The leading backslash is kept because ResolveDirectory uses it to start from the root.
    out.directory = std::string(name.substr(i, slash - i));
    if (out.directory.empty()) out.directory = "\\";  // "\x.db": the root
    if (out.directory.find_first_of("*?") != std::string::npos) return ParseResult::BadName;
    i = slash + 1;
  }
  i = ReadField(name, i, kBaseLength, out.base, out.hasWildcard);
  if (i < name.size() && name[i] == '.') i = ReadField(name, i + 1, kExtLength, out.ext, out.hasWildcard);
  if (out.base.empty()) return ParseResult::BadName;
  // Only the base is compared, so "nul", "nul:" and "nul.db" all name the device, with or without
  // a directory in front.
  if (EqualNoCase(out.base, "nul")) out.isNul = true;
  if (EqualNoCase(out.base, "lpt1")) out.printer = 1;
  if (EqualNoCase(out.base, "lpt2")) out.printer = 2;
  return out.hasWildcard ? ParseResult::Wildcard : ParseResult::Ok;
}

bool HostPathFor(const DosName& name, std::string& hostPath) {
  if (name.hasWildcard || name.base.empty()) return false;
  if (name.isNul) {
    hostPath = "/dev/null";
    return true;
  }
  // A printer succeeds with an empty path, so callers must look at name.printer before using
  // hostPath.
  if (name.printer != 0) {
    hostPath.clear();
    return true;
  }
  RequestFrame frame;
  DriveEntry* d = DriveOf(name.drive);
  if (d == nullptr) return false;
  auto parts = NameDirectory(*d, name);
  if (!parts) return false;
  const std::string dir = JoinHost(d->root, *parts);
  std::string wanted = name.base + (name.ext.empty() ? "" : "." + name.ext);
  auto found = FindNoCase(dir, wanted);
  // The file need not exist: an existing one is named in its host spelling, a new one as it was
  // typed. Only a directory that cannot be resolved makes this fail.
  hostPath = JoinHost(dir, {found ? *found : wanted});
  return true;
}

// --- Drives and directories ------------------------------------------------------

bool DosHasDirectories() { return true; }

char GetCurrentDrive() { return Drives().currentDrive; }

void SelectDrive(char letter) {
  // An unmapped letter is ignored without notice; a caller that must know compares GetCurrentDrive
  // afterwards.
  if (DriveOf(letter) != nullptr) Drives().currentDrive = Lower(letter);
}

bool GetCurrentDirectory(char letter, std::string& dir) {
  RequestFrame frame;
  DriveEntry* d = DriveOf(letter);
  if (d == nullptr) return false;
  // The stored components of a drive other than c say nothing about whether its root is still
  // there, so the root is checked before they are reported.
  auto root = StatPath(d->root);
  if (!root || !S_ISDIR(root->st_mode)) return false;
  auto parts = CurrentParts(*d, letter);
  if (!parts) return false;
  dir = DosDirectory(*parts);
  return true;
}

// A drive prefix changes that drive's directory without making it the current drive. "d:" alone is
// refused, since nothing is left after the prefix. On any failure the old directory stays in
// force.
bool ChangeDirectory(std::string_view path) {
  RequestFrame frame;
  char letter = GetCurrentDrive();
  if (path.size() >= 2 && path[1] == ':') {
    if (!IsLetter(path[0])) return false;
    letter = Lower(path[0]);
    path = path.substr(2);
  }
  DriveEntry* d = DriveOf(letter);
  if (d == nullptr || path.empty()) return false;
  auto resolved = ResolveDirectory(*d, letter, path);
  if (!resolved) return false;
  std::vector<std::string> parts = std::move(*resolved);
  std::string host = JoinHost(d->root, parts);
  auto st = StatPath(host);
  if (!st || !S_ISDIR(st->st_mode)) return false;
  // Drive c has no stored copy to update: the process itself moves, and relative host paths move
  // with it.
  if (letter == kHostDrive) {
    while (::chdir(host.c_str()) != 0)
      if (!RetryAfterDeviceError(errno, DeviceRequest::Other)) return false;
  } else {
    d->current = std::move(parts);
  }
  return true;
}

DirectoryMark::DirectoryMark(DirectoryMark&& other) noexcept
    : drive(other.drive), directory(std::move(other.directory)), fd(other.fd) {
  other.drive = 0;
  // The descriptor has one owner; without this both destructors would close it.
  other.fd = -1;
}

DirectoryMark& DirectoryMark::operator=(DirectoryMark&& other) noexcept {
  // On self-assignment, closing fd first would destroy the very descriptor about to be kept.
  if (this != &other) {
    if (fd >= 0) ::close(fd);
    drive = other.drive;
    directory = std::move(other.directory);
    fd = other.fd;
    other.drive = 0;
    other.fd = -1;
  }
  return *this;
}

DirectoryMark::~DirectoryMark() {
  if (fd >= 0) ::close(fd);
}

bool MarkCurrentDirectory(char letter, DirectoryMark& mark) {
  // Also closes the descriptor of an earlier mark, so one mark can be used again and is empty when
  // this fails.
  mark = DirectoryMark{};
  if (DriveOf(letter) == nullptr) return false;
  const char drive = Lower(letter);
  std::string dir;
  const bool named = GetCurrentDirectory(drive, dir);
  int fd = -1;
  if (drive == kHostDrive) {
    // O_PATH: a directory that may be entered but not read is marked too.
    while ((fd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
  }
  // Either the name or the descriptor is enough to come back. On drive c the descriptor still
  // works when the path cannot be read.
  if (!named && fd < 0) return false;
  mark.drive = drive;
  mark.fd = fd;
  if (named) mark.directory = std::move(dir);
  return true;
}

bool ReturnToDirectory(const DirectoryMark& mark) {
  if (mark.drive == 0) return false;
  // The descriptor is preferred because it leads to the same directory even after a rename and
  // whatever the path's length. The mark keeps it, so a return can be repeated.
  if (mark.fd >= 0) {
    RequestFrame frame;
    while (::fchdir(mark.fd) != 0)
      if (!RetryAfterDeviceError(errno, DeviceRequest::Other)) return false;
    return true;
  }
  if (mark.directory.empty()) return false;
  // Builds a full path such as "d:\data"; the current drive does not change.
  return ChangeDirectory(std::string(1, mark.drive) + ":" + mark.directory);
}

bool FileExistsNonEmpty(std::string_view name) {
  DosName parsed;
  // A wildcard name is refused here too, since it does not name one file.
  if (ParseDosName(name, parsed) != ParseResult::Ok) return false;
  if (parsed.isNul || parsed.printer != 0) return false;
  std::string host;
  if (!HostPathFor(parsed, host)) return false;
  RequestFrame frame;
  struct stat st {};
  for (;;) {
    if (::stat(host.c_str(), &st) == 0) break;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    if (!RetryAfterDeviceError(errno, DeviceRequest::Other)) return false;
  }
  // A directory entry of a directory has length 0.
  return S_ISREG(st.st_mode) && st.st_size != 0;
}

// --- Directory search -------------------------------------------------------------

bool FindFirstEntry(std::string_view pattern, std::uint8_t attribute, DirectorySearch& search) {
  search = DirectorySearch{};
  DosName parsed;
  ParseResult r = ParseDosName(pattern, parsed);
  if (r != ParseResult::Ok && r != ParseResult::Wildcard) return false;
  RequestFrame frame;
  DriveEntry* d = DriveOf(parsed.drive);
  auto parts = d ? NameDirectory(*d, parsed) : std::nullopt;
  if (!parts) return false;
  search.hostDir = JoinHost(d->root, *parts);
  // The names are collected once, and FindNextEntry walks that list in host order. A file created
  // during the search does not appear, and one deleted meanwhile is skipped when its stat fails.
  auto names = ListDirectory(search.hostDir);
  if (!names) return false;
  // A drive's root has no parent to offer, so the two dot entries are added only below it.
  if (!parts->empty()) search.entries = {".", ".."};
  search.entries.insert(search.entries.end(), names->begin(), names->end());
  search.patternName = PatternField(parsed.base, kBaseLength);
  search.patternExt = PatternField(parsed.ext, kExtLength);
  search.wanted = attribute;
  return FindNextEntry(search);
}

bool FindNextEntry(DirectorySearch& search) {
  RequestFrame frame;
  while (search.next < search.entries.size()) {
    // The position moves on before any test, so a skipped entry is not met again and the next call
    // resumes behind the one returned.
    const std::string& host = search.entries[search.next++];
    std::string name, ext;
    std::uint8_t attr = 0;
    if (host == "." || host == "..") {
      // DosFields would refuse these names for their dots, so their fields are padded directly; a
      // pattern of "?" or "*" matches them.
      name = PatternField(host, kBaseLength);
      ext.assign(kExtLength, ' ');
      attr = kAttrDirectory;
    } else {
      if (host.front() == '.' || !DosFields(host, name, ext)) continue;
      std::string path = JoinHost(search.hostDir, {host});
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;  // gone, or a dangling link
      if (S_ISDIR(st.st_mode)) {
        attr = kAttrDirectory;
      } else if (S_ISREG(st.st_mode)) {
        attr = kAttrArchive;
        if (::access(path.c_str(), W_OK) != 0) attr |= kAttrReadOnly;
      } else {
        attr = kAttrSystem;
      }
    }
    constexpr std::uint8_t kSearchable = kAttrHidden | kAttrSystem | kAttrDirectory;
    // Wanted bits add kinds of entries and do not narrow the search: with 0 only regular files
    // pass, with the directory bit both files and directories do. Read-only and archive are not in
    // the mask, so they never hide an entry.
    if ((attr & kSearchable & ~search.wanted) != 0) continue;
    if (!FieldMatches(search.patternName, name) || !FieldMatches(search.patternExt, ext)) continue;
    search.name = name;
    search.ext = ext;
    search.attribute = attr;
    return true;
  }
  return false;
}

// --- PATH ---------------------------------------------------------------------------

bool NextPathDirectory(int& position, LString& dir) {
  // Scans PATH from the start on each call; position is the index of the next element to hand out,
  // starts at 0 and should be passed back unchanged. An empty element between two separators is
  // returned as an empty string. At the end dir is left as it was.
  const char* value = std::getenv("PATH");
  if (value == nullptr || position < 0) return false;
  std::string_view rest = value;
  // A DOS-style value such as "c:\dos;c:\bin" has colons inside its elements, so the colon
  // separates only when neither ";" nor a backslash occurs.
  char separator = (rest.find(';') != std::string_view::npos || rest.find('\\') != std::string_view::npos) ? ';' : ':';
  int index = 0;
  while (!rest.empty()) {
    std::size_t at = rest.find(separator);
    std::string_view element = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (element.size() > kMaxPathElement || element.size() > dir.capacity) {
      // Too long to hand over whole; a cut path would name another directory.
      if (index == position) ++position;
      // Skipped elements still count. If position is 1 and element 1 is too long, position becomes
      // 2 and element 2 is returned, leaving 3 for the next call.
      ++index;
      continue;
    }
    if (index++ == position) {
      StrAssign(dir, element);
      ++position;
      return true;
    }
  }
  return false;
}

// --- Device errors --------------------------------------------------------------------

int DeviceErrorCode(int err, DeviceRequest request) {
  // These are the codes of the DOS critical error handler. Zero is a real one, so "no device
  // error" has to be -1 and is tested with "< 0".
  constexpr int kWriteProtect = 0, kNotReady = 2, kWriteFault = 10, kReadFault = 11, kGeneralFailure = 12;
  switch (err) {
    case EROFS:
      return kWriteProtect;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return kNotReady;
    case EIO:
      return request == DeviceRequest::Write  ? kWriteFault
             : request == DeviceRequest::Read ? kReadFault
                                              : kGeneralFailure;
    default:
      return -1;
  }
}

// False means the caller should give up: the error is of another kind, no handler is installed, or
// the user did not choose to retry. Callers pass errno directly after the failing call, before
// anything else can change it.
bool RetryAfterDeviceError(int err, DeviceRequest request) {
  int code = DeviceErrorCode(err, request);
  if (code < 0 || !CriticalErrorHandlerInstalled()) return false;
  return CriticalErrorPrompt(code) == CriticalResult::Retry;
}

// Reads the environment anew. The process's working directory, and with it the current directory
// of drive c, is not touched.
void ResetDrives() { ReadDriveSetting(); }
