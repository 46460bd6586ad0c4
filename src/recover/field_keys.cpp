#include "recover/field_keys.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kBlank = 0x20;
constexpr std::uint8_t kEnd = 0;

using FoldTable = std::array<std::uint8_t, 256>;

constexpr bool IsDigit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Accented letters of code page 437 fold to their base capital, or to the
// capital accented form where the code page has one.
constexpr FoldTable MakeUpperFold() {
  FoldTable t{};
  for (auto& c : t) c = kBlank;
  t[0x00] = 0x00;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::uint8_t>(c - 'a' + 'A');
  t[0x80] = 0x80; t[0x81] = 'U'; t[0x82] = 0x90;
  t[0x83] = 'A'; t[0x84] = 'A'; t[0x85] = 'A'; t[0x86] = 0x8F; t[0x87] = 0x80;
  t[0x88] = 'E'; t[0x89] = 'E'; t[0x8A] = 'E';
  t[0x8B] = 'I'; t[0x8C] = 'I'; t[0x8D] = 'I';
  t[0x8E] = 'A'; t[0x8F] = 0x8F; t[0x90] = 0x90; t[0x91] = 0x92; t[0x92] = 0x92;
  t[0x93] = 'O'; t[0x94] = 'O'; t[0x95] = 'O'; t[0x96] = 'U'; t[0x97] = 'U';
  t[0x98] = 'Y'; t[0x99] = 'O'; t[0x9A] = 'U';
  t[0xA0] = 'A'; t[0xA1] = 'I'; t[0xA2] = 'O'; t[0xA3] = 'U';
  t[0xA4] = 0xA5; t[0xA5] = 0xA5; t[0xA6] = 'A'; t[0xA7] = 'O';
  t[0xE1] = 0xE1;
  return t;
}

// The lower fold keeps the word-joining punctuation & ' - / as it is.
constexpr FoldTable MakeLowerFold() {
  FoldTable t{};
  for (auto& c : t) c = kBlank;
  t[0x00] = 0x1F;
  for (std::uint8_t c : {'&', '\'', '-', '/'}) t[c] = c;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 'a');
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<std::uint8_t>(c);
  t[0x80] = 0x87; t[0x81] = 'u'; t[0x82] = 0x82; t[0x83] = 0x83; t[0x84] = 'a';
  for (int c = 0x85; c <= 0x8D; ++c) t[c] = static_cast<std::uint8_t>(c);
  t[0x8E] = 'a'; t[0x8F] = 0x86; t[0x90] = 0x82; t[0x91] = 0x91; t[0x92] = 0x91;
  t[0x93] = 0x93; t[0x94] = 'o';
  for (int c = 0x95; c <= 0x98; ++c) t[c] = static_cast<std::uint8_t>(c);
  t[0x99] = 'o'; t[0x9A] = 'u';
  for (int c = 0xA0; c <= 0xA4; ++c) t[c] = static_cast<std::uint8_t>(c);
  t[0xA5] = 0xA4; t[0xA6] = 0xA6; t[0xA7] = 0xA7;
  t[0xE1] = 0xE1;
  return t;
}

constexpr FoldTable kUpperFold = MakeUpperFold();
constexpr FoldTable kLowerFold = MakeLowerFold();

constexpr std::array<std::uint8_t, 12> kDaysInMonth = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Digit count of the number key at which the stored digits stop; the
// integer-digit count in byte 1 stops at 99.
constexpr int kMaxIntegerDigitsMark = 99;
constexpr std::uint8_t kNumberBias = 0x80;

// Invalid times sort after every valid one as hour 24.
constexpr std::uint16_t kInvalidHour = 24;
constexpr std::uint16_t kCenturyOffset = 1900;
constexpr std::uint16_t kMaxYear = 3000;

void ClearKey(ValueScanner& s) { s.keyLength = 0; }

void AppendKey(ValueScanner& s, std::uint8_t c) {
  if (s.keyLength < s.key.size()) s.key[s.keyLength++] = c;
}

void SkipBlanks(ValueScanner& s) {
  while (s.currentChar == kBlank) NextChar(s);
}

