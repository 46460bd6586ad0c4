// The block and entry format of a database file, written down once.
//
// A database file is a row of 512-byte blocks numbered from 1; block n is the
// file bytes (n - 1) * 512 .. n * 512 - 1. Every number stored in a block is a
// 16-bit unsigned little-endian word.
//
// Block layout:
//
//   offset size  field            meaning
//   0      2     level            0 leaf; 1, 2, ... index levels above it
//   2      2     previous         previous block of the level, 0 for the first
//                                 (block 1: head of the free-block list;
//                                  a free block: the next free block)
//   4      2     next             next block of the level, 0 for the last
//                                 (block 1: the highest block of the file)
//   6      2     first position   position of the block's first own entry;
//                                 positions before it are the context prefix
//                                 (the openers of the groups open at the start)
//   8      2     last position    position of the last byte in use, <= 502
//   10     502   entry space      position p (1..502) is byte 9 + p
//
// Entry encoding (b = first byte, t = b & 0xC0, n = b & 0x3F):
//
//   b / t          kind                      bytes that follow
//   0xC0           end of group              none
//   t = 0x00       entry with value          n key bytes, L, L value bytes
//   t = 0x40       one-byte key n, value     L, L value bytes
//   t = 0x80       entry without value       n key bytes
//   t = 0xC0, n>0  group opener              n key bytes, members, 0xC0
//
// Each level's stream is one top group without an opener: it starts at
// position 1 of the level's first block and ends with 0xC0 in its last block.
// In index blocks (level > 0) the first two value bytes of an entry with a
// value are a child block number.
//
// A new file is blocks 1 and 2 exactly:
//   block 1: level 1, free 0, highest 2, first 1, last 5; 00 02 02 00 C0
//   block 2: level 0, prev 0, next 0, first 1, last 16;
//            00 0D "HBAM1205DEC84" C0
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

inline constexpr std::size_t kBlockSize = 512;
inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::uint16_t kEntrySpace = 502;        // positions 1..502
inline constexpr std::uint16_t kMaxBlockNumber = 65535;  // largest link value

// Header word offsets.
inline constexpr std::size_t kLevelOffset = 0;
inline constexpr std::size_t kPreviousOffset = 2;
inline constexpr std::size_t kNextOffset = 4;
inline constexpr std::size_t kFirstOffset = 6;
inline constexpr std::size_t kLastOffset = 8;

// Block 1 (root and allocation data) and block 2 (first leaf).
inline constexpr std::uint16_t kRootBlock = 1;
inline constexpr std::uint16_t kFirstLeafBlock = 2;

// Entry type bytes.
inline constexpr std::uint8_t kTypeMask = 0xC0;
inline constexpr std::uint8_t kLengthMask = 0x3F;
inline constexpr std::uint8_t kTypeValue = 0x00;
inline constexpr std::uint8_t kTypeShortKey = 0x40;
inline constexpr std::uint8_t kTypeNoValue = 0x80;
inline constexpr std::uint8_t kTypeGroup = 0xC0;
inline constexpr std::uint8_t kEndOfGroup = 0xC0;

inline constexpr std::size_t kMaxKeyLength = 63;
inline constexpr std::size_t kMaxValueLength = 255;

// Entry states: the result of reading one entry.
inline constexpr std::uint8_t kEntryNone = 0;
inline constexpr std::uint8_t kEntryPlain = 1;
inline constexpr std::uint8_t kEntryGroupOpen = 2;
inline constexpr std::uint8_t kEntryGroupEnd = 3;

inline constexpr std::string_view kSignature = "HBAM1205DEC84";

using BlockData = std::array<std::uint8_t, kBlockSize>;

// 16-bit little-endian words. REQUIRES: offset + 1 < kBlockSize.
inline std::uint16_t GetWord(const BlockData& data, std::size_t offset) {
  return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}
inline void PutWord(BlockData& data, std::size_t offset, std::uint16_t value) {
  data[offset] = static_cast<std::uint8_t>(value & 0xFF);
  data[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

inline std::uint16_t BlockLevel(const BlockData& d) { return GetWord(d, kLevelOffset); }
inline std::uint16_t BlockPrevious(const BlockData& d) { return GetWord(d, kPreviousOffset); }
inline std::uint16_t BlockNext(const BlockData& d) { return GetWord(d, kNextOffset); }
inline std::uint16_t BlockFirst(const BlockData& d) { return GetWord(d, kFirstOffset); }
inline std::uint16_t BlockLast(const BlockData& d) { return GetWord(d, kLastOffset); }
inline void SetBlockLevel(BlockData& d, std::uint16_t v) { PutWord(d, kLevelOffset, v); }
inline void SetBlockPrevious(BlockData& d, std::uint16_t v) { PutWord(d, kPreviousOffset, v); }
inline void SetBlockNext(BlockData& d, std::uint16_t v) { PutWord(d, kNextOffset, v); }
inline void SetBlockFirst(BlockData& d, std::uint16_t v) { PutWord(d, kFirstOffset, v); }
inline void SetBlockLast(BlockData& d, std::uint16_t v) { PutWord(d, kLastOffset, v); }

// Block 1's file-wide words.
inline std::uint16_t FreeListHead(const BlockData& d) { return GetWord(d, kPreviousOffset); }
inline std::uint16_t HighestBlock(const BlockData& d) { return GetWord(d, kNextOffset); }
inline void SetFreeListHead(BlockData& d, std::uint16_t v) { PutWord(d, kPreviousOffset, v); }
inline void SetHighestBlock(BlockData& d, std::uint16_t v) { PutWord(d, kNextOffset, v); }

// Byte offset of entry position p. REQUIRES: 1 <= p <= kEntrySpace.
inline constexpr std::size_t EntryOffset(std::uint16_t p) { return kHeaderSize - 1 + p; }
inline std::uint8_t& EntryByte(BlockData& d, std::uint16_t p) { return d[EntryOffset(p)]; }
inline std::uint8_t EntryByte(const BlockData& d, std::uint16_t p) { return d[EntryOffset(p)]; }
