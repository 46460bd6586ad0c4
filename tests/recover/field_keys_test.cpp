// The value scanner: field values in, index keys out, byte for byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "recover/field_keys.h"

namespace {

constexpr std::uint8_t kText = 1;
constexpr std::uint8_t kNumber = 2;
constexpr std::uint8_t kDate = 3;
constexpr std::uint8_t kTime = 5;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

std::string Hex(const std::vector<std::string>& keys) {
  static const char* kDigits = "0123456789ABCDEF";
  std::string out;
  for (const auto& k : keys) {
    out += '[';
    for (unsigned char c : k) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    out += ']';
  }
  return out;
}

struct Case {
  std::uint8_t type;
  std::string value;
  std::vector<std::string> keys;
};

std::vector<Case> Cases() {
  const std::string hundredOnes(100, '1');
  std::string hundredOnesKey = Bytes({0xE3}) + std::string(50, '\x22');
  return {
      // Text: words, folded; separators between digits stay in the word.
      {kText, "HELLO, world", {"Hello", "World"}},
      {kText, "1,250.5", {"1250.5"}},
      {kText, "rock-n-roll", {"Rock-n-roll"}},
      {kText, "end--", {"End-"}},
      {kText, "end-/", {"End"}},
      {kText, "abcdefghijklmnopqrstuvwxy", {"Abcdefghijklmnopqrst"}},
      {kText, "9:30, 1.5.", {"9:30", "1.5"}},
      {kText, Bytes({0x82, 't', 0x82}), {Bytes({0x90, 't', 0x82})}},
      {kText, "", {}},
      {kText, " ,;*  ", {}},
      // Lead-in: a comparison operator at the start of a token is dropped.
      {kText, "<>", {}},
      {kText, "<abc =def", {"Abc", "Def"}},
      {kText, "<>x >=y <=z >w", {"X", "Y", "Z", "W"}},
      // Numbers: 0x80 + integer digits, then one nibble per digit + 1.
      {kNumber, "0", {Bytes({0x80})}},
      {kNumber, "5", {Bytes({0x81, 0x60})}},
      {kNumber, "0.5", {Bytes({0x80, 0x60})}},
      {kNumber, "0.05", {Bytes({0x80, 0x16})}},
      {kNumber, "-5", {Bytes({0x7E, 0x9F})}},
      {kNumber, "-0.5", {Bytes({0x7F, 0x9F})}},
      {kNumber, "$1,250.50", {Bytes({0x84, 0x23, 0x61, 0x60})}},
      {kNumber, "100", {Bytes({0x83, 0x21, 0x10})}},
      {kNumber, "1.200", {Bytes({0x81, 0x23})}},
      {kNumber, "10...20", {Bytes({0x82, 0x21}), Bytes({0x82, 0x31})}},
      {kNumber, "10..20", {Bytes({0x82, 0x21}), Bytes({0x82, 0x31})}},
      {kNumber, ">=5", {Bytes({0x81, 0x60})}},
      {kNumber, "abc", {}},
      {kNumber, hundredOnes, {hundredOnesKey}},
      {kNumber, hundredOnes + "9", {hundredOnesKey}},
      {kNumber, "0." + hundredOnes + "9", {Bytes({0x80}) + std::string(50, '\x22')}},
      // Dates: century, year * 2 + high month bit, (month mod 8) * 32 + day.
      {kDate, "1/2/05", {Bytes({0x13, 0x0A, 0x22})}},
      {kDate, "2/29/1900", {Bytes({0x00, 0x00, 0x00})}},
      {kDate, "2/29/2000", {Bytes({0x14, 0x00, 0x5D})}},
      {kDate, "12/25/90", {Bytes({0x13, 0xB5, 0x99})}},
      // Trailing text: each failed parse eats two separators, so "ab" gives
      // one invalid-date key and "word" two.
      {kDate, "1/2/1990 ab", {Bytes({0x13, 0xB4, 0x22}), Bytes({0x00, 0x00, 0x00})}},
      {kDate, "1/2/1990 word", {Bytes({0x13, 0xB4, 0x22}), Bytes({0, 0, 0}), Bytes({0, 0, 0})}},
      {kDate, "   ", {}},
      // Times: hour * 8 + minute / 8, (minute mod 8) * 32 + second / 2, ...
      {kTime, "9:30 am", {Bytes({0x4B, 0xC0, 0x00})}},
      {kTime, "9:30am", {Bytes({0x4B, 0xC0, 0x00})}},
      {kTime, "9:30 a.m.", {Bytes({0x4B, 0xC0, 0x00})}},
      {kTime, "21:30", {Bytes({0xAB, 0xC0, 0x00})}},
      {kTime, "9:30:15 pm", {Bytes({0xAB, 0xC7, 0x80})}},
      {kTime, "12:00 am", {Bytes({0x00, 0x00, 0x00})}},
      {kTime, "0:15", {Bytes({0x01, 0xE0, 0x00})}},
      {kTime, "9:30", {Bytes({0xC0, 0x00, 0x00})}},
      {kTime, "9:30 ax", {Bytes({0xC0, 0x00, 0x00})}},
      // No digit at the start: one invalid-time key, and the scan ends.
      {kTime, "noon", {Bytes({0xC0, 0x00, 0x00})}},
      {kTime, "TBD", {Bytes({0xC0, 0x00, 0x00})}},
  };
}

TEST(ValueScanner, KeysOfEachValue) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(Hex(ValueKeys(c.type, c.value)), Hex(c.keys))
        << "type " << int(c.type) << " value \"" << c.value << "\"";
  }
}

