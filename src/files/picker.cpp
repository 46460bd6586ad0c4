/*
 * Lets the user pick a file from a directory listing in a box, and supplies the list and path box
 * functions that path entry shares. OpenFilePicker resets the one PickerState, opens a scratch
 * database and runs ShowFiles, whose loop redraws the box, tests the drive, lists the files and
 * acts on the menu choice. FillList stores directory entries as keys in a database group, and
 * NavigateList reads them back through PickerListSource, so key order is screen order. SetUp must
 * come before drawing because it sets boxTop, and DrawPathBox before the drive test because it
 * sets driveInvalid.
 */
#include "files/picker.h"
#include "files/picker_internal.h"

#include <algorithm>

#include "console/field_editor.h"
#include "console/keyboard.h"
#include "console/menu.h"
#include "console/prompt_line.h"
#include "platform/dos_drives.h"
#include "files/path_entry.h"
#include "help/help.h"
#include "base/errors.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"

namespace {

// The one picker state, so only one picker can be open at a time. Path entry works on the same
// object through Picker().
PickerState picker;

constexpr int kShowFilesMenu = 1;
constexpr int kMenuNoDirectories = 2;
constexpr int kMenuWithDirectories = 3;
// Values ChooseFromMenu returns for the list menu. ShowFiles takes 0 as giving up the whole
// picker.
constexpr int kChoiceDrive = 1;
constexpr int kChoiceExtension = 2;
constexpr int kChoicePath = 3;

constexpr std::string_view kNullDevice = "nul:";
// The list group: the one-byte key 5 at the top of the scratch database.
constexpr std::string_view kListGroupPath{"\x01\x05\x00", 3};
// The first byte counts the characters after it, as in the keys FillList stores. These two serve
// as positions before the first and after the last entry and are not entries themselves.
constexpr std::string_view kFirstKey{"\x01\x00", 2};
constexpr std::string_view kLastKey{"\x01\xFF", 2};
constexpr std::size_t kMaxKeyPath = 64;
// Holds a drive prefix and a full DOS name: 2 + 8 + 1 + 3 = 14.
constexpr std::size_t kTypedFilePartMax = 14;
// Replaces the caller's default extension once a directory was typed, since EnterTypedDirectory
// takes the extension again from the file part alone.
constexpr std::string_view kTypedDirDefaultExtension = ".db";

constexpr std::string_view kPleaseWait = "(Please wait)";
constexpr std::string_view kSelectFilePrompt =
    "To select a file, press \x11\xC4\xC4\xD9" ".  To cancel, press Esc.";
constexpr std::string_view kNoFilesPrompt =
    "No files were found on this drive with this extension.  To cancel, press Esc.";
constexpr std::string_view kInvalidDriveMessage =
    "This is not a valid drive.  Type a new drive name, then press \x11\xC4\xC4\xD9" ".";
constexpr std::string_view kTypeDriveMessage =
    "Type a drive name, then press \x11\xC4\xC4\xD9" ".  To cancel, press Esc.";
constexpr std::string_view kTypeExtensionMessage =
    "Type a file extension, then press \x11\xC4\xC4\xD9" ".  To cancel, press Esc.";

// Box characters of code page 437.
constexpr char kDoubleTopLeft = '\xC9';
constexpr char kDoubleTopRight = '\xBB';
constexpr char kDoubleBottomLeft = '\xC8';
constexpr char kDoubleBottomRight = '\xBC';
constexpr char kDoubleHorizontal = '\xCD';
constexpr char kDoubleVertical = '\xBA';
constexpr char kSingleHorizontal = '\xC4';

constexpr int kPathLabelColumn = 8;
constexpr std::string_view kPathLabel = "Path: ";
// Paths of up to 18 characters keep the box at this edge, as 16 + 18 = 34. A path of 40 characters
// fills columns 14 to 53 and moves the edge to 56, which leaves two blank columns.
constexpr int kPathBoxMinRight = 34;
constexpr int kPathBoxExtra = 16;  // R = 16 + length of the path
constexpr int kPathAreaRight = 79;
constexpr int kDriveLabelColumn = 16;
constexpr int kExtensionLabelColumn = 12;
// Both labels end just before this column: 16 + 8 for the drive and 12 + 12 for the extension.
constexpr int kFieldColumn = 24;
constexpr std::string_view kDriveLabel = "Drive:  ";
constexpr std::string_view kExtensionLabel = "Extension: .";
// Offsets count from picker.boxTop, which depends on whether a path box is shown, so rows below it
// must not be given as fixed numbers.
constexpr int kSeparatorOffset = 5;
constexpr int kListTopOffset = 7;
constexpr int kClearBottom = 21;
constexpr int kClearLeft = 6;
constexpr int kClearRight = 33;

// Changes only A to Z; accented letters of the code page pass through as they are.
char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Letters lowered and blanks removed.
std::string LoweredWithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out.push_back(ToLower(c));
  return out;
}

