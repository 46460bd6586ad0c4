// VERIFY: checks a whole database file and lists every problem it finds, in
// words, with block numbers.
//
// VerifyDatabase (name): REQUIRES that no changed block of the file waits in
// the cache (flush first). Reads the file's blocks as they are on disk and
// checks: the header checks of DbOpen; every level's chain (links both ways,
// level words, positions within the block, every entry decodable inside its
// block); nesting balanced over each level's stream and every context prefix
// equal to the groups open where its block begins; keys ascending within
// each group; every block but the first of a level reached by exactly one
// separator (or sharing the one serving the block before it, when its
// separator would be that entry: an entry 63 x FF of a group, then that
// group's end byte, then the end byte of the group around that one), each
// separator naming a live block of the level below whose first
// own entry has that path (or the path inside the index groups that stand
// there; above the leaves, FF FF for a block that begins with an end byte,
// as older files have it); the root's level below the number of blocks;
// the free list free of loops and disjoint
// from the blocks in use; every block up to the highest in use or free; the
// file length equal to the highest block. When all that holds, every leaf
// entry must also be found by a search from the root, as the engine's own
// search (SearchPath) finds it; the searches of neighbouring entries share
// the steps they have in common. Never changes the file; a file that cannot
// be opened is one problem. Never shows a message.
//
// A sound file is checked in one linear pass first (VerifyInOnePass): the
// file read in large runs, each block decoded once, each level's chain
// followed with its separators against the blocks of the level below. Only
// a file that pass finds plainly sound is taken from it, with the same
// figures; on anything else the full check above runs from the start, so a
// damaged file gets exactly its findings. The pass keeps a small summary per
// block, not the blocks, and does not use the block cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct VerifyResult {
  std::vector<std::string> problems;
  std::vector<std::uint32_t> blocksPerLevel;  // index: level (0 = leaves)
  std::uint64_t leafBytes = 0;                // own entry bytes of the leaves
  std::uint64_t entries = 0;                  // leaf entries and groups
  std::uint32_t freeBlocks = 0;
  std::uint32_t highestBlock = 0;
  bool ok() const { return problems.empty(); }
};

VerifyResult VerifyDatabase(std::string_view name);
// The full check alone, never the linear pass: what VerifyDatabase gives a
// file that pass does not take (a test compares the two on many files).
VerifyResult VerifyDatabaseFully(std::string_view name);

struct BlockFile;
// The linear pass on an open file: true, with `result` set as the full check
// would set it, when everything it checks is plainly sound (every check of
// the full check, separators exactly the paths of their blocks, named in
// chain order, or shared with the block before as the full check allows);
// false, with `result` left alone, otherwise.
bool VerifyInOnePass(BlockFile& file, VerifyResult& result);
// The same pass over the file as it will stand once cut after its first
// `blocks` blocks: only those are read (from a mapping of the file where it
// can be mapped: Compress has just written them), and the file must hold them all;
// the root's highest block must be `blocks`. Compress checks its packed
// file this way before the cut. False (result left alone) when the file is
// shorter or anything is not plainly sound: the caller then checks a copy
// of those blocks with the full check.
bool VerifyFirstBlocksInOnePass(BlockFile& file, std::uint32_t blocks, VerifyResult& result);

// Module state (tests reset it): how each check ended.
struct VerifyState {
  std::uint64_t linearPasses = 0;  // files found sound by the linear pass
  std::uint64_t fullChecks = 0;    // files the full check ran on (VerifyDatabaseFully too)
};
VerifyState& VerifyModule();
void ResetVerify();
