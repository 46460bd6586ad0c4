#include "storage/verify.h"

#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "base/errors.h"
#include "storage/block_file.h"
#include "storage/dump.h"
#include "storage/entry_cursor.h"
#include "storage/entry_decoder.h"
#include "storage/format.h"
#include "storage/btree.h"
#include "storage/block_cache.h"

namespace {

constexpr std::uint8_t kSignatureChecked = 4;  // "HBAM"
constexpr std::size_t kVersionIndex = 4;       // its fifth character
constexpr std::size_t kMaxListed = 200;        // problems listed before the rest are counted

std::string Hex(std::string_view bytes) { return HexBytes(bytes); }

// A key path shown as its components in hex, "/" between them.
std::string ShowPath(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    const auto n = static_cast<std::uint8_t>(path[i]);
    if (!out.empty()) out.push_back('/');
    if (n == 0) {
      out.append("(group)");
      break;
    }
    out.append("[" + Hex(path.substr(i + 1, n)) + "]");
    i += 1 + n;
  }
  return out.empty() ? "(top)" : out;
}

std::string Component(std::string_view key) { return std::string(1, static_cast<char>(key.size())).append(key); }

// The greatest key a member of a group at a path of `size` bytes can have.
std::string HighestKey(std::size_t size) {
  const std::size_t room = size + 2 <= kMaxValueLength ? kMaxValueLength - size - 1 : 0;
  return std::string(room < kMaxKeyLength ? room : kMaxKeyLength, '\xFF');
}

struct Separator {
  std::string path;
  std::uint16_t child;
  std::uint16_t block;
};


struct Checker {
  explicit Checker(VerifyResult& result) : r(result) {}
  VerifyResult& r;
  std::vector<BlockData> blocks;  // index 1..count
  std::uint32_t count = 0;
  std::vector<int> levelOf;       // -1 not in use
  std::vector<std::vector<std::uint16_t>> chains;  // by level
  struct Expected {
    std::string path;  // the block's separator path
    Opening opening;   // what the block begins with
  };
  std::vector<std::map<std::uint16_t, Expected>> blockSeparator;  // by level: block -> its separator
  std::vector<std::vector<Separator>> separators;  // by level: entries with a child
  std::vector<std::uint16_t> firstChild;           // by index level: child of the empty key
  std::size_t dropped = 0;
  std::string entryPath;  // scratch: the path of the entry being read

  void Problem(std::string text) {
    if (r.problems.size() < kMaxListed) r.problems.push_back(std::move(text));
    else ++dropped;
  }
  static std::string B(std::uint32_t n) { return "block " + std::to_string(n); }

  bool HeaderFits(std::uint32_t n) {
    const BlockData& d = blocks[n];
    if (BlockLast(d) > kEntrySpace) {
      Problem(B(n) + ": last position " + std::to_string(BlockLast(d)) + " is beyond 502");
      return false;
    }
    if (BlockFirst(d) < 1 || BlockFirst(d) > BlockLast(d) + 1) {
      Problem(B(n) + ": first position " + std::to_string(BlockFirst(d)) + " lies outside its entries (last position " +
              std::to_string(BlockLast(d)) + ")");
      return false;
    }
    return true;
  }

  bool CheckHeaderBlocks() {
    if (count < 2) {
      Problem("the file holds " + std::to_string(count) + " whole blocks; a database file has at least 2");
      return false;
    }
    bool ok = true;
    const BlockData& b1 = blocks[1];
    if (BlockLevel(b1) == 0) Problem("block 1: level is 0; the root must lie above the leaves"), ok = false;
    if (BlockFirst(b1) != 1) Problem("block 1: first position is " + std::to_string(BlockFirst(b1)) + ", not 1"), ok = false;
    if (BlockLast(b1) <= BlockFirst(b1) || BlockLast(b1) > kEntrySpace)
      Problem("block 1: last position " + std::to_string(BlockLast(b1)) + " is outside 2..502"), ok = false;
    const BlockData& b2 = blocks[2];
    if (BlockLevel(b2) != 0) Problem("block 2: level is " + std::to_string(BlockLevel(b2)) + ", not 0"), ok = false;
    if (BlockFirst(b2) != 1) Problem("block 2: first position is " + std::to_string(BlockFirst(b2)) + ", not 1"), ok = false;
    if (BlockLast(b2) <= BlockFirst(b2) || BlockLast(b2) > kEntrySpace)
      Problem("block 2: last position " + std::to_string(BlockLast(b2)) + " is outside 2..502"), ok = false;
    if (b2[kHeaderSize] != 0) Problem("block 2: the first entry is not the signature entry (type byte is not 0)"), ok = false;
    const std::uint8_t l = b2[kHeaderSize + 1];
    std::string value(reinterpret_cast<const char*>(b2.data() + kHeaderSize + 2), kSignatureChecked + 1);
    if (l <= kVersionIndex || value.compare(0, kSignatureChecked, kSignature.substr(0, kSignatureChecked)) != 0)
      Problem("block 2: the signature does not begin with HBAM"), ok = false;
    else if (value[kVersionIndex] != kSignature[kVersionIndex])
      Problem("block 2: the signature names another version of the format"), ok = false;
    return ok;
  }