void ClearArea(int top, int left, int bottom, int right) {
  // A count of 0 blanks the whole rectangle instead of moving it, as in the PC BIOS scroll call.
  ScrollUp(0, top, left, bottom, right, kAttrNormal);
}

// A negative count gives an empty string; without the clamp it would turn into a huge size.
std::string Repeat(char c, int n) { return std::string(static_cast<std::size_t>(std::max(n, 0)), c); }

void DrawPickerBox() {
  const int top = picker.boxTop;
  const int inner = kPickerBoxRight - kPickerBoxLeft - 1;
  DrawText(kAttrNormal, top, kPickerBoxLeft,
           kDoubleTopLeft + Repeat(kDoubleHorizontal, inner) + kDoubleTopRight);
  for (int row = top + 1; row < kPickerBoxBottom; ++row) {
    DrawText(kAttrNormal, row, kPickerBoxLeft, std::string(1, kDoubleVertical));
    DrawText(kAttrNormal, row, kPickerBoxRight, std::string(1, kDoubleVertical));
  }
  // Two blanks on each side and inner - 4 line characters fill the inner width exactly. The
  // std::string around the first blanks is needed, because a char plus a literal would be pointer
  // arithmetic.
  DrawText(kAttrNormal, top + kSeparatorOffset, kPickerBoxLeft,
           kDoubleVertical + std::string("  ") + Repeat(kSingleHorizontal, inner - 4) + "  " +
               kDoubleVertical);
  DrawText(kAttrNormal, kPickerBoxBottom, kPickerBoxLeft,
           kDoubleBottomLeft + Repeat(kDoubleHorizontal, inner) + kDoubleBottomRight);
}

void DrawDriveAndExtensionLines() {
  const int top = picker.boxTop;
  DrawChars(top + 2, kDriveLabelColumn, kDriveLabel);
  DrawChars(top + 2, kFieldColumn,
            (picker.pickerDrive.empty() ? std::string(" ") : picker.pickerDrive.text) + ":");
  DrawChars(top + 3, kExtensionLabelColumn, kExtensionLabel);
  std::string ext = picker.pickerExtension.text;
  // Padded so that a shorter extension wipes the characters a longer one left on the screen.
  ext.resize(3, ' ');
  DrawChars(top + 3, kFieldColumn, ext);
}

void SetDriveToCurrent() { StrAssign(picker.pickerDrive, std::string(1, GetCurrentDrive())); }

