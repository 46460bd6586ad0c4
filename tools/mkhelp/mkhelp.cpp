// mkhelp: compiles the plain text help source into QBXHELP.HLP.
//
//   mkhelp SOURCE OUTPUT
//
// The source is UTF-8 text. A line "@page N Title" starts page N (1-255);
// the lines after it, up to the next "@page", are the page's text: at most
// 19 lines of at most 56 characters, each character one that code page 437
// can show. Lines beginning with "#" are comments everywhere; blank lines at
// the end of a page are dropped.
//
// The output holds pages 1 up to the highest page declared. Each page is 21
// lines of 62 bytes: 60 characters shown and CR LF, which the help window
// never shows. A declared page is drawn in a frame: the title in the top
// line, the text indented by two, and the keys that close the help in the
// part of the bottom line that the help window shows bright (characters
// 25-56). A page not declared is all blanks.
//
// Exit status 0 on success; 1 with a message naming the source line when the
// source is not valid; 2 on a usage or I/O error.
#include <array>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kPageLines = 21;
constexpr int kLineBytes = 62;
constexpr int kLineShown = 60;
constexpr int kTextLines = kPageLines - 2;  // between the top and bottom frame lines
constexpr int kTextIndent = 2;              // frame character and a blank
constexpr int kTextWidth = kLineShown - 2 * kTextIndent;
constexpr int kMaxPage = 255;
constexpr std::string_view kHiddenBytes = "\r\n";

// The bright part of the last line: characters 25-56 (1-based).
constexpr int kBrightStart = 24;  // 0-based
constexpr int kBrightWidth = 32;
constexpr std::string_view kClosingKeys = " Enter, Esc or F10: close help ";

// Code page 437 frame characters.
constexpr char kHorizontal = '\xC4';
constexpr char kVertical = '\xB3';
constexpr char kTopLeft = '\xDA';
constexpr char kTopRight = '\xBF';
constexpr char kBottomLeft = '\xC0';
constexpr char kBottomRight = '\xD9';

// Unicode of code page 437 bytes 0x00-0x1F and 0x7F-0xFF (0x20-0x7E are ASCII).
constexpr std::array<char32_t, 32> kLowGlyphs = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC};
constexpr std::array<char32_t, 129> kHighGlyphs = {
    0x2302,  // 0x7F
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
constexpr std::uint8_t kHighFirst = 0x7F;

std::optional<std::uint8_t> ToCp437(char32_t u) {
  if (u >= 0x20 && u < 0x7F) return static_cast<std::uint8_t>(u);
  for (std::size_t i = 1; i < kLowGlyphs.size(); ++i)
    if (kLowGlyphs[i] == u) return static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < kHighGlyphs.size(); ++i)
    if (kHighGlyphs[i] == u) return static_cast<std::uint8_t>(kHighFirst + i);
  return std::nullopt;
}

// UTF-8 to code page 437; nullopt for bad UTF-8 or a character without a
// code page 437 byte.
std::optional<std::string> Utf8ToCp437(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    unsigned char b = static_cast<unsigned char>(in[i]);
    char32_t u = 0;
    std::size_t extra = 0;
    if (b < 0x80) {
      u = b;
    } else if ((b & 0xE0) == 0xC0) {
      u = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      u = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      u = b & 0x07;
      extra = 3;
    } else {
      return std::nullopt;
    }
    if (i + extra >= in.size()) return std::nullopt;  // cut short
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      u = (u << 6) | (c & 0x3F);
    }
    i += extra + 1;
    std::optional<std::uint8_t> ch = ToCp437(u);
    if (!ch) return std::nullopt;
    out += static_cast<char>(*ch);
  }
  return out;
}

struct Page {
  std::string title;               // code page 437
  std::vector<std::string> lines;  // code page 437
};

std::string Line(std::string shown) {
  shown.resize(kLineShown, ' ');
  return shown + std::string(kHiddenBytes);
}

std::string FramedPage(const Page& page) {
  std::string out;
  std::string top(kLineShown, kHorizontal);
  top.front() = kTopLeft;
  top.back() = kTopRight;
  if (!page.title.empty()) top.replace(2, page.title.size() + 2, " " + page.title + " ");
  out += Line(top);
  for (int i = 0; i < kTextLines; ++i) {
    std::string text = i < static_cast<int>(page.lines.size()) ? page.lines[i] : std::string();
    text.resize(kTextWidth, ' ');
    out += Line(std::string(1, kVertical) + " " + text + " " + std::string(1, kVertical));
  }
  std::string bottom(kLineShown, kHorizontal);
  bottom.front() = kBottomLeft;
  bottom.back() = kBottomRight;
  std::size_t pad = (kBrightWidth - kClosingKeys.size()) / 2;
  bottom.replace(kBrightStart + pad, kClosingKeys.size(), kClosingKeys);
  out += Line(bottom);
  return out;
}

std::string BlankPage() {
  std::string out;
  for (int i = 0; i < kPageLines; ++i) out += Line({});
  return out;
}

int Fail(const std::string& source, int lineNo, const std::string& why) {
  std::cerr << source << ":" << lineNo << ": " << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static_assert(kClosingKeys.size() <= kBrightWidth);
  if (argc != 3) {
    std::cerr << "usage: mkhelp SOURCE OUTPUT\n";
    return 2;
  }
  const std::string source = argv[1];
  std::ifstream in(source, std::ios::binary);
  if (!in) {
    std::cerr << "mkhelp: cannot read " << source << "\n";
    return 2;
  }

  std::map<int, Page> pages;
  Page* current = nullptr;
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (!raw.empty() && raw.front() == '#') continue;
    if (raw.rfind("@page", 0) == 0) {
      std::istringstream words(raw.substr(5));
      int number = 0;
      if (!(words >> number) || number < 1 || number > kMaxPage)
        return Fail(source, lineNo, "page number 1-255 expected");
      if (pages.count(number) != 0) return Fail(source, lineNo, "page declared twice");
      std::string title;
      std::getline(words >> std::ws, title);
      std::optional<std::string> t = Utf8ToCp437(title);
      if (!t) return Fail(source, lineNo, "a character code page 437 cannot show");
      if (t->size() > static_cast<std::size_t>(kLineShown - 6))
        return Fail(source, lineNo, "title longer than 54 characters");
      current = &pages[number];
      current->title = *t;
      continue;
    }
    if (current == nullptr) {
      if (raw.find_first_not_of(' ') == std::string::npos) continue;
      return Fail(source, lineNo, "text before the first @page");
    }
    std::optional<std::string> text = Utf8ToCp437(raw);
    if (!text) return Fail(source, lineNo, "a character code page 437 cannot show");
    if (text->size() > static_cast<std::size_t>(kTextWidth))
      return Fail(source, lineNo, "line longer than 56 characters");
    current->lines.push_back(*text);
    if (current->lines.size() > static_cast<std::size_t>(kTextLines) &&
        text->find_first_not_of(' ') != std::string::npos)
      return Fail(source, lineNo, "more than 19 lines of text on the page");
  }

  int highest = 0;
  for (auto& [number, page] : pages) {
    while (!page.lines.empty() && page.lines.back().find_first_not_of(' ') == std::string::npos)
      page.lines.pop_back();
    highest = number;
  }

  std::string out;
  for (int number = 1; number <= highest; ++number) {
    auto it = pages.find(number);
    out += it == pages.end() ? BlankPage() : FramedPage(it->second);
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!file) {
    std::cerr << "mkhelp: cannot write " << argv[2] << "\n";
    return 2;
  }
  return 0;
}
