// FIELDKEYS: the value scanner that cuts a field value into index keys.
//
// A field index maps the keys derived from a field's values to the records
// holding them. The database product reads these keys, so every byte is
// fixed: words for text fields (folded, at most 20 characters), a packed
// decimal form for numbers, 24-bit packed dates and times. The byte order of
// the keys is the order of the values.
//
// The scanner works on one stream of characters: a single field value, or the
// values of a repeated-value group joined with nothing between them (the
// caller joins them, skipping empty ones). A 0x00 byte inside the stream reads
// as a blank; the end of the stream reads as 0.
//
// BeginValue REQUIRES a stream that outlives the scan. NextValueKey returns
// true with the next key in `key`, false when no key is left; it always
// consumes at least one character when it returns true, so a loop over it
// ends. Nothing here touches a file, allocates, or reports an error.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kMaxKeyBuffer = 75;  // capacity of a scanned key
inline constexpr std::size_t kMaxWordLength = 20;
inline constexpr int kMaxNumberDigits = 100;

// Which kind of key a field type yields.
enum class KeyKind { Text, Number, Date, Time };
// 1, 6 text; 2, 4, 7 number; 3, 8 date; every other type time.
KeyKind KeyKindOf(std::uint8_t fieldType);

// The two 256-entry fold tables for code page 437 characters.
std::uint8_t UpperFold(std::uint8_t c);
std::uint8_t LowerFold(std::uint8_t c);

struct ValueScanner {
  std::string_view stream;     // the value being scanned
  std::size_t position = 0;    // index of the next character of stream
  std::uint8_t currentChar = 0;  // the character under the scanner; 0 = end
  std::uint8_t fieldType = 0;
  std::array<std::uint8_t, kMaxKeyBuffer> key{};  // the key just produced
  std::size_t keyLength = 0;
};

// Starts a scan of `stream` for a field of the given type and reads its
// first character.
void BeginValue(ValueScanner& s, std::uint8_t fieldType, std::string_view stream);
// The next key of the value into s.key; false (key empty) when none is left.
bool NextValueKey(ValueScanner& s);
std::string_view KeyBytes(const ValueScanner& s);

// Character access: NextChar moves to the next character; PeekChar returns
// the one NextChar would deliver, without moving.
void NextChar(ValueScanner& s);
std::uint8_t PeekChar(const ValueScanner& s);

// The key builders NextValueKey chooses from by field type, after its
// lead-in. Each leaves an empty key at the end of the value.
void TextKey(ValueScanner& s);
void NumberKey(ValueScanner& s);
void DateKey(ValueScanner& s);
void TimeKey(ValueScanner& s);

// Every key of one value, in order (a convenience over the loop above).
std::vector<std::string> ValueKeys(std::uint8_t fieldType, std::string_view stream);