// Drive and extension from a typed name: the drive when the second character
// is ":", and up to 3 characters after the first "." (else those after the
// first "." of the default extension).
void TakeDriveAndExtension(std::string_view name, std::string_view defaultExtension) {
  StrAssign(picker.pickerDrive, "");
  if (name.size() >= 2 && name[1] == ':') StrAssign(picker.pickerDrive, name.substr(0, 1));
  // Noted before the current drive fills the gap, because ResultName must tell a typed drive from
  // an assumed one.
  picker.pickerDriveTyped = !picker.pickerDrive.empty();
  if (picker.pickerDrive.empty()) SetDriveToCurrent();
  auto afterDot = [](std::string_view s) {
    std::size_t dot = s.find('.');
    // Takes at most three characters: "b:report.text" gives "tex". A name ending in its dot gives
    // nothing, so the default extension applies.
    return dot == std::string_view::npos ? std::string_view{} : s.substr(dot + 1, 3);
  };
  std::string_view ext = afterDot(name);
  if (ext.empty()) ext = afterDot(defaultExtension);
  StrAssign(picker.pickerExtension, ext);
}

// Looks into the directory of the typed name, lowering and unblanking the
// prompt's buffer on the way. The directory to come back to is that of the
// drive whose directory changes, so that it is put back on that drive even
// when another drive is current by then.
void EnterTypedDirectory(LString& name) {
  if (name.empty()) return;
  StrAssign(name, LoweredWithoutBlanks(name.view()));
  const std::string_view text = name.view();
  const std::size_t lastSlash = text.rfind('\\');
  // A name without a backslash leaves the drive and extension as SetUp took them from the whole
  // name.
  if (lastSlash == std::string_view::npos) return;
  const std::size_t start = (text.size() >= 2 && text[1] == ':') ? 2 : 0;
  // A backslash ahead of the colon, as in "\:x", would make the length in the next step wrap
  // around.
  if (start > lastSlash) return;
  // For "c:\data\mail.db" start is 2 and lastSlash 7, so directory becomes "\data\" and filePart
  // "c:mail.db".
  std::string directory(text.substr(start, lastSlash - start + 1));
  std::string filePart = std::string(text.substr(0, start)) + std::string(text.substr(lastSlash + 1));
  if (filePart.size() > kTypedFilePartMax) filePart.resize(kTypedFilePartMax);
  TakeDriveAndExtension(filePart, kTypedDirDefaultExtension);
  const char drive = picker.pickerDrive.at(1);
  // The way back is recorded before the change; when that fails, the directory is left alone.
  if (!MarkCurrentDirectory(drive, picker.savedPickerDirectory)) return;
  // Kept with its closing backslash so that ResultName can append the file name directly. For the
  // change itself the backslash is dropped, except for the root, which is nothing but a backslash.
  picker.enteredDirectory = directory;
  if (directory.size() > 1) directory.pop_back();
  if (ChangeDirectory(std::string(1, drive) + ":" + directory)) {
    picker.restoreDirectoryOnExit = true;
    picker.enteredDrive = drive;
  }
}

void SetUp(std::string_view defaultExtension, LString& name) {
  picker.directoriesSupported = DosHasDirectories();
  TakeDriveAndExtension(name.view(), defaultExtension);
  EnterTypedDirectory(name);
  if (picker.directoriesSupported) {
    picker.boxTop = kPickerBoxTopWithDirs;
    // The first save has to happen here, because DrawPathBox starts by restoring this rectangle.
    SaveScreenRect(picker.pathArea, kPathBoxTop, kPickerBoxLeft, kPathBoxBottom, kPathAreaRight);
    picker.pathAreaSaved = true;
    StrAssign(picker.pickerPath, "");
  } else {
    picker.boxTop = kPickerBoxTopNoDirs;
  }
  ClearArea(picker.boxTop + 1, kPickerBoxLeft, kClearBottom, kPickerBoxRight);
  DrawPickerBox();
}

int ListMenu() { return picker.directoriesSupported ? kMenuWithDirectories : kMenuNoDirectories; }