// Digits under the scanner accumulated as value * 10 + digit in 16 bits.
std::uint16_t ReadDigits(ValueScanner& s, int& count) {
  std::uint16_t value = 0;
  count = 0;
  while (IsDigit(s.currentChar)) {
    value = static_cast<std::uint16_t>(value * 10 + (s.currentChar - '0'));
    ++count;
    NextChar(s);
  }
  return value;
}

std::uint16_t ReadDigits(ValueScanner& s) {
  int count = 0;
  return ReadDigits(s, count);
}

void SkipRest(ValueScanner& s) {
  while (s.currentChar != kEnd) NextChar(s);
}

bool IsLeapYear(std::uint16_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Month, day, year in that order, each ended by one separator of any kind.
bool ParseDate(ValueScanner& s, std::uint16_t& month, std::uint16_t& day, std::uint16_t& year) {
  SkipBlanks(s);
  month = ReadDigits(s);
  NextChar(s);
  day = ReadDigits(s);
  NextChar(s);
  int yearDigits = 0;
  year = ReadDigits(s, yearDigits);
  SkipBlanks(s);
  if (yearDigits <= 2) year = static_cast<std::uint16_t>(year + kCenturyOffset);
  auto days = kDaysInMonth;
  days[1] = IsLeapYear(year) ? 29 : 28;
  return month >= 1 && month <= 12 && day >= 1 && day <= days[month - 1] && year >= 1 &&
         year <= kMaxYear;
}

struct TimeParse {
  bool am = false;
  bool pm = false;
  bool ok = true;
};

// An "a", "am", "a.m." style marker after a number; any other non-digit is
// consumed as the separator between numbers. True when a marker was found.
bool ParseAmPm(ValueScanner& s, TimeParse& t) {
  SkipBlanks(s);
  std::uint8_t c = s.currentChar;
  if (c == kEnd || IsDigit(c)) return false;
  if (c == 'A' || c == 'a') {
    t.am = true;
  } else if (c == 'P' || c == 'p') {
    t.pm = true;
  } else {
    NextChar(s);
    return false;
  }
  NextChar(s);
  if (s.currentChar == kEnd) return true;
  if (s.currentChar == kBlank || s.currentChar == '.') {
    NextChar(s);
    if (s.currentChar == kEnd) return true;
  }
  c = s.currentChar;
  if (c != kBlank && c != 'M' && c != 'm') t.ok = false;
  return true;
}

// Whatever the outcome, the rest of the value is read: a time field yields
// one key. A value that does not begin with a digit fails here too, after
// skipping the rest; it would otherwise leave the scanner where it was and
// the next key would begin at the same character for ever.
bool ParseTime(ValueScanner& s, std::uint16_t& hour, std::uint16_t& minute, std::uint16_t& second) {
  hour = minute = second = 0;
  TimeParse t;
  SkipBlanks(s);
  if (!IsDigit(s.currentChar)) {
    SkipRest(s);
    return false;
  }
  hour = ReadDigits(s);
  if (s.currentChar != kEnd && !ParseAmPm(s, t)) {
    minute = ReadDigits(s);
    if (s.currentChar != kEnd && !ParseAmPm(s, t)) {
      second = ReadDigits(s);
      ParseAmPm(s, t);
    }
  }
  SkipRest(s);
  if (!t.ok) return false;
  if (hour >= 1 && hour <= 12) {
    if (!t.am && !t.pm) return false;
    if (t.pm && hour <= 11) hour = static_cast<std::uint16_t>(hour + 12);
    if (t.am && hour == 12) hour = 0;
  } else if ((hour == 0 && t.pm) || (hour > 12 && t.am)) {
    return false;
  }
  return hour <= 23 && minute <= 59 && second <= 59;
}

bool IsWordPunctuation(std::uint8_t c) { return c == '&' || c == '\'' || c == '-' || c == '/'; }

// Nibble n (1-based) of the key: odd nibbles are the high halves.
void SetNibble(ValueScanner& s, int n, std::uint8_t value) {
  std::size_t byte = static_cast<std::size_t>((n - 1) / 2);
  if (byte >= s.key.size()) return;
  if (n % 2 == 1) {
    s.key[byte] = static_cast<std::uint8_t>((s.key[byte] & 0x0F) | (value << 4));
  } else {
    s.key[byte] = static_cast<std::uint8_t>((s.key[byte] & 0xF0) | (value & 0x0F));
  }
}

// Comparison operators at the start of a token are dropped; other
// characters that fold to blank separate tokens.
void SkipLeadIn(ValueScanner& s) {
  for (;;) {
    std::uint8_t c = s.currentChar;
    if (c == '<') {
      NextChar(s);
      if (s.currentChar == '>' || s.currentChar == '=') NextChar(s);
      return;
    }
    if (c == '>') {
      NextChar(s);
      if (s.currentChar == '=') NextChar(s);
      return;
    }
    if (c == '=') {
      NextChar(s);
      return;
    }
    if (c == '-' || c == '.' || c == kEnd) return;
    s.currentChar = kUpperFold[c];
    if (s.currentChar != kBlank) return;
    NextChar(s);
  }
}

// A range mark of two or three dots between two values.
void SkipRangeMark(ValueScanner& s) {
  SkipBlanks(s);
  if (s.currentChar != '.') return;
  NextChar(s);
  if (s.currentChar != '.') return;
  NextChar(s);
  if (s.currentChar == '.') NextChar(s);
}

}  // namespace

