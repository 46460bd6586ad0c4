// TYPED VALUES: a field value as the field indexes see it, in the forms
// today's tools read: numbers as decimal numbers, dates as ISO 8601
// (YYYY-MM-DD), times as HH:MM (HH:MM:SS when the seconds are not zero).
//
// The value is cut into keys by the same value scanner the field indexes
// use (recover/field_keys.h), and the one key it yields is read back into
// its value. A value is typed only when the scanner yields exactly one key
// that stands for a real value: no key (a number without digits), several
// keys (a range, trailing text), an invalid date or time, or a number the
// key cannot hold whole (more than 98 integer or 100 significant digits)
// stay text. Text fields are never typed. Pure functions: no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class ValueKind : std::uint8_t { kText, kNumber, kDate, kTime };

struct TypedValue {
  ValueKind kind = ValueKind::kText;
  std::string text;  // UTF-8 text, or the number / date / time as written out
};

// The key of a number, date or time field read back; false when it stands
// for no value (an invalid date or time, a key cut short).
bool NumberFromKey(std::string_view key, std::string& number);
bool DateFromKey(std::string_view key, std::string& iso);
bool TimeFromKey(std::string_view key, std::string& hhmm);

// The typed form of a code page 437 field value of the given field type.
// False (out.kind text) when the value stays text for the reasons above;
// `out.text` then holds nothing: the caller keeps the text itself.
bool TypeFieldValue(std::uint8_t fieldType, std::string_view cp437, TypedValue& out);