  // Walks one level's chain from its first block.
  bool WalkChain(int level, std::uint16_t first) {
    std::vector<std::uint16_t>& chain = chains[level];
    std::uint16_t prev = 0;
    for (std::uint32_t n = first; n != 0;) {
      if (n > count) {
        Problem(B(prev) + ": next block " + std::to_string(n) + " lies beyond the end of the file");
        return false;
      }
      if (levelOf[n] >= 0) {
        Problem(B(n) + " is met twice: at level " + std::to_string(levelOf[n]) + " and again at level " +
                std::to_string(level) + " after " + B(prev));
        return false;
      }
      const BlockData& d = blocks[n];
      levelOf[n] = level;
      chain.push_back(static_cast<std::uint16_t>(n));
      if (BlockLevel(d) != level)
        Problem(B(n) + ": level word is " + std::to_string(BlockLevel(d)) + " but the block is in the chain of level " +
                std::to_string(level));
      if (n != kRootBlock && BlockPrevious(d) != prev)
        Problem(B(n) + ": previous link is " + std::to_string(BlockPrevious(d)) + " but the block before it is " +
                std::to_string(prev));
      if (!HeaderFits(n)) return false;
      prev = static_cast<std::uint16_t>(n);
      n = n == kRootBlock ? 0 : BlockNext(d);
    }
    return true;
  }

