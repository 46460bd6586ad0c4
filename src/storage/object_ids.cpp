/*
 * Counts length-prefixed identifiers upwards and lays down the groups of a new database. NextId
 * does the arithmetic on one identifier; NewId feeds it the counter kept as member 00 of a group
 * and stores the result back. DbCreateNew creates the file first, then draws the first layout's
 * identifier from the new group 04 and builds the other groups with one working file pointer.
 */
#include "storage/object_ids.h"

#include <array>
#include <string>

#include "base/errors.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"

namespace {

constexpr int kIdTooLong = 2350;
constexpr std::size_t kMinIdLength = 2;
constexpr std::size_t kCounterValueLength = 255;

// By total length L before an increment: the first number byte at which the
// identifier must grow, and the base taken off it for the byte inserted.
constexpr std::array<std::uint8_t, kMaxIdLength + 1> kGrowMark{0, 0, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE};
constexpr std::array<std::uint8_t, kMaxIdLength + 1> kGrowBase{0, 0, 0x00, 0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

std::string Path(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string kCounterPath = Path({1, 0});

}  // namespace

void NextId(std::size_t maxLength, LString& id, std::source_location where) {
  ErrorMark mark(where);
  std::string t = id.text;
  // Text shorter than two bytes counts as 0, so the first identifier is {1, 1}.
  if (t.size() < kMinIdLength) t = Path({1, 0});
  const std::size_t length = t.size();
  unsigned carry = 1;
  for (std::size_t i = length; i-- > 1 && carry;) {
    unsigned v = static_cast<std::uint8_t>(t[i]) + carry;
    t[i] = static_cast<char>(v & 0xFF);
    carry = v >> 8;
  }
  if (length <= kMaxIdLength && static_cast<std::uint8_t>(t[1]) == kGrowMark[length]) {
    // {1, 7F} has become {1, 80}, meets mark 80 and gets 80 - 00 inserted: {2, 80, 80}, which is
    // 128. In the same way {2, BF, FF} becomes {3, C0, 40, 00}.
    t.insert(t.begin() + 2, static_cast<char>(static_cast<std::uint8_t>(t[1]) - kGrowBase[length]));
    t[0] = static_cast<char>(t.size() - 1);
  }
  if (t.size() > maxLength) InternalError(kIdTooLong);
  StrAssign(id, t);
}

void NewId(int fp, std::size_t maxLength, LString& id, std::source_location where) {
  ErrorMark mark(where);
  LString value = MakeLString(kCounterValueLength);
  std::string t;
  if (HbamGet(fp, kCounterPath, kCounterValueLength, value) && !value.empty()) {
    t = value.text;
    // A bare byte 05 becomes {1, 5}. A bare 00 passes unprefixed, but NextId takes text that short
    // as 0 anyway.
    if (static_cast<std::uint8_t>(t[0]) != t.size() - 1) t.insert(t.begin(), static_cast<char>(t.size()));
  }
  StrAssign(id, t);
  NextId(maxLength, id);
  HbamPut(fp, kCounterPath, id.view());
}

bool DbCreateNew(int n, std::string_view name, std::source_location where) {
  ErrorMark mark(where);
  if (!DbCreate(n, name)) return false;
  const int t = CreateGroupAndOpen(n, Path({1, 4, 0}));
  LString id = MakeLString(kMaxIdLength);
  NewId(t, 5, id);
  // Group 05 of 04 holds the first layout, whose element list 05 is empty.
  HbamPutKey(t, Path({1, 5}) + id.text + Path({1, 5, 0}));
  // t is a shared pointer, so it can be aimed at another group without being closed first.
  HbamCreateGroup(n, Path({1, 2, 0}), t);
  HbamPut(t, Path({1, 1}), id.view());
  HbamPut(t, Path({1, 2}), id.view());
  HbamPut(t, Path({1, 6}), "0");
  HbamPut(t, Path({1, 9}), "X.0");
  HbamPut(t, Path({1, 5}), "X.0");
  HbamPutKey(n, Path({1, 1, 0}));
  HbamPutKey(n, Path({1, 5, 0}));
  HbamCreateGroup(n, Path({1, 3, 0}), t);
  HbamPutKey(t, Path({1, 5, 0}));
  HbamCreateGroup(n, Path({1, 6, 0}), t);
  HbamPutKey(t, Path({1, 5, 0}));
  CloseFilePointer(t);
  return true;
}
