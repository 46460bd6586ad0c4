// The linear pass of Verify (verify.h): the file read once from start to end
// in large reads, every block decoded on its own into a small summary (the
// groups open where it begins and where it ends, its first own entry, the
// last key of the innermost group at its end, its separators), then each
// level's chain followed through the summaries. It accepts only what is
// plainly sound; on anything else the caller runs the full check.
//
// Why a file it accepts passes the full check, the searches from the root
// included: every level's stream is one well-nested top group with keys
// ascending in each group, so its order is the order of the entries' paths.
// The value entries of each index level are its first entry (the empty key,
// naming the first block of the level below) and then, in chain order, one
// separator for each later block of that level, whose path is exactly the
// block's separator path (the groups open there and its first own entry;
// for a block that begins with an end byte, FF FF or the group's greatest
// key, and that key not below the last key of the group). The one exception
// is a block from the third on whose separator path is the very path of the
// separator serving the block before it (that block ends a group with its
// member FF FF and this one begins with the group's end byte): it has no
// separator of its own and shares that one, as the full check allows; a
// search for its entries descends to the block before it and reads on into
// it, as it does for any entry behind a block's first. A search stops at
// an index level at the first entry it cannot pass and descends along the
// last value entry before it; a separator it passes names a block before
// whose first own entry every entry of the level below is passed too (and
// the look back from a block where no value entry was passed finds the same
// entry). So at every level the search starts in a block at or before the
// one it wants and reads on along the chain, and at the leaves it stops at
// the entry itself, in its own block, not at a copy in a context prefix.
#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_files.h"
#include "storage/block_file.h"
#include "storage/btree.h"
#include "storage/entry_cursor.h"
#include "storage/entry_decoder.h"
#include "storage/format.h"
#include "storage/verify.h"

namespace {

constexpr std::uint32_t kRunBlocks = 2048;  // blocks per read: 1 MiB
constexpr std::size_t kMaxPath = 2048;      // open groups of a block: its prefix and its own openers

VerifyState state;

struct Header {
  std::uint16_t level, previous, next, first, last;
};

// A block decoded on its own. Byte strings are kept one after another in
// the pass's arena: the context prefix (as a path), the path of the groups
// open at the end, the last key of the innermost group at the end, the key
// of the first own entry.
struct Summary {
  bool whole = false;       // every check that needs only the block holds
  bool emptyFirst = false;  // the first own entry has the empty key (plain, with a value)
  bool closesTop = false;   // the block's last byte ends the top group
  bool lastKnown = false;   // the innermost group open at the end has a member in the block
  Opening opening = Opening::kNothing;
  std::uint8_t lastLength = 0, firstLength = 0;
  std::uint16_t prefixLength = 0, endLength = 0;
  std::uint16_t firstChild = 0;  // index block with emptyFirst: the child of that entry
  std::uint32_t bytes = 0;       // arena offset of the prefix; the other strings follow
  std::uint32_t entries = 0;     // leaf: own entries and groups
  std::uint32_t separators = 0, separatorCount = 0;  // index: into the pass's separator list
};

struct SeparatorRef {
  std::uint32_t offset;  // offset of the path in separatorBytes
  std::uint16_t length;
  std::uint16_t child;
};

struct Pass {
  Pass(BlockFile& f, VerifyResult& result) : file(f), r(result) {}
  BlockFile& file;
  VerifyResult& r;
  std::uint32_t count = 0;
  std::vector<Header> headers;      // index: block number
  std::vector<Summary> summaries;   // index: block number
  std::vector<SeparatorRef> separators;
  std::string separatorBytes;  // the separators' paths, one after another
  std::string arena;
  BlockData block1{}, block2{};

  std::string_view Bytes(std::uint32_t offset, std::size_t n) const { return {arena.data() + offset, n}; }
  std::string_view Prefix(const Summary& s) const { return Bytes(s.bytes, s.prefixLength); }
  std::string_view End(const Summary& s) const { return Bytes(s.bytes + s.prefixLength, s.endLength); }
  std::string_view LastKey(const Summary& s) const {
    return Bytes(s.bytes + s.prefixLength + s.endLength, s.lastLength);
  }
  std::string_view FirstKey(const Summary& s) const {
    return Bytes(s.bytes + s.prefixLength + s.endLength + s.lastLength, s.firstLength);
  }