// The name of a chosen file: lower case without blanks, with the drive when
// it is not the current one or was typed, and with the typed directory when
// the listing stands in it (that directory is left again on closing).
std::string ResultName(const std::string& listText, std::size_t maxLength) {
  // Removes the column padding: "readme   .txt" becomes "readme.txt". A file without an extension
  // keeps its dot, as in "makefile.".
  const std::string file = LoweredWithoutBlanks(listText);
  const char drive = picker.pickerDrive.empty() ? GetCurrentDrive() : picker.pickerDrive.at(1);
  std::string prefix;
  if (drive != GetCurrentDrive() || picker.pickerDriveTyped) prefix = std::string(1, drive) + ":";
  // The typed directory is left again on closing, so the name must carry it, as in
  // "b:\data\readme.txt". Once path entry has made another directory current the flag is clear and
  // the bare name is enough.
  if (picker.restoreDirectoryOnExit && drive == picker.enteredDrive) {
    const std::string full = prefix + picker.enteredDirectory + file;
    if (full.size() <= maxLength) return full;
    // The directory does not fit in the caller's buffer: the directory stays
    // current instead, so that the bare name still names the chosen file.
    picker.restoreDirectoryOnExit = false;
  }
  return prefix + file;
}

// Escape closes the picker without a name; Menu stands for F2 and leads to the list menu.
enum class ListingEnd { Chosen, Escape, Menu };

ListingEnd FileListing(std::size_t maxLength, LString& name) {
  ShowMessage(kPleaseWait);
  std::string drive = LoweredWithoutBlanks(picker.pickerDrive.view());
  // Anything but a single letter falls back to the current drive, so the search pattern has a
  // usable drive.
  if (drive.size() != 1 || drive[0] < 'a' || drive[0] > 'z') drive = std::string(1, GetCurrentDrive());
  StrAssign(picker.pickerDrive, drive);
  StrAssign(picker.pickerExtension, LoweredWithoutBlanks(picker.pickerExtension.view()));
  const std::string pattern = drive + ":*." + picker.pickerExtension.text;
  // False after a cancelled drive or extension edit: the entries in the scratch group still match
  // and need not be read from disk again.
  if (picker.refillList) {
    picker.listNonEmpty = FillList(pattern, 0);
    ShowPrompt(picker.listNonEmpty ? kSelectFilePrompt : kNoFilesPrompt);
  }
  // Set back at once, so that a cancelled edit skips one refill and no more.
  picker.refillList = true;
  DrawMenuLine(ListMenu());
  std::string chosen;
  const KeyCode key = RunPickerList(chosen, true);
  if (key == kKeyEsc) return ListingEnd::Escape;
  if (key == kKeyF2) return ListingEnd::Menu;
  // RunPickerList returns only Enter, F10, Esc or F2 here, so at this point chosen holds an entry.
  StrAssign(name, ResultName(chosen, maxLength));
  return ListingEnd::Chosen;
}

// False when the user gave up on an invalid drive while the current drive
// cannot be read either: falling back to it would only bring the same
// question back, so the picker closes.
bool DriveEntry() {
  const bool invalidShown = picker.driveInvalid && picker.directoriesSupported;
  ShowPrompt("");
  ShowMessage(invalidShown ? kInvalidDriveMessage : kTypeDriveMessage);
  if (!EditField(1, picker.pickerDrive, picker.boxTop + 2, kFieldColumn, 1)) {
    if (invalidShown) {
      // Emptied so that the test at the end falls back to the current drive and not to the
      // rejected letter.
      StrAssign(picker.pickerDrive, "");
      std::string current;
      if (!GetCurrentDirectory(GetCurrentDrive(), current)) {
        SetDriveToCurrent();
        return false;
      }
    } else {
      // Nothing was changed, so FileListing can show the entries it already has.
      picker.refillList = false;
    }
  }
  if (picker.pickerDrive.empty())
    SetDriveToCurrent();
  else
    SelectDrive(picker.pickerDrive.at(1));
  return true;
}

void ExtensionEntry() {
  ShowPrompt("");
  ShowMessage(kTypeExtensionMessage);
  if (!EditField(3, picker.pickerExtension, picker.boxTop + 3, kFieldColumn, 3))
    picker.refillList = false;
}

