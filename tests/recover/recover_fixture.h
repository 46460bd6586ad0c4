// Shared set-up of the Recover tests: a fresh temporary directory as the
// current directory, reset error and engine state, and the core on its own
// (no reporter: a report abandons at once; no storage hooks); a builder of
// sample databases of objects; a walker that lists every entry of a file;
// and a leaf walk of its own (on the entry decoder) that says which entries
// the intact leaves of a damaged file hold.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/engine_fixture.h"
#include "common/testdata.h"
#include "platform/dos_drives.h"
#include "recover/indexing.h"
#include "recover/recover.h"
#include "recover/repair.h"
#include "base/errors.h"
#include "storage/block_file.h"
#include "storage/entry_decoder.h"
#include "storage/object_ids.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"
#include "storage/storage_hooks.h"

namespace recover_test {

inline std::string P(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string Hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Every entry of a file: path (components in hex joined by "/") -> value in
// hex, or "{}" for a group.
using EntryMap = std::map<std::string, std::string>;
inline constexpr const char* kGroupMark = "{}";

inline void WalkGroup(int fp, const std::string& prefix, EntryMap& out) {
  LString key = MakeLString(64);
  LString value = MakeLString(255);
  while (HbamNext(fp, key, 64, value, 255)) {
    std::string path = prefix + (prefix.empty() ? "" : "/") + Hex(key.view().substr(1));
    if (value.empty() && CurrentEntryState(fp) == kEntryGroupOpen) {
      out[path] = kGroupMark;
      int inner = OpenInner(fp);
      WalkGroup(inner, path, out);
      CloseFilePointer(inner);
    } else {
      out[path] = Hex(value.view());
    }
  }
}

// The path of a member as WalkGroup writes it, from one-byte-or-more keys.
inline std::string PathOf(std::initializer_list<std::string> keys) {
  std::string p;
  for (const auto& k : keys) p += (p.empty() ? "" : "/") + Hex(k);
  return p;
}

class RecoverTest : public qbx_test::ScratchEngineTest {
 protected:
  RecoverTest() : ScratchEngineTest("qbxrecover") {}

  void SetUp() override {
    ScratchEngineTest::SetUp();
    SetReporter(Reporter{});
    SetStorageHooks(StorageHooks{});
    ResetFilePointerIds();
    ResetRecover();
    ResetRepair();
  }

  void CopyTestData(const std::string& from, const std::string& to) const {
    qbx_test::CopyTestData(from, dir_ / to);
  }

  static BlockData& BlockAt(std::string& bytes, std::uint32_t n) {
    return *reinterpret_cast<BlockData*>(bytes.data() + (n - 1) * kBlockSize);
  }

  // A leaf block with the given entry bytes from position 1.
  static BlockData Leaf(const std::string& entries, std::uint16_t first = 1) {
    BlockData d{};
    SetBlockLevel(d, 0);
    SetBlockFirst(d, first);
    SetBlockLast(d, static_cast<std::uint16_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) d[EntryOffset(static_cast<std::uint16_t>(i + 1))] = entries[i];
    return d;
  }

  static std::string Bytes(const std::vector<BlockData>& blocks) {
    std::string s;
    for (const BlockData& b : blocks) s.append(reinterpret_cast<const char*>(b.data()), b.size());
    return s;
  }

  EntryMap Walk(const std::string& name) {
    EntryMap out;
    EXPECT_TRUE(DbOpen(2, name)) << name;
    if (Slot(2).kind != kSlotOwner) return out;
    WalkGroup(2, "", out);
    ReleaseFilePointer(2);
    return out;
  }

  // Recover `damaged` into `out` without the screen prompts.
  RecoverReport RunRecover(const std::string& damaged, const std::string& out,
                           const RecoverCallbacks& callbacks = {}) {
    BlockFile file;
    EXPECT_TRUE(OpenBlockFile(file, damaged)) << damaged;
    RecoverOutput output;
    EXPECT_TRUE(CreateRecoverOutput(out, output)) << out;
    RecoverReport report = RecoverFile(file, output, callbacks);
    CloseBlockFile(file);
    return report;
  }

  // --- A sample database of objects -------------------------------------------

  // Five fields (text, number, date, time, text with options), a layout whose
  // elements name them (one also a link), a link, and `records` records, some
  // with repeated values; indexed, flushed and closed.
  void BuildSample(const std::string& name, int records, unsigned seed = 1) {
    ASSERT_TRUE(DbCreateNew(1, name));
    const std::uint8_t types[] = {1, 2, 3, 9, 6};
    int fieldOwner = OpenGroup(1, P({1, 3, 0}));
    for (int f = 1; f <= 5; ++f) {
      LString id = MakeLString(kMaxIdLength);
      NewId(fieldOwner, kMaxIdLength, id);
      std::string def = P({1, 5}) + id.text;
      HbamPut(fieldOwner, def + P({1, 1}), "Field " + std::to_string(f));
      HbamPut(fieldOwner, def + P({1, 2}), std::string(1, static_cast<char>(types[f - 1])));
      if (types[f - 1] == 6 || types[f - 1] == 9) HbamPutKey(fieldOwner, def + P({1, 6}));
    }
    CloseFilePointer(fieldOwner);

    int layoutOwner = OpenGroup(1, P({1, 4, 0}));
    LString layoutId = MakeLString(kMaxIdLength);
    NewId(layoutOwner, kMaxIdLength, layoutId);
    const std::string elements = P({1, 5}) + layoutId.text + P({1, 5});
    for (int f = 1; f <= 5; ++f) {
      std::string v(12, '\0');
      v[2] = static_cast<char>(f == 3 ? 3 : 1);  // element kind
      v[10] = 1;                                  // field id length
      v[11] = static_cast<char>(f);
      if (f == 2) v += P({0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 1});  // also link 01
      HbamPut(layoutOwner, elements + P({2, 0, f}), v);
    }
    CloseFilePointer(layoutOwner);

    int links = CreateGroupAndOpen(1, P({1, 0x0A, 0}));
    HbamPut(links, P({1, 0}), P({1, 1}));
    for (int g : {1, 3, 0x0C}) HbamPutKey(links, P({1, g, 0}));
    std::string link(36, '\0');
    link[0] = 4;
    link.replace(1, 4, "Main");
    link[21] = 2;
    HbamPut(links, P({1, 5, 1, 1}), link);
    CloseFilePointer(links);

    static const char* kWords[] = {"harbor", "ocean", "amber", "summit", "caf\x82", "se\xA4or", "river",
                                   "meadow", "kettle", "tulip", "\x81" "ber", "alder", "raven", "coral"};
    std::mt19937 rng(seed);
    auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
    for (int r = 0; r < records; ++r) {
      LString id = MakeLString(kMaxIdLength);
      NewId(1, kMaxIdLength, id);
      const std::string rec = P({1, 5}) + id.text;
      if (r % 7 == 3) {
        HbamPut(1, rec + P({1, 1, 2, 0, 1}), word() + " " + word());
        HbamPut(1, rec + P({1, 1, 2, 0, 2}), word());
      } else {
        HbamPut(1, rec + P({1, 1}), word() + " " + word());
      }
      HbamPut(1, rec + P({1, 2}), std::to_string(int(rng() % 200000) - 100000) + "." + std::to_string(rng() % 100));
      HbamPut(1, rec + P({1, 3}),
              std::to_string(1 + rng() % 12) + "/" + std::to_string(1 + rng() % 28) + "/" + std::to_string(1950 + rng() % 70));
      if (r % 3 != 0)
        HbamPut(1, rec + P({1, 4}), std::to_string(1 + rng() % 12) + ":" + std::to_string(10 + rng() % 50) + (rng() % 2 ? " am" : " pm"));
      HbamPut(1, rec + P({1, 5}), word() + " " + word() + " " + word());
    }
    IndexRecords(1);
    HbamFlush();
    ReleaseFilePointer(1);
    ResetFilePointerIds();
  }
};

// A leaf block written in a short notation, entries separated by blanks:
// "(k" a group opener with key k, ")" an end byte, "k=n" an entry with key k
// and n value bytes 'v', "k" an entry without a value, "|" the end of the
// context prefix. A key is hex bytes, or "ff*63" for 63 bytes FF, or ''
// for the empty key.
inline BlockData LeafOf(std::string_view text) {
  std::string bytes;
  std::uint16_t first = 1;
  auto key = [](std::string_view k) {
    std::string out;
    if (k == "''") return out;
    const std::size_t star = k.find('*');
    if (star != std::string_view::npos)
      return std::string(std::stoul(std::string(k.substr(star + 1))),
                         static_cast<char>(std::stoul(std::string(k.substr(0, star)), nullptr, 16)));
    for (std::size_t i = 0; i + 1 < k.size(); i += 2)
      out.push_back(static_cast<char>(std::stoul(std::string(k.substr(i, 2)), nullptr, 16)));
    return out;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t j = std::min(text.find(' ', i), text.size());
    const std::string_view token = text.substr(i, j - i);
    i = j + 1;
    if (token.empty()) continue;
    if (token == "|") {
      first = static_cast<std::uint16_t>(bytes.size() + 1);
    } else if (token == ")") {
      bytes.push_back(static_cast<char>(kEndOfGroup));
    } else if (token[0] == '(') {
      const std::string k = key(token.substr(1));
      bytes.push_back(static_cast<char>(kTypeGroup + k.size()));
      bytes += k;
    } else if (const std::size_t eq = token.find('='); eq != std::string_view::npos) {
      const std::string k = key(token.substr(0, eq));
      const std::size_t n = std::stoul(std::string(token.substr(eq + 1)));
      // As the engine writes it: a one-byte key up to 3F with a value in the type byte.
      if (k.size() == 1 && static_cast<std::uint8_t>(k[0]) <= kLengthMask && n > 0) {
        bytes.push_back(static_cast<char>(kTypeShortKey + k[0]));
      } else {
        bytes.push_back(static_cast<char>(k.size()));
        bytes += k;
      }
      bytes.push_back(static_cast<char>(n));
      bytes.append(n, 'v');
    } else {
      const std::string k = key(token);
      bytes.push_back(static_cast<char>(kTypeNoValue + k.size()));
      bytes += k;
    }
  }
  BlockData d{};
  SetBlockFirst(d, first);
  SetBlockLast(d, static_cast<std::uint16_t>(bytes.size()));
  std::copy(bytes.begin(), bytes.end(), d.begin() + EntryOffset(1));
  return d;
}

// The plain entries that the intact leaves of a file hold, the copy in the
// lower-numbered block first, as a replay from position 1 of each leaf sees
// them. Blocks in `broken` are left out. A leaf stops at an entry that runs
// past its end or at a closer below the top.
inline EntryMap IntactLeafEntries(const std::string& bytes, const std::set<std::uint32_t>& broken) {
  EntryMap out;
  const std::uint32_t blocks = static_cast<std::uint32_t>(bytes.size() / kBlockSize);
  for (std::uint32_t n = 1; n <= blocks; ++n) {
    if (broken.count(n)) continue;
    const BlockData& d = *reinterpret_cast<const BlockData*>(bytes.data() + (n - 1) * kBlockSize);
    const std::uint16_t last = BlockLast(d);
    if (BlockLevel(d) != 0 || last > kEntrySpace) continue;
    std::vector<std::string> groups;
    std::uint16_t pos = 1;
    while (pos <= last) {
      const DecodedEntry e = DecodeEntry(d, pos, last, BlockKind::kLeaf);
      if (e.fit == EntryFit::kPastEnd) break;
      pos = e.next;
      if (e.state == kEntryGroupEnd) {
        if (groups.empty()) break;
        groups.pop_back();
        continue;
      }
      const std::string key(EntryKey(d, e));
      if (e.state == kEntryGroupOpen) {
        groups.push_back(key);
        continue;
      }
      if (key.empty()) continue;
      std::string path;
      for (const auto& g : groups) path += Hex(g) + "/";
      path += Hex(key);
      out.emplace(path, Hex(EntryValue(d, e)));
    }
  }
  return out;
}

}  // namespace recover_test