  // The block on its own: its header, its context prefix (group openers
  // only), every own entry whole, keys ascending within every group as far
  // as the block shows them, the top group ended only at its last byte, the
  // empty key only as its first own entry, a child in every plain index
  // entry. A block that fails any of these is not whole.
  void Summarize(std::uint32_t n, const BlockData& d) {
    Summary& s = summaries[n];
    const std::uint16_t first = BlockFirst(d), last = BlockLast(d);
    if (last > kEntrySpace || first < 1 || first > last) return;  // includes a block with no own entries
    const BlockKind kind = BlockLevel(d) > 0 ? BlockKind::kIndex : BlockKind::kLeaf;
    const std::size_t arenaMark = arena.size(), separatorMark = separators.size();
    const std::size_t separatorBytesMark = separatorBytes.size();
    std::array<char, kMaxPath> path;  // the open groups' components
    std::size_t pathLength = 0;
    // Per depth: where the group's component begins in `path`, and the last
    // key among its members so far (0 none, 1 known, 2 not known: the
    // members before the block).
    struct Depth {
      std::uint16_t component;
      std::uint8_t lastState;
      std::uint8_t lastLength;
      const char* lastKey;
    };
    std::array<Depth, kEntrySpace + 2> depths;
    std::size_t depth = 0;
    depths[0] = {0, 2, 0, nullptr};
    auto push = [&](std::string_view key) {
      depths[depth].lastState = 1;
      depths[depth].lastKey = key.data();
      depths[depth].lastLength = static_cast<std::uint8_t>(key.size());
      ++depth;
      depths[depth] = {static_cast<std::uint16_t>(pathLength), 0, 0, nullptr};
      path[pathLength++] = static_cast<char>(key.size());
      std::memcpy(path.data() + pathLength, key.data(), key.size());
      pathLength += key.size();
    };
    auto fail = [&] {
      arena.resize(arenaMark);
      separators.resize(separatorMark);
      separatorBytes.resize(separatorBytesMark);
      s = Summary{};
    };
    std::uint16_t p = 1;
    while (p < first) {
      const DecodedEntry e = DecodeEntry(d, p, static_cast<std::uint16_t>(first - 1), kind);
      if (e.fit == EntryFit::kPastEnd || e.state != kEntryGroupOpen || pathLength + 1 + e.keyLength > kMaxPath)
        return fail();
      push(EntryKey(d, e));
      p = e.next;
    }
    depths[depth].lastState = 2;  // the innermost group's members before the block are not known here
    s.bytes = static_cast<std::uint32_t>(arena.size());
    s.prefixLength = static_cast<std::uint16_t>(pathLength);
    arena.append(path.data(), pathLength);
    std::string_view firstKey;
    p = first;
    bool firstOwn = true;
    while (p <= last) {
      const DecodedEntry e = DecodeEntry(d, p, last, kind);
      if (e.fit == EntryFit::kPastEnd) return fail();
      p = e.next;
      if (e.state == kEntryGroupEnd) {
        if (firstOwn) s.opening = Opening::kEnd;
        firstOwn = false;
        if (depth == 0) {
          if (p != last + 1) return fail();
          s.closesTop = true;
          break;
        }
        --depth;
        pathLength = depths[depth + 1].component;
        continue;
      }
      const std::string_view key = EntryKey(d, e);
      if (key.empty()) {
        if (!(firstOwn && e.state == kEntryPlain && e.hasValue)) return fail();
        s.emptyFirst = true;
      }
      Depth& at = depths[depth];
      if (at.lastState == 1 && CompareKeys(key, std::string_view(at.lastKey, at.lastLength)) <= 0) return fail();
      if (firstOwn) {
        s.opening = e.state == kEntryGroupOpen ? Opening::kOpener : Opening::kPlain;
        firstKey = key;
      }
      at.lastState = 1;
      at.lastKey = key.data();
      at.lastLength = static_cast<std::uint8_t>(key.size());
      if (kind == BlockKind::kLeaf) {
        ++s.entries;
      } else if (e.state == kEntryPlain) {
        if (!e.hasValue || e.valueLength < 2) return fail();
        if (firstOwn && s.emptyFirst) {
          s.firstChild = e.child;
        } else {
          separators.push_back({static_cast<std::uint32_t>(separatorBytes.size()),
                                static_cast<std::uint16_t>(pathLength + 1 + key.size()), e.child});
          separatorBytes.append(path.data(), pathLength);
          separatorBytes.push_back(static_cast<char>(key.size()));
          separatorBytes.append(key);
        }
      }
      firstOwn = false;
      if (e.state == kEntryGroupOpen) {
        if (pathLength + 1 + key.size() > kMaxPath) return fail();
        push(key);
      }
    }
    const Depth& inner = depths[depth];
    if (inner.lastState == 2 && !s.closesTop) return fail();
    s.endLength = static_cast<std::uint16_t>(pathLength);
    arena.append(path.data(), pathLength);
    s.lastKnown = inner.lastState == 1;
    if (s.lastKnown) {
      s.lastLength = inner.lastLength;
      arena.append(inner.lastKey, inner.lastLength);
    }
    s.firstLength = static_cast<std::uint8_t>(firstKey.size());
    arena.append(firstKey);
    s.separators = static_cast<std::uint32_t>(separatorMark);
    s.separatorCount = static_cast<std::uint32_t>(separators.size() - separatorMark);
    s.whole = true;
  }

