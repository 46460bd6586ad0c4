// The randomized test of the engine against an in-memory model: long seeded
// sequences of put, delete (entries and whole groups), get, next and prev
// over nested groups; after each batch the file is flushed, reopened,
// checked (every entry also searched from the root) and dumped, and the dump
// must equal the model. Between batches a test may do more to the file
// (pack its leaves, compress it), after which it is checked again.
//
// Keys are random, or (by a share of the draws) the keys that meet the
// separators of the index: 00, the smallest key, which is also the last
// component of the separator of a leaf that begins with a group's opener;
// FF FF, keys above it, and 63 x FF, the greatest key, which meet the
// separator of a leaf that begins with a group's end byte.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "base/errors.h"
#include "storage/dump.h"
#include "storage/entry_cursor.h"
#include "storage/pointer_ops.h"
#include "storage/btree.h"
#include "storage/verify.h"

namespace model_test {

struct KeyLess {
  bool operator()(const std::string& a, const std::string& b) const { return CompareKeys(a, b) < 0; }
};

struct Node {
  bool group = false;
  std::string value;
  std::map<std::string, Node, KeyLess> members;
};

inline void ModelDump(const Node& group, std::vector<std::string>& path, std::string& out) {
  for (const auto& [key, node] : group.members) {
    out += "{\"path\":[";
    for (const std::string& k : path) out += "\"" + HexBytes(k) + "\",";
    out += "\"" + HexBytes(key) + "\"],\"kind\":\"";
    if (node.group) {
      out += "group\"}\n";
      path.push_back(key);
      ModelDump(node, path, out);
      path.pop_back();
    } else {
      out += "entry\",\"value\":\"" + HexBytes(node.value) + "\"}\n";
    }
  }
}

inline std::string Component(const std::string& key) { return std::string(1, static_cast<char>(key.size())) + key; }

inline std::string PathOf(const std::vector<std::string>& keys) {
  std::string p;
  for (const std::string& k : keys) p += Component(k);
  return p;
}

struct Params {
  std::uint32_t seed;
  int batches;
  int opsPerBatch;
  std::size_t cacheBuffers;
  int longKeyPercent;
  int bigValuePercent;
  // Shares of the operations, in percent: entry puts, group puts, deletes,
  // gets; walks take the rest.
  int puts, groupPuts, deletes, gets;
  int replaceGroupPercent;  // chance that a group put or delete hits a big existing group
  int existingPercent;      // chance that an operation names an existing member
  int separatorKeyPercent = 0;  // chance that a new key is one that meets separators
};

class ModelTest : public EngineTest {
 protected:
  void Run(const Params& prm) {
    HbamInit(prm.cacheBuffers);
    ResetHbsubs();
    ASSERT_TRUE(DbCreate(1, "m.db"));
    rng_.seed(prm.seed);
    prm_ = prm;
    model_ = Node{true, "", {}};
    model_.members[""] = Node{false, std::string(kSignature), {}};
    try {
      for (int b = 0; b < prm.batches; ++b) {
        for (int i = 0; i < prm.opsPerBatch; ++i) {
          Step();
          if (HasFatalFailure() || ::testing::Test::HasFailure()) return;
        }
        CheckFile(b);
        if (::testing::Test::HasFailure()) return;
        if (BetweenBatches(b)) CheckFile(b);
        if (::testing::Test::HasFailure()) return;
      }
    } catch (const ProgramEnd&) {
      FAIL() << "a report ended the run: " << LastFailure().text;
    }
  }

  // Called after batch b was checked, with file pointer 1 open on the file;
  // true when it changed the file (which is then checked again).
  virtual bool BetweenBatches(int /*batch*/) { return false; }

  std::size_t Pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return int(Pick(100)) < percent; }