KeyKind KeyKindOf(std::uint8_t fieldType) {
  switch (fieldType) {
    case 1:
    case 6:
      return KeyKind::Text;
    case 2:
    case 4:
    case 7:
      return KeyKind::Number;
    case 3:
    case 8:
      return KeyKind::Date;
    default:
      return KeyKind::Time;
  }
}

std::uint8_t UpperFold(std::uint8_t c) { return kUpperFold[c]; }
std::uint8_t LowerFold(std::uint8_t c) { return kLowerFold[c]; }

void NextChar(ValueScanner& s) {
  if (s.position >= s.stream.size()) {
    s.currentChar = kEnd;
    return;
  }
  auto c = static_cast<std::uint8_t>(s.stream[s.position++]);
  s.currentChar = c == 0 ? kBlank : c;
}

std::uint8_t PeekChar(const ValueScanner& s) {
  if (s.position >= s.stream.size()) return kEnd;
  auto c = static_cast<std::uint8_t>(s.stream[s.position]);
  return c == 0 ? kBlank : c;
}

void BeginValue(ValueScanner& s, std::uint8_t fieldType, std::string_view stream) {
  s = ValueScanner{};
  s.fieldType = fieldType;
  s.stream = stream;
  NextChar(s);
}

std::string_view KeyBytes(const ValueScanner& s) {
  return {reinterpret_cast<const char*>(s.key.data()), s.keyLength};
}

void TextKey(ValueScanner& s) {
  ClearKey(s);
  if (s.currentChar != kEnd) s.currentChar = kUpperFold[s.currentChar];
  while (s.currentChar != kEnd && kUpperFold[s.currentChar] == kBlank) NextChar(s);
  if (s.currentChar == kEnd) return;

  std::size_t length = 0;
  auto append = [&](std::uint8_t c) {
    if (length < kMaxWordLength) {
      AppendKey(s, c);
      ++length;
    }
  };
  append(kUpperFold[s.currentChar]);
  std::uint8_t previous = s.currentChar;
  for (;;) {
    NextChar(s);
    std::uint8_t c = s.currentChar;
    if (c == kEnd) break;
    if (c == ',' || c == '.' || c == ':') {
      // Inside a number ("1,250.5", "9:30") the separator joins the word;
      // the thousands comma is left out.
      if (!IsDigit(previous) || !IsDigit(PeekChar(s))) break;
      if (c != ',') append(c);
      previous = c;
      continue;
    }
    std::uint8_t folded = kLowerFold[c];
    if (folded == kBlank) break;
    append(folded);
    previous = c;
  }
  // Trailing & ' - / go, but a doubled mark keeps one of its pair ("end--").
  while (s.keyLength > 0 && IsWordPunctuation(s.key[s.keyLength - 1])) {
    std::uint8_t removed = s.key[--s.keyLength];
    if (s.keyLength > 0 && s.key[s.keyLength - 1] == removed) break;
  }
}

