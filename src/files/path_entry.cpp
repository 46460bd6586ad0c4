#include "files/path_entry.h"

#include <string>
#include <string_view>

#include "console/field_editor.h"
#include "console/keyboard.h"
#include "console/menu.h"
#include "console/prompt_line.h"
#include "console/screen.h"
#include "platform/dos_drives.h"
#include "files/picker_internal.h"
#include "help/help.h"

namespace {

PathEntryState entry;

constexpr int kShowDirectoriesMenu = 4;
constexpr int kClearTopOffset = 6;
constexpr int kClearBottom = 21;
constexpr int kClearLeft = 6;
constexpr int kClearRight = 33;
// The editing state's start: the cursor on column 14, not scrolled.
constexpr std::uint16_t kEditStart = kPathColumn;
constexpr std::uint8_t kDirectoryAttribute = 0x10;

constexpr std::string_view kNotFoundPrompt =
    "This path was not found.  Type another or press Esc to cancel.";
constexpr std::string_view kTypePathPrompt =
    "Type a directory path name, then press \x11\xC4\xC4\xD9" ".  To cancel, press Esc.";
constexpr std::string_view kSelectDirectoryMessage =
    "To select a directory, press \x11\xC4\xC4\xD9" ".  To cancel, press Esc.";
constexpr std::string_view kPleaseWait = "(Please wait)";
constexpr std::string_view kParentText = "<parent>";
constexpr std::string_view kRootText = "<<root>";

std::string DrivePrefix() { return Picker().pickerDrive.text + ":"; }

// Makes a directory of pickerDrive current; an empty path stands for its root.
bool ChangeToPath(const std::string& path) { return ChangeDirectory(DrivePrefix() + (path.empty() ? "\\" : path)); }

void RememberBeforeEdit() {
  entry.pathBeforeEdit = Picker().currentDirectory;
  entry.shownBeforeEdit = Picker().pickerPath.text;
}

std::string LoweredWithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ') continue;
    out.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

// The path that choosing a list entry leads to: "<parent>" goes up, "<<root>"
// to the root, any other entry one level down.
std::string PathAfterChoice(std::string_view path, const std::string& chosen) {
  if (chosen == LoweredWithoutBlanks(kRootText)) return "\\";
  std::string next(path);
  if (next.empty() || next.back() != '\\') next += '\\';
  next += chosen == kParentText ? std::string("..") : chosen;
  return next;
}

// Lists the directories of the current directory and makes each chosen one
// current, until Esc.
void BrowseDirectories() {
  PickerState& p = Picker();
  for (;;) {
    ShowPrompt("");
    const std::string pattern = DrivePrefix() + "*.*";
    ShowMessage(kPleaseWait);
    // The list shows the current directory, so a choice is applied to it:
    // an edited path that was not confirmed with Enter is dropped here, as
    // one that was not found is.
    if (entry.notFound || p.pickerPath.view() != entry.shownBeforeEdit) {
      ChangeToPath(entry.pathBeforeEdit);
      entry.notFound = false;
      DrawPathBox();
    }
    FillList(pattern, kDirectoryAttribute);
    ShowMessage(kSelectDirectoryMessage);
    const std::uint8_t savedHelp = HelpContext();
    SetHelpContext(kHelpDirectoryList);
    std::string chosen;
    const KeyCode key = RunPickerList(chosen, false);
    SetHelpContext(savedHelp);
    if (key == kKeyEsc) return;
    if (ChangeToPath(PathAfterChoice(p.currentDirectory, LoweredWithoutBlanks(chosen))))
      p.restoreDirectoryOnExit = false;
    // Reads the real current directory back ("\data\.." shows as "\").
    DrawPathBox();
    RememberBeforeEdit();
  }
}

}  // namespace

PathEntryState& PathEntryStatus() { return entry; }

void PathEntry() {
  PickerState& p = Picker();
  entry = PathEntryState{};
  entry.editState = kEditStart;
  for (;;) {
    ScrollUp(0, p.boxTop + kClearTopOffset, kClearLeft, kClearBottom, kClearRight, kAttrNormal);
    ShowPrompt(entry.notFound ? kNotFoundPrompt : kTypePathPrompt);
    DrawMenuLine(kShowDirectoriesMenu);
    if (!entry.notFound) RememberBeforeEdit();
    DrawPathEditBox();
    EditText(kPathEditMax, p.pickerPath, kPathRow, kPathColumn, static_cast<int>(kPathEditMax),
             kAttrNormal, true, entry.editState);
    const KeyCode key = lastEditKey;
    if (key == kKeyEnter || key == kKeyF10) {
      if (ChangeToPath(FullPathOf(p.pickerPath.view()))) {
        p.restoreDirectoryOnExit = false;
        return;
      }
      entry.notFound = true;
      continue;
    }
    if (key == kKeyEsc) return;
    if (ChooseFromMenu(kShowDirectoriesMenu) == 1) BrowseDirectories();
  }
}