  // Decodes one level's stream across its chain.
  bool DecodeLevel(int level) {
    const std::vector<std::uint16_t>& chain = chains[level];
    std::vector<std::string> open;                 // keys of the open groups
    std::string openPath;                          // their components, one after another
    std::vector<std::optional<std::string>> last{std::nullopt};  // last key per depth
    bool ended = false;
    bool firstEntry = true;
    for (std::size_t i = 0; i < chain.size(); ++i) {
      const std::uint16_t n = chain[i];
      const BlockData& d = blocks[n];
      const std::uint16_t first = BlockFirst(d), lastPos = BlockLast(d);
      const BlockKind kind = level > 0 ? BlockKind::kIndex : BlockKind::kLeaf;  // by the chain, not the level word
      if (ended) {
        Problem(B(n) + " follows the end of the top group of level " + std::to_string(level));
        return false;
      }
      // The context prefix restates the groups open where the block begins.
      std::vector<std::string> prefix;
      std::uint16_t p = 1;
      while (p < first) {
        const DecodedEntry e = DecodeEntry(d, p, static_cast<std::uint16_t>(first - 1), kind);
        if (e.fit == EntryFit::kPastEnd || e.state != kEntryGroupOpen) {
          Problem(B(n) + ": the context prefix holds something other than group openers at position " +
                  std::to_string(p));
          return false;
        }
        prefix.emplace_back(EntryKey(d, e));
        p = e.next;
      }
      if (prefix != open) {
        std::string want, have;
        for (auto& k : open) want += Component(k);
        for (auto& k : prefix) have += Component(k);
        Problem(B(n) + ": the context prefix " + ShowPath(have) + " differs from the groups open where it begins, " +
                ShowPath(want));
      }
      if (first > lastPos) Problem(B(n) + " holds no entries of its own");
      if (i > 0 && first <= lastPos) {
        std::string sep;
        for (auto& k : open) sep += Component(k);
        const DecodedEntry e = DecodeEntry(d, first, lastPos, kind);
        if (e.fit != EntryFit::kPastEnd) {
          Opening opening = Opening::kPlain;
          if (e.state == kEntryGroupEnd) {
            // FF FF, or the group's greatest key once it holds a key above FF FF.
            opening = Opening::kEnd;
            const bool high = last.back() && CompareKeys(*last.back(), "\xFF\xFF") > 0;
            sep += Component(high ? HighestKey(sep.size()) : std::string("\xFF\xFF"));
          } else {
            sep += Component(EntryKey(d, e));
            if (e.state == kEntryGroupOpen) {
              opening = Opening::kOpener;
              sep += Component(std::string_view("\0", 1));
            }
          }
          blockSeparator[level][n] = {sep, opening};
        }
      }
      p = first;
      while (p <= lastPos) {
        if (ended) {
          Problem(B(n) + ": bytes follow the end byte of the top group at position " + std::to_string(p));
          return false;
        }
        const std::uint16_t start = p;
        // An index entry whose value is too short for a child is listed below.
        const DecodedEntry e = DecodeEntry(d, p, lastPos, kind);
        if (e.fit == EntryFit::kPastEnd) {
          Problem(B(n) + ": the entry at position " + std::to_string(p) + " runs past the block's last position");
          return false;
        }
        p = e.next;
        const std::string_view key = EntryKey(d, e);
        if (e.state == kEntryGroupEnd) {
          if (open.empty()) {
            ended = true;
            if (i + 1 != chain.size() || p != lastPos + 1)
              Problem(B(n) + ": the top group of level " + std::to_string(level) + " ends before the level's last byte");
          } else {
            openPath.resize(openPath.size() - 1 - open.back().size());
            open.pop_back();
            last.pop_back();
          }
          continue;
        }
        // Keys ascend within each group; the empty key only opens a level.
        if (key.empty() && !(firstEntry && e.state == kEntryPlain && e.hasValue)) {
          Problem(B(n) + ": an entry with the empty key at position " + std::to_string(start) +
                  " that is not the first entry of the level");
        }
        if (last.back() && CompareKeys(key, *last.back()) <= 0)
          Problem(B(n) + ": key [" + Hex(key) + "] at position " + std::to_string(start) +
                  " does not sort after the key before it, [" + Hex(*last.back()) + "]");
        last.back() = std::string(key);
        if (level == 0) {
          ++r.entries;  // searched for once the whole file has passed (CheckSearches)
        } else if (e.state == kEntryPlain) {
          std::string& path = entryPath;
          path.assign(openPath);
          if (!key.empty()) {
            path.push_back(static_cast<char>(key.size()));
            path.append(key);
          }
          if (!e.hasValue || e.valueLength < 2) {
            Problem(B(n) + ": index entry [" + Hex(key) + "] at position " + std::to_string(start) +
                    " carries no child block number");
          } else {
            const std::uint16_t child = e.child;
            if (firstEntry) firstChild[level] = child;
            else separators[level].push_back({path, child, n});
          }
        }
        if (firstEntry && !key.empty()) Problem(B(n) + ": the level's first entry does not have the empty key");
        firstEntry = false;
        if (e.state == kEntryGroupOpen) {
          open.emplace_back(key);
          last.emplace_back(std::nullopt);
          openPath.push_back(static_cast<char>(key.size()));
          openPath.append(key);
        }
      }
    }
    if (!ended) Problem("level " + std::to_string(level) + ": the top group has no end byte (nesting does not balance)");
    return true;
  }

  // Whether a separator at `path` fits a block of `level`. Above the leaves a
  // block that begins with an end byte may keep the separator FF FF that
  // older files have there even where its group holds keys above FF FF:
  // a search that follows it finds no child before that end byte and looks
  // back into the block before, where those keys are.
  static bool SeparatorFits(int level, const Expected& e, const std::string& path) {
    if (SeparatorPathFits(e.opening, e.path, path)) return true;
    if (level == 0 || e.opening != Opening::kEnd) return false;
    std::size_t lastStart = 0;
    for (std::size_t i = 0; i < e.path.size(); i += 1 + static_cast<std::uint8_t>(e.path[i])) lastStart = i;
    return path == e.path.substr(0, lastStart) + Component("\xFF\xFF");
  }

