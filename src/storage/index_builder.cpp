#include "storage/index_builder.h"

#include <string_view>

#include "base/lstring.h"
#include "storage/block_cache.h"
#include "storage/btree.h"
#include "storage/format.h"

namespace {

// True when path `later` comes behind path `earlier` in the index's order:
// at the first component where they differ, its key is the greater one.
// A path that runs on through the other's last component (a plain entry of
// the index) or ends inside it does not.
bool Behind(std::string_view later, std::string_view earlier) {
  std::size_t a = 0, b = 0;
  while (a < later.size() && b < earlier.size()) {
    const std::size_t na = static_cast<std::uint8_t>(later[a]);
    const std::size_t nb = static_cast<std::uint8_t>(earlier[b]);
    if (na == 0 || nb == 0 || a + 1 + na > later.size() || b + 1 + nb > earlier.size())
      return false;
    const int order = CompareKeys(later.substr(a + 1, na), earlier.substr(b + 1, nb));
    if (order != 0) return order > 0;
    a += 1 + na;
    b += 1 + nb;
  }
  return false;
}

// Where the last component of a path begins.
std::size_t LastComponentStart(std::string_view path) {
  std::size_t last = 0;
  for (std::size_t i = 0; i < path.size(); i += 1 + static_cast<std::uint8_t>(path[i])) last = i;
  return last;
}

// The last block of level 1, found from `hint` (a block of level 1 met
// before, or the root before it grew) along the next links; 0 when the
// walk does not end at a block of level 1.
std::uint16_t LastOfLevelOne(BlockFile& file, std::uint16_t hint) {
  const std::uint32_t limit = BlockCount(file) + 1u;
  std::uint32_t hops = 0;
  std::uint16_t block = hint;
  // The root has grown: level 1 now begins at the child of the first entry
  // of each level on the way down (its empty key, then the child number).
  while (block == kRootBlock || BlockLevel(CacheGetBlock(file, block).data) > 1) {
    const BlockData& d = CacheGetBlock(file, block).data;
    if (BlockLevel(d) <= 1 || BlockLast(d) < 4 || EntryByte(d, 1) != 0x00 ||
        EntryByte(d, 2) != 0x02)
      break;
    const auto child = static_cast<std::uint16_t>(EntryByte(d, 3) | EntryByte(d, 4) << 8);
    if (child == 0 || child > BlockCount(file) || ++hops > limit) return 0;
    block = child;
  }
  for (;;) {
    const BlockData& d = CacheGetBlock(file, block).data;
    if (BlockLevel(d) != 1) return 0;
    if (block == kRootBlock) return block;  // its next word is the highest block
    const std::uint16_t next = BlockNext(d);
    if (next == 0) return block;
    if (next > BlockCount(file) || ++hops > limit) return 0;
    block = next;
  }
}

}  // namespace

void BuildIndexAboveLeaves(BlockFile& file, std::uint16_t lastLeaf,
                           const IndexBuildProgress& progress) {
  const std::uint32_t leaves = lastLeaf > kFirstLeafBlock ? lastLeaf - kFirstLeafBlock : 0;
  std::uint32_t count = 0;
  bool inOrder = true;   // every separator so far came behind the one before
  std::string previous;  // the separator path put in last
  std::uint16_t levelOneLast = kRootBlock;
  std::uint16_t block = BlockNext(CacheGetBlock(file, kFirstLeafBlock).data);
  while (block != 0) {
    if (block < kFirstLeafBlock || block > lastLeaf || ++count > leaves)
      ReportDamagedFile(file, block);
    const PinnedBuffer leaf(CacheGetBlock(file, block));
    bool done = false;
    if (inOrder) {
      const KeyPath path = SeparatorPath(file, block);
      const Opening opening = OpeningOf(leaf->data);
      const bool behind = previous.empty() || Behind(path.view(), previous);
      if (behind && (opening == Opening::kPlain || opening == Opening::kOpener)) {
        levelOneLast = LastOfLevelOne(file, levelOneLast);
        done = levelOneLast != 0 && RefreshSeparatorFrom(file, block, levelOneLast, path.view());
      }
      if (done) {
        previous = path.text;
      } else if (behind && opening == Opening::kEnd) {
        // A leaf that begins with the end byte of a group: its separator
        // goes in as RefreshSeparator decides (FF FF, or the greatest key
        // of the group, also inside index groups standing there), somewhere
        // inside that group. The separators after it lie behind the group,
        // that is behind the path of the groups around it.
        RefreshSeparator(file, block);
        done = true;
        previous = path.text.substr(0, LastComponentStart(path.view()));
        if (previous.empty()) inOrder = false;  // the top group's end: nothing follows
      } else {
        inOrder = false;
      }
    }
    if (!done) RefreshSeparator(file, block);
    if (progress.report != nullptr) progress.report(progress.context, count, leaves);
    block = BlockNext(leaf->data);
  }
}