// The scratch database and its list group, given back on every way out.
struct ScratchList {
  bool open = false;
  ScratchList() {
    picker.listFile = AllocFilePointer();
    picker.listGroup = AllocFilePointer();
    open = true;
    DbCreate(picker.listFile, kNullDevice);
  }
  // OpenFilePicker calls this itself so that an error while closing reaches the caller; the
  // destructor swallows it.
  void Close() {
    if (!open) return;
    // Cleared first, so that a close that throws is not tried a second time by the destructor.
    open = false;
    CloseFilePointer(picker.listFile);
    CloseFilePointer(picker.listGroup);
  }
  ~ScratchList() {
    try {
      Close();
    } catch (...) {
      // Already unwinding from a report; the slots are reset at the next
      // start of the storage engine.
    }
  }
  // A copy would close the same two file pointers again.
  ScratchList(const ScratchList&) = delete;
  ScratchList& operator=(const ScratchList&) = delete;
};

bool ShowFiles(std::string_view defaultExtension, std::size_t maxLength, LString& name) {
  const std::uint8_t savedHelp = HelpContext();
  SetHelpContext(kHelpFileList);
  SetUp(defaultExtension, name);
  bool result = true;
  for (;;) {
    DrawDriveAndExtensionLines();
    if (picker.directoriesSupported) DrawPathBox();
    DrawMenuLine(ListMenu());
    ClearArea(picker.boxTop + kListTopOffset, kClearLeft, kClearBottom, kClearRight);
    ShowPrompt("");
    // DrawPathBox has just tried to read the drive's directory. The loop keeps asking, redrawing
    // and testing until a drive can be read or DriveEntry gives up.
    if (picker.driveInvalid) {
      if (DriveEntry()) continue;
      result = false;
      break;
    }
    const ListingEnd end = FileListing(maxLength, name);
    if (end == ListingEnd::Chosen) break;
    if (end == ListingEnd::Escape) {
      result = false;
      break;
    }
    const int choice = ChooseFromMenu(ListMenu());
    if (choice == 0) {
      result = false;
      break;
    }
    // The result can be dropped: driveInvalid is false here, and DriveEntry returns false only for
    // an invalid drive. A bad new letter is caught on the next pass.
    if (choice == kChoiceDrive) DriveEntry();
    if (choice == kChoiceExtension) ExtensionEntry();
    if (choice == kChoicePath) {
      PathEntry();
      // Path entry may have changed the directory, and browsing fills the same scratch group with
      // directories, so the files must be listed again.
      picker.refillList = true;
    }
  }
  SetHelpContext(savedHelp);
  return result;
}

}  // namespace

PickerState& Picker() { return picker; }

void ResetPicker() {
  picker = PickerState{};
  // NavigateList needs row keys of this capacity, so they are made anew after the state is
  // replaced.
  for (LString& key : picker.rowKeys) key = MakeLString(kListKeyCapacity);
}

// Builds a fixed 13 characters, 8 + 2 + 3, so that the columns line up: README and TXT give
// "README   .TXT". A directory without an extension gets blanks in place of the dot.
std::string ListTextFor(std::string_view nameField, std::string_view extField, bool directory) {
  std::string name(nameField.substr(0, 8));
  name.resize(8, ' ');
  std::string ext(extField.substr(0, 3));
  ext.resize(3, ' ');
  if (directory && name == "..      ") name = "<parent>";
  // The doubled "<" puts the root ahead of "<parent>" in byte order and is what path entry
  // compares with; DisplayFormOf drops one for the screen.
  if (directory && name == ".       ") name = "<<root> ";
  const bool blankExt = ext == "   ";
  return name + ((directory && blankExt) ? "  " : " .") + ext;
}

std::string DisplayFormOf(std::string_view listText) {
  std::string out(listText.substr(0, 2) == "<<" ? listText.substr(1) : listText);
  for (char& c : out) c = ToLower(c);
  return out;
}

