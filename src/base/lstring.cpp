/*
 * Bounded text editing on LString, searches and blank trimming over plain bytes, and bit sets of
 * byte values. The editing operations test capacity and positions before they touch the text, so a
 * failing call leaves its destination as it was and leaves through Overflow. Searches and set
 * operations raise nothing: they answer 0 or false, or ignore the value. Positions are 1-based
 * outside and turned into 0-based indexes at each access.
 */
#include "base/lstring.h"

#include "base/errors.h"

namespace {

// The location is marked just before the error is raised, so that it names
// the string operation's caller.
[[noreturn]] void Overflow(std::source_location where) {
  ErrorMark mark(where);
  InternalError(kStringOverflow);
}

}  // namespace

LString MakeLString(std::size_t capacity, std::string_view init, std::source_location where) {
  LString s;
  // Set before the assignment, which checks against it; passing `where` on keeps the reported
  // location at the outer caller.
  s.capacity = capacity;
  StrAssign(s, init, where);
  return s;
}

void StrAssign(LString& dst, std::string_view src, std::source_location where) {
  if (src.size() > dst.capacity) Overflow(where);
  dst.text.assign(src);
}

void StrConcat(LString& dst, std::string_view src, std::source_location where) {
  if (dst.text.size() + src.size() > dst.capacity) Overflow(where);
  dst.text.append(src);
}

void StrInsert(LString& dst, std::string_view src, std::size_t pos, std::source_location where) {
  if (pos < 1 || pos > dst.text.size() + 1) Overflow(where);
  if (dst.text.size() + src.size() > dst.capacity) Overflow(where);
  dst.text.insert(pos - 1, src);
}

void StrDelete(LString& dst, std::size_t pos, std::size_t n, std::source_location where) {
  // Deleting nothing succeeds at whatever position, so this comes before the range check.
  if (n == 0) return;
  // In a 5-byte text, pos 4 with n 2 ends at 5 and passes; n 3 would end at 6 and is refused.
  if (pos < 1 || pos + n - 1 > dst.text.size()) Overflow(where);
  dst.text.erase(pos - 1, n);
}

void StrTruncate(LString& dst, std::size_t n, std::source_location where) {
  // Without this check resize would lengthen the text with zero bytes.
  if (n > dst.text.size()) Overflow(where);
  dst.text.resize(n);
}

void StrToFixed(std::span<char> dst, std::string_view src, std::source_location where) {
  if (src.size() > dst.size()) Overflow(where);
  std::size_t i = 0;
  for (; i < src.size(); ++i) dst[i] = src[i];
  for (; i < dst.size(); ++i) dst[i] = ' ';
}

std::size_t ScanForward(std::string_view s, std::size_t from, char c, bool equal) {
  for (std::size_t i = from < 1 ? 1 : from; i <= s.size(); ++i)
    if ((s[i - 1] == c) == equal) return i;
  return 0;
}

std::size_t ScanBackward(std::string_view s, std::size_t from, char c, bool equal) {
  // A start past the end is drawn back to the last byte; an empty text starts at 0 and skips the
  // loop.
  for (std::size_t i = from > s.size() ? s.size() : from; i >= 1; --i)
    if ((s[i - 1] == c) == equal) return i;
  return 0;
}

std::size_t StrFind(std::string_view s, std::string_view sub, std::size_t start) {
  if (start < 1) start = 1;
  // A start of size()+1 is still searched: an empty `sub` is found there.
  if (start > s.size() + 1) return 0;
  std::size_t at = s.find(sub, start - 1);
  return at == std::string_view::npos ? 0 : at + 1;
}

void TrimLeading(LString& s) {
  std::size_t i = s.text.find_first_not_of(' ');
  if (i == std::string::npos) s.text.clear(); else s.text.erase(0, i);
}

void TrimTrailing(LString& s) {
  std::size_t i = s.text.find_last_not_of(' ');
  if (i == std::string::npos) s.text.clear(); else s.text.resize(i + 1);
}

void KeepFirstWord(LString& s) {
  // Leading blanks must go first, or the search below would stop at position 0 and leave nothing.
  TrimLeading(s);
  std::size_t i = s.text.find(' ');
  if (i != std::string::npos) s.text.resize(i);
}

bool InSet(const CharSet& set, unsigned char v) {
  std::size_t byte = v / 8;
  if (byte >= set.bytes) return false;
  // Value 65 is byte 8, bit 6 (mask 0x40); a set of 8 bytes ends at value 63 and answers false
  // above.
  return (set.bits[byte] >> (7 - v % 8)) & 1;
}

void AddToSet(CharSet& set, unsigned char v) {
  std::size_t byte = v / 8;
  if (byte >= set.bytes) return;
  set.bits[byte] |= static_cast<std::uint8_t>(1u << (7 - v % 8));
}

CharSet MakeSet(std::string_view members, std::size_t bytes) {
  CharSet set;
  // Must precede the loop, since AddToSet silently drops members beyond this size.
  set.bytes = bytes;
  for (char c : members) AddToSet(set, static_cast<unsigned char>(c));
  return set;
}
