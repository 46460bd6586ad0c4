// Checks of a database file image after Compress, written from the block
// format and its entry decoder alone (not through the cursor or the cache):
// the leaf chain, its entry stream, the context prefixes, how full the
// leaves are, the free list and the file's length.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "storage/entry_decoder.h"
#include "storage/format.h"

namespace packed {

using Image = std::vector<BlockData>;

inline Image ReadImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Image image(bytes.size() / kBlockSize);
  for (std::size_t i = 0; i < image.size(); ++i)
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(i * kBlockSize), kBlockSize, image[i].begin());
  return image;
}

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline const BlockData& At(const Image& image, std::uint16_t block) { return image.at(block - 1u); }

// Length of the entry at position p of a block (end byte, opener, or an
// entry with or without value); past the entry space when its bytes would
// run past the block's last position.
inline std::size_t EntryLength(const BlockData& d, std::uint16_t p) {
  const DecodedEntry e = DecodeEntry(d, p, BlockLast(d), BlockKind::kLeaf);
  return e.fit == EntryFit::kPastEnd ? kBlockSize : std::size_t{e.next} - p;
}

// The leaves in chain order from block 2 (at most as many as the image has
// blocks, so a looping chain cannot hang a test).
inline std::vector<std::uint16_t> LeafChain(const Image& image) {
  std::vector<std::uint16_t> chain;
  std::uint16_t block = kFirstLeafBlock;
  while (block != 0 && block <= image.size() && chain.size() < image.size()) {
    chain.push_back(block);
    block = BlockNext(At(image, block));
  }
  return chain;
}

// The entry stream of the leaf level: the own bytes of every leaf, in chain
// order. Compress moves these bytes and must never change them.
inline std::vector<std::uint8_t> LeafStream(const Image& image) {
  std::vector<std::uint8_t> stream;
  for (std::uint16_t block : LeafChain(image)) {
    const BlockData& d = At(image, block);
    for (std::uint16_t p = BlockFirst(d); p <= BlockLast(d) && p <= kEntrySpace; ++p)
      stream.push_back(EntryByte(d, p));
  }
  return stream;
}

// Everything a packed file must show, against the stream of the file before.
inline void ExpectPacked(const Image& image, const std::vector<std::uint8_t>& streamBefore) {
  ASSERT_GE(image.size(), 2u);
  const BlockData& root = At(image, kRootBlock);
  EXPECT_EQ(HighestBlock(root), image.size()) << "the file length is the highest block";
  EXPECT_EQ(FreeListHead(root), 0u) << "the free list is empty";
  EXPECT_GE(BlockLevel(root), 1u);

  const std::vector<std::uint16_t> chain = LeafChain(image);
  EXPECT_EQ(LeafStream(image), streamBefore) << "the entry stream is unchanged";

  // Open groups at each leaf boundary, as their opener bytes.
  std::vector<std::vector<std::uint8_t>> open;
  std::uint16_t previous = 0;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    const std::uint16_t block = chain[i];
    const BlockData& d = At(image, block);
    EXPECT_EQ(block, kFirstLeafBlock + i) << "the leaves are blocks 2, 3, ... in chain order";
    EXPECT_EQ(BlockLevel(d), 0u) << block;
    EXPECT_EQ(BlockPrevious(d), previous) << block;
    ASSERT_LE(BlockLast(d), kEntrySpace) << block;
    ASSERT_GE(BlockFirst(d), 1u) << block;
    std::vector<std::uint8_t> expectedPrefix;
    for (const auto& opener : open) expectedPrefix.insert(expectedPrefix.end(), opener.begin(), opener.end());
    std::vector<std::uint8_t> prefix;
    for (std::uint16_t p = 1; p < BlockFirst(d); ++p) prefix.push_back(EntryByte(d, p));
    EXPECT_EQ(prefix, expectedPrefix) << "context prefix of block " << block;

    // Whole entries only, each inside the block.
    std::uint16_t p = BlockFirst(d);
    while (p <= BlockLast(d)) {
      const DecodedEntry e = DecodeEntry(d, p, BlockLast(d), BlockKind::kLeaf);
      ASSERT_TRUE(e.fit != EntryFit::kPastEnd) << "entry split at block " << block << " position " << p;
      if (e.state == kEntryGroupEnd) {
        if (!open.empty()) open.pop_back();
      } else if (e.state == kEntryGroupOpen) {
        open.emplace_back(d.data() + EntryOffset(p), d.data() + EntryOffset(e.next));
      }
      p = e.next;
    }
    if (i + 1 < chain.size()) {
      const BlockData& nd = At(image, chain[i + 1]);
      const std::size_t firstEntry = EntryLength(nd, BlockFirst(nd));
      EXPECT_GT(firstEntry, kEntrySpace - BlockLast(d))
          << "block " << block << " could have taken the first entry of the next leaf";
    }
    previous = block;
  }
  // After the leaves only the blocks of the rebuilt index.
  for (std::size_t block = chain.size() + 2; block <= image.size(); ++block)
    EXPECT_GE(BlockLevel(At(image, static_cast<std::uint16_t>(block))), 1u) << block;
}

}  // namespace packed
