/*
 * Turns a field value into a number, date or time by having it cut into index keys and unpacking
 * the key again. TypeFieldValue picks the decoder by key kind and insists on a single key; the
 * three decoders can also be called alone. Each writes its output only on success, which is why a
 * refused value leaves the text empty.
 */
#include "export/typed_values.h"

#include <cstdio>
#include <vector>

#include "recover/field_keys.h"

namespace {

constexpr std::uint8_t kNumberBias = 0x80;
constexpr std::uint8_t kIntegerDigitsCap = 99;  // the key stops counting here
constexpr std::size_t kStoredDigitsCap = 100;   // and storing digits here
constexpr std::uint8_t kInvalidHour = 24;

std::uint8_t Nibble(std::string_view bytes, std::size_t i) {  // i from 0: high half of byte 0 first
  const auto b = static_cast<std::uint8_t>(bytes[i / 2]);
  return i % 2 == 0 ? b >> 4 : b & 0x0F;
}

}  // namespace

// The first byte is 80 hex plus the count of integer digits, then come half bytes of digit + 1. So
// 82 23 60 reads as count 2 and digits 1, 2, 5: "12.5". A negative number has every byte
// complemented: 7D DC 9F is "-12.5".
bool NumberFromKey(std::string_view key, std::string& number) {
  if (key.empty()) return false;
  std::string bytes(key);
  const bool negative = static_cast<std::uint8_t>(bytes[0]) < kNumberBias;
  if (negative)
    for (char& c : bytes) c = static_cast<char>(0xFF - static_cast<std::uint8_t>(c));
  const std::uint8_t q = static_cast<std::uint8_t>(bytes[0]) - kNumberBias;
  // At the cap the count no longer tells the true length, so the number cannot be restored.
  if (q >= kIntegerDigitsCap) return false;
  const std::string_view nibbles = std::string_view(bytes).substr(1);
  std::string digits;
  for (std::size_t i = 0; i < nibbles.size() * 2; ++i) {
    const std::uint8_t n = Nibble(nibbles, i);
    if (n == 0) break;  // the terminator of a negative number, or the filler
    if (n > 10) return false;
    digits.push_back(static_cast<char>('0' + n - 1));
  }
  // A full store of 100 digits looks the same whether or not more followed, so it is refused as
  // well.
  if (digits.size() >= kStoredDigitsCap) return false;
  std::string integer, fraction;
  // Integer zeros missing at the end are put back: digit 5 with count 3 is "500". With count 0 the
  // same digit is all fraction and becomes "0.5".
  if (digits.size() <= q) {
    integer = digits + std::string(q - digits.size(), '0');
  } else {
    integer = digits.substr(0, q);
    fraction = digits.substr(q);
  }
  if (integer.empty()) integer = "0";
  number.clear();
  // Keeps a negative key without digits and with count 0 from reading "-0".
  if (negative && (integer != "0" || !fraction.empty())) number.push_back('-');
  number += integer;
  if (!fraction.empty()) number += "." + fraction;
  return true;
}

bool DateFromKey(std::string_view key, std::string& iso) {
  if (key.size() != 3) return false;
  const auto b1 = static_cast<std::uint8_t>(key[0]), b2 = static_cast<std::uint8_t>(key[1]),
             b3 = static_cast<std::uint8_t>(key[2]);
  // Packed as century, 7 bits of year, 4 of month and 5 of day, the month straddling two bytes: 13
  // BF 99 hex is 19 and 95, 8 + 4, 25, so 1995-12-25.
  const unsigned year = b1 * 100u + (b2 >> 1);
  const unsigned month = (b2 & 1u) * 8u + (b3 >> 5);
  const unsigned day = b3 & 31u;
  if (year == 0 || month < 1 || month > 12 || day == 0) return false;  // the invalid date is 00 00 00
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", year, month, day);
  iso = buf;
  return true;
}

bool TimeFromKey(std::string_view key, std::string& hhmm) {
  if (key.size() != 3) return false;
  const auto b1 = static_cast<std::uint8_t>(key[0]), b2 = static_cast<std::uint8_t>(key[1]),
             b3 = static_cast<std::uint8_t>(key[2]);
  // Packed as 5 bits of hour, 6 of minute and 6 of second: 74 6A 80 hex gives 14, 4 * 8 + 3 and 10
  // * 2 + 1, so 14:35:21. The low 7 bits are ignored.
  const unsigned hour = b1 >> 3;
  const unsigned minute = (b1 & 7u) * 8u + (b2 >> 5);
  const unsigned second = (b2 & 31u) * 2u + (b3 >> 7);
  // The bit fields can hold 31, 63 and 63, so each needs its own limit.
  if (hour >= kInvalidHour || minute > 59 || second > 59) return false;
  char buf[16];
  if (second == 0) std::snprintf(buf, sizeof buf, "%02u:%02u", hour, minute);
  else std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", hour, minute, second);
  hhmm = buf;
  return true;
}

bool TypeFieldValue(std::uint8_t fieldType, std::string_view cp437, TypedValue& out) {
  out = TypedValue{};
  const KeyKind kind = KeyKindOf(fieldType);
  if (kind == KeyKind::Text) return false;
  const std::vector<std::string> keys = ValueKeys(fieldType, cp437);
  // No key means nothing was recognised, and several mean one value could not stand for the whole
  // text.
  if (keys.size() != 1) return false;
  switch (kind) {
    case KeyKind::Number:
      if (!NumberFromKey(keys[0], out.text)) return false;
      out.kind = ValueKind::kNumber;
      return true;
    case KeyKind::Date:
      if (!DateFromKey(keys[0], out.text)) return false;
      out.kind = ValueKind::kDate;
      return true;
    case KeyKind::Time:
      if (!TimeFromKey(keys[0], out.text)) return false;
      out.kind = ValueKind::kTime;
      return true;
    case KeyKind::Text:
      break;
  }
  return false;
}