  // 00 (a third of the draws), FF FF, FF FF and 1 to 61 more bytes, or 63 x FF.
  std::string SeparatorKey() {
    switch (Pick(6)) {
      case 0:
      case 1:
        return std::string(1, '\0');
      case 2:
        return "\xFF\xFF";
      case 3:
      case 4: {
        std::string k = "\xFF\xFF";
        const std::size_t tail = Chance(20) ? 1 + Pick(61) : 1 + Pick(3);
        for (std::size_t i = 0; i < tail; ++i) k.push_back(static_cast<char>(Pick(256)));
        return k;
      }
      default:
        return std::string(kMaxKeyLength, '\xFF');
    }
  }
  std::string RandomKey() {
    if (prm_.separatorKeyPercent > 0 && Chance(prm_.separatorKeyPercent)) return SeparatorKey();
    std::size_t len = Chance(prm_.longKeyPercent) ? 1 + Pick(63) : 1 + Pick(4);
    std::string k;
    for (std::size_t i = 0; i < len; ++i) {
      // First byte 01..DD: the key 00 and keys from FF FF come from SeparatorKey.
      std::uint8_t b = i == 0 ? static_cast<std::uint8_t>(1 + Pick(12) * 20) : static_cast<std::uint8_t>(Pick(256));
      k.push_back(static_cast<char>(b));
    }
    return k;
  }
  std::string RandomValue() {
    std::size_t len = Chance(prm_.bigValuePercent) ? Pick(256) : Pick(24);
    std::string v;
    for (std::size_t i = 0; i < len; ++i) v.push_back(static_cast<char>(Pick(256)));
    return v;
  }

  // A random existing group (path keys), preferring to go deeper.
  std::vector<std::string> RandomGroup(std::size_t maxPathBytes) {
    std::vector<std::string> keys;
    Node* g = &model_;
    while (Chance(70)) {
      std::vector<const std::string*> groups;
      for (auto& [k, n] : g->members)
        if (n.group && PathOf(keys).size() + 1 + k.size() + 70 <= maxPathBytes) groups.push_back(&k);
      if (groups.empty()) break;
      const std::string& k = *groups[Pick(groups.size())];
      keys.push_back(k);
      g = &g->members[k];
    }
    return keys;
  }
  static std::size_t Size(const Node& g) {
    std::size_t n = g.members.size();
    for (auto& [k, c] : g.members) n += Size(c);
    return n;
  }
  Node& At(const std::vector<std::string>& keys) {
    Node* g = &model_;
    for (const std::string& k : keys) g = &g->members[k];
    return *g;
  }
  // An existing member key of the group, or a fresh one.
  std::string MemberOrNew(Node& g) {
    if (!g.members.empty() && Chance(prm_.existingPercent)) {
      auto it = g.members.begin();
      std::advance(it, Pick(g.members.size()));
      if (!it->first.empty()) return it->first;
    }
    return RandomKey();
  }

  // The operations work on fp 1 with the full path, or on a pool file
  // pointer opened on the group with the rest of the path.
  int OpenOn(const std::vector<std::string>& group, std::size_t& split) {
    split = 0;
    if (group.empty() || !Chance(30)) return 1;
    split = 1 + Pick(group.size());
    std::vector<std::string> head(group.begin(), group.begin() + split);
    return OpenGroup(1, PathOf(head) + std::string(1, '\0'));
  }
  std::string Rest(const std::vector<std::string>& keys, std::size_t split) {
    return PathOf(std::vector<std::string>(keys.begin() + split, keys.end()));
  }