// Byte 1 is 0x80 + the count of integer digits (leading zeros left out, at
// most 99); then one nibble per significant digit, digit + 1, so that 0 can
// end a negative number; a negative key is the complement of its positive
// form, so that it sorts below every positive one and by falling magnitude.
void NumberKey(ValueScanner& s) {
  ClearKey(s);
  s.key.fill(0);
  int n = 0;           // digits stored
  int last = 0;        // position of the last significant digit
  int point = -1;      // digits stored before the point, -1 = no point yet
  bool negative = false;
  bool significant = false;
  bool digitSeen = false;
  for (;;) {
    std::uint8_t c = s.currentChar;
    if (c == kEnd) break;
    if (IsDigit(c)) {
      digitSeen = true;
      if (c != '0') {
        significant = true;
        // Digits beyond the hundredth are not stored and so cannot be the
        // last significant one either.
        if (n < kMaxNumberDigits) last = n + 1;
      }
      if (significant && n < kMaxNumberDigits) {
        ++n;
        SetNibble(s, n + 2, static_cast<std::uint8_t>(c - '0' + 1));
      }
    } else if (c == '-') {
      if (n == 0) negative = true;
    } else if (c == '.') {
      if (PeekChar(s) == '.') break;  // a range mark follows; left for the caller
      if (point < 0) {
        point = n;
        last = n;
        significant = true;
      }
    }
    NextChar(s);
  }
  if (!digitSeen) return;
  if (point < 0) {
    point = n;
    last = n;
  }
  n = last;
  if (negative) {
    ++n;
    SetNibble(s, n + 2, 0);
  }
  if (n % 2 == 1) SetNibble(s, n + 3, 0);
  s.keyLength = static_cast<std::size_t>((n + 3) / 2);
  s.key[0] = static_cast<std::uint8_t>(kNumberBias + std::min(point, kMaxIntegerDigitsMark));
  if (negative) {
    for (std::size_t i = 0; i < s.keyLength; ++i) s.key[i] = static_cast<std::uint8_t>(0xFF - s.key[i]);
  }
}

// Century (8 bits), year in the century (7), month (4), day (5), big-endian.
void DateKey(ValueScanner& s) {
  ClearKey(s);
  SkipBlanks(s);
  if (s.currentChar == kEnd) return;
  std::uint16_t month = 0, day = 0, year = 0;
  if (!ParseDate(s, month, day, year)) month = day = year = 0;
  AppendKey(s, static_cast<std::uint8_t>(year / 100));
  AppendKey(s, static_cast<std::uint8_t>((year % 100) * 2 + (month > 7 ? 1 : 0)));
  AppendKey(s, static_cast<std::uint8_t>((month % 8) * 32 + day));
}

// Hour (5 bits), minute (6), second (6) and 7 zero bits, big-endian.
void TimeKey(ValueScanner& s) {
  ClearKey(s);
  SkipBlanks(s);
  if (s.currentChar == kEnd) return;
  std::uint16_t hour = 0, minute = 0, second = 0;
  if (!ParseTime(s, hour, minute, second)) {
    hour = kInvalidHour;
    minute = second = 0;
  }
  AppendKey(s, static_cast<std::uint8_t>(hour * 8 + minute / 8));
  AppendKey(s, static_cast<std::uint8_t>((minute % 8) * 32 + second / 2));
  AppendKey(s, static_cast<std::uint8_t>((second % 2) * 128));
}

bool NextValueKey(ValueScanner& s) {
  SkipLeadIn(s);
  switch (KeyKindOf(s.fieldType)) {
    case KeyKind::Text:
      TextKey(s);
      break;
    case KeyKind::Number:
      NumberKey(s);
      break;
    case KeyKind::Date:
      DateKey(s);
      break;
    case KeyKind::Time:
      TimeKey(s);
      break;
  }
  if (s.keyLength == 0) return false;
  SkipRangeMark(s);
  return true;
}

std::vector<std::string> ValueKeys(std::uint8_t fieldType, std::string_view stream) {
  ValueScanner s;
  BeginValue(s, fieldType, stream);
  std::vector<std::string> keys;
  // Every key consumes a character; the bound only turns a fault of the
  // scanner into a short list instead of an endless loop.
  while (keys.size() <= stream.size() && NextValueKey(s)) keys.emplace_back(KeyBytes(s));
  return keys;
}
