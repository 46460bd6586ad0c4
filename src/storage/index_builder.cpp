#include "storage/index_builder.h"

#include <cstring>
#include <string>
#include <string_view>

#include "base/lstring.h"
#include "storage/block_cache.h"
#include "storage/btree.h"
#include "storage/entry_decoder.h"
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

// The end of level 1's stream, where a separator behind all the others goes:
// its last block, and the chain of groups that end the stream there (each
// the last member of the one around it, their end bytes the last bytes of
// the block, innermost first, then the top group's), with the key of the
// last member of the innermost one. Kept while the separators are appended
// and read again from the block after anything else changed the level.
struct LevelOneEnd {
  bool known = false;
  std::uint16_t block = 0;
  std::string groups;     // the chain as a path: length byte and key each
  std::size_t depth = 0;  // its number of groups
  bool hasLast = false;   // false: the innermost group has no member
  std::string lastKey;
};

// Reads the end of the stream from level 1's last block: false, knowing
// nothing, unless the block's own entries end with a member (a plain entry
// or the opener of an empty group) followed by nothing but the end bytes of
// the groups open after it and of the top group.
bool ReadLevelOneEnd(BlockFile& file, std::uint16_t block, LevelOneEnd& end) {
  end.known = false;
  const BlockData& d = CacheGetBlock(file, block).data;
  const std::uint16_t first = BlockFirst(d);
  const std::uint16_t last = BlockLast(d);
  if (BlockLevel(d) != 1 || last > kEntrySpace || first == 0 || first > last) return false;
  std::string groups;
  std::size_t marks[kEntrySpace];
  std::size_t depth = 0;
  bool member = false;  // an own member was read
  bool memberIsGroup = false;
  std::uint16_t afterMember = 0;
  bool topEnded = false;
  for (std::uint16_t p = 1; p <= last;) {
    if (topEnded) return false;
    const DecodedEntry e = DecodeEntry(d, p, last, BlockKind::kIndex);
    if (e.fit != EntryFit::kWhole) return false;
    if (e.state == kEntryGroupEnd) {
      if (depth == 0) topEnded = true;
      else groups.resize(marks[--depth]);
    } else {
      const std::string_view key = EntryKey(d, e);
      if (p >= first) {
        member = true;
        memberIsGroup = e.state == kEntryGroupOpen;
        afterMember = e.next;
        end.groups = groups;
        end.depth = depth;
        end.lastKey.assign(key);
      }
      if (e.state == kEntryGroupOpen) {
        if (key.empty()) return false;
        marks[depth++] = groups.size();
        groups.push_back(static_cast<char>(key.size()));
        groups.append(key);
      }
    }
    p = e.next;
  }
  if (!topEnded || !member) return false;
  // After the member only end bytes: those of the groups open there (the
  // member's own, when it is an empty group) and the top group's.
  const std::size_t closing = end.depth + (memberIsGroup ? 1 : 0) + 1;
  if (std::size_t{last} + 1 - afterMember != closing) return false;
  if (memberIsGroup) {
    end.groups.push_back(static_cast<char>(end.lastKey.size()));
    end.groups.append(end.lastKey);
    ++end.depth;
  }
  end.hasLast = !memberIsGroup;
  end.block = block;
  end.known = true;
  return true;
}

// The separator path of a leaf that begins with a plain entry or a group's
// opener, as SeparatorPath gives it (the groups open at the leaf's first own
// entry, that entry's key, 00 after an opener), read straight from the
// leaf's bytes into `out`. False when the leaf begins otherwise or anything
// on the way is out of the ordinary: SeparatorPath then reads it and reports
// what is wrong.
bool PlainSeparatorPath(const BlockData& d, std::string& out) {
  constexpr std::size_t kMaxGroups = 127;  // as many as the path reading keeps
  const std::uint16_t first = BlockFirst(d);
  const std::uint16_t last = BlockLast(d);
  if (BlockLevel(d) != 0 || last > kEntrySpace || first == 0 || first > last) return false;
  out.clear();
  std::array<std::size_t, kMaxGroups> marks;
  std::size_t depth = 0;
  for (std::uint16_t p = 1; p < first;) {
    const DecodedEntry e = DecodeEntry(d, p, last, BlockKind::kLeaf);
    if (e.fit != EntryFit::kWhole) return false;
    p = e.next;
    if (e.state == kEntryGroupOpen) {
      if (depth == kMaxGroups || out.size() + 1 + e.keyLength > kMaxValueLength) return false;
      marks[depth++] = out.size();
      out.push_back(static_cast<char>(e.keyLength));
      out.append(EntryKey(d, e));
    } else if (e.state == kEntryGroupEnd && depth > 0) {
      out.resize(marks[--depth]);
    }
  }
  const DecodedEntry e = DecodeEntry(d, first, last, BlockKind::kLeaf);
  if (e.fit != EntryFit::kWhole || e.state == kEntryGroupEnd || e.keyLength == 0) return false;
  const std::size_t opener = e.state == kEntryGroupOpen ? 2 : 0;
  if (out.size() + 1 + e.keyLength + opener > kMaxValueLength) return false;
  out.push_back(static_cast<char>(e.keyLength));
  out.append(EntryKey(d, e));
  if (opener != 0) {
    out.push_back('\x01');
    out.push_back('\0');
  }
  return true;
}

