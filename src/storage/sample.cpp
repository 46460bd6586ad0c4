/*
 * Builds a new database through file pointer 1 in a fixed order: fields, links, layouts, then
 * records. Ids made in earlier steps are used by later ones: layouts store field and link ids, and
 * records use field ids as keys, so the steps cannot be reordered freely. One generator supplies
 * the varying record data, and a draw added or removed shifts those after it. The helpers build
 * byte strings and leave the file alone.
 */
#include "storage/sample.h"

#include <array>
#include <string>

#include "base/lstring.h"
#include "storage/object_ids.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"

namespace {

constexpr int kDb = 1;
constexpr std::size_t kIdMax = 5;
constexpr std::size_t kElementLength = 12;
constexpr std::size_t kLinkElementLength = 23;
constexpr std::size_t kLinkLength = 36;
constexpr std::size_t kLinkNameSlot = 20;

std::string B(std::initializer_list<std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
std::string Key(std::string_view key) { return std::string(1, static_cast<char>(key.size())).append(key); }

// A small fixed generator, so the same arguments give the same file.
struct Lcg {
  std::uint32_t state = 20240601u;
  // REQUIRES n > 0; the result lies in 0..n-1. The state wraps modulo 2^32, and the shift drops
  // its low bits, which repeat with short periods.
  std::uint32_t Next(std::uint32_t n) {
    state = state * 1664525u + 1013904223u;
    return (state >> 8) % n;
  }
};

const std::array<std::string_view, 16> kWords = {"harbor", "ocean",  "amber", "summit", "meadow", "river",
                                                 "raven",  "jasper", "cedar", "willow", "stone",  "maple",
                                                 "falcon", "island", "ember", "quartz"};
// Code page 437: 0x82 is e acute, 0x81 u diaeresis, 0x8A e grave.
const std::array<std::string_view, 8> kCities = {"Z\x81rich", "Montr\x82" "al", "Lyon", "Bergen",
                                                 "Cr\x8A" "te",  "Graz",          "Porto", "Austin"};

struct Field {
  std::string_view name;
  std::uint8_t type;
  bool emptySix;  // types that carry an empty [06]
};
const std::array<Field, 6> kFields = {{{"Name", 1, false},
                                       {"Amount", 2, false},
                                       {"Date", 3, false},
                                       {"Time", 9, true},
                                       {"City", 1, false},
                                       {"Notes", 6, true}}};

// fieldId is a key with its length byte. For 01 05 the result is 11 fixed bytes, the last holding
// 1, then 05: 12 in all.
std::string Element(std::uint8_t kind, const std::string& fieldId) {
  std::string v(kElementLength - 1, '\0');
  v[2] = static_cast<char>(kind);
  v[10] = static_cast<char>(fieldId.size() - 1);  // number bytes of the id
  v.append(fieldId.substr(1));
  return v;
}

std::string LinkElement(std::uint8_t kind, const std::string& fieldId, const std::string& linkId) {
  std::string v = Element(kind, fieldId);
  const std::size_t m = linkId.size() - 1;  // number bytes of the link id
  // The padding shrinks as the link id grows, so the total stays 23: with m = 1, 20 bytes, then 2,
  // 1 and the id byte.
  v.resize(kLinkElementLength - m - 2, '\0');
  v.push_back(static_cast<char>(m + 1));  // byte 21: the link id read as a key
  v.push_back(static_cast<char>(m));      // byte 22: its length
  v.append(linkId.substr(1));
  return v;
}

// REQUIRES at most 20 name bytes, since the resize would cut a longer name but not its length
// byte. "Main" gives 4, the name, 16 zeros, then the count at index 21.
std::string LinkValue(std::string_view name, std::uint8_t count) {
  std::string v(1, static_cast<char>(name.size()));
  v.append(name);
  v.resize(1 + kLinkNameSlot, '\0');
  v.push_back(static_cast<char>(count));
  v.resize(kLinkLength, '\0');
  return v;
}

std::string Amount(Lcg& r) {
  return "$" + std::to_string(r.Next(99999)) + "." + std::to_string(10 + r.Next(90));
}
std::string Date(Lcg& r) {
  // Days stop at 28 so that every month has them.
  return std::to_string(1 + r.Next(12)) + "/" + std::to_string(1 + r.Next(28)) + "/" + std::to_string(1950 + r.Next(60));
}
std::string Time(Lcg& r) {
  std::string m = std::to_string(r.Next(60));
  if (m.size() == 1) m = "0" + m;
  return std::to_string(1 + r.Next(12)) + ":" + m + (r.Next(2) ? " am" : " pm");
}
std::string Words(Lcg& r, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s.push_back(' ');
    s.append(kWords[r.Next(kWords.size())]);
  }
  return s;
}

}  // namespace

