/*
 * Gathers the figures of one database in three passes over the same file and writes them out as
 * text or JSON. ReadDatabaseStats first counts objects through file pointer operations, then loads
 * the blocks into memory and classes them by role, and last takes the size after a trial Compress.
 * The first pass releases fp before the later ones start, and the first failure ends the run. The
 * two writers work from the filled DatabaseStats alone and never touch the file.
 */
#include "export/stats.h"

#include <algorithm>
#include <cstdio>

#include "base/lstring.h"
#include "export/dry_run.h"
#include "storage/block_file.h"
#include "storage/entry_decoder.h"
#include "storage/format.h"
#include "storage/file_pointers.h"
#include "storage/pointer_ops.h"

namespace {

constexpr std::size_t kKeyMax = 64;
constexpr std::size_t kValueMax = 255;

// Returns a file pointer into the group stored under key, or 0 when the key is missing, carries a
// value or is no group. HbamGet must come first, because CurrentEntryState and OpenInner act on
// the entry it found. The caller closes a nonzero result.
int OpenIfGroup(int fp, std::string_view key) {
  LString value = MakeLString(kValueMax);
  if (!HbamGet(fp, key, kValueMax, value) || !value.empty() || CurrentEntryState(fp) != kEntryGroupOpen) return 0;
  return OpenInner(fp);
}

// Members of the group at `path` (one-byte components, each a group).
std::uint64_t CountMembers(int fp, std::initializer_list<std::uint8_t> path) {
  // Slot 0 is the caller's pointer; the slots after it are opened here, one per path component.
  std::vector<int> open{fp};
  std::uint64_t count = 0;
  bool there = true;
  for (std::uint8_t k : path) {
    // A key component is its length byte and then its bytes, so 0x05 is looked up as 01 05.
    const char key[2] = {1, static_cast<char>(k)};
    const int inner = OpenIfGroup(open.back(), std::string_view(key, 2));
    if (inner == 0) {
      there = false;
      break;
    }
    open.push_back(inner);
  }
  if (there) {
    LString key = MakeLString(kKeyMax);
    while (HbamNextKey(open.back(), kKeyMax, key)) ++count;
  }
  // Closes innermost first and stops before slot 0, so fp stays open for the next count. A path
  // broken off halfway is cleaned up here too, with a count of 0.
  for (std::size_t i = open.size(); i-- > 1;) CloseFilePointer(open[i]);
  return count;
}

// Record entries of the field indexes: [01]/f/k/r.
std::uint64_t CountIndexEntries(int fp) {
  // Goes down three levels: the fields under [01], the key values under each field, and the record
  // entries under each key value, of which only the last are counted.
  const int index = OpenIfGroup(fp, std::string_view("\x01\x01", 2));
  if (index == 0) return 0;
  std::uint64_t count = 0;
  // One pair of buffers serves all levels, so nothing read at an outer level may be used once an
  // inner walk has begun.
  LString key = MakeLString(kKeyMax);
  LString value = MakeLString(kValueMax);
  while (HbamNext(index, key, kKeyMax, value, kValueMax)) {
    if (!value.empty() || CurrentEntryState(index) != kEntryGroupOpen) continue;
    const int field = OpenInner(index);
    while (HbamNext(field, key, kKeyMax, value, kValueMax)) {
      if (!value.empty() || CurrentEntryState(field) != kEntryGroupOpen) continue;
      const int values = OpenInner(field);
      while (HbamNextKey(values, kKeyMax, key)) ++count;
      CloseFilePointer(values);
    }
    CloseFilePointer(field);
  }
  CloseFilePointer(index);
  return count;
}

// Fills the object counts. On success fp is released again, which the Compress pass depends on, as
// it is handed the same fp.
bool ReadObjects(int fp, std::string_view name, DatabaseStats& s, std::string& error) {
  if (!DbOpen(fp, name)) {
    const int code = LastFileError();
    // Only codes from kFileBadName upwards are given their own message; lower ones share the
    // general sentence.
    error = code >= kFileBadName ? std::string(FileErrorMessages(code)) : "The file could not be read.";
    return false;
  }
  s.records = CountMembers(fp, {0x05});
  s.fields = CountMembers(fp, {0x03, 0x05});
  s.layouts = CountMembers(fp, {0x04, 0x05});
  s.links = CountMembers(fp, {0x0A, 0x05});
  s.indexEntries = CountIndexEntries(fp);
  ReleaseFilePointer(fp);
  return true;
}

// The block figures from the blocks on disk.
bool ReadBlocks(std::string_view name, DatabaseStats& s, std::string& error) {
  BlockFile file;
  if (!OpenBlockFile(file, name)) {
    error = "The file could not be read.";
    return false;
  }
  const std::uint32_t count = BlockCount(file);
  // One slot more than there are blocks, so a block number is its own index and slot 0 stays
  // unused.
  std::vector<BlockData> blocks(count + 1);
  for (std::uint32_t n = 1; n <= count; ++n)
    if (!ReadBlock(file, n, blocks[n])) {
      error = "block " + std::to_string(n) + " cannot be read";
      CloseBlockFile(file);
      return false;
    }
  CloseBlockFile(file);
  // The root and the first leaf must both exist before the code below may index them.
  if (count < kFirstLeafBlock) {
    error = "the file holds no database";
    return false;
  }
  // The root's own figure is capped at the blocks really read, so the level loop below stays
  // inside the vector: a root naming 12 in a file of 10 gives 10.
  s.blocks = std::min<std::uint32_t>(HighestBlock(blocks[kRootBlock]), count);
  // 0 unknown, 1 leaf chain, 2 free, 3 index.
  std::vector<std::uint8_t> role(count + 1, 0);
  std::uint32_t leaves = 0;
  std::uint64_t fill = 0;
  // Starts at the largest possible fill, so that the first leaf can only lower it.
  s.leafFillMin = kEntrySpace;
  // A link of 0 ends the chain. A link beyond the file or back to a marked leaf ends it too, so a
  // looped chain cannot run forever or count a leaf twice.
  for (std::uint32_t n = kFirstLeafBlock; n != 0 && n <= count && role[n] == 0;) {
    role[n] = 1;
    ++leaves;
    const BlockData& d = blocks[n];
    // The cap keeps a bad length word from leading the decoder beyond the entry space.
    const std::uint16_t first = BlockFirst(d), last = std::min<std::uint16_t>(BlockLast(d), kEntrySpace);
    fill += last;
    s.leafFillMin = std::min<std::uint32_t>(s.leafFillMin, last);
    s.leafFillMax = std::max<std::uint32_t>(s.leafFillMax, last);
    for (std::uint16_t p = first; p >= 1 && p <= last;) {
      const DecodedEntry e = DecodeEntry(d, p, last, BlockKind::kLeaf);
      // Gives up the rest of this leaf only; entries already counted stay, and the walk goes on
      // with the next leaf.
      if (e.fit == EntryFit::kPastEnd) break;
      if (e.state == kEntryPlain) ++s.entries;
      else if (e.state == kEntryGroupOpen) ++s.groups;
      p = e.next;
    }
    n = BlockNext(d);
  }
  if (leaves == 0) s.leafFillMin = 0;
  s.leafFillMean = leaves == 0 ? 0.0 : static_cast<double>(fill) / leaves;
  // Free blocks are chained through their previous link. The role array is shared with the leaf
  // walk, so a block already counted as a leaf ends this one.
  for (std::uint32_t n = FreeListHead(blocks[kRootBlock]); n != 0 && n <= count && role[n] == 0;
       n = BlockPrevious(blocks[n])) {
    role[n] = 2;
    ++s.freeBlocks;
  }
  s.blocksPerLevel.assign(1, leaves);
  for (std::uint32_t n = kRootBlock; n <= s.blocks; ++n) {
    const std::uint16_t level = BlockLevel(blocks[n]);
    if (role[n] != 0) continue;
    // Level 0 here means a leaf the chain did not reach. A level above the root's cannot belong to
    // the index either: under a root of level 2, a block claiming level 3 is unaccounted.
    if (level == 0 || level > BlockLevel(blocks[kRootBlock])) {
      ++s.unaccounted;
      continue;
    }
    role[n] = 3;
    // Meeting level 2 first makes three slots, with level 1 at 0 until its blocks come.
    if (s.blocksPerLevel.size() <= level) s.blocksPerLevel.resize(level + 1u, 0);
    ++s.blocksPerLevel[level];
  }
  return true;
}

std::string Fixed(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Share of a leaf's entry space: 251 of 502 bytes gives 50.0%.
std::string Percent(double bytes) { return Fixed(100.0 * bytes / kEntrySpace) + "%"; }

}  // namespace

bool ReadDatabaseStats(int fp, std::string_view name, DatabaseStats& stats, std::string& error) {
  // The passes add to the counters, so they must start from zero. After a failure the figures of
  // the finished passes remain in stats.
  stats = DatabaseStats{};
  if (!ReadObjects(fp, name, stats, error)) return false;
  if (!ReadBlocks(name, stats, error)) return false;
  CompressStats compress;
  if (!CompressDryRun(fp, name, compress, error)) return false;
  stats.blocksAfterCompress = compress.blocksAfter;
  return true;
}

std::string StatsText(const DatabaseStats& s) {
  std::string out;
  auto line = [&out](std::string_view label, const std::string& value) {
    out.append(label);
    out.append(value);
    out.push_back('\n');
  };
  line("blocks:          ", std::to_string(s.blocks));
  // Counts down from the top index level to the leaves, the reverse of the JSON array.
  for (std::size_t level = s.blocksPerLevel.size(); level-- > 0;)
    line(level == 0 ? "  leaves:        " : "  index level " + std::to_string(level) + ": ",
         std::to_string(s.blocksPerLevel[level]));
  line("  free:          ", std::to_string(s.freeBlocks));
  if (s.unaccounted > 0) line("  unaccounted:   ", std::to_string(s.unaccounted));
  line("leaf fill:       ", "mean " + Percent(s.leafFillMean) + ", min " + Percent(s.leafFillMin) + ", max " +
                                 Percent(s.leafFillMax) + " of " + std::to_string(kEntrySpace) + " bytes");
  line("entries:         ", std::to_string(s.entries));
  line("groups:          ", std::to_string(s.groups));
  line("records:         ", std::to_string(s.records));
  line("fields:          ", std::to_string(s.fields));
  line("layouts:         ", std::to_string(s.layouts));
  line("links:           ", std::to_string(s.links));
  line("index entries:   ", std::to_string(s.indexEntries));
  // The saving is signed, so a Compress that left more blocks would show as a negative number and
  // not wrap; 120 -> 95 shows 25.
  line("compress saves:  ", std::to_string(s.CompressSaves()) + " blocks (" + std::to_string(s.blocks) + " -> " +
                                std::to_string(s.blocksAfterCompress) + ")");
  return out;
}

std::string StatsJson(const DatabaseStats& s) {
  std::string levels;
  for (std::size_t i = 0; i < s.blocksPerLevel.size(); ++i)
    levels += (i ? "," : "") + std::to_string(s.blocksPerLevel[i]);
  // Only numbers are inserted, so nothing needs escaping. Leaf fill goes out in bytes with the
  // space beside it, where the text form gives percentages.
  return "{\"blocks\":" + std::to_string(s.blocks) + ",\"blocks_per_level\":[" + levels +
         "],\"free_blocks\":" + std::to_string(s.freeBlocks) + ",\"unaccounted_blocks\":" +
         std::to_string(s.unaccounted) + ",\"leaf_fill\":{\"mean\":" + Fixed(s.leafFillMean) +
         ",\"min\":" + std::to_string(s.leafFillMin) + ",\"max\":" + std::to_string(s.leafFillMax) +
         ",\"space\":" + std::to_string(kEntrySpace) + "},\"entries\":" + std::to_string(s.entries) +
         ",\"groups\":" + std::to_string(s.groups) + ",\"records\":" + std::to_string(s.records) +
         ",\"fields\":" + std::to_string(s.fields) + ",\"layouts\":" + std::to_string(s.layouts) +
         ",\"links\":" + std::to_string(s.links) + ",\"index_entries\":" + std::to_string(s.indexEntries) +
         ",\"compress\":{\"blocks_after\":" + std::to_string(s.blocksAfterCompress) +
         ",\"blocks_saved\":" + std::to_string(s.CompressSaves()) + "}}\n";
}