  void CheckSeparators(int level) {
    // Separators in level + 1 name the blocks of `level`.
    std::map<std::uint16_t, int> named;
    // Block -> the path of the separator serving it: its own, or the one it shares.
    std::vector<const std::string*> served(count + 1, nullptr);
    for (const Separator& s : separators[level + 1]) {
      if (s.child == 0 || s.child > count || levelOf[s.child] != level) {
        Problem("separator " + ShowPath(s.path) + " in " + B(s.block) + " names block " + std::to_string(s.child) +
                ", which is not a block of level " + std::to_string(level));
        continue;
      }
      if (s.child == chains[level].front()) {
        Problem("separator " + ShowPath(s.path) + " in " + B(s.block) + " names " + B(s.child) +
                ", the first block of level " + std::to_string(level));
        continue;
      }
      ++named[s.child];
      served[s.child] = &s.path;
      auto it = blockSeparator[level].find(s.child);
      if (it != blockSeparator[level].end() && !SeparatorFits(level, it->second, s.path))
        Problem("separator " + ShowPath(s.path) + " in " + B(s.block) + " names " + B(s.child) +
                ", whose first own entry is " + ShowPath(it->second.path));
    }
    for (std::size_t i = 1; i < chains[level].size(); ++i) {
      const std::uint16_t n = chains[level][i];
      const int times = named.count(n) ? named[n] : 0;
      // A block whose separator would be the entry serving the block before
      // it (an entry 63 x FF of a group, then the group's end byte; the end
      // byte of a group around that one) shares it.
      if (times == 0 && i >= 2) {
        const std::uint16_t prev = chains[level][i - 1];
        auto a = blockSeparator[level].find(n);
        if (a != blockSeparator[level].end() && served[prev] != nullptr && SeparatorFits(level, a->second, *served[prev])) {
          served[n] = served[prev];
          continue;
        }
      }
      if (times != 1)
        Problem(B(n) + " (level " + std::to_string(level) + ") is reached by " + std::to_string(times) +
                " separators instead of one");
    }
  }

  void CheckFreeList() {
    std::set<std::uint32_t> seen;
    std::uint32_t prev = 1;
    for (std::uint32_t n = FreeListHead(blocks[1]); n != 0;) {
      if (n > count) {
        Problem("the free list names block " + std::to_string(n) + " (after " + B(prev) + "), beyond the end of the file");
        return;
      }
      if (!seen.insert(n).second) {
        Problem("the free list loops back to " + B(n) + " (after " + B(prev) + ")");
        return;
      }
      if (levelOf[n] >= 0)
        Problem(B(n) + " is on the free list and in use at level " + std::to_string(levelOf[n]));
      else
        levelOf[n] = -2;
      ++r.freeBlocks;
      prev = n;
      n = BlockPrevious(blocks[n]);
    }
  }

  // The search of one level from the start of one block, as the engine's
  // SearchPath (target 0) makes it, with what it met kept for the next path.
  // Searches run in the order of the leaf entries, so the next path mostly
  // shares its first components with this one: the walk for those is not
  // repeated but taken from where this one stood after them. The file does
  // not change during the check and every step depends only on the cursor
  // and the component, so the result is the one a fresh search gets.
  struct LevelSearch {
    std::uint16_t start = 0;        // block this level's search begins in; 0: none yet
    std::size_t entry = 0;          // the number of the entry searched last
    std::string path;               // its path, once an entry after it has been searched
                                    // without this level (else it is `previous`)
    std::vector<EntryCursor> after; // after[i]: the cursor once i components were found
    std::vector<std::size_t> ends;  // ends[i]: path bytes taken by those i components
    // seeks[i]: the cursor where the seek for component i + 1 (the one
    // after ends[i]) stopped, found or not.
    std::vector<EntryCursor> seeks;
    enum class Stop : std::uint8_t { kExhausted, kBlocked, kMissed } stop = Stop::kExhausted;
    std::size_t missedEnd = 0;      // kMissed: path bytes up to the end of the component not found
    // What the level's search led to: below the leaves, the child searched
    // next; at the leaves, the entry found.
    std::uint16_t child = 0;
    bool found = false;
    std::uint16_t block = 0, entryStart = 0;
  };
  std::vector<LevelSearch> levelSearch;  // by step from the root
  EntryCursor cursor;                    // the cursor of the level searched
  std::string previous;                  // the path of the entry searched before
  std::size_t previousCommon = 0;        // bytes the path searched now shares with it
  std::size_t entryNumber = 0;           // of the entry searched now, from 1
  PathIterator iterator;