  // The checks of blocks 1 and 2 that DbOpen makes, as the full check makes them.
  bool HeaderBlocksSound() const {
    const BlockData& b1 = block1;
    const BlockData& b2 = block2;
    if (BlockLevel(b1) == 0 || BlockFirst(b1) != 1 || BlockLast(b1) <= BlockFirst(b1) || BlockLast(b1) > kEntrySpace)
      return false;
    if (BlockLevel(b2) != 0 || BlockFirst(b2) != 1 || BlockLast(b2) <= BlockFirst(b2) || BlockLast(b2) > kEntrySpace)
      return false;
    if (b2[kHeaderSize] != 0) return false;
    const std::uint8_t length = b2[kHeaderSize + 1];
    const std::string_view value(reinterpret_cast<const char*>(b2.data() + kHeaderSize + 2), 5);
    return length > 4 && value.substr(0, 4) == kSignature.substr(0, 4) && value[4] == kSignature[4];
  }

  // `blocks` 0: the whole file, whose length must be whole blocks; else
  // its first `blocks` blocks, which the file must hold.
  bool ReadAndSummarize(std::uint32_t blocks) {
    if (blocks == 0) {
      count = BlockCount(file);
      if (file.length % kBlockSize != 0) return false;
    } else {
      count = blocks;
      if (BlockCount(file) < blocks) return false;
    }
    if (count < 2) return false;
    headers.assign(count + 1, Header{});
    summaries.assign(count + 1, Summary{});
    arena.reserve(std::size_t{count} * 48);
    static_assert(sizeof(BlockData) == kBlockSize);
    // The first blocks of a file being rewritten (its blocks were just
    // written, so they are in memory): the file mapped, no copy made.
    FileMapping mapping;
    if (blocks != 0 && !file.isNul && file.handle.IsOpen() &&
        mapping.Map(file.handle.fd, std::size_t{count} * kBlockSize)) {
      const auto* mapped = reinterpret_cast<const BlockData*>(mapping.data);
      for (std::uint32_t b = 1; b <= count; ++b) Take(b, mapped[b - 1]);
      return true;
    }
    std::vector<BlockData> run(std::min<std::uint32_t>(kRunBlocks, count));
    for (std::uint32_t at = 1; at <= count;) {
      const std::uint32_t n = std::min<std::uint32_t>(kRunBlocks, count - at + 1);
      const std::span<std::uint8_t> into(reinterpret_cast<std::uint8_t*>(run.data()), std::size_t{n} * kBlockSize);
      if (ReadBlocksAhead(file, at, into) != n) return false;  // the full check reads it the usual way
      for (std::uint32_t i = 0; i < n; ++i) Take(at + i, run[i]);
      at += n;
    }
    return true;
  }

  void Take(std::uint32_t b, const BlockData& d) {
    headers[b] = {BlockLevel(d), BlockPrevious(d), BlockNext(d), BlockFirst(d), BlockLast(d)};
    if (b == kRootBlock) block1 = d;
    if (b == kFirstLeafBlock) block2 = d;
    Summarize(b, d);
  }

  // The separator path of a block from its summary and that of the block
  // before it; false when the block begins with an end byte and the group's
  // last key lies above the key its separator would have.
  bool SeparatorPathOf(const Summary& s, const Summary& before, std::string& out) const {
    out.assign(Prefix(s));
    if (s.opening == Opening::kEnd) {
      const std::string_view lastKey = LastKey(before);
      const bool high = before.lastKnown && CompareKeys(lastKey, kEndSeparatorKey) > 0;
      const std::string key = high ? HighestKeyBelow(out.size()) : std::string(kEndSeparatorKey);
      if (before.lastKnown && CompareKeys(lastKey, key) > 0) return false;
      out.push_back(static_cast<char>(key.size()));
      out.append(key);
      return true;
    }
    const std::string_view key = FirstKey(s);
    out.push_back(static_cast<char>(key.size()));
    out.append(key);
    if (s.opening == Opening::kOpener) {
      out.push_back(static_cast<char>(kGroupSeparatorKey.size()));
      out.append(kGroupSeparatorKey);
    }
    return true;
  }