// A 0x00 byte inside a value reads as a blank and so separates words.
TEST(ValueScanner, NulInsideValueIsBlank) {
  EXPECT_EQ(ValueKeys(kText, std::string("ab\0cd", 5)), (std::vector<std::string>{"Ab", "Cd"}));
}

// The field types choose the key kind.
TEST(ValueScanner, KindOfFieldTypes) {
  const std::vector<std::pair<int, KeyKind>> table = {
      {1, KeyKind::Text},   {6, KeyKind::Text},   {2, KeyKind::Number}, {4, KeyKind::Number},
      {7, KeyKind::Number}, {3, KeyKind::Date},   {8, KeyKind::Date},   {5, KeyKind::Time},
      {0, KeyKind::Time},   {9, KeyKind::Time},   {255, KeyKind::Time},
  };
  for (auto [type, kind] : table) EXPECT_EQ(KeyKindOf(static_cast<std::uint8_t>(type)), kind) << type;
}

// Keys sort as the values do: numbers by value (negatives below), dates and
// times chronologically.
TEST(ValueScanner, KeyOrderIsValueOrder) {
  auto key = [](std::uint8_t type, const char* v) { return ValueKeys(type, v).at(0); };
  const std::vector<const char*> numbers = {"-250", "-12.5", "-1", "0", "0.05", "0.5", "2", "10", "1e3 99"};
  for (std::size_t i = 1; i < numbers.size(); ++i)
    EXPECT_LT(key(kNumber, numbers[i - 1]), key(kNumber, numbers[i])) << numbers[i - 1] << " < " << numbers[i];
  EXPECT_LT(key(kDate, "12/31/1989"), key(kDate, "1/1/90"));
  EXPECT_LT(key(kDate, "7/31/90"), key(kDate, "8/1/90"));
  EXPECT_LT(key(kTime, "11:59 pm"), key(kTime, "noon"));
  EXPECT_LT(key(kTime, "12:01 am"), key(kTime, "1:00 am"));
}

// Whatever the bytes, the scan ends and no key outgrows its buffer.
TEST(ValueScanner, AnyBytesEnd) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::uint8_t type : {kText, kNumber, kDate, kTime}) {
    auto keys = ValueKeys(type, all + all);
    EXPECT_LE(keys.size(), 2 * all.size());
    for (const auto& k : keys) EXPECT_LE(k.size(), kMaxKeyBuffer);
  }
}

}  // namespace