// One component of a path: where its key lies.
// (Left uninitialized in the array below, filled as the path is read.)
struct Component {
  std::uint16_t start;  // of the key, after the length byte
  std::uint16_t size;
};
// A path of 255 bytes holds at most 127 components (a length byte and at
// least one key byte each).
constexpr std::size_t kMaxComponents = kMaxValueLength / 2;

// Appends the separator `path` of leaf `leaf` (a block that begins with a
// plain entry or an opener, its path behind every separator of level 1) at
// the end of level 1's stream, byte for byte as RefreshSeparatorFrom would
// put it in from the level's last block: the place a search there finds,
// then each component inserted as InsertComponent inserts it. When an
// insertion needs a split the place is handed to InsertSeparatorAt, which
// goes on exactly that way; the end is then read again. False, with
// nothing changed, when the end does not decide the place (the path meets
// a member with its key, or one above it): the caller goes the search's way.
bool AppendSeparator(BlockFile& file, std::uint16_t leaf, const BlockData& leafData, std::string_view path,
                     LevelOneEnd& end) {
  if (BlockLevel(leafData) != 0 || BlockPrevious(leafData) == 0) return false;
  std::array<Component, kMaxComponents> parts;
  std::size_t count = 0;
  for (std::size_t i = 0; i < path.size();) {
    const std::size_t n = static_cast<std::uint8_t>(path[i]);
    if (n == 0 || n > kMaxKeyLength || i + 1 + n > path.size() || count == kMaxComponents) return false;
    parts[count++] = {static_cast<std::uint16_t>(i + 1), static_cast<std::uint16_t>(n)};
    i += 1 + n;
  }
  if (count == 0) return false;
  // The search's way down the chain: into a group of the chain with the
  // component's key; the place is the end of the group where the component
  // sorts after the group (or member) that ends it.
  auto key = [&path, &parts](std::size_t i) { return path.substr(parts[i].start, parts[i].size); };
  std::size_t depth = 0;
  for (std::size_t g = 0;; ++depth) {
    if (depth < end.depth) {
      const std::size_t n = static_cast<std::uint8_t>(end.groups[g]);
      const int order = CompareKeys(key(depth), std::string_view(end.groups).substr(g + 1, n));
      if (order < 0 || (order == 0 && depth + 1 == count)) return false;
      if (order > 0) break;
      g += 1 + n;
    } else {
      if (end.hasLast && CompareKeys(key(depth), end.lastKey) <= 0) return false;
      break;
    }
  }
  CacheBuffer& buffer = CacheGetBlock(file, end.block);
  const BlockData& d = buffer.data;
  auto es = static_cast<std::uint16_t>(BlockLast(d) - depth);
  if (BlockLast(d) > kEntrySpace || BlockLast(d) <= depth || es <= BlockFirst(d) ||
      EntryByte(d, es) != kEndOfGroup)
    return false;
  // An opener with its end byte for each group, then the entry with the
  // child number (its key in the type byte when one byte up to 3F).
  auto oneByteKey = [&key](std::size_t i) {
    return key(i).size() == 1 && static_cast<std::uint8_t>(key(i)[0]) <= kLengthMask;
  };
  std::size_t needed = 0;
  for (std::size_t i = depth; i < count; ++i)
    needed += i + 1 < count ? 1 + parts[i].size + 1 : (oneByteKey(i) ? 1 : 1 + parts[i].size) + 3;
  if (std::size_t{kEntrySpace} - BlockLast(d) < needed) {
    EntryCursor c;
    PlaceCursor(c, file, end.block, es);
    c.entryStart = es;
    PathIterator it;
    for (std::size_t i = 0; i <= depth; ++i) NextComponent(path, it);
    end.known = false;
    InsertSeparatorAt(file, leaf, c, it, path);
    return true;
  }
  for (std::size_t i = depth; i < count; ++i) {
    const std::string_view k = key(i);
    const bool group = i + 1 < count;
    const bool oneByte = !group && oneByteKey(i);
    const auto header = static_cast<std::uint16_t>(oneByte ? 1 : 1 + k.size());
    const auto room = static_cast<std::uint16_t>(header + (group ? 1 : 3));
    const std::uint16_t last = BlockLast(buffer.data);
    std::memmove(buffer.data.data() + EntryOffset(es) + room, buffer.data.data() + EntryOffset(es), last + 1u - es);
    Hbsubs().bytesShifted += last + 1u - es;
    SetBlockLast(buffer.data, static_cast<std::uint16_t>(last + room));
    CacheMarkDirty(buffer);
    ShiftPointers(file, end.block, es, end.block, static_cast<std::uint16_t>(es + room));
    if (group) {
      EntryByte(buffer.data, es) = static_cast<std::uint8_t>(kTypeGroup + k.size());
      std::memcpy(buffer.data.data() + EntryOffset(es + 1), k.data(), k.size());
      EntryByte(buffer.data, static_cast<std::uint16_t>(es + header)) = kEndOfGroup;
      es = static_cast<std::uint16_t>(es + header);
    } else {
      if (oneByte) {
        EntryByte(buffer.data, es) = static_cast<std::uint8_t>(kTypeShortKey + static_cast<std::uint8_t>(k[0]));
      } else {
        EntryByte(buffer.data, es) = static_cast<std::uint8_t>(k.size());
        std::memcpy(buffer.data.data() + EntryOffset(es + 1), k.data(), k.size());
      }
      const auto at = static_cast<std::uint16_t>(es + header);
      EntryByte(buffer.data, at) = 2;
      EntryByte(buffer.data, static_cast<std::uint16_t>(at + 1)) = static_cast<std::uint8_t>(leaf & 0xFF);
      EntryByte(buffer.data, static_cast<std::uint16_t>(at + 2)) = static_cast<std::uint8_t>(leaf >> 8);
    }
  }
  RerootPointers(file, BlockPrevious(leafData));
  // The separator's groups now end the stream, its last component the
  // innermost one's last member.
  end.groups.assign(path.substr(0, parts[count - 1].start - 1));
  end.depth = count - 1;
  end.hasLast = true;
  end.lastKey.assign(key(count - 1));
  return true;
}
}  // namespace

