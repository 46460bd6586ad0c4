#include "files/file_prompt.h"

#include <cstdint>

#include "console/field_editor.h"
#include "console/keyboard.h"
#include "console/menu.h"
#include "console/prompt_line.h"
#include "console/screen.h"
#include "files/picker.h"

namespace {

constexpr int kShowFilesMenu = 1;
constexpr std::size_t kPromptRestMax = 10;

// The characters allowed in base names and extensions: "!", "#" to ")", "-",
// the digits, "@" and "A" to "Z", "_" to "z", "{" and "}" (76 in all).
constexpr bool IsValidNameChar(unsigned char c) {
  return c == '!' || (c >= 0x23 && c <= 0x29) || c == '-' || (c >= '0' && c <= '9') ||
         (c >= 0x40 && c <= 0x5A) || (c >= 0x5F && c <= 0x7A) || c == '{' || c == '}';
}

// Reads the typed text one character at a time; 0 once the end is passed.
struct NameReader {
  std::string_view text;
  std::size_t pos = 0;
  unsigned char Current() const {
    return pos < text.size() ? static_cast<unsigned char>(text[pos]) : 0;
  }
  void Advance() {
    if (pos < text.size()) ++pos;
  }
};

// Appends c when the part has room for it; extra characters are dropped.
void AppendBounded(LString& part, std::size_t limit, unsigned char c) {
  if (part.size() < limit) part.text.push_back(static_cast<char>(c));
}

// One component: a base name, then an optional extension (".", up to three
// more characters, or "..").
void ReadComponent(NameReader& in, FileNameParts& parts) {
  StrAssign(parts.baseName, "");
  StrAssign(parts.extension, "");
  while (IsValidNameChar(in.Current())) {
    AppendBounded(parts.baseName, kBaseNameCapacity, in.Current());
    in.Advance();
  }
  if (in.Current() != '.') return;
  StrConcat(parts.extension, ".");
  in.Advance();
  if (in.Current() == '.') {
    StrConcat(parts.extension, ".");
    in.Advance();
    return;
  }
  while (IsValidNameChar(in.Current())) {
    AppendBounded(parts.extension, kExtensionCapacity, in.Current());
    in.Advance();
  }
}

bool IsAcceptKey(KeyCode key) { return key == kKeyEnter || key == kKeyF10; }

}  // namespace

bool SplitFileName(LString& text, std::string_view defaultExtension, FileNameParts& parts,
                   std::size_t restMax, LString& rest) {
  TrimLeading(text);
  TrimTrailing(text);
  StrAssign(parts.drive, "");
  StrAssign(parts.directory, "");
  StrAssign(parts.baseName, "");
  StrAssign(parts.extension, "");
  StrAssign(rest, "");

  NameReader in{text.view()};
  if (text.size() >= 2 && text.at(2) == ':') {
    StrAssign(parts.drive, text.view().substr(0, 1));
    in.Advance();
    in.Advance();
  }
  ReadComponent(in, parts);
  while (in.Current() == '\\') {
    StrConcat(parts.directory, parts.baseName.view());
    StrConcat(parts.directory, parts.extension.view());
    StrConcat(parts.directory, "\\");
    in.Advance();
    ReadComponent(in, parts);
  }
  // Device names such as "LPT1:" keep their colon when it fits.
  if (in.Current() == ':' && !parts.baseName.empty()) {
    AppendBounded(parts.baseName, kBaseNameCapacity, ':');
    in.Advance();
  }
  while (in.Current() == ' ') in.Advance();
  while (in.pos < in.text.size()) {
    AppendBounded(rest, restMax, in.Current());
    in.Advance();
  }
  if (parts.directory.size() > 1) StrTruncate(parts.directory, parts.directory.size() - 1);
  if (parts.extension.empty() && (parts.baseName.empty() || parts.baseName.view().back() != ':')) {
    StrAssign(parts.extension, defaultExtension);
  }
  return !parts.baseName.empty();
}

std::string RebuildFileName(const FileNameParts& parts) {
  std::string name;
  if (!parts.drive.empty()) {
    name += parts.drive.view();
    name += ':';
  }
  name += parts.directory.view();
  if (!parts.directory.empty() && parts.directory.view() != "\\") name += '\\';
  name += parts.baseName.view();
  name += parts.extension.view();
  return name;
}

bool PromptFileName(int row, int column, std::string_view promptText,
                    std::string_view defaultExtension, std::size_t maxLength, LString& name) {
  std::uint16_t editState = 0;  // cursor on the first column, not scrolled
  FileNameParts parts;
  LString rest = MakeLString(kPromptRestMax);
  for (;;) {
    DrawMenuLine(kShowFilesMenu);
    EditText(maxLength, name, row, column, kFileFieldWidth, kAttrNormal, true, editState);
    const KeyCode key = lastEditKey;
    if (key == kKeyEsc) return false;
    if (IsAcceptKey(key)) {
      TrimTrailing(name);
      const bool split = SplitFileName(name, defaultExtension, parts, kPromptRestMax, rest);
      if (split && rest.empty()) {
        // The default extension can make the rebuilt name longer than the
        // text typed; a name that would not fit the caller's buffer is
        // rejected like any other invalid name.
        const std::string rebuilt = RebuildFileName(parts);
        if (rebuilt.size() <= maxLength) {
          StrAssign(name, rebuilt);
          break;
        }
      }
      ShowPrompt(kInvalidFileNamePrompt);
      continue;
    }
    // F2: the file picker; a file chosen there is taken as it comes.
    ShowPrompt("");
    if (OpenFilePicker(defaultExtension, maxLength, name)) {
      TrimTrailing(name);
      break;
    }
    ShowPrompt(promptText);
  }
  std::string shown = name.text.substr(0, kFileFieldWidth);
  shown.resize(kFileFieldWidth, ' ');
  DrawText(kAttrNormal, row, column, shown);
  return true;
}
