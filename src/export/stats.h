// STATS: the figures of a database file: its blocks (in all, per level,
// free), how full its leaves are, its entries and groups, its objects
// (records, fields, layouts, links), its index entries, and what a Compress
// would save.
//
// The block figures come from reading the file's blocks as they are on
// disk (as the checker does): the leaf chain from block 2 and the free list
// from block 1, both walks bounded by the file's block count; index blocks
// are the others in use, by their level word. Leaf fill is the bytes a leaf
// holds (its last position) out of the 502 of its entry space. Entries and
// groups are counted over the leaves' own entries (the signature counts as
// an entry). The objects are counted through the file pointer operations:
// the members of [05], [03]/[05], [04]/[05] and [0A]/[05]; index entries
// are the record entries of the field indexes [01]/f/k.
//
// The Compress figure is a real Compress run on the file, with every write
// it makes kept in memory (export/dry_run.h): the original is opened for
// reading only and never changes. blocksAfterCompress is the block count
// that Compress would leave.
//
// DatabaseStats REQUIRES the tool's engine session (cache and file pointer
// table built, file pointer `fp` free) and the current directory where
// `name` lies. False with `error` when the file cannot be opened as a
// database; a damaged block met on the way is the damaged-file report.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct DatabaseStats {
  std::uint32_t blocks = 0;        // blocks of the file (the highest block)
  std::vector<std::uint32_t> blocksPerLevel;  // index: level (0 = leaves)
  std::uint32_t freeBlocks = 0;
  std::uint32_t unaccounted = 0;   // neither reached, free nor in the index
  std::uint32_t leafFillMin = 0;   // bytes, of kEntrySpace
  std::uint32_t leafFillMax = 0;
  double leafFillMean = 0;         // bytes
  std::uint64_t entries = 0;
  std::uint64_t groups = 0;
  std::uint64_t records = 0;
  std::uint64_t fields = 0;
  std::uint64_t layouts = 0;
  std::uint64_t links = 0;
  std::uint64_t indexEntries = 0;
  std::uint32_t blocksAfterCompress = 0;
  std::int64_t CompressSaves() const { return std::int64_t{blocks} - blocksAfterCompress; }
};

bool ReadDatabaseStats(int fp, std::string_view name, DatabaseStats& stats, std::string& error);

// The figures as text (a line each) or as one JSON object.
std::string StatsText(const DatabaseStats& stats);
std::string StatsJson(const DatabaseStats& stats);