bool PickerListSource(ListOp op, LString& key, LString& text) {
  const int fp = picker.listGroup;
  // Letter brings its letter in text; every operation gives text back anew.
  const char letter = text.empty() ? '\0' : text.text[0];
  StrAssign(text, "");
  auto give = [&]() {
    // substr(1) skips the length byte at the front of the key.
    StrAssign(text, DisplayFormOf(key.view().substr(1)));
    return true;
  };
  switch (op) {
    // First and Last only set a position, so they return false without anything having failed; the
    // navigator ignores their result.
    case ListOp::First:
      StrAssign(key, kFirstKey);
      return false;
    case ListOp::Last:
      StrAssign(key, kLastKey);
      return false;
    case ListOp::Previous:
      if (key.size() < 2) StrAssign(key, kFirstKey);
      // Called to place the group at key, which need not exist; its result does not matter. The
      // step that follows is relative to that place.
      HbamExists(fp, key.view());
      if (HbamPrevKey(fp, kMaxKeyPath, key)) return give();
      // The key must be left as a usable start: LetterSearch fills the window from it even when
      // nothing comes before the hit.
      StrAssign(key, kFirstKey);
      return false;
    case ListOp::Next:
      if (key.size() < 2) StrAssign(key, kFirstKey);
      HbamExists(fp, key.view());
      if (HbamNextKey(fp, kMaxKeyPath, key)) return give();
      StrAssign(key, kLastKey);
      return false;
    case ListOp::Find:
      if (key.size() > 1 && HbamExists(fp, key.view())) return give();
      return false;
    case ListOp::Letter: {
      // The search runs on a copy, so key changes only on a hit. Trying the entry after the cursor
      // first makes a repeated letter walk on: with ALPHA, BETA and BRAVO, B on BETA goes to
      // BRAVO.
      LString probe = MakeLString(kListKeyCapacity, key.view());
      HbamExists(fp, probe.view());
      if (HbamNextKey(fp, kMaxKeyPath, probe) && probe.size() > 1 && probe.text[1] == letter) {
        StrAssign(key, probe.view());
        return give();
      }
      // Otherwise the first entry from the letter onwards is taken. B on BRAVO returns to BETA,
      // and a letter without entries lands on the next higher name.
      StrAssign(probe, std::string{'\x01', letter});
      HbamExists(fp, probe.view());
      if (HbamNextKey(fp, kMaxKeyPath, probe)) {
        StrAssign(key, probe.view());
        return give();
      }
      // Nothing sorts after the letter, so the last entry is taken; only an empty list gets past
      // this.
      StrAssign(probe, kLastKey);
      HbamExists(fp, probe.view());
      if (HbamPrevKey(fp, kMaxKeyPath, probe)) {
        StrAssign(key, probe.view());
        return give();
      }
      return false;
    }
  }
  return false;
}

bool FillList(std::string_view pattern, std::uint8_t attribute) {
  // Created before the search, so that a pattern without matches still leaves a group the
  // navigator can read.
  HbamCreateGroup(picker.listFile, kListGroupPath, picker.listGroup);
  DirectorySearch search;
  if (!FindFirstEntry(pattern, attribute, search)) return false;
  bool stored = false;
  do {
    // A DOS search with the directory attribute also returns ordinary files, which are dropped
    // here. The test is for equality, so a directory with further attribute bits is left out too.
    // In this loop continue still runs FindNextEntry.
    if (attribute != 0 && search.attribute != attribute) continue;
    const bool directory = (search.attribute & kAttrDirectory) != 0;
    const std::string text = ListTextFor(search.name, search.ext, directory);
    // The leading byte is the length of the text, 13; readers of the key skip it with substr(1).
    HbamPutKey(picker.listGroup, std::string(1, static_cast<char>(text.size())) + text);
    stored = true;
  } while (FindNextEntry(search));
  return stored;
}

