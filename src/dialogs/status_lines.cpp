/*
 * Places the status texts and counts of a run at fixed cells of the screen buffer; the other two
 * functions rely on the same row and column base.
 */
#include "dialogs/status_lines.h"

#include <algorithm>
#include <string>

#include "console/screen.h"

namespace {

constexpr int kStatusRowBase = 9;
constexpr int kStatusColumn = 10;
constexpr std::size_t kStatusBlankWidth = 25;

}  // namespace

void ShowStatusLine(int line, std::string_view text) {
  DrawText(kAttrNormal, kStatusRowBase + line, kStatusColumn, text);
}

void ShowStatusCount(int line, std::size_t labelLength, std::size_t width, std::uint32_t count) {
  std::string field = std::to_string(count);
  // Pads but never cuts: with width 5, 42 becomes "42" and three blanks, while 123456 keeps its
  // six digits.
  field.resize(std::max(field.size(), width), ' ');
  DrawText(kAttrNormal, kStatusRowBase + line, kStatusColumn + static_cast<int>(labelLength), field);
}

void BlankStatusLines() {
  const std::string blanks(kStatusBlankWidth, ' ');
  for (int line = 1; line <= kStatusLines; ++line) ShowStatusLine(line, blanks);
}