  // NextComponent without the copy of the component (SeekKey is given it
  // as a view into the path): the same index, start and result; a
  // component NextComponent refuses goes to it, to be refused the same way.
  static bool TakeComponent(std::string_view path, PathIterator& it) {
    if (it.index == 0 || it.index > path.size()) return false;
    const auto n = static_cast<std::uint8_t>(path[it.index - 1]);
    if (n == 0) return false;
    if (n > kMaxKeyLength || it.index + n > path.size()) return NextComponent(path, it);
    it.start = it.index;
    it.index = static_cast<std::uint16_t>(it.index + n + 1);
    return true;
  }

  // Searches the level reached after `step` descents for `path` from block
  // `start`, as SearchPath does at each level. Its child is the block to
  // search next; at the leaves it is 0 and found, block, entryStart say
  // where the search stopped.
  LevelSearch& SearchLevel(BlockFile& file, std::uint16_t start, std::string_view path, std::size_t step) {
    LevelSearch& s = levelSearch[step];
    std::size_t shared = 0;  // components found last time that this path shares
    const bool again = s.start == start;
    bool resume = false;  // the first seek below may begin where the last one stopped
    if (again) {
      // Bytes this path shares with the one searched last here (worked out
      // once for every level that searched the entry before).
      const std::string& old = s.entry + 1 == entryNumber ? previous : s.path;
      std::size_t common = 0;
      if (s.entry + 1 == entryNumber) {
        common = previousCommon;
      } else {
        const std::size_t n = path.size() < old.size() ? path.size() : old.size();
        while (common < n && path[common] == old[common]) ++common;
      }
      while (shared + 1 < s.ends.size() && s.ends[shared + 1] <= common) ++shared;
      const std::size_t done = s.ends.size() - 1;
      bool same = false;
      if (shared == done) {
        if (s.stop == LevelSearch::Stop::kMissed) {
          same = s.missedEnd <= common;
        } else {
          PathIterator& next = iterator;
          next.index = static_cast<std::uint16_t>(s.ends[done] + 1);
          same = TakeComponent(path, next) == (s.stop == LevelSearch::Stop::kBlocked);
        }
      }
      if (same) {
        s.entry = entryNumber;
        return s;
      }
      // Where the last seek from the cursor after those components stopped:
      // a seek for a greater key passes the same entries up to that one, so
      // it can begin there, with the cursor as it was before reading it.
      if (shared < s.seeks.size()) {
        PathIterator& next = iterator;
        next.index = static_cast<std::uint16_t>(s.ends[shared] + 1);
        if (TakeComponent(path, next)) {
          const std::size_t at = s.ends[shared];
          const std::string_view was(old.data() + at + 1, static_cast<std::uint8_t>(old[at]));
          resume = CompareKeys(path.substr(next.start, static_cast<std::uint8_t>(path[next.start - 1])), was) > 0;
        }
      }
    }
    EntryCursor& c = cursor;
    PathIterator& it = iterator;
    s.entry = entryNumber;
    if (again) {
      c = s.after[shared];
      it.index = static_cast<std::uint16_t>(s.ends[shared] + 1);
      s.after.resize(shared + 1);
      s.ends.resize(shared + 1);
    } else {
      s.start = start;
      it.index = 1;
      PlaceCursor(c, file, start, 1);
      c.previousChild = c.currentChild = 0;
      c.state = kEntryGroupOpen;
      s.after.assign(1, c);
      s.ends.assign(1, 0);
      s.seeks.clear();
    }
    // The loop of SearchPath over the components.
    for (;;) {
      if (!TakeComponent(path, it)) {
        s.stop = LevelSearch::Stop::kExhausted;
        break;
      }
      if (c.state == kEntryPlain) {
        s.stop = LevelSearch::Stop::kBlocked;
        break;
      }
      const std::string_view key = path.substr(it.start, static_cast<std::uint8_t>(path[it.start - 1]));
      const std::size_t i = s.after.size() - 1;
      if (resume) {
        c = s.seeks[i];
        c.position = c.entryStart;
        c.currentChild = c.previousChild;
        resume = false;
      }
      s.seeks.resize(i);
      const bool seek = SeekKey(c, key);
      s.seeks.push_back(c);
      if (!seek) {
        s.stop = LevelSearch::Stop::kMissed;
        s.missedEnd = it.index - 1u;
        break;
      }
      s.after.push_back(c);
      s.ends.push_back(it.index - 1u);
    }
    const bool found = s.stop == LevelSearch::Stop::kExhausted;
    const int level = BlockLevel(CursorBuffer(c).data);
    s.child = 0;
    if (level == 0) {
      s.found = found;
      s.block = c.block;
      s.entryStart = c.entryStart;
      return s;
    }
    // The descent of SearchPath: the child of the last entry with a value
    // before the stop, or when this level's search passed none, the last
    // one before the block it started in.
    s.child = DescentChild(c, start, 1, level);
    return s;
  }
  // Every leaf entry but the level's first must be met by a search from the
  // root, exactly as the engine's SearchPath (target 0) makes it. The
  // entries are read again from the leaf chain, which the checks before
  // found whole (every entry inside its block, nesting balanced).
  void CheckSearches(BlockFile& file) {
    std::string open;                  // the components of the open groups
    std::vector<std::size_t> openEnds;  // where each open group's component begins
    std::string path;
    bool firstEntry = true;
    for (const std::uint16_t n : chains[0]) {
      const BlockData& d = blocks[n];
      const std::uint16_t lastPos = BlockLast(d);
      std::uint16_t p = BlockFirst(d);
      while (p <= lastPos) {
        const std::uint16_t start = p;
        const DecodedEntry e = DecodeEntry(d, p, lastPos, BlockKind::kLeaf);
        p = e.next;
        if (e.state == kEntryGroupEnd) {
          if (!openEnds.empty()) {
            open.resize(openEnds.back());
            openEnds.pop_back();
          }
          continue;
        }
        const std::string_view key = EntryKey(d, e);
        path.assign(open);
        if (!key.empty()) {
          path.push_back(static_cast<char>(key.size()));
          path.append(key);
        }
        if (e.state == kEntryGroupOpen) path.push_back('\0');
        if (!firstEntry) SearchEntry(file, path, n, start);
        firstEntry = false;
        if (e.state == kEntryGroupOpen) {
          openEnds.push_back(open.size());
          open.push_back(static_cast<char>(key.size()));
          open.append(key);
        }
      }
    }
  }