std::string ShownPath(std::string_view directory) {
  if (directory.size() <= kPathEditMax) return std::string(directory);
  // The last components within kShownTailMax characters, at least the last
  // one (its end, when it alone is longer than the field).
  std::size_t from = std::string_view::npos;
  // Walks back from the end, and from ends up at the earliest backslash whose tail still fits.
  for (std::size_t i = directory.size(); i-- > 0;) {
    if (directory[i] != '\\') continue;
    if (directory.size() - i > kShownTailMax) {
      // The last component is over the preferred length but fits the field together with the mark,
      // so it is shown whole.
      if (from == std::string_view::npos && directory.size() - i < kPathEditMax) from = i;
      break;
    }
    from = i;
  }
  // Leaves one place for the mark: for 70 characters from is 70 - 62 = 8, and 62 characters plus
  // the mark fill the 63 of the field.
  if (from == std::string_view::npos) from = directory.size() - (kPathEditMax - 1);
  return kPathMark + std::string(directory.substr(from));
}

std::string FullPathOf(std::string_view field) {
  // Worked out again from currentDirectory, which must therefore still be the directory the field
  // was filled from.
  const std::string shown = ShownPath(picker.currentDirectory);
  // Shown shortened, the directory is longer than its shown form.
  if (field.empty() || field.front() != kPathMark || shown.empty() || shown.front() != kPathMark)
    return std::string(field);
  // The part the mark stands for. If 80 characters are shown as the mark and the last 40,
  // headLength is 80 - 40 = 40, and the edited text is joined to those first 40. A field whose
  // mark was deleted is taken as typed.
  const std::size_t headLength = picker.currentDirectory.size() - (shown.size() - 1);
  return picker.currentDirectory.substr(0, headLength) + std::string(field.substr(1));
}

void DrawPathBox() {
  // Removes the previous box, which may have been wider than the new one. The area is saved again
  // further down before drawing, so pathArea holds the screen without a box.
  RestoreScreenRect(picker.pathArea);
  std::string directory;
  const char drive = picker.pickerDrive.empty() ? GetCurrentDrive() : picker.pickerDrive.at(1);
  if (!GetCurrentDirectory(drive, directory)) {
    // Returns with no box drawn and currentDirectory unchanged; ShowFiles sees the flag and asks
    // for another drive.
    picker.driveInvalid = true;
    return;
  }
  picker.driveInvalid = false;
  // The whole path is kept beside the shortened pickerPath because FullPathOf needs both.
  picker.currentDirectory = std::move(directory);
  StrAssign(picker.pickerPath, ShownPath(picker.currentDirectory));
  SaveScreenRect(picker.pathArea, kPathBoxTop, kPickerBoxLeft, kPathBoxBottom, kPathAreaRight);
  // At most 63 characters are shown, so the right edge stays on the screen.
  const int right = std::min(
      kPathAreaRight,
      std::max(kPathBoxMinRight, kPathBoxExtra + static_cast<int>(picker.pickerPath.size())));
  ClearArea(kPathBoxTop, kPickerBoxLeft, kPathBoxBottom, right);
  const int inner = right - kPickerBoxLeft - 1;
  DrawText(kAttrNormal, kPathBoxTop, kPickerBoxLeft,
           kDoubleTopLeft + Repeat(kDoubleHorizontal, inner) + kDoubleTopRight);
  DrawText(kAttrNormal, kPathRow, kPickerBoxLeft, std::string(1, kDoubleVertical));
  DrawText(kAttrNormal, kPathRow, right, std::string(1, kDoubleVertical));
  DrawText(kAttrNormal, kPathRow, kPathLabelColumn, kPathLabel);
  DrawText(kAttrNormal, kPathRow, kPathColumn, picker.pickerPath.view());
  DrawText(kAttrNormal, kPathBoxBottom, kPickerBoxLeft,
           kDoubleBottomLeft + Repeat(kDoubleHorizontal, inner) + kDoubleBottomRight);
}

