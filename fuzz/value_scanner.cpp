// Fuzz target: the value scanner that cuts field values into index keys.
// The first byte is the field type, the rest the value stream. Oracles:
// every key fits the key buffer and is not empty, each key consumes at least
// one character (so a scan ends within the stream's length), a text key is
// at most a word long, and ValueKeys yields the same keys as the loop.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "recover/field_keys.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t fieldType = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  ValueScanner s;
  BeginValue(s, fieldType, stream);
  std::vector<std::string> keys;
  // How far the scan has gone: the characters read, and one more once the
  // end has been read. Every key must move it on.
  const auto consumed = [&] { return s.position + (s.currentChar == 0 ? 1 : 0); };
  std::size_t lastConsumed = consumed();
  while (NextValueKey(s)) {
    FUZZ_CHECK(s.keyLength > 0 && s.keyLength <= kMaxKeyBuffer, "a key of " + std::to_string(s.keyLength) + " bytes");
    FUZZ_CHECK(consumed() > lastConsumed, "a key that consumed no character");
    FUZZ_CHECK(s.position <= stream.size(), "the scanner ran past the stream");
    if (KeyKindOf(fieldType) == KeyKind::Text)
      FUZZ_CHECK(s.keyLength <= kMaxWordLength, "a text key longer than a word");
    lastConsumed = consumed();
    keys.emplace_back(KeyBytes(s));
  }
  FUZZ_CHECK(s.keyLength == 0, "no key left, but the key is not empty");
  FUZZ_CHECK(ValueKeys(fieldType, stream) == keys, "ValueKeys differs from the loop over NextValueKey");
  return 0;
}