void BuildIndexAboveLeaves(BlockFile& file, std::uint16_t lastLeaf,
                           const IndexBuildProgress& progress) {
  const std::uint32_t leaves = lastLeaf > kFirstLeafBlock ? lastLeaf - kFirstLeafBlock : 0;
  std::uint32_t count = 0;
  bool inOrder = true;   // every separator so far came behind the one before
  std::string previous;  // the separator path put in last
  std::string path;      // the leaf's separator path
  std::uint16_t levelOneLast = kRootBlock;
  LevelOneEnd end;  // the end of level 1 while separators are appended
  std::uint16_t block = BlockNext(CacheGetBlock(file, kFirstLeafBlock).data);
  while (block != 0) {
    if (block < kFirstLeafBlock || block > lastLeaf || ++count > leaves)
      ReportDamagedFile(file, block);
    const PinnedBuffer leaf(CacheGetBlock(file, block));
    bool done = false;
    bool appended = false;
    if (inOrder) {
      if (!PlainSeparatorPath(leaf->data, path)) path = SeparatorPath(file, block).text;
      const Opening opening = OpeningOf(leaf->data);
      const bool behind = previous.empty() || Behind(path, previous);
      if (behind && (opening == Opening::kPlain || opening == Opening::kOpener)) {
        if (!end.known) {
          levelOneLast = LastOfLevelOne(file, levelOneLast);
          if (levelOneLast != 0) ReadLevelOneEnd(file, levelOneLast, end);
        }
        if (end.known) {
          levelOneLast = end.block;
          appended = AppendSeparator(file, block, leaf->data, path, end);
          done = appended;
        }
        if (!done) {
          levelOneLast = LastOfLevelOne(file, levelOneLast);
          done = levelOneLast != 0 && RefreshSeparatorFrom(file, block, levelOneLast, path);
        }
      }
      if (done) {
        previous.assign(path);
      } else if (behind && opening == Opening::kEnd) {
        // A leaf that begins with the end byte of a group: its separator
        // goes in as RefreshSeparator decides (FF FF, or the greatest key
        // of the group, also inside index groups standing there), somewhere
        // inside that group. The separators after it lie behind the group,
        // that is behind the path of the groups around it.
        RefreshSeparator(file, block);
        done = true;
        previous.assign(path, 0, LastComponentStart(path));
        if (previous.empty()) inOrder = false;  // the top group's end: nothing follows
      } else {
        inOrder = false;
      }
    }
    if (!done) RefreshSeparator(file, block);
    // Anything but the appender's own appending changed level 1 its way.
    if (!appended) end.known = false;
    if (progress.report != nullptr) progress.report(progress.context, count, leaves);
    block = BlockNext(leaf->data);
  }
}