  // Follows every level's chain from the root down through the summaries.
  bool CheckLevels() {
    if (!HeaderBlocksSound()) return false;
    r.highestBlock = HighestBlock(block1);
    if (r.highestBlock != count) return false;
    const int root = BlockLevel(block1);
    if (static_cast<std::uint32_t>(root) >= count || root > 100) return false;
    std::vector<std::int8_t> use(count + 1, -1);  // level of a block in use, -2 free
    std::vector<std::uint16_t> above, chain;      // the chains of the level above and of this one
    std::uint16_t first = kRootBlock;
    std::string ideal;
    r.blocksPerLevel.assign(root + 1, 0);
    for (int level = root; level >= 0; --level) {
      // The separators of the level above, in stream order.
      std::size_t aboveBlock = 0;
      std::uint32_t aboveSeparator = 0;
      auto nextSeparator = [&]() -> const SeparatorRef* {  // the next not yet matched
        while (aboveBlock < above.size()) {
          const Summary& a = summaries[above[aboveBlock]];
          if (aboveSeparator < a.separatorCount) return &separators[a.separators + aboveSeparator];
          ++aboveBlock;
          aboveSeparator = 0;
        }
        return nullptr;
      };
      std::string_view served;  // the path of the separator serving the block before (none for the first)
      chain.clear();
      std::uint16_t previous = 0;
      const Summary* before = nullptr;
      for (std::uint32_t n = first; n != 0;) {
        if (n > count || use[n] != -1) return false;
        const Header& h = headers[n];
        const Summary& s = summaries[n];
        if (h.level != level || !s.whole || (n != kRootBlock && h.previous != previous)) return false;
        use[n] = static_cast<std::int8_t>(level);
        chain.push_back(static_cast<std::uint16_t>(n));
        if (before == nullptr) {
          if (s.prefixLength != 0 || !s.emptyFirst) return false;
        } else {
          if (s.emptyFirst || Prefix(s) != End(*before)) return false;
          if (s.opening != Opening::kEnd && before->lastKnown && CompareKeys(FirstKey(s), LastKey(*before)) <= 0)
            return false;
          if (!SeparatorPathOf(s, *before, ideal)) return false;
          const SeparatorRef* sep = nextSeparator();
          if (sep != nullptr && sep->child == n) {
            const std::string_view path = std::string_view(separatorBytes).substr(sep->offset, sep->length);
            if (path != ideal) return false;
            ++aboveSeparator;
            served = path;
          } else if (chain.size() < 3 || served != ideal) {
            // Not the third block or a later one of its level whose separator
            // would be the very entry that serves the block before it (an
            // entry FF FF of a group, then the group's end byte): that one
            // shares it; any other block needs a separator of its own.
            return false;
          }
        }
        const std::uint32_t next = n == kRootBlock ? 0 : h.next;
        if (s.closesTop != (next == 0)) return false;
        if (level == 0) {
          r.entries += s.entries;
          r.leafBytes += h.last + 1u - h.first;
        }
        previous = static_cast<std::uint16_t>(n);
        before = &s;
        n = next;
      }
      if (nextSeparator() != nullptr) return false;  // a separator names no block of this level
      r.blocksPerLevel[level] = static_cast<std::uint32_t>(chain.size());
      if (level > 0) {
        first = summaries[chain.front()].firstChild;
        if (level == 1 && first != kFirstLeafBlock) return false;
        if (first == 0 || first > count || headers[first].previous != 0) return false;
      }
      above.swap(chain);
    }
    // The free list: inside the file, no loop, no block in use.
    std::uint32_t free = 0;
    for (std::uint32_t n = FreeListHead(block1); n != 0; n = headers[n].previous) {
      if (n > count || use[n] != -1) return false;
      use[n] = -2;
      ++free;
    }
    r.freeBlocks = free;
    for (std::uint32_t n = 1; n <= count; ++n)
      if (use[n] == -1) return false;
    return true;
  }
};

}  // namespace

VerifyState& VerifyModule() { return state; }
void ResetVerify() { state = VerifyState{}; }

namespace {

bool PassOver(BlockFile& file, std::uint32_t blocks, VerifyResult& result) {
  VerifyResult r;
  Pass pass(file, r);
  if (!pass.ReadAndSummarize(blocks) || !pass.CheckLevels()) return false;
  result = std::move(r);
  return true;
}

}  // namespace

bool VerifyInOnePass(BlockFile& file, VerifyResult& result) { return PassOver(file, 0, result); }

bool VerifyFirstBlocksInOnePass(BlockFile& file, std::uint32_t blocks, VerifyResult& result) {
  return blocks != 0 && PassOver(file, blocks, result);
}