void DrawPathEditBox() {
  constexpr int kFrom = 15;
  constexpr int kEdgeColumn = 78;
  // The edit box ends at column 78: a path box that reached column 79 (a
  // path of 63 characters) gives that column back first.
  const std::size_t width = static_cast<std::size_t>(kPathAreaRight - kPickerBoxLeft + 1);
  constexpr std::size_t kRowsSaved = kPathBoxBottom - kPathBoxTop + 1;
  // Cells are stored row by row, so the last cell of each row belongs to column 79. The size test
  // makes sure that the saved area has this layout before it is indexed.
  if (picker.pathAreaSaved && picker.pathArea.cells.size() == kRowsSaved * width) {
    SavedRect edge;
    edge.top = kPathBoxTop;
    edge.bottom = kPathBoxBottom;
    edge.left = edge.right = kPathAreaRight;
    for (std::size_t row = 0; row < kRowsSaved; ++row) edge.cells.push_back(picker.pathArea.cells[row * width + width - 1]);
    RestoreScreenRect(edge);
  }
  // 78 - 15 = 63 characters cover columns 15 to 77 and overwrite the old right corner; the new one
  // goes on column 78.
  const std::string line = Repeat(kDoubleHorizontal, kEdgeColumn - kFrom);
  DrawText(kAttrNormal, kPathBoxTop, kFrom, line + kDoubleTopRight);
  DrawText(kAttrNormal, kPathBoxBottom, kFrom, line + kDoubleBottomRight);
  // The field takes columns 14 to 76, so column 77 is blank and 78 holds the edge.
  DrawText(kAttrNormal, kPathRow, kEdgeColumn - 1, std::string(" ") + kDoubleVertical);
}

KeyCode RunPickerList(std::string& chosen, bool f2Ends) {
  ListWindow& w = picker.window;
  w.top = picker.boxTop + kListTopOffset;
  w.bottom = kListBottom;
  w.left = kListLeft;
  w.right = kListRight;
  const std::size_t rows = static_cast<std::size_t>(w.bottom - w.top + 1);
  // NavigateList requires exactly one key for each window row, so the span is cut to the rows in
  // use.
  std::span<LString> keys(picker.rowKeys.data(), rows);
  int mode = kStartAtFirst;
  for (;;) {
    const KeyCode key = NavigateList(mode, w, keys, &PickerListSource);
    if (key == kKeyEnter || key == kKeyF10) {
      // Enter and F10 come back only when the window shows an item, so the cursor row has a key.
      // The result is the stored text with its padding, not the lowered display form.
      chosen = keys[static_cast<std::size_t>(w.cursorRow - w.top)].view().substr(1);
      return key;
    }
    if (key == kKeyEsc || (f2Ends && key == kKeyF2)) return key;
    Beep();
    // An unhandled key only beeps, and the list goes on with its rows and cursor in place. In
    // directory browsing this includes F2.
    mode = kResume;
  }
}

bool OpenFilePicker(std::string_view defaultExtension, std::size_t maxLength, LString& name) {
  // Must come before ScratchList, whose constructor stores its file pointers in the state that is
  // reset here.
  ResetPicker();
  ScratchList scratch;
  picker.refillList = true;
  picker.driveInvalid = false;
  SaveScreenRect(picker.pickerArea, kPathBoxTop, kPickerBoxLeft, kPickerBoxBottom, kPickerBoxRight);
  bool result = false;
  if (ChooseFromMenu(kShowFilesMenu) != 0) result = ShowFiles(defaultExtension, maxLength, name);
  // The two saved areas overlap, so they are put back in the reverse of the order in which they
  // were first saved.
  if (picker.pathAreaSaved) RestoreScreenRect(picker.pathArea);
  scratch.Close();
  RestoreScreenRect(picker.pickerArea);
  // Set only when a typed directory was entered and still has to be left; choosing a directory in
  // path entry clears it, so that choice stays current.
  if (picker.restoreDirectoryOnExit) {
    ReturnToDirectory(picker.savedPickerDirectory);
    picker.restoreDirectoryOnExit = false;
  }
  return result;
}