  void SearchEntry(BlockFile& file, std::string_view path, std::uint16_t block, std::uint16_t at) {
    ++entryNumber;
    previousCommon = 0;
    const std::size_t n = path.size() < previous.size() ? path.size() : previous.size();
    while (previousCommon < n && path[previousCommon] == previous[previousCommon]) ++previousCommon;
    std::uint16_t start = kRootBlock;
    for (std::size_t step = 0;; ++step) {
      if (step == levelSearch.size()) levelSearch.emplace_back();
      const LevelSearch& s = SearchLevel(file, start, path, step);
      if (s.child != 0) {
        start = s.child;
        continue;
      }
      if (!s.found || s.block != block || s.entryStart != at) {
        Problem("entry " + ShowPath(path) + " in " + B(block) + " at position " + std::to_string(at) +
                " is not found by a search from the root");
      }
      break;
    }
    // A level this entry's search did not reach keeps the path of the one
    // before it.
    for (LevelSearch& s : levelSearch)
      if (s.entry + 1 == entryNumber) s.path = previous;
    previous.assign(path);
  }

  void Run(BlockFile& file) {
    count = BlockCount(file);
    if (file.length % kBlockSize != 0)
      Problem("the file length " + std::to_string(file.length) + " is not a whole number of blocks");
    blocks.resize(count + 1);
    // The blocks in large reads; from a block these could not read on, one
    // by one, as the cache reads them (with its device-error handling).
    static_assert(sizeof(BlockData) == kBlockSize);
    std::uint32_t ahead = 0;
    if (count > 0)
      ahead = ReadBlocksAhead(file, 1, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(blocks.data() + 1),
                                                              std::size_t{count} * kBlockSize));
    for (std::uint32_t n = ahead + 1; n <= count; ++n) {
      if (!ReadBlock(file, n, blocks[n])) {
        Problem(B(n) + " cannot be read");
        return;
      }
    }
    if (!CheckHeaderBlocks()) return;
    r.highestBlock = HighestBlock(blocks[1]);
    if (r.highestBlock != count)
      Problem("block 1 names block " + std::to_string(r.highestBlock) + " as the highest, but the file holds " +
              std::to_string(count) + " blocks");
    const int root = BlockLevel(blocks[1]);
    // Every level holds a block of its own: the root's level is below the
    // number of blocks.
    if (std::uint32_t(root) >= count) {
      Problem("block 1: level " + std::to_string(root) + " needs more levels than the file's " +
              std::to_string(count) + " blocks can hold");
      return;
    }
    levelOf.assign(count + 1, -1);
    chains.assign(root + 1, {});
    blockSeparator.assign(root + 1, {});
    separators.assign(root + 1, {});
    firstChild.assign(root + 1, 0);
    bool sound = true;
    std::uint16_t first = kRootBlock;
    for (int level = root; level >= 0; --level) {
      if (level < root) {
        first = firstChild[level + 1];
        if (first == 0 || first > count) {
          Problem("level " + std::to_string(level + 1) + ": the first entry names no first block of level " +
                  std::to_string(level));
          sound = false;
          break;
        }
        if (BlockPrevious(blocks[first]) != 0)
          Problem(B(first) + ", the first block of level " + std::to_string(level) + ", has a previous link");
      }
      if (!WalkChain(level, first) || !DecodeLevel(level)) {
        sound = false;
        break;
      }
    }
    if (sound) {
      if (chains[0].empty() || chains[0].front() != kFirstLeafBlock)
        Problem("the leaf level does not begin with block 2");
      for (int level = 0; level < root; ++level) CheckSeparators(level);
    }
    for (int level = 0; level <= root; ++level) {
      r.blocksPerLevel.push_back(static_cast<std::uint32_t>(chains[level].size()));
      if (level == 0)
        for (std::uint16_t n : chains[0])
          if (BlockFirst(blocks[n]) <= BlockLast(blocks[n]) + 1)
            r.leafBytes += BlockLast(blocks[n]) + 1 - BlockFirst(blocks[n]);
    }
    CheckFreeList();
    for (std::uint32_t n = 1; n <= count && n <= r.highestBlock; ++n)
      if (levelOf[n] == -1 && sound) Problem(B(n) + " is neither in use nor on the free list");
    if (sound && r.problems.empty()) {
      bool searched = false;
      try {
        searched = WithRecoveryPoint([&] { CheckSearches(file); });
      } catch (const ProgramEnd&) {
        searched = false;
      }
      if (!searched) Problem("a search from the root met a damaged block");
      CacheForgetFile(file);
    }
    if (dropped > 0) r.problems.push_back("... and " + std::to_string(dropped) + " more problems");
  }
};

}  // namespace

namespace {

// Opens the file and checks it: by the linear pass first when `linear`,
// else (or when that pass does not take the file) by the full check.
VerifyResult Verify(std::string_view name, bool linear) {
  VerifyResult r;
  BlockFile file;
  const bool opened = [&] {
    DeviceErrorScope cancellable = DeviceErrorScope::Cancellable();  // a device error fails the open, it does not end the command
    return OpenBlockFile(file, name);
  }();
  if (!opened) {
    r.problems.push_back("the file cannot be opened (status " + std::to_string(file.status) + ")");
    return r;
  }
  if (linear && VerifyInOnePass(file, r)) {
    ++VerifyModule().linearPasses;
  } else {
    ++VerifyModule().fullChecks;
    Checker checker(r);
    checker.Run(file);
  }
  CacheForgetFile(file);
  CloseBlockFile(file);
  return r;
}

}  // namespace

VerifyResult VerifyDatabase(std::string_view name) { return Verify(name, true); }

VerifyResult VerifyDatabaseFully(std::string_view name) { return Verify(name, false); }