bool MakeSampleDatabase(std::string_view name, std::uint32_t records) {
  if (!DbCreateNew(kDb, name)) return false;
  Lcg r;
  LString id = MakeLString(kMaxIdLength);

  // Fields.
  std::array<std::string, kFields.size()> fieldIds;
  const int fields = OpenGroup(kDb, B({1, 3, 0}));
  const int fieldList = OpenGroup(fields, B({1, 5, 0}));
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    NewId(fields, kIdMax, id);
    // Each NewId overwrites id, so the value is copied for later. It already begins with its
    // length byte and joins a path as it stands.
    fieldIds[i] = id.text;
    HbamPut(fieldList, id.text + Key("\x01"), kFields[i].name);
    HbamPut(fieldList, id.text + Key("\x02"), std::string(1, static_cast<char>(kFields[i].type)));
    if (kFields[i].emptySix) HbamPutKey(fieldList, id.text + Key("\x06"));
  }
  CloseFilePointer(fieldList);
  CloseFilePointer(fields);

  // Links.
  const int links = CreateGroupAndOpen(kDb, B({1, 0x0A, 0}));
  for (std::uint8_t g : {0x01, 0x03, 0x05, 0x0C}) HbamPutKey(links, B({1, g, 0}));
  NewId(links, kIdMax, id);
  const std::string linkId = id.text;
  HbamPut(links, B({1, 5}) + linkId, LinkValue("Main", 2));
  CloseFilePointer(links);

  // Layouts: the first (made with the skeleton) and a second.
  const int layouts = OpenGroup(kDb, B({1, 4, 0}));
  const std::string first = B({1, 1});
  for (std::uint8_t i = 0; i < 3; ++i)
    HbamPut(layouts, B({1, 5}) + first + B({1, 5, 2, 0, static_cast<std::uint8_t>(i + 1)}), Element(1, fieldIds[i]));
  NewId(layouts, kIdMax, id);
  for (std::uint8_t i = 0; i < kFields.size(); ++i) {
    // Four components: 05, the layout id, 05 and a two-byte number, so i = 0 is element 00 01.
    const std::string path = B({1, 5}) + id.text + B({1, 5, 2, 0, static_cast<std::uint8_t>(i + 1)});
    HbamPut(layouts, path, i == 4 ? LinkElement(1, fieldIds[i], linkId) : Element(i == 2 ? 3 : 1, fieldIds[i]));
  }
  CloseFilePointer(layouts);

  // Records.
  std::string lastName;
  for (std::uint32_t n = 0; n < records; ++n) {
    NewId(kDb, kIdMax, id);
    // rec stands on the record's own group, so the puts below need only the field id as path.
    const int rec = CreateGroupAndOpen(kDb, B({1, 5}) + id.text + std::string(1, '\0'));
    // Some names repeat the one before, as real files do.
    const std::string name = (n > 0 && r.Next(5) == 0) ? lastName : Words(r, 1 + static_cast<int>(r.Next(3)));
    lastName = name;
    HbamPut(rec, fieldIds[0], name);
    HbamPut(rec, fieldIds[1], Amount(r));
    if (r.Next(4) != 0) HbamPut(rec, fieldIds[2], Date(r));
    HbamPut(rec, fieldIds[3], Time(r));
    HbamPut(rec, fieldIds[4], std::string(kCities[r.Next(kCities.size())]));
    // About one record in six gets the group, five in twelve plain text and five in twelve no
    // Notes entry.
    if (r.Next(6) == 0) {
      // A field of repeated values: a group with two-byte keys.
      HbamPutKey(rec, fieldIds[5] + std::string(1, '\0'));
      const std::uint8_t count = static_cast<std::uint8_t>(2 + r.Next(3));
      for (std::uint8_t k = 1; k <= count; ++k) HbamPut(rec, fieldIds[5] + B({2, 0, k}), Words(r, 2));
    } else if (r.Next(2) == 0) {
      HbamPut(rec, fieldIds[5], Words(r, 3 + static_cast<int>(r.Next(4))));
    }
    // File pointer numbers end at 100, so a record that kept its number would exhaust them on
    // larger files.
    CloseFilePointer(rec);
  }
  ReleaseFilePointer(kDb);
  return true;
}