  void Step() {
    int op = int(Pick(100));
    // Map the draw onto the fixed bands below: puts, group puts, deletes,
    // gets, forward walks, backward walks.
    const int bands[] = {prm_.puts, prm_.groupPuts, prm_.deletes, prm_.gets};
    const int base[] = {0, 45, 55, 70, 88};
    int acc = 0, mapped = -1;
    for (int i = 0; i < 4 && mapped < 0; ++i) {
      if (op < acc + bands[i]) mapped = base[i] + (op - acc) * (base[i + 1] - base[i]) / bands[i];
      acc += bands[i];
    }
    if (mapped < 0) mapped = 88 + (op - acc) * 12 / (100 - acc > 0 ? 100 - acc : 1);
    op = mapped;
    std::vector<std::string> group = RandomGroup(190);
    Node& g = At(group);
    if (op < 45) {  // put an entry, sometimes under new groups
      std::vector<std::string> keys = group;
      std::vector<std::string> fresh;
      if (Chance(10)) fresh.push_back(RandomKey());
      std::string key = MemberOrNew(g);
      if (fresh.empty() && g.members.count(key) && Size(g.members[key]) > 20 && !Chance(prm_.replaceGroupPercent))
        key = RandomKey();
      if (!fresh.empty() && g.members.count(fresh[0]) && !g.members[fresh[0]].group) fresh.clear();
      for (auto& f : fresh) keys.push_back(f);
      keys.push_back(key);
      if (PathOf(keys).size() > 200) return;
      std::string value = RandomValue();
      std::size_t split;
      int fp = OpenOn(group, split);
      HbamPut(fp, Rest(keys, split), value);
      if (fp != 1) CloseFilePointer(fp);
      Node* n = &g;
      for (auto& f : fresh) {
        Node& c = n->members[f];
        c.group = true;
        n = &c;
      }
      n->members[key] = Node{false, value, {}};
    } else if (op < 55) {  // put a group (empty, replacing what was there)
      std::vector<std::string> keys = group;
      keys.push_back(MemberOrNew(g));
      if (g.members.count(keys.back()) && Size(g.members[keys.back()]) > 20 && !Chance(prm_.replaceGroupPercent)) return;
      if (PathOf(keys).size() > 200) return;
      std::size_t split;
      int fp = OpenOn(group, split);
      HbamPut(fp, Rest(keys, split) + std::string(1, '\0'), "");
      if (fp != 1) CloseFilePointer(fp);
      g.members[keys.back()] = Node{true, "", {}};
    } else if (op < 70) {  // delete an entry or a whole group
      if (g.members.empty()) return;
      std::string key = MemberOrNew(g);
      if (key.empty()) return;
      std::vector<std::string> keys = group;
      keys.push_back(key);
      auto it = g.members.find(key);
      if (it != g.members.end() && Size(it->second) > 20 && !Chance(prm_.replaceGroupPercent)) return;
      std::string path = PathOf(keys);
      if (it != g.members.end() && it->second.group && Chance(50)) path.push_back('\0');
      std::size_t split;
      int fp = OpenOn(group, split);
      HbamDelete(fp, path.substr(PathOf(std::vector<std::string>(group.begin(), group.begin() + split)).size()));
      if (fp != 1) CloseFilePointer(fp);
      if (it != g.members.end()) g.members.erase(it);
    } else if (op < 88) {  // get
      std::vector<std::string> keys = group;
      keys.push_back(MemberOrNew(g));
      LString v = MakeLString(255);
      bool found = HbamGet(1, PathOf(keys), 255, v);
      auto it = g.members.find(keys.back());
      ASSERT_EQ(found, it != g.members.end());
      if (found) {
        EXPECT_EQ(v.text, it->second.group ? "" : it->second.value);
        EXPECT_EQ(CurrentEntryState(1), it->second.group ? kEntryGroupOpen : kEntryPlain);
      }
    } else if (op < 94) {  // walk forwards, deleting some members behind the walk
      int t = group.empty() ? NewDuplicate(1) : OpenGroup(1, PathOf(group) + std::string(1, '\0'));
      LString key = MakeLString(64), v = MakeLString(255);
      std::vector<std::string> seen, deleted;
      const std::string zero(1, '\0');
      if (g.members.count(zero)) {
        // A rewind searches for the key 00 and must not find it: a group
        // that holds it is walked from that member instead.
        ASSERT_TRUE(HbamGet(t, Component(zero), 255, v));
        seen.push_back(zero);
      } else {
        HbamRewind(t);
      }
      const bool deleting = Chance(30);
      while (HbamNext(t, key, 64, v, 255)) {
        std::string k = key.text.substr(1);
        seen.push_back(k);
        if (deleting && !k.empty() && CurrentEntryState(t) == kEntryPlain && Chance(40)) {
          HbamDelete(t, key.text);
          deleted.push_back(k);
        }
      }
      CloseFilePointer(t);
      std::vector<std::string> want;  // a rewind stands after the signature's empty key
      for (auto& [k, n] : g.members)
        if (!k.empty()) want.push_back(k);
      ASSERT_EQ(seen, want);
      for (auto& k : deleted) g.members.erase(k);
    } else {  // walk backwards
      if (group.empty()) return;  // the top group starts with the signature's empty key
      int t = OpenGroup(1, PathOf(group) + std::string(1, '\0'));
      HbamSeekEnd(t);
      LString key = MakeLString(64), v = MakeLString(255);
      std::vector<std::string> seen;
      while (HbamPrev(t, key, 64, v, 255)) {
        seen.push_back(key.text.substr(1));
        auto it = g.members.find(seen.back());
        if (it != g.members.end() && !it->second.group) {
          EXPECT_EQ(v.text, it->second.value);
        }
      }
      CloseFilePointer(t);
      // The end stands before the key FF: keys from FF FF on lie after it.
      std::vector<std::string> want;
      for (auto it = g.members.rbegin(); it != g.members.rend(); ++it)
        if (CompareKeys(it->first, "\xFF") < 0) want.push_back(it->first);
      ASSERT_EQ(seen, want);
    }
  }

