// The B-tree index of a file whose leaves have just been packed: blocks
// 2 .. lastLeaf, in key order, chained by their links, under a root (block
// 1) of level 1 that holds only the entry of block 2 (the empty key with the
// child 2, then the end of the top group).
//
// BuildIndexAboveLeaves (file, lastLeaf, progress): puts the separator of
// every leaf after block 2 into the levels above, leaf by leaf in chain
// order, exactly as RefreshSeparator (btree.h) puts each, so the index has
// the same bytes, block numbers and tail bytes. While the separators come in
// key order behind each other (the common case), each one goes at the end
// of level 1's stream, where the search from the root ends for a path
// behind every separator. The builder keeps that end (the level's last
// block, the chain of groups whose end bytes close it and the key of the
// innermost one's last member) and appends there without a search; an
// insertion that needs a split goes on from that place through the B-tree's
// own insertion, which splits and pushes separators up as always, and the
// end is then read from the block again. Where the kept end does not decide
// the place, it is searched from the last block of level 1 instead.
// A leaf that begins with a group's end byte goes through
// RefreshSeparator itself, and the leaves after it lie behind that group.
// Any other leaf whose separator does not lie behind those before goes
// through RefreshSeparator, and so do all the leaves after it. New index
// blocks come from the cache (CacheAllocBlock). A link that leaves blocks
// 2 .. lastLeaf, or more leaves than that range holds, is the damaged-file
// report. `progress` (when set) is called after each leaf with the count of
// leaves done and their total (lastLeaf - 2).
#pragma once

#include <cstdint>

#include "storage/block_file.h"

struct IndexBuildProgress {
  void (*report)(void* context, std::uint32_t done, std::uint32_t total) = nullptr;
  void* context = nullptr;
};

void BuildIndexAboveLeaves(BlockFile& file, std::uint16_t lastLeaf,
                           const IndexBuildProgress& progress = {});