  void CheckFile(int batch) {
    ReleaseFilePointer(1);
    VerifyResult r = VerifyDatabase("m.db");
    for (const std::string& p : r.problems) ADD_FAILURE() << "batch " << batch << ": " << p;
    levels_ = std::max(levels_, r.blocksPerLevel.size() - 1);
    blocks_ = std::max(blocks_, r.highestBlock);
    ASSERT_TRUE(DbOpen(1, "m.db"));
    std::string out, want;
    DumpDatabase(FileOf(1), DumpFormat::kJsonl, out);
    std::vector<std::string> path;
    ModelDump(model_, path, want);
    ASSERT_TRUE(out == want) << "batch " << batch << ": the dump differs from the model";
  }

  // Where the keys met separators in the file as it is: leaves that begin
  // with the opener of a group holding the key 00 (their separator is the
  // path of that entry), and leaves that begin with the end byte of a group
  // holding keys above FF FF. REQUIRES file pointer 1 open on the file.
  struct Meetings {
    std::size_t openers = 0;
    std::size_t ends = 0;
  };
  Meetings CountMeetings() {
    Meetings m;
    BlockFile& file = FileOf(1);
    std::uint32_t hops = 0;
    for (std::uint16_t b = BlockNext(CacheGetBlock(file, kFirstLeafBlock).data); b != 0 && ++hops <= BlockCount(file);
         b = BlockNext(CacheGetBlock(file, b).data)) {
      const Opening opening = OpeningOf(CacheGetBlock(file, b).data);
      const KeyPath sep = SeparatorPath(file, b);
      std::vector<std::string> keys;
      for (std::size_t i = 0; i < sep.size(); i += 1 + static_cast<std::uint8_t>(sep.text[i]))
        keys.push_back(sep.text.substr(i + 1, static_cast<std::uint8_t>(sep.text[i])));
      if (opening == Opening::kOpener) {
        keys.pop_back();
        Node* g = &model_;
        for (const std::string& k : keys) g = &g->members[k];
        if (g->members.count(std::string(1, '\0'))) ++m.openers;
      } else if (opening == Opening::kEnd && keys.back() != "\xFF\xFF") {
        ++m.ends;
      }
    }
    return m;
  }

  std::mt19937 rng_;
  Params prm_{};
  Node model_;
  std::size_t levels_ = 0;   // the highest root level seen
  std::uint32_t blocks_ = 0;  // the most blocks seen
};

}  // namespace model_test
